/*
 * Tests ApplyMonitorStatus, ReconcileScope and AgentStatuses against a temporary database seeded
 * in SetUp with two sites, three agents, group-based scope and six monitors. Each test sets rows
 * with raw SQL, calls the service, then checks the stored rows, the active issue keys, the agent's
 * watermark and the log_ of published events. ReportsTable seeds an m2 row and its issue before
 * every case, so each case shows whether that row and issue are kept, rewritten or removed.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/eventbus/events.h"
#include "server-core/opissue/fixture_test.h"
#include "server-core/opissue/issues_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::opissue {
namespace {

using Entry = protocol::frame::MonitorStatusEntry;

// Agent a1 of s1 runs m1 (icmp) and m2 (dns), both at serial 3; h1 is a host monitor, d1 is
// disabled, x1 belongs to a group only a2 runs and n1 to another site.
class StatusTest : public LoggedServiceTest {
 protected:
  void SetUp() override {
    LoggedServiceTest::SetUp();
    // A failure in the base fixture's setup stops the seeding here.
    if (HasFatalFailure()) return;
    AddSite({.id = "s1", .name = "Home"});
    AddSite({.id = "s2", .name = "Shop"});
    AddAgent({.id = "a1", .site_id = "s1"});
    AddAgent({.id = "a2", .site_id = "s1"});
    AddAgent({.id = "b1", .site_id = "s2"});
    // Only a2 is in ag, and ag is linked to monitor group few below, so x1 is out of scope for a1
    // while every monitor in all is in scope.
    AddAgentGroup({.id = "ag", .site_id = "s1", .name = "Only a2", .members = {"a2"}});
    AddMonitorGroup({.id = "all", .site_id = "s1", .name = "All", .all_agents = true});
    AddMonitorGroup({.id = "few", .site_id = "s1", .name = "Few", .all_agents = false});
    AddMonitorGroup({.id = "g2", .site_id = "s2", .name = "Other", .all_agents = true});
    Exec("INSERT INTO monitor_group_agent_groups (monitor_group_id, agent_group_id) VALUES ('few','ag')");
    AddMonitor({.id = "m1", .site_id = "s1", .group_id = "all", .kind = "icmp", .target = std::string("1.1.1.1"),
                .config_serial = 3});
    AddMonitor({.id = "m2", .site_id = "s1", .group_id = "all", .kind = "dns", .target = std::string("example.org"),
                .config_serial = 3});
    // h1 is left out of reports by its kind, d1 by being disabled, n1 by its site and x1 by its
    // group.
    AddMonitor({.id = "h1", .site_id = "s1", .group_id = "all", .kind = "host", .config_serial = 3});
    AddMonitor({.id = "d1", .site_id = "s1", .group_id = "all", .enabled = false, .config_serial = 3});
    AddMonitor({.id = "x1", .site_id = "s1", .group_id = "few", .config_serial = 3});
    AddMonitor({.id = "n1", .site_id = "s2", .group_id = "g2", .config_serial = 3});
  }

  // a1's rows as monitor:status:serial, and its active issue keys.
  std::string Rows() {
    // a1's rows joined with spaces, e.g. m1:active:3 m2:permission_blocked:3; no row gives an
    // empty string and a failed query gives a question mark.
    return QueryText("SELECT COALESCE(group_concat(monitor_id || ':' || status || ':' || target_config_serial, ' '),'') "
                     "FROM (SELECT * FROM monitor_status WHERE agent_id='a1' ORDER BY monitor_id)")
        .value_or("?");
  }
  std::string ActiveIssues() {
    // Active dedupe keys of every agent, sorted and joined with spaces.
    return QueryText("SELECT COALESCE(group_concat(dedupe_key, ' '),'') FROM (SELECT dedupe_key FROM "
                     "operational_issues WHERE state='active' ORDER BY dedupe_key)")
        .value_or("?");
  }
};

// Defaults to serial 3, the seeded tasks' serial, so a plain entry matches its task and is
// written.
Entry E(std::string id, std::string status, int64_t serial = 3, std::string reason = "") {
  return Entry{.MonitorID = id, .Status = status, .Reason = reason, .TargetConfigSerial = serial};
}

TEST_F(StatusTest, ReportsTable) {
  struct Case {
    std::string name;
    int64_t watermark, site_serial, version;
    std::vector<Entry> entries;
    std::string rows, issues;
    int64_t watermark_after;
    std::vector<std::string> log;
  };
  // The seeded issue key is the one a report of permission_blocked for m2 with no reason produces,
  // so re-reporting that status keeps the issue without an issue event.
  const std::string seeded = "m2:permission_blocked:3";
  const std::string seeded_issue = "a1|monitor|m2|permission_blocked|";
  // Stale cases return before any write, so the watermark stays at 7 or -1 and nothing is logged.
  // In the out-of-scope case no entry reaches the scoped map or passes the word check, so nothing
  // is present: the seeded m2 row is deleted and named, and its issue resolved. With serial 2
  // against task serial 3 the m2 row stays but raises no key, so only the issue event goes out
  // while the watermark still moves to 6.
  const std::vector<Case> cases = {
      {"stale by watermark", 7, 5, 6, {E("m1", "active")}, seeded, seeded_issue, 7, {}},
      {"stale by site serial", -1, 5, 4, {E("m1", "active")}, seeded, seeded_issue, -1, {}},
      {"first report after enrolment", -1, 0, 0, {E("m1", "active"), E("m2", "permission_blocked")},
       "m1:active:3 m2:permission_blocked:3", seeded_issue, 0, {"status s1 m1,m2"}},
      {"host, disabled, foreign, out of scope and an invalid word", 5, 5, 5,
       {E("h1", "active"), E("d1", "active"), E("n1", "active"), E("x1", "active"), E("m2", "running")}, "", "", 5,
       {"issue s1", "status s1 m2"}},
      {"first entry wins", 5, 5, 5,
       {E("m1", "target_blocked", 3, "deny"), E("m1", "active"), E("m2", "permission_blocked")},
       "m1:target_blocked:3 m2:permission_blocked:3", "a1|monitor|m1|target_blocked|deny " + seeded_issue, 5,
       {"issue s1", "status s1 m1,m2"}},
      {"serial mismatch keeps the row", 5, 5, 6, {E("m2", "unsupported", 2)}, seeded, "", 6, {"issue s1"}},
      {"empty report", 5, 5, 5, {}, "", "", 5, {"issue s1", "status s1 m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables and the watermark and site serial it names.
    Exec("DELETE FROM monitor_status");
    Exec("DELETE FROM operational_issues");
    Exec("UPDATE agents SET last_status_config_version=? WHERE id='a1'", {c.watermark});
    Exec("UPDATE sites SET config_serial=? WHERE id='s1'", {c.site_serial});
    Exec("INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, updated_at, target_config_serial) "
         "VALUES ('a1','m2','permission_blocked',1,?,3)",
         {At(0)});
    Result<bool> raised = upsertIssue(ctx_, *db_,
                                      issueInput{.SiteID = "s1", .AgentID = "a1", .MonitorID = "m2",
                                                 .Reason = kReasonPermissionBlocked, .DedupeKey = seeded_issue,
                                                 .At = At(0)});
    ASSERT_TRUE(raised);
    // Seeding may have logged events; only those from the call under test should be compared.
    log_.clear();

    // Dropped stale reports also return no error; the upload interval is 60 in every case.
    ASSERT_FALSE(svc_.ApplyMonitorStatus(ctx_, "a1", "s1", c.version, "ph", 60, c.entries));
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(ActiveIssues(), c.issues);
    EXPECT_EQ(QueryInt("SELECT last_status_config_version FROM agents WHERE id='a1'"), c.watermark_after);
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(StatusTest, UnknownAgentIsNoError) {
  // An agent with no row is dropped without error and no status row is written.
  EXPECT_FALSE(svc_.ApplyMonitorStatus(ctx_, "ghost", "s1", 1, "", 0, {E("m1", "active")}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_status"), 0);
}

TEST_F(StatusTest, ReportedRowReplacesPredictedAndScheduleZeroIsNull) {
  // A predicted row at serial 3 with assigned_at at time 0 is the starting point.
  Exec("INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, updated_at, source, "
       "target_config_serial, assigned_at) VALUES ('a1','m1','permission_blocked',0,?,'predicted',3,?)",
       {At(0), At(0)});
  now_ = At(10);
  Entry e = E("m1", "active");
  // A zero interval and a negative deadline both end up stored as no value.
  e.EffectiveIntervalSeconds = 0;
  e.CycleDeadlineMs = -1;
  ASSERT_FALSE(svc_.ApplyMonitorStatus(ctx_, "a1", "s1", 0, "", 0, {e}));
  // The report replaces the predicted source and status, but serial 3 is not greater than 3, so
  // assigned_at stays at time 0 while updated_at moves to 10.
  EXPECT_EQ(QueryText("SELECT source || ' ' || status || ' ' || assigned_at FROM monitor_status"),
            "reported active " + FormatTimestamp(At(0)))
      << "same serial: assigned_at stays";
  Result<std::vector<MonitorStatusRow>> rows = svc_.AgentStatuses(ctx_, "a1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The expected JSON has no name, selector, reason, policy hash or schedule keys for this row,
  // and missing_permissions comes back as an empty list.
  EXPECT_EQ(*base::json::Marshal(rows->front()),
            fmt::format(R"({{"agent_id":"a1","monitor_id":"m1","kind":"icmp","target":"1.1.1.1","status":"active",)"
                        R"("missing_permissions":[],"config_version":0,"source":"reported","target_config_serial":3,)"
                        R"("updated_at":{}}})",
                        *base::json::Marshal(At(10))));

  // Raising the task to serial 4 lets a serial-4 report through and moves assigned_at to time 20;
  // version 1 passes the watermark the first call left at 0.
  Exec("UPDATE probe_tasks SET config_serial=4 WHERE id='m1'");
  now_ = At(20);
  e = E("m1", "active", 4);
  e.EffectiveIntervalSeconds = 10;
  e.CycleDeadlineMs = 5000;
  ASSERT_FALSE(svc_.ApplyMonitorStatus(ctx_, "a1", "s1", 1, "", 30, {e}));
  EXPECT_EQ(QueryText("SELECT assigned_at || ' ' || effective_interval_seconds || ' ' || cycle_deadline_ms || ' ' || "
                      "upload_interval_seconds FROM monitor_status"),
            FormatTimestamp(At(20)) + " 10 5000 30")
      << "a greater serial moves assigned_at";
}

TEST_F(StatusTest, ReconcileScopeRemovesPairsThatLeftScope) {
  now_ = At(50);
  // m1 stays in scope, x1 belongs to a2's group only and h1 is disabled below; each gets a row
  // without a target serial, which reads as 0, and an issue.
  for (const char* m : {"m1", "x1", "h1"}) {
    Exec("INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, updated_at) "
         "VALUES ('a1',?,'unsupported',0,?)",
         {m, At(0)});
    ASSERT_TRUE(upsertIssue(ctx_, *db_,
                            issueInput{.SiteID = "s1", .AgentID = "a1", .MonitorID = m, .Reason = kReasonUnsupported,
                                       .DedupeKey = dedupeKey("a1", m, kReasonUnsupported, ""), .At = At(0)}));
  }
  // Only x1 has detector state, and removing it also counts as a change.
  Exec("INSERT INTO detector_state (target_id, agent_id, updated_at) VALUES ('x1','a1',?)", {At(0)});
  Exec("UPDATE probe_tasks SET enabled=0 WHERE id='h1'");

  // h1 is removed although host tasks are left out of reports, because the sweep checks only
  // enabled and scope.
  ASSERT_FALSE(svc_.ReconcileScope(ctx_, "s1"));
  EXPECT_EQ(Rows(), "m1:unsupported:0");
  EXPECT_EQ(ActiveIssues(), "a1|monitor|m1|unsupported|");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 0);
  EXPECT_EQ(log_, (std::vector<std::string>{"issue s1", "status s1 h1,x1"})) << "each monitor named once";

  log_.clear();
  // A second run finds no pair left and publishes nothing.
  ASSERT_FALSE(svc_.ReconcileScope(ctx_, "s1"));
  EXPECT_TRUE(log_.empty());
}

// An agent's own words are cut before they reach the status row or an issue key.
TEST_F(StatusTest, ReportedTextsAreCut) {
  // 50,000 characters exceed every limit in use, and 500 copies exceed the permission count limit.
  std::string huge(50'000, 'y');
  Entry e = E("m1", "target_blocked", 3, huge);
  e.MatchedSelector = huge;
  e.MissingPermissions = std::vector<std::string>(500, huge);
  ASSERT_FALSE(svc_.ApplyMonitorStatus(ctx_, "a1", "s1", 0, huge, 0, {e}));
  EXPECT_EQ(QueryText("SELECT length(reason) || ' ' || length(matched_selector) || ' ' || length(policy_hash) || ' ' || "
                      "json_array_length(missing_permissions) FROM monitor_status"),
            fmt::format("{} {} {} {}", kMaxDetailLen, kMaxSelectorLen, kMaxPolicyHashLen, kMaxPermissions));
  // The dedupe key is built from the clipped reason, so the long text maps to a key of bounded
  // length.
  EXPECT_EQ(QueryText("SELECT dedupe_key FROM operational_issues"),
            "a1|monitor|m1|target_blocked|" + std::string(kMaxDetailLen, 'y'));

  // The same report again raises the same issue once more rather than a second one.
  ASSERT_FALSE(svc_.ApplyMonitorStatus(ctx_, "a1", "s1", 0, huge, 0, {e}));
  // Version 0 equals the watermark the first call set, so the repeat is applied rather than
  // dropped.
  EXPECT_EQ(QueryText("SELECT COUNT(*) || ' ' || MAX(count) || ' ' || MIN(state) FROM operational_issues"), "1 2 active");
}

}  // namespace
}  // namespace quorvin::servercore::opissue
