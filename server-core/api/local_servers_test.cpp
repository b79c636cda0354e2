/*
 * Tests URL normalisation, name derivation and name validation directly from tables. It then
 * drives the add, list, permissions and remove endpoints through the endpoint fixture, with
 * FakeLocalAgent standing in for the desktop. The endpoint test is one ordered sequence: adding
 * "home" must come before the conflict, permission and remove calls. The audit lines checked near
 * the end are the record of those earlier calls, in order. Checks cover exact JSON bodies, status
 * codes, the tokens the fake received, and who the audit log names.
 */
#include "server-core/api/endpoints_fixture_test.h"
#include "server-core/api/local_agent_fake_test.h"

namespace quorvin::servercore::api::testing {
namespace {

TEST(LocalServersTest, URLAndName) {
  struct Case {
    std::string url;
    std::string want;  // the normalised URL, or the message
    std::string name;  // derived name when it normalises
  };
  const Case cases[] = {
      {" HTTPS://MyServer:8443/ ", "https://myserver:8443", "myserver"},
      {"http://192.168.1.20", "http://192.168.1.20", "192-168-1-20"},
      {"http://[::1]:8080", "http://[::1]:8080", "1"},
      {"http://h.example//", "http://h.example", "h-example"},
      {"http://_x_.example", "http://_x_.example", "x_-example"},
      {"   ", "server URL is required", ""},
      {"http://h/" + std::string(600, 'a'), "server URL is too long", ""},
      {"http://a b", "server URL is invalid", ""},
      {"ftp://h", "server URL must start with http:// or https://", ""},
      {"http:///x", "server URL must include a host", ""},
      {"http://u:p@h", "server URL must not contain credentials", ""},
      {"http://h?", "server URL must not contain a query string", ""},
      {"http://h?a=1#f", "server URL must not contain a query string", ""},
      {"http://h#f", "server URL must not contain a fragment", ""},
      {"http://h/api", "server URL must be the server's base address, without a path", ""},
  };
  // Each case expects either the normalised URL or the error text. The derived name is checked
  // only when normalisation succeeds.
  for (const Case& c : cases) {
    base::Result<std::string> u = normalizeServerURL(c.url);
    EXPECT_EQ(u ? *u : u.error().text(), c.want) << c.url;
    if (u) {
      EXPECT_EQ(deriveServerName(*u), c.name) << c.url;
    }
  }
  // A 70-letter host shows derivation cuts the name at 64 characters.
  EXPECT_EQ(deriveServerName("http://" + std::string(70, 'a')), std::string(64, 'a'));
  const std::string shape = "server name must be 1-64 characters of a-z, 0-9, '-' or '_', starting with a letter or digit";
  // An empty want means the name is valid; every other entry is the exact message expected.
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"home", ""}, {"Home", shape}, {"-x", shape}, {std::string(65, 'a'), shape}, {"", "server name is required"},
           {"local", "server name \"local\" is reserved for this machine's own server"}}) {
    base::Error e = validateServerName(name);
    EXPECT_EQ(e ? e.text() : "", want) << name;
  }
}

class LocalServersEndpointTest : public EndpointTest {
 protected:
  // The fake is installed only after the base setup succeeds. deps_ holds a pointer to the fixture
  // member fake_.
  void SetUp() override {
    EndpointTest::SetUp();
    if (HasFatalFailure()) return;
    deps_.LocalAgent = &fake_;
  }
  FakeLocalAgent fake_;
};

TEST_F(LocalServersEndpointTest, AddListRemoveAndPermissions) {
  StartLoggedIn();
  EXPECT_EQ(Api("GET", "/local-agent/servers").body, "{\"servers\":[]}\n");
  const std::string invalid = "{\"error\":\"invalid local agent server\"}\n";
  // Four bodies that fail strict decoding: an unknown member, a second JSON value, a string for a
  // boolean, and padding past the body size limit. All must return the same generic message.
  for (const std::string& body :
       {std::string(R"({"url":"http://h","enroll_token":"t","token":"x"})"),
        std::string(R"({"url":"http://h","enroll_token":"t"} {})"),
        std::string(R"({"url":"http://h","enroll_token":"t","tls_insecure":"yes"})"),
        "{\"url\":\"http://h\",\"enroll_token\":\"t\"}" + std::string(8200, ' ')})
    EXPECT_EQ(Api("POST", "/local-agent/servers", body).body, invalid) << body.substr(0, 60);
  // A token of blanks counts as missing once trimmed.
  EXPECT_EQ(Api("POST", "/local-agent/servers", R"({"url":"http://h","enroll_token":"  "})").body,
            "{\"error\":\"enrollment token is required\"}\n");
  // The name derived from this URL is "local", which is reserved, so the add is refused with 400.
  EXPECT_EQ(Api("POST", "/local-agent/servers", R"({"url":"http://local:80","enroll_token":"t"})").status, 400);
  // A refusal of the implementation's is the user's input, answered 400 with its text.
  Reply r = Api("POST", "/local-agent/servers", R"({"url":"http://lab.example","enroll_token":"t"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"plain http only on this machine\"}\n");
  // An unknown permission ID is refused before the agent is called.
  r = Api("POST", "/local-agent/servers", R"({"url":"http://h","enroll_token":"t","permissions":["nope"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("unknown permission"), std::string::npos) << r.body;

  // Every input is untidy: padded name and token, an upper-case URL with a trailing slash, and
  // permissions with padding, a repeat and a blank. The reply echoes what the fake stored after
  // normalisation.
  r = Api("POST", "/local-agent/servers",
          R"({"name":" home ","url":"HTTPS://MyServer:8443/","enroll_token":" secret-token ",)"
          R"("permissions":[" probe.http ","probe.icmp","probe.http",""]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"name\":\"home\",\"url\":\"https://myserver:8443\",\"tls_insecure\":false,"
            "\"permissions\":[\"probe.icmp\",\"probe.http\"],\"enrolled\":false,\"status\":{\"state\":\"connecting\"}}\n");
  EXPECT_EQ(fake_.tokens, std::vector<std::string>{"secret-token"});
  // This URL normalises to the stored one, so it conflicts even though its derived name differs.
  // The 409 message names the existing entry, "home".
  r = Api("POST", "/local-agent/servers", R"({"url":"https://myserver:8443","enroll_token":"t"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"local agent server already exists: home\"}\n");

  // "{}" and null both mean the default grant, and [] means none. These four calls produce the
  // four permissions audit lines checked below, in the same order.
  EXPECT_EQ(Api("PUT", "/local-agent/servers/home/permissions", "{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(Api("PUT", "/local-agent/servers/home/permissions", R"({"permissions":null})").status, 200);
  EXPECT_EQ(Api("PUT", "/local-agent/servers/home/permissions", R"({"permissions":[]})").status, 200);
  EXPECT_EQ(Api("PUT", "/local-agent/servers/home/permissions", R"({"permissions":["probe.http"]})").status, 200);
  // Member names match whatever their letter case, as everywhere in the API's JSON.
  EXPECT_EQ(Api("PUT", "/local-agent/servers/home/permissions", R"({"Permissions":["probe.icmp"]})").body,
            "{\"ok\":true}\n");
  // A string where an array is expected fails decoding, not permission validation.
  EXPECT_EQ(Api("PUT", "/local-agent/servers/home/permissions", R"({"permissions":"probe.icmp"})").body,
            "{\"error\":\"invalid permissions\"}\n");
  EXPECT_EQ(Api("PUT", "/local-agent/servers/local/permissions", "{}").body,
            "{\"error\":\"server name \\\"local\\\" is reserved for this machine's own server\"}\n");
  EXPECT_EQ(Api("PUT", "/local-agent/servers/other/permissions", "{}").body,
            "{\"error\":\"local agent server not found\"}\n");

  // The name fails validation, so the fake is never asked and the status is 400 rather than 404.
  EXPECT_EQ(Api("DELETE", "/local-agent/servers/a%20b").status, 400);
  EXPECT_EQ(Api("DELETE", "/local-agent/servers/other").status, 404);
  EXPECT_EQ(Api("DELETE", "/local-agent/servers/home").body, "{\"ok\":true}\n");
  // A page of another origin cannot add one.
  EXPECT_EQ(Do("POST", "/api/v1/local-agent/servers", {Cookie(token_), {"Origin", "http://evil.example"}},
               R"({"url":"http://h2","enroll_token":"t"})")
                .status,
            403);

  // The session's user names the entries; the token appears nowhere.
  EXPECT_EQ(Audits(),
            "local_agent.server.add|home|https://myserver:8443\n"
            "local_agent.server.permissions|home|(default)\n"
            "local_agent.server.permissions|home|(default)\n"
            "local_agent.server.permissions|home|(none)\n"
            "local_agent.server.permissions|home|probe.http\n"
            "local_agent.server.permissions|home|probe.icmp\n"
            "local_agent.server.remove|home|");
  // Checks that the enrolment token never reached any audit detail.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE detail LIKE '%secret-token%'"), 0);

  // Another console user is named as such.
  AddUser("alice", "alice password");
  // A second user's calls must be recorded under that user's name.
  const std::string alice = Login("alice", "alice password");
  ASSERT_FALSE(alice.empty());
  EXPECT_EQ(Do("DELETE", "/api/v1/local-agent/servers/other", {Cookie(alice)}).status, 404);
  EXPECT_EQ(Do("POST", "/api/v1/local-agent/servers", {Cookie(alice)}, R"({"url":"http://h3","enroll_token":"t"})").status,
            200);
  // "h3" is both the target and the derived name of alice's add.
  EXPECT_EQ(QueryText("SELECT actor FROM audit_log WHERE action = 'local_agent.server.add' AND target = 'h3'"), "alice");
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
