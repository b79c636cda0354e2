/*
 * Runs the termination steps against a temporary database with two sites, three agents, three
 * monitor groups and four monitors, plus a fixed clock, a counting planner and a recorder of
 * published bus events. Signals are opened through openSignal and detector state is saved
 * directly, each in its own committed transaction, before the call under test. The tests check the
 * rows left in fault_signals, incidents, incident_timeline and detector_state, the agents passed
 * to the recompute hook with their sites, and the event lines recorded after Publish runs or
 * terminate commits.
 */
#include "server-core/fault/terminate_internal.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/detector_state_internal.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

using Strings = std::vector<std::string>;

// A fixed clock value, so resolved_at and the timeline rows can be compared against it exactly.
const Time kNow = Time::Unix(1'780'000'000);

// Counts the planner's calls and fails the one numbered failAt (1-based; 0 never).
struct CountingPlanner final : Planner {
  int calls = 0, failAt = 0, recomputes = 0, resolves = 0;
  // calls counts resolutions and recomputes together, so failAt 2 fails whichever planner call
  // comes second.
  Error Step() { return ++calls == failAt ? base::errors::New("planner down") : Error(); }
  Error EscalateTx(const Context&, store::Tx&, const IncidentScope&, Time) override {
    return Error();
  }
  Error PlanOpenTx(const Context&, store::Tx&, const IncidentScope&, Time) override {
    return Error();
  }
  Error RecomputeTx(const Context&, store::Tx&, std::string_view, Time) override {
    ++recomputes;
    return Step();
  }
  Error ResolveTx(const Context&, store::Tx&, std::string_view, std::string_view, Time) override {
    ++resolves;
    return Step();
  }
};

class TerminateTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    AddSite({.id = "s1", .name = "Home"});
    AddSite({.id = "s2", .name = "Shop"});
    for (const char* a : {"a1", "a2"}) AddAgent({.id = a, .site_id = "s1"});
    AddAgent({.id = "b1", .site_id = "s2"});
    // Only a1 is in ag1, which gLim links to; a2 is not, which the out-of-scope tests rely on.
    AddAgentGroup({.id = "ag1", .site_id = "s1", .name = "Desks", .members = {"a1"}});
    // gAll covers every agent, while gLim covers only the agents of linked agent groups.
    AddMonitorGroup({.id = "gAll", .site_id = "s1", .name = "All", .all_agents = true});
    AddMonitorGroup({.id = "gLim", .site_id = "s1", .name = "Desks only", .all_agents = false});
    AddMonitorGroup({.id = "gS2", .site_id = "s2", .name = "Shop", .all_agents = false});
    Exec("INSERT INTO monitor_group_agent_groups VALUES ('gLim', 'ag1')");
    AddMonitor({.id = "t1", .site_id = "s1", .group_id = "gAll"});
    AddMonitor({.id = "t2", .site_id = "s1", .group_id = "gAll"});
    AddMonitor({.id = "t3", .site_id = "s1", .group_id = "gLim"});
    AddMonitor({.id = "u1", .site_id = "s2", .group_id = "gS2"});
    // Records every topic a termination can publish, in publication order.
    for (const char* topic :
         {eventbus::kTopicFaultResolved, eventbus::kTopicIncidentUpdated,
          eventbus::kTopicIncidentResolved, eventbus::kTopicTargetStatusChanged}) {
      bus_.Subscribe(topic, [this](const eventbus::Message& m) { Record(m); });
    }
    Rebuild();
  }

  void Rebuild() {
    // svc_ gets a clock fixed at kNow and a recompute hook that logs agent@site and reports
    // changes only for changedAgent_.
    Deps deps = roles_.Make(*db_, &planner_, nullptr, {}, &bus_);
    deps.clock = [] { return kNow; };
    deps.eval.RecomputeAgentAttributions = [this](const Context&, store::Tx&,
                                                  std::string_view agent, std::string_view site,
                                                  Time) -> Result<AttributionChanges> {
      recomputed_.push_back(std::string(agent) + "@" + std::string(site));
      // changedAgent_ gets incident incX and target t9, which then show up in the published
      // events.
      if (agent == changedAgent_) return AttributionChanges{{"incX"}, {"t9"}};
      return AttributionChanges{};
    };
    svc_ = std::make_unique<Service>(std::move(deps));
    deps_ = std::make_unique<Deps>(roles_.Make(*db_, &planner_, nullptr, {}, &bus_));
  }

  void Record(const eventbus::Message& m) {
    // Each event becomes one line: the topic, then the payload fields the assertions compare.
    std::string line = m.Topic;
    if (auto* s = std::any_cast<eventbus::SignalEvent>(&m.Payload))
      line += " " + s->SignalID + " " + s->SiteID + " " + s->Reason;
    if (auto* i = std::any_cast<eventbus::IncidentEvent>(&m.Payload))
      line += " " + i->IncidentID + " " + i->SiteID;
    if (auto* t = std::any_cast<eventbus::TargetStatusChanged>(&m.Payload)) {
      line += " " + t->SiteID;
      for (const auto& id : t->TargetIDs) line += " " + id;
    }
    events_.push_back(line);
  }

  // A firing signal of agent on target under detector key, joining the incident of open_key.
  void Open(const std::string& id, const std::string& agent, const std::string& target,
            const std::string& open_key, const std::string& site = "s1",
            const std::string& key = "availability") {
    Signal sig{.ID = id,
               .SiteID = site,
               .AgentID = agent,
               .TargetID = target,
               .DetectorKey = key,
               .ProbeKind = "icmp",
               .Severity = "warn",
               .ObservedAt = kNow,
               .ConfirmedAt = kNow};
    // The group follows the fixture: t3 maps to gLim, u1 to gS2, an empty target to none, and
    // anything else to gAll.
    sig.GroupID = target == "t3" ? "gLim" : target == "u1" ? "gS2" : target.empty() ? "" : "gAll";
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    TxOut out;
    // open_key names the incident the signal joins, so signals given the same key share one
    // incident.
    ASSERT_FALSE(openSignal(*deps_, ctx_, *tx, sig, 0, open_key, "title", Time(), kNow, out));
    ASSERT_FALSE(tx->Commit());
  }
  void State(const std::string& target, const std::string& agent,
             const std::string& key = "availability") {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    // Saves an empty detector state for the target, agent and key, so only row counts matter to
    // the tests.
    ASSERT_FALSE(saveDetectorState(ctx_, *tx, target, agent, key, 1, 1, detectorState{}, kNow));
    ASSERT_FALSE(tx->Commit());
  }
  // Runs f on a transaction and commits it when f succeeded.
  template <class F>
  auto InTx(F&& f) {
    auto tx = db_->Begin(ctx_);
    EXPECT_TRUE(tx);
    auto res = f(*tx);
    if (res) {
      EXPECT_FALSE(tx->Commit());
    } else {
      (void)tx->Rollback();  // the operation's own failure is what the test reads
    }
    return res;
  }
  int64_t Firing() { return QueryInt("SELECT COUNT(*) FROM fault_signals WHERE state = 'firing'"); }

  CountingPlanner planner_;
  eventbus::Bus bus_;
  testdeps::Roles roles_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Deps> deps_;  // for opening signals without the recompute hook
  std::string changedAgent_;
  Strings recomputed_;
  Strings events_;
};

TEST(Placeholders, Lists) {
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(placeholders(1), "?");
  // Zero and negative counts give an empty list.
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(-2), "");
}

TEST_F(TerminateTest, EmptyTargetListDoesNothing) {
  State("t1", "a1");
  // An empty target list returns before any query: there is no Publish step and no recompute, and
  // t1's state stays.
  auto res = InTx([&](store::Tx& tx) { return svc_->TerminateForTargetsTx(ctx_, tx, {}, "x"); });
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->TargetIDs.empty());
  EXPECT_FALSE(res->Publish);
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  // Clearing state for no targets runs no delete.
  EXPECT_FALSE(svc_->ClearDetectorStateTx(ctx_, *tx, {}));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 1);
  EXPECT_TRUE(recomputed_.empty());
}

TEST_F(TerminateTest, ThreeSignalsOfTwoTargetsEndTheirIncident) {
  Open("sigA", "a1", "t1", "grp:gAll");
  Open("sigB", "a2", "t1", "grp:gAll");
  Open("sigC", "a1", "t2", "grp:gAll");
  Open("sigD", "a2", "t3", "sig:sigD");  // another target: untouched
  State("t1", "a1");
  State("t2", "a2");
  State("t3", "a2");
  // sigA, sigB and sigC share one incident through the grp:gAll key.
  std::string incident = *QueryText("SELECT incident_id FROM fault_signals WHERE id = 'sigA'");

  auto res = InTx([&](store::Tx& tx) {
    // The repeated t1 is dropped, so the result lists each target once.
    return svc_->TerminateForTargetsTx(ctx_, tx, {"t1", "t2", "t1"}, kReasonTargetDeleted);
  });
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->TargetIDs, (Strings{"t1", "t2"}));
  // Nothing is published inside the transaction; the events wait for Publish.
  EXPECT_TRUE(events_.empty());  // nothing before the caller runs the step

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE state = 'resolved' AND "
                     "resolve_reason = 'target_deleted' AND resolved_at = ?",
                     {kNow}),
            3);
  EXPECT_EQ(QueryText("SELECT state || ' ' || resolve_reason FROM incidents WHERE id = ?",
                      {incident}),
            "resolved target_deleted");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline WHERE incident_id = ? AND "
                     "kind = 'fault.terminated'",
                     {incident}),
            3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline WHERE incident_id = ? AND "
                     "kind = 'incident.terminated'",
                     {incident}),
            1);
  // For three signals of one incident, two planner recomputes and one resolve are expected.
  EXPECT_EQ(planner_.recomputes, 2);
  EXPECT_EQ(planner_.resolves, 1);
  EXPECT_EQ(Firing(), 1);
  // The state of t1 and t2 is gone whatever agent held it, while t3's row stays.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 1);  // t3's
  // One re-attribution per agent concerned: the signals' agents, then the state's.
  EXPECT_EQ(recomputed_, (Strings{"a1@s1", "a2@s1"}));

  res->Publish(ctx_);
  // The order is the resolved signals, then the incident updates and resolution, then one
  // target-status event for both targets.
  EXPECT_EQ(events_, (Strings{"fault.resolved sigA s1 target_deleted",
                              "fault.resolved sigB s1 target_deleted",
                              "fault.resolved sigC s1 target_deleted",
                              "incident.updated " + incident + " s1",
                              "incident.updated " + incident + " s1",
                              "incident.resolved " + incident + " s1",
                              "target.status.changed s1 t1 t2"}));
}

TEST_F(TerminateTest, TargetsWithoutSignalsStillClearAndReattribute) {
  State("t1", "a2");
  // a2 holds state on t1 but no signal, and its recompute reports incX and t9.
  changedAgent_ = "a2";
  auto res = InTx([&](store::Tx& tx) {
    return svc_->TerminateForTargetsTx(ctx_, tx, {"t1"}, kReasonConfigurationChanged);
  });
  ASSERT_TRUE(res) << res.error().text();
  // No signal ended, yet a Publish step is returned for the re-attribution events.
  EXPECT_TRUE(res->TargetIDs.empty());
  ASSERT_TRUE(res->Publish);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 0);
  // No signal names the site: the agent's own is carried to the recompute and every event.
  EXPECT_EQ(recomputed_, (Strings{"a2@s1"}));
  res->Publish(ctx_);
  EXPECT_EQ(events_, (Strings{"incident.updated incX s1", "target.status.changed s1 t9"}));
}

TEST_F(TerminateTest, ManyTargetsGoInBoundedLists) {
  Strings ids;
  // 451 ids make three IN-list slices of 200, 200 and 51.
  for (int i = 0; i < 450; ++i) ids.push_back("x" + std::to_string(i));
  ids.push_back("t1");
  // Signals land in each slice, so the result shows every slice was queried; t1 has only state.
  for (const char* id : {"x0", "x250", "x449"}) Open(std::string("s") + id, "a1", id, "sig:" + std::string(id));
  State("t1", "a1");
  auto res = InTx([&](store::Tx& tx) {
    return svc_->TerminateForTargetsTx(ctx_, tx, ids, kReasonTargetDisabled);
  });
  ASSERT_TRUE(res) << res.error().text();
  // Resolved targets keep slice order: x0, then x250, then x449.
  EXPECT_EQ(res->TargetIDs, (Strings{"x0", "x250", "x449"}));
  EXPECT_EQ(Firing(), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 0);
}

TEST_F(TerminateTest, GroupEndsItsSignalsAndState) {
  Open("sigA", "a1", "t1", "grp:gAll");
  // sigB is on t3 of gLim, outside the group being terminated.
  Open("sigB", "a1", "t3", "sig:sigB");
  // a2's state on t2 brings a2 into the re-attribution even though it has no signal.
  State("t2", "a2");
  State("t3", "a1");
  auto res = InTx([&](store::Tx& tx) { return svc_->TerminateForGroupTx(ctx_, tx, "gAll"); });
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->TargetIDs, Strings{"t1"});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE resolve_reason = "
                     "'configuration_changed'"),
            1);
  EXPECT_EQ(Firing(), 1);
  EXPECT_EQ(QueryText("SELECT group_concat(target_id) FROM detector_state"), "t3");
  EXPECT_EQ(recomputed_, (Strings{"a1@s1", "a2@s1"}));
}

TEST_F(TerminateTest, FailureOnTheSecondSignalRollsBackAndPublishesNothing) {
  Open("sigA", "a1", "t1", "sig:sigA");
  Open("sigB", "a1", "t2", "sig:sigB");
  State("t1", "a1");
  // Failing after the first planner call means the rollback must undo work already done in the
  // transaction.
  planner_.failAt = 2;  // the second resolution's planning fails

  EXPECT_TRUE(svc_->TerminateForAgent(ctx_, "a1"));
  EXPECT_EQ(Firing(), 2);
  // The agent's state delete never takes effect, so t1's row remains.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE state = 'resolved'"), 0);

  // Resets the counter so the same second call fails again.
  planner_.calls = 0;
  Exec("DELETE FROM agent_group_members");  // a1 leaves t3's group; t1 and t2 cover all agents
  // With every monitor in gLim and ag1 empty, both signals fall out of scope.
  Exec("UPDATE probe_tasks SET group_id = 'gLim'");
  // The scope termination fails the same way and leaves both signals firing.
  EXPECT_TRUE(svc_->ResolveOutOfScope(ctx_, "s1"));
  EXPECT_EQ(Firing(), 2);

  planner_.calls = 0;
  auto res = InTx([&](store::Tx& tx) {
    // The caller-transaction form also fails; InTx rolls it back, and there is no Publish step to
    // run.
    return svc_->TerminateForTargetsTx(ctx_, tx, {"t1", "t2"}, kReasonTargetDeleted);
  });
  EXPECT_FALSE(res);
  EXPECT_EQ(Firing(), 2);
  // None of the three failed attempts published an event.
  EXPECT_TRUE(events_.empty());
}

TEST_F(TerminateTest, AgentDeletion) {
  State("t1", "a1");
  State("t2", "a2");
  // a1 has no signals, so only its state rows go and nothing is published.
  ASSERT_FALSE(svc_->TerminateForAgent(ctx_, "a1"));
  EXPECT_EQ(QueryText("SELECT group_concat(agent_id) FROM detector_state"), "a2");
  EXPECT_TRUE(events_.empty());

  Open("sigA", "a2", "t1", "sig:sigA");
  // a2's signal ends with the agent-deleted reason, and its remaining state goes too.
  ASSERT_FALSE(svc_->TerminateForAgent(ctx_, "a2"));
  EXPECT_EQ(QueryText("SELECT resolve_reason FROM fault_signals WHERE id = 'sigA'"),
            "agent_deleted");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 0);
  EXPECT_EQ(events_.front(), "fault.resolved sigA s1 agent_deleted");
  // The last event announces t1 in s1, the resolved signal's site.
  EXPECT_EQ(events_.back(), "target.status.changed s1 t1");
}

TEST_F(TerminateTest, OutOfScopeMatrix) {
  // gAll covers all agents, so both t1 signals stay in scope.
  Open("allA1", "a1", "t1", "sig:1");    // group covers every agent
  Open("allA2", "a2", "t1", "sig:2");
  Open("limA1", "a1", "t3", "sig:3");    // a1 is in the linked agent group
  // gLim links only ag1, so a2's signal on t3 leaves scope.
  Open("limA2", "a2", "t3", "sig:4");    // a2 is not
  // t0 has no probe_tasks row, so the NOT EXISTS condition matches and the signal ends.
  Open("gone", "a1", "t0", "sig:5");     // the target no longer exists
  Open("other", "b1", "u1", "sig:6", "s2");  // another site, out of scope there too
  // An empty target is excluded by the target_id <> '' condition.
  Open("agent", "a2", "", "agent:a2", "s1", "agent_connectivity");
  State("t3", "a2");

  ASSERT_FALSE(svc_->ResolveOutOfScope(ctx_, "s1"));
  EXPECT_EQ(QueryText("SELECT group_concat(id) FROM (SELECT id FROM fault_signals WHERE "
                      "resolve_reason = 'agent_scope_changed' ORDER BY id)"),
            "gone,limA2");
  EXPECT_EQ(Firing(), 5);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 1);  // left to the detector
  // Targets are announced in stored signal order: limA2's t3 before gone's t0.
  EXPECT_EQ(events_.back(), "target.status.changed s1 t3 t0");
}

}  // namespace
}  // namespace quorvin::servercore::fault
