// A site that does not exist is the caller's mistake: every route that names one, in its path or
// in its body, answers 404 "site not found" and stores nothing.
#include <set>
#include <string>
#include <utility>

#include "server-core/agentstatus/service.h"
#include "server-core/api/endpoints_fixture_test.h"
#include "server-core/notifypolicy/service.h"

namespace quorvin::servercore::api::testing {
namespace {

// An id that no case creates, so every lookup of it fails.
constexpr char kNoSite[] = "site_does_not_exist";

class UnknownSiteTest : public EndpointTest {
 protected:
  // Wiring the policy and agent-status services before StartLoggedIn keeps routes that need them
  // from answering something else first, for example the 503 that handleAgentStatuses gives when
  // AgentStatus is unset.
  void SetUp() override {
    EndpointTest::SetUp();
    if (HasFatalFailure()) return;
    policies_ = std::make_unique<notifypolicy::Service>(db_.get());
    agentstatus_ = std::make_unique<agentstatus::Service>(db_.get(), nullptr, settings_.get());
    deps_.NotifyPolicy = policies_.get();
    deps_.AgentStatus = agentstatus_.get();
    StartLoggedIn();
  }

  // The row count of every table, one "table=count" line each: whatever a request stores shows.
  std::string RowCounts() {
    // Tables come from sqlite_master, without SQLite's own sqlite_ tables and sorted by name, so
    // two snapshots compare line for line.
    std::string out;
    for (const std::string& t : base::text::Split(
             QueryText("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                       "AND name NOT LIKE 'sqlite_%' ORDER BY name)")
                 .value_or(""),
             ","))
      out += t + "=" + std::to_string(QueryInt("SELECT COUNT(*) FROM \"" + t + "\"")) + "\n";
    return out;
  }

  std::unique_ptr<notifypolicy::Service> policies_;
  std::unique_ptr<agentstatus::Service> agentstatus_;
};

// method and route together are the key matched against the route table; path is the URL actually
// requested.
struct siteCase {
  std::string method;
  std::string route;  // as in the route table
  std::string path;   // under /api/v1
  std::string body;
};

TEST_F(UnknownSiteTest, EveryRouteThatNamesASiteAnswers404AndStoresNothing) {
  const std::string s = std::string("/sites/") + kNoSite;
  // Each body is one the route accepts for an existing site, so that only the site is wrong.
  const std::vector<siteCase> cases = {
      {"GET", "/sites/{id}/game-profiles", s + "/game-profiles", ""},
      {"POST", "/sites/{id}/game-profiles", s + "/game-profiles", R"({"name":"Game","exe":["game.exe"]})"},
      {"GET", "/sites/{id}/game-collection", s + "/game-collection", ""},
      {"PUT", "/sites/{id}/game-collection", s + "/game-collection", R"({"record_unmatched":false})"},
      {"GET", "/sites/{id}/targets", s + "/targets", ""},
      {"PUT", "/sites/{id}/targets", s + "/targets",
       R"({"targets":[{"kind":"icmp","target":"192.0.2.1","enabled":true}]})"},
      {"PUT", "/sites/{id}/targets", s + "/targets", R"({"targets":[]})"},
      {"GET", "/sites/{id}/cleanup/series", s + "/cleanup/series", ""},
      {"POST", "/sites/{id}/cleanup/preview", s + "/cleanup/preview", R"({"mode":"all","allow_live":true})"},
      {"POST", "/sites/{id}/cleanup/jobs", s + "/cleanup/jobs", R"({"mode":"all","allow_live":true})"},
      {"GET", "/sites/{id}/cleanup/jobs", s + "/cleanup/jobs", ""},
      {"GET", "/sites/{id}/monitor-groups", s + "/monitor-groups", ""},
      {"POST", "/sites/{id}/monitor-groups", s + "/monitor-groups", R"({"name":"Edge","all_agents":true})"},
      {"GET", "/sites/{id}/proxies", s + "/proxies", ""},
      {"POST", "/sites/{id}/proxies", s + "/proxies",
       R"({"name":"relay","type":"socks5","host":"192.0.2.9","port":1080})"},
      {"GET", "/sites/{id}/devices", s + "/devices", ""},
      {"GET", "/sites/{id}/target-statuses", s + "/target-statuses", ""},
      {"GET", "/sites/{id}/availability", s + "/availability", ""},
      {"GET", "/sites/{id}/agent-statuses", s + "/agent-statuses", ""},
      {"GET", "/sites/{id}/agent-groups", s + "/agent-groups", ""},
      {"POST", "/sites/{id}/agent-groups", s + "/agent-groups", R"({"name":"Office"})"},
      {"GET", "/sites/{id}/notification-policies", s + "/notification-policies", ""},
      {"POST", "/sites/{id}/notification-policies", s + "/notification-policies",
       R"({"name":"Edge","scope_kind":"group","scope_id":"mgrp_x","enabled":true})"},
      {"GET", "/sites/{id}/agent-connectivity-notification-policy", s + "/agent-connectivity-notification-policy", ""},
      {"POST", "/enrollment-tokens", "/enrollment-tokens",
       std::string(R"({"site_id":")") + kNoSite + R"(","note":"x"})"},
  };

  // Every route of the table with a site in its path is among the cases.
  std::set<std::pair<std::string, std::string>> covered;
  // Any route under /sites/{id} without a case fails here, so a new site route needs a case.
  // Routes that name the site only in their body, like enrollment tokens, are not found by this
  // prefix test.
  for (const siteCase& c : cases) covered.emplace(c.method, c.route);
  for (const Route& r : routes()) {
    if (std::string_view(r.path).starts_with("/sites/{id}"))
      EXPECT_TRUE(covered.contains({r.method, r.path})) << r.method << " " << r.path << " has no case";
  }

  // The snapshot is compared after each request, so a write by any one route shows at once under
  // its trace.
  const std::string before = RowCounts();
  const std::string audits = Audits();
  for (const siteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"site not found\"}\n");
    EXPECT_EQ(RowCounts(), before);
  }
  // Refused requests must add no audit entries.
  EXPECT_EQ(Audits(), audits);
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
