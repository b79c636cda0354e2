/*
 * Drives the agent, snapshot and token endpoints through the EndpointTest fixture's Api helper,
 * backed by a real registry database and host-live store. A fake hub (hub_) has its connected list
 * set by each test, and its pushes and disconnects are read back afterwards. Audits() returns the
 * audit log as "action|target|detail" lines. The delete tests check ordering twice: once with a
 * probe hub that asks the registry mid-disconnect, and once with the real agentws::Hub behind
 * HubRole while a thread keeps reconnecting.
 */
#include <thread>

#include "base/crypto/crypto.h"
#include "protocol/telemetry/schema.h"
#include "server-core/agentws/adapters.h"
#include "server-core/agentws/hub.h"
#include "server-core/api/endpoints_fixture_test.h"
#include "server-core/ingest/ingest.h"

namespace quorvin::servercore::api::testing {
namespace {

class AgentsTest : public EndpointTest {
 protected:
  // Creates the agent with the token hash of "tok-" + id, then writes the three permission lists,
  // as JSON array text, straight into its row.
  void AddAgentWithPerms(const std::string& id, const std::string& supported, const std::string& granted,
                         const std::string& effective) {
    AddAgent({.id = id, .token_hash = base::crypto::SHA256Hex("tok-" + id), .created_at = now_});
    Exec("UPDATE agents SET perm_supported = ?, perm_granted = ?, perm_effective = ? WHERE id = ?",
         {supported, granted, effective, id});
  }
};

TEST_F(AgentsTest, SnapshotRequest) {
  // Supported: basic and owner; granted and effective: basic only.
  AddAgentWithPerms("agent_1", R"(["host.process.basic.read","host.process.owner.read"])",
                    R"(["host.process.basic.read"])", R"(["host.process.basic.read"])");
  // agent_ghost counts as connected but has no row, which reaches the 404 that comes after the
  // connectivity check.
  hub_.connected = {"agent_1", "agent_ghost"};
  StartLoggedIn();

  struct Case {
    const char* name;
    std::string agent;
    std::string body;
    int status;
    std::string reply;  // exact, or "" to check separately
  };
  // Every case is either rejected or refused, so none of them may push a request to the hub.
  const Case cases[] = {
      {"no scopes", "agent_1", R"({"scopes":[]})", 400, "{\"error\":\"scopes required\"}\n"},
      {"broken body", "agent_1", R"({"scopes":)", 400, "{\"error\":\"scopes required\"}\n"},
      {"unknown scope", "agent_1", R"({"scopes":["host.process.basic.read","probe.icmp"]})", 400,
       "{\"error\":\"unknown snapshot scope: probe.icmp\"}\n"},
      {"offline", "agent_2", R"({"scopes":["host.process.basic.read"]})", 409, "{\"error\":\"agent offline\"}\n"},
      {"offline unknown", "nobody", R"({"scopes":["host.process.basic.read"]})", 409,
       "{\"error\":\"agent offline\"}\n"},
      {"connected but unknown", "agent_ghost", R"({"scopes":["host.process.basic.read"]})", 404,
       "{\"error\":\"agent not found\"}\n"},
      {"all denied", "agent_1", R"({"scopes":[" host.process.owner.read "]})", 200,
       "{\"request_id\":null,\"scopes\":[{\"scope\":\"host.process.owner.read\",\"status\":\"denied\","
       "\"reason\":\"permission_denied\"}],\"remediation\":{\"reason\":\"permission_blocked\",\"permissions_env\":"
       "\"QUORVIN_AGENT_PERMISSIONS=host.process.basic.read,host.process.owner.read\"}}\n"},
      {"all unsupported", "agent_1", R"({"scopes":["host.process.io.read"]})", 200,
       "{\"request_id\":null,\"scopes\":[{\"scope\":\"host.process.io.read\",\"status\":\"unsupported\","
       "\"reason\":\"unsupported\"}],\"remediation\":{\"reason\":\"unsupported\"}}\n"},
  };
  for (const Case& c : cases) {
    Reply r = Api("POST", "/agents/" + c.agent + "/snapshot", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // Only the two refusals audit, and their detail is the raw scope text, spaces included.
  EXPECT_EQ(Audits(),
            "snapshot.denied|agent_1| host.process.owner.read \n"
            "snapshot.denied|agent_1|host.process.io.read");
  EXPECT_TRUE(hub_.pushes.empty());

  // One collectable scope is enough; the pre-check still lists the denied one.
  Reply r = Api("POST", "/agents/agent_1/snapshot",
                R"({"scopes":["host.process.owner.read","host.process.basic.read"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Cuts the generated request ID out of the reply by its "snap_" prefix and the 41-character
  // length expected here.
  const std::string id = r.body.substr(r.body.find("snap_"), 41);
  // precheck is in sorted order, and the collected entry carries no reason key.
  EXPECT_EQ(r.body, "{\"request_id\":\"" + id +
                        "\",\"precheck\":[{\"scope\":\"host.process.basic.read\",\"status\":\"collected\"},"
                        "{\"scope\":\"host.process.owner.read\",\"status\":\"denied\",\"reason\":\"permission_denied\"}]}\n");
  ASSERT_EQ(hub_.pushes.size(), 1u);
  // The pushed scopes keep the order of the request body.
  EXPECT_EQ(hub_.pushes[0], "agent_1 " + id + " host.process.owner.read,host.process.basic.read");
  // Still 2: a request that is sent does not audit, even with a denied scope in it.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'snapshot.denied'"), 2);
  r = Api("GET", "/agents/agent_1/snapshot");
  EXPECT_EQ(r.body, "{\"snapshot\":null,\"pending\":true}\n");

  // The agent answers with one scope denied: the view carries the remediation.
  protocol::telemetry::HostSnapshot snap;
  snap.RequestID = id;
  snap.TS = now_;
  snap.Scopes = std::vector<protocol::telemetry::SnapshotScopeResult>{
      {.Scope = "host.process.basic.read", .Status = "collected", .Reason = ""},
      {.Scope = "host.process.owner.read", .Status = "denied", .Reason = "permission_denied"}};
  // Stores the snapshot as the agent's answer, with one scope denied.
  hostlive_->StoreSnapshot("agent_1", snap);
  r = Api("GET", "/agents/agent_1/snapshot");
  EXPECT_NE(r.body.find("\"pending\":false,\"remediation\":{\"reason\":\"permission_blocked\""), std::string::npos)
      << r.body;
  // 61 s later the snapshot is no longer reported and nothing is pending.
  now_ = now_.Add(base::time::Second * 61);
  EXPECT_EQ(Api("GET", "/agents/agent_1/snapshot").body, "{\"snapshot\":null,\"pending\":false}\n");

  deps_.HostLive = nullptr;
  // Router binds its own copy of Deps, so a changed member takes effect only after restarting.
  StartLoggedIn();
  EXPECT_EQ(Api("GET", "/agents/agent_1/snapshot").status, 503);
  // The 503 check comes before body parsing; otherwise "{}" would have answered 400.
  EXPECT_EQ(Api("POST", "/agents/agent_1/snapshot", "{}").body, "{\"error\":\"live snapshots not available\"}\n");
}

TEST_F(AgentsTest, ListGetAndUpdate) {
  AddAgent({.id = "agent_1", .display_name = "old", .created_at = now_});
  // A revoked agent is hidden from both GET and the list.
  AddAgent({.id = "agent_gone", .created_at = now_, .revoked = true});
  StartLoggedIn();

  EXPECT_EQ(Api("GET", "/agents/agent_gone").body, "{\"error\":\"agent not found\"}\n");
  Reply list = Api("GET", "/agents");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"id\":\"agent_1\""), std::string::npos);
  EXPECT_EQ(list.body.find("agent_gone"), std::string::npos);

  // {} changes nothing and writes nothing.
  Reply r = Api("PUT", "/agents/agent_1", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"display_name\":\"old\""), std::string::npos);
  EXPECT_EQ(Audits(), "");

  // An empty name is written, and the mute change is audited even though the value did not change.
  r = Api("PUT", "/agents/agent_1", R"({"display_name":"","connectivity_alerts_muted":false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"display_name\":\"\""), std::string::npos);
  // A null display_name skips the name change, so only the mute is audited.
  r = Api("PUT", "/agents/agent_1", R"({"display_name":null,"connectivity_alerts_muted":true})");
  EXPECT_NE(r.body.find("\"connectivity_alerts_muted\":true"), std::string::npos);
  EXPECT_EQ(Audits(), "agent.update|agent_1|\nagent.mute|agent_1|false\nagent.mute|agent_1|true");

  EXPECT_EQ(Api("PUT", "/agents/agent_1", "[").body, "{\"error\":\"invalid body\"}\n");
  // Updating a revoked agent answers 404 through writeAgentErr.
  EXPECT_EQ(Api("PUT", "/agents/agent_gone", R"({"display_name":"x"})").status, 404);
  EXPECT_EQ(Api("GET", "/sites").body.substr(0, 24), "[{\"id\":\"site_default\",\"n");
  // used is 1 because the revoked agent is not counted.
  EXPECT_EQ(Api("GET", "/quota").body, "{\"used\":1,\"max\":0}\n");
  EXPECT_EQ(Api("GET", "/stats").body,
            "{\"series\":0,\"samples\":0,\"rollup_1m\":0,\"rollup_1h\":0,\"rollup_1d\":0}\n");
}

TEST_F(AgentsTest, DeleteRevokesBeforeTheHubIsAsked) {
  AddAgent({.id = "agent_1", .token_hash = base::crypto::SHA256Hex("tok-1"), .created_at = now_});
  StartLoggedIn();
  // What the registry would answer a reconnecting agent at the moment its session is closed.
  struct Probe : FakeHub {
    registry::Service* reg = nullptr;
    std::vector<bool> authenticated;
    // Records whether the token still authenticates at the moment the session is closed, then
    // closes it.
    void Disconnect(std::string_view id, int64_t code, std::string_view reason) override {
      authenticated.push_back(static_cast<bool>(reg->AuthenticateAgent(base::Context(), "tok-1")));
      FakeHub::Disconnect(id, code, reason);
    }
  } probe;
  probe.reg = registry_.get();
  // Set after the first StartLoggedIn; the second call makes the router pick up the probe.
  deps_.AgentWS = &probe;
  StartLoggedIn();

  EXPECT_EQ(Api("DELETE", "/agents/agent_1").status, 204);
  // false means revocation took effect before the hub was asked to disconnect.
  EXPECT_EQ(probe.authenticated, std::vector<bool>{false});
  EXPECT_EQ(probe.disconnects, std::vector<std::string>{"agent_1 4004 agent deleted"});
  EXPECT_EQ(Audits(), "agent.delete|agent_1|");

  // An unknown agent: the hub is still asked, then 404.
  Reply r = Api("DELETE", "/agents/nobody");
  EXPECT_EQ(r.body, "{\"error\":\"agent not found\"}\n");
  EXPECT_EQ(probe.disconnects.back(), "nobody 4004 agent deleted");
}

// The agent hub as the API sees it, over the real hub.
struct HubRole final : AgentHub {
  explicit HubRole(agentws::Hub& h) : hub(h) {}
  agentws::Hub& hub;
  void HandleUpgrade(ResponseWriter& w, httpserver::Request& r) override { hub.HandleUpgrade(w, r); }
  void Disconnect(std::string_view id, int64_t code, std::string_view reason) override {
    hub.Disconnect(id, code, reason);
  }
  bool IsConnected(std::string_view id) override { return hub.IsConnected(id); }
  bool PushSnapshotRequest(std::string_view id, std::string_view req, const std::vector<std::string>& s) override {
    return hub.PushSnapshotRequest(id, req, s);
  }
};

TEST_F(AgentsTest, DeletingAnAgentThatKeepsReconnectingLeavesNothing) {
  AddAgent({.id = "agent_1", .token_hash = base::crypto::SHA256Hex("tok-1"), .created_at = now_});
  ingest::Service ingest(ingest::Deps{.db = *db_, .metrics = *metrics_});
  agentws::RegistryAdapter reg(*registry_);
  agentws::IngestAdapter ing(ingest);
  agentws::ConfigAdapter cfg(config_);
  agentws::Hub hub(agentws::Deps{.Registry = &reg, .Ingest = &ing, .Config = &cfg, .Bus = &bus_});
  HubRole role(hub);
  deps_.AgentWS = &role;
  StartLoggedIn();

  // The Hello frame a real agent sends first, with the current schema version.
  auto hello = [] {
    auto h = std::make_shared<protocol::frame::Hello>();
    h->SchemaVersion = protocol::telemetry::kSchemaVersion;
    h->Hostname = "pc";
    h->Platform = "linux";
    h->AgentVersion = "1.0.0";
    return protocol::frame::Frame{.Hello = h};
  };
  std::atomic<bool> stop{false};
  std::atomic<int> sessions{0};
  std::thread agent([&] {
    while (!stop) {
      base::Result<std::shared_ptr<protocol::wire::Conn>> c = hub.DialLocal(base::Context(), "tok-1");
      if (!c) continue;
      // Counts one session each time the Hello is written without error.
      if (!(*c)->WriteFrame(base::Context(), hello())) sessions++;
      // Read until the server ends the connection, then dial again at once.
      while ((*c)->ReadFrame(base::Context())) {
      }
    }
  });
  while (!hub.IsConnected("agent_1")) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EXPECT_EQ(Api("DELETE", "/agents/agent_1").status, 204);
  // Leaves time for reconnect attempts after the deletion, which must all be refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the loop try again
  stop = true;
  agent.join();
  EXPECT_GE(sessions.load(), 1);
  EXPECT_FALSE(hub.IsConnected("agent_1"));
  // No session survives, and the agent's rows and status history are gone.
  EXPECT_TRUE(hub.ConnectedIDs().empty());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_status_history"), 0);
  hub.CloseAll("test over");
}

TEST_F(AgentsTest, Tokens) {
  StartLoggedIn();
  struct Case {
    const char* body;
    int64_t minutes;
  };
  // Zero, negative, missing, empty and garbage bodies all fall back to 1440; an explicit 5 is
  // kept.
  for (const Case& c : {Case{R"({"ttl_minutes":0})", 1440}, Case{R"({"ttl_minutes":-3})", 1440},
                        Case{R"({"note":"n"})", 1440}, Case{R"({"ttl_minutes":5,"site_id":"site_default"})", 5},
                        Case{"", 1440}, Case{"garbage", 1440}}) {
    Reply r = Api("POST", "/enrollment-tokens", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_NE(r.body.find(",\"expires_in_minutes\":" + std::to_string(c.minutes) + "}"), std::string::npos)
        << c.body << " " << r.body;
  }
  // All six land in site_default, since an empty site_id defaults there.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM enrollment_tokens WHERE site_id = 'site_default'"), 6);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM enrollment_tokens WHERE note = ''"), 5);
  // The maximum int64 exceeds kMaxTokenMinutes and answers 400 without creating a token.
  EXPECT_EQ(Api("POST", "/enrollment-tokens", R"({"ttl_minutes":9223372036854775807})").status, 400);

  const std::string used = *QueryText("SELECT token_hash FROM enrollment_tokens WHERE note = 'n'");
  // Marks a token as used; revoking it then answers 404.
  Exec("UPDATE enrollment_tokens SET used_at = ? WHERE token_hash = ?", {now_, used});
  EXPECT_EQ(Api("POST", "/enrollment-tokens/" + used + "/revoke").body,
            "{\"error\":\"token not found or already used\"}\n");
  const std::string fresh = *QueryText("SELECT token_hash FROM enrollment_tokens WHERE used_at IS NULL LIMIT 1");
  EXPECT_EQ(Api("POST", "/enrollment-tokens/" + fresh + "/revoke").status, 204);
  // A second revoke of the same token answers 404.
  EXPECT_EQ(Api("POST", "/enrollment-tokens/" + fresh + "/revoke").status, 404);
  Reply list = Api("GET", "/enrollment-tokens");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"revoked\":true"), std::string::npos);

  AddAgent({.id = "agent_1", .created_at = now_});
  Reply r = Api("POST", "/agents/agent_1/reinstall-token");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"expires_in_minutes\":1440}"), std::string::npos);
  EXPECT_EQ(Api("POST", "/agents/nobody/reinstall-token").status, 404);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'enroll_token.create'"), 6);
  // One revoke plus one reinstall token; the failed reinstall for "nobody" is not audited.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action IN ('enroll_token.revoke', "
                     "'agent.reinstall_token')"),
            2);
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
