/*
 * Runs a Supervisor whose sensor runs are scripted, and records what it does. The Harness keeps
 * every emitted event, every requested backoff sleep and the configuration line each run started
 * with, all under one mutex. Its sleep hook returns at once with the context's error, so backoff
 * sequences are seen without waiting. The tests check these cases: nothing starts before a
 * configuration, a changed configuration restarts the run, early exits back off with a doubling
 * delay and a single failure report, a stable run resets the delay, and ending a run closes the
 * game run.
 */
#include "agent/internal/gamesense/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvin::agent::gamesense {
namespace {

using base::time::Duration;
using base::time::Millisecond;
using base::time::Second;

// Builds a configuration with one profile, p1 for game.exe at tier diag. Two calls with the same
// mode give equal configurations, and the restart test relies on this to show that an unchanged
// SetConfig does nothing.
gs::Config config(std::string mode) {
  gs::Config c;
  c.Mode = std::move(mode);
  c.Profiles = {{.ID = "p1", .Exe = std::vector<std::string>{"game.exe"}, .Tier = "diag"}};
  return c;
}

// Drives a supervisor whose runs are scripted: script(n, ctx) is the n-th run (from 1).
struct Harness {
  std::mutex mu;
  std::vector<protocol::telemetry::Event> events;
  std::vector<Duration> sleeps;
  std::vector<std::string> lines;  // the configuration line each run was started with
  // Atomic because the run callback increments it while the test thread reads it after Run
  // returns.
  std::atomic<int> runs{0};
  base::context::CancelGuard outer = base::context::WithCancel(Context());
  std::function<Error(int, const Context&)> script;
  std::function<void(int)> onSleep;  // the number of sleeps so far
  // The path given here comes back as the "path" attribute of the failure event. The run callback
  // numbers each run and stores the current configuration line before it hands control to the
  // script.
  Supervisor sup{"/opt/sensor",
                 [this](const protocol::telemetry::Event& e) {
                   std::lock_guard l(mu);
                   events.push_back(e);
                 },
                 [this](const Context& ctx) {
                   // Pre-increment, so the first run is 1 and the scripts' n matches the order of
                   // runs.
                   int n = ++runs;
                   {
                     std::lock_guard l(mu);
                     // Dereferences configLine() without a check, so a run is expected to start
                     // only after SetConfig.
                     lines.push_back(*sup.configLine());
                   }
                   return script(n, ctx);
                 }};

  Harness() {
    // Run 6 of the backoff test lasts 1.5 s, which is longer than this 1000 ms, so that run counts
    // as stable.
    sup.stable_for = Millisecond * 1000;
    // Records the delay and the sleep count, then returns ctx.Err() without waiting. The result is
    // empty while the outer context is live and an error once it is cancelled.
    sup.sleep = [this](const Context& ctx, Duration d) -> Error {
      size_t n;
      {
        std::lock_guard l(mu);
        sleeps.push_back(d);
        n = sleeps.size();
      }
      // Called outside the lock so the callback may call SetConfig or eventTypes, which takes mu,
      // without deadlocking.
      if (onSleep) onSleep(static_cast<int>(n));
      return ctx.Err();
    };
  }
  // Copies only the event types under the lock, so the result is a snapshot that stays valid while
  // the supervisor keeps appending.
  std::vector<std::string> eventTypes() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
};

// The predicate is never true, so the wait can end only through ctx. This keeps a run alive until
// the supervisor or the test cancels it, and it then reports an exit like a real sensor.
Error blockUntilDone(const Context& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  (void)ctx.Wait(l, cv, [] { return false; });
  return base::errors::New("sensor exited");
}

// The outer context is cancelled and no configuration is ever set, so Run must return without
// starting a run.
TEST(Supervisor, NothingRunsBeforeTheFirstConfiguration) {
  Harness h;
  h.script = [](int, const Context&) { return Error(); };
  h.outer.cancel();
  h.sup.Run(h.outer.ctx);
  EXPECT_EQ(h.runs, 0);
}

// Run 1 sends the same configuration and then a new mode. The supervisor must cancel run 1's
// context, which ends blockUntilDone, and start run 2 with no backoff. Run 2 cancels the outer
// context, so Run ends after it.
TEST(Supervisor, SameConfigStartsOnceAndAChangeRestartsAtOnce) {
  Harness h;
  h.script = [&](int n, const Context& ctx) {
    if (n == 1) {
      h.sup.SetConfig(config("all"));  // unchanged: nothing happens
      h.sup.SetConfig(config("profiles"));
    }
    if (n == 2) h.outer.cancel();
    return blockUntilDone(ctx);
  };
  h.sup.SetConfig(config("all"));
  h.sup.Run(h.outer.ctx);
  EXPECT_EQ(h.runs, 2);
  EXPECT_TRUE(h.sleeps.empty());  // a reconfiguration waits for nothing and counts no failure
  ASSERT_EQ(h.lines.size(), 2u);
  // The exact line sent to the sensor: proto 4, gpu false, the mode, the profiles, and a closing
  // line feed.
  EXPECT_EQ(h.lines[0],
            R"({"type":"config","proto":4,"gpu":false,"mode":"all","profiles":[{"id":"p1","exe":["game.exe"],"tier":"diag"}]})"
            "\n");
  EXPECT_NE(h.lines[1].find(R"("mode":"profiles")"), std::string::npos);
  EXPECT_TRUE(h.eventTypes().empty());
}

// Sleeps after runs 1-5 double from 1 s to 16 s. Run 6 outlives stable_for, so the sleep after it
// drops back to 1 s. Run 7 cancels first, so no seventh sleep is recorded. The failure event
// carries the later reason, pm_lost, so it is sent no earlier than run 3. One recovered event with
// no attributes follows the stable run.
TEST(Supervisor, EarlyExitsBackOffReportOnceAndAStableRunRecovers) {
  Harness h;
  // Runs 1-5 end at once (run 1 reports an error status, run 3 another one), run 6 is stable,
  // run 7 ends at once again.
  h.script = [&](int n, const Context& ctx) -> Error {
    if (n == 1) h.sup.setReason("old_reason");
    if (n == 3) h.sup.setReason("pm_lost");
    if (n == 6) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return base::errors::New("sensor exited");
    }
    if (n == 7) h.outer.cancel();
    (void)ctx;
    return base::errors::New("sensor exited with code 2");
  };
  h.sup.SetConfig(config("all"));
  h.sup.Run(h.outer.ctx);
  EXPECT_EQ(h.runs, 7);
  EXPECT_EQ(h.sleeps, (std::vector<Duration>{Second, Second * 2, Second * 4, Second * 8,
                                              Second * 16, Second}));
  ASSERT_EQ(h.eventTypes(), (std::vector<std::string>{"game.sensor.failed", "game.sensor.recovered"}));
  const auto& failed = h.events[0];
  EXPECT_EQ(failed.Severity, "warn");
  EXPECT_EQ(failed.Layer, "local");
  EXPECT_EQ(failed.Message, "game sensor keeps exiting");
  EXPECT_EQ(failed.Attrs, (std::map<std::string, std::string>{
                              {"reason", "pm_lost"}, {"path", "/opt/sensor"},
                              {"detail", "sensor exited with code 2"}}));
  EXPECT_EQ(h.events[1].Severity, "info");
  EXPECT_EQ(h.events[1].Message, "game sensor recovered");
  EXPECT_TRUE(h.events[1].Attrs.empty());
}

// The new configuration arrives while the supervisor is sleeping after run 1 has already ended. No
// run is live to cancel, so the only effect is that run 2 starts with the new line after the
// single 1 s sleep.
TEST(Supervisor, AConfigurationDuringBackoffCancelsNothing) {
  Harness h;
  h.script = [&](int n, const Context&) -> Error {
    if (n == 2) h.outer.cancel();
    return base::errors::New("sensor exited");
  };
  h.onSleep = [&](int) { h.sup.SetConfig(config("profiles")); };
  h.sup.SetConfig(config("all"));
  h.sup.Run(h.outer.ctx);
  EXPECT_EQ(h.runs, 2);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_NE(h.lines[1].find(R"("mode":"profiles")"), std::string::npos);
  EXPECT_EQ(h.sleeps, (std::vector<Duration>{Second}));
}

// The run feeds one sample with a fixed timestamp, then ends cleanly. Drain must hold a single
// game run whose EndedAt is that sample's time.
TEST(Supervisor, EveryRunsEndParksTheGameRun) {
  Harness h;
  h.script = [&](int, const Context&) -> Error {
    gs::Sec s;
    s.TS = base::time::Time::Unix(1700000000);
    s.PID = 7;
    s.Proc = "game.exe";
    h.sup.recorder().sec(s);
    h.outer.cancel();
    return Error();
  };
  h.sup.SetConfig(config("all"));
  h.sup.Run(h.outer.ctx);
  Records r = h.sup.Drain();
  ASSERT_EQ(r.Runs.size(), 1u);
  EXPECT_EQ(r.Runs[0].EndedAt, base::time::Time::Unix(1700000000));
}

}  // namespace
}  // namespace quorvin::agent::gamesense
