// The machinery every probe collector shares: the schedule state (which monitor is due when,
// which run is in flight, whether a monitor has delivered yet) and the probe runner that starts
// each due run in a task of its own, cancels runs of monitors that disappear, and hands finished
// results to the next collection. The schedule state's lock and the runner's lock are never
// held together. All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/internal/collector/collector.h"
#include "agent/internal/collector/gate.h"
#include "protocol/config/config.h"

namespace quorvin::agent::collector {

namespace config = protocol::config;

// monitor_id|config_serial|kind|target|params as JSON (members in a fixed order, headers sorted),
// so equal parameters always give equal text. name and proxy_id are not part of it.
std::string schedKey(const config::ProbeTarget& t);

// One claimed run.
struct scheduledProbe {
  config::ProbeTarget Target;  // the monitor as it stood when claimed
  std::string Key;
  Time NextDue;  // when the next run will be due; the end of the run's time budget
  bool First = false;  // no run of this key has delivered a result yet
  int64_t token = 0;
};

// What a run gives back: its result and, optionally, a step applied to a kept result just
// before it is stored.
struct RunOutput {
  collector::Result result;
  std::function<void(collector::Result&)> finish;
};
using runFunc = std::function<RunOutput(const Context&, const scheduledProbe&)>;

class schedState {
 public:
  explicit schedState(Duration fallback) : fallback_(fallback) {}

  void SetMinInterval(Duration d);
  // Tests of other rules may have every new monitor due at once instead of at its offset.
  void spreadFirstRunsForTest(bool on);
  // Replaces the monitors; returns the keys whose runs were in flight and are now removed.
  std::vector<std::string> set(std::vector<config::ProbeTarget> targets);
  // The due monitors, in list order, each now marked in flight. A monitor not seen before is due
  // first at its offset (firstRunOffset) from the claim that first sees it.
  std::vector<scheduledProbe> claim(Time now);
  // Ends a run; reported marks the key as having delivered.
  void finish(bool reported, const scheduledProbe& run);
  // Whether that run is still the key's run in flight.
  bool holds(const std::string& key, int64_t token) const;

 private:
  mutable std::mutex mu_;
  std::vector<config::ProbeTarget> targets_;
  std::vector<std::string> keys_;  // schedKey of each target, computed once per set
  std::unordered_map<std::string, Time> nextDue_;
  std::unordered_map<std::string, int64_t> inflight_;
  std::unordered_map<std::string, bool> reported_;
  int64_t nextToken_ = 0;
  const Duration fallback_;
  Duration minInterval_;
  bool spread_ = true;
};

// How long after it first appears a monitor's first run is due: a stable share of its interval
// (of at most kFirstRunSpread) taken from its schedule key, so that monitors of one interval are
// spread over it rather than all started in one tick, and keep that phase afterwards.
inline constexpr Duration kFirstRunSpread = base::time::Second * 30;
Duration firstRunOffset(std::string_view key, Duration interval);

// Threads that run tasks and stay a while when idle, so that a collector starting its runs every
// second reuses them instead of creating a thread per run. A task never waits for another: with
// no idle thread a new one starts. Go may be called from any thread; the destructor joins every
// thread and must run only when no task is left.
class taskPool {
 public:
  explicit taskPool(Duration linger) : linger_(linger) {}
  ~taskPool();
  taskPool(const taskPool&) = delete;
  taskPool& operator=(const taskPool&) = delete;

  void Go(std::function<void()> task);

 private:
  void worker(uint64_t id);

  const Duration linger_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stop_ = false;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> exited_;
};

class probeRunner {
 public:
  // gate may be null (no limit); clock empty means the system's.
  probeRunner(Duration fallback, std::shared_ptr<ProbeGate> gate, base::time::Clock clock = {});
  // Cancels the runs still going and waits for them.
  ~probeRunner();
  probeRunner(const probeRunner&) = delete;
  probeRunner& operator=(const probeRunner&) = delete;

  void SetMinInterval(Duration d) { sched_.SetMinInterval(d); }
  void spreadFirstRunsForTest(bool on) { sched_.spreadFirstRunsForTest(on); }
  void setTargets(std::vector<config::ProbeTarget> targets);
  // The merged results of the runs finished since the previous call, after starting every run
  // that is due now (those are delivered by a later call).
  collector::Result collect(const Context& ctx, const runFunc& run);
  // Returns when every run task this runner started has ended.
  void WaitIdle();

  // The gate the runs use; the absent gate when none was given.
  ProbeGate& gate() { return *gate_; }
  Time now() const { return base::time::NowFrom(clock_); }
  // Finished results not yet collected; lets tests wait for a run to be stored.
  size_t doneCountForTest() {
    std::lock_guard lock(mu_);
    return done_.size();
  }

 private:
  struct runHandle {
    int64_t token = 0;
    base::context::CancelFunc cancel;
  };

  collector::Result drain();
  void startClaimed(const Context& ctx, std::vector<scheduledProbe> claimed, const runFunc& run);
  void runTask(Context ctx, base::context::CancelFunc cancel, scheduledProbe probe, const runFunc& run);

  schedState sched_;
  std::shared_ptr<ProbeGate> gate_;
  base::time::Clock clock_;

  std::mutex mu_;  // guards done_ and running_
  std::vector<collector::Result> done_;
  std::unordered_map<std::string, runHandle> running_;

  std::mutex wgMu_;  // guards wg_
  std::condition_variable idle_;
  int64_t wg_ = 0;  // run tasks not yet ended

  // Last member: destroyed (its threads joined) first, once no task is left.
  taskPool pool_{base::time::Second * 10};
};

}  // namespace quorvin::agent::collector
