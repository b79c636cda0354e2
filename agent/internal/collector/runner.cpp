/*
 * Schedules and runs probes. schedState keeps the target list under its mutex, with a next due
 * time per key, an in-flight token, and whether a run has ever reported. On each collect,
 * probeRunner drains results finished since the last call, claims the due probes, and starts each
 * on a taskPool thread with its own cancellable child context. When a task ends it stores a
 * non-empty result, tells the schedule, drops its running entry and releases its context.
 * setTargets cancels the running probes of targets it removes. taskPool adds a thread only when
 * idle threads cannot cover the queue, and lets a thread exit after it has idled for linger_.
 */
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "agent/internal/collector/runner_internal.h"
#include "base/json/json.h"

namespace quorvin::agent::collector {

bool resultEmpty(const Result& r) {
  // InterfaceSnapshot is not checked, so a run that produced only a snapshot counts as empty and
  // is not reported.
  return r.Metrics.empty() && r.Events.empty() && r.Blocked.empty() && r.Inventory.empty();
}

std::string schedKey(const config::ProbeTarget& t) {
  // For example, "m1|7|dns|example.com|" followed by the params JSON. Changing the serial or any
  // parameter makes a new key, and so a fresh schedule.
  std::string key = t.MonitorID;
  key += '|';
  key += std::to_string(t.ConfigSerial);
  key += '|';
  key += t.Kind;
  key += '|';
  key += t.Target;
  key += '|';
  // The params record has no value JSON cannot carry, so this never fails; were it to, the
  // key would still be the same for equal parameters.
  (void)base::json::AppendMarshal(key, t.Params);
  return key;
}

// schedState ---------------------------------------------------------------------------------

void schedState::SetMinInterval(Duration d) {
  std::lock_guard lock(mu_);
  minInterval_ = d;
}

std::vector<std::string> schedState::set(std::vector<config::ProbeTarget> targets) {
  // Keys are built before the lock is taken, so the JSON work does not hold mu_. Targets with
  // equal keys share one schedule entry.
  std::vector<std::string> keys;
  keys.reserve(targets.size());
  for (const config::ProbeTarget& t : targets) keys.push_back(schedKey(t));
  const std::unordered_set<std::string> live(keys.begin(), keys.end());

  std::lock_guard lock(mu_);
  targets_ = std::move(targets);
  keys_ = std::move(keys);
  // Dropping a removed key's due time means a target that later returns gets a new first-run
  // offset. finish also relies on this to recognise removed keys.
  std::erase_if(nextDue_, [&](const auto& kv) { return !live.contains(kv.first); });
  std::vector<std::string> removed;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    // Only keys whose entry in inflight_ holds a nonzero token are returned; the caller cancels
    // their running tasks.
    if (it->second != 0) removed.push_back(it->first);
    it = inflight_.erase(it);
  }
  std::erase_if(reported_, [&](const auto& kv) { return !live.contains(kv.first); });
  return removed;
}

Duration firstRunOffset(std::string_view key, Duration interval) {
  // The offset is a whole number of milliseconds below the smaller of interval and
  // kFirstRunSpread. For example, with a 300 ms interval below that limit, steps is 300 and the
  // offset falls in [0, 300) ms; a spread under 1 ms gives no offset.
  const Duration spread = std::min(interval, kFirstRunSpread);
  const int64_t steps = spread / base::time::Millisecond;
  if (steps <= 0) return Duration();
  uint64_t h = 14695981039346656037ull;  // FNV-1a: the same offset for the same key in every process
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return base::time::Millisecond * static_cast<int64_t>(h % static_cast<uint64_t>(steps));
}

void schedState::spreadFirstRunsForTest(bool on) {
  std::lock_guard lock(mu_);
  spread_ = on;
}

std::vector<scheduledProbe> schedState::claim(Time now) {
  // Walks the targets in list order, skipping keys with a run in flight. The interval is
  // IntervalSeconds when it is at least 1, else fallback_, raised to minInterval_ when that is
  // set. A key seen for the first time becomes due at now plus its offset.
  std::vector<scheduledProbe> out;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < targets_.size(); ++i) {
    const config::ProbeTarget& t = targets_[i];
    const std::string& key = keys_[i];
    if (auto it = inflight_.find(key); it != inflight_.end() && it->second != 0) continue;
    Duration interval = t.Params.IntervalSeconds >= 1 ? base::time::Second * t.Params.IntervalSeconds : fallback_;
    if (minInterval_ > Duration() && interval < minInterval_) interval = minInterval_;
    auto it = nextDue_.find(key);
    if (it == nextDue_.end()) {
      const Duration offset = spread_ ? firstRunOffset(key, interval) : Duration();
      it = nextDue_.emplace(key, now.Add(offset)).first;
    }
    if (now.Before(it->second)) continue;
    // Claims land on the scheduler's ticks, a little after the due time: counting from the claim
    // would let every run slip by up to a tick. A run claimed less than one interval late keeps
    // the schedule; after a longer stall the schedule restarts from now, without catch-up runs.
    const Time prev = it->second;
    // With a 60 s interval due at t=60 s: a claim at t=60.4 s sets the next run to 120 s, while a
    // claim at t=210 s (150 s late) sets it to 270 s.
    const Time due = now.Sub(prev) < interval ? prev.Add(interval) : now.Add(interval);
    it->second = due;
    // Each claim gets a new token, so a late finish or cleanup from an older run cannot clear a
    // newer claim of the same key.
    inflight_[key] = ++nextToken_;
    auto rep = reported_.find(key);
    out.push_back(scheduledProbe{
        .Target = t, .Key = key, .NextDue = due, .First = rep == reported_.end() || !rep->second, .token = nextToken_});
  }
  return out;
}

void schedState::finish(bool reported, const scheduledProbe& run) {
  std::lock_guard lock(mu_);
  // Only the claim that is still current clears the in-flight mark.
  if (auto it = inflight_.find(run.Key); it != inflight_.end() && it->second == run.token) inflight_.erase(it);
  // A key removed meanwhile (it has no due time then) must not come back marked by its late run:
  // a monitor that returns starts afresh.
  if (reported && nextDue_.contains(run.Key)) reported_[run.Key] = true;
}

bool schedState::holds(const std::string& key, int64_t token) const {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(key);
  return it != inflight_.end() && it->second == token;
}

// probeRunner --------------------------------------------------------------------------------

probeRunner::probeRunner(Duration fallback, std::shared_ptr<ProbeGate> gate, base::time::Clock clock)
    : sched_(fallback), gate_(gate ? std::move(gate) : std::make_shared<ProbeGate>(0)), clock_(std::move(clock)) {}

probeRunner::~probeRunner() {
  std::vector<base::context::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    // The cancel functions are copied under the lock and called after it is released. WaitIdle
    // then blocks until every started task has returned.
    for (auto& [key, h] : running_) cancels.push_back(h.cancel);
  }
  for (auto& c : cancels) c();
  WaitIdle();
}

void probeRunner::setTargets(std::vector<config::ProbeTarget> targets) {
  // Only keys that had a run in flight come back, and just those running tasks are cancelled.
  const std::vector<std::string> removed = sched_.set(std::move(targets));
  if (removed.empty()) return;
  std::vector<base::context::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const std::string& key : removed)
      if (auto it = running_.find(key); it != running_.end()) cancels.push_back(it->second.cancel);
  }
  for (auto& c : cancels) c();
}

Result probeRunner::collect(const Context& ctx, const runFunc& run) {
  // Returns results finished since the previous call. The probes started here report on a later
  // collect.
  Result out = drain();
  startClaimed(ctx, sched_.claim(now()), run);
  return out;
}

Result probeRunner::drain() {
  std::vector<Result> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(done_);
  }
  Result out;
  // A single result is moved whole, minus its snapshot. Several results are merged in completion
  // order, keeping only metrics, events, blocked entries and inventory.
  if (taken.size() == 1) {
    out = std::move(taken.front());
    out.InterfaceSnapshot.reset();
    return out;
  }
  for (Result& r : taken) {
    std::move(r.Metrics.begin(), r.Metrics.end(), std::back_inserter(out.Metrics));
    std::move(r.Events.begin(), r.Events.end(), std::back_inserter(out.Events));
    std::move(r.Blocked.begin(), r.Blocked.end(), std::back_inserter(out.Blocked));
    std::move(r.Inventory.begin(), r.Inventory.end(), std::back_inserter(out.Inventory));
  }
  return out;
}

void probeRunner::startClaimed(const Context& ctx, std::vector<scheduledProbe> claimed, const runFunc& run) {
  if (claimed.empty()) return;
  // One copy of the run shared by the tasks of this call.
  auto shared = std::make_shared<const runFunc>(run);
  for (scheduledProbe& p : claimed) {
    base::context::CancelGuard scope = base::context::WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      // Registering before the holds check means a removal that comes after this point finds the
      // entry and cancels it; a removal before it is caught by the check.
      running_[p.Key] = runHandle{p.token, scope.cancel};
    }
    // Removed between claim and start: the task still runs, on an ended context, and ends fast.
    if (!sched_.holds(p.Key, p.token)) scope.cancel();
    {
      std::lock_guard lock(wgMu_);
      // The count rises before the task is queued, so WaitIdle cannot return before the task has
      // finished.
      ++wg_;
    }
    // The task takes the child over: runTask cancels it when the run ends.
    pool_.Go([this, child = std::move(scope.ctx), cancel = std::exchange(scope.cancel, nullptr), p = std::move(p),
              shared]() mutable {
      runTask(std::move(child), std::move(cancel), std::move(p), *shared);
    });
  }
}

void probeRunner::runTask(Context ctx, base::context::CancelFunc cancel, scheduledProbe probe, const runFunc& run) {
  // A result is kept only if the context is still live and the result is not empty. The finish
  // hook runs before the result is stored.
  RunOutput out = run(ctx, probe);
  bool reported = false;
  if (!ctx.Done() && !resultEmpty(out.result)) {
    if (out.finish) out.finish(out.result);
    std::lock_guard lock(mu_);
    done_.push_back(std::move(out.result));
    reported = true;
  }
  sched_.finish(reported, probe);
  {
    std::lock_guard lock(mu_);
    // The running entry is erased only if it still belongs to this run's token.
    if (auto it = running_.find(probe.Key); it != running_.end() && it->second.token == probe.token)
      running_.erase(it);
  }
  // Ends the child context, releasing it once the run is over.
  cancel();
  std::lock_guard lock(wgMu_);
  // The count drops last, after the schedule and running_ are updated, so a woken WaitIdle sees
  // them settled.
  if (--wg_ == 0) idle_.notify_all();
}

void probeRunner::WaitIdle() {
  std::unique_lock lock(wgMu_);
  idle_.wait(lock, [&] { return wg_ == 0; });
}

// taskPool -----------------------------------------------------------------------------------

void taskPool::Go(std::function<void()> task) {
  // First joins threads that exited after lingering idle; the joins happen after the lock is
  // released.
  std::vector<std::thread> gone;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : exited_) {
      gone.push_back(std::move(threads_.at(id)));
      threads_.erase(id);
    }
    exited_.clear();
    queue_.push_back(std::move(task));
    // A new thread is started when the idle threads cannot cover the queue. For example, 1 idle
    // thread and a queue of 2 starts a thread.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else {
      const uint64_t id = ++nextID_;
      threads_.emplace(id, std::thread(&taskPool::worker, this, id));
    }
  }
  for (std::thread& t : gone) t.join();
}

void taskPool::worker(uint64_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      // Queued work is taken before stop_ is checked, so every queued task runs before the worker
      // returns.
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the thread waits again
      lock.lock();
      continue;
    }
    if (stop_) return;
    ++idle_;
    const bool woken = cv_.wait_for(lock, std::chrono::nanoseconds(linger_.count()),
                                    [&] { return !queue_.empty() || stop_; });
    --idle_;
    // Timed out with nothing to do: the id is left in exited_ for a later Go to join.
    if (!woken) {
      exited_.push_back(id);
      return;
    }
  }
}

taskPool::~taskPool() {
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lock(mu_);
    // Workers still finish the queue, then return; every thread is joined outside the lock.
    stop_ = true;
    cv_.notify_all();
    all.swap(threads_);
  }
  for (auto& [id, t] : all) t.join();
}

}  // namespace quorvin::agent::collector
