/*
 * Exercises the internal signal and incident helpers against a temporary database: openSignal,
 * resolveSignal, findOrCreateIncident, addTimeline, groupMeta, agentDisplayName, ScanDetails and
 * the JSON form of Signal. The SignalsTest fixture seeds one site, three monitor groups and three
 * agents, then builds Deps through testdeps::Roles with a RecordingPlanner and optional snapshot
 * writer. Most tests open or resolve signals through the Open and Resolve helpers, each in its own
 * committed transaction, and then check three things: the stored rows, the timeline in insertion
 * order, and the events collected in TxOut. Planner calls are recorded as strings, so the order
 * and kind of planning steps can be compared directly.
 */
#include "server-core/fault/signals_internal.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/testing_deps.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

// A fixed instant used as observed, confirmed and resolved time everywhere, so stored times and
// the planner's time arguments stay deterministic.
const Time kNow = Time::Unix(1'780'000'000);

// Records every planning call; fails the next call when fail is set.
struct RecordingPlanner : Planner {
  // One entry per call, tagged by kind; tests compare the whole vector or only its last entry.
  std::vector<std::string> calls;  // "open:<agent>", "escalate:<severity>", ...
  // Empty by default, which every override returns as success; once set, every later call returns
  // it, not just the next one, until a test clears it.
  Error fail;
  Error EscalateTx(const Context&, store::Tx&, const IncidentScope& s, Time) override {
    calls.push_back("escalate:" + s.Severity);
    return fail;
  }
  Error PlanOpenTx(const Context&, store::Tx&, const IncidentScope& s, Time) override {
    calls.push_back("open:" + s.AgentID + ":" + s.Severity);
    return fail;
  }
  Error RecomputeTx(const Context&, store::Tx&, std::string_view id, Time) override {
    calls.push_back("recompute:" + std::string(id));
    return fail;
  }
  Error ResolveTx(const Context&, store::Tx&, std::string_view id, std::string_view reason,
                  Time) override {
    calls.push_back("resolve:" + std::string(id) + ":" + std::string(reason));
    return fail;
  }
};

// Counts calls and always fails, so a test can check that a snapshot failure neither aborts the
// open nor skips the write attempt.
struct FailingSnapshots : SnapshotWriter {
  int calls = 0;
  Error WriteIncidentBase(const Context&, store::Tx&, std::string_view, Time) override {
    ++calls;
    return base::errors::New("disk full");
  }
};

// Each TEST_F gets a fresh database from DBTest; tests that loop over cases delete the incident,
// signal and timeline rows themselves between iterations.
class SignalsTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A failed base SetUp leaves no usable database, so the inserts below are skipped rather than
    // piling up secondary failures.
    if (HasFatalFailure()) return;
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home')");
    // 'gm' merges signals into one group incident and 'gs' does not; 'gx' has an empty name and
    // merge_enabled 2, which GroupMetaAndAgentNames expects to read as no merging.
    Exec("INSERT INTO monitor_groups (id, site_id, name, merge_enabled) VALUES "
         "('gm', 's1', 'Office', 1), ('gs', 's1', 'Lab', 0), ('gx', 's1', '', 2)");
    // The agents cover each step of the display-name fallback: a1 has a display name, a2 an empty
    // one with a hostname, and a3 has NULL for both.
    Exec("INSERT INTO agents (id, site_id, public_key, token_hash, hostname, display_name) "
         "VALUES ('a1', 's1', x'00', 'h', 'host1', 'Desk'), ('a2', 's1', x'00', 'h', 'host2', ''),"
         " ('a3', 's1', x'00', 'h', NULL, NULL)");
  }


  // Every signal built here is an availability signal on ICMP with loss 100 against threshold 100
  // and the same address and times; only id, agent, target, group, severity and layer vary.
  static Signal Sig(std::string id, std::string agent, std::string target, std::string group,
                    std::string severity = "warn", std::string layer = "wan") {
    Signal s;
    s.ID = id;
    s.SiteID = "s1";
    s.AgentID = agent;
    s.AgentName = "name-" + agent;
    s.TargetID = target;
    s.TargetName = "T-" + target;
    s.TargetAddr = "10.0.0.1";
    s.DetectorKey = kDetectorAvailability;
    s.ProbeKind = "icmp";
    s.GroupID = group;
    s.Layer = layer;
    s.Severity = severity;
    s.FailThreshold = 3;
    s.RecoverThreshold = 2;
    s.MetricKind = "probe.icmp.loss_pct";
    s.Comparator = "gte";
    s.Value = 100;
    s.Threshold = 100;
    s.ObservedAt = kNow;
    s.ConfirmedAt = kNow;
    return s;
  }

  // Opens sig in a transaction of its own, committed only on success.
  // The collaborators of the code under test: planner and snapshots given, else no-ops.
  Deps D(Planner* planner, SnapshotWriter* snapshots, Hooks hooks = {}) {
    return roles_.Make(*db_, planner, snapshots, std::move(hooks));
  }

  // Uses port 443, the title "title-<id>" and a zero observed_since. An error returns before
  // Commit, leaving the transaction uncommitted, and the failure tests count rows afterwards to
  // prove that nothing was kept.
  Error Open(const Deps& deps, const Signal& sig, const std::string& key, TxOut& out) {
    auto tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    if (Error e = openSignal(deps, ctx_, *tx, sig, 443, key, "title-" + sig.ID, Time(), kNow, out))
      return e;
    return tx->Commit();
  }
  Error Resolve(const Deps& deps, const std::string& id, const std::string& reason, TxOut& out) {
    auto tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    // Passes kNow as both resolved_at and now.
    if (Error e = resolveSignal(deps, ctx_, *tx, id, reason, out, kNow, kNow)) return e;
    return tx->Commit();
  }

  // A query with no row, or one that fails, reads as the empty string, so comparisons against ""
  // cannot tell these cases apart.
  std::string Text(const std::string& sql) { return QueryText(sql).value_or(""); }
  std::vector<std::string> Timeline(const std::string& incident) {
    // Each row is "kind|message|ref" with NULLs as empty text, ordered by rowid, which is
    // insertion order.
    auto lines = store::CollectRows<std::string>(
        db_->Query(ctx_,
                   "SELECT kind || '|' || COALESCE(message, '') || '|' || COALESCE(ref, '')"
                   " FROM incident_timeline WHERE incident_id = ? ORDER BY rowid",
                   {incident}));
    EXPECT_TRUE(lines) << lines.error().text();
    return lines ? *lines : std::vector<std::string>{};
  }

  RecordingPlanner planner_;
  testdeps::Roles roles_;
};

TEST_F(SignalsTest, FirstSignalOpensItsOwnIncident) {
  // The SignalTitle hook decides the timeline message of the confirmation, while the incident's
  // own title comes from the title argument Open passes, as the two expectations below show.
  Deps deps = D(&planner_, nullptr,
                Hooks{.SignalTitle = [](const Signal& s) { return "标题 " + s.TargetName; }});
  Signal sig = Sig("sig_1", "a1", "t1", "gs", "error", "lan");
  sig.Rounds = {{.TS = 1, .MetricKind = "probe.icmp.loss_pct", .Value = 100, .ReasonCode = 7}};
  TxOut out;
  // SignalOpenKey gives the signal its own key, so the incident is created for it alone.
  ASSERT_FALSE(Open(deps, sig, SignalOpenKey(sig.ID), out));

  ASSERT_EQ(out.incidentOpened.size(), 1u);
  const std::string inc = out.incidentOpened[0].IncidentID;
  EXPECT_EQ(inc.rfind("inc_", 0), 0u);
  EXPECT_EQ(out.incidentOpened[0],
            (eventbus::IncidentEvent{inc, "s1", "gs", "error", false}));
  ASSERT_EQ(out.confirmed.size(), 1u);
  EXPECT_EQ(out.confirmed[0], (eventbus::SignalEvent{"sig_1", inc, "s1", "a1", "t1", "error",
                                                     "availability", ""}));
  // A newly created incident is reported only as opened, never also as updated in the same call.
  EXPECT_TRUE(out.incidentUpdated.empty());

  EXPECT_EQ(Text("SELECT open_key || '|' || title || '|' || severity || '|' || suspected_layer"
                 " || '|' || state FROM incidents"),
            "sig:sig_1|title-sig_1|error|lan|open");
  EXPECT_NE(Text("SELECT summary FROM incidents"), "");
  EXPECT_EQ(Text("SELECT state || '|' || target_port || '|' || incident_id FROM fault_signals"),
            "firing|443|" + inc);
  // Rounds are stored as JSON with every field written, including an empty reason_detail.
  EXPECT_EQ(Text("SELECT rounds_json FROM fault_signals"),
            R"([{"ts":1,"metric_kind":"probe.icmp.loss_pct","value":100,"reason_code":7,)"
            R"("reason_detail":""}])");
  EXPECT_EQ(Timeline(inc), (std::vector<std::string>{"fault.confirmed|标题 T-t1|sig_1",
                                                     "incident.opened||" + inc}));
  // Creating an incident plans exactly one open, carrying the first signal's agent and severity.
  EXPECT_EQ(planner_.calls, (std::vector<std::string>{"open:a1:error"}));
}

TEST_F(SignalsTest, MergedGroupSharesOneIncident) {
  Deps deps = D(&planner_, nullptr);
  TxOut out;
  // Both signals use the same group key, so the second joins the incident created by the first.
  ASSERT_FALSE(Open(deps, Sig("sig_1", "a1", "t1", "gm"), GroupOpenKey("gm"), out));
  ASSERT_FALSE(Open(deps, Sig("sig_2", "a2", "t2", "gm"), GroupOpenKey("gm"), out));

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents"), 1);
  // A signal with no rounds is stored as an empty JSON array, not as NULL.
  EXPECT_EQ(Text("SELECT rounds_json FROM fault_signals WHERE id = 'sig_2'"), "[]");
  // With no SignalTitle hook the timeline message comes from the package's default title, built
  // from the target name and probe kind.
  EXPECT_EQ(Text("SELECT message FROM incident_timeline WHERE ref = 'sig_2'"),
            "「T-t2」的 ICMP 探测不可达");
  ASSERT_EQ(out.incidentOpened.size(), 1u);
  // The joining signal produces one update for the existing incident; its severity matches, so it
  // is not marked escalated.
  ASSERT_EQ(out.incidentUpdated.size(), 1u);
  EXPECT_EQ(out.incidentUpdated[0].IncidentID, out.incidentOpened[0].IncidentID);
  EXPECT_FALSE(out.incidentUpdated[0].Escalated);
  // Joining an incident does not plan another open; the only call is the first signal's.
  EXPECT_EQ(planner_.calls, (std::vector<std::string>{"open:a1:warn"}));
}

TEST_F(SignalsTest, EscalationOnlyOnHigherRank) {
  struct Case {
    std::string first, second;
    bool escalated;
    std::string severity;  // incident severity afterwards
  };
  // Traces: warn then critical raises the incident to critical and escalates; equal or lower ranks
  // keep the first severity; an unknown first severity gives way to info without escalating; an
  // unknown second severity leaves info in place.
  for (const Case& c : std::vector<Case>{{"warn", "critical", true, "critical"},
                                         {"warn", "warn", false, "warn"},
                                         {"error", "info", false, "error"},
                                         {"bogus", "info", false, "info"},
                                         {"info", "bogus", false, "info"}}) {
    SCOPED_TRACE(c.first + " then " + c.second);
    Exec("DELETE FROM incident_timeline");
    Exec("DELETE FROM fault_signals");
    Exec("DELETE FROM incidents");
    planner_.calls.clear();
    Deps deps = D(&planner_, nullptr);
    TxOut out;
    ASSERT_FALSE(Open(deps, Sig("sig_1", "a1", "t1", "gm", c.first), "grp:gm", out));
    ASSERT_FALSE(Open(deps, Sig("sig_2", "a2", "t1", "gm", c.second), "grp:gm", out));
    ASSERT_EQ(out.incidentUpdated.size(), 1u);
    EXPECT_EQ(out.incidentUpdated[0].Escalated, c.escalated);
    EXPECT_EQ(out.incidentUpdated[0].Severity, c.severity);
    EXPECT_EQ(Text("SELECT severity FROM incidents"), c.severity);
    const std::string inc = out.incidentUpdated[0].IncidentID;
    bool upgraded_row = false;
    for (const auto& row : Timeline(inc))
      if (row == "severity.upgraded|" + c.severity + "|" + inc) upgraded_row = true;
    EXPECT_EQ(upgraded_row, c.escalated);
    // An escalation adds exactly one escalate call after the open; no other case adds a planner
    // call.
    EXPECT_EQ(planner_.calls.size(), c.escalated ? 2u : 1u);
    if (c.escalated) {
      EXPECT_EQ(planner_.calls.back(), "escalate:" + c.severity);
    }
    // The confirmation event carries the signal's own severity, not the incident's.
    EXPECT_EQ(out.confirmed.back().Severity, c.second);
  }
}

TEST_F(SignalsTest, RecomputeFromFiringMembers) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;  // severity, layer
    std::string severity, layer;
  };
  // Unknown severities such as "loud" and "odd" count as warn. The expected layer is fixed per
  // case, and the third case shows it is not simply the layer of the most severe member.
  for (const Case& c : std::vector<Case>{
           {{{"loud", "dns"}, {"odd", "lan"}}, "warn", "lan"},
           {{{"info", ""}, {"error", ""}}, "error", ""},
           {{{"critical", "wireless"}, {"warn", "service"}}, "critical", "service"},
       }) {
    Exec("DELETE FROM incident_timeline");
    Exec("DELETE FROM fault_signals");
    Exec("DELETE FROM incidents");
    // Null planner and snapshots make Roles supply no-ops, so only the incident row is under test.
    Deps deps = D(nullptr, nullptr);
    TxOut out;
    for (size_t i = 0; i < c.members.size(); ++i) {
      const auto& [sev, layer] = c.members[i];
      std::string n = std::to_string(i);
      ASSERT_FALSE(Open(deps, Sig("sig_" + n, "a" + n, "t" + n, "gm", sev, layer), "grp:gm", out));
    }
    EXPECT_EQ(Text("SELECT severity FROM incidents"), c.severity);
    EXPECT_EQ(Text("SELECT suspected_layer FROM incidents"), c.layer);
  }
}

TEST_F(SignalsTest, ResolvingTheLastMemberResolvesTheIncident) {
  struct Case {
    std::string reason, fault_kind, incident_kind;
  };
  // A "recovered" reason writes resolved timeline kinds, while "configuration_changed" writes
  // terminated kinds; in both cases the reason is stored on the signal and on the incident.
  for (const Case& c : std::vector<Case>{
           {"recovered", "fault.resolved", "incident.resolved"},
           {"configuration_changed", "fault.terminated", "incident.terminated"}}) {
    SCOPED_TRACE(c.reason);
    planner_.calls.clear();
    Deps deps = D(&planner_, nullptr);
    TxOut out;
    const std::string id = "sig_" + c.reason;
    ASSERT_FALSE(Open(deps, Sig(id, "a1", "t-" + c.reason, "gs", "error"), SignalOpenKey(id), out));
    const std::string inc = out.incidentOpened.at(0).IncidentID;
    ASSERT_FALSE(Resolve(deps, id, c.reason, out));

    EXPECT_EQ(Text("SELECT state || '|' || resolve_reason FROM incidents WHERE id = '" + inc + "'"),
              "resolved|" + c.reason);
    EXPECT_EQ(Text("SELECT state || '|' || resolve_reason || '|' || (resolved_at IS NOT NULL) "
                   "FROM fault_signals WHERE id = '" + id + "'"),
              "resolved|" + c.reason + "|1");
    auto tl = Timeline(inc);
    // Four rows in order: confirmation, incident opened, the fault ending, and the incident
    // ending.
    ASSERT_EQ(tl.size(), 4u);
    EXPECT_EQ(tl[2], c.fault_kind + "|T-t-" + c.reason + "|" + id);
    EXPECT_EQ(tl[3], c.incident_kind + "||" + inc);
    ASSERT_EQ(out.resolved.size(), 1u);
    EXPECT_EQ(out.resolved[0], (eventbus::SignalEvent{id, inc, "s1", "a1", "t-" + c.reason,
                                                      "error", "availability", c.reason}));
    ASSERT_EQ(out.incidentResolved.size(), 1u);
    EXPECT_EQ(out.incidentResolved[0], (eventbus::IncidentEvent{inc, "s1", "gs", "error", false}));
    // Ending the last firing member plans a resolve with the incident id and the same reason.
    EXPECT_EQ(planner_.calls.back(), "resolve:" + inc + ":" + c.reason);
  }
}

TEST_F(SignalsTest, ResolvingOneOfSeveralMembersRecomputes) {
  Deps deps = D(&planner_, nullptr);
  TxOut out;
  ASSERT_FALSE(Open(deps, Sig("sig_1", "a1", "t1", "gm", "warn", "dns"), "grp:gm", out));
  ASSERT_FALSE(Open(deps, Sig("sig_2", "a2", "t2", "gm", "critical", "lan"), "grp:gm", out));
  const std::string inc = out.incidentOpened.at(0).IncidentID;
  TxOut end;
  // Resolving the critical member leaves one warn member, so the incident must fall back to that
  // member's severity and layer.
  ASSERT_FALSE(Resolve(deps, "sig_2", "recovered", end));

  EXPECT_TRUE(end.incidentResolved.empty());
  ASSERT_EQ(end.incidentUpdated.size(), 1u);
  // The update event after a member ends carries an empty severity and no escalation.
  EXPECT_EQ(end.incidentUpdated[0], (eventbus::IncidentEvent{inc, "s1", "gm", "", false}));
  EXPECT_EQ(planner_.calls.back(), "recompute:" + inc);
  EXPECT_EQ(Text("SELECT state || '|' || severity || '|' || suspected_layer FROM incidents"),
            "open|warn|dns");
}

TEST_F(SignalsTest, ResolvingASignalThatIsNotFiringDoesNothing) {
  Deps deps = D(&planner_, nullptr);
  TxOut out;
  ASSERT_FALSE(Open(deps, Sig("sig_1", "a1", "t1", "gs"), "sig:sig_1", out));
  // sig_1 is resolved here, so the loop below covers a resolved id as well as one that was never
  // stored.
  ASSERT_FALSE(Resolve(deps, "sig_1", "recovered", out));
  planner_.calls.clear();
  TxOut again;
  for (const char* id : {"sig_1", "sig_missing"}) {
    EXPECT_FALSE(Resolve(deps, id, "muted", again)) << id;
  }
  EXPECT_TRUE(again.resolved.empty());
  EXPECT_TRUE(again.incidentResolved.empty());
  EXPECT_TRUE(planner_.calls.empty());
  // The later "muted" calls did not overwrite the stored reason, so a resolved signal really was
  // left untouched.
  EXPECT_EQ(Text("SELECT resolve_reason FROM fault_signals"), "recovered");
}

TEST_F(SignalsTest, FreedKeyOpensANewIncident) {
  Deps deps = D(&planner_, nullptr);
  TxOut out;
  ASSERT_FALSE(Open(deps, Sig("sig_1", "a1", "t1", "gm"), "grp:gm", out));
  // Resolving the only member ends the incident, which frees the group key for the next open.
  ASSERT_FALSE(Resolve(deps, "sig_1", "recovered", out));
  ASSERT_FALSE(Open(deps, Sig("sig_2", "a1", "t1", "gm"), "grp:gm", out));
  ASSERT_EQ(out.incidentOpened.size(), 2u);
  EXPECT_NE(out.incidentOpened[0].IncidentID, out.incidentOpened[1].IncidentID);
  // Only the second incident is open; the first stays stored as resolved.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE state = 'open'"), 1);
}

TEST_F(SignalsTest, FailingSnapshotIsOnlyLogged) {
  FailingSnapshots snaps;
  Deps deps = D(&planner_, &snaps);
  TxOut out;
  ASSERT_FALSE(Open(deps, Sig("sig_1", "a1", "t1", "gs"), "sig:sig_1", out));
  EXPECT_EQ(snaps.calls, 1);
  // Incident and signal are both committed even though the snapshot write failed.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 1);
  EXPECT_EQ(planner_.calls.size(), 1u);
}

TEST_F(SignalsTest, ErrorsReachTheCallerAndNothingCommits) {
  Deps deps = D(&planner_, nullptr);
  TxOut out;
  ASSERT_FALSE(Open(deps, Sig("sig_1", "a1", "t1", "gm"), "grp:gm", out));
  // A second firing signal for the same agent, target and detector breaks the unique index.
  Error dup = Open(deps, Sig("sig_2", "a1", "t1", "gm"), "grp:gm", out);
  // The error passes through openSignal unwrapped enough for the unique-violation check to
  // recognise it.
  EXPECT_TRUE(store::IsUniqueViolation(dup)) << dup.text();

  planner_.fail = base::errors::New("planner down");
  TxOut failed;
  Error err = Open(deps, Sig("sig_3", "a2", "t3", "gs"), "sig:sig_3", failed);
  // The planner's error is returned to the caller, and the row counts below show that neither
  // sig_3 nor its incident was kept.
  EXPECT_TRUE(base::errors::Is(err, planner_.fail));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents"), 1);
}

TEST_F(SignalsTest, FindOrCreateJoinsTheOpenIncident) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  auto first = findOrCreateIncident(ctx_, *tx, "grp:gm", "s1", "gm", "Office", "t", "error", "lan",
                                    kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Created);
  // A created incident reports no stored severity.
  EXPECT_EQ(first->Severity, "");
  auto second = findOrCreateIncident(ctx_, *tx, "grp:gm", "s1", "gm", "Office", "t", "warn", "",
                                     kNow);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->ID, first->ID);
  // Joining returns the severity already stored, not the one passed in, so callers can compare
  // ranks against it.
  EXPECT_EQ(second->Severity, "error");

  // The timeline ignores an empty incident id.
  addTimeline(ctx_, *tx, "", "storm.joined", "", "st_1", kNow);
  // The commit still succeeds after the dropped timeline write, and no timeline row was stored.
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline"), 0);
}

TEST_F(SignalsTest, GroupMetaAndAgentNames) {
  struct GroupCase {
    std::string id, name;
    bool merge;
  };
  // Unknown and empty ids are not errors; they give an empty name and no merging.
  for (const GroupCase& c : std::vector<GroupCase>{{"gm", "Office", true},
                                                   {"gs", "Lab", false},
                                                   {"gx", "", false},  // merge_enabled 2
                                                   {"nope", "", false},
                                                   {"", "", false}}) {
    auto m = groupMeta(ctx_, *db_, c.id);
    ASSERT_TRUE(m) << c.id;
    EXPECT_EQ(m->Name, c.name) << c.id;
    EXPECT_EQ(m->Merge, c.merge) << c.id;
  }
  struct AgentCase {
    std::string id, want;
  };
  for (const AgentCase& c : std::vector<AgentCase>{
           {"a1", "Desk"}, {"a2", "host2"}, {"a3", "a3"}, {"ghost", "ghost"}}) {
    auto n = agentDisplayName(ctx_, *db_, c.id);
    ASSERT_TRUE(n) << c.id;
    EXPECT_EQ(*n, c.want);
  }
}

TEST_F(SignalsTest, SummaryFollowsTheFiringMembers) {
  Deps deps = D(nullptr, nullptr);
  TxOut out;
  ASSERT_FALSE(Open(deps, Sig("sig_1", "a1", "t1", "gm"), "grp:gm", out));
  const std::string one = Text("SELECT summary FROM incidents");
  ASSERT_FALSE(Open(deps, Sig("sig_2", "a2", "t2", "gm"), "grp:gm", out));
  // With two firing members the summary switches to the form that counts them.
  EXPECT_NE(Text("SELECT summary FROM incidents").find("共 2 项"), std::string::npos);
  ASSERT_FALSE(Resolve(deps, "sig_2", "recovered", out));
  // Once sig_2 ends, the summary returns to the exact text it had for one member.
  EXPECT_EQ(Text("SELECT summary FROM incidents"), one);
  // Once resolved the incident keeps what it last showed.
  ASSERT_FALSE(Resolve(deps, "sig_1", "recovered", out));
  EXPECT_EQ(Text("SELECT summary FROM incidents"), one);
}

TEST_F(SignalsTest, HooksForLinkingAndAttribution) {
  std::vector<std::string> links;
  std::vector<size_t> member_counts;
  Error attribution_fault;
  Hooks hooks{
      .LinkFluctuations =
          [&](const Context&, store::Tx&, std::string_view inc, std::string_view target,
              std::string_view agent, Time since, Time) {
            // Only the first four characters of the incident id are kept because the rest is
            // generated; the since time shows which streak start was passed.
            links.push_back(std::string(inc.substr(0, 4)) + "|" + std::string(target) + "|" +
                            std::string(agent) + "|" + std::to_string(since.UnixSec()));
          },
      .Attribute = [&](const Context&, store::Tx&, std::string_view,
                       const std::vector<Member>& members) -> Result<Attribution> {
        // When a test sets attribution_fault, the hook returns it, so the test can check that the
        // error stops the open.
        if (attribution_fault) return attribution_fault;
        member_counts.push_back(members.size());
        return Attribution{.Word = "isp", .EvidenceJSON = R"([{"kind":"x"}])"};
      }};
  // Group 'gs' does not merge, so each signal below gets its own incident and attribution sees one
  // member each time.
  Deps deps = D(nullptr, nullptr, hooks);

  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  TxOut out;
  Signal sig = Sig("sig_1", "a1", "t1", "gs");
  ASSERT_FALSE(openSignal(deps, ctx_, *tx, sig, 0, "sig:sig_1", "", Time::Unix(5), kNow, out));
  Signal later = Sig("sig_2", "a2", "t2", "gs");
  ASSERT_FALSE(openSignal(deps, ctx_, *tx, later, 0, "sig:sig_2", "", Time(), kNow, out));
  ASSERT_FALSE(tx->Commit());
  // Only the open with a non-zero observed_since called LinkFluctuations; the open with a zero
  // time skipped it.
  EXPECT_EQ(links, (std::vector<std::string>{"inc_|t1|a1|5"}));  // a zero time links nothing
  EXPECT_EQ(member_counts, (std::vector<size_t>{1, 1}));
  EXPECT_EQ(Text("SELECT attribution || attribution_evidence FROM incidents LIMIT 1"),
            R"(isp[{"kind":"x"}])");

  attribution_fault = base::errors::New("no trace facts");
  // The attribution error comes back from Open, and the count below shows that sig_3 was rolled
  // back.
  Error err = Open(deps, Sig("sig_3", "a3", "t3", "gs"), "sig:sig_3", out);
  EXPECT_TRUE(base::errors::Is(err, attribution_fault)) << err.text();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 2);
}

TEST_F(SignalsTest, UnencodableRoundsWriteNothing) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  Signal sig = Sig("sig_1", "a1", "t1", "gs");
  sig.IncidentID = "inc_x";
  // An infinite value cannot be written as JSON, so encoding the rounds fails.
  sig.Rounds = {{.TS = 1, .Value = std::numeric_limits<double>::infinity()}};
  Error err = insertSignal(ctx_, *tx, sig, 0);
  EXPECT_NE(err.text().find("encode rounds"), std::string::npos) << err.text();
  // The failed insert left the transaction able to commit, and it wrote no row.
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 0);
}

TEST_F(SignalsTest, ScanDetailsMapsTheDetailColumns) {
  Deps deps = D(nullptr, nullptr);
  TxOut out;
  Signal sig = Sig("sig_1", "a1", "t1", "gs", "critical", "dns");
  sig.ReasonCode = 12;
  sig.ReasonDetail = "timeout";
  ASSERT_FALSE(Open(deps, sig, "sig:sig_1", out));

  // Uses the shared column list, the same one the notification payload builder selects.
  auto rows = db_->Query(ctx_, std::string("SELECT ") + kDetailColumns + " FROM fault_signals");
  ASSERT_TRUE(rows);
  auto details = ScanDetails(std::move(rows));
  ASSERT_TRUE(details) << details.error().text();
  ASSERT_EQ(details->size(), 1u);
  const notifytext::FaultDetail& d = (*details)[0];
  EXPECT_EQ(d.ProbeKind, "icmp");
  EXPECT_EQ(d.MetricKind, "probe.icmp.loss_pct");
  EXPECT_EQ(d.Comparator, "gte");
  EXPECT_EQ(d.Threshold, 100);
  EXPECT_EQ(d.Value, 100);
  EXPECT_EQ(d.ReasonCode, 12);
  EXPECT_EQ(d.ReasonDetail, "timeout");
  EXPECT_EQ(d.TargetName, "T-t1");
  // target_addr maps to Target and agent_name to AgentHost, so the field names of the detail
  // differ from their columns.
  EXPECT_EQ(d.Target, "10.0.0.1");
  EXPECT_EQ(d.Layer, "dns");
  EXPECT_EQ(d.Severity, "critical");
  EXPECT_EQ(d.AgentHost, "name-a1");

  // A select that drifts from the expected columns is an error, not a half-filled detail.
  auto short_rows = db_->Query(ctx_, "SELECT probe_kind, metric_kind FROM fault_signals");
  ASSERT_TRUE(short_rows);
  // A two-column select cannot scan into a detail, so ScanDetails returns an error instead of a
  // partly filled detail.
  EXPECT_FALSE(ScanDetails(std::move(short_rows)));
}

// Needs no database, so it is a plain TEST outside the fixture.
TEST(SignalJSON, EmptyFieldsLeftOutAndFiringHasNullResolvedAt) {
  Signal s;
  s.ID = "sig_1";
  s.Rounds = {{.TS = 9, .MetricKind = "m", .Value = 1.5}};
  auto json = base::json::Marshal(s);
  ASSERT_TRUE(json);
  // Unset ids, port, reason and address fields are left out of the JSON entirely.
  for (const char* absent : {"\"target_id\"", "\"target_port\"", "\"group_id\"",
                             "\"resolve_reason\"", "\"proxy_id\"", "\"proxy_config_serial\"",
                             "\"resolver_addr\"", "\"stun_addr\""}) {
    EXPECT_EQ(json->find(absent), std::string::npos) << absent;
  }
  // A signal that is still firing writes resolved_at as an explicit null, not leaving it out.
  EXPECT_NE(json->find(R"("resolved_at":null)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("rounds":[{"ts":9,"metric_kind":"m","value":1.5)"), std::string::npos);
  s.TargetID = "t1";
  s.Port = 53;
  // A resolved_at at the epoch is still written as a time, so whether it is set is not judged by a
  // zero value.
  s.ResolvedAt = Time::Unix(0);
  json = base::json::Marshal(s);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("target_id":"t1")"), std::string::npos);
  EXPECT_NE(json->find(R"("target_port":53)"), std::string::npos);
  EXPECT_NE(json->find(R"("resolved_at":"1970-01-01T00:00:00Z")"), std::string::npos) << *json;
}

}  // namespace
}  // namespace quorvin::servercore::fault
