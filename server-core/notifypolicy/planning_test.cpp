/*
 * Drives the notification planner against a temporary database. Each test writes incidents and
 * their signals straight into the store, then runs the service's open, escalate and resolve
 * planning inside a committed transaction, and checks the delivery rows that result. Rows are
 * printed as "event channel status +seconds" counted from kT, so an expected due time reads as an
 * offset such as +300. Channel cm merges storms and cs does not, so one test can show both paths
 * side by side. Where a test needs sent or failed openings, it marks those rows directly before
 * the next planning call.
 */
#include "server-core/notifypolicy/planning_internal.h"

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/notifypolicy/service_internal.h"
#include "server-core/settings/keys.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::notifypolicy {
namespace {

using base::time::Second;

// The base instant of every test. Rows prints each due time as whole seconds after it, so an
// opening planned at kT with the 300 s warn delay reads +300.
const Time kT = Time::Unix(1'780'000'000);

// Incidents and their signals are written as fault detection writes them; the planner is then
// called inside a transaction the test commits, as fault detection calls it.
class PlanningTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home')");
    // There are two agents of one site, so the storm tests can show that only the same agent's
    // incidents are counted. Agent a1's display name 'Desk' differs from the name its signals
    // carry, which lets a storm test see which of the two a storm records.
    Exec("INSERT INTO agents (id, site_id, public_key, token_hash, hostname, display_name) "
         "VALUES ('a1', 's1', x'00', 'h1', 'host1', 'Desk'), "
         "('a2', 's1', x'00', 'h2', 'host2', NULL)");
    // cm has storm_merge set and cs does not. A test routing to both channels therefore sees a
    // storm's merged opening on cm next to each incident's own opening on cs.
    Exec("INSERT INTO notification_channels (id, type, config, name, storm_merge) VALUES "
         "('cm', 'webhook', '{}', 'Merging', 1), ('cs', 'webhook', '{}', 'Separate', 0)");
    settings_ = std::make_unique<settings::Service>(db_.get());
    // The service clock is pinned one hour after kT. Due times in these tests follow the time
    // passed to each planning call instead.
    svc_ = std::make_unique<Service>(
        Deps{.db = db_.get(), .settings = settings_.get(), .notifier = nullptr, .clock = [] {
               return kT.Add(Second * 3600);
             }});
    // Creates the site default and agent policies that Edit later finds by scope kind. The default
    // is then pointed at cm alone, so most tests see one row per event.
    ASSERT_FALSE(svc_->EnsureBuiltins(ctx_, "s1"));
    Default([](Policy& p) { p.ChannelIDs = {"cm"}; });
  }

  // Edits the site default policy.
  void Default(const std::function<void(Policy&)>& edit) { Edit("site", edit); }
  // Loads the site's policy of the given scope kind, applies edit to it and saves it through the
  // service's Update. A missing policy or a rejected update fails the test fatally.
  void Edit(const char* kind, const std::function<void(Policy&)>& edit) {
    auto p = policyByScope(ctx_, db_->Read(), "s1", kind, "");
    ASSERT_TRUE(p) << p.error().text();
    edit(*p);
    auto r = svc_->Update(ctx_, p->ID, *p);
    ASSERT_TRUE(r) << r.error().text();
  }

  // An open incident with one firing signal of agent on detector.
  void Incident(const std::string& id, Time opened, const std::string& severity = "warn",
                const std::string& layer = "wan", const std::string& agent = "a1",
                const std::string& detector = "availability") {
    // The group id and open key are derived from the incident id. The group id matches the one
    // Scope builds for the same id, so the stored incident and the scope handed to the planner
    // agree.
    Exec("INSERT INTO incidents (id, site_id, group_id, group_name, open_key, severity, "
         "suspected_layer, opened_at) VALUES (?, 's1', ?, ?, ?, ?, ?, ?)",
         {id, "g_" + id, "Group " + id, "sig:" + id, severity, layer, opened});
    // The signal is firing and points back at its incident through incident_id. Its agent name
    // 'Desk (signal)' is the name the storm test later expects on the storm.
    Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, agent_name, "
         "severity, layer, state, observed_at, confirmed_at, incident_id, target_name, "
         "target_addr, probe_kind) VALUES (?, 's1', ?, ?, ?, 'Desk (signal)', ?, ?, 'firing', ?, "
         "?, ?, 'Router', '10.0.0.1', 'icmp')",
         {"sig_" + id, agent, "t_" + id, detector, severity, layer, opened, opened, id});
  }
  // The scope handed to the planner for an incident written by Incident. AgentConnectivity is
  // false here; the agent-connectivity test builds its own scope instead.
  fault::IncidentScope Scope(const std::string& id, const std::string& severity = "warn",
                             const std::string& agent = "a1") {
    return fault::IncidentScope{.IncidentID = id,
                                .SiteID = "s1",
                                .GroupID = "g_" + id,
                                .AgentID = agent,
                                .Severity = severity,
                                .AgentConnectivity = false};
  }
  // Runs one planner call in a committed transaction.
  void InTx(const std::function<Error(store::Tx&)>& step) {
    // A failed assertion returns before Commit, so nothing from a failing step is committed.
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    Error e = step(*tx);
    ASSERT_FALSE(e) << e.text();
    ASSERT_FALSE(tx->Commit());
  }
  void Open(const std::string& id, Time at, const std::string& severity = "warn",
            const std::string& layer = "wan", const std::string& agent = "a1",
            const std::string& detector = "availability") {
    // The incident is written before planning because storm correlation reads its opening time,
    // state and signals from the store.
    Incident(id, at, severity, layer, agent, detector);
    InTx([&](store::Tx& tx) { return svc_->PlanOpenTx(ctx_, tx, Scope(id, severity, agent), at); });
  }
  void Resolve(const std::string& id, const std::string& reason, Time at) {
    // Signals and incident are marked resolved before ResolveTx runs. Storm settling counts the
    // open members left, so it must already see this one as resolved.
    Exec("UPDATE fault_signals SET state = 'resolved', resolve_reason = ? WHERE incident_id = ?",
         {reason, id});
    Exec("UPDATE incidents SET state = 'resolved', resolve_reason = ?, resolved_at = ? "
         "WHERE id = ?",
         {reason, at, id});
    InTx([&](store::Tx& tx) { return svc_->ResolveTx(ctx_, tx, id, reason, at); });
  }
  void MarkSent(const std::string& where) { MarkAs("sent", where); }
  // As the tick leaves a claimed row: "sent", or "failed" when the channel could not deliver it.
  void MarkAs(const std::string& status, const std::string& where) {
    // Every row matching where is marked, whatever its previous status, and its sent_at is set to
    // its own due time.
    Exec("UPDATE notification_deliveries SET status = ?, sent_at = due_at WHERE " + where, {status});
  }

  // "event channel status due-offset" of each delivery of a subject, by due time and channel.
  std::vector<std::string> Rows(const std::string& subject_col, const std::string& id) {
    // subject_col is spliced into the SQL text, so it must be one of the two column names that
    // IncidentRows and StormRows pass. Ordering by due time, then event, then channel keeps rows
    // with the same due time in a fixed order, with cm before cs.
    std::vector<std::string> out;
    auto rows = db_->Query(ctx_,
                           "SELECT event_kind, channel_id, status, due_at FROM "
                           "notification_deliveries WHERE " +
                               subject_col + " = ? ORDER BY due_at, event_kind, channel_id",
                           {id});
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string ev, ch, st;
      Time due;
      EXPECT_FALSE(rows->Scan(ev, ch, st, due));
      // The offset is whole seconds after kT; a row due at kT plus 160 s prints +160.
      out.push_back(ev + " " + ch + " " + st + " +" + std::to_string(due.Sub(kT).WholeSeconds()));
    }
    return out;
  }
  std::vector<std::string> IncidentRows(const std::string& id) { return Rows("incident_id", id); }
  std::vector<std::string> StormRows(const std::string& id) { return Rows("storm_id", id); }
  std::string StormOf(const std::string& incident) {
    // An incident without a storm gives an empty string, while a missing incident or a failed
    // query gives "?", so the two cases never compare equal.
    return QueryText("SELECT COALESCE(storm_id, '') FROM incidents WHERE id = ?", {incident})
        .value_or("?");
  }

  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Service> svc_;
};

using Strings = std::vector<std::string>;

// Warn is below the error floor, so the opening plans nothing. Escalating to error at +100 then
// plans the opening with the 60 s critical delay: 100 + 60 = +160.
TEST_F(PlanningTest, FloorDelayAndEscalation) {
  Default([](Policy& p) { p.MinSeverity = "error"; });
  Open("i1", kT);  // warn, below the floor
  EXPECT_EQ(IncidentRows("i1"), Strings{});

  Exec("UPDATE incidents SET severity = 'error' WHERE id = 'i1'");
  InTx([&](store::Tx& tx) { return svc_->EscalateTx(ctx_, tx, Scope("i1", "error"), kT.Add(Second * 100)); });
  EXPECT_EQ(IncidentRows("i1"), Strings{"incident.opened cm pending +160"});
}

TEST_F(PlanningTest, EscalationOnlyBringsOpeningsForward) {
  // The pending cm opening is pulled from +300 to +160, while the sent cs row is left as it is.
  // With the critical delay raised to 600, escalating at +120 would give +720, which is later than
  // +160, so the pending row keeps its time.
  Default([](Policy& p) { p.ChannelIDs = {"cm", "cs"}; });
  Open("i1", kT);  // warn: 300 s
  MarkSent("channel_id = 'cs'");
  // critical at T+100 with 60 s: due T+160; the sent row is history.
  InTx([&](store::Tx& tx) { return svc_->EscalateTx(ctx_, tx, Scope("i1", "critical"), kT.Add(Second * 100)); });
  EXPECT_EQ(IncidentRows("i1"),
            (Strings{"incident.opened cm pending +160", "incident.opened cs sent +300"}));
  // A later escalation whose due time lies after the pending one leaves it alone.
  Default([](Policy& p) { p.CriticalDelaySec = 600; });
  InTx([&](store::Tx& tx) { return svc_->EscalateTx(ctx_, tx, Scope("i1", "critical"), kT.Add(Second * 120)); });
  EXPECT_EQ(IncidentRows("i1"),
            (Strings{"incident.opened cm pending +160", "incident.opened cs sent +300"}));
}

TEST_F(PlanningTest, ReplayAndDuplicateChannelPlanOnce) {
  // The blank entry and the repeated cm yield one row per distinct channel. Replaying the opening
  // at +50 would plan +350, but the rows stay at +300 because an existing row for the same event
  // and channel is kept.
  Default([](Policy& p) { p.ChannelIDs = {"cm", "", "cm", "cs"}; });
  Open("i1", kT);
  InTx([&](store::Tx& tx) { return svc_->PlanOpenTx(ctx_, tx, Scope("i1"), kT.Add(Second * 50)); });
  EXPECT_EQ(IncidentRows("i1"),
            (Strings{"incident.opened cm pending +300", "incident.opened cs pending +300"}));
  // Planned rows carry the id of the policy that planned them; the site default's id has the np_
  // prefix.
  auto policy = QueryText("SELECT policy_id FROM notification_deliveries LIMIT 1");
  EXPECT_TRUE(policy && policy->starts_with("np_"));
}

// First comes an enabled policy with no channels, then a disabled one with cm. The zero count
// covers both incidents.
TEST_F(PlanningTest, NothingPlannedWithoutPolicyOrChannels) {
  Default([](Policy& p) { p.ChannelIDs = {}; });
  Open("i1", kT);
  Default([](Policy& p) {
    p.ChannelIDs = {"cm"};
    p.Enabled = false;
  });
  Open("i2", kT);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM notification_deliveries"), 0);
}

// An agent-connectivity scope, with empty group and agent ids, is planned by the agent policy once
// that policy is enabled. Its channel cs and its 30 s critical delay give one row at +30.
TEST_F(PlanningTest, AgentConnectivityUsesAgentPolicyOnceEnabled) {
  Edit("agent", [](Policy& p) {
    p.Enabled = true;
    p.ChannelIDs = {"cs"};
    p.CriticalDelaySec = 30;
  });
  Incident("ia", kT, "critical", "", "a1", "agent_connectivity");
  fault::IncidentScope scope{.IncidentID = "ia",
                             .SiteID = "s1",
                             .GroupID = "",
                             .AgentID = "",
                             .Severity = "critical",
                             .AgentConnectivity = true};
  InTx([&](store::Tx& tx) { return svc_->PlanOpenTx(ctx_, tx, scope, kT); });
  EXPECT_EQ(IncidentRows("ia"), Strings{"incident.opened cs pending +30"});
}

// A recovery row needs three things: the opening reached sent or failed, the policy asks for
// recovery, and the reason is recovered. It is due at the resolution time, +400. An opening still
// pending is canceled instead.
TEST_F(PlanningTest, RecoveryFollowsWhatWasSent) {
  struct Case {
    const char* name;
    const char* outcome;  // what the tick made of the opening; nullptr: still pending
    bool recovery;
    const char* reason;
    Strings want;
  };
  const Case cases[] = {
      {"resolved before it was sent", nullptr, true, "recovered",
       {"incident.opened cm canceled +300"}},
      {"sent, recovery wanted", "sent", true, "recovered",
       {"incident.opened cm sent +300", "incident.resolved cm pending +400"}},
      {"sent, recovery not wanted", "sent", false, "recovered", {"incident.opened cm sent +300"}},
      {"sent, ended for another reason", "sent", true, "target_deleted",
       {"incident.opened cm sent +300"}},
      // The receiver was down when the opening went out: the failure stays recorded and the
      // channel still hears of the recovery.
      {"failed, recovery wanted", "failed", true, "recovered",
       {"incident.opened cm failed +300", "incident.resolved cm pending +400"}},
      {"failed, recovery not wanted", "failed", false, "recovered", {"incident.opened cm failed +300"}},
      {"failed, ended for another reason", "failed", true, "target_deleted",
       {"incident.opened cm failed +300"}},
  };
  // Threshold 0 keeps these a1 incidents, all opened at kT, from forming a storm. A storm would
  // move cm's opening onto a storm row.
  ASSERT_FALSE(settings_->Set(ctx_, settings::kIncidentStormThreshold, "0"));  // no storms here
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "i" + std::to_string(++n);
    // Each case sets NotifyRecovery before its own incident opens, under a fresh id, so no case
    // sees another's rows.
    Default([&](Policy& p) { p.NotifyRecovery = c.recovery; });
    Open(id, kT);
    if (c.outcome) MarkAs(c.outcome, "incident_id = '" + id + "'");
    Resolve(id, c.reason, kT.Add(Second * 400));
    EXPECT_EQ(IncidentRows(id), c.want) << c.name;
  }
}

TEST_F(PlanningTest, ResolutionCancelsEveryPendingRow) {
  // Only the pending cs opening is canceled. The sent cm row keeps its status, and only cm gets
  // the recovery.
  Default([](Policy& p) { p.ChannelIDs = {"cm", "cs"}; });
  Open("i1", kT);
  MarkSent("channel_id = 'cm'");
  Resolve("i1", "recovered", kT.Add(Second * 400));
  EXPECT_EQ(IncidentRows("i1"),
            (Strings{"incident.opened cm sent +300", "incident.opened cs canceled +300",
                     "incident.resolved cm pending +400"}));
}

// Storms ----------------------------------------------------------------------------------------

TEST_F(PlanningTest, StormFormsAtThresholdWithinWindow) {
  // With the default settings, the storm forms when i4 opens as the third counted incident: i1, i2
  // and i4 are all open availability incidents of a1 within the window. Only counted incidents
  // become members.
  Default([](Policy& p) { p.ChannelIDs = {"cm", "cs"}; });
  Open("old", kT.Add(-(Second * 301)));  // before the window of the third opening
  Open("i1", kT.Add(Second * 0), "warn", "dns");
  Open("i2", kT.Add(Second * 60), "error", "wan");
  EXPECT_EQ(StormOf("i1"), "");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM alert_storms"), 0);
  // Not counted: another agent's incident, a resolved one, a host incident.
  Open("other", kT.Add(Second * 60), "warn", "wan", "a2");
  Open("host", kT.Add(Second * 60), "warn", "local", "a1", "host_cpu");
  // i3 is written and then resolved without any planning call; it only shows that a resolved
  // incident is not counted.
  Incident("i3", kT.Add(Second * 0));
  Exec("UPDATE incidents SET state = 'resolved', resolve_reason = 'recovered' WHERE id = 'i3'");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM alert_storms"), 0);

  Open("i4", kT.Add(Second * 120), "warn", "lan");
  std::string storm = StormOf("i1");
  ASSERT_TRUE(storm.starts_with("stm_")) << storm;
  EXPECT_EQ(StormOf("i2"), storm);
  EXPECT_EQ(StormOf("i4"), storm);
  for (const char* out : {"old", "other", "host", "i3"}) EXPECT_EQ(StormOf(out), "") << out;
  // The storm takes the signal's agent name, not the agent's display name. Its severity is error,
  // the highest among warn, error and warn.
  EXPECT_EQ(QueryText("SELECT agent_name || ' ' || state || ' ' || severity || ' ' || "
                      "suspected_layer FROM alert_storms"),
            "Desk (signal) open error lan");
  // There is one storm.joined timeline entry per member, and each refers to the storm id.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline WHERE kind = 'storm.joined' AND "
                     "ref = ?",
                     {storm}),
            3);

  // Merging channel: one storm opening at the earliest member's due time; the separate
  // channel keeps every incident's own opening.
  EXPECT_EQ(StormRows(storm), Strings{"storm.opened cm pending +120"});  // i2: error, 60 s
  // Each member's cm opening is canceled once merged and keeps its own due time; the cs rows stay
  // pending.
  EXPECT_EQ(IncidentRows("i1"),
            (Strings{"incident.opened cm canceled +300", "incident.opened cs pending +300"}));
  EXPECT_EQ(IncidentRows("i2"),
            (Strings{"incident.opened cm canceled +120", "incident.opened cs pending +120"}));

  // A fourth incident joins at once; its later opening does not move the storm's.
  Open("i5", kT.Add(Second * 200), "critical", "wan");
  // i5 is due at 200 + 60 = +260, which is later than +120, so the storm's opening stays put. The
  // storm's severity still rises to critical.
  EXPECT_EQ(StormOf("i5"), storm);
  EXPECT_EQ(StormRows(storm), Strings{"storm.opened cm pending +120"});
  EXPECT_EQ(QueryText("SELECT severity FROM alert_storms"), "critical");
}

// With threshold 0, four incidents open at kT without a storm. Then the threshold is 2 with a 60 s
// window. At +61 the others lie 61 s back, outside the window, so no storm forms. At +100, i5 lies
// 39 s back, so i5 and i6 form one.
TEST_F(PlanningTest, StormSettingsAreReadAtEachCorrelation) {
  ASSERT_FALSE(settings_->Set(ctx_, settings::kIncidentStormThreshold, "0"));
  for (const char* id : {"i1", "i2", "i3", "i4"}) Open(id, kT);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM alert_storms"), 0);
  ASSERT_FALSE(settings_->Set(ctx_, settings::kIncidentStormThreshold, "2"));
  ASSERT_FALSE(settings_->Set(ctx_, settings::kIncidentStormWindowSeconds, "60"));
  Open("i5", kT.Add(Second * 61));  // the others fell out of the window
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM alert_storms"), 0);
  Open("i6", kT.Add(Second * 100));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE storm_id IS NOT NULL"), 2);
  // With storms switched off again, a member still follows its storm on escalation.
  ASSERT_FALSE(settings_->Set(ctx_, settings::kIncidentStormThreshold, "0"));
  Exec("UPDATE incidents SET severity = 'critical' WHERE id = 'i6'");
  InTx([&](store::Tx& tx) { return svc_->EscalateTx(ctx_, tx, Scope("i6", "critical"), kT.Add(Second * 110)); });
  EXPECT_EQ(QueryText("SELECT severity FROM alert_storms"), "critical");
  // Its opening was merged already, so the storm's opening is not pulled forward.
  std::string storm = StormOf("i6");
  // The storm opening took the earliest member due time when the storm formed: i5 at 61 + 300 =
  // +361, before i6 at 100 + 300 = +400. The escalation's 110 + 60 = +170 does not move it.
  EXPECT_EQ(StormRows(storm), Strings{"storm.opened cm pending +361"});
}

TEST_F(PlanningTest, OpeningSentBeforeTheStormStaysAlone) {
  // i1's opening was already sent, so i1 joins the storm but adds no due time to it. The storm
  // opening is i2's 10 + 300 = +310, and i1's sent row is kept.
  Open("i1", kT);
  MarkSent("incident_id = 'i1'");
  Open("i2", kT.Add(Second * 10));
  Open("i3", kT.Add(Second * 20));
  std::string storm = StormOf("i1");
  ASSERT_FALSE(storm.empty());
  EXPECT_EQ(IncidentRows("i1"), Strings{"incident.opened cm sent +300"});
  EXPECT_EQ(StormRows(storm), Strings{"storm.opened cm pending +310"});
}

TEST_F(PlanningTest, StormFollowsOpenMembersAndClosesWithRecovery) {
  // All three open at kT. The storm opening is due at +60 because of i2's error severity, and it
  // is then marked sent.
  for (auto [id, sev, layer] : {std::tuple{"i1", "warn", "dns"}, {"i2", "error", "wan"},
                                {"i3", "warn", "dns"}})
    Open(id, kT, sev, layer);
  std::string storm = StormOf("i1");
  ASSERT_FALSE(storm.empty());
  MarkSent("storm_id = '" + storm + "'");
  EXPECT_EQ(QueryText("SELECT severity || ' ' || suspected_layer FROM alert_storms"), "error wan");

  // Resolving i2 leaves i1 and i3 open, so the storm stays open and is recomputed from them to
  // warn dns.
  Resolve("i2", "target_deleted", kT.Add(Second * 400));
  EXPECT_EQ(QueryText("SELECT state || ' ' || severity || ' ' || suspected_layer FROM alert_storms"),
            "open warn dns");
  Resolve("i1", "recovered", kT.Add(Second * 500));
  // The storm closes when its last member resolves, at +600. It still plans a recovery although i3
  // ended as configuration_changed, since i1 recovered; the silent-close test shows that no
  // recovery is planned when no member recovered.
  Resolve("i3", "configuration_changed", kT.Add(Second * 600));
  EXPECT_EQ(QueryText("SELECT state FROM alert_storms"), "resolved");
  EXPECT_EQ(StormRows(storm),
            (Strings{"storm.opened cm sent +60", "storm.resolved cm pending +600"}));
}

// A failed storm opening still earns the recovery row, due when the last member resolves at +400.
TEST_F(PlanningTest, StormWhoseOpeningFailedStillClosesWithRecovery) {
  for (const char* id : {"i1", "i2", "i3"}) Open(id, kT);
  std::string storm = StormOf("i1");
  ASSERT_FALSE(storm.empty());
  MarkAs("failed", "storm_id = '" + storm + "'");
  for (const char* id : {"i1", "i2", "i3"}) Resolve(id, "recovered", kT.Add(Second * 400));
  EXPECT_EQ(QueryText("SELECT state FROM alert_storms"), "resolved");
  EXPECT_EQ(StormRows(storm),
            (Strings{"storm.opened cm failed +300", "storm.resolved cm pending +400"}));
}

// Every member ended as target_deleted, so the storm resolves but plans no recovery.
TEST_F(PlanningTest, StormWithoutRecoveredMemberClosesSilently) {
  for (const char* id : {"i1", "i2", "i3"}) Open(id, kT);
  std::string storm = StormOf("i1");
  MarkSent("storm_id = '" + storm + "'");
  for (const char* id : {"i1", "i2", "i3"}) Resolve(id, "target_deleted", kT.Add(Second * 400));
  EXPECT_EQ(QueryText("SELECT state FROM alert_storms"), "resolved");
  EXPECT_EQ(StormRows(storm), Strings{"storm.opened cm sent +300"});
}

// a1's storm is left open while the store marks all its members resolved without planning; a2's
// storm keeps open members. RecoverStorms resolves only the first one, stamps it with the service
// clock at +900, and plans no storm.resolved row.
TEST_F(PlanningTest, RecoverStormsResolvesOrphansOnly) {
  for (const char* id : {"i1", "i2", "i3"}) Open(id, kT);
  for (const char* id : {"j1", "j2", "j3"}) Open(id, kT, "warn", "wan", "a2");
  // As a crash might leave it: a storm open while its members are not.
  Exec("UPDATE incidents SET state = 'resolved', resolve_reason = 'recovered' "
       "WHERE id IN ('i1', 'i2', 'i3')");
  // Reopens the database and builds a new service whose clock reads kT + 900 s, so the storm's
  // closing time can be told apart from every planning time.
  ASSERT_FALSE(db_.Reopen());
  svc_ = std::make_unique<Service>(db_.get(), [] { return kT.Add(Second * 900); });
  ASSERT_FALSE(svc_->RecoverStorms(ctx_));
  EXPECT_EQ(QueryText("SELECT state || ' ' || resolved_at FROM alert_storms WHERE agent_id = 'a1'"),
            "resolved " + base::time::FormatTimestamp(kT.Add(Second * 900)));
  EXPECT_EQ(QueryText("SELECT state FROM alert_storms WHERE agent_id = 'a2'"), "open");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM notification_deliveries WHERE event_kind = "
                     "'storm.resolved'"),
            0);
}

}  // namespace
}  // namespace quorvin::servercore::notifypolicy
