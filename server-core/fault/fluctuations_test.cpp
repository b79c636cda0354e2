/*
 * Tests how failing streaks that never confirmed are stored, deduplicated, linked to incidents,
 * pruned, listed and serialised. Each test gets a fresh database from DBTest, seeded by SetUp with
 * sites s1 and s2 and an incident inc_old. Row builds a single-round streak that never reaches its
 * threshold. Insert writes a batch of rows through insertFluctuationRow in one transaction. List
 * reads them back through the Fluctuations service, whose clock is pinned to kNow, so listing
 * results do not depend on wall time.
 */
#include "server-core/fault/fluctuations_internal.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/signals_internal.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

using base::time::Second;

constexpr int64_t kT = 1'780'000'000;  // a whole second, the base of every scenario
// The clock handed to every listed service, 100000 s after the base and so later than every row
// these tests write.
const Time kNow = Time::Unix(kT + 100'000);

// Every test starts from the base fixture's database plus the rows SetUp inserts; the UPDATEs that
// mark fluctuations as incident evidence rely on inc_old existing.
class FluctuationsTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Inserting into a database the base fixture failed to set up would only add noise after the
    // real failure.
    if (HasFatalFailure()) return;
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home'), ('s2', 'Away')");
    // inc_old is the incident the tests link rows to when they need a row that is already claimed
    // by an open incident.
    Exec("INSERT INTO incidents (id, site_id, group_id, open_key, opened_at) VALUES "
         "('inc_old', 's1', '', 'k-old', '2026-01-01 00:00:00 +0000 UTC')");
  }

  // Reads an empty string when QueryText yields no value, so absent rows compare as "".
  std::string Text(const std::string& sql) { return QueryText(sql).value_or(""); }

  // A row of one failing round of target on agent, started at `start` and ended `len` s later.
  static fluctuationRow Row(std::string agent, std::string target, int64_t start, int64_t len = 10,
                            std::string key = kDetectorAvailability, std::string site = "s1") {
    fluctuationRow r;
    r.SiteID = site;
    r.AgentID = agent;
    r.AgentName = "name-" + agent;
    r.TargetID = target;
    r.TargetName = "T-" + target;
    r.TargetAddr = "10.0.0.1";
    r.ProbeKind = "icmp";
    r.Layer = "wan";
    r.DetectorKey = key;
    r.FailRounds = 1;
    r.FailThreshold = 3;
    r.Comparator = "gte";
    r.Threshold = 100;
    // The one evidence round has value 100 against a "gte" threshold of 100, so it breaches, and
    // FailRounds 1 stays below FailThreshold 3; the streak is one that never confirmed.
    r.Rounds = {FailEvidence{start, "probe.icmp.loss_pct", 100, 0, ""}};
    r.StartedAt = Time::Unix(start);
    r.EndedAt = Time::Unix(start + len);
    return r;
  }

  // All rows share one transaction, and the first failing insert returns before Commit, so a
  // rejected row keeps the whole batch out of the table.
  Error Insert(const std::vector<fluctuationRow>& rows) {
    auto tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    for (const fluctuationRow& r : rows)
      if (Error e = insertFluctuationRow(ctx_, *tx, r)) return e;
    return tx->Commit();
  }

  // EXPECT rather than ASSERT lets a failed listing return an empty page, so the caller's own size
  // checks report the failure in context.
  FluctuationPage List(const FluctuationFilter& f) {
    Fluctuations svc(*db_, [] { return kNow; });
    auto page = svc.ListFluctuations(ctx_, f);
    EXPECT_TRUE(page) << page.error().text();
    return page ? *page : FluctuationPage{};
  }

};

// The availability detector's view of a streak that the round at ending_ts ends.
Round EndingRound(int64_t ending_ts) {
  // Value 1 against comparator "lt" with threshold 0.5 is not a failure, so this round ends the
  // streak rather than extending it.
  Round r;
  r.TargetID = "t1";
  r.Kind = "tcp";
  r.GroupID = "g1";
  r.TS = ending_ts;
  r.Class = ClassOK;
  r.MetricKind = "probe.tcp.ok";
  r.Comparator = "lt";
  r.Value = 1;
  r.Threshold = 0.5;
  r.Layer = "service";
  r.Det = DefaultDetection();  // 3 failing rounds confirm
  r.Meta.Edit().ID = "t1";
  r.Meta.Edit().Name = "Web";
  r.Meta.Edit().Addr = "example.org";
  r.Meta.Edit().Port = 443;
  return r;
}

// Checks that insertFluctuation copies agent, target and detector settings from the ending round
// and the streak from detector state. The second case has no evidence and no first-failure time:
// rounds_json is "[]", the metric fields read as zero or empty, and StartedAt falls back to the
// ending round's second, kT+30.
TEST_F(FluctuationsTest, AvailabilityStreakIsFrozenAsEvaluated) {
  struct Case {
    std::string name;
    detectorState st;
    std::string rounds_json;
    std::string metric_kind;
    double value;
    int64_t reason_code;
    std::string reason_detail;
    int64_t started;
  };
  // Evidence is ts, metric kind, value, reason code and reason detail, in that order; the first
  // case expects exactly these to come back as the row's metric, value and reason.
  FailEvidence fail{kT, "probe.tcp.ok", 0, 12, "connection refused"};
  const std::vector<Case> cases = {
      {"one failing round", {.streak = {.FailRounds = 1, .FirstFailTS = kT, .PendingFails = {fail}}},
       R"([{"ts":1780000000,"metric_kind":"probe.tcp.ok","value":0,"reason_code":12,)"
       R"("reason_detail":"connection refused"}])",
       "probe.tcp.ok", 0, 12, "connection refused", kT},
      {"no evidence and no first failure", {.streak = {.FailRounds = 2}}, "[]", "", 0, 0, "", kT + 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must list exactly one row, so the previous case's row is removed first.
    Exec("DELETE FROM fluctuations");
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(insertFluctuation(ctx_, *tx, "a1", "s1", "Desk", EndingRound(kT + 30), c.st));
    ASSERT_FALSE(tx->Commit());

    auto page = List({});
    ASSERT_EQ(page.Items.size(), 1u);
    const Fluctuation& f = page.Items[0];
    EXPECT_EQ(f.ID.rfind("flx_", 0), 0u) << f.ID;
    EXPECT_EQ(f.SiteID, "s1");
    EXPECT_EQ(f.AgentID, "a1");
    EXPECT_EQ(f.AgentName, "Desk");
    EXPECT_EQ(f.TargetID, "t1");
    EXPECT_EQ(f.TargetName, "Web");
    EXPECT_EQ(f.TargetAddr, "example.org");
    EXPECT_EQ(f.Port, 443);
    EXPECT_EQ(f.ProbeKind, "tcp");
    EXPECT_EQ(f.GroupID, "g1");
    EXPECT_EQ(f.Layer, "service");
    EXPECT_EQ(f.DetectorKey, "availability");
    EXPECT_EQ(f.FailRounds, c.st.streak.FailRounds);
    EXPECT_EQ(f.FailThreshold, 3);
    EXPECT_EQ(f.Comparator, "lt");
    EXPECT_EQ(f.Threshold, 0.5);
    EXPECT_EQ(f.MetricKind, c.metric_kind);
    EXPECT_EQ(f.Value, c.value);
    EXPECT_EQ(f.ReasonCode, c.reason_code);
    EXPECT_EQ(f.ReasonDetail, c.reason_detail);
    EXPECT_EQ(f.Rounds, c.st.streak.PendingFails);
    EXPECT_EQ(f.StartedAt, Time::Unix(c.started));
    EXPECT_EQ(f.EndedAt, Time::Unix(kT + 30));
    EXPECT_EQ(f.IncidentID, "");
    // The stored JSON must match byte for byte; the reader's equality on Rounds alone would not
    // catch a change in key names or order.
    EXPECT_EQ(Text("SELECT rounds_json FROM fluctuations"), c.rounds_json);
    // An unlinked row stores SQL NULL, not an empty string, even though the struct reads it back
    // as "".
    EXPECT_EQ(QueryInt("SELECT incident_id IS NULL FROM fluctuations"), 1);
  }
}

// Rows are unique per agent, target, detector key and start second. Inserting the same start again
// keeps the first row: ended_at stays kT+10 rather than becoming kT+20, and the count stays 1.
TEST_F(FluctuationsTest, OneRowPerStreakStartOfEachDetector) {
  // A re-delivered packet evaluated after its state was cleared records the same streak again.
  ASSERT_FALSE(Insert({Row("a1", "t1", kT)}));
  ASSERT_FALSE(Insert({Row("a1", "t1", kT, 20)}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations"), 1);
  EXPECT_EQ(Text("SELECT ended_at FROM fluctuations"), base::time::FormatTimestamp(Time::Unix(kT + 10)));

  // Host families of one anchor whose streaks start in the same second are separate streaks.
  ASSERT_FALSE(Insert({Row("a1", "host", kT, 10, kDetectorHostCPU),
                       Row("a1", "host", kT, 10, kDetectorHostMem)}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations WHERE target_id = 'host'"), 2);
}

// NaN has no JSON form, so encoding the rounds fails. The error aborts the batch and the table
// stays empty.
TEST_F(FluctuationsTest, EvidenceThatCannotBeEncodedWritesNothing) {
  fluctuationRow r = Row("a1", "t1", kT);
  r.Rounds.back().Value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Insert({r}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations"), 0);
}

// Confirming an availability fault claims this pair's unclaimed streaks that ended within the hour
// before the fault's first failing round, bounds included. With observed = kT+10000, ends at
// observed-3600, observed-1800 and observed are claimed. The end at observed-3601 and the end at
// observed+1 are not. Other agents, other targets and rows already linked to inc_old are left
// alone.
TEST_F(FluctuationsTest, ConfirmedAvailabilityFaultClaimsRecentStreaksOfItsPair) {
  const int64_t observed = kT + 10'000;  // first failing round of the confirming streak
  auto ending = [&](std::string agent, std::string target, int64_t end) {
    // Starting 20 s before end with length 20 makes each row's ended_at exactly end, which is what
    // the window is measured against.
    fluctuationRow r = Row(agent, target, end - 20, 20);
    return r;
  };
  ASSERT_FALSE(Insert({
      ending("a1", "t1", observed - 3600),  // window start, included
      ending("a1", "t1", observed),         // window end, included
      ending("a1", "t1", observed - 1800),
      ending("a1", "t1", observed - 3601),  // a second too early
      ending("a1", "t1", observed + 1),     // after the streak began
      ending("a2", "t1", observed - 10),    // other agent
      ending("a1", "t2", observed - 10),    // other target
      ending("a1", "t1", observed - 60),    // already evidence of an older incident
  }));
  // This row is picked out by its ended_at text, since its agent and target match the claimable
  // rows.
  Exec("UPDATE fluctuations SET incident_id = 'inc_old' WHERE ended_at = '" +
       base::time::FormatTimestamp(Time::Unix(observed - 60)) + "'");

  testdeps::Roles roles;
  Deps deps = roles.Make(*db_);  // links through linkPrecursors without a hook of its own
  auto open = [&](std::string id, std::string key, Time since) {
    Signal s;
    s.ID = id;
    s.SiteID = "s1";
    s.AgentID = "a1";
    s.TargetID = "t1";
    s.DetectorKey = key;
    s.Severity = "warn";
    s.ObservedAt = Time::Unix(observed);
    s.ConfirmedAt = kNow;
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    TxOut out;
    // The Time argument is the streak start handed to openSignal; a zero Time is how the
    // degradation case asks for no linking.
    ASSERT_FALSE(openSignal(deps, ctx_, *tx, s, 0, "key-" + id, "", since, kNow, out));
    ASSERT_FALSE(tx->Commit());
  };

  // A degradation confirmation hands no streak start and links nothing.
  open("sig_deg", kDetectorLatencyDegradation, Time());
  // Only the row pre-linked to inc_old carries an incident, so the degradation signal claimed
  // nothing.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations WHERE incident_id IS NOT NULL"), 1);

  open("sig_av", kDetectorAvailability, Time::Unix(observed));
  std::string inc = Text("SELECT incident_id FROM fault_signals WHERE id = 'sig_av'");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations WHERE incident_id = '" + inc + "'"), 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations WHERE incident_id = 'inc_old'"), 1);
  // The timeline entry carries the number of claimed rows as its message, no ref, and kNow as its
  // time.
  EXPECT_EQ(Text("SELECT message || '|' || COALESCE(ref, '') || '|' || ts FROM incident_timeline "
                 "WHERE kind = 'fluctuation.linked' AND incident_id = '" + inc + "'"),
            "3||" + base::time::FormatTimestamp(kNow));
  std::string deg = Text("SELECT incident_id FROM fault_signals WHERE id = 'sig_deg'");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline WHERE kind = 'fluctuation.linked' AND "
                "incident_id = '" + deg + "'"),
            0);
}

// linkPrecursors is aimed at an incident that does not exist. Its error is not returned, and the
// same transaction must still accept a later insert and commit. Both rows end up unlinked and no
// timeline entry is written.
TEST_F(FluctuationsTest, FailedLinkLeavesTheCallersTransactionUsable) {
  ASSERT_FALSE(Insert({Row("a1", "t1", kT)}));
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  // No such incident: the foreign key refuses the update.
  linkPrecursors(ctx_, *tx, "inc_missing", "t1", "a1", Time::Unix(kT + 60), kNow);
  ASSERT_FALSE(insertFluctuationRow(ctx_, *tx, Row("a1", "t2", kT)));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations WHERE incident_id IS NULL"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_timeline"), 0);
}

// Pruning removes rows that ended strictly before the cut-off unless they are evidence of an
// incident whose evidence has not expired. Rows of an expired incident go regardless of age. With
// Row's 10 s length and cutoff kT+1000, "old" ends at cutoff-1 and goes, while "edge" ends at the
// cut-off and stays. "linked" is old but protected, and "expired" is recent but removed, so 2 are
// pruned.
TEST_F(FluctuationsTest, PruneKeepsIncidentEvidenceUntilItExpires) {
  Exec("INSERT INTO incidents (id, site_id, group_id, open_key, opened_at, evidence_expired) "
       "VALUES ('inc_exp', 's1', '', 'k-exp', '2026-01-01 00:00:00 +0000 UTC', 1)");
  const int64_t cutoff = kT + 1000;
  ASSERT_FALSE(Insert({
      Row("a1", "old", cutoff - 11),       // ended a second before the cut-off
      Row("a1", "edge", cutoff - 10),      // ended exactly at it
      Row("a1", "new", cutoff),            //
      Row("a1", "linked", cutoff - 500),   // old, but evidence of an open incident
      Row("a1", "expired", cutoff + 500),  // recent, but its incident's evidence expired
  }));
  Exec("UPDATE fluctuations SET incident_id = 'inc_old' WHERE target_id = 'linked'");
  Exec("UPDATE fluctuations SET incident_id = 'inc_exp' WHERE target_id = 'expired'");

  Fluctuations svc(*db_);
  auto n = svc.PruneFluctuations(ctx_, Time::Unix(cutoff));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Text("SELECT group_concat(target_id, ',') FROM "
                 "(SELECT target_id FROM fluctuations ORDER BY target_id)"),
            "edge,linked,new");

  // Once inc_old's evidence expires, its old row loses that protection and is the only one pruned.
  Exec("UPDATE incidents SET evidence_expired = 1 WHERE id = 'inc_old'");
  n = svc.PruneFluctuations(ctx_, Time::Unix(cutoff));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations WHERE target_id = 'linked'"), 0);
}

// Since and Until both compare against ended_at, Since inclusive and Until exclusive. Since kT+110
// keeps a1/t2, which ends at kT+110. Until kT+210 drops a2/t1, which ends at kT+210 even though it
// starts at kT+200. Total counts every match, not just the page.
TEST_F(FluctuationsTest, ListFiltersPagesAndOrders) {
  ASSERT_FALSE(Insert({
      Row("a1", "t1", kT, 10),         // ends kT+10
      Row("a1", "t2", kT + 100, 10),   // ends kT+110
      Row("a2", "t1", kT + 200, 10),   // ends kT+210
      Row("a3", "t3", kT + 300, 10, kDetectorAvailability, "s2"),
  }));
  Exec("UPDATE fluctuations SET incident_id = 'inc_old' WHERE agent_id = 'a2'");

  struct Case {
    std::string name;
    FluctuationFilter filter;
    std::vector<std::string> targets;  // agent/target, newest start first
  };
  const std::vector<Case> cases = {
      {"everything", {}, {"a3/t3", "a2/t1", "a1/t2", "a1/t1"}},
      {"site", {.SiteID = "s1"}, {"a2/t1", "a1/t2", "a1/t1"}},
      {"agent", {.AgentID = "a1"}, {"a1/t2", "a1/t1"}},
      {"target", {.TargetID = "t1"}, {"a2/t1", "a1/t1"}},
      {"incident", {.IncidentID = "inc_old"}, {"a2/t1"}},
      {"since includes its second", {.Since = kT + 110}, {"a3/t3", "a2/t1", "a1/t2"}},
      {"until excludes its second", {.Until = kT + 210}, {"a1/t2", "a1/t1"}},
      {"window", {.Since = kT + 11, .Until = kT + 211}, {"a2/t1", "a1/t2"}},
      {"zero times set no condition", {.AgentID = "a1", .Since = 0, .Until = -1}, {"a1/t2", "a1/t1"}},
      {"page of two, total of all", {.Limit = 2}, {"a3/t3", "a2/t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = List(c.filter);
    std::vector<std::string> got;
    for (const Fluctuation& f : page.Items) got.push_back(f.AgentID + "/" + f.TargetID);
    EXPECT_EQ(got, c.targets);
    // Only the Limit 2 case has fewer items than matches; its total is all four rows.
    int64_t total = c.filter.Limit == 2 ? 4 : static_cast<int64_t>(c.targets.size());
    EXPECT_EQ(page.Total, total);
  }

  // Streaks starting in the same second come newest id first.
  Exec("DELETE FROM fluctuations");
  ASSERT_FALSE(Insert({Row("a1", "x", kT), Row("a1", "y", kT), Row("a1", "z", kT)}));
  auto page = List({});
  ASSERT_EQ(page.Items.size(), 3u);
  EXPECT_GT(page.Items[0].ID, page.Items[1].ID);
  EXPECT_GT(page.Items[1].ID, page.Items[2].ID);
}

// 501 rows make a limit of 500 distinguishable from "all". Zero, negative and over-500 limits fall
// back to 50, and Total is 501 whatever the page size.
TEST_F(FluctuationsTest, PageSizeIsBoundedTo500WithFiftyByDefault) {
  std::vector<fluctuationRow> rows;
  for (int i = 0; i < 501; ++i) rows.push_back(Row("a1", "t" + std::to_string(i), kT + i * 100));
  ASSERT_FALSE(Insert(rows));
  const std::vector<std::pair<int64_t, size_t>> cases = {
      {0, 50}, {-5, 50}, {501, 50}, {1, 1}, {500, 500}};
  for (auto [limit, want] : cases) {
    SCOPED_TRACE(limit);
    FluctuationPage page = List({.Limit = limit});
    EXPECT_EQ(page.Items.size(), want);
    EXPECT_EQ(page.Total, 501);
  }
}

// The listed streak runs kT..kT+30, so the window is 60 s either side, [kT-60, kT+90], inclusive
// at both ends. Concurrent fluctuations are distinct other targets of the same agent whose streaks
// touch the window: t2, t3, t4 and host make 4. Concurrent faults are that agent's other targeted
// signals active in the window: t2, and t8 which is still firing, make 2. Concurrent targets is
// their union, 5, with t2 counted once.
TEST_F(FluctuationsTest, ConcurrencyCountsOtherTargetsOfTheSameAgentOnce) {
  // The listed streak: t1 on a1 from kT to kT+30, so its window is [kT-60, kT+90].
  ASSERT_FALSE(Insert({
      Row("a1", "t1", kT, 30),
      Row("a1", "t1", kT + 40, 10),      // own target: never concurrent
      Row("a1", "t2", kT + 10, 5),       // overlaps twice, counts once
      Row("a1", "t2", kT + 20, 5),
      Row("a1", "t3", kT - 100, 40),     // ends exactly at the window start
      Row("a1", "t4", kT + 90, 10),      // starts exactly at the window end
      Row("a1", "t5", kT + 91, 10),      // starts after it
      Row("a1", "t6", kT - 200, 139),    // ends before it
      Row("a2", "t7", kT, 30),           // another agent
      Row("a1", "host", kT, 30, kDetectorHostCPU),  // host families count too
  }));
  auto sig = [&](std::string id, std::string agent, std::string target, int64_t observed,
                 std::string resolved) {
    // resolved is spliced in unquoted, so "NULL" leaves the signal firing with no end, and a
    // quoted timestamp marks it resolved.
    Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, state, "
         "observed_at, confirmed_at, resolved_at, incident_id) VALUES ('" + id + "', 's1', '" +
         agent + "', '" + target + "', 'availability', '" +
         (resolved == "NULL" ? "firing" : "resolved") + "', '" +
         base::time::FormatTimestamp(Time::Unix(observed)) + "', '" +
         base::time::FormatTimestamp(Time::Unix(observed)) + "', " + resolved + ", 'inc_old')");
  };
  auto ts = [](int64_t s) { return "'" + base::time::FormatTimestamp(Time::Unix(s)) + "'"; };
  sig("sig_fire", "a1", "t8", kT - 7200, "NULL");        // still firing, began 2 h earlier
  sig("sig_both", "a1", "t2", kT, ts(kT + 20));            // t2 also faulted
  sig("sig_gone", "a1", "t9", kT - 7200, ts(kT - 61));     // ended before the window
  sig("sig_own", "a1", "t1", kT, ts(kT + 20));             // own target
  sig("sig_conn", "a1", "", kT - 10, "NULL");              // agent connectivity: no target
  sig("sig_other", "a2", "t10", kT, "NULL");               // another agent

  // The one-second window [kT+30, kT+31) on ended_at selects only the kT..kT+30 streak of t1, not
  // the one ending at kT+50.
  auto page = List({.AgentID = "a1", .TargetID = "t1", .Since = kT + 30, .Until = kT + 31});
  ASSERT_EQ(page.Items.size(), 1u);
  const Fluctuation& f = page.Items[0];
  EXPECT_EQ(f.ConcurrentFluctuations, 4);  // t2, t3, t4, host
  EXPECT_EQ(f.ConcurrentFaults, 2);        // t2, t8
  EXPECT_EQ(f.ConcurrentTargets, 5);       // t2, t3, t4, host, t8

  // The other agent's listed streak sees only its own agent's signal.
  page = List({.AgentID = "a2"});
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].ConcurrentFluctuations, 0);
  EXPECT_EQ(page.Items[0].ConcurrentFaults, 1);
  EXPECT_EQ(page.Items[0].ConcurrentTargets, 1);
}

// Every field except target_port, group_id and incident_id is emitted even when zero or empty, and
// empty rounds serialise as null. Those three appear only once set, which the second half checks.
TEST(FluctuationJson, ServedShape) {
  Fluctuation f;
  f.ID = "flx_1";
  f.SiteID = "s1";
  f.AgentID = "a1";
  f.TargetID = "t1";
  f.ProbeKind = "icmp";
  f.DetectorKey = "availability";
  f.FailRounds = 1;
  f.FailThreshold = 3;
  f.Value = 12.5;
  f.StartedAt = Time::Unix(kT);
  f.EndedAt = Time::Unix(kT + 10);
  auto got = base::json::Marshal(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"id":"flx_1","site_id":"s1","agent_id":"a1","agent_name":"","target_id":"t1",)"
            R"("target_name":"","target_addr":"","probe_kind":"icmp","layer":"",)"
            R"("detector_key":"availability","fail_rounds":1,"fail_threshold":3,)"
            R"("metric_kind":"","comparator":"","value":12.5,"threshold":0,"reason_code":0,)"
            R"("reason_detail":"","rounds":null,"started_at":"2026-05-28T20:26:40Z",)"
            R"("ended_at":"2026-05-28T20:26:50Z","concurrent_targets":0,)"
            R"("concurrent_fluctuations":0,"concurrent_faults":0})");

  f.Port = 443;
  f.GroupID = "g1";
  f.IncidentID = "inc_1";
  f.Rounds = {FailEvidence{kT, "m", 1, 2, "d"}};
  got = base::json::Marshal(f);
  ASSERT_TRUE(got);
  for (const char* part : {R"("target_port":443)", R"("group_id":"g1")", R"("incident_id":"inc_1")",
                           R"("rounds":[{"ts":1780000000,"metric_kind":"m","value":1,)"})
    EXPECT_NE(got->find(part), std::string::npos) << part;
}

// Any decoding failure reads as no evidence rather than an error: empty text, null, non-JSON, or a
// ts of the wrong type. An element holding only ts still decodes, so the last case yields 2.
TEST(DecodeRounds, MalformedEvidenceReadsAsEmpty) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0},
      {"[]", 0},
      {"null", 0},
      {"not json", 0},
      {R"([{"ts":"soon"}])", 0},
      {R"([{"ts":1,"metric_kind":"m","value":2,"reason_code":3,"reason_detail":"d"},{"ts":4}])", 2},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeRounds(text).size(), want);
  }
  // A full element must round-trip into every FailEvidence field in order.
  EXPECT_EQ(decodeRounds(R"([{"ts":1,"metric_kind":"m","value":2,"reason_code":3,"reason_detail":"d"}])"),
            (std::vector<FailEvidence>{{1, "m", 2, 3, "d"}}));
}

}  // namespace
}  // namespace quorvin::servercore::fault
