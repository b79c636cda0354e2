/*
 * Tests the runnability evaluation in two layers: table checks of the pure functions
 * classifyMonitor and probeRequired, then fixture tests that drive the Service's host reevaluation
 * and probe prediction against a temporary database. The fixture tests read back
 * operational_issues, monitor_status and the recorded event log. The fixture seeds one site, agent
 * a1 in an all-agents group holding host monitor h1 and probe monitor p1, and an agentless group.
 * Perms rewrites a1's three permission sets before each evaluation, and Issues flattens every
 * issue row into one string so a single comparison covers key, state and missing list.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/eventbus/events.h"
#include "server-core/opissue/fixture_test.h"
#include "server-core/opissue/issues_internal.h"
#include "server-core/opissue/runnability_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::opissue {
namespace {

namespace perm = protocol::permission;

// Builds a permission set from literal ids so the case tables stay short.
perm::Set S(std::initializer_list<std::string_view> ids) { return perm::NewSet(ids); }

TEST(ClassifyTest, Table) {
  struct Case {
    std::string name;
    perm::Set required, effective, granted, supported;
    Classification want;
  };
  // The third case shows the precedence: cpu is granted but unsupported and disk is ungranted, yet
  // the status is permission_blocked and missing lists only disk. The ungranted check wins and
  // limits missing to required minus granted. The last case shows empty required sets classify as
  // active.
  const std::vector<Case> cases = {
      {"all effective", S({"host.cpu.read"}), S({"host.cpu.read"}), S({"host.cpu.read"}), S({"host.cpu.read"}),
       {kStatusActive, {}}},
      {"granted but unsupported", S({"host.cpu.read"}), S({}), S({"host.cpu.read"}), S({}),
       {kReasonUnsupported, {"host.cpu.read"}}},
      {"blocked wins and lists only the ungranted", S({"host.cpu.read", "host.disk.read"}), S({}),
       S({"host.cpu.read"}), S({}), {kReasonPermissionBlocked, {"host.disk.read"}}},
      {"nothing required", S({}), S({}), S({}), S({}), {kStatusActive, {}}},
  };
  for (const Case& c : cases) {
    Classification got = classifyMonitor(c.required, c.effective, c.granted, c.supported);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.missing, c.want.missing) << c.name;
  }
}

TEST(ProbeRequiredTest, PostNeedsExtendedHTTP) {
  // Only a POST method adds probe.http.extended to the closure; GET and undecodable params leave
  // just the base probe permission.
  perm::Set post = probeRequired("http", R"({"method":"POST"})");
  EXPECT_TRUE(post.Has("probe.http"));
  EXPECT_TRUE(post.Has("probe.http.extended"));
  EXPECT_FALSE(probeRequired("http", R"({"method":"GET"})").Has("probe.http.extended"));
  EXPECT_FALSE(probeRequired("http", "not json").Has("probe.http.extended")) << "undecodable params count as empty";
  // The agent holds probe.http in all three sets but lacks probe.http.extended in granted, so the
  // monitor is blocked with that single id missing.
  Classification c = classifyMonitor(post, S({"probe.http"}), S({"probe.http"}), S({"probe.http"}));
  EXPECT_EQ(c.status, kReasonPermissionBlocked);
  EXPECT_EQ(c.missing, std::vector<std::string>{"probe.http.extended"});
}

// Agent a1 of s1 is in scope of group "all", which holds host monitor h1 and probe monitor p1;
// group "none" has no agents and holds p2.
class RunnabilityTest : public LoggedServiceTest {
 protected:
  void SetUp() override {
    LoggedServiceTest::SetUp();
    // Seeding rows after a failed base setup would only add noise failures.
    if (HasFatalFailure()) return;
    AddSite({.id = "s1", .name = "Home"});
    AddAgent({.id = "a1", .site_id = "s1", .hostname = std::string("box")});
    AddMonitorGroup({.id = "all", .site_id = "s1", .name = "All", .all_agents = true});
    AddMonitorGroup({.id = "none", .site_id = "s1", .name = "None", .all_agents = false});
    // Serial 2 is the target serial the PredictionGuard cases compare stored rows against.
    AddMonitor({.id = "h1", .site_id = "s1", .group_id = "all", .kind = "host", .config_serial = 2});
    AddMonitor({.id = "p1", .site_id = "s1", .group_id = "all", .kind = "icmp", .target = std::string("1.1.1.1"),
                .config_serial = 2});
  }

  void Perms(const std::string& effective, const std::string& granted, const std::string& supported) {
    Exec("UPDATE agents SET perm_effective=?, perm_granted=?, perm_supported=? WHERE id='a1'",
         {effective, granted, supported});
  }
  // COALESCE gives an empty string when there are no rows, while value_or("?") marks a failed
  // query distinctly.
  std::string Issues() {
    return QueryText("SELECT COALESCE(group_concat(dedupe_key || ':' || state || ':' || missing_permissions, ' '),'') "
                     "FROM (SELECT * FROM operational_issues ORDER BY dedupe_key)")
        .value_or("?");
  }
};

// Without stored settings only the four default checks count, so network I/O is not required.
TEST_F(RunnabilityTest, HostRequiredDefaultsWithoutSettings) {
  Result<perm::Set> req = hostRequired(ctx_, *db_, "h1");
  ASSERT_TRUE(req);
  for (const char* id : {"host.cpu.read", "host.memory.read", "host.load.read", "host.disk.read"})
    EXPECT_TRUE(req->Has(id)) << id;
  EXPECT_FALSE(req->Has("host.network.io.read"));
}

TEST_F(RunnabilityTest, HostMonitorMovesBetweenIssuesInOneEvaluation) {
  const std::string all = R"(["host.cpu.read","host.memory.read","host.load.read","host.disk.read"])";
  // Everything granted, cpu not supported: unsupported.
  Perms(R"(["host.memory.read","host.load.read","host.disk.read"])", all,
        R"(["host.memory.read","host.load.read","host.disk.read"])");
  ASSERT_FALSE(svc_.ReevaluateHostMonitors(ctx_, "a1"));
  // The dedupe key joins agent, category, monitor and reason; one issue event and one status event
  // follow the raise.
  EXPECT_EQ(Issues(), R"(a1|monitor|h1|unsupported|:active:["host.cpu.read"])");
  EXPECT_EQ(log_, (std::vector<std::string>{"issue s1", "status s1 h1"}));

  // Unchanged: the row is written again and the issue counted, but no issue event.
  log_.clear();
  // An unchanged result still rewrites the status row and bumps the issue count to 2, but
  // publishes no issue event.
  ASSERT_FALSE(svc_.ReevaluateHostMonitors(ctx_, "a1"));
  EXPECT_EQ(log_, (std::vector<std::string>{"status s1 h1"}));
  EXPECT_EQ(QueryInt("SELECT count FROM operational_issues"), 2);

  // Disk no longer granted: permission_blocked raised, unsupported resolved, in one go.
  log_.clear();
  // With disk ungranted and cpu still unsupported, blocked wins. One run raises permission_blocked
  // and resolves unsupported, yet publishes a single issue event.
  Perms(R"(["host.memory.read","host.load.read"])", R"(["host.cpu.read","host.memory.read","host.load.read"])",
        R"(["host.memory.read","host.load.read","host.disk.read"])");
  ASSERT_FALSE(svc_.ReevaluateHostMonitors(ctx_, "a1"));
  EXPECT_EQ(Issues(), R"(a1|monitor|h1|permission_blocked|:active:["host.disk.read"] )"
                      R"(a1|monitor|h1|unsupported|:resolved:["host.cpu.read"])");
  // Host rows are stored with source reported, not predicted.
  EXPECT_EQ(QueryText("SELECT status || ' ' || source || ' ' || config_version FROM monitor_status WHERE monitor_id='h1'"),
            "permission_blocked reported 0");
  EXPECT_EQ(log_, (std::vector<std::string>{"issue s1", "status s1 h1"}));

  // All effective: every active issue of the pair resolved.
  Perms(all, all, all);
  ASSERT_FALSE(svc_.ReevaluateHostMonitorsForSite(ctx_, "s1"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM operational_issues WHERE state='active'"), 0);
  EXPECT_EQ(QueryText("SELECT status FROM monitor_status WHERE monitor_id='h1'"), "active");
}

// p2's only group has no agents, so it yields a warning with zero affected and zero capable agents
// and null lists. Its name falls back to its target. p1 is runnable with probe.icmp, so it gets a
// predicted active row and no warning.
TEST_F(RunnabilityTest, MonitorWithoutAgentsWarns) {
  AddMonitor({.id = "p2", .site_id = "s1", .group_id = "none", .kind = "dns", .target = std::string("example.org"),
              .config_serial = 1});
  Perms(R"(["probe.icmp"])", R"(["probe.icmp"])", R"(["probe.icmp"])");
  Result<std::vector<SaveWarning>> w = svc_.PredictProbeMonitors(ctx_, "s1");
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_EQ(w->size(), 1u);
  EXPECT_EQ(*base::json::Marshal(w->front()),
            R"({"monitor_id":"p2","monitor_name":"example.org","status":"permission_blocked","affected_agents":0,)"
            R"("capable_agents":0,"missing_permissions":[],"blocked_agents":null,"capable_agent_list":null})");
  EXPECT_EQ(QueryText("SELECT status || ' ' || source FROM monitor_status WHERE monitor_id='p1'"), "active predicted");
  EXPECT_EQ(log_, (std::vector<std::string>{"status s1 p1"}));
  // An unknown site is an error, unlike an unknown agent for the per-agent operations.
  EXPECT_FALSE(svc_.PredictProbeMonitors(ctx_, "nowhere")) << "a missing site is an error";
}

// a1 holds no permissions here, so predicting p1 at serial 2 gives permission_blocked missing
// probe.icmp. Each case shows whether the seeded row survives that write.
TEST_F(RunnabilityTest, PredictionGuard) {
  struct Case {
    std::string name, stored_source;
    int64_t stored_serial;
    std::string want;  // status source serial after predicting at serial 2
  };
  const std::vector<Case> cases = {
      {"reported, same serial: kept", "reported", 2, "unsupported reported 2 []"},
      {"reported, older serial: replaced", "reported", 1, R"(permission_blocked predicted 2 ["probe.icmp"])"},
      {"predicted, same serial: refreshed", "predicted", 2, R"(permission_blocked predicted 2 ["probe.icmp"])"},
      {"predicted, newer serial: kept", "predicted", 3, "unsupported predicted 3 []"},
  };
  for (const Case& c : cases) {
    // Clears the table so each case starts from only its own seeded row.
    Exec("DELETE FROM monitor_status");
    Exec("INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, updated_at, source, "
         "target_config_serial) VALUES ('a1','p1','unsupported',0,?,?,?)",
         {At(0), c.stored_source, c.stored_serial});
    ASSERT_FALSE(svc_.PredictProbeMonitorsForAgent(ctx_, "a1"));
    EXPECT_EQ(QueryText("SELECT status || ' ' || source || ' ' || target_config_serial || ' ' || missing_permissions "
                        "FROM monitor_status"),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace quorvin::servercore::opissue
