// A trace report as the agent's trigger makes it for a failing TCP monitor, stored by the
// server's trace-evidence ingest on a temporary database: it must attach to that monitor's
// firing signal, which needs both sides to derive the same destination key.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/internal/traceroute/traceroute.h"
#include "agent/internal/tracetrigger/tracetrigger.h"
#include "server-core/incidentops/fixture_test.h"

namespace quorvin::servercore::incidentops {
namespace {

namespace tel = protocol::telemetry;
namespace tt = agent::tracetrigger;
using base::time::Second;

class TraceE2E : public EvidenceTest {};

// t.example as the agent's resolver sees it.
struct Names : agent::guard::Resolver {
  Result<std::vector<base::net::Addr>> LookupIPAddr(const base::Context&, std::string_view) const override {
    return std::vector<base::net::Addr>{*base::net::ParseAddr("192.0.2.80")};
  }
};

TEST_F(TraceE2E, TriggerReportAttachesToTheMonitorsSignal) {
  // The server: monitor m1 (tcp, t.example:443) is failing on agent a1 and its signal fires.
  now_ = base::time::Now().UTC();  // the engine measures its budget on the wall clock
  AddIncident("inc_1");
  AddSignal("sig_1", "inc_1", "a1", "m1", "tcp", "T.Example ");

  // The agent: the trigger sees three failed rounds and runs the trace; the engine's probe answers
  // at once, since only the report's fields matter here.
  const auto perms = protocol::permission::NewSet({"diagnostic.traceroute.icmp", "diagnostic.traceroute.tcp"});
  agent::traceroute::Engine engine(
      std::make_shared<agent::guard::Guard>(agent::guard::Guard::New({}, false, std::make_shared<Names>())), perms, perms, perms, nullptr, nullptr);
  engine.tcpProbe = [](const base::Context&, const base::net::Addr& dst, int64_t, int,
                       base::time::Duration) -> base::Result<agent::traceroute::Outcome> {
    return agent::traceroute::Outcome{dst, true, false, 0.4};
  };
  std::mutex mu;
  std::vector<tel::TraceResult> reports;
  tt::Tracker tracker(
      "srv", perms, perms, perms, nullptr,
      [&engine](const base::Context& c, const agent::traceroute::Request& r, base::time::Time start) {
        return engine.Run(c, r, start);
      },
      [&](const tel::TraceResult& r) {
        std::lock_guard lk(mu);
        reports.push_back(r);
      },
      [this] { return now_; });
  tracker.Start(base::Context::Background());
  protocol::config::ProbeTarget t;
  t.MonitorID = "m1";
  t.Kind = "tcp";
  t.Target = "t.example";
  t.Params.Port = 443;
  t.ConfigSerial = 1;
  tracker.SetTargets({t});
  for (int i = 2; i >= 0; --i)
    tracker.Observe({{.TS = now_.Add(-Second * 30 * i), .Kind = "probe.tcp.ok", .Value = 0, .MonitorID = "m1",
                      .ConfigSerial = 1}});
  tracker.Wait();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].DestKey, "host:t.example");
  EXPECT_EQ(reports[0].TriggerStreak, 3);
  EXPECT_EQ(reports[0].Status, "succeeded");
  EXPECT_EQ(reports[0].DestinationIP, "192.0.2.80");

  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  Result<std::optional<TraceOutcome>> out = svc_->IngestTracesTx(ctx_, *tx, "a1", "site_default", reports);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs WHERE signal_id = 'sig_1' AND report_id = ?",
                     {reports[0].ReportID}),
            1);
}

}  // namespace
}  // namespace quorvin::servercore::incidentops
