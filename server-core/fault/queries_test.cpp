/*
 * Exercises the Service's read methods for fault signals against a temporary database. The fixture
 * seeds two sites, a group, three probe tasks and three incidents. Insert writes a fault_signals
 * row from a Row whose defaults describe a firing availability signal, and State writes a
 * detector_state row with a chosen fail_rounds. Tests combine the two to check the
 * currently-abnormal flag, the decoding of rows, the filters, the limit, the ordering, and the
 * abnormal-target count.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/fault/signals_internal.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

// Confirmation times are offsets in seconds from this instant, so orderings follow directly from
// the Row.confirmed values.
const Time kBase = Time::Unix(1'780'000'000);

// Reduces results to their ids so expectations can state order compactly.
std::vector<std::string> IDs(const std::vector<Signal>& sigs) {
  std::vector<std::string> out;
  for (const Signal& s : sigs) out.push_back(s.ID);
  return out;
}

class QueriesTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Seeding is skipped when the base setup already failed, so the failure is reported once.
    if (HasFatalFailure()) return;
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home'), ('s2', 'Shop')");
    Exec("INSERT INTO monitor_groups (id, site_id, name) VALUES ('g1', 's1', 'Office')");
    Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name) VALUES "
         "('t1', 's1', 'g1', 'icmp', '10.0.0.1', 'Gateway'), "
         "('t2', 's1', 'g1', 'http', 'example.net', 'Web'), "
         "('t3', 's1', 'g1', 'dns', '1.1.1.1', 'Resolver')");
    Exec("INSERT INTO incidents (id, site_id, group_id, open_key, opened_at) VALUES "
         "('i1', 's1', 'g1', 'k1', '2026-01-01 00:00:00'), "
         "('i2', 's1', 'g1', 'k2', '2026-01-01 00:00:00'), "
         "('i3', 's2', 'g1', 'k3', '2026-01-01 00:00:00')");
  }

  // Defaults: agent a1, target t1, availability detector, firing, confirmed at kBase, incident i1,
  // site s1, no rounds.
  struct Row {
    std::string id;
    std::string agent = "a1";
    std::string target = "t1";
    std::string detector = kDetectorAvailability;
    std::string state = kSignalFiring;
    int64_t confirmed = 0;  // seconds after kBase
    std::string incident = "i1";
    std::string rounds = "[]";
    std::string site = "s1";
  };
  void Insert(const Row& r) {
    // observed_at is set 30 seconds before confirmation. A resolved row gets resolved_at 60
    // seconds after it, e.g. confirmed 10 gives resolved at kBase plus 70.
    Time confirmed = kBase.Add(base::time::FromSeconds(r.confirmed));
    std::optional<Time> resolved;
    if (r.state == kSignalResolved) resolved = confirmed.Add(base::time::FromSeconds(60));
    // Agent name, target name and probe kind are fixed for every row. Columns left out, such as
    // fail_threshold, take the table's defaults.
    auto res = db_->Exec(
        ctx_,
        "INSERT INTO fault_signals (id, site_id, agent_id, agent_name, target_id, target_name, "
        "detector_key, probe_kind, state, rounds_json, observed_at, confirmed_at, resolved_at, "
        "incident_id) VALUES (?, ?, ?, 'Desk', ?, 'Gateway', ?, 'icmp', ?, ?, ?, ?, ?, ?)",
        {r.id, r.site, r.agent, r.target, r.detector, r.state, r.rounds,
         confirmed.Add(base::time::FromSeconds(-30)), confirmed, resolved, r.incident});
    ASSERT_TRUE(res) << res.error().text();
  }
  // Writes the detector row that kSignalSelect and CountAbnormalTargets join on target, agent and
  // detector key.
  void State(const std::string& target, const std::string& agent, const std::string& detector,
             int64_t fail_rounds) {
    auto res = db_->Exec(ctx_,
                         "INSERT INTO detector_state (target_id, agent_id, detector_key, "
                         "fail_rounds, updated_at) VALUES (?, ?, ?, ?, ?)",
                         {target, agent, detector, fail_rounds, kBase});
    ASSERT_TRUE(res) << res.error().text();
  }

  // A Service over the temporary database with the default test roles.
  Service Svc() { return Service(roles_.Make(*db_)); }

  testdeps::Roles roles_;
};

// Covers each branch of the currently-abnormal CASE. fail_rounds 0 gives false. fail_rounds 2
// gives true. A missing state row gives false through COALESCE. Agent-offline gives true without
// any state. A resolved signal gives false even with fail_rounds 5.
TEST_F(QueriesTest, ReadsCurrentlyAbnormalFromDetectorState) {
  Insert({.id = "zero", .target = "t1"});
  State("t1", "a1", kDetectorAvailability, 0);
  Insert({.id = "failing", .target = "t2", .confirmed = 1});
  State("t2", "a1", kDetectorAvailability, 2);
  Insert({.id = "no-state", .target = "t3", .confirmed = 2});
  Insert({.id = "offline", .target = "", .detector = kDetectorAgentConnectivity, .confirmed = 3});
  Insert({.id = "resolved", .target = "t2", .detector = kDetectorLatencyDegradation,
          .state = kSignalResolved, .confirmed = 4});
  State("t2", "a1", kDetectorLatencyDegradation, 5);
  // The same target failing for another agent must not leak into a1's signal.
  State("t3", "a2", kDetectorAvailability, 4);

  // Every inserted row defaults to incident i1, so all five signals come back.
  auto got = Svc().IncidentSignals(ctx_, "i1");
  ASSERT_TRUE(got) << got.error().text();
  std::map<std::string, bool> abnormal;
  for (const Signal& s : *got) abnormal[s.ID] = s.CurrentlyAbnormal;
  EXPECT_EQ(abnormal, (std::map<std::string, bool>{{"zero", false},
                                                   {"failing", true},
                                                   {"no-state", false},
                                                   {"offline", true},
                                                   {"resolved", false}}));
}

TEST_F(QueriesTest, FillsRecordFromRow) {
  // One round whose JSON fields match FailEvidence, so decoding must yield exactly that record.
  Insert({.id = "firing", .rounds = R"([{"ts":1780000000,"metric_kind":"probe.rtt","value":12.5,)"
                                   R"("reason_code":3,"reason_detail":"timeout"}])"});
  // Malformed and empty rounds text must both give an empty list.
  Insert({.id = "resolved", .target = "t2", .state = kSignalResolved, .confirmed = 10,
          .rounds = "not json"});
  Insert({.id = "empty", .target = "t3", .confirmed = 20, .rounds = ""});

  // Limit 0 falls back to the default, which is well above the three rows inserted.
  auto got = Svc().ListSignals(ctx_, "s1", "", "", "", "", 0);
  ASSERT_TRUE(got) << got.error().text();
  // Newest confirmation first: confirmed 20, then 10, then 0.
  ASSERT_EQ(IDs(*got), (std::vector<std::string>{"empty", "resolved", "firing"}));
  const Signal& empty = (*got)[0];
  const Signal& resolved = (*got)[1];
  const Signal& firing = (*got)[2];

  EXPECT_EQ(firing.Rounds, (std::vector<FailEvidence>{{1780000000, "probe.rtt", 12.5, 3, "timeout"}}));
  EXPECT_TRUE(resolved.Rounds.empty());
  EXPECT_TRUE(empty.Rounds.empty());

  EXPECT_EQ(firing.ResolvedAt, std::nullopt);
  ASSERT_TRUE(resolved.ResolvedAt.has_value());
  EXPECT_EQ(resolved.ResolvedAt->UnixSec(), kBase.UnixSec() + 70);
  // Offset zero shows the time was converted to UTC when read.
  EXPECT_EQ(resolved.ResolvedAt->Offset(), 0);
  EXPECT_EQ(firing.ConfirmedAt, kBase);
  EXPECT_EQ(firing.ObservedAt, kBase.Add(base::time::FromSeconds(-30)));

  EXPECT_EQ(firing.AgentName, "Desk");
  EXPECT_EQ(firing.TargetName, "Gateway");
  EXPECT_EQ(firing.ProbeKind, "icmp");
  EXPECT_EQ(firing.IncidentID, "i1");
  EXPECT_EQ(firing.FailThreshold, 3);  // column default
  // Only presence is checked, since the text depends on the title renderer.
  EXPECT_FALSE(firing.Title.empty());
}

TEST_F(QueriesTest, ListSignalsFilters) {
  Insert({.id = "f1", .agent = "a1", .target = "t1", .confirmed = 1});
  Insert({.id = "f2", .agent = "a2", .target = "t1", .confirmed = 2});
  Insert({.id = "r3", .agent = "a1", .target = "t2", .detector = kDetectorLossDegradation,
          .state = kSignalResolved, .confirmed = 3});
  // The only row of site s2 and incident i3, so only unfiltered or s2 queries return it.
  Insert({.id = "o4", .agent = "a9", .target = "t1", .confirmed = 4, .incident = "i3", .site = "s2"});
  // Same confirmation time: the larger id comes first.
  Insert({.id = "r5b", .agent = "a2", .target = "t2", .state = kSignalResolved, .confirmed = 5});
  Insert({.id = "r5a", .agent = "a2", .target = "t3", .state = kSignalResolved, .confirmed = 5});

  struct Case {
    const char* name;
    std::string site, agent, target, detector, state;
    std::vector<std::string> want;
  };
  // Each case adds filters to the site filter; "all together" narrows down to the single row
  // matching all of them.
  const std::vector<Case> cases = {
      {"site only", "s1", "", "", "", "", {"r5b", "r5a", "r3", "f2", "f1"}},
      {"no filter at all", "", "", "", "", "", {"r5b", "r5a", "o4", "r3", "f2", "f1"}},
      {"unknown state filters nothing", "s1", "", "", "", "open",
       {"r5b", "r5a", "r3", "f2", "f1"}},
      {"firing", "s1", "", "", "", "firing", {"f2", "f1"}},
      {"resolved", "s1", "", "", "", "resolved", {"r5b", "r5a", "r3"}},
      {"agent", "s1", "a1", "", "", "", {"r3", "f1"}},
      {"target", "s1", "", "t1", "", "", {"f2", "f1"}},
      {"detector", "s1", "", "", kDetectorLossDegradation, "", {"r3"}},
      {"all together", "s1", "a2", "t2", kDetectorAvailability, "resolved", {"r5b"}},
      {"other site", "s2", "a9", "", "", "", {"o4"}},
  };
  Service svc = Svc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limit 0 keeps the default, which exceeds the six rows, so only filters shape the result.
    auto got = svc.ListSignals(ctx_, c.site, c.agent, c.target, c.detector, c.state, 0);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(IDs(*got), c.want);
  }
}

TEST_F(QueriesTest, ListSignalsLimit) {
  // All 501 rows are written in one transaction so the test needs a single commit.
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().text();
  // Ids sig0000 to sig0500 are confirmed i seconds after kBase, so sig0500 is the newest and one
  // row more than the maximum limit exists.
  for (int i = 0; i < 501; ++i) {
    auto r = tx->Exec(ctx_,
                      "INSERT INTO fault_signals (id, site_id, agent_id, detector_key, state, "
                      "observed_at, confirmed_at, incident_id) "
                      "VALUES (?, 's1', 'a1', 'availability', 'resolved', ?, ?, 'i2')",
                      {fmt::format("sig{:04}", i), kBase, kBase.Add(base::time::FromSeconds(i))});
    ASSERT_TRUE(r) << r.error().text();
  }
  // Commit returns an Error that is false on success.
  ASSERT_FALSE(tx->Commit());

  struct Case {
    int64_t limit;
    size_t want;
  };
  Service svc = Svc();
  // 0, -3, 1000 and 501 are all out of range and fall back to 50. 1 and 500 are the smallest and
  // largest limits that are kept.
  for (const Case& c : std::vector<Case>{{0, 50}, {-3, 50}, {1000, 50}, {501, 50}, {1, 1},
                                         {500, 500}}) {
    SCOPED_TRACE(c.limit);
    auto got = svc.ListSignals(ctx_, "s1", "", "", "", "", c.limit);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), c.want);
    EXPECT_EQ(got->front().ID, "sig0500");  // newest first
  }
}

// Firing signals come first even when older than resolved ones. new-firing at 5 precedes
// old-firing at 1, then new-resolved at 9 and old-resolved at 2. The row of incident i2 is
// excluded.
TEST_F(QueriesTest, IncidentSignalsFiringFirst) {
  Insert({.id = "old-firing", .target = "t1", .confirmed = 1});
  Insert({.id = "new-resolved", .target = "t2", .state = kSignalResolved, .confirmed = 9});
  Insert({.id = "new-firing", .agent = "a2", .target = "t1", .confirmed = 5});
  Insert({.id = "old-resolved", .target = "t3", .state = kSignalResolved, .confirmed = 2});
  Insert({.id = "elsewhere", .target = "t3", .confirmed = 3, .incident = "i2"});

  auto got = Svc().IncidentSignals(ctx_, "i1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"new-firing", "old-firing", "new-resolved",
                                                 "old-resolved"}));
  // An incident with no signals is a successful empty result.
  auto none = Svc().IncidentSignals(ctx_, "missing");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

// Only t1 fails in incident i1 at first: a1t2 has fail_rounds 0, a2t2 and off have no state row,
// a1t3 is resolved, and i2t3 belongs to i2. That gives a count of 1.
TEST_F(QueriesTest, CountAbnormalTargets) {
  // t1 fails for two agents: one target.
  Insert({.id = "a1t1", .agent = "a1", .target = "t1"});
  State("t1", "a1", kDetectorAvailability, 3);
  Insert({.id = "a2t1", .agent = "a2", .target = "t1"});
  State("t1", "a2", kDetectorAvailability, 1);
  // Firing but not failing right now, and without any state row.
  Insert({.id = "a1t2", .target = "t2"});
  State("t2", "a1", kDetectorAvailability, 0);
  Insert({.id = "a2t2", .agent = "a2", .target = "t2", .detector = kDetectorLossDegradation});
  // Agent-offline signals have no detector state.
  Insert({.id = "off", .agent = "a3", .target = "", .detector = kDetectorAgentConnectivity});
  // Resolved members never count, even with a failing state row.
  Insert({.id = "a1t3", .target = "t3", .state = kSignalResolved});
  State("t3", "a1", kDetectorAvailability, 4);
  // Another incident's failing target.
  Insert({.id = "i2t3", .agent = "a2", .target = "t3", .incident = "i2"});
  State("t3", "a2", kDetectorAvailability, 2);

  Service svc = Svc();
  auto n = svc.CountAbnormalTargets(ctx_, "i1");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);

  // A second detector failing on another target adds it.
  State("t2", "a2", kDetectorLossDegradation, 2);
  n = svc.CountAbnormalTargets(ctx_, "i1");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);

  // An unknown incident counts zero rather than failing.
  n = svc.CountAbnormalTargets(ctx_, "missing");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0);
}

// Both a bad query and a row that cannot be scanned must surface as errors through querySignals.
TEST_F(QueriesTest, QueryErrorsAreReturned) {
  Insert({.id = "one"});
  Deps deps = roles_.Make(*db_);
  // A Result tests false when it holds an error.
  EXPECT_FALSE(querySignals(deps, ctx_, "SELECT nothing FROM nowhere", {}));
  // Too few columns for a signal: the scan fails rather than reading half a record.
  EXPECT_FALSE(querySignals(deps, ctx_, "SELECT id, site_id FROM fault_signals", {}));
}

}  // namespace
}  // namespace quorvin::servercore::fault
