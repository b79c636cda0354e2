// The collector scheduler of one server: two tier loops (base, regular) that call the collectors
// they pace, one after another, with a sleep between passes, and a one-second loop that asks the
// self-scheduled probe collectors for what their probes finished. Every non-empty result goes to
// the sink. Run starts the loops; they end with its scope, and Wait returns once they have.
// SetIntervals may be called from any thread; the sink runs in the loops' threads, concurrently.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "agent/internal/collector/collector.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::agent::scheduler {

using base::Context;
using base::Error;
using base::time::Duration;
using base::time::Time;

// Where non-empty results go.
using Sink = std::function<void(collector::Result)>;

// A collector that paces its own probes; waitIdle (may be empty) returns once none of its probe
// tasks runs.
struct SelfScheduled {
  std::shared_ptr<collector::Collector> collector;
  std::function<void()> waitIdle;
};

// What drives the one-second loop: Wait gives the next tick (at most one is ever pending; later
// ones are dropped) or the scope's error.
class Ticks {
 public:
  virtual ~Ticks() = default;
  virtual Error Wait(const Context& ctx) = 0;
  virtual void Stop() = 0;
};

// Seams for tests; empty members take the real clock, the scope's sleep and base's ticker.
struct Options {
  base::time::Clock now;
  std::function<Error(const Context&, Duration)> sleep;
  std::function<std::unique_ptr<Ticks>(Duration)> ticker;
};

inline constexpr Duration kDefaultBaseInterval = base::time::Second * 10;
inline constexpr Duration kDefaultRegularInterval = base::time::Second * 30;
inline constexpr Duration kBurstInterval = base::time::Second * 3;
inline constexpr Duration kBurstWindow = base::time::Second * 60;
inline constexpr Duration kSelfPeriod = base::time::Second;

// No metrics, events, inventory items or blocked probes, and no interface snapshot (unlike
// collector::resultEmpty, a snapshot alone makes a result worth storing).
bool isEmpty(const collector::Result& r);

class Scheduler {
 public:
  // Tiered collectors whose Tier is exactly "regular" join the regular loop, the others the base
  // loop, in the given order. The self-scheduled collectors keep their order.
  Scheduler(std::vector<std::shared_ptr<collector::Collector>> tiered, std::vector<SelfScheduled> self,
            Sink sink, Options opts = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loops (a loop with nothing to call ends at once and takes no thread); returns at
  // once. Called once.
  void Run(const Context& ctx);
  // Returns once every loop has ended; the self-scheduled loop ends only after its collectors'
  // probe tasks have.
  void Wait();
  // A value above zero replaces that tier's interval from its next sleep on.
  void SetIntervals(Duration base, Duration regular);

  const std::vector<std::shared_ptr<collector::Collector>>& base() const { return base_; }
  const std::vector<std::shared_ptr<collector::Collector>>& regular() const { return regular_; }
  const std::vector<SelfScheduled>& selfSched() const { return self_; }

  Duration nextSleep(bool baseTier) const;

 private:
  void tierLoop(const Context& ctx, bool baseTier);
  void selfLoop(const Context& ctx);
  void openBurst();
  Time now() const;

  std::vector<std::shared_ptr<collector::Collector>> base_, regular_;
  std::vector<SelfScheduled> self_;
  const Sink sink_;
  const Options opts_;

  mutable base::Mutex mu_;
  Duration baseInterval_ GUARDED_BY(mu_) = kDefaultBaseInterval;
  Duration regularInterval_ GUARDED_BY(mu_) = kDefaultRegularInterval;
  Time burstUntil_ GUARDED_BY(mu_);

  std::vector<std::jthread> loops_;
};

}  // namespace quorvin::agent::scheduler
