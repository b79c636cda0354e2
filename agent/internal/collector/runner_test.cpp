#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/collector/runner_internal.h"

namespace quorvin::agent::collector {
namespace {

using base::time::Second;
using config::ProbeTarget;

const Time kT0 = Time::Unix(1'700'000'000);

ProbeTarget M(std::string id, int64_t interval = 10, std::string target = "192.0.2.1") {
  ProbeTarget t{.MonitorID = std::move(id), .Kind = "tcp", .Name = "n", .Target = std::move(target), .ConfigSerial = 1};
  t.Params.IntervalSeconds = interval;
  return t;
}

// A fake clock and runs the test controls: each run records its start and, when `hold` is set,
// waits until the test releases its monitor (or its context ends); it answers with one metric
// (value = token) and one event unless `empty` holds.
struct Harness {
  std::mutex mu;
  std::condition_variable_any cv;
  Time now = kT0;
  bool hold = false;
  bool empty = false;
  std::vector<scheduledProbe> started;
  std::vector<Time> startedAt;  // the clock when each run started
  std::map<std::string, int> permits;
  std::map<std::string, bool> sawCancel;
  probeRunner runner{Second * 10, nullptr, [this] {
                       std::lock_guard l(mu);
                       return now;
                     }};

  // Most tests here are about other rules and want every new monitor due at once.
  explicit Harness(bool spread = false) { runner.spreadFirstRunsForTest(spread); }

  runFunc run() {
    return [this](const Context& ctx, const scheduledProbe& p) {
      std::unique_lock l(mu);
      started.push_back(p);
      startedAt.push_back(now);
      cv.notify_all();
      if (hold) {
        const std::string id = p.Target.MonitorID;
        if (ctx.Wait(l, cv, [&] { return permits[id] > 0; })) {
          sawCancel[id] = true;
          cv.notify_all();
          return RunOutput{};
        }
        --permits[id];
      }
      if (empty) return RunOutput{};
      collector::Result r;
      r.Metrics.push_back({.Kind = "probe.tcp.ok", .Value = double(p.token), .MonitorID = p.Target.MonitorID});
      r.Events.push_back({.ID = p.Target.MonitorID, .Type = "probe.failed"});
      return RunOutput{std::move(r), nullptr};
    };
  }
  collector::Result collect() { return runner.collect(Context(), run()); }
  void advance(Duration d) {
    std::lock_guard l(mu);
    now = now.Add(d);
  }
  size_t startedCount() {
    std::lock_guard l(mu);
    return started.size();
  }
  void waitStarted(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return started.size() >= n; });
  }
  void release(const std::string& id) {
    std::lock_guard l(mu);
    ++permits[id];
    cv.notify_all();
  }
  // Releases id and waits until its result is stored.
  void complete(const std::string& id) {
    const size_t before = runner.doneCountForTest();
    release(id);
    while (runner.doneCountForTest() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> ids(const collector::Result& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Metrics) out.push_back(m.MonitorID);
    return out;
  }
};

TEST(ProbeRunner, FirstRunsComeWithinOneIntervalAndDeliverNextTime) {
  Harness h(true);
  h.runner.setTargets({M("a"), M("b"), M("c")});
  // Every monitor starts at some tick of its first interval and is delivered by the next collect.
  size_t delivered = 0;
  for (int tick = 0; tick <= 10; ++tick) {
    delivered += h.collect().Metrics.size();
    h.runner.WaitIdle();
    h.advance(Second);
  }
  delivered += h.collect().Metrics.size();
  ASSERT_EQ(h.startedCount(), 3u);
  EXPECT_EQ(delivered, 3u);
  for (size_t i = 0; i < h.started.size(); ++i) {
    EXPECT_TRUE(h.started[i].First);
    EXPECT_FALSE(h.startedAt[i].After(kT0.Add(Second * 10)));
    // The next run is one interval after this one's due time, which is not after its start.
    EXPECT_FALSE(h.started[i].NextDue.After(h.startedAt[i].Add(Second * 10)));
    EXPECT_TRUE(h.started[i].NextDue.After(h.startedAt[i].Add(Second * 9)));
  }
}

// Runs the harness's monitors for `ticks` scheduler ticks of one second, each collect landing a few
// milliseconds after its tick as a real loop's does.
void runTicks(Harness& h, int ticks) {
  for (int i = 0; i < ticks; ++i) {
    const Duration late = base::time::Millisecond * (1 + (i * 7) % 19);
    h.advance(late);
    (void)h.collect();
    h.runner.WaitIdle();
    h.advance(Second - late);
  }
}

std::map<std::string, std::vector<Time>> startsByMonitor(Harness& h) {
  std::lock_guard l(h.mu);
  std::map<std::string, std::vector<Time>> out;
  for (size_t i = 0; i < h.started.size(); ++i) out[h.started[i].Target.MonitorID].push_back(h.startedAt[i]);
  return out;
}

TEST(ProbeRunner, MeanGapHoldsTheIntervalOverTenMinutes) {
  for (int64_t interval : {2, 5, 10, 30}) {
    SCOPED_TRACE(interval);
    Harness h(true);
    h.runner.setTargets({M("a", interval), M("b", interval)});
    runTicks(h, 600);
    for (const auto& [id, starts] : startsByMonitor(h)) {
      SCOPED_TRACE(id);
      ASSERT_GE(starts.size(), 10u);
      const double mean = starts.back().Sub(starts.front()).Seconds() / double(starts.size() - 1);
      EXPECT_NEAR(mean, double(interval), 0.02 * double(interval));
      // Nor does it run more often than configured.
      for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i].Sub(starts[i - 1]), Second * (interval - 1)) << i;
    }
  }
}

TEST(ProbeRunner, AfterAStallTheScheduleRestartsWithoutCatchUpRuns) {
  Harness h;
  h.hold = true;
  h.runner.setTargets({M("a", 5)});
  (void)h.collect();
  h.waitStarted(1);
  for (int i = 0; i < 17; ++i) {  // the run takes 17 s: more than three intervals
    h.advance(Second);
    (void)h.collect();
  }
  h.complete("a");
  // Its result is stored before the run is off the runner's books: the next collect must find it
  // ended.
  h.runner.WaitIdle();
  {
    std::lock_guard l(h.mu);
    h.hold = false;
  }
  runTicks(h, 30);
  const std::vector<Time> starts = startsByMonitor(h)["a"];
  ASSERT_GE(starts.size(), 5u);
  EXPECT_LT(starts[1].Sub(kT0.Add(Second * 17)), Second);  // at once when the stalled run ended
  for (size_t i = 2; i < starts.size(); ++i) {
    const Duration gap = starts[i].Sub(starts[i - 1]);
    EXPECT_GE(gap, Second * 4) << i;
    EXPECT_LE(gap, Second * 6) << i;
  }
}

TEST(ProbeRunner, MonitorsOfOneIntervalAreSpreadOverItAndKeepTheirPlace) {
  std::vector<ProbeTarget> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(M("m" + std::to_string(i), 5));
  Harness h(true);
  h.runner.setTargets(twenty);
  runTicks(h, 60);
  const auto starts = startsByMonitor(h);
  ASSERT_EQ(starts.size(), 20u);
  std::map<int64_t, int> firstRunsPerTick;
  for (const auto& [id, s] : starts) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(s.empty());
    EXPECT_LT(s.front().Sub(kT0), Second * 6);  // within the first interval
    ++firstRunsPerTick[s.front().Sub(kT0) / Second];
    // Later runs keep the first run's place in the interval (to within the tick a claim lands on).
    for (size_t i = 1; i < s.size(); ++i) {
      const Duration off = s[i].Sub(s.front()) - Second * (5 * static_cast<int64_t>(i));
      EXPECT_LT(off, Second + base::time::Millisecond * 20) << i;
      EXPECT_GT(off, -Second - base::time::Millisecond * 20) << i;
    }
  }
  EXPECT_GE(firstRunsPerTick.size(), 4u);
  for (const auto& [tick, n] : firstRunsPerTick) EXPECT_LE(n, 10) << "tick " << tick;

  // The place is the monitor's own: another runner puts every monitor in the same tick.
  Harness again(true);
  again.runner.setTargets(twenty);
  runTicks(again, 6);
  for (const auto& [id, s] : startsByMonitor(again)) EXPECT_EQ(s.front(), starts.at(id).front()) << id;
}

TEST(ProbeRunner, LongIntervalsStillRunSoonAfterTheyAppear) {
  Harness h(true);
  h.runner.setTargets({M("nat", 1800)});
  runTicks(h, 31);
  EXPECT_EQ(h.startedCount(), 1u);
}

TEST(ProbeRunner, MergesInOrderOfCompletion) {
  Harness h;
  h.hold = true;
  h.runner.setTargets({M("a"), M("b"), M("c")});
  (void)h.collect();
  h.waitStarted(3);
  h.complete("b");
  h.complete("c");
  h.complete("a");
  collector::Result r = h.collect();
  EXPECT_EQ(h.ids(r), (std::vector<std::string>{"b", "c", "a"}));
  ASSERT_EQ(r.Events.size(), 3u);
  EXPECT_EQ(r.Events[0].ID, "b");
  EXPECT_EQ(r.Events[2].ID, "a");
  EXPECT_FALSE(r.InterfaceSnapshot.has_value());
}

TEST(ProbeRunner, IntervalsFallbackAndFloor) {
  struct Case {
    const char* name;
    int64_t interval;
    Duration floor;
    Duration notYet, due;
  };
  const Case cases[] = {
      {"own interval", 3, Duration(), Second * 2, Second * 3},
      {"zero uses the fallback", 0, Duration(), Second * 9, Second * 10},
      {"negative uses the fallback", -5, Duration(), Second * 9, Second * 10},
      {"floor raises a short interval", 2, Second * 5, Second * 4, Second * 5},
      {"floor leaves a longer interval", 7, Second * 5, Second * 6, Second * 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.runner.SetMinInterval(c.floor);
    h.runner.setTargets({M("a", c.interval)});
    (void)h.collect();
    h.runner.WaitIdle();
    h.advance(c.notYet);
    (void)h.collect();
    h.runner.WaitIdle();
    EXPECT_EQ(h.startedCount(), 1u);
    h.advance(c.due - c.notYet);
    (void)h.collect();
    h.runner.WaitIdle();
    EXPECT_EQ(h.startedCount(), 2u);
  }
}

TEST(ProbeRunner, SlowRunIsNeverStartedTwice) {
  Harness h;
  h.hold = true;
  h.runner.setTargets({M("a", 1)});
  (void)h.collect();
  h.waitStarted(1);
  for (int i = 0; i < 5; ++i) {
    h.advance(Second);
    (void)h.collect();
  }
  EXPECT_EQ(h.startedCount(), 1u);
  h.complete("a");
  collector::Result r = h.collect();  // delivers the slow run and starts the next at once
  EXPECT_EQ(r.Metrics.size(), 1u);
  h.waitStarted(2);
  EXPECT_FALSE(h.started[1].First);
  EXPECT_GT(h.started[1].token, h.started[0].token);
  h.release("a");
  h.runner.WaitIdle();
}

TEST(ProbeRunner, NameOrProxyChangeKeepsScheduleParamsChangeCancels) {
  Harness h;
  h.hold = true;
  h.runner.setTargets({M("a")});
  (void)h.collect();
  h.waitStarted(1);

  ProbeTarget renamed = M("a");
  renamed.Name = "other";
  renamed.ProxyID = "p1";
  h.runner.setTargets({renamed});
  h.advance(Second);
  (void)h.collect();
  EXPECT_EQ(h.startedCount(), 1u);  // same schedule, still in flight

  ProbeTarget changed = renamed;
  changed.Params.TimeoutMs = 500;
  h.runner.setTargets({changed});
  (void)h.collect();  // the new key is due at once
  h.waitStarted(2);
  EXPECT_TRUE(h.started[1].First);
  EXPECT_EQ(h.started[1].Target.Params.TimeoutMs, 500);
  {
    // The old run's context ended, and it gave up: a release before it woke would let it take
    // the permit the new run waits for.
    std::unique_lock l(h.mu);
    ASSERT_TRUE(h.cv.wait_for(l, std::chrono::seconds(30), [&] { return h.sawCancel["a"]; }));
  }
  h.release("a");  // lets the new run go
  h.runner.WaitIdle();
  {
    std::lock_guard l(h.mu);
    EXPECT_TRUE(h.sawCancel["a"]);  // the old run's context ended
  }
  collector::Result r = h.collect();
  ASSERT_EQ(r.Metrics.size(), 1u);  // only the new run's result
  EXPECT_EQ(r.Metrics[0].Value, double(h.started[1].token));
}

TEST(ProbeRunner, RemovedMonitorStartsAfreshWhenItReturns) {
  Harness h;
  h.runner.setTargets({M("a")});
  (void)h.collect();
  h.runner.WaitIdle();
  (void)h.collect();  // delivered: no longer first
  h.runner.setTargets({});
  h.runner.setTargets({M("a")});
  (void)h.collect();  // due at once again
  h.runner.WaitIdle();
  ASSERT_EQ(h.startedCount(), 2u);
  EXPECT_TRUE(h.started[1].First);
}

TEST(ProbeRunner, EmptyRunsKeepFirst) {
  Harness h;
  h.empty = true;
  h.runner.setTargets({M("a", 1)});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(resultEmpty(h.collect()));
    h.runner.WaitIdle();
    h.advance(Second);
  }
  ASSERT_EQ(h.startedCount(), 3u);
  for (const auto& p : h.started) EXPECT_TRUE(p.First);
  h.empty = false;
  (void)h.collect();
  h.runner.WaitIdle();
  h.advance(Second);
  (void)h.collect();
  h.runner.WaitIdle();
  EXPECT_TRUE(h.started[3].First);
  EXPECT_FALSE(h.started[4].First);
}

TEST(ProbeRunner, DuplicateKeysShareOneRun) {
  Harness h;
  ProbeTarget twin = M("a");
  twin.Name = "twin";  // not part of the key
  h.runner.setTargets({M("a"), twin, M("b")});
  (void)h.collect();
  h.runner.WaitIdle();
  EXPECT_EQ(h.startedCount(), 2u);
  EXPECT_EQ(h.collect().Metrics.size(), 2u);
}

TEST(ProbeRunner, FinishingStepRunsOnKeptResultsOnly) {
  probeRunner runner(Second * 10, nullptr, [] { return kT0; });
  runner.spreadFirstRunsForTest(false);
  std::atomic<int> finished{0};
  runner.setTargets({M("a"), M("b")});
  (void)runner.collect(Context(), [&](const Context&, const scheduledProbe& p) {
    RunOutput out;
    if (p.Target.MonitorID == "a") out.result.Metrics.push_back({.Kind = "probe.nat.ok"});
    out.finish = [&](collector::Result& r) {
      ++finished;
      r.Events.push_back({.Type = "wan_ip.changed"});
    };
    return out;
  });
  runner.WaitIdle();
  collector::Result r = runner.collect(Context(), [](const Context&, const scheduledProbe&) { return RunOutput{}; });
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(r.Events.size(), 1u);
}

TEST(SchedKey, CanonicalAndIgnoresNameAndProxy) {
  ProbeTarget a = M("m1");
  a.Params.Headers = {{"b", "2"}, {"a", "1"}};
  ProbeTarget b = a;
  b.Name = "x";
  b.ProxyID = "p";
  EXPECT_EQ(schedKey(a), schedKey(b));
  EXPECT_EQ(schedKey(a), R"(m1|1|tcp|192.0.2.1|{"interval_seconds":10,"headers":{"a":"1","b":"2"}})");
  ProbeTarget c = a;
  c.ConfigSerial = 2;
  EXPECT_NE(schedKey(a), schedKey(c));
}

}  // namespace
}  // namespace quorvin::agent::collector
