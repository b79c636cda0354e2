/*
 * Tests the configuration service's egress-proxy operations against the ConfigTest fixture: which
 * edits move the proxy and site serials and what they log, how secrets are sealed in the store yet
 * plain in agent specs and lists, which proxies yield specs, name uniqueness, refusal of type
 * changes that strand monitors, and refusal of deletes while monitors pin a proxy. Every test
 * starts from site s1 holding group g1, and builds its proxies with Create, usually from Socks,
 * and its monitors with Pin or AddMonitor.
 */
#include <gtest/gtest.h>

#include "server-core/config/service_internal.h"
#include "server-core/config/testing_fixture.h"
#include "server-core/fault/signals.h"
#include "server-core/fault/testing_deps.h"

namespace quorvin::servercore::config {
namespace {

using Strings = std::vector<std::string>;

class ProxiesTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // A fatal failure in the base SetUp leaves no usable fixture, so nothing more is added.
    if (HasFatalFailure()) return;
    // Every monitor the tests add goes into this group.
    AddMonitorGroup({.id = "g1", .site_id = "s1", .name = "G", .all_agents = true});
  }
  // The password "hunter2" is the plain value the sealing test searches the stored columns for.
  static Proxy Socks(std::string name = "Office") {
    return Proxy{.Name = std::move(name), .Type = "socks5", .Enabled = true, .Host = "10.0.0.2", .Port = 1080,
                 .Username = "u", .Password = "hunter2", .DNSMode = "local"};
  }
  // Failure is recorded without stopping the test, and yields "" so the caller still runs.
  std::string Create(const Proxy& p, const std::string& site = "s1") {
    Result<std::string> id = svc_.CreateProxy(ctx_, site, p);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }
  // n tcp monitors named m0.. pinned to proxy.
  void Pin(const std::string& proxy, int n, const std::string& prefix = "m") {
    // Example: prefix "z" and n=1 add monitor "z0" with target "hz0:80"; config_serial 1 is the
    // generation WhatAnUpdateMoves expects before any material change.
    for (int i = 0; i < n; ++i) {
      std::string id = prefix + std::to_string(i);
      AddMonitor({.id = id, .site_id = "s1", .group_id = "g1", .kind = "tcp", .target = "h" + id + ":80",
                  .name = id, .proxy_id = proxy, .config_serial = 1});
    }
  }
  // Tests compare this before and after an edit rather than reading absolute values.
  int64_t ProxySerial(const std::string& id) { return QueryInt("SELECT config_serial FROM proxies WHERE id=?", {id}); }
};

// The cases run in order on the same two proxies, so each case's deltas start from the serials the
// previous case left.
TEST_F(ProxiesTest, WhatAnUpdateMoves) {
  std::string pinned = Create(Socks());
  std::string loose = Create(Socks("Spare"));
  Pin(pinned, 3);
  // Only m1 fires, so a material change logs "step m1" for it alone while terminating and clearing
  // all three pinned monitors.
  term_.firing = {"m1"};
  struct Case {
    const char* name;
    bool onPinned;
    void (*edit)(Proxy&);
    // The expected increases of the proxy's and the site's config_serial for this edit.
    int64_t proxyMoves, siteMoves;
    Strings log;
  } cases[] = {
      {"unchanged", true, [](Proxy&) {}, 0, 0, {"target.status.changed s1 m0,m1,m2"}},
      {"rename", true, [](Proxy& p) { p.Name = "Office 2"; }, 0, 0, {"target.status.changed s1 m0,m1,m2"}},
      {"port of an unpinned proxy", false, [](Proxy& p) { p.Port = 1081; }, 1, 0, {}},
      {"password", true, [](Proxy& p) { p.Password = "correct horse"; }, 1, 1,
       {"terminate configuration_changed m0,m1,m2", "clear m0,m1,m2", "step m1", "config.changed s1",
        "target.status.changed s1 m0,m1,m2"}},
      {"disable", true, [](Proxy& p) { p.Enabled = false; }, 1, 1,
       {"terminate configuration_changed m0,m1,m2", "clear m0,m1,m2", "step m1", "config.changed s1",
        "target.status.changed s1 m0,m1,m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = c.onPinned ? pinned : loose;
    Result<Proxy> p = svc_.GetProxy(ctx_, id);
    ASSERT_TRUE(p);
    // Taken before the edit so the expected moves are deltas.
    int64_t proxy = ProxySerial(id), site = SiteSerial();
    now_ = now_.Add(base::time::Second);
    c.edit(*p);
    Result<std::string> got = svc_.UpdateProxy(ctx_, id, *p);
    ASSERT_TRUE(got) << got.error().text();
    // UpdateProxy returns the proxy's site.
    EXPECT_EQ(*got, "s1");
    // Unchanged and renamed records move nothing yet still announce status; a port change on the
    // unpinned proxy moves only its own serial and logs nothing; password and disable on the
    // pinned proxy move both.
    EXPECT_EQ(ProxySerial(id) - proxy, c.proxyMoves);
    EXPECT_EQ(SiteSerial() - site, c.siteMoves);
    EXPECT_EQ(TakeLog(), c.log);
    // The stored record must read back equal to the edited one, secrets included.
    Result<Proxy> after = svc_.GetProxy(ctx_, id);
    ASSERT_TRUE(after);
    // The check below uses max(SiteSerial, 1) because, before any material change, the pinned
    // monitors still carry Pin's serial 1.
    EXPECT_EQ(*after, *p);
    // Every pinning target carries the generation of the last material change.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM probe_tasks WHERE proxy_id=? AND config_serial=?",
                       {pinned, std::max<int64_t>(SiteSerial(), 1)}),
              3);
  }
}

// Also checks that specs and lists drop or refuse a proxy whose secret cannot be opened.
TEST_F(ProxiesTest, SecretsAreSealedAtRestAndPlainInSpecs) {
  Proxy wg{.Name = "Tunnel", .Type = "wireguard", .Enabled = true, .DNSMode = "local", .WGPrivateKey = "priv",
           .WGPeerPublicKey = "pub", .WGPresharedKey = "psk", .WGEndpoint = "vpn:51820"};
  std::string socks = Create(Socks()), tunnel = Create(wg);
  // For each secret column, every non-empty stored value must carry the sealed prefix and none may
  // contain the plain socks password.
  for (const char* column : {"password", "wg_private_key", "wg_preshared_key"}) {
    std::optional<std::string> stored =
        QueryText(fmt::format("SELECT group_concat({}, '|') FROM proxies WHERE {} <> ''", column, column));
    ASSERT_TRUE(stored) << column;
    EXPECT_TRUE(stored->starts_with(store::SecretBox::kPrefix)) << *stored;
    EXPECT_EQ(stored->find("hunter2"), std::string::npos);
  }
  // The peer public key is not a secret and stays plain.
  EXPECT_EQ(QueryText("SELECT wg_peer_public_key FROM proxies WHERE id=?", {tunnel}), "pub");

  Result<std::vector<protocol::config::ProxySpec>> specs = proxySpecsFor(svc_, ctx_, *db_, "s1", {socks, tunnel});
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 2u);
  std::map<std::string, protocol::config::ProxySpec> byID;
  // Indexed by ID because the order of specs is not asserted.
  for (const auto& s : *specs) byID[s.ID] = s;
  EXPECT_EQ(byID[socks].Password, "hunter2");
  // A newly created proxy starts at serial 1.
  EXPECT_EQ(byID[socks].ConfigSerial, 1);
  EXPECT_EQ(byID[tunnel].WGPrivateKey, "priv");
  EXPECT_EQ(byID[tunnel].WGPresharedKey, "psk");

  Result<std::vector<Proxy>> list = svc_.ListProxies(ctx_, "s1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Password, "hunter2");  // "Office" before "Tunnel"
  EXPECT_EQ((*list)[1].WGPresharedKey, "psk");

  // Sealed under another key: never sent sealed, never listed as if plain.
  Exec("UPDATE proxies SET password='sealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE id=?", {socks});
  // With the password sealed under a key the service cannot open, the proxy yields no spec at all
  // rather than a sealed one.
  specs = proxySpecsFor(svc_, ctx_, *db_, "s1", {socks, tunnel});
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].ID, tunnel);
  Result<Proxy> broken = svc_.GetProxy(ctx_, socks);
  ASSERT_FALSE(broken);
  // Reading it fails with ErrSecretUnreadable instead of returning a garbled secret.
  EXPECT_TRUE(base::errors::Is(broken.error(), store::ErrSecretUnreadable()));
  // The operator can still enter the secret again; that is a new generation.
  ASSERT_TRUE(svc_.UpdateProxy(ctx_, socks, Socks()));
  // Storing the full record again reseals the secret and moves the serial from 1 to 2.
  EXPECT_EQ(ProxySerial(socks), 2);
  ASSERT_TRUE(svc_.GetProxy(ctx_, socks));
}

// The disabled proxy, the proxy of site s2 and an unknown ID are all dropped from the specs.
TEST_F(ProxiesTest, SpecsOnlyForEnabledProxiesOfTheSite) {
  std::string on = Create(Socks("On"));
  Proxy off = Socks("Off");
  off.Enabled = false;
  std::string offID = Create(off);
  std::string far = Create(Socks("Far"), "s2");
  Result<std::vector<protocol::config::ProxySpec>> specs =
      proxySpecsFor(svc_, ctx_, *db_, "s1", {on, offID, far, "prx_nowhere"});
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].ID, on);
  // An empty ID set succeeds with no specs.
  specs = proxySpecsFor(svc_, ctx_, *db_, "s1", {});
  ASSERT_TRUE(specs);
  EXPECT_TRUE(specs->empty());

  // A set beyond SQLite's limit on bound variables.
  std::set<std::string> many;
  // 250001 unknown IDs plus one real one; passing requires proxySpecsFor to handle more IDs than
  // one statement can bind.
  for (int i = 0; i < 250001; ++i) many.insert("prx_" + std::to_string(i));
  many.insert(on);
  specs = proxySpecsFor(svc_, ctx_, *db_, "s1", many);
  ASSERT_TRUE(specs) << specs.error().text();
  EXPECT_EQ(specs->size(), 1u);
}

// The same name is refused in s1 with a fixed message, accepted in s2, and refused as a rename
// target.
TEST_F(ProxiesTest, NamesAreUniquePerSite) {
  std::string a = Create(Socks("A"));
  Create(Socks("B"));
  Result<std::string> dup = svc_.CreateProxy(ctx_, "s1", Socks("A"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::errors::Is(dup.error(), ErrProxyNameExists()));
  EXPECT_EQ(dup.error().text(), "a proxy with this name already exists in the site");
  EXPECT_TRUE(svc_.CreateProxy(ctx_, "s2", Socks("A")));
  Result<std::string> renamed = svc_.UpdateProxy(ctx_, a, Socks("B"));
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(base::errors::Is(renamed.error(), ErrProxyNameExists()));
  // Each operation on an unknown proxy ID reports ErrNoRows.
  EXPECT_TRUE(base::errors::Is(svc_.UpdateProxy(ctx_, "prx_x", Socks()).error(), store::ErrNoRows()));
  EXPECT_TRUE(base::errors::Is(svc_.GetProxy(ctx_, "prx_x").error(), store::ErrNoRows()));
  EXPECT_TRUE(base::errors::Is(svc_.DeleteProxy(ctx_, "prx_x").error(), store::ErrNoRows()));
}

// The http monitor is not listed, while the disabled dns monitor with unparsable params is, shown
// by its target because it has no name.
TEST_F(ProxiesTest, ATypeThatStrandsMonitorsIsRefused) {
  Proxy wg{.Name = "Tunnel", .Type = "wireguard", .Enabled = true, .DNSMode = "local", .WGPrivateKey = "k"};
  std::string id = Create(wg);
  AddMonitor({.id = "ping", .site_id = "s1", .group_id = "g1", .kind = "icmp", .target = "1.1.1.1",
              .name = "Ping", .proxy_id = id});
  AddMonitor({.id = "web", .site_id = "s1", .group_id = "g1", .kind = "http", .target = "https://x",
              .proxy_id = id});
  AddMonitor({.id = "dns", .site_id = "s1", .group_id = "g1", .kind = "dns", .target = "example.com",
              .params = "not json", .proxy_id = id, .enabled = false});
  for (const char* type : {"socks5", "http"}) {
    Proxy p = Socks();
    p.Type = type;
    Result<std::string> got = svc_.UpdateProxy(ctx_, id, p);
    ASSERT_FALSE(got);
    const ErrProxyStrandsTargets* strands = base::errors::As<ErrProxyStrandsTargets>(got.error());
    ASSERT_NE(strands, nullptr);
    EXPECT_EQ(got.error().text(), fmt::format("a {} proxy cannot carry icmp monitor \"Ping\", dns monitor "
                                              "\"example.com\" — unpin or re-point those monitors first",
                                              type));
  }
  // A refused update leaves the type, the serial and the log untouched.
  EXPECT_EQ(QueryText("SELECT type FROM proxies WHERE id=?", {id}), "wireguard");
  EXPECT_EQ(ProxySerial(id), 1);
  EXPECT_TRUE(TakeLog().empty());
}

// Seven pins list five names plus "(+2 more)"; five pins list all five with no suffix.
TEST_F(ProxiesTest, DeleteNamesTheMonitorsThatPinIt) {
  struct Case {
    int pins;
    std::string text;
  } cases[] = {
      {7, "proxy is still used by 7 monitor(s): m0, m1, m2, m3, m4 (+2 more)"},
      {5, "proxy is still used by 5 monitor(s): m0, m1, m2, m3, m4"},
  };
  for (const Case& c : cases) {
    std::string id = Create(Socks("P" + std::to_string(c.pins)));
    Pin(id, c.pins, "m");
    Result<std::string> got = svc_.DeleteProxy(ctx_, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    const ErrProxyInUse* use = base::errors::As<ErrProxyInUse>(got.error());
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->Total, c.pins);
    EXPECT_EQ(use->ProxyID, id);
    // Clearing probe_tasks removes the pins so the next case can add m0.. again under the same
    // IDs.
    Exec("DELETE FROM probe_tasks");
  }
  // Unnamed monitors go by their target, and sort first.
  std::string id = Create(Socks("Q"));
  Pin(id, 1, "z");
  AddMonitor({.id = "anon", .site_id = "s1", .group_id = "g1", .kind = "tcp", .target = "db:5432", .proxy_id = id});
  // "db:5432" sorts before "z0".
  EXPECT_EQ(svc_.DeleteProxy(ctx_, id).error().text(), "proxy is still used by 2 monitor(s): db:5432, z0");
  Result<std::vector<Proxy>> list = svc_.ListProxies(ctx_, "s1");
  ASSERT_TRUE(list);
  // UsedBy is 2 for Q and 0 for the earlier proxies, whose pinning monitors were deleted.
  for (const Proxy& p : *list) EXPECT_EQ(p.UsedBy, p.ID == id ? 2 : 0) << p.Name;
  Exec("DELETE FROM probe_tasks");
  // Once nothing pins it, deletion succeeds, returns the site and logs nothing.
  Result<std::string> site = svc_.DeleteProxy(ctx_, id);
  ASSERT_TRUE(site);
  EXPECT_EQ(*site, "s1");
  EXPECT_TRUE(TakeLog().empty());
}

// With the fault service itself as the terminator, a password change ends the firing signal of
// a pinning monitor.
TEST_F(ProxiesTest, ThePasswordChangeEndsAFiringSignal) {
  fault::testdeps::Roles roles;
  // A real fault service over the same database and bus replaces the test terminator.
  fault::Service faults(roles.Make(*db_, nullptr, nullptr, {}, &bus_));
  svc_.term = &faults;
  std::string id = Create(Socks());
  Pin(id, 1);
  AddAgent({.id = "a1", .site_id = "s1"});
  // Incident inc1 is opened under open_key 'sig:f1' and linked below to a firing signal f1 on m0.
  Exec("INSERT INTO incidents(id, site_id, group_id, open_key, opened_at) VALUES ('inc1', 's1', 'g1', 'sig:f1', ?)",
       {now_});
  Exec("INSERT INTO fault_signals(id, site_id, agent_id, target_id, detector_key, group_id, state, observed_at, "
       "confirmed_at, incident_id) VALUES ('f1', 's1', 'a1', 'm0', 'availability', 'g1', 'firing', ?, ?, 'inc1')",
       {now_, now_});
  Proxy p = Socks();
  p.Password = "rotated";
  // The password change is material, so the signal resolves with reason configuration_changed and
  // its incident resolves too.
  ASSERT_TRUE(svc_.UpdateProxy(ctx_, id, p));
  EXPECT_EQ(QueryText("SELECT state || ' ' || resolve_reason FROM fault_signals WHERE id='f1'"),
            "resolved configuration_changed");
  EXPECT_EQ(QueryText("SELECT state FROM incidents WHERE id='inc1'"), "resolved");
  Strings log = TakeLog();
  // config.changed is still announced when the real fault service is the terminator.
  EXPECT_NE(std::find(log.begin(), log.end(), "config.changed s1"), log.end());
}

}  // namespace
}  // namespace quorvin::servercore::config
