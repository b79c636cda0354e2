/*
 * Checks what DesiredStateFor hands an agent: which monitors each agent gets and in what order,
 * how stored params and proxy rows come out, how diagnostics settings are read strictly with
 * defaults as fallback, and the exact JSON shape. SetUp builds site s1 with config serial 7, two
 * agents in s1 and one in s2, and two monitor groups: one for every agent, and one that reaches
 * only agent group ag1, whose sole member is "member". Tests add monitors through Target and
 * proxies through ProxyRow, then call the service directly.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "server-core/config/service_internal.h"
#include "server-core/config/testing_fixture.h"
#include "server-core/registry/service.h"
#include "server-core/settings/service.h"

namespace quorvin::servercore::config {
namespace {

using Strings = std::vector<std::string>;

class DesiredTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    if (HasFatalFailure()) return;
    // DesiredStateFor reads the agent's status through reg and the diagnostics settings through
    // set, so both must be wired before any test calls it.
    svc_.reg = &reg_;
    svc_.set = &set_;
    Exec("UPDATE sites SET config_serial=7 WHERE id='s1'");
    AddAgent({.id = "member", .site_id = "s1"});
    AddAgent({.id = "outsider", .site_id = "s1"});
    AddAgent({.id = "shop", .site_id = "s2"});
    AddAgentGroup({.id = "ag1", .site_id = "s1", .name = "Desks", .members = {"member"}});
    AddMonitorGroup({.id = "gAll", .site_id = "s1", .name = "All", .all_agents = true});
    AddMonitorGroup({.id = "gLim", .site_id = "s1", .name = "Desks only", .all_agents = false});
    // Links gLim to ag1, so monitors in gLim reach member but not outsider.
    Exec("INSERT INTO monitor_group_agent_groups VALUES ('gLim', 'ag1')");
  }
  // Every monitor lands in site s1 with config serial 3. An absent target, params or proxy is
  // stored as NULL, and enabled defaults to true.
  void Target(std::string id, std::string group, std::string kind, std::optional<std::string> target,
              std::optional<std::string> params = std::nullopt, std::optional<std::string> proxy = std::nullopt,
              bool enabled = true) {
    AddMonitor({.id = std::move(id), .site_id = "s1", .group_id = std::move(group), .kind = std::move(kind),
                .target = std::move(target), .params = std::move(params), .proxy_id = std::move(proxy),
                .enabled = enabled, .config_serial = 3});
  }
  void ProxyRow(const std::string& id, const std::string& name, bool enabled) {
    // The password is stored sealed, so ParamsAndProxies reading "s3cret" back from the spec shows
    // that it is unsealed on the way out.
    Result<std::string> sealed = box_->Seal("s3cret");
    ASSERT_TRUE(sealed);
    Exec("INSERT INTO proxies(id, site_id, name, type, enabled, host, port, username, password, config_serial, "
         "created_at, updated_at) VALUES (?, 's1', ?, 'socks5', ?, '10.0.0.2', 1080, 'u', ?, 2, 0, 0)",
         {id, name, enabled ? 1 : 0, *sealed});
  }
  // An absent ProbeTargets reads as an empty list here, so presence is asserted separately.
  Strings MonitorIDs(const protocol::config::DesiredState& ds) {
    Strings ids;
    if (ds.ProbeTargets)
      for (const auto& t : *ds.ProbeTargets) ids.push_back(t.MonitorID);
    return ids;
  }

  registry::Service reg_{db_.get(), 0, nullptr};
  settings::Service set_{db_.get()};
};

TEST_F(DesiredTest, ScopeOrderAndWhatNeverGoesOut) {
  Target("icmp-b", "gAll", "icmp", "9.9.9.9");
  Target("icmp-a", "gAll", "icmp", "1.1.1.1");
  Target("dns", "gAll", "dns", "example.com");
  Target("notarget", "gAll", "icmp", std::nullopt);
  Target("off", "gAll", "icmp", "2.2.2.2", std::nullopt, std::nullopt, false);
  Target("host", "gAll", "host", "host");
  Target("desk", "gLim", "tcp", "nas:445");
  struct Case {
    const char* agent;
    Strings want;
  } cases[] = {
      {"member", {"dns", "notarget", "icmp-a", "icmp-b", "desk"}},
      {"outsider", {"dns", "notarget", "icmp-a", "icmp-b"}},
      {"shop", {}},
  };
  for (const Case& c : cases) {
    Result<protocol::config::DesiredState> ds = svc_.DesiredStateFor(ctx_, c.agent);
    ASSERT_TRUE(ds) << ds.error().text();
    EXPECT_EQ(MonitorIDs(*ds), c.want) << c.agent;
    // An agent with no monitors gets ProbeTargets absent, not an empty list.
    EXPECT_EQ(ds->ProbeTargets.has_value(), !c.want.empty()) << c.agent;
  }
  // Once the agent row is gone, the status lookup fails with ErrNoRows, and that error is passed
  // through unchanged.
  Exec("DELETE FROM agents WHERE id='outsider'");
  EXPECT_TRUE(base::errors::Is(svc_.DesiredStateFor(ctx_, "outsider").error(), store::ErrNoRows()));
}

TEST_F(DesiredTest, ParamsAndProxies) {
  ProxyRow("prx_on", "On", true);
  ProxyRow("prx_off", "Off", false);
  Target("a", "gAll", "tcp", "a:1", R"({"timeout_ms":900})", "prx_on");
  Target("b", "gAll", "tcp", "b:1", "not json", "prx_on");
  Target("c", "gAll", "tcp", "c:1", std::nullopt, "prx_off");
  Result<protocol::config::DesiredState> ds = svc_.DesiredStateFor(ctx_, "member");
  ASSERT_TRUE(ds) << ds.error().text();
  ASSERT_EQ(MonitorIDs(*ds), (Strings{"a", "b", "c"}));
  EXPECT_EQ((*ds->ProbeTargets)[0].Params.TimeoutMs, 900);
  // Params that are not JSON leave b's params at their defaults instead of failing the call.
  EXPECT_EQ((*ds->ProbeTargets)[1].Params, protocol::config::ProbeParams{});
  EXPECT_EQ((*ds->ProbeTargets)[2].ProxyID, "prx_off");  // still named, though no spec comes with it
  // Only the enabled proxy gets a spec, even though monitors pin both proxies.
  ASSERT_EQ(ds->Proxies.size(), 1u);
  EXPECT_EQ(ds->Proxies[0].ID, "prx_on");
  EXPECT_EQ(ds->Proxies[0].Password, "s3cret");
}

TEST_F(DesiredTest, DiagnosticsPolicy) {
  // These are the values each diag setting falls back to when no app_settings row exists.
  protocol::config::DiagPolicy defaults{.Enabled = true, .ConsecutiveFailures = 3, .Serial = 0,
                                        .CooldownSeconds = 900, .MaxHops = 30, .Attempts = 3,
                                        .PerHopTimeoutMs = 0, .BudgetMs = 300000};
  EXPECT_EQ(diagPolicy(svc_, ctx_), defaults);
  // Each case stores one raw value and reads one field back. 99 is outside max_hops' bounds and 12
  // is inside them. A leading or trailing space, a plus sign or a unit suffix each make the value
  // unreadable, so the default comes back.
  struct Case {
    const char* key;
    const char* value;
    int64_t protocol::config::DiagPolicy::*field;
    int64_t want;
  } cases[] = {
      {"diag_max_hops", "99", &protocol::config::DiagPolicy::MaxHops, 30},
      {"diag_max_hops", "12", &protocol::config::DiagPolicy::MaxHops, 12},
      {"diag_attempts_per_hop", " 5", &protocol::config::DiagPolicy::Attempts, 3},
      {"diag_attempts_per_hop", "5 ", &protocol::config::DiagPolicy::Attempts, 3},
      {"diag_attempts_per_hop", "+5", &protocol::config::DiagPolicy::Attempts, 3},
      {"diag_cooldown_sec", "600s", &protocol::config::DiagPolicy::CooldownSeconds, 900},
      {"diag_per_hop_timeout_ms", "2500", &protocol::config::DiagPolicy::PerHopTimeoutMs, 2500},
  };
  for (const Case& c : cases) {
    Exec("INSERT OR REPLACE INTO app_settings(key, value) VALUES (?, ?)", {c.key, c.value});
    EXPECT_EQ(diagPolicy(svc_, ctx_).*c.field, c.want) << c.key << "=" << c.value;
    // Cleared after each case, so the next case starts from defaults.
    Exec("DELETE FROM app_settings");
  }
  // This write goes through the settings service rather than a raw insert, and one such change is
  // expected to leave the policy serial at 1.
  ASSERT_FALSE(set_.Set(ctx_, "diag_enabled", "0"));
  protocol::config::DiagPolicy off = diagPolicy(svc_, ctx_);
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Serial, 1u);
}

// The wire shape of one full desired state, and of one without monitors.
TEST_F(DesiredTest, GoldenJSON) {
  ProxyRow("prx_on", "On", true);
  Target("probe_dns", "gAll", "dns", "example.com", R"({"record_type":"AAAA","timeout_ms":2000})");
  Target("probe_web", "gLim", "http", "https://example.com/", R"({"headers":{"X-B":"2","X-A":"1"}})", "prx_on");
  // The profile lists probe_web among its monitors, and that monitor is deleted further down.
  Exec("INSERT INTO game_profiles(id, site_id, name, exe_match, target_fps, tier, monitor_ids, created_at, "
       "updated_at) VALUES ('gprof_1', 's1', 'CS2', '[\"cs2.exe\"]', 144, 'base', '[\"probe_web\"]', 0, 0)");
  Exec("UPDATE sites SET game_config_serial=4, game_record_unmatched=0 WHERE id='s1'");
  Result<protocol::config::DesiredState> ds = svc_.DesiredStateFor(ctx_, "member");
  ASSERT_TRUE(ds) << ds.error().text();
  Result<std::string> text = base::json::MarshalIndent(*ds);
  ASSERT_TRUE(text);
  // The golden file holds the indented output plus one trailing newline, hence the appended
  // newline in the comparison.
  std::ifstream in(std::string(QUORVIN_TESTDATA) + "/desired_state.json");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*text + "\n", want.str());

  // With every monitor deleted, probe_targets is null and the expected text has no proxies key.
  // The game profile stays even though its listed monitor is gone. diag carries no serial or
  // per_hop_timeout_ms, and both are zero here.
  Exec("DELETE FROM probe_tasks");
  ds = svc_.DesiredStateFor(ctx_, "member");
  ASSERT_TRUE(ds);
  Result<std::string> empty = base::json::Marshal(*ds);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            R"({"config_version":7,"probe_targets":null,"intervals":{"base_seconds":10,"regular_seconds":30},)"
            R"("game":{"version":4,"record_unmatched":false,"profiles":[{"id":"gprof_1","name":"CS2",)"
            R"("exe":["cs2.exe"],"target_fps":144,"tier":"base"}]},"diag":{"enabled":true,)"
            R"("consecutive_failures":3,"cooldown_seconds":900,"max_hops":30,"attempts":3,"budget_ms":300000}})");
}

}  // namespace
}  // namespace quorvin::servercore::config
