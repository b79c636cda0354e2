/*
 * Tests the console login, logout, password change, server-info and enrolment routes end to end
 * through the ApiTest fixture. Do sends a request and the checks cover status, exact body bytes,
 * headers and the rows left in audit_log. A test changes deps_ and then calls Start again so that
 * the handlers see the new dependencies. EnrollTest adds helpers that mint an enrolment token for
 * site_default and build a request signed with its own agent key.
 */
#include "server-core/registry/testing_fixture.h"
#include "server-core/settings/keys.h"
#include "server-core/updatecheck/service.h"
#include "server-core/api/testing_fixture_test.h"

namespace quorvin::servercore::api::testing {
namespace {

namespace errors = base::errors;

// Values are pasted in without escaping, so they must not contain quotes or backslashes.
std::string LoginBody(const std::string& user, const std::string& password) {
  return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

TEST_F(ApiTest, LoginSetsTheSessionCookie) {
  Start();
  // Member names match without regard to case; what follows the value is not read.
  Reply r = Do("POST", "/api/v1/auth/login", {},
               std::string(R"({"USERNAME":"admin","Password":")") + kAdminPassword + R"("} and more)");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"id\":\"" + admin_id_ + "\",\"username\":\"admin\"}\n");
  const std::string cookie = r.Header("Set-Cookie");
  EXPECT_EQ(cookie.substr(0, 16), "quorvin_session=");
  // The session cookie expires seven days after the fixture's clock, written as an HTTP date.
  const std::string expires = base::time::FormatHTTPDate(now_.Add(base::time::Hour * 24 * 7));
  EXPECT_NE(cookie.find("; Path=/; Expires=" + expires + "; HttpOnly; SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // The login cookie carries Expires only; Max-Age appears only in the cookie that clears it.
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
  // Login is audited with the user as actor and an empty target and detail.
  EXPECT_EQ(QueryText("SELECT actor || '|' || action || '|' || target || '|' || detail FROM audit_log"),
            "admin|auth.login||");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"empty body", "", 400, "{\"error\":\"invalid body\"}\n"},
      {"value past 4096 bytes", LoginBody("admin", kAdminPassword + std::string(4096, ' ')), 400,
       "{\"error\":\"invalid body\"}\n"},
      {"wrong password", LoginBody("admin", "wrong"), 401, "{\"error\":\"invalid credentials\"}\n"},
      {"unknown user", LoginBody("nobody", "wrong"), 401, "{\"error\":\"invalid credentials\"}\n"},
  };
  for (const Case& c : cases) {
    r = Do("POST", "/api/v1/auth/login", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    // No failed login sets a cookie.
    EXPECT_EQ(r.Header("Set-Cookie"), "") << c.name;
  }

  // Start again so that the new SecureCookie value takes effect. Secure then sits between HttpOnly
  // and SameSite.
  deps_.SecureCookie = true;
  Start();
  r = Do("POST", "/api/v1/auth/login", {}, LoginBody("admin", kAdminPassword));
  EXPECT_NE(r.Header("Set-Cookie").find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
}

TEST_F(ApiTest, FailedLoginsAreThrottled) {
  Start();
  AddUser("bob", "bob-password-1");
  // Five wrong passwords each get 401; the sixth attempt is refused with 429 and the rounded-up
  // wait.
  for (int i = 0; i < 5; i++) EXPECT_EQ(Do("POST", "/api/v1/auth/login", {}, LoginBody("admin", "wrong")).status, 401);
  Reply r = Do("POST", "/api/v1/auth/login", {}, LoginBody("admin", "wrong"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "1");
  // Locked is locked, whatever the password.
  EXPECT_EQ(Do("POST", "/api/v1/auth/login", {}, LoginBody("admin", kAdminPassword)).status, 429);
  // Another user from another address is not held up; the same user from there is.
  EXPECT_FALSE(Login("bob", "bob-password-1", "127.0.0.2").empty());
  // The admin name stays locked from a fresh address, and bob is locked from the address that
  // failed five times. The lock therefore follows both the user and the address.
  EXPECT_EQ(Do("POST", "/api/v1/auth/login", {}, LoginBody("admin", kAdminPassword), "127.0.0.2").status, 429);
  EXPECT_EQ(Do("POST", "/api/v1/auth/login", {}, LoginBody("bob", "bob-password-1")).status, 429);
}

TEST_F(ApiTest, Logout) {
  Start();
  Reply r = Do("POST", "/api/v1/auth/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The clearing cookie is exact: empty value, Max-Age=0 and no SameSite.
  EXPECT_EQ(r.Header("Set-Cookie"), "quorvin_session=; Path=/; Max-Age=0; HttpOnly");

  const std::string token = Login();
  r = Do("POST", "/api/v1/auth/logout", {Cookie(token)});
  EXPECT_EQ(r.status, 200);
  // The session is deleted on the server too: the old token no longer passes /auth/me.
  EXPECT_EQ(Do("GET", "/api/v1/auth/me", {Cookie(token)}).status, 401);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'auth.logout%'"), 0);
}

TEST_F(ApiTest, ChangePassword) {
  Start();
  const std::string mine = Login();
  // Two sessions for the same admin, to see which one survives the change.
  const std::string other = Login();
  ASSERT_FALSE(mine.empty() || other.empty());
  auto change = [&](const std::string& body) { return Do("POST", "/api/v1/auth/password", {Cookie(mine)}, body); };
  auto body = [](const std::string& old_pw, const std::string& new_pw) {
    return R"({"old_password":")" + old_pw + R"(","new_password":")" + new_pw + R"("})";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"not json", "{", 400, "{\"error\":\"invalid body\"}\n"},
      {"wrong old password, bad new one", body("wrong", "short"), 403, "{\"error\":\"invalid old password\"}\n"},
      {"seven characters", body(kAdminPassword, "1234567"), 400,
       "{\"error\":\"password does not meet policy: must be at least 8 characters\"}\n"},
      {"73 bytes", body(kAdminPassword, std::string(73, 'x')), 400,
       "{\"error\":\"password does not meet policy: must be at most 72 bytes\"}\n"},
  };
  for (const Case& c : cases) {
    Reply r = change(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // No rejected change is audited.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'auth.password_changed'"), 0);

  // Eight characters in sixteen bytes pass; the other session ends, this one stays.
  Reply r = change(body(kAdminPassword, "éééééééé"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(Do("GET", "/api/v1/auth/me", {Cookie(mine)}).status, 200);
  // The other session ended with the change while this one stayed valid.
  EXPECT_EQ(Do("GET", "/api/v1/auth/me", {Cookie(other)}).status, 401);
  EXPECT_FALSE(Login("admin", "éééééééé").empty());
  EXPECT_EQ(QueryText("SELECT actor FROM audit_log WHERE action = 'auth.password_changed'"), "admin");
}

TEST_F(ApiTest, ServerInformation) {
  deps_.ListenStatus = [](const base::Context&) {
    return ListenStatus{.EffectiveAddr = "127.0.0.1:12450", .Source = "db", .Desktop = true};
  };
  std::atomic<bool> catalogue_up{false};
  std::unique_ptr<updatecheck::Service> update = updatecheck::Service::New(updatecheck::Config{
      .InstallType = "desktop",
      .CurrentVersion = "1.4.0",
      .BaseURL = "http://catalogue.invalid",
      .Client = [&](const base::Context&, const std::string&, size_t) -> base::Result<updatecheck::Response> {
        // The catalogue fails until catalogue_up is set, to show that a failed check publishes
        // nothing.
        if (!catalogue_up) return errors::New("unreachable");
        return updatecheck::Response{200, R"({"products":[{"id":"desktop","latestTag":"1.5.0"}]})"};
      }});
  ASSERT_TRUE(update);
  deps_.Update = update.get();
  Start();
  const std::string token = Login();

  Reply r = Do("GET", "/api/v1/server-info", {Cookie(token)});
  EXPECT_EQ(r.status, 200);
  // Before any check there is no update member, local_agent is false and so left out, and nothing
  // is pending.
  EXPECT_EQ(r.body,
            R"({"os":"linux","native_notify":false,"version":"1.4.0","listen":{"effective_addr":"127.0.0.1:12450",)"
            R"("source":"db","desktop":true,"overrides_flag":false,"container":false}})"
            "\n");

  // A failed check publishes nothing; a stored address that differs is pending.
  (void)update->CheckNow(ctx_);
  ASSERT_TRUE(settings_->Set(ctx_, settings::kListenAddr, "0.0.0.0:9000").ok());
  r = Do("GET", "/api/v1/server-info", {Cookie(token)});
  EXPECT_EQ(r.body.find("\"update\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("desktop":true,"pending_addr":"0.0.0.0:9000")"), std::string::npos) << r.body;

  catalogue_up = true;
  ASSERT_TRUE(update->CheckNow(ctx_));
  // Start again for NativeNotify; the update service keeps its last successful check across the
  // restart.
  deps_.NativeNotify = true;
  Start();
  r = Do("GET", "/api/v1/server-info", {Cookie(token)});
  EXPECT_NE(r.body.find(R"("native_notify":true)"), std::string::npos) << r.body;
  // 1.5.0 against the current 1.4.0 makes update_available true.
  EXPECT_NE(r.body.find(R"("update":{"install_type":"desktop","current_version":"1.4.0","latest_version":"1.5.0",)"
                        R"("update_available":true,"product_checked":true)"),
            std::string::npos)
      << r.body;
}

class EnrollTest : public ApiTest {
 protected:
  std::string MintToken() {
    // A one-hour token for site_default; an empty string is returned if minting fails.
    base::Result<std::string> t = registry_->CreateEnrollmentToken(ctx_, "site_default", "", base::time::Hour);
    EXPECT_TRUE(t);
    return t.value_or("");
  }
  protocol::enroll::EnrollRequest Request(const std::string& token) {
    protocol::enroll::EnrollRequest req;
    req.SchemaVersion = protocol::telemetry::kSchemaVersion;
    req.EnrollmentToken = token;
    req.PublicKey.data = key_.Public();
    req.Nonce = "nonce-1";
    // The signature covers the nonce with key_, which is what the registry checks as proof of the
    // key.
    req.Signature.data = key_.Sign(req.Nonce);
    req.Hostname = "pc-1";
    req.Platform = "linux";
    req.AgentVersion = "1.2.3";
    return req;
  }
  Reply Enroll(const protocol::enroll::EnrollRequest& req) {
    base::Result<std::string> body = base::json::Marshal(req);
    EXPECT_TRUE(body);
    return Do("POST", "/api/v1/enroll", {}, body.value_or(""));
  }
  registry::AgentKey key_;
};

TEST_F(EnrollTest, Errors) {
  Start();
  protocol::enroll::EnrollRequest old_schema = Request(MintToken());
  // An unsupported schema version is an unmapped registry error, so the reply is 500 and its text
  // is not checked.
  old_schema.SchemaVersion = 4;
  protocol::enroll::EnrollRequest tampered = Request(MintToken());
  // Flipping the lowest bit of the first signature byte is enough to fail verification.
  tampered.Signature.data[0] ^= 1;

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  auto body = [](const protocol::enroll::EnrollRequest& r) { return base::json::Marshal(r).value_or(""); };
  const Case cases[] = {
      {"not json", "{", 400, "invalid enroll request"},
      {"bad base64", R"({"public_key":"***"})", 400, "invalid enroll request"},
      {"unknown token", body(Request("nope")), 401, "invalid or expired enrollment token"},
      {"old schema", body(old_schema), 500, ""},
      {"tampered signature", body(tampered), 400, "invalid signature"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", "/api/v1/enroll", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
  }
  // No failed enrolment leaves an audit row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log"), 0);

  // A registry with a quota of one agent, filled directly, so the route's next enrolment hits the
  // quota.
  registry::Service quota(db_.get(), 1, &bus_, [this] { return now_; });
  ASSERT_TRUE(quota.Enroll(ctx_, Request(MintToken())));
  deps_.Registry = &quota;
  Start();
  Reply r = Enroll(Request(MintToken()));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"agent quota reached (max_agents)\"}\n");
}

TEST_F(EnrollTest, EnrolsAndAudits) {
  Start();
  Reply r = Enroll(Request(MintToken()));
  ASSERT_EQ(r.status, 200) << r.body;
  protocol::enroll::EnrollResponse resp;
  ASSERT_TRUE(base::json::Unmarshal(r.body, resp).ok());
  EXPECT_EQ(resp.SiteID, "site_default");
  EXPECT_EQ(QueryText("SELECT actor || '|' || action || '|' || target || '|' || detail FROM audit_log"),
            resp.AgentID + "|agent.enroll|site_default|pc-1");

  // A reinstall token whose agent was revoked meanwhile.
  base::Result<std::string> reinstall = registry_->CreateReinstallToken(ctx_, resp.AgentID, base::time::Hour);
  ASSERT_TRUE(reinstall);
  // A revoked agent counts as a missing reinstall target, so the reply is 404.
  Exec("UPDATE agents SET revoked = 1");
  r = Enroll(Request(*reinstall));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"reinstall target agent no longer exists\"}\n");
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
