/*
 * Drives the API router end to end through the ApiTest fixture. Each test adjusts the fixture's
 * deps_, calls Start to serve them, then sends requests with Do and checks the Reply's status,
 * body and headers. The first suite covers route matching and fallback, the session gate, body
 * decoding and reply encoding, cross-site and host checks, development CORS and the package's
 * lookup tables. The second suite calls siteParam and cookieVal directly on a bare
 * httpserver::Request, with no server. Login returns a session token that Cookie turns into a
 * request header.
 */
#include <cmath>

#include "server-core/api/testing_fixture_test.h"

namespace quorvin::servercore::api::testing {
namespace {

TEST_F(ApiTest, RoutesAndFallback) {
  deps_.SPA = [](ResponseWriter& w, httpserver::Request& r) {
    w.WriteHeader(200);
    (void)w.Write("console " + r.Path);
  };
  Start();

  // Routes are registered relative to /api/v1, so the table's "/healthz" answers here, with a JSON
  // body and a JSON content type.
  Reply r = Do("GET", "/api/v1/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  // An unmatched API path never reaches the console.
  for (const char* path : {"/api/v1/nope", "/api/v1/agents/", "/api/v1", "/api/v1/agents/a/b/c"}) {
    // These have a trailing empty segment, no registered route, only the bare prefix, or too many
    // segments; each gets the plain-text 404 rather than a JSON error or the console.
    r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  r = Do("GET", "/incidents?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console /incidents");

  // A path that matches a route under another method gets 405 with an empty body, and Allow lists
  // every method registered for that path; /agents has only GET.
  r = Do("PUT", "/api/v1/agents");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "GET");
  EXPECT_EQ(r.body, "");
  r = Do("PATCH", "/api/v1/agents/a1");
  EXPECT_EQ(r.status, 405);
  // The methods appear in the route table's order, not sorted.
  EXPECT_EQ(r.Header("Allow"), "GET, PUT, DELETE");

  // The agent link is public; an exception in a handler is a 500 and the server carries on.
  r = Do("GET", "/api/v1/agent/ws");
  // 299 is the status the fixture's agent handler writes, reached without any cookie because
  // /agent/ws is public.
  EXPECT_EQ(r.status, 299);
  // The X-Throw header makes that handler throw; the router answers with an empty 500, and the
  // healthz request after it is still served.
  r = Do("GET", "/api/v1/agent/ws", {{"X-Throw", "1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Do("GET", "/api/v1/healthz").status, 200);

  std::string token = Login();
  ASSERT_FALSE(token.empty());
  // An escaped "/" stays inside its path parameter.
  r = Do("GET", "/api/v1/agents/a%2Fb/permissions", {Cookie(token)});
  // %2F does not split the path: the request matches /agents/{id}/permissions with one id, and the
  // handler's own JSON not-found reply comes back instead of the router's plain 404.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"agent not found\"}\n");
  // Without the cookie, a guarded route answers 401 even though a session exists.
  EXPECT_EQ(Do("GET", "/api/v1/quota").status, 401);
}

// With no SPA handler in Deps, a path outside the API is a 404 rather than a console page.
TEST_F(ApiTest, WithoutConsoleFilesOtherPathsAre404) {
  Start();
  Reply r = Do("GET", "/index.html");
  EXPECT_EQ(r.status, 404);
}

// Every route must have a handler, and the public and guarded counts must be updated whenever a
// route is added or removed.
TEST_F(ApiTest, RouteTableIsComplete) {
  size_t guarded = 0, public_routes = 0;
  for (const Route& r : routes()) {
    EXPECT_NE(r.handler, nullptr) << r.method << " " << r.path << " has no handler";
    (r.guarded ? guarded : public_routes)++;
  }
  // Four public routes plus the logout, which answers without a session as well.
  EXPECT_EQ(public_routes, 5u);
  EXPECT_EQ(guarded, 101u);
}

// Router yields a falsy result when either the Fault service or the AgentWS hub is missing; each
// is cleared on a fresh copy of deps_.
TEST_F(ApiTest, RouterNeedsTheFaultServiceAndTheHub) {
  Deps d = deps_;
  d.Fault = nullptr;
  EXPECT_FALSE(Router(d));
  d = deps_;
  d.AgentWS = nullptr;
  EXPECT_FALSE(Router(d));
}

TEST_F(ApiTest, SessionGate) {
  Start();
  const std::string good = Login();
  ASSERT_FALSE(good.empty());

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string c = kSessionCookie;
  // Only the first occurrence of the session cookie counts, whether a later one is in the same
  // header line or in a second Cookie line; other cookies before it are skipped.
  const Case cases[] = {
      {"no cookie", {}, 401},
      {"unknown token", {{"Cookie", c + "=nope"}}, 401},
      {"empty token", {{"Cookie", c + "="}}, 401},
      {"valid", {{"Cookie", "other=1; " + c + "=" + good}}, 200},
      {"first of two cookies is valid", {{"Cookie", c + "=" + good + "; " + c + "=nope"}}, 200},
      {"first of two cookies is unknown", {{"Cookie", c + "=nope; " + c + "=" + good}}, 401},
      {"first of two header lines wins", {{"Cookie", c + "=nope"}, {"Cookie", c + "=" + good}}, 401},
  };
  for (const Case& tc : cases) {
    Reply r = Do("GET", "/api/v1/auth/me", tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    // Every refusal by the gate carries the same JSON body, whatever the reason.
    if (tc.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"login required\"}\n") << tc.name;
    }
  }
  // The gate runs before the handler's own checks.
  EXPECT_EQ(Do("POST", "/api/v1/auth/password", {}, "not json").status, 401);

  // An expired session is refused and its row removed.
  now_ = now_.Add(base::time::Hour * 24 * 8);
  // Eight days after login lies past the session's expiry: the gate refuses the token and deletes
  // its row, leaving the table empty.
  EXPECT_EQ(Do("GET", "/api/v1/auth/me", {Cookie(good)}).status, 401);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 0);
}

// A failing session lookup is treated as no session: 401 with the usual body, not a 500.
TEST_F(ApiTest, GateAnswers401WhenTheDatabaseFails) {
  Start();
  const std::string good = Login();
  ASSERT_FALSE(good.empty());
  // Every query of the session check now fails.
  Exec("DROP TABLE sessions");
  Reply r = Do("GET", "/api/v1/auth/me", {Cookie(good)});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"login required\"}\n");
}

// A handler of this package's kind, served directly: decodes a body capped or strictly and
// writes an audit entry as the session's user.
struct Probe {
  std::string name;
  // Maps the JSON key "name" to the field, so in strict mode any other key is refused.
  static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("name", &Probe::name)); }
};

TEST_F(ApiTest, BodiesRepliesAndAuditActor) {
  Deps d = deps_;
  Serve([&d](ResponseWriter& w, httpserver::Request& hr) {
    // A cap of 24 bytes, with strictness chosen by path, lets one handler exercise both decoding
    // modes.
    Req r{.http = hr, .body_cap = 24, .strict = hr.Path == "/strict"};
    if (hr.Path == "/nan") {
      // NaN has no JSON form, so encoding fails and writeJSON answers 500 instead of the 200 asked
      // for.
      writeJSON(w, 200, std::vector<double>{std::nan("")});
      return;
    }
    if (hr.Path == "/null") {
      writeJSONNull(w, 200);
      return;
    }
    if (hr.Path == "/audit") {
      if (!d.requireSession(w, r)) return;
      d.audit(r, "probe.run", "t1", "<d>");
      writeJSON(w, 200, OKReply{});
      return;
    }
    Probe p;
    // The decode error's text becomes the error body, which the cases below compare.
    if (Error e = decodeBody(r, p)) {
      writeError(w, 400, e.text());
      return;
    }
    writeJSON(w, 200, Probe{p.name + "<&>"});
  });

  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string reply;
  };
  // Capped mode ignores text after the first value and unknown fields. Strict mode rejects both
  // but allows trailing white space. The 27-byte body exceeds the 24-byte cap in both modes, and
  // an empty body yields EOF.
  const Case cases[] = {
      {"/capped", R"({"name":"a"} trailing)", 200, "{\"name\":\"a\\u003c\\u0026\\u003e\"}\n"},
      {"/capped", R"({"name":"a","x":1})", 200, "{\"name\":\"a\\u003c\\u0026\\u003e\"}\n"},
      {"/capped", R"({"name":"abcdefghijklmnop"})", 400, ""},  // 27 bytes: cut at 24
      {"/capped", "", 400, "{\"error\":\"EOF\"}\n"},
      {"/strict", R"({"name":"a"} trailing)", 400, ""},
      {"/strict", R"({"name":"a"} {})", 400, "{\"error\":\"multiple JSON values\"}\n"},
      {"/strict", R"({"name":"a","x":1})", 400, ""},
      {"/strict", R"({"name":"a"}   )", 200, "{\"name\":\"a\\u003c\\u0026\\u003e\"}\n"},
      {"/strict", R"({"name":"abcdefghijklmnop"})", 400, "{\"error\":\"http: request body too large\"}\n"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", c.path, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
    }
  }

  Reply r = Do("GET", "/nan");
  EXPECT_EQ(r.status, 500);
  // Encode failures are reported with an "encode response: " prefix on the error text.
  EXPECT_NE(r.body.find("\"error\":\"encode response: "), std::string::npos) << r.body;
  // writeJSONNull writes the literal null with the trailing newline every JSON reply carries.
  EXPECT_EQ(Do("GET", "/null").body, "null\n");

  // bob's session is made through identity_ rather than Login, so the actor recorded must come
  // from the cookie's session.
  AddUser("bob", "bob-password-1");
  base::Result<identity::LoginResult> bob = identity_->LoginSession(ctx_, "bob", "bob-password-1");
  ASSERT_TRUE(bob);
  // requireSession writes the 401 itself and returns false, so the handler just returns.
  EXPECT_EQ(Do("GET", "/audit").status, 401);
  EXPECT_EQ(Do("GET", "/audit", {Cookie(bob->Token)}).status, 200);
  EXPECT_EQ(QueryText("SELECT actor || ' ' || action || ' ' || target || ' ' || detail FROM audit_log"),
            "bob probe.run t1 <d>");
}

TEST_F(ApiTest, CrossSiteRequests) {
  deps_.SPA = [](ResponseWriter& w, httpserver::Request&) { w.WriteHeader(200); };
  Start();
  // The console base URL has a trailing slash; the origin and host derived from it are still
  // accepted below without that slash.
  ASSERT_TRUE(settings_->Set(ctx_, settings::kConsoleBaseURL, "https://console.example:8443/").ok());
  // Keeps the leading colon, e.g. ":8080", so Host values can be built on the server's real port.
  const std::string port = addr_.substr(addr_.rfind(':'));

  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // POSTs are refused with 403 when Origin names another site or is null, or when Sec-Fetch-Site
  // is cross-site or same-site; a request with neither header passes. The guarded PUT gets 403,
  // not 401, so this check runs before the session gate. GET is not origin-checked. A foreign Host
  // is refused on every path, the console included, except enrolment, which skips both checks and
  // fails with its own 400.
  const Case cases[] = {
      {"foreign origin", "POST", "/api/v1/auth/logout", {{"Origin", "https://evil.example"}}, 403},
      {"origin null", "POST", "/api/v1/auth/logout", {{"Origin", "null"}}, 403},
      {"own origin", "POST", "/api/v1/auth/logout", {{"Origin", Origin()}}, 200},
      {"configured console origin", "POST", "/api/v1/auth/logout", {{"Origin", "https://console.example:8443"}}, 200},
      {"no headers at all", "POST", "/api/v1/auth/logout", {}, 200},
      {"fetch cross-site", "POST", "/api/v1/auth/logout", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"fetch same-site", "POST", "/api/v1/auth/logout", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"fetch same-origin", "POST", "/api/v1/auth/logout", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"fetch none", "POST", "/api/v1/auth/logout", {{"Sec-Fetch-Site", "none"}}, 200},
      {"login from elsewhere", "POST", "/api/v1/auth/login", {{"Origin", "https://evil.example"}}, 403},
      {"guarded change before the gate", "PUT", "/api/v1/settings", {{"Origin", "https://evil.example"}}, 403},
      {"GET untouched", "GET", "/api/v1/healthz", {{"Origin", "https://evil.example"}}, 200},
      {"enrolment keeps its rules", "POST", "/api/v1/enroll", {{"Origin", "https://evil.example"}}, 400},
      {"rebinding host", "GET", "/api/v1/healthz", {{"Host", "evil.example" + port}}, 403},
      {"rebinding host on the console", "GET", "/", {{"Host", "evil.example" + port}}, 403},
      {"localhost", "GET", "/api/v1/healthz", {{"Host", "LocalHost" + port}}, 200},
      {"configured console host", "GET", "/api/v1/healthz", {{"Host", "console.example:8443"}}, 200},
      {"enrolment under any host", "POST", "/api/v1/enroll", {{"Host", "evil.example" + port}}, 400},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
}

TEST_F(ApiTest, DevelopmentCORS) {
  deps_.Dev = true;
  // The configured origin has a trailing slash, yet an Origin header without it is matched.
  deps_.DevOrigins = {"http://localhost:5173/"};
  Start();
  // A preflight is answered with 204 even for a path that has no route.
  Reply r = Do("OPTIONS", "/api/v1/does-not-exist", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Accept, Authorization");

  // Only configured origins are reflected, and they may change things.
  r = Do("OPTIONS", "/api/v1/agents", {{"Origin", "https://evil.example"}});
  // An unknown origin still gets 204 but no Allow-Origin header, so a browser will not send the
  // real request.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  // A preflight without an Origin header reflects nothing.
  EXPECT_EQ(Do("OPTIONS", "/api/v1/agents").Header("Access-Control-Allow-Origin"), "");
  // A configured development origin also passes the origin check on a state-changing request.
  EXPECT_EQ(Do("POST", "/api/v1/auth/logout", {{"Origin", "http://localhost:5173"}}).status, 200);

  // Never on the desktop.
  deps_.Desktop = true;
  // Restarting with Desktop set turns development CORS off: OPTIONS falls through to routing and
  // gets 405, and the same origin is now refused.
  Start();
  r = Do("OPTIONS", "/api/v1/agents", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(Do("POST", "/api/v1/auth/logout", {{"Origin", "http://localhost:5173"}}).status, 403);
}

TEST_F(ApiTest, PackageTables) {
  // The sizes are pinned, so these numbers change together with the tables; dnsRecordTypes accepts
  // an empty type.
  EXPECT_EQ(knownSettingKeys().size(), 25u);
  EXPECT_TRUE(knownSettingKeys().contains("update_notice_disabled"));
  EXPECT_TRUE(dnsRecordTypes().contains(""));
  EXPECT_EQ(hostSnapshotScopes().size(), 8u);
  // 65 characters is too long for serverNamePattern.
  const std::string long_name(65, 'a');
  struct Case {
    const std::regex& re;
    const char* value;
    bool match;
  };
  const Case cases[] = {
      {schemeURLPattern(), "https://x", true},    {schemeURLPattern(), "x:80", false},
      {schemeOpaquePattern(), "mailto:a", true},  {schemeOpaquePattern(), "host:8080", false},
      {methodTokenPattern(), "POST", true},       {methodTokenPattern(), "post", false},
      {methodTokenPattern(), "POST\n", false},    {serverNamePattern(), "home-2", true},
      {serverNamePattern(), "-home", false},      {serverNamePattern(), long_name.c_str(), false},
      {headerNamePattern(), "X-Token_`|~", true}, {headerNamePattern(), "X Token", false},
  };
  // "POST\n" failing shows that matches requires the whole value to fit the pattern.
  for (const Case& c : cases) EXPECT_EQ(matches(c.re, c.value), c.match) << c.value;
}

}  // namespace
}  // namespace quorvin::servercore::api::testing

namespace quorvin::servercore::api::testing {
namespace {

// An absent or empty site falls back to site_default; when site repeats, the first value wins, and
// the value is percent-decoded.
TEST(RequestPartsTest, SiteParamAndCookieVal) {
  struct Case {
    const char* query;
    const char* site;
  };
  const Case cases[] = {
      {"", "site_default"}, {"site=", "site_default"}, {"site=s1&site=s2", "s1"}, {"x=1&site=a%20b", "a b"},
  };
  for (const Case& c : cases) {
    httpserver::Request hr;
    hr.RawQuery = c.query;
    Req r{.http = hr};
    EXPECT_EQ(siteParam(r), c.site) << c.query;
  }
  // cookieVal searches the Cookie lines in order and returns the first match with surrounding
  // double quotes removed; an unknown or empty name gives an empty string.
  httpserver::Request hr;
  hr.Header.Add("Cookie", "a=1; quorvin_session=\"t1\"; quorvin_session=t2");
  hr.Header.Add("Cookie", "b=2");
  EXPECT_EQ(cookieVal(hr, "quorvin_session"), "t1");
  EXPECT_EQ(cookieVal(hr, "b"), "2");
  EXPECT_EQ(cookieVal(hr, "c"), "");
  EXPECT_EQ(cookieVal(hr, ""), "");
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
