/*
 * GoogleTest cases drive the trace service against the EvidenceTest fixture's database and clock.
 * Reports are ingested through a helper that commits its own transaction. The cases check
 * normalisation and clamping, report-id ownership, linking at ingest, claiming on confirmation,
 * the diagnostics switch, deactivation of links, and trace-eligible metric kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server-core/eventbus/bus.h"
#include "server-core/incidentops/fixture_test.h"
#include "server-core/settings/service.h"

namespace quorvin::servercore::incidentops {
namespace {

namespace tel = protocol::telemetry;
using base::time::Minute;
using base::time::Second;

// A valid tcp report to t.example:443 with key "host:t.example", 8 hops and 2 attempts per hop.
// Each test changes single fields from here.
tel::TraceResult Report(const std::string& id, const std::string& key = "host:t.example") {
  return tel::TraceResult{.ReportID = id, .DestKey = key, .DestHost = "t.example", .Mode = "tcp", .Port = 443,
                          .SubjectKind = "target", .MaxHops = 8, .AttemptsPerHop = 2, .Status = "partial"};
}

class TraceTest : public EvidenceTest {
 protected:
  // Commits only when IngestTracesTx succeeds, so a failed ingest leaves the database untouched.
  Result<std::optional<TraceOutcome>> Ingest(std::vector<tel::TraceResult> rs, const std::string& agent = "a1") {
    Result<store::Tx> tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    Result<std::optional<TraceOutcome>> out = svc_->IngestTracesTx(ctx_, *tx, agent, "site_default", rs);
    if (!out) return out;
    if (Error e = tx->Commit()) return e;
    return out;
  }
  int64_t Timeline(const std::string& incident = "inc_1") {
    return QueryInt("SELECT COUNT(*) FROM incident_timeline WHERE incident_id = ? AND kind = 'diag.completed'",
                    {incident});
  }
};

TEST_F(TraceTest, NormalisesAndClampsWhatAgentsSend) {
  tel::TraceResult r = Report("tr_1");
  r.Mode = "udp";
  r.Status = "succeeded";
  r.SubjectKind = "";
  r.PathScope = "sideways";  // unknown: must not fail the packet
  r.MaxHops = 100;
  r.AttemptsPerHop = 9;
  tel::TraceHop hop{.TTL = 1};
  // Seven attempts against a limit clamped to 5. Attempt 0 keeps 12.3456 ms (12345 µs); attempts
  // 1–4 are a timeout, infinity, 1e300 and NaN, all stored with a null rtt; attempts 5 and 6 are
  // dropped.
  for (int i = 0; i < 7; ++i) hop.Attempts.push_back({.ResponderAddr = "10.0.0.1", .RTTMs = 12.3456});
  hop.Attempts[1] = {.Timeout = true};
  hop.Attempts[2] = {.RTTMs = std::numeric_limits<double>::infinity()};
  hop.Attempts[3] = {.RTTMs = 1e300};
  hop.Attempts[4] = {.RTTMs = std::nan("")};
  // TTL 65 exceeds the clamped 64 and TTL 0 is not positive, so neither hop is stored. The report
  // named empty has no id and is skipped.
  r.Hops = {hop, tel::TraceHop{.TTL = 65, .Attempts = {{}}}, tel::TraceHop{.TTL = 0, .Attempts = {{}}}};
  tel::TraceResult empty = Report("");

  Result<std::optional<TraceOutcome>> out = Ingest({r, empty});
  ASSERT_TRUE(out) << out.error().text();
  // No incident exists to link to, so there is no outcome.
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(QueryText("SELECT mode || ',' || status || ',' || subject_kind || ',' || path_scope || ',' || max_hops "
                      "|| ',' || attempts FROM trace_reports"),
            "icmp,failed,target,direct,64,5");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_hops"), 5);
  EXPECT_EQ(QueryInt("SELECT rtt_us FROM trace_hops WHERE attempt = 0"), 12345);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_hops WHERE rtt_us IS NULL"), 4);
  EXPECT_EQ(QueryInt("SELECT first_failed_at IS NULL FROM trace_reports"), 1);

  // The same report again adds nothing.
  r.Hops.push_back(tel::TraceHop{.TTL = 2, .Attempts = {{}}});
  ASSERT_TRUE(Ingest({r}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_hops"), 5);

  Result<std::optional<FoundTraceReport>> view = svc_->TraceReport(ctx_, "tr_1");
  ASSERT_TRUE(view && view->has_value());
  ASSERT_EQ((*view)->View.Hops.size(), 1u);
  // 12345 µs read back as 12.345 ms, since the sub-microsecond part was truncated at ingest.
  EXPECT_DOUBLE_EQ((*view)->View.Hops[0].Attempts[0].RTTMs, 12.345);
  EXPECT_TRUE((*view)->View.Hops[0].Attempts[1].Timeout);
  EXPECT_EQ((*view)->SiteID, "site_default");
  Result<std::string> text = json::Marshal((*view)->View);
  ASSERT_TRUE(text);
  // No link exists, and the unset start time is stored and shown as null.
  EXPECT_NE(text->find("\"active_refs\":0"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"started_at\":null"), std::string::npos) << *text;
}

TEST_F(TraceTest, AnotherAgentCannotTakeOverAReportID) {
  AddIncident("inc_1");
  // The signal belongs to a2, so a2 taking over tr_same would have produced a link.
  AddSignal("sig_2", "inc_1", "a2", "m1", "tcp", "t.example");
  ASSERT_TRUE(Ingest({Report("tr_same")}, "a1"));
  Result<std::optional<TraceOutcome>> out = Ingest({Report("tr_same")}, "a2");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(QueryText("SELECT agent_id FROM trace_reports WHERE id = 'tr_same'"), "a1");
  // The repeat is skipped before attaching, so no link is made.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs"), 0);
}

TEST_F(TraceTest, AttachesToMatchingFiringSignals) {
  AddIncident("inc_1");
  AddIncident("inc_2");
  // sig_a uses an upper-case host. The three links expected below show it still yields the
  // report's key.
  AddSignal("sig_a", "inc_1", "a1", "m1", "tcp", "T.example");
  AddSignal("sig_b", "inc_1", "a1", "m3", "tcp", "t.example");
  AddSignal("sig_c", "inc_2", "a1", "m4", "tcp", "t.example");
  AddSignal("sig_deg", "inc_2", "a1", "m5", "tcp", "t.example", "latency_degradation");
  AddSignal("sig_other", "inc_2", "a1", "m6", "tcp", "u.example");
  Result<std::optional<TraceOutcome>> out = Ingest({Report("tr_1")});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->has_value());
  // inc_1 appears once although two of its signals match; the degradation signal and the u.example
  // signal get no link.
  EXPECT_EQ((*out)->Touched.size(), 2u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs"), 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs WHERE signal_id = 'sig_deg'"), 0);
  EXPECT_EQ(Timeline("inc_1"), 1);
  EXPECT_EQ(Timeline("inc_2"), 1);

  // A report of an earlier failing streak is not attached.
  tel::TraceResult old = Report("tr_old");
  old.FirstFailedAt = now_.Add(-Minute * 10);
  ASSERT_TRUE(Ingest({old}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs WHERE report_id = 'tr_old'"), 0);

  // sig_a is now inactive and sig_b stays active, so the report shows one active link for inc_1.
  ASSERT_FALSE(svc_->OnSignalResolved(ctx_, "sig_a"));
  Result<std::vector<TraceSummary>> list = svc_->TracesForIncident(ctx_, "inc_1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ActiveRefs, 1);
}

TEST_F(TraceTest, ConfirmationClaimsRecentReportsOnce) {
  eventbus::Bus bus;
  std::vector<std::string> topics;
  for (const char* t : {eventbus::kTopicIncidentUpdated, eventbus::kTopicTargetStatusChanged}) {
    bus.Subscribe(t, [&](const eventbus::Message& m) { topics.push_back(m.Topic); });
  }
  svc_ = std::make_unique<Service>(Deps{.db = *db_, .bus = &bus, .clock = [this] { return now_; }});
  ASSERT_TRUE(Ingest({Report("tr_old")}));
  Advance(Minute * 2);
  ASSERT_TRUE(Ingest({Report("tr_new")}));
  // With the clock at 16 min, the window starts at 1 min, so only tr_new, received at 2 min, is
  // claimed.
  Advance(Minute * 14);  // tr_old is now 16 minutes old
  AddIncident("inc_1");
  AddSignal("sig_1", "inc_1", "a1", "m1", "tcp", "t.example");
  eventbus::SignalEvent ev{.SignalID = "sig_1", .IncidentID = "inc_1", .SiteID = "site_default", .AgentID = "a1",
                           .DetectorKey = "availability"};
  ASSERT_FALSE(svc_->OnSignalConfirmed(ctx_, ev));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs WHERE report_id = 'tr_new'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs WHERE report_id = 'tr_old'"), 0);
  EXPECT_EQ(Timeline(), 1);
  EXPECT_FALSE(topics.empty());

  topics.clear();
  // The link is already active, so the second confirmation changes nothing and publishes nothing.
  ASSERT_FALSE(svc_->OnSignalConfirmed(ctx_, ev));
  EXPECT_EQ(Timeline(), 1);
  EXPECT_TRUE(topics.empty());

  // An inactive link is made active again, with a new timeline entry.
  ASSERT_FALSE(svc_->OnSignalResolved(ctx_, "sig_1"));
  ASSERT_FALSE(svc_->OnSignalConfirmed(ctx_, ev));
  EXPECT_EQ(Timeline(), 2);
  EXPECT_EQ(QueryInt("SELECT active FROM trace_report_refs"), 1);
}

TEST_F(TraceTest, ClaimsStopWhenDiagnosticsAreOff) {
  settings::Service settings(db_.get());
  ASSERT_FALSE(settings.Set(ctx_, "diag_enabled", "0"));
  svc_ = std::make_unique<Service>(Deps{.db = *db_, .settings = &settings, .clock = [this] { return now_; }});
  ASSERT_TRUE(Ingest({Report("tr_1")}));
  AddIncident("inc_1");
  AddSignal("sig_1", "inc_1", "a1", "m1", "tcp", "t.example");
  // With diagnostics off, confirmation returns no error and links nothing.
  ASSERT_FALSE(svc_->OnSignalConfirmed(ctx_, {.SignalID = "sig_1", .IncidentID = "inc_1", .AgentID = "a1"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs"), 0);
  // Attaching at ingest goes on.
  ASSERT_TRUE(Ingest({Report("tr_2")}));
  // tr_2 links to sig_1 at ingest; tr_1 arrived before the signal existed.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_report_refs"), 1);
}

TEST_F(TraceTest, TickDeactivatesLinksOfSignalsThatStoppedFiring) {
  AddIncident("inc_1");
  AddSignal("sig_1", "inc_1", "a1", "m1", "tcp", "t.example");
  ASSERT_TRUE(Ingest({Report("tr_1")}));
  Exec("UPDATE fault_signals SET state = 'resolved'");
  // Tick is expected to deactivate links whose signal is no longer firing.
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(QueryInt("SELECT active FROM trace_report_refs"), 0);
}

// A kind outside the allowed list, and a metric lacking the dot after the kind, both fail.
TEST(TraceEligibleMetric, Kinds) {
  EXPECT_TRUE(Service::TraceEligibleMetric("http", "probe.http.status"));
  EXPECT_FALSE(Service::TraceEligibleMetric("http", "probe.https.status"));
  EXPECT_FALSE(Service::TraceEligibleMetric("gateway", "probe.gateway.rtt"));
  EXPECT_FALSE(Service::TraceEligibleMetric("tcp", "probe.tcp"));
}

}  // namespace
}  // namespace quorvin::servercore::incidentops
