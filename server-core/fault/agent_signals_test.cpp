/*
 * Exercises AgentSignals against a temporary database, with a planner that records its calls and a
 * bus that logs the topics it sees. One test drives the real connectivity engine through a full
 * offline and recovery cycle. It checks every stored field, the timeline entries, the planner
 * calls and the published topics. The others cover repeated opens and resolves, reopening after an
 * end, rollback when the planner fails, and a firing list that ignores ended signals and other
 * detectors.
 */
#include "server-core/fault/agent_signals.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/eventbus/bus.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

using agentconnectivity::AgentSignalInput;
using base::time::Second;

// kSeen lies 10000 seconds before kStart; the first test expects it back as the signal's observed
// time.
const Time kStart = Time::Unix(1'800'000'000);
const Time kSeen = Time::Unix(1'799'990'000);

// Records open and resolve calls and returns fail from both, so a test can make the planner error.
// Escalate and recompute are not expected on this path and return an error if reached.
struct RecordingPlanner : Planner {
  std::vector<IncidentScope> opened;
  std::vector<std::string> resolved;  // "<incident>:<reason>"
  Error fail;
  Error EscalateTx(const Context&, store::Tx&, const IncidentScope&, Time) override {
    return base::errors::New("unexpected escalation");
  }
  Error PlanOpenTx(const Context&, store::Tx&, const IncidentScope& s, Time) override {
    opened.push_back(s);
    return fail;
  }
  Error RecomputeTx(const Context&, store::Tx&, std::string_view, Time) override {
    return base::errors::New("unexpected recompute");
  }
  Error ResolveTx(const Context&, store::Tx&, std::string_view id, std::string_view reason,
                  Time) override {
    resolved.push_back(std::string(id) + ":" + std::string(reason));
    return fail;
  }
};

class AgentSignalsTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    rec_ = std::make_unique<AgentSignals>(roles_.Make(*db_, &planner_, nullptr, {}, &bus_));
    // Each listened topic appends its name, so tests check which events went out and in what
    // order.
    for (const char* topic : {eventbus::kTopicFaultConfirmed, eventbus::kTopicFaultResolved,
                              eventbus::kTopicIncidentOpened, eventbus::kTopicIncidentResolved,
                              eventbus::kTopicIncidentUpdated,
                              eventbus::kTopicAgentConnectivityChanged})
      bus_.Subscribe(topic, [this](const eventbus::Message& m) { topics_.push_back(m.Topic); });
    // Every agent the tests add belongs to this site s1.
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home')");
  }

  std::vector<std::string> Timeline() {
    auto kinds = store::CollectRows<std::string>(
        db_->Query(ctx_, "SELECT kind FROM incident_timeline ORDER BY rowid"));
    EXPECT_TRUE(kinds) << kinds.error().text();
    // On a failed query an empty list is returned, so the comparing EXPECT fails instead of the
    // test crashing.
    return kinds ? *kinds : std::vector<std::string>{};
  }
  void AddAgent(const std::string& id, std::optional<Time> last_seen) {
    // The hostname pc-<id> is what the first test expects as the signal's agent name.
    DBTest::AddAgent({.id = id,
                      .site_id = "s1",
                      .token_hash = "h",
                      .hostname = "pc-" + id,
                      .display_name = "",
                      .last_seen_at = last_seen,
                      .first_connected_at = Time::Unix(1'700'000'000),
                      .last_disconnect_kind = "clean"});
  }

  eventbus::Bus bus_;
  RecordingPlanner planner_;
  testdeps::Roles roles_;
  std::unique_ptr<AgentSignals> rec_;
  std::vector<std::string> topics_;
};

// The real engine drives one offline/recover cycle through the recorder.
TEST_F(AgentSignalsTest, EngineOpensAndRecoversThroughTheStore) {
  AddAgent("a1", kSeen);
  Time now = kStart;
  // The clock lambda reads now by reference, so assigning now between ticks moves the engine's
  // time.
  agentconnectivity::Engine engine(db_.get(), nullptr, rec_.get(), &bus_, [&] { return now; });

  // Two ticks 60 seconds apart with no connected agents; the checks below show a1's signal opened
  // by then.
  ASSERT_FALSE(engine.Tick(ctx_, {}));
  now = kStart.Add(Second * 60);
  ASSERT_FALSE(engine.Tick(ctx_, {}));

  Signal got;
  std::string incident, key, inc_severity, rounds, target, state, open_state;
  int64_t port = -1, fail_th = -1;
  Time observed, confirmed;
  // Reads the one signal together with its incident through the join on incident_id.
  ASSERT_FALSE(db_->Writer()
                   .QueryRow(ctx_,
                             "SELECT s.id, s.detector_key, s.severity, s.layer, s.agent_name, "
                             "s.reason_detail, s.target_id, s.target_port, s.fail_threshold, "
                             "s.observed_at, s.confirmed_at, s.rounds_json, s.state, i.id, "
                             "i.open_key, i.severity, i.summary, i.state "
                             "FROM fault_signals s JOIN incidents i ON i.id = s.incident_id")
                   .Scan(got.ID, got.DetectorKey, got.Severity, got.Layer, got.AgentName,
                         got.ReasonDetail, target, port, fail_th, observed, confirmed, rounds,
                         state, incident, key, inc_severity, got.Title, open_state));
  EXPECT_EQ(got.DetectorKey, "agent_connectivity");
  EXPECT_EQ(got.Severity, "critical");
  EXPECT_EQ(got.Layer, "local");
  EXPECT_EQ(got.AgentName, "pc-a1");
  EXPECT_EQ(got.ReasonDetail, "clean_shutdown");
  EXPECT_EQ(target, "");
  // Agent-level signals carry no target, port or threshold, and an empty rounds list.
  EXPECT_EQ(port, 0);
  EXPECT_EQ(fail_th, 0);
  // Observed time is the agent's last-seen time, not a tick time; confirmed time is the second
  // tick.
  EXPECT_EQ(observed, kSeen);
  EXPECT_EQ(confirmed, now);
  EXPECT_EQ(rounds, "[]");
  EXPECT_EQ(state, "firing");
  EXPECT_EQ(key, "agent:a1");
  EXPECT_EQ(inc_severity, "critical");
  // The expected title is built from the agent name and detector key alone, and the incident
  // summary must match it.
  Signal titled{.AgentName = "pc-a1", .DetectorKey = "agent_connectivity"};
  EXPECT_EQ(got.Title, SignalTitleLang("", titled));  // incident summary
  EXPECT_EQ(open_state, "open");
  EXPECT_EQ(Timeline(), (std::vector<std::string>{"fault.confirmed", "incident.opened"}));
  ASSERT_EQ(planner_.opened.size(), 1u);
  EXPECT_EQ(planner_.opened[0], (IncidentScope{.IncidentID = incident,
                                               .SiteID = "s1",
                                               .GroupID = "",
                                               .AgentID = "",
                                               .Severity = "critical",
                                               .AgentConnectivity = true}));
  // The connectivity event follows the fault and incident events.
  EXPECT_EQ(topics_, (std::vector<std::string>{"fault.confirmed", "incident.opened",
                                               "agent.connectivity.changed"}));

  auto firing = rec_->FiringAgentSignals(ctx_);
  ASSERT_TRUE(firing) << firing.error().text();
  EXPECT_EQ(*firing, (std::map<std::string, std::string>{{"a1", got.ID}}));

  topics_.clear();
  now = kStart.Add(Second * 100);
  // Ticks with a1 connected at 100 and 130 seconds; afterwards signal and incident are resolved as
  // recovered.
  ASSERT_FALSE(engine.Tick(ctx_, {"a1"}));
  now = kStart.Add(Second * 130);
  ASSERT_FALSE(engine.Tick(ctx_, {"a1"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE state = 'resolved' AND "
                  "resolve_reason = 'recovered'"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE state = 'resolved' AND "
                  "resolve_reason = 'recovered'"),
            1);
  // Recovery appends resolved entries, unlike the terminated entries that the muted end in the
  // next test writes.
  EXPECT_EQ(Timeline(), (std::vector<std::string>{"fault.confirmed", "incident.opened",
                                                  "fault.resolved", "incident.resolved"}));
  // Each planner resolve is recorded as incident:reason.
  EXPECT_EQ(planner_.resolved, (std::vector<std::string>{incident + ":recovered"}));
  EXPECT_EQ(topics_, (std::vector<std::string>{"fault.resolved", "incident.resolved",
                                               "agent.connectivity.changed"}));
  firing = rec_->FiringAgentSignals(ctx_);
  ASSERT_TRUE(firing);
  EXPECT_TRUE(firing->empty());
}

TEST_F(AgentSignalsTest, SecondOpenWritesNothingAndMissingSignalResolvesQuietly) {
  AddAgent("a1", std::nullopt);
  // OfflineSince is left unset, so the open falls back to the time passed in.
  AgentSignalInput in{.AgentID = "a1", .SiteID = "s1", .Name = "pc-a1", .Reason = "unexpected"};
  auto first = rec_->OpenAgentSignal(ctx_, in, kStart);
  ASSERT_TRUE(first) << first.error().text();
  // rfind at position 0 checks that the id starts with sig_.
  EXPECT_EQ(first->rfind("sig_", 0), 0u);
  // A zero offline-since time stands for the current time.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE observed_at = confirmed_at"), 1);

  // Five seconds later the signal is still firing, so this open returns an empty id and writes
  // nothing.
  auto second = rec_->OpenAgentSignal(ctx_, in, kStart.Add(Second * 5));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 1);
  // Two rows, fault.confirmed and incident.opened, both from the first open.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline"), 2);
  EXPECT_EQ(planner_.opened.size(), 1u);

  // An agent with no firing signal resolves without error.
  EXPECT_FALSE(rec_->ResolveAgentSignal(ctx_, "nobody", "muted", kStart));
  ASSERT_FALSE(rec_->ResolveAgentSignal(ctx_, "a1", "muted", kStart.Add(Second * 9)));
  // Ending with reason muted records terminated entries, not resolved ones.
  EXPECT_EQ(Timeline(), (std::vector<std::string>{"fault.confirmed", "incident.opened",
                                                  "fault.terminated", "incident.terminated"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE resolve_reason = 'muted'"), 1);
  // Ending it again is no error and writes nothing more.
  EXPECT_FALSE(rec_->ResolveAgentSignal(ctx_, "a1", "muted", kStart.Add(Second * 10)));
  // Still the four rows from before the repeated end.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline"), 4);

  // After the end a new absence opens a fresh signal in a fresh incident.
  auto again = rec_->OpenAgentSignal(ctx_, in, kStart.Add(Second * 20));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, "");
  // Two incidents: the ended one and the new one.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents"), 2);
}

TEST_F(AgentSignalsTest, PlannerFailureLeavesNothingBehind) {
  AddAgent("a1", kSeen);
  // Every PlanOpenTx call now returns this error.
  planner_.fail = base::errors::New("planner down");
  auto id = rec_->OpenAgentSignal(ctx_, {.AgentID = "a1", .SiteID = "s1", .Name = "pc-a1"},
                                  kStart);
  EXPECT_FALSE(id);
  // The signal, incident and timeline rows written before the planner call are all gone, and no
  // topic was published.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline"), 0);
  EXPECT_TRUE(topics_.empty());
}

TEST_F(AgentSignalsTest, FiringListSkipsOtherDetectorsAndEndedSignals) {
  AddAgent("a1", kSeen);
  AddAgent("a2", kSeen);
  // Inputs without a name still open signals.
  auto a1 = rec_->OpenAgentSignal(ctx_, {.AgentID = "a1", .SiteID = "s1"}, kStart);
  auto a2 = rec_->OpenAgentSignal(ctx_, {.AgentID = "a2", .SiteID = "s1"}, kStart);
  ASSERT_TRUE(a1 && a2);
  // a2's signal ends here, so only a1's agent-connectivity signal stays firing.
  ASSERT_FALSE(rec_->ResolveAgentSignal(ctx_, "a2", "disabled", kStart));
  std::string inc;
  ASSERT_FALSE(db_->Writer().QueryRow(ctx_, "SELECT id FROM incidents LIMIT 1").Scan(inc));
  // A firing row for a2 under the availability detector, tied to an existing incident; the agent
  // list must not pick it up.
  Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, layer, "
       "severity, state, observed_at, confirmed_at, incident_id) VALUES ('sig_x', 's1', 'a2', "
       "'t1', 'availability', 'local', 'critical', 'firing', ?, ?, ?)",
       {kStart, kStart, inc});
  auto firing = rec_->FiringAgentSignals(ctx_);
  ASSERT_TRUE(firing) << firing.error().text();
  // a2 is absent although it has a firing row, because that row belongs to another detector.
  EXPECT_EQ(*firing, (std::map<std::string, std::string>{{"a1", *a1}}));
}

}  // namespace
}  // namespace quorvin::servercore::fault
