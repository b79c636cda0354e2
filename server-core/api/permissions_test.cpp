/*
 * Tests the permission endpoints through the ApiTest fixture. Each test starts the server, logs
 * in, sends GET requests carrying the session cookie, and checks the status and the exact reply
 * text. The catalogue test parses the JSON and compares the ids in order with
 * protocol::permission::All(). The agent test seeds one agent's permission columns directly with
 * SQL, checks individual entries and the ordered tail of unknown ids, and then checks that revoked
 * and unknown agents answer 404.
 */
#include "server-core/api/testing_fixture_test.h"

namespace quorvin::servercore::api::testing {
namespace {

TEST_F(ApiTest, PermissionCatalogue) {
  Start();
  const std::string token = Login();
  Reply r = Do("GET", "/api/v1/permissions", {Cookie(token)});
  ASSERT_EQ(r.status, 200);
  base::Result<base::json::Document> doc = base::json::Document::Parse(r.body);
  ASSERT_TRUE(doc);
  std::vector<std::string> ids;
  size_t count = 0;
  // Only the root member named "permissions" is walked. Each element adds one to count and appends
  // its "id", so ids keeps the order of the reply.
  for (auto m : doc->root().members()) {
    if (m.key == "permissions") {
      for (base::json::Node e : m.value.elements()) {
        count++;
        for (auto f : e.members())
          if (f.key == "id") ids.emplace_back(f.value.text());
      }
    }
  }
  EXPECT_EQ(count, 33u);
  // Vector equality also checks order, so a catalogue with the same ids in a different order fails
  // here.
  EXPECT_EQ(ids, protocol::permission::All());
  EXPECT_NE(r.body.find(R"({"id":"game.gpu.read","requires":"game.performance.read",)"
                        R"("implies":["game.process.detect","game.performance.read"],"default":false})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"({"id":"probe.http.extended","requires":"probe.http","implies":["probe.http"],"default":false})"),
            std::string::npos);
  // The exact substring shows that an entry with no requirement carries neither a "requires" nor
  // an "implies" key, not even an empty one.
  EXPECT_NE(r.body.find(R"({"id":"probe.icmp","default":true})"), std::string::npos);
  EXPECT_NE(r.body.find(R"("bundles":[{"id":"recommended","permissions":[)"), std::string::npos);
}

TEST_F(ApiTest, AgentPermissions) {
  Start();
  const std::string token = Login();
  AddAgent({.id = "agent_1"});
  // The supported list holds " custom.x " with spaces, which the tail expects back as "custom.x".
  // The reasons name probe.dns and zz.unknown, which appear in none of the three lists.
  Exec("UPDATE agents SET perm_supported = ?, perm_granted = ?, perm_effective = ?, perm_unsupported_reasons = ?,"
       " policy_source = 'env', policy_hash = 'h1'",
       {R"(["probe.icmp"," custom.x ","probe.http"])", R"(["probe.icmp","probe.http"])", R"(["probe.icmp"])",
        R"({"probe.dns":"no resolver","zz.unknown":"why"})"});

  Reply r = Do("GET", "/api/v1/agents/agent_1/permissions", {Cookie(token)});
  ASSERT_EQ(r.status, 200) << r.body;
  // rfind with position 0 only matches at the start, so this checks that the reply begins with
  // this prefix.
  EXPECT_EQ(r.body.rfind(R"({"agent_id":"agent_1","policy_source":"env","policy_hash":"h1","permissions":[)", 0), 0u)
      << r.body;
  // Granted: no environment line. Not granted: the closure of the granted ones plus this one.
  EXPECT_NE(r.body.find(R"({"id":"probe.icmp","granted":true,"supported":true,"effective":true},)"), std::string::npos);
  // The expected environment line lists probe.dns between probe.icmp and probe.http, not after the
  // two granted ids as they were stored.
  EXPECT_NE(r.body.find(R"({"id":"probe.dns","granted":false,"supported":false,"effective":false,)"
                        R"("permissions_env":"QUORVIN_AGENT_PERMISSIONS=probe.icmp,probe.dns,probe.http",)"
                        R"("unsupported_reason":"no resolver"},)"),
            std::string::npos)
      << r.body;
  // Unsupported without a reason: no reason key.
  const size_t tcp = r.body.find(R"({"id":"probe.tcp",)");
  ASSERT_NE(tcp, std::string::npos);
  // The slice stops before the first '}', so equality proves that no unsupported_reason key
  // follows the environment line.
  const std::string tcp_entry = r.body.substr(tcp, r.body.find('}', tcp) - tcp);
  EXPECT_EQ(tcp_entry, R"({"id":"probe.tcp","granted":false,"supported":false,"effective":false,)"
                       R"("permissions_env":"QUORVIN_AGENT_PERMISSIONS=probe.icmp,probe.http,probe.tcp")");
  // IDs outside the catalogue come last, in byte order, without requirement or environment line.
  const std::string tail = R"({"id":"custom.x","granted":false,"supported":true,"effective":false},)"
                           R"({"id":"zz.unknown","granted":false,"supported":false,"effective":false,)"
                           R"("unsupported_reason":"why"}]})"
                           "\n";
  // Keeps the substr below from throwing when the body is shorter than the expected tail.
  ASSERT_GE(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);

  // A revoked agent gets the same 404 body as one that never existed.
  Exec("UPDATE agents SET revoked = 1");
  r = Do("GET", "/api/v1/agents/agent_1/permissions", {Cookie(token)});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"agent not found\"}\n");
  EXPECT_EQ(Do("GET", "/api/v1/agents/agent_2/permissions", {Cookie(token)}).status, 404);
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
