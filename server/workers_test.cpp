/*
 * Tests the Workers scheduler and the table of periodic jobs that startWorkers registers. The
 * first tests drive Workers directly: the first run of every() versus nowThenEvery(), catch-up
 * after a slow run, refusal after stop, and a stop deadline a job outlasts. The rest feed
 * startWorkers fakes for every operation, with periods shortened to 20 ms and the log sent to a
 * file. They then check the log lines and the arguments each fake received.
 */
#include "server/workers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.h"

namespace quorvin::server {
namespace {

using namespace std::chrono_literals;
using base::time::Millisecond;
using base::time::Second;
using testing::HasSubstr;
using testing::Not;

// Polls cond for up to thirty seconds (a loaded machine is slow).
bool eventually(const std::function<bool()>& cond) {
  // 3000 polls of 10 ms make thirty seconds; cond gets one last check after the final sleep.
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(Workers, EveryWaitsOnePeriodNowThenEveryRunsAtOnce) {
  Workers w;
  std::atomic<int> every{0}, now{0};
  // An hour-long period never ticks within the test, so every() must not run at all.
  w.every(base::time::Hour, [&](const Context&) { ++every; });
  w.nowThenEvery(base::time::Hour, [&](const Context&) { ++now; });
  EXPECT_TRUE(eventually([&] { return now == 1; }));
  // Both tasks count as running while they wait on their tickers.
  EXPECT_EQ(w.running(), 2);
  // stop succeeds at once because cancelling the scope wakes both tickers.
  EXPECT_TRUE(w.stop(Context()));
  EXPECT_EQ(every, 0);
  EXPECT_EQ(now, 1);
  EXPECT_EQ(w.running(), 0);
}

TEST(Workers, SlowJobRunsOnceMoreAtOnceAndNeverTwiceTogether) {
  using Clock = std::chrono::steady_clock;
  // A 400 ms period; the first run sleeps 1400 ms, past the ticks at 400, 800 and 1200 ms.
  const auto period = 400ms;
  struct Run {
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Run> runs;
  std::atomic<int> inside{0}, maxInside{0};
  Workers w;
  w.every(Millisecond * 400, [&](const Context&) {
    // inside counts runs in progress, and maxInside keeps the highest value seen; 1 proves no two
    // runs overlapped.
    int n = ++inside;
    maxInside = std::max(maxInside.load(), n);
    Run r{Clock::now(), {}};
    bool first;
    {
      std::lock_guard l(mu);
      first = runs.empty();
    }
    // The first run outlasts three ticks.
    if (first) std::this_thread::sleep_for(period * 3 + 200ms);
    r.end = Clock::now();
    --inside;
    std::lock_guard l(mu);
    runs.push_back(r);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return runs.size() >= 3;
  }));
  ASSERT_TRUE(w.stop(Context()));
  std::lock_guard l(mu);
  EXPECT_EQ(maxInside, 1);
  // The missed ticks give one run at once, then the period again.
  EXPECT_LT(runs[1].start - runs[0].end, period / 2);
  EXPECT_GT(runs[2].start - runs[1].end, 50ms);
}

TEST(Workers, NothingStartsAfterStop) {
  Workers w;
  // Stopping an empty set succeeds and marks it as stopping.
  EXPECT_TRUE(w.stop(Context()));
  std::atomic<int> ran{0};
  w.every(Millisecond * 10, [&](const Context&) { ++ran; });
  w.nowThenEvery(Millisecond * 10, [&](const Context&) { ++ran; });
  // After stop, every and nowThenEvery quietly register nothing and add refuses, so running stays
  // 0 and no job ever runs.
  EXPECT_FALSE(w.add());
  EXPECT_EQ(w.running(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 0);
}

TEST(Workers, StopGivesFalseWhenAJobOutlastsTheDeadline) {
  Workers w;
  std::atomic<bool> started{false}, release{false};
  std::atomic<bool> sawCancel{false};
  w.nowThenEvery(base::time::Hour, [&](const Context& ctx) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
    sawCancel = ctx.Done();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  {
    auto [ctx, cancel] = base::context::WithTimeout(Context(), Millisecond * 100);
    // The deadline passes while the job is still busy, so stop reports false; the scope stays
    // cancelled all the same.
    EXPECT_FALSE(w.stop(ctx));
  }
  // The stuck task is still counted.
  EXPECT_EQ(w.running(), 1);
  release = true;
  EXPECT_TRUE(w.stop(Context()));
  // Released after the first stop, the job sees its context already done; its ticker then ends the
  // loop at once, and the second stop returns true.
  EXPECT_TRUE(sawCancel);
}

// The job table on fakes ----------------------------------------------------------------------

class LogFile {
 public:
  // Removing any old file first means text() holds only this test's lines.
  LogFile() : path_(testing::TempDir() + "/workers-" + std::to_string(::getpid()) + ".log") {
    std::remove(path_.c_str());
    EXPECT_FALSE(base::log::Open(path_));
  }
  ~LogFile() {
    base::log::Close();
    std::remove(path_.c_str());
  }
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

WorkerPeriods shortPeriods() {
  Duration d = Millisecond * 20;
  // The thirteen positional values fill every period field in declaration order, each with 20 ms.
  return WorkerPeriods{d, d, d, d, d, d, d, d, d, d, d, d, d};
}

// Every operation fails: each job logs its failure line, and the retention job runs all four steps.
TEST(StartWorkers, FailuresAreLoggedAndEveryRetentionStepRuns) {
  // The log must be open before startWorkers, or the first runs' lines would be lost.
  LogFile logf;
  std::atomic<int> prunes{0}, packets{0}, sessions{0}, incRet{0}, attributions{0};
  auto fail = [](const char* what) { return base::errors::New(std::string(what) + " failed"); };
  WorkerDeps d;
  d.Rollup = [&](const Context&) { return fail("rollup"); };
  d.BaselineFold = [&](const Context&) { return fail("fold"); };
  d.BaselinePrune = [&](const Context&, int) { ++prunes; return Error(); };
  d.MetricRetention = [&](const Context&, const servercore::metrics::RetentionConfig&) { return fail("metrics"); };
  d.PrunePackets = [&](const Context&, Duration) { ++packets; return fail("packets"); };
  d.PruneSessions = [&](const Context&) { ++sessions; return fail("sessions"); };
  d.IncidentOpsRetention = [&](const Context&) { ++incRet; return fail("evidence"); };
  d.PruneFluctuations = [&](const Context&, base::time::Time) -> Result<int64_t> { return fail("fluct"); };
  d.DeviceRetention = [&](const Context&) -> Result<int64_t> { return fail("devices"); };
  d.GameRetention = [&](const Context&) { return WorkerDeps::GameCounts{3, 1, fail("games")}; };
  d.CloseAbandonedRuns = [&](const Context&) -> Result<int64_t> { return fail("reap"); };
  d.IncidentOpsTick = [&](const Context&) { return fail("inctick"); };
  d.CleanupTick = [&](const Context&) { return fail("cleanup"); };
  d.SweepStale = [&](const Context&, Duration, const std::vector<std::string>&) {
    return WorkerDeps::SweepCounts{0, fail("sweep")};
  };
  d.ConnectivityTick = [&](const Context&, const std::vector<std::string>&) { return fail("conn"); };
  d.NotificationTick = [&](const Context&) { return fail("deliver"); };
  d.RecomputeAttributions = [&](const Context&) { ++attributions; };
  Workers w;
  startWorkers(w, d, shortPeriods());
  // Each of the thirteen jobs has its own task.
  EXPECT_EQ(w.running(), 13);
  // Fifteen lines, more than thirteen jobs, because the retention job logs each of its failing
  // steps on its own line.
  const std::vector<std::string> lines = {
      "rollup: rollup failed", "baseline fold: fold failed", "retention: metrics failed",
      "prune packets: packets failed", "prune sessions: sessions failed",
      "incidentops retention: evidence failed", "prune fluctuations: fluct failed",
      "device retention: devices failed", "game data retention: games failed",
      "game run reap: reap failed", "incidentops tick: inctick failed",
      "cleanup tick: cleanup failed", "offline sweep: sweep failed",
      "agent liveness tick: conn failed", "notification delivery tick: deliver failed"};
  // Each job runs on its own thread: wait until every one has logged, not only the first few.
  auto allLogged = [&] {
    std::string log = logf.text();
    for (const auto& line : lines)
      if (log.find(line) == std::string::npos) return false;
    return true;
  };
  // The counters reaching two prove at least two rounds ran. allLogged waits for the slower
  // threads too.
  ASSERT_TRUE(eventually([&] { return incRet >= 2 && attributions >= 2 && allLogged(); }));
  ASSERT_TRUE(w.stop(Context()));
  // The fold always fails here, so the prune step behind it is never run and never logged.
  EXPECT_EQ(prunes, 0) << "prune runs only after a successful fold";
  // Packet and session pruning still run twice although metric retention fails before them in the
  // same job.
  EXPECT_GE(packets, 2);
  EXPECT_GE(sessions, 2);
  std::string log = logf.text();
  for (const auto& line : lines) EXPECT_THAT(log, HasSubstr(line));
  EXPECT_THAT(log, Not(HasSubstr("baseline prune")));
  // No success line appears when every operation fails.
  EXPECT_THAT(log, Not(HasSubstr("removed")));
}

struct CountCase {
  int64_t n;
  bool logged;
};

// Success lines are written only for counts of at least 1; the jobs get the table's arguments.
TEST(StartWorkers, SuccessLinesAndArguments) {
  // Each pass gets its own log and fakes. A count of 0 must write no success line, and 2 must
  // write every one.
  for (CountCase c : {CountCase{0, false}, CountCase{2, true}}) {
    SCOPED_TRACE(c.n);
    LogFile logf;
    std::mutex mu;
    std::vector<base::time::Time> cutoffs;
    std::vector<int> pruneDays;
    std::vector<Duration> packetAges, staleness;
    std::vector<std::vector<std::string>> sweptWith, tickedWith;
    servercore::metrics::RetentionConfig gotRetention;
    std::atomic<int> done{0};
    const base::time::Time now = base::time::Time::Date(2026, 3, 10, 12, 0, 0, 0);
    WorkerDeps d;
    d.Retention = {1, 2, 3, 4};
    // A fixed clock makes the fluctuation cutoff exact.
    d.Now = [&] { return now; };
    d.BaselineFold = [](const Context&) { return Error(); };
    d.BaselinePrune = [&](const Context&, int days) {
      std::lock_guard l(mu);
      pruneDays.push_back(days);
      // The prune fails on purpose: its failure line must appear even though the fold before it
      // succeeds.
      return base::errors::New("prune broke");
    };
    d.MetricRetention = [&](const Context&, const servercore::metrics::RetentionConfig& rc) {
      std::lock_guard l(mu);
      gotRetention = rc;
      return Error();
    };
    d.PrunePackets = [&](const Context&, Duration age) {
      std::lock_guard l(mu);
      packetAges.push_back(age);
      return Error();
    };
    // Thirty days of retention: the cutoff must be thirty days before the fixed clock.
    d.FluctuationRetentionDays = [](const Context&) { return int64_t{30}; };
    d.PruneFluctuations = [&](const Context&, base::time::Time cutoff) -> Result<int64_t> {
      std::lock_guard l(mu);
      cutoffs.push_back(cutoff);
      return c.n;
    };
    std::atomic<int> devices{0}, games{0}, reaps{0};
    d.DeviceRetention = [&](const Context&) -> Result<int64_t> { ++devices; return c.n; };
    // Only runs removed: the line still names the per-second rows (0).
    d.GameRetention = [&](const Context&) { ++games; return WorkerDeps::GameCounts{0, c.n, Error()}; };
    d.CloseAbandonedRuns = [&](const Context&) -> Result<int64_t> { ++reaps; return c.n; };
    d.ConnectedIDs = [] { return std::vector<std::string>{"agent_a", "agent_b"}; };
    d.SweepStale = [&](const Context&, Duration stale, const std::vector<std::string>& ids) {
      std::lock_guard l(mu);
      staleness.push_back(stale);
      sweptWith.push_back(ids);
      return WorkerDeps::SweepCounts{c.n, Error()};
    };
    d.ConnectivityTick = [&](const Context&, const std::vector<std::string>& ids) {
      std::lock_guard l(mu);
      tickedWith.push_back(ids);
      ++done;
      return Error();
    };
    Workers w;
    startWorkers(w, d, shortPeriods());
    // Each job runs on its own thread: a job called twice has written the line of its first run.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      // The retention config must also arrive unchanged from d.Retention.
      return done >= 2 && devices >= 2 && games >= 2 && reaps >= 2 && cutoffs.size() >= 2 &&
             pruneDays.size() >= 2 && packetAges.size() >= 2 && staleness.size() >= 2 &&
             gotRetention == servercore::metrics::RetentionConfig{1, 2, 3, 4};
    }));
    ASSERT_TRUE(w.stop(Context()));
    std::string log = logf.text();
    for (const char* line : {"prune fluctuations: removed 2", "device retention: 2 stale device(s) removed",
                             "game data retention: removed 0 per-second row(s) and 2 run(s)",
                             "game run reap: closed 2 abandoned run(s)",
                             "offline sweep: 2 agent(s) marked offline"}) {
      if (c.logged) {
        EXPECT_THAT(log, HasSubstr(line));
      } else {
        EXPECT_THAT(log, Not(HasSubstr(line)));
      }
    }
    EXPECT_THAT(log, HasSubstr("baseline prune: prune broke"));
    std::lock_guard l(mu);
    ASSERT_FALSE(pruneDays.empty());
    // 15 is kBaselinePruneDays.
    EXPECT_EQ(pruneDays[0], 15);
    EXPECT_EQ(gotRetention, (servercore::metrics::RetentionConfig{1, 2, 3, 4}));
    ASSERT_FALSE(packetAges.empty());
    // 604800 seconds is seven days of 86400 seconds, which is kPacketLedgerAge.
    EXPECT_EQ(packetAges[0], Second * 604800);
    ASSERT_FALSE(cutoffs.empty());
    // Thirty days before the fixed now, from FluctuationRetentionDays.
    EXPECT_EQ(cutoffs[0], base::time::Time::Date(2026, 2, 8, 12, 0, 0, 0));
    ASSERT_FALSE(staleness.empty());
    // Ten seconds is kStaleAfter.
    EXPECT_EQ(staleness[0], Second * 10);
    // The sweep and the connectivity tick both receive the list from ConnectedIDs unchanged.
    EXPECT_EQ(sweptWith[0], (std::vector<std::string>{"agent_a", "agent_b"}));
    EXPECT_EQ(tickedWith[0], (std::vector<std::string>{"agent_a", "agent_b"}));
  }
}

}  // namespace
}  // namespace quorvin::server
