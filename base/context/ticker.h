// A ticker: first tick one period after start, then every period; at most one pending tick is
// held and later ones are dropped. Stop() (or destruction) ends its thread; a tick already
// pending is still delivered. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context/channel.h"
#include "base/time/time.h"

namespace quorvin::base::context {

class Ticker {
 public:
  // period must be positive (asserts).
  explicit Ticker(time::Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; returns the scope's error if it ends first.
  Error Wait(const Context& ctx);
  void Stop();

 private:
  void Run(std::stop_token stop);

  time::Duration period_;
  Channel<time::Time> ticks_{1};
  std::mutex mu_;                    // for cv_ only: the thread's interruptible sleep
  std::condition_variable_any cv_;
  std::mutex stop_mu_;               // serialises the join in Stop()
  std::jthread thread_;              // last: it stops and joins before the rest is destroyed
};

}  // namespace quorvin::base::context
