// What requests the API takes: every route that reads a body, sent the body exactly as the
// route's own documentation shapes it (member names, nesting, types), must take it; the listener
// refuses a body over the route's cap before reading it; a Host must name this listener.
#include "base/crypto/crypto.h"
#include "server-core/api/endpoints_fixture_test.h"
#include "server-core/api/local_agent_fake_test.h"
#include "server-core/notification/service.h"
#include "server-core/notifypolicy/service.h"
#include "server-core/registry/testing_fixture.h"
#include "server-core/store/secret.h"

namespace quorvin::servercore::api::testing {
namespace {

// Fixture for the body tests: it adds an agent, a default monitor group covering all agents, and
// an icmp and a host monitor, then wires a secret box, notification policy and channel services
// and a fake local agent into config_ and deps_. This gives each body-reading route a record or
// service to act on.
class BodiesTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // Stops when the base SetUp failed fatally, so no records are added to a half-built fixture.
    if (HasFatalFailure()) return;
    AddAgent({.id = "agent_1", .created_at = now_});
    AddMonitorGroup({.id = "g1", .name = "Default", .is_default = true, .all_agents = true});
    AddMonitor({.id = "icmp1", .group_id = "g1", .kind = "icmp", .target = "1.1.1.1"});
    AddMonitor({.id = "host1", .group_id = "g1", .kind = "host"});
    // A fixed 32-byte key; the ASSERT ends SetUp if the box refuses it.
    base::Result<store::SecretBox> box = store::SecretBox::FromKey(std::string(32, 'k'));
    ASSERT_TRUE(box);
    // box_ owns the box and config_.box only points at it, so box_ must live as long as config_ is
    // used.
    box_ = std::make_unique<store::SecretBox>(std::move(*box));
    config_.box = box_.get();
    config_.set = settings_.get();
    policies_ = std::make_unique<notifypolicy::Service>(db_.get());
    channels_ = notification::New(db_.get(), false, nullptr);
    // deps_ holds raw pointers to services owned by this fixture, which must outlive any server
    // started from deps_.
    deps_.NotifyPolicy = policies_.get();
    deps_.Notification = channels_.get();
    deps_.LocalAgent = &local_;
  }

  // The ID the reply names after prefix ("gprof_" ...), or the value of member "id".
  static std::string ID(const std::string& body, const std::string& prefix) {
    // With a prefix, the ID starts at the first quoted value beginning with it. For
    // {"profile":{"id":"gprof_ab","name":"Quake"}} and "gprof_", at lands on the quote, ++at moves
    // to 'g', and the result is "gprof_ab". An empty or absent prefix falls back to the first "id"
    // member, and "" comes back when neither is found.
    size_t at = prefix.empty() ? std::string::npos : body.find("\"" + prefix);
    if (at != std::string::npos) {
      ++at;
    } else {
      at = body.find("\"id\":\"");
      if (at == std::string::npos) return "";
      // Skips the six characters of "id":" so that at points at the value's first character.
      at += 6;
    }
    // Takes everything up to the next quote; with no closing quote, find gives npos and substr
    // takes the rest of the body.
    return body.substr(at, body.find('"', at) - at);
  }

  std::unique_ptr<store::SecretBox> box_;
  std::unique_ptr<notifypolicy::Service> policies_;
  std::unique_ptr<notification::Service> channels_;
  FakeLocalAgent local_;
};

// Sends every row in table order through the logged-in server and checks its status. It then
// checks that each router route with a nonzero body cap has a row with the same method and path.
TEST_F(BodiesTest, EveryRouteTakesItsDocumentedBody) {
  StartLoggedIn();
  {
    // The hub's connected set is only changed while holding hub_.mu.
    std::lock_guard lock(hub_.mu);
    hub_.connected.insert("agent_1");  // a snapshot is asked of a connected agent
  }
  // A fresh key pair: its public key and its signature over the nonce "n-1" go into the /enroll
  // body below.
  registry::AgentKey key;
  base::Result<std::string> token = registry_->CreateEnrollmentToken(ctx_, "site_default", "", base::time::Hour);
  ASSERT_TRUE(token);

  // Records made by earlier rows, named by later ones.
  std::map<std::string, std::string> ids;
  // One request of the table: the expected status, and optionally a reply ID to keep and the exact
  // refusal text.
  struct Row {
    std::string method;
    std::string path;  // "{x}" is replaced by ids["x"]
    std::string body;
    int status;
    std::string keep;    // when set, the reply's ID is kept under this name
    std::string prefix;  // the ID's prefix in the reply ("" for the member id)
    // For a refusal on the merits (the body was understood): the refusal's text.
    std::string refusal = "";
  };
  // Rows run in order, so a row that keeps an ID must come before every row that names it; a
  // placeholder with no ID yet is sent as the literal "{x}".
  const std::vector<Row> rows = {
      // Console authentication and enrolment.
      {"POST", "/auth/login", R"({"username":"admin","password":"correct horse"})", 200, "", ""},
      {"POST", "/enroll",
       R"({"schema_version":)" + std::to_string(protocol::telemetry::kSchemaVersion) + R"(,"enrollment_token":")" +
           *token + R"(","public_key":")" + base::crypto::Base64Std(key.Public()) +
           R"(","nonce":"n-1","signature":")" + base::crypto::Base64Std(key.Sign("n-1")) +
           R"(","hostname":"pc-9","platform":"linux","agent_version":"1.2.3","permissions":{"supported":["probe.icmp"],)"
           R"("granted":["probe.icmp"],"effective":["probe.icmp"],"source":"default","policy_hash":")" +
           std::string(64, 'a') + R"(","unsupported_reasons":{"probe.http":"owned_by_another_server"}}})",
       200, "", ""},
      // Agents and enrolment tokens.
      {"PUT", "/agents/agent_1", R"({"display_name":"Front desk","connectivity_alerts_muted":true})", 200, "", ""},
      {"POST", "/agents/agent_1/snapshot", R"({"scopes":["host.process.basic.read"]})", 200, "", ""},
      {"POST", "/enrollment-tokens", R"({"site_id":"site_default","note":"lab","ttl_minutes":5})", 200, "", ""},
      // Targets, agent groups and monitor groups.
      {"PUT", "/sites/site_default/targets",
       R"({"targets":[{"id":"icmp1","kind":"icmp","name":"dns","target":"1.1.1.1","enabled":true},)"
       R"({"id":"host1","kind":"host","target":"host"}]})",
       200, "", ""},
      {"POST", "/sites/site_default/agent-groups", R"({"name":"Office"})", 200, "agroup", ""},
      {"PUT", "/agent-groups/{agroup}", R"({"name":"Office 2","agent_ids":["agent_1"]})", 200, "", ""},
      {"POST", "/sites/site_default/monitor-groups",
       R"({"name":"Edge","merge_enabled":true,"all_agents":false,"agent_group_ids":[]})", 200, "mgroup", ""},
      {"PUT", "/monitor-groups/{mgroup}", R"({"name":"Edge 2","merge_enabled":false,"all_agents":true,"agent_group_ids":[]})",
       200, "", ""},
      // Clean-up.
      {"POST", "/sites/site_default/cleanup/preview",
       R"({"mode":"selection","items":[{"agent_id":"agent_1","monitor_id":"icmp1","kind":"icmp","target":"1.1.1.1"}],)"
       R"("from_ts":0,"to_ts":0,"allow_live":true})",
       400, "", "", "unknown series: agent_1/icmp1/icmp/1.1.1.1"},
      {"POST", "/sites/site_default/cleanup/jobs",
       R"({"mode":"orphans","items":[],"from_ts":0,"to_ts":0,"allow_live":false,"client_token":"c-1"})", 400, "", "",
       "no series selected"},
      // Detection.
      {"PATCH", "/targets/icmp1/detection-settings",
       R"({"profile":"custom","fail_rounds":4,"recover_rounds":3,"icmp_loss_pct":20.5,"smart_enabled":true,)"
       R"("smart_sensitivity":"loose"})",
       200, "", ""},
      {"PATCH", "/targets/host1/host-detection",
       R"({"cpu":{"enabled":true,"pct":91,"duration_s":120},"mem":{"enabled":true,"pct":90,"duration_s":60},)"
       R"("load":{"enabled":true,"per_core":2.5,"duration_s":60},)"
       R"("net":{"enabled":true,"rx_mbps":100,"tx_mbps":null,"duration_s":60},"disk":{"enabled":true,"pct":95}})",
       200, "", ""},
      // Settings and the dashboard.
      {"PUT", "/settings", R"({"diag_enabled":"1","console_base_url":""})", 200, "", ""},
      {"PUT", "/dashboard-layout",
       R"({"version":2,"cards":[{"id":"m-1","type":"monitor-target","visible":true,"size":"wide","target_id":"icmp1"}]})",
       200, "", ""},
      // Notification policies and channels.
      {"POST", "/channels", R"({"name":"Hook","type":"webhook","config":{"url":"https://hooks.example/x"},"storm_merge":true})",
       200, "channel", ""},
      {"PUT", "/channels/{channel}",
       R"({"name":"Hook 2","enabled":true,"storm_merge":false,"config":{"url":"https://hooks.example/y"}})", 200, "", ""},
      // The sample goes nowhere (a closed port on this machine): the answer reports the failed delivery.
      {"POST", "/channels/test", R"({"type":"webhook","channel_id":"{channel}","config":{"url":"http://127.0.0.1:9/hook"}})",
       200, "", ""},
      {"POST", "/sites/site_default/notification-policies",
       R"({"name":"Edge alerts","scope_kind":"group","scope_id":"{mgroup}","enabled":true,"min_severity":"warn",)"
       R"("warn_delay_sec":60,"critical_delay_sec":0,"notify_recovery":true,"channel_ids":["{channel}"]})",
       200, "policy", ""},
      {"PATCH", "/notification-policies/{policy}",
       R"({"name":"Edge alerts 2","enabled":false,"min_severity":"critical","warn_delay_sec":30,)"
       R"("critical_delay_sec":10,"notify_recovery":false,"channel_ids":[]})",
       200, "", ""},
      // Games.
      {"POST", "/sites/site_default/game-profiles",
       R"({"name":"Quake","exe":["quake.exe"],"target_fps":120,"tier":"base","monitor_ids":["icmp1"]})", 200,
       "gprofile", "gprof_"},
      {"PUT", "/game-profiles/{gprofile}",
       R"({"name":"Quake II","exe":["q2.exe"],"target_fps":null,"tier":"base","monitor_ids":[]})", 200, "", ""},
      {"PUT", "/sites/site_default/game-collection", R"({"record_unmatched":true})", 200, "", ""},
      // Issues.
      {"POST", "/issues/mark-read", R"({"ids":["nope"]})", 200, "", ""},
      // Egress proxies.
      {"POST", "/sites/site_default/proxies",
       R"({"name":"Relay","type":"socks5","enabled":true,"host":"relay.example","port":1080,"username":"u",)"
       R"("password":"p","dns_mode":"remote","connect_timeout_ms":3000})",
       200, "proxy", "prx_"},
      {"PUT", "/proxies/{proxy}",
       R"({"name":"Tunnel","type":"wireguard","enabled":false,"wg_private_key":"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=",)"
       R"("wg_peer_public_key":"cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHA=","wg_preshared_key":"","wg_endpoint":"vpn.example:51820","wg_allowed_ips":"0.0.0.0/0",)"
           R"("wg_local_addrs":"10.8.0.2/32","wg_dns":"10.8.0.1","wg_mtu":1420,"wg_keepalive_seconds":25})",
       200, "", ""},
      // The desktop's further servers.
      {"POST", "/local-agent/servers",
       R"({"name":"lab","url":"https://lab.example","enroll_token":"t-1","tls_insecure":false,"permissions":["probe.icmp"]})",
       200, "", ""},
      {"PUT", "/local-agent/servers/lab/permissions", R"({"permissions":["probe.icmp","probe.http"]})", 200, "", ""},
      // Onboarding.
      {"PUT", "/onboarding",
       R"({"version":1,"status":"in_progress","step":"monitors","regions":["eu"],"banner_dismissed":false})", 200, "",
       ""},
      // Last: the password changes.
      {"POST", "/auth/password", R"({"old_password":"correct horse","new_password":"a longer battery staple 9"})", 200,
       "", ""},
  };
  // Replaces every occurrence of each known "{k}". For example, "/agent-groups/{agroup}" with
  // ids["agroup"] = "ag_7" becomes "/agent-groups/ag_7". The inner loop repeats find, so a body
  // naming {channel} twice gets both replaced.
  auto fill = [&](std::string s) {
    for (const auto& [k, v] : ids) {
      for (size_t at; (at = s.find("{" + k + "}")) != std::string::npos;) s.replace(at, k.size() + 2, v);
    }
    return s;
  };
  // Holds "METHOD template" keys built from the unfilled row path, so they can be compared with
  // route templates after the parameters are rewritten.
  std::set<std::string> covered;
  for (const Row& row : rows) {
    const std::string path = fill(row.path);
    SCOPED_TRACE(row.method + " " + path);
    // Notification-policy and monitor-group paths get a site query; coverage still uses row.path,
    // so the query never affects the comparison.
    const std::string target = path.starts_with("/notification-policies/") || path.starts_with("/monitor-groups/")
                                   ? path + "?site=site_default"
                                   : path;
    // /enroll and /auth/login go through Do with no extra headers and the full /api/v1 path; every
    // other row goes through Api with the path after the prefix.
    Reply r = row.path == "/enroll" || row.path == "/auth/login"
                  ? Do(row.method, "/api/v1" + target, {}, fill(row.body))
                  : Api(row.method, target, fill(row.body));
    EXPECT_EQ(r.status, row.status) << r.body;
    // The refusal is compared as the whole body, including the closing newline.
    if (!row.refusal.empty()) EXPECT_EQ(r.body, "{\"error\":\"" + row.refusal + "\"}\n");
    if (!row.keep.empty()) {
      // Kept IDs are used by later rows; an empty ID fails here rather than producing a confusing
      // path later.
      ids[row.keep] = ID(r.body, row.prefix);
      EXPECT_FALSE(ids[row.keep].empty()) << r.body;
    }
    covered.insert(row.method + " " + row.path);
  }

  // The table names every route of the router that reads a body.
  for (const Route& route : routes()) {
    // A cap of zero marks a route that reads no body, so it needs no row.
    if (route.body_cap == 0) continue;
    std::string path = route.path;
    // Maps each route template's leading parameter to the form the rows use. The match is by
    // prefix, so "/local-agent/servers/{name}/permissions" becomes
    // "/local-agent/servers/lab/permissions" and "/sites/{id}/proxies" becomes
    // "/sites/site_default/proxies".
    static const std::pair<std::string, std::string> kParams[] = {
        {"/agents/{id}", "/agents/agent_1"},
        {"/agent-groups/{id}", "/agent-groups/{agroup}"},
        {"/monitor-groups/{id}", "/monitor-groups/{mgroup}"},
        {"/sites/{id}", "/sites/site_default"},
        {"/targets/{id}/detection-settings", "/targets/icmp1/detection-settings"},
        {"/targets/{id}/host-detection", "/targets/host1/host-detection"},
        {"/notification-policies/{id}", "/notification-policies/{policy}"},
        {"/channels/{id}", "/channels/{channel}"},
        {"/game-profiles/{id}", "/game-profiles/{gprofile}"},
        {"/proxies/{id}", "/proxies/{proxy}"},
        {"/local-agent/servers/{name}", "/local-agent/servers/lab"},
    };
    for (const auto& [from, to] : kParams)
      if (path.starts_with(from)) path = to + path.substr(from.size());
    // A failure names the route's method and template when no row sent that route.
    EXPECT_TRUE(covered.contains(std::string(route.method) + " " + path)) << route.method << " " << route.path;
  }
}

// Checks the limit given for each method and path: a body-reading route gets its own cap (1 << 20
// is 1 MiB, 8 << 10 is 8192, 32 << 10 is 32768). Routes that read no body, unknown API routes and
// non-API paths all get 64 KiB.
TEST(RequestBodyLimit, TheRouteCapOrASmallLimit) {
  struct Case {
    std::string method, path;
    size_t limit;
  };
  const Case cases[] = {
      {"POST", "/api/v1/auth/login", 4096},
      {"POST", "/api/v1/enroll", 1 << 20},
      {"PUT", "/api/v1/sites/site_default/targets", 1 << 20},
      {"PUT", "/api/v1/settings", 8 << 10},
      {"PUT", "/api/v1/dashboard-layout", 32 << 10},
      {"POST", "/api/v1/channels/test", 32 << 10},
      {"PUT", "/api/v1/channels/ch_1", 32 << 10},
      {"PUT", "/api/v1/local-agent/servers/lab/permissions", 8 << 10},
      {"PUT", "/api/v1/onboarding", 4096},
      // No body is read: a small one passes, nothing more.
      {"GET", "/api/v1/healthz", 64 << 10},
      {"POST", "/api/v1/auth/logout", 64 << 10},
      {"GET", "/api/v1/no-such-route", 64 << 10},
      {"GET", "/index.html", 64 << 10},
  };
  for (const Case& c : cases) {
    // RawPath and Path are set alike because none of these paths holds an escape.
    httpserver::Request r;
    r.Method = c.method;
    r.RawPath = c.path;
    r.Path = c.path;
    EXPECT_EQ(RequestBodyLimit(r), c.limit) << c.method << " " << c.path;
  }
}

// Starts a real listener with RequestBodyLimit as its body limit, then announces a body far over
// the login cap of 4096 bytes.
TEST_F(BodiesTest, ALoginBodyOverItsCapIsRefusedBeforeItIsRead) {
  base::Result<httpserver::Handler> h = Router(deps_);
  ASSERT_TRUE(h);
  auto s = httpserver::Server::Start(httpserver::Options{.Addr = "127.0.0.1:0", .BodyLimit = RequestBodyLimit},
                                     std::move(*h));
  ASSERT_TRUE(s) << s.error().text();
  // Send and Login use server_ and addr_, so both are set before the raw request.
  server_ = std::move(*s);
  addr_ = server_->Addr();
  // A 32 MiB body announced, 5,000 bytes of it sent: the answer does not wait for the rest.
  Reply r = Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: " + addr_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: 33554432\r\n\r\n" + std::string(5000, ' '),
                 "127.0.0.1");
  // 33554432 is 32 × 1024 × 1024, far over 4096, so the 413 must come from the announced length,
  // since only 5000 bytes ever arrive.
  EXPECT_EQ(r.status, 413);
  // Under the cap the login goes on as before.
  EXPECT_FALSE(Login().empty());
}

// Checks which Host headers the loopback listener takes, both with and without the port, against
// the console base URL stored in settings.
TEST_F(ApiTest, AHostsPortMustBeTheListenersOwn) {
  // Without Settings in deps_, no console host could be matched and every console.example case
  // would be refused.
  deps_.Settings = settings_.get();
  ASSERT_TRUE(settings_->Set(ctx_, "console_base_url", "https://console.example:8443").ok());
  Start();
  const std::string port = addr_.substr(addr_.rfind(':'));  // ":41234"
  struct Case {
    std::string host;
    int status;
  };
  // A loopback name with another port, a bare colon, a sign, a space, a name or hex as the port is
  // refused. A console host with no port, or with its own port 8443 or this listener's port,
  // passes.
  const Case cases[] = {
      {"127.0.0.1" + port, 200},
      {"127.0.0.1", 200},
      {"localhost" + port, 200},
      {"[::1]" + port, 200},
      {"[::1]", 200},
      {"127.0.0.1" + port + ".evil.example", 403},
      {"127.0.0.1:1" + port.substr(1), 403},  // another port
      {"127.0.0.1:", 403},
      {"127.0.0.1:+80", 403},
      {"127.0.0.1: 80", 403},
      {"localhost:http", 403},
      {"127.0.0.1:0x50", 403},
      {"127.0.0.1" + port + ":1", 403},
      {"[::1]" + port + "x", 403},
      // The console's configured host, on its own port or on this listener's.
      {"console.example:8443", 200},
      {"console.example" + port, 200},
      {"console.example", 200},
      {"console.example:8444", 403},
      {"console.example:8443.evil.example", 403},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/api/v1/healthz", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.host << ": " << r.body;
    // A refusal must have exactly this body, not only the 403 status.
    if (c.status == 403) EXPECT_EQ(r.body, "{\"error\":\"host not allowed\"}\n") << c.host;
  }
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
