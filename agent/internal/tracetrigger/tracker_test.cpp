/*
 * Tests for the trace trigger's Tracker, driven through a fixture that feeds probe metrics round
 * by round against a fake clock. The trace runner and report sink only record what they receive,
 * so each test checks when a traceroute starts or a report is written without a trace. Targets go
 * in through SetTargets, rounds through Observe and policy changes through ApplyDiagPolicy. Runs
 * only begin after Start, and the fixture's destructor calls Wait so that trace tasks end before
 * the fixture goes away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/internal/tracetrigger/tracetrigger.h"

namespace quorvin::agent::tracetrigger {
namespace {

using base::time::Second;
using telemetry::Metric;
using telemetry::TraceResult;

// Grants both traceroute modes; the fixture passes it as the effective set and as both further
// permission sets of the Tracker.
const permission::Set kBoth = permission::NewSet({"diagnostic.traceroute.icmp", "diagnostic.traceroute.tcp"});

// A tracker over a fake clock, a runner that answers at once (or holds until its scope ends) and
// a sink that keeps every report.
struct Fixture {
  Time now = Time::Unix(1'800'000'000);  // written only through setNow, read by trace tasks too
  // clockMu guards only `now`; mu guards `reports` and `runs`, which the runner and sink fill
  // while the test thread reads them.
  std::mutex clockMu;
  std::mutex mu;
  std::vector<TraceResult> reports;
  std::vector<traceroute::Request> runs;
  // When set, each run sleeps up to 60 s or until its context ends, so a trace stays in flight; it
  // then reports "canceled".
  bool holdRuns = false;
  // Returned by the proxy callback on each call; no test here fills it.
  std::map<std::string, config::ProxySpec> proxies;
  std::unique_ptr<Tracker> t;
  base::context::CancelGuard scope = base::context::WithCancel(Context::Background());

  explicit Fixture(permission::Set eff = kBoth, bool start = true) {
    t = std::make_unique<Tracker>(
        "srv", eff, kBoth, kBoth, [this] { return proxies; },
        [this](const Context& ctx, const traceroute::Request& r, Time) {
          {
            std::lock_guard lk(mu);
            runs.push_back(r);
          }
          // The sleep's result is ignored; cancelling `scope` cuts it short.
          if (holdRuns) (void)ctx.Sleep(Second * 60);
          TraceResult tr;
          tr.ReportID = r.ReportID;
          tr.DestKey = r.DestKey;
          // The status reflects whether the context had ended when the runner returned, which
          // WaitDeliversARunningTrace relies on.
          tr.Status = ctx.Done() ? "canceled" : "succeeded";
          return tr;
        },
        [this](const TraceResult& tr) {
          std::lock_guard lk(mu);
          reports.push_back(tr);
        },
        [this] {
          std::lock_guard lk(clockMu);
          return now;
        });
    // With start false the tracker is built but never started, so NothingRunsBeforeStart can show
    // that rounds alone launch nothing.
    if (start) t->Start(scope.ctx);
  }
  // The runner, sink and clock lambdas capture this, so Wait must return before the members they
  // touch are destroyed.
  ~Fixture() { t->Wait(); }

  void setNow(Time t) {
    std::lock_guard lk(clockMu);
    now = t;
  }

  // Waits until n reports have reached the sink.
  void reportsReach(size_t n) {
    // 3000 tries of 10 ms give the tracker about 30 s before the test fails.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lk(mu);
        if (reports.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no report " << n;
  }
  size_t runCount() {
    std::lock_guard lk(mu);
    return runs.size();
  }
  size_t reportCount() {
    std::lock_guard lk(mu);
    return reports.size();
  }
  // One round of a monitor at the current time (the clock then moves by its interval).
  void round(const std::string& id, const std::string& kind, double value, int64_t serial = 1,
             std::map<std::string, std::string> labels = {}, Duration step = Second * 30) {
    std::vector<Metric> ms;
    // ICMP rounds report a loss percentage, and every other kind reports "probe.<kind>.ok". A
    // value of 0 therefore means failure for ok metrics but zero loss for ICMP.
    const std::string primary = kind == "icmp" ? "probe.icmp.loss_pct" : "probe." + kind + ".ok";
    ms.push_back({.TS = now, .Kind = primary, .Value = value, .MonitorID = id, .ConfigSerial = serial});
    // Apart from nat, each round also carries an error_class metric: 7 when the value is below
    // 0.5, otherwise 0. It also carries the labels the DNS tests use for the resolver.
    if (kind != "nat")
      ms.push_back({.TS = now, .Kind = "probe." + kind + ".error_class", .Value = value < 0.5 ? 7.0 : 0.0,
                    .Labels = labels, .MonitorID = id, .ConfigSerial = serial});
    t->Observe(ms);
    // The clock moves only after Observe, so the round carries the old time. A zero step keeps two
    // monitors in the same instant.
    setNow(now.Add(step));
  }
};

// ConfigSerial 1 matches the serial that round sends by default, so the rounds count toward this
// target.
config::ProbeTarget target(std::string id, std::string kind, std::string tgt, int64_t port = 0) {
  config::ProbeTarget t;
  t.MonitorID = std::move(id);
  t.Kind = std::move(kind);
  t.Target = std::move(tgt);
  t.Params.Port = port;
  t.ConfigSerial = 1;
  return t;
}

TEST(Tracker, ThirdFailureFiresOnceAndCooldownHolds) {
  Fixture f;
  f.t->SetTargets({target("m1", "http", "https://Example.com/health")});
  f.round("m1", "http", 0);
  f.round("m1", "http", 0);
  EXPECT_EQ(f.runCount(), 0u);
  // The third consecutive failure reaches the default threshold of 3 and starts one trace.
  f.round("m1", "http", 0);
  f.reportsReach(1);
  ASSERT_EQ(f.runCount(), 1u);
  const traceroute::Request r = f.runs[0];
  EXPECT_EQ(r.Mode, "tcp");
  // An https URL becomes a TCP trace to port 443, and the host is lowercased into the key.
  EXPECT_EQ(r.DestKey, "host:example.com");
  EXPECT_EQ(r.Port, 443);
  EXPECT_EQ(r.TriggerReason, "consecutive_failures");
  EXPECT_EQ(r.TriggerStreak, 3);
  EXPECT_EQ(r.MaxHops, 30);
  EXPECT_EQ(r.AttemptsPerHop, 3);
  EXPECT_EQ(r.TotalTimeoutMs, 300000);
  // The ReportID is "trace_" followed by 36 more characters, 42 in total.
  EXPECT_EQ(r.ReportID.rfind("trace_", 0), 0u);
  EXPECT_EQ(r.ReportID.size(), 6u + 36u);
  // More failures in the same streak do not start another trace.
  f.round("m1", "http", 0);
  f.round("m1", "http", 0);
  // A success, then a new streak within the cohort's cooldown: nothing.
  f.round("m1", "http", 1);
  for (int i = 0; i < 3; ++i) f.round("m1", "http", 0);
  EXPECT_EQ(f.runCount(), 1u);
  // After the cooldown the next streak fires again.
  f.round("m1", "http", 1);
  // 900 s is the default cooldown ResolvePolicy gives, so the next streak falls outside it.
  f.setNow(f.now.Add(Second * 900));
  for (int i = 0; i < 3; ++i) f.round("m1", "http", 0);
  f.reportsReach(2);
  EXPECT_EQ(f.runCount(), 2u);
}

TEST(Tracker, RoundsAndStreaks) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> feed;
    size_t runs;
  };
  // Sends one ICMP round with its loss and probe count, then moves the clock 10 s.
  auto icmp = [](Fixture& f, double loss, double sent) {
    f.t->Observe({{.TS = f.now, .Kind = "probe.icmp.loss_pct", .Value = loss, .MonitorID = "p", .ConfigSerial = 1},
                  {.TS = f.now, .Kind = "probe.icmp.sent", .Value = sent, .MonitorID = "p", .ConfigSerial = 1}});
    f.setNow(f.now.Add(Second * 10));
  };
  std::vector<Case> cases = {
      {"short icmp rounds are ignored",
       [&](Fixture& f) {
         // In these cases a round with 5 probes sent counts, while rounds with 4 or 2 sent are
         // short.
         icmp(f, 100, 5);
         icmp(f, 100, 5);
         icmp(f, 0, 2);  // cut short: neither breaks nor adds
         icmp(f, 100, 5);
       },
       1},
      {"short icmp rounds never fail",
       [&](Fixture& f) {
         for (int i = 0; i < 4; ++i) icmp(f, 100, 4);
       },
       0},
      {"a stale gap restarts the count",
       [](Fixture& f) {
         f.round("m1", "tcp", 0);
         f.round("m1", "tcp", 0, 1, {}, Second * 400);  // window: max(90, 30 + 2 x deadline) + 60
         f.round("m1", "tcp", 0);
       },
       0},
      {"an old round does not fire, the next fresh one does",
       [](Fixture& f) {
         f.round("m1", "tcp", 0);
         f.round("m1", "tcp", 0);
         const Time real = f.now;
         f.setNow(f.now.Add(Second * 3600));  // the clock runs ahead of the rounds
         // This round's timestamp lies an hour behind the clock, so it is too old to fire.
         f.t->Observe({{.TS = real, .Kind = "probe.tcp.ok", .Value = 0, .MonitorID = "m1", .ConfigSerial = 1}});
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         EXPECT_EQ(f.runCount(), 0u);
         // Only the final run count is checked: one trace must start once the rounds and the clock
         // agree again.
         f.t->Observe({{.TS = real.Add(Second * 30), .Kind = "probe.tcp.ok", .Value = 0, .MonitorID = "m1",
                        .ConfigSerial = 1}});
         f.setNow(real.Add(Second * 30));
         f.t->Observe({{.TS = real.Add(Second * 60), .Kind = "probe.tcp.ok", .Value = 0, .MonitorID = "m1",
                        .ConfigSerial = 1}});
       },
       1},
      {"another serial is not counted",
       [](Fixture& f) {
         // Serial 2 differs from the target's serial 1, so these rounds never build a streak.
         for (int i = 0; i < 3; ++i) f.round("m1", "tcp", 0, 2);
       },
       0},
      {"two monitors of one cohort share a trace",
       [](Fixture& f) {
         // m1 and m2 differ only in the case of their host and share port 5432, which puts them in
         // one cohort. holdRuns keeps the first trace running while the second monitor's streak
         // completes.
         f.holdRuns = true;
         for (int i = 0; i < 3; ++i) {
           // A zero step lets m1 and m2 report at the same instant in every round.
           f.round("m1", "tcp", 0, 1, {}, Duration());
           f.round("m2", "tcp", 0);
         }
       },
       1},
      {"a disabled policy clears streaks; counting restarts",
       [](Fixture& f) {
         f.round("m1", "tcp", 0);
         f.round("m1", "tcp", 0);
         // Disabling clears the two failures, so after re-enabling only two more arrive and the
         // threshold of 3 is not reached.
         f.t->ApplyDiagPolicy({.Enabled = false});
         f.round("m1", "tcp", 0);
         f.t->ApplyDiagPolicy({.Enabled = true, .Serial = 2});
         f.round("m1", "tcp", 0);
         f.round("m1", "tcp", 0);
       },
       0},
  };
  // Each case gets a fresh fixture. Cancelling at the end frees any held run, so the destructor's
  // Wait returns quickly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = target("p", "icmp", "192.0.2.1");
    f.t->SetTargets({target("m1", "tcp", "db.example", 5432), target("m2", "tcp", "DB.example", 5432), p});
    c.feed(f);
    if (c.runs > 0) {
      for (int i = 0; i < 3000 && f.runCount() < c.runs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A short extra pause lets any unexpected further run show up before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(f.runCount(), c.runs);
    f.scope.cancel();
  }
}

TEST(Tracker, ReportsWrittenWithoutATrace) {
  // Neither TCP nor ICMP may be traced: every streak writes an "unsupported" report at once.
  Fixture f(permission::Set{});
  f.t->SetTargets({target("m1", "tcp", "db.example", 5432), target("d1", "dns", "example.com")});
  for (int streak = 0; streak < 2; ++streak) {
    for (int i = 0; i < 3; ++i) f.round("m1", "tcp", 0);
    // A success ends each streak, so the second streak of three failures produces the second
    // report.
    f.round("m1", "tcp", 1);
  }
  ASSERT_EQ(f.reportCount(), 2u);
  const TraceResult& r = f.reports[0];
  EXPECT_EQ(r.Status, "unsupported");
  EXPECT_EQ(r.Reason, "permission_denied");
  EXPECT_EQ(r.Mode, "tcp");
  EXPECT_EQ(r.Port, 5432);
  EXPECT_EQ(r.DestKey, "host:db.example");
  EXPECT_EQ(r.PathScope, "direct");
  EXPECT_EQ(r.TriggerStreak, 3);
  EXPECT_EQ(r.MaxHops, 30);
  EXPECT_FALSE(r.FirstFailedAt.IsZero());
  // No trace ran, so the start and completion times are the same instant.
  EXPECT_EQ(r.StartedAt, r.CompletedAt);
  EXPECT_NE(f.reports[0].ReportID, f.reports[1].ReportID);
  EXPECT_EQ(f.runCount(), 0u);

  // A DNS round without resolver labels: "resolver_unknown".
  for (int i = 0; i < 3; ++i) f.round("d1", "dns", 0);
  ASSERT_EQ(f.reportCount(), 3u);
  EXPECT_EQ(f.reports[2].Reason, "resolver_unknown");
  EXPECT_EQ(f.reports[2].SubjectKind, "resolver");
}

TEST(Tracker, ResolverLabelsReachThePlan) {
  Fixture f;
  f.t->SetTargets({target("d1", "dns", "example.com")});
  for (int i = 0; i < 3; ++i) f.round("d1", "dns", 0, 1, {{"resolver", "9.9.9.9:853"}, {"resolver_protocol", "dot"}});
  f.reportsReach(1);
  EXPECT_EQ(f.runs[0].SubjectKind, "resolver");
  EXPECT_EQ(f.runs[0].DestKey, "ip:9.9.9.9");
  EXPECT_EQ(f.runs[0].Mode, "tcp");
  EXPECT_EQ(f.runs[0].Port, 853);
}

TEST(Tracker, WaitDeliversARunningTrace) {
  Fixture f;
  f.holdRuns = true;
  f.t->SetTargets({target("m1", "tcp", "db.example", 5432)});
  for (int i = 0; i < 3; ++i) f.round("m1", "tcp", 0);
  // Waits up to about 30 s for the held run to begin before stopping the agent.
  for (int i = 0; i < 3000 && f.runCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.scope.cancel();  // the agent stops
  // Wait returns only after the canceled run's report has reached the sink.
  f.t->Wait();
  ASSERT_EQ(f.reportCount(), 1u);
  EXPECT_EQ(f.reports[0].Status, "canceled");
  // After Wait nothing starts.
  f.round("m1", "tcp", 1);
  for (int i = 0; i < 3; ++i) f.round("m1", "tcp", 0);
  EXPECT_EQ(f.runCount(), 1u);
}

TEST(Tracker, NothingRunsBeforeStart) {
  Fixture f(kBoth, false);
  f.t->SetTargets({target("m1", "tcp", "db.example", 5432)});
  for (int i = 0; i < 3; ++i) f.round("m1", "tcp", 0);
  EXPECT_EQ(f.runCount(), 0u);
  EXPECT_EQ(f.reportCount(), 0u);
}

TEST(Tracker, ResolvePolicy) {
  // With no policy at all, the defaults apply and tracing is enabled.
  Policy d = ResolvePolicy(nullptr);
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.ConsecutiveFailures, 3);
  EXPECT_EQ(d.Cooldown, Second * 900);
  // Out-of-range fields fall back to defaults while valid ones are kept. A negative cooldown
  // becomes 900 s, zero attempts become 3 and a zero budget becomes 300000 ms.
  config::DiagPolicy p{.Enabled = true, .ConsecutiveFailures = 5, .CooldownSeconds = -1, .MaxHops = 100,
                       .Attempts = 0, .PerHopTimeoutMs = 250, .BudgetMs = 0};
  Policy got = ResolvePolicy(&p);
  EXPECT_EQ(got.ConsecutiveFailures, 5);
  EXPECT_EQ(got.Cooldown, Second * 900);
  EXPECT_EQ(got.MaxHops, 100);
  EXPECT_EQ(got.Attempts, 3);
  EXPECT_EQ(got.PerHopTimeoutMs, 250);
  EXPECT_EQ(got.BudgetMs, 300000);
  // A default-constructed DiagPolicy has Enabled false, so resolving it disables tracing, unlike
  // passing nullptr.
  const config::DiagPolicy off;
  EXPECT_FALSE(ResolvePolicy(&off).Enabled);
}

}  // namespace
}  // namespace quorvin::agent::tracetrigger
