/*
 * Exercises the channel and notification-policy endpoints end to end over HTTP. NotifyApiTest adds
 * a second site, a default group and a monitor, attaches real policy and channel services to deps_
 * before Start so the listener serves them, then logs in once; Call prefixes /api/v1 and sends
 * that session cookie. Checks compare exact reply bodies and read the database directly for stored
 * configs, policy rows and audit entries. ChannelTestSend adds a second local listener that plays
 * the webhook receiver.
 */
#include "server-core/api/channels.h"

#include "server-core/api/testing_fixture_test.h"
#include "server-core/notification/service.h"
#include "server-core/notifypolicy/service.h"

namespace quorvin::servercore::api::testing {
namespace {

// The tests rely on this being the same text the server writes for a hidden secret and recognizes
// when it is sent back.
constexpr char kMask[] = "••••••";

class NotifyApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed base setup leaves no database or server to build on, so nothing more is added.
    if (HasFatalFailure()) return;
    AddSite({.id = "site_other", .name = "Other"});
    AddMonitorGroup({.id = "g1", .name = "Default", .is_default = true, .all_agents = true});
    AddMonitor({.id = "m1", .group_id = "g1"});
    policies_ = std::make_unique<notifypolicy::Service>(db_.get());
    channels_ = notification::New(db_.get(), false, nullptr);
    deps_.NotifyPolicy = policies_.get();
    deps_.Notification = channels_.get();
    // Both services must be on deps_ before Start, since the handlers reach them only through
    // deps_.
    Start();
    token_ = Login();
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(method, "/api/v1" + path, {Cookie(token_)}, body);
  }
  // The message goes in unescaped, so this only builds bodies for messages without quotes or
  // backslashes; the trailing newline matches what the server writes.
  static std::string Err(const std::string& msg) { return R"({"error":")" + msg + "\"}\n"; }
  // The value of a member in a JSON text (first occurrence; strings unquoted).
  static std::string Member(const std::string& body, const std::string& key) {
    size_t at = body.find("\"" + key + "\":");
    if (at == std::string::npos) return "<absent>";
    // Skips the key, its two quotes and the colon: in {"id":"abc"} the key starts at 1, so at
    // becomes 6, the opening quote, and the value read is "abc".
    at += key.size() + 3;
    if (body[at] == '"') return body.substr(at + 1, body.find('"', at + 1) - at - 1);
    // Non-string values such as true, 60 or null run up to the next comma or closing brace.
    return body.substr(at, body.find_first_of(",}", at) - at);
  }
  std::string StoredConfig(const std::string& id) {
    // Raw config column text, or "" when the row does not exist.
    return QueryText("SELECT config FROM notification_channels WHERE id = ?", {id}).value_or("");
  }
  std::string PolicyID(const std::string& site, const std::string& scope) {
    return QueryText("SELECT id FROM notification_policies WHERE site_id = ? AND scope_kind = ?", {site, scope})
        .value_or("");
  }

  std::unique_ptr<notifypolicy::Service> policies_;
  std::unique_ptr<notification::Service> channels_;
  std::string token_;
};

TEST_F(NotifyApiTest, Policies) {
  // Listing creates the two built-ins.
  Reply r = Call("GET", "/sites/site_default/notification-policies");
  ASSERT_EQ(r.status, 200) << r.body;
  // A site starts with no policies; the first listing creates exactly the site and agent
  // built-ins.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM notification_policies WHERE site_id = 'site_default'"), 2);

  for (const char* scope : {"site", "agent"}) {
    // A second site or agent policy is refused, since each exists once per site as a built-in.
    r = Call("POST", "/sites/site_default/notification-policies",
             std::string(R"({"name":"x","scope_kind":")") + scope + R"("})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Err(std::string("the ") + scope + " policy already exists; edit it instead"));
  }
  EXPECT_EQ(Call("POST", "/sites/site_default/notification-policies", R"({"name":7})").body,
            Err("invalid policy body"));

  // Created without enabled: disabled; id, site and default flag from the body are ignored.
  r = Call("POST", "/sites/site_default/notification-policies",
           R"({"id":"mine","site_id":"site_other","is_default":true,"name":"Night","scope_kind":"group",)"
           R"("scope_id":"g1","channel_ids":["c1"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Member(r.body, "id");
  EXPECT_NE(id, "mine");
  EXPECT_EQ(Member(r.body, "site_id"), "site_default");
  EXPECT_EQ(Member(r.body, "enabled"), "false");
  EXPECT_EQ(Member(r.body, "is_default"), "false");
  // The audit entry keeps the new id as target and the scope as kind:id.
  EXPECT_EQ(QueryText("SELECT target || '|' || detail FROM audit_log WHERE action = 'notification_policy.create'"),
            id + "|group:g1");

  // PATCH: a null name is kept, scope members have no effect.
  r = Call("PATCH", "/notification-policies/" + id,
           R"({"name":null,"enabled":true,"scope_kind":"site","scope_id":"zz","warn_delay_sec":60})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r.body, "name"), "Night");
  EXPECT_EQ(Member(r.body, "scope_kind"), "group");
  EXPECT_EQ(Member(r.body, "scope_id"), "g1");
  EXPECT_EQ(Member(r.body, "enabled"), "true");
  EXPECT_EQ(Member(r.body, "warn_delay_sec"), "60");
  EXPECT_EQ(Call("PATCH", "/notification-policies/" + id, R"({"warn_delay_sec":-1})").status, 400);

  // Another site's view of it: 404 on both, and it stays.
  for (const char* method : {"PATCH", "DELETE"}) {
    // The site comes from the query, so a policy seen through another site answers 404 and is left
    // untouched.
    r = Call(method, "/notification-policies/" + id + "?site=site_other", "{}");
    EXPECT_EQ(r.body, Err("notification policy not found")) << method;
  }
  EXPECT_EQ(Call("DELETE", "/notification-policies/nope").status, 404);

  // Built-ins: updatable, never deletable.
  for (const char* scope : {"site", "agent"}) {
    const std::string builtin = PolicyID("site_default", scope);
    EXPECT_EQ(Call("DELETE", "/notification-policies/" + builtin).body,
              Err("this notification policy cannot be deleted"));
    // Disabling both built-ins here sets up the effective-policy check below.
    EXPECT_EQ(Call("PATCH", "/notification-policies/" + builtin, R"({"enabled":false})").status, 200);
  }
  r = Call("DELETE", "/notification-policies/" + id);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Five entries: the create, the one successful PATCH of the custom policy, the two built-in
  // PATCHes and the delete; refused calls write none.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'notification_policy.%'"), 5);

  // Effective policies: both built-ins are disabled now.
  r = Call("GET", "/targets/m1/effective-notification-policy");
  // With the group policy deleted and the site built-in disabled, nothing applies; chain lists the
  // scopes that were looked at.
  EXPECT_EQ(r.body, R"({"policy":null,"source":"none","chain":["group","site"]})"
                    "\n");
  EXPECT_EQ(Call("GET", "/targets/nope/effective-notification-policy").body, Err("target not found"));
  r = Call("GET", "/sites/site_other/agent-connectivity-notification-policy");
  EXPECT_EQ(Member(r.body, "source"), "none");
}

TEST_F(NotifyApiTest, MaskRoundTrip) {
  // Creation: chat secrets, a webhook url with a token, a header with a secret value.
  Reply r = Call("POST", "/channels",
                 R"({"name":"tg","type":"telegram","storm_merge":true,"config":{"bot_token":"123:abc","chat_id":"42"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string tg = Member(r.body, "id");
  r = Call("POST", "/channels",
           R"({"name":"hook","type":"webhook","storm_merge":false,"config":{"url":"https://hooks.example/in?token=s3cret",)"
           R"("headers":"{\"Authorization\":\"Bearer xyz\"}"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string hook = Member(r.body, "id");
  r = Call("POST", "/channels",
           R"({"name":"plain","type":"webhook","storm_merge":false,"config":{"url":"https://hooks.example/in"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A create is audited with the kind as target and the name as detail.
  EXPECT_EQ(QueryText("SELECT target || '|' || detail FROM audit_log WHERE action = 'channel.create' LIMIT 1"),
            "telegram|tg");

  // Listed masked: the chat secret, the token-bearing url, the header value; the plain url not.
  r = Call("GET", "/channels");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("123:abc"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("xyz"), std::string::npos) << r.body;
  // A url without user-info or a query is shown as stored.
  EXPECT_NE(r.body.find(R"("url":"https://hooks.example/in")"), std::string::npos) << r.body;
  // The token-bearing url is replaced by the mask as a whole, not only its query.
  EXPECT_NE(r.body.find(std::string(R"("url":")") + kMask + "\""), std::string::npos) << r.body;

  // Sent back as listed: the stored values stay.
  const std::string tg_before = StoredConfig(tg), hook_before = StoredConfig(hook);
  // The body is what a client gets from the list: masks in place of the bot token.
  r = Call("PUT", "/channels/" + tg,
           std::string(R"({"name":"tg","enabled":true,"storm_merge":true,"config":{"bot_token":")") + kMask +
               R"(","chat_id":"42"}})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Each mask is swapped back for its stored value, so the config column is unchanged byte for
  // byte.
  EXPECT_EQ(StoredConfig(tg), tg_before);
  // This body leaves out storm_merge and sets both the url and the header value to the mask; the
  // config still comes out unchanged.
  r = Call("PUT", "/channels/" + hook,
           std::string(R"({"name":"hook2","enabled":true,"config":{"url":")") + kMask +
               R"(","headers":"{\"Authorization\":\")" + kMask + R"(\"}"}})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(StoredConfig(hook), hook_before);
  EXPECT_EQ(QueryText("SELECT target || '|' || detail FROM audit_log WHERE action = 'channel.update' AND target = ?",
                      {hook}),
            hook + "|hook2");

  // A new value replaces the stored one; a PUT without enabled disables.
  r = Call("PUT", "/channels/" + tg, R"({"name":"tg","config":{"bot_token":"999:new","chat_id":"42"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(StoredConfig(tg).find("999:new"), std::string::npos);
  EXPECT_EQ(QueryInt("SELECT enabled FROM notification_channels WHERE id = ?", {tg}), 0);
  // Sending a config makes the handler read the stored channel first, so an unknown id gives 404
  // here.
  EXPECT_EQ(Call("PUT", "/channels/nope", R"({"config":{}})").body, Err("channel not found"));

  // Creation never stores a mask: it counts as no value.
  r = Call("POST", "/channels",
           std::string(R"({"name":"t2","type":"telegram","storm_merge":true,"config":{"bot_token":")") + kMask +
               R"(","chat_id":"1"}})");
  // The masked token is dropped before validation, so the provider's check sees no token.
  EXPECT_EQ(r.body, Err("telegram bot token is required"));
  r = Call("POST", "/channels",
           std::string(R"({"name":"w2","type":"webhook","storm_merge":true,"config":{"url":")") + kMask + "\"}}");
  // A masked url is cleared on creation and then reported as missing.
  EXPECT_EQ(r.body, Err("webhook url is required"));
  // Neither refused create left a row: only the three earlier channels exist.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM notification_channels"), 3);

  // New channels are on both built-ins of the request's site.
  for (const char* scope : {"site", "agent"}) {
    const std::string ids =
        QueryText("SELECT channel_ids FROM notification_policies WHERE site_id = 'site_default' AND scope_kind = ?",
                  {scope})
            .value_or("");
    EXPECT_NE(ids.find(tg), std::string::npos) << ids;
    EXPECT_NE(ids.find(hook), std::string::npos) << ids;
  }
}

TEST_F(NotifyApiTest, CreateRefusals) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"name":"x","type":"webhook","config":{"url":"http://a"}})", "storm_merge is required"},
      {R"({"name":"x","type":"webhook","storm_merge":null,"config":{"url":"http://a"}})", "storm_merge is required"},
      {R"({"name":"x","type":"pager","storm_merge":true})", "unsupported channel type: pager"},
      {R"({"name":"x","type":"webhook","storm_merge":true,"config":{"url":1}})", "invalid body"},
      {R"({"name":"x","type":"webhook","storm_merge":true,"config":{"url":"HTTP://a"}})",
       "webhook url must start with http:// or https://"},
  };
  // Each refusal answers 400 with only the error member.
  for (const Case& c : cases) EXPECT_EQ(Call("POST", "/channels", c.body).body, Err(c.error)) << c.body;
  // email and system are stored unchecked.
  EXPECT_EQ(Call("POST", "/channels", R"({"name":"mail","type":"email","storm_merge":true})").status, 200);
  EXPECT_EQ(Call("POST", "/channels", R"({"name":"toast","type":"system","storm_merge":true})").status, 200);

  // A failing attach takes the new channel away again.
  const int64_t before = QueryInt("SELECT COUNT(*) FROM notification_channels");
  // Every UPDATE of a policy row now aborts, so attaching the new channel to the built-ins fails
  // after the channel row was written.
  Exec("CREATE TRIGGER policies_down BEFORE UPDATE ON notification_policies "
       "BEGIN SELECT RAISE(ABORT, 'policies down'); END");
  Reply r = Call("POST", "/channels?site=site_other",
                 R"({"name":"late","type":"webhook","storm_merge":true,"config":{"url":"http://a"}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find(R"({"error":"could not add the channel to the default notification policies: )"), 0u)
      << r.body;
  // The handler deleted the channel again, so the count is back to before.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM notification_channels"), before);
  // Two entries: only the email and system creates succeeded here; the failed create was not
  // audited.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'channel.create'"), 2);
}

TEST(ValidateWebhookConfig, Rules) {
  struct Case {
    notification::Config cfg;
    std::string want;
  } cases[] = {
      {{{"url", "  "}}, "webhook url is required"},
      {{{"url", "HTTPS://a"}}, "webhook url must start with http:// or https://"},
      {{{"url", "ftp://a"}}, "webhook url must start with http:// or https://"},
      {{{"url", "https://a"}, {"method", "post"}}, "method must be 1-16 uppercase letters"},
      {{{"url", "https://a"}, {"method", "POSTPOSTPOSTPOSTX"}}, "method must be 1-16 uppercase letters"},
      {{{"url", "https://a"}, {"method", "POST"}}, ""},
      {{{"url", "https://a"}, {"headers", R"({"X-N":1})"}}, "headers must be a JSON object of string values"},
      {{{"url", "https://a"}, {"headers", R"(["a"])"}}, "headers must be a JSON object of string values"},
      {{{"url", "https://a"}, {"headers", R"({"X N":"1"})"}}, "invalid header name: X N"},
      {{{"url", "https://a"}, {"headers", R"({"X-N":"a\r\nb"})"}}, "header value must not contain CR or LF"},
      {{{"url", "https://a"}, {"headers", R"({"X-N":"v","Y`~":"w"})"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(validateWebhookConfig(c.cfg), c.want);

  // User-info, path and query are dropped; the port stays with the host.
  EXPECT_EQ(webhookAuditDetail("https://u:p@hooks.example:8443/in/abc?token=1"), "https://hooks.example:8443");
  // An empty host gives the bare kind.
  EXPECT_EQ(webhookAuditDetail("https:///nohost"), "webhook");
}

// Tests against a real listener started here; each reply comes from the given handler.
class ChannelTestSend : public NotifyApiTest {
 protected:
  void Peer(httpserver::Handler h) {
    base::Result<std::unique_ptr<httpserver::Server>> s =
        httpserver::Server::Start(httpserver::Options{.Addr = "127.0.0.1:0"}, std::move(h));
    ASSERT_TRUE(s) << s.error().text();
    peer_ = std::move(*s);
  }
  void TearDown() override {
    // The peer is stopped before the base teardown stops the server under test.
    if (peer_) peer_->Stop(base::Context());
    NotifyApiTest::TearDown();
  }
  Reply Test(const std::string& url) {
    // The url is pasted into the JSON unescaped, so it must hold no quotes.
    return Call("POST", "/channels/test", R"({"type":"webhook","config":{"url":")" + url + R"("}})");
  }
  std::unique_ptr<httpserver::Server> peer_;
  // Atomic because the peer's handler runs on its listener thread while the test reads the count.
  std::atomic<int> hits_{0};
};

TEST_F(ChannelTestSend, Outcomes) {
  Peer([this](ResponseWriter& w, httpserver::Request& r) {
    hits_++;
    if (r.Path == "/fail") {
      w.WriteHeader(500);
      (void)w.Write("down");
    } else if (r.Path == "/loop") {
      w.Header().Set("Location", "/loop");
      w.WriteHeader(302);
    } else if (r.Path == "/other-scheme") {
      w.Header().Set("Location", "ftp://127.0.0.1/x");
      w.WriteHeader(302);
    } else {
      w.WriteHeader(204);
    }
  });
  const std::string base = "http://" + peer_->Addr();

  // The token in the query reaches the peer, but the audit detail keeps only scheme, host and
  // port.
  Reply r = Test(base + "/ok?token=t");
  EXPECT_EQ(r.body, "{\"ok\":true,\"status_code\":204,\"body\":\"\"}\n");
  EXPECT_EQ(QueryText("SELECT target || '|' || detail FROM audit_log WHERE action = 'channel.test'"),
            "webhook|" + base);

  r = Test(base + "/fail");
  // A reply of 500 is still a delivery: ok is false and the peer's body is passed back.
  EXPECT_EQ(r.body, "{\"ok\":false,\"status_code\":500,\"body\":\"down\"}\n");

  hits_ = 0;
  r = Test(base + "/loop");
  EXPECT_EQ(Member(r.body, "ok"), "false");
  EXPECT_EQ(Member(r.body, "status_code"), "0");
  EXPECT_NE(r.body.find("stopped after 5 redirects"), std::string::npos) << r.body;
  // Six hits: the first request and five redirects; the sixth redirect is not followed, and
  // status_code stays 0 since no final reply is kept.
  EXPECT_EQ(hits_.load(), 6);  // the first request and five redirects

  r = Test(base + "/other-scheme");
  EXPECT_EQ(Member(r.body, "ok"), "false");
  // A redirect to a non-http scheme is refused by the client instead of being followed.
  EXPECT_NE(r.body.find("unsupported protocol scheme"), std::string::npos) << r.body;

  // Nobody listening.
  const std::string gone = base;
  peer_->Stop(base::Context());
  peer_.reset();
  // A refused connection gives status 0 and an error member, while the endpoint itself still
  // answers 200.
  r = Test(gone + "/ok");
  EXPECT_EQ(Member(r.body, "ok"), "false");
  EXPECT_EQ(Member(r.body, "status_code"), "0");
  EXPECT_NE(Member(r.body, "error"), "<absent>");
}

TEST_F(ChannelTestSend, Refusals) {
  Reply r = Call("POST", "/channels",
                 R"({"name":"hook","type":"webhook","storm_merge":true,"config":{"url":"http://127.0.0.1:1/x?k=v"}})");
  const std::string hook = Member(r.body, "id");
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"type":"email","config":{}})", 400, "channel type email cannot be tested"},
      {R"({"type":"system"})", 400, "channel type system cannot be tested"},
      {R"({"type":"telegram","channel_id":")" + hook + R"(","config":{}})", 400, "channel type mismatch"},
      {R"({"type":"webhook","channel_id":"nope","config":{}})", 404, "channel not found"},
      {R"({"type":"webhook","config":{"url":"file:///etc/passwd"}})", 400,
       "webhook url must start with http:// or https://"},
      {"[", 400, "invalid body"},
  };
  for (const Case& c : cases) {
    r = Call("POST", "/channels/test", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, Err(c.error)) << c.body;
  }
  // The masked url of a stored channel is put back for the test: the send reaches its address
  // (nobody listens on port 1), and the audit entry keeps only scheme and host.
  r = Call("POST", "/channels/test",
           R"({"type":"webhook","channel_id":")" + hook + R"(","config":{"url":")" + kMask + R"("}})");
  EXPECT_EQ(r.status, 200) << r.body;
  // Status 0 shows the send went to the stored address on port 1, where nobody answered.
  EXPECT_EQ(Member(r.body, "status_code"), "0");
  EXPECT_EQ(QueryText("SELECT detail FROM audit_log WHERE action = 'channel.test'"), "http://127.0.0.1:1");
}

TEST_F(NotifyApiTest, DeleteChannel) {
  Reply r = Call("POST", "/channels", R"({"name":"toast","type":"system","storm_merge":true})");
  const std::string id = Member(r.body, "id");
  // The handler answers ok whenever Delete reports no error; a repeat delete of the same id is
  // expected to do the same.
  EXPECT_EQ(Call("DELETE", "/channels/" + id).body, "{\"ok\":true}\n");
  EXPECT_EQ(Call("DELETE", "/channels/" + id).body, "{\"ok\":true}\n");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM notification_channels"), 0);
  // Policies still name it.
  EXPECT_NE(QueryText("SELECT channel_ids FROM notification_policies WHERE scope_kind = 'site'").value_or("").find(id),
            std::string::npos);
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
