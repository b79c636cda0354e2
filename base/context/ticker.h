// A ticker: first tick one period after start, then every period; at most one pending tick is
// held and later ones are dropped. Stop() (or destruction) ends its thread. Thread-safe.
#pragma once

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
  time::Duration period_;
  Channel<time::Time> ticks_{1};
  std::jthread thread_;
};

}  // namespace quorvin::base::context
