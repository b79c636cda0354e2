/*
 * Tests the interface and neighbor collectors against a scripted platform that returns set
 * interfaces, neighbors and Wi-Fi state, blanks whatever a query did not ask for, and counts its
 * Wi-Fi calls. machine() builds a host with loopback, one wired interface with a gateway, and two
 * wireless interfaces. The interface tests check which permission sets yield a collector, what
 * each set exposes, the Wi-Fi states, and how a routing-table failure is tolerated. The ARP tests
 * use FakeLookups, whose clock and lookup the test drives, to check neighbor filtering, hostname
 * trimming, cache aging, the cache cap and the limit on parallel lookups.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/collector/names.h"
#include "agent/internal/collector/netinfo.h"

namespace quorvin::agent::collector {
namespace {

using base::time::Millisecond;
using base::time::Minute;
using platform::IfaceInfo;

// Fixed start time. Item LastSeen values and every cache age in the ARP tests are measured from
// it.
const Time kT0 = Time::Unix(1'700'000'000);

// Platform whose answers come from public fields. Its const methods also record the last interface
// query and count Wi-Fi calls, so tests can check what the collector asked for.
class fakePlatform : public platform::Platform {
 public:
  std::vector<IfaceInfo> ifaces;
  // ifaceErr fails the whole Interfaces call. routeErr is handed back through the out-parameter
  // while the listing still succeeds.
  base::Error ifaceErr, routeErr;
  // Default Wi-Fi result: state "ok" and no adapters.
  platform::WiFiResult wifi{"ok", "", {}};
  std::vector<platform::Neighbor> neighbors;
  // Mutable so that the const overrides can record calls.
  mutable platform::IfaceQuery asked;
  mutable int wifiCalls = 0;

  // Returns ifaceErr alone when it is set. Otherwise it copies the configured interfaces and
  // strips every field the query did not request.
  base::Result<std::vector<IfaceInfo>> Interfaces(const platform::IfaceQuery& q, base::Error* err) const override {
    asked = q;
    if (ifaceErr) return ifaceErr;
    // The out-parameter may be null. When it is given, it is always overwritten, with an empty
    // error if routeErr is unset.
    if (err) *err = routeErr;
    std::vector<IfaceInfo> out = ifaces;
    for (auto& i : out) {  // what was not asked for is not filled
      if (!q.Addrs) i.Addrs.clear();
      if (!q.DNS) i.DNS.clear();
      // A route error clears gateways and the IPv4 default even when they were requested. This is
      // what makes the routing-failure case report no default route.
      if (!q.Gateways || routeErr) i.Gateways.clear(), i.IPv4Default.reset();
    }
    return out;
  }
  base::Result<std::vector<platform::Neighbor>> Neighbors() const override { return neighbors; }
  base::Result<platform::PingResult> Ping(const Context&, std::string_view, const platform::PingOptions&) const override {
    return platform::PingResult{};
  }
  protocol::permission::Set Supports() const override { return {}; }
  // Strips each SSID when includeSSID is false, which is how the Wi-Fi-without-SSID case ends up
  // with an empty SSID.
  platform::WiFiResult WiFi(bool includeSSID) const override {
    ++wifiCalls;
    platform::WiFiResult r = wifi;
    if (!includeSSID)
      for (auto& a : r.Adapters) a.SSID.clear();
    return r;
  }
};

// Host with lo, eth0, wlan0 (up) and wlan1 (down), in that order. Snapshots keep this order minus
// the loopback.
std::shared_ptr<fakePlatform> machine() {
  auto p = std::make_shared<fakePlatform>();
  IfaceInfo lo{.ID = "lo", .Name = "lo", .Addrs = {"127.0.0.1"}, .Up = true, .IsLoopback = true};
  IfaceInfo eth{.ID = "eth0", .Name = "eth0", .Addrs = {"192.168.1.5"}, .Gateways = {"192.168.1.1"},
                .DNS = {"192.168.1.1"}, .Up = true};
  eth.IPv4Default = platform::IPv4Default{"192.168.1.1", 100};
  IfaceInfo wl0{.ID = "wlan0", .Name = "wlan0", .Up = true, .IsWireless = true};
  IfaceInfo wl1{.ID = "wlan1", .Name = "wlan1", .Up = false, .IsWireless = true};
  p->ifaces = {lo, eth, wl0, wl1};
  // Only wlan0 has an adapter entry, so wlan1 is reported as unreadable/driver even when Wi-Fi may
  // be read.
  p->wifi.Adapters = {{.ID = "wlan0", .Name = "wlan0", .State = "connected", .SSID = "home", .Band = "5",
                       .Channel = 36, .RxMbps = 866.7, .TxMbps = 173.3}};
  return p;
}

// Flattens metrics to "Kind@Target" in emission order, so a single comparison checks both the set
// of metrics and their order.
std::vector<std::string> kinds(const Result& r) {
  std::vector<std::string> k;
  for (const auto& m : r.Metrics) k.push_back(m.Kind + "@" + m.Target);
  return k;
}

TEST(InterfaceCollector, PermissionMatrix) {
  using Set = protocol::permission::Set;
  auto p = machine();
  // Wi-Fi status alone is not enough: no collector is built without network.interface.status.read.
  EXPECT_EQ(InterfaceCollector::ForPermissions(p, protocol::permission::NewSet({"network.wifi.status.read"})), nullptr);

  {  // status only: names, up and wireless; no route; wireless interfaces unreadable
    auto c = InterfaceCollector::ForPermissions(p, protocol::permission::NewSet({"network.interface.status.read"}));
    ASSERT_TRUE(c);
    Result r = *c->Collect(Context());
    // With status permission only, the platform's Wi-Fi query is never made.
    EXPECT_EQ(p->wifiCalls, 0);
    const auto& snap = *r.InterfaceSnapshot;
    EXPECT_EQ(snap.WiFiState, "ok");
    EXPECT_FALSE(snap.DefaultRoute);
    // Loopback is dropped, leaving eth0, wlan0 and wlan1 at indexes 0 to 2.
    ASSERT_EQ(snap.Interfaces->size(), 3u);  // no loopback
    const auto& eth = (*snap.Interfaces)[0];
    // Only Name and Up are filled; addresses, DNS and gateway stay empty.
    EXPECT_EQ(eth, (telemetry::InterfaceState{.Name = "eth0", .Up = true}));
    // Both wireless interfaces, including the down wlan1, report unreadable/driver when Wi-Fi
    // status is not permitted.
    for (int i : {1, 2}) {
      EXPECT_EQ((*snap.Interfaces)[i].WiFi, (telemetry::WiFiInfo{.State = "unreadable", .Reason = "driver"}));
    }
    // One iface.up per non-loopback interface and no Wi-Fi metrics.
    EXPECT_EQ(kinds(r), (std::vector<std::string>{"iface.up@eth0", "iface.up@wlan0", "iface.up@wlan1"}));
  }
  {  // gateway probe without addresses: gateway and route, no addresses or DNS servers
    Set s = protocol::permission::NewSet({"network.interface.status.read", "network.gateway.probe"});
    Result r = *InterfaceCollector::ForPermissions(p, s)->Collect(Context());
    const auto& snap = *r.InterfaceSnapshot;
    EXPECT_EQ(snap.DefaultRoute, (telemetry::SnapshotRoute{"192.168.1.1", "eth0"}));
    // The gateway is filled, but Addrs and DNS stay empty because the address permission is
    // absent.
    EXPECT_EQ((*snap.Interfaces)[0], (telemetry::InterfaceState{.Name = "eth0", .Gateway = "192.168.1.1", .Up = true}));
  }
  {  // everything: addresses, DNS, Wi-Fi with SSID and link metrics right after the interface's
    Set s = protocol::permission::NewSet({"network.interface.status.read", "network.interface.address.read",
                                          "network.wifi.status.read", "network.wifi.ssid.read"});
    Result r = *InterfaceCollector::ForPermissions(p, s)->Collect(Context());
    const auto& ifs = *r.InterfaceSnapshot->Interfaces;
    EXPECT_EQ(ifs[0].Addrs, (std::vector<std::string>{"192.168.1.5"}));
    EXPECT_EQ(ifs[0].DNS, (std::vector<std::string>{"192.168.1.1"}));
    // Link rates do not appear in WiFiInfo; they are emitted as the wifi.link_* metrics instead.
    EXPECT_EQ(ifs[1].WiFi, (telemetry::WiFiInfo{.State = "connected", .SSID = "home", .Band = "5", .Channel = 36}));
    EXPECT_EQ(ifs[2].WiFi, (telemetry::WiFiInfo{.State = "unreadable", .Reason = "driver"}));  // no adapter entry
    // Each Wi-Fi metric follows its own interface's iface.up. wlan1 has no adapter entry, so it
    // gets only iface.up.
    EXPECT_EQ(kinds(r), (std::vector<std::string>{"iface.up@eth0", "iface.up@wlan0", "wifi.up@wlan0",
                                                  "wifi.link_rx_mbps@wlan0", "wifi.link_tx_mbps@wlan0",
                                                  "iface.up@wlan1"}));
    // Every metric carries the snapshot's SampledAt as its timestamp and has no labels.
    for (const auto& m : r.Metrics) {
      EXPECT_EQ(m.TS, r.InterfaceSnapshot->SampledAt);
      EXPECT_TRUE(m.Labels.empty());
    }
  }
  {  // Wi-Fi state without the SSID permission
    Set s = protocol::permission::NewSet({"network.interface.status.read", "network.wifi.status.read"});
    Result r = *InterfaceCollector::ForPermissions(p, s)->Collect(Context());
    // The state is still read, but the platform was asked without SSID, so the SSID comes back
    // blank.
    EXPECT_EQ((*r.InterfaceSnapshot->Interfaces)[1].WiFi->SSID, "");
  }
}

TEST(InterfaceCollector, WiFiStatesAndFailures) {
  auto p = machine();
  // wlan0 is disconnected and wlan1's adapter entry is itself unreadable.
  p->wifi.Adapters = {{.ID = "wlan0", .State = "disconnected"}, {.ID = "wlan1", .State = "unreadable", .Reason = "driver"}};
  InterfaceCollector c(p, true, true, true, false);
  Result r = *c.Collect(Context());
  // A disconnected adapter still gets wifi.up but no link-rate metrics. The unreadable wlan1 gets
  // no Wi-Fi metric at all.
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"iface.up@eth0", "iface.up@wlan0", "wifi.up@wlan0", "iface.up@wlan1"}));
  // Metrics[2] is wifi.up@wlan0. Its value is 0 for a disconnected adapter, and it sits on the
  // wireless layer.
  EXPECT_EQ(r.Metrics[2].Value, 0);
  EXPECT_EQ(r.Metrics[2].Layer, kLayerWireless);

  // The routing table could not be read: the snapshot still goes, without gateways.
  p->routeErr = base::errors::Wrap(platform::ErrRoutingTableUnreadable(), "x");
  base::Result<Result> tolerated = c.Collect(Context());
  ASSERT_TRUE(tolerated);
  EXPECT_FALSE(tolerated->InterfaceSnapshot->DefaultRoute);
  EXPECT_EQ(tolerated->InterfaceSnapshot->Interfaces->size(), 3u);

  // A failure to list interfaces is not tolerated: Collect returns an error.
  p->ifaceErr = base::errors::New("netlink open: permission denied");
  EXPECT_FALSE(c.Collect(Context()));
}

// The cases show that surrounding spaces, a non-hex first octet and a 02-prefixed address are
// accepted. Empty and one-character strings, all zeros, all FF, and the 01:00:5e and 33:33
// prefixes are rejected.
TEST(UsableMAC, Cases) {
  struct Case {
    const char* mac;
    bool usable;
  } cases[] = {{"00:11:22:33:44:55", true},  {"  00:11:22:33:44:55 ", true}, {"01:00:5e:00:00:fb", false},
               {"FF:FF:FF:FF:FF:FF", false}, {"00:00:00:00:00:00", false},   {"zz:11:22:33:44:55", true},
               {"", false},                  {"0", false},                   {"02:00:00:00:00:01", true},
               {"33:33:00:00:00:01", false}};
  for (const Case& c : cases) EXPECT_EQ(usableMAC(c.mac), c.usable) << c.mac;
}

// Lookup harness. Its clock reads now under mu, so the test can move time. Its lookup counts calls
// per IP, tracks how many run at once and the peak, optionally sleeps, and then returns
// answer(ip).
struct FakeLookups {
  std::mutex mu;
  Time now = kT0;
  std::map<std::string, int> calls;
  std::atomic<int> running{0}, peak{0};
  std::function<base::Result<std::vector<std::string>>(const std::string&)> answer = [](const std::string& ip) {
    return std::vector<std::string>{" host-" + ip + ". "};
  };
  base::time::Clock clock() {
    return [this] {
      std::lock_guard l(mu);
      return now;
    };
  }
  ARPCollector::LookupFunc lookup(Duration hold = {}) {
    return [this, hold](const Context& ctx, const std::string& ip) -> base::Result<std::vector<std::string>> {
      // Every lookup must be given a context that has a deadline.
      EXPECT_TRUE(ctx.Deadline().has_value());
      {
        std::lock_guard l(mu);
        ++calls[ip];
      }
      int r = ++running;
      // Raises peak to r only while r is larger. A failed compare_exchange_weak reloads p, so the
      // loop ends once peak is at least r.
      for (int p = peak; r > p && !peak.compare_exchange_weak(p, r);) {
      }
      // The hold makes lookups overlap so that the concurrency limit can be observed.
      if (hold > Duration()) std::this_thread::sleep_for(std::chrono::nanoseconds(hold.count()));
      --running;
      return answer(ip);
    };
  }
};

TEST(ARPCollector, ItemsFilteringAndNames) {
  auto p = std::make_shared<fakePlatform>();
  // The multicast and broadcast entries are filtered out, leaving .1, .7 and .8 in table order.
  p->neighbors = {{"192.168.1.1", " 00:11:22:33:44:55 "}, {"224.0.0.251", "01:00:5e:00:00:fb"},
                  {"192.168.1.9", "FF:FF:FF:FF:FF:FF"},   {"192.168.1.7", "zz:11:22:33:44:66"},
                  {"192.168.1.8", "00:11:22:33:44:55"}};
  FakeLookups fl;
  // The lookup for .7 fails; every other lookup returns two names, and only the first is used.
  fl.answer = [](const std::string& ip) -> base::Result<std::vector<std::string>> {
    if (ip == "192.168.1.7") return base::errors::New("no such host");
    return std::vector<std::string>{"router.lan..", "other."};
  };
  ARPCollector withNames(p, true, fl.lookup(), fl.clock());
  Result r = *withNames.Collect(Context());
  ASSERT_EQ(r.Inventory.size(), 3u);
  // ID and MAC keep the untrimmed MAC text. The hostname loses exactly one trailing dot
  // ("router.lan.." becomes "router.lan."). LastSeen is the clock's time in UTC.
  EXPECT_EQ(r.Inventory[0], (telemetry::InventoryItem{.Kind = "device", .Op = "upsert", .ID = " 00:11:22:33:44:55 ",
                                                      .MAC = " 00:11:22:33:44:55 ", .IP = "192.168.1.1",
                                                      .Hostname = "router.lan.", .LastSeen = kT0.UTC()}));
  EXPECT_EQ(r.Inventory[1].Hostname, "");  // failed lookup
  // Items are not merged by MAC: .8 shares .1's address once trimmed but is still its own item.
  EXPECT_EQ(r.Inventory[2].ID, "00:11:22:33:44:55");  // same MAC again: its own item

  FakeLookups none;
  ARPCollector noNames(p, false, none.lookup(), none.clock());
  Result q = *noNames.Collect(Context());
  // With hostnames off, no lookup is made at all.
  EXPECT_TRUE(none.calls.empty());
  for (const auto& i : q.Inventory) EXPECT_EQ(i.Hostname, "");
}

TEST(ARPCollector, CacheAgesAndConcurrency) {
  auto p = std::make_shared<fakePlatform>();
  FakeLookups fl;
  ARPCollector c(p, true, fl.lookup(), fl.clock());
  fl.answer = [](const std::string&) -> base::Result<std::vector<std::string>> { return base::errors::New("timeout"); };
  // A failed lookup yields an empty hostname.
  EXPECT_EQ(c.resolveHostnames(Context(), {"10.0.0.1"}).at("10.0.0.1"), "");
  fl.now = kT0.Add(Minute * 5);  // a failure is cached too
  fl.answer = [](const std::string&) { return std::vector<std::string>{"late."}; };
  // At 5 minutes the cached failure still answers, so the lookup count stays at 1.
  EXPECT_EQ(c.resolveHostnames(Context(), {"10.0.0.1"}).at("10.0.0.1"), "");
  EXPECT_EQ(fl.calls["10.0.0.1"], 1);
  fl.now = kT0.Add(Minute * 11);
  // At 11 minutes the entry has expired. The duplicate address in the same batch is looked up only
  // once (calls go 1 to 2), and the trailing dot is trimmed from "late.".
  EXPECT_EQ(c.resolveHostnames(Context(), {"10.0.0.1", "10.0.0.1", ""}).at("10.0.0.1"), "late");
  EXPECT_EQ(fl.calls["10.0.0.1"], 2);

  // An address that leaves the table is forgotten once unseen for ten minutes.
  EXPECT_EQ(c.cacheSizeForTest(), 1u);
  fl.now = kT0.Add(Minute * 22);
  (void)c.resolveHostnames(Context(), {});
  EXPECT_EQ(c.cacheSizeForTest(), 0u);

  // Twenty new addresses: all looked up, never more than 8 at once.
  FakeLookups many;
  // A 20 ms hold forces overlap. A peak of at least 2 and at most 8 shows lookups run in parallel
  // but bounded.
  ARPCollector d(p, true, many.lookup(Millisecond * 20), many.clock());
  std::vector<std::string> ips;
  for (int i = 0; i < 20; ++i) ips.push_back("10.0.1." + std::to_string(i));
  auto names = d.resolveHostnames(Context(), ips);
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(names.at("10.0.1.3"), "host-10.0.1.3");
  EXPECT_LE(many.peak.load(), 8);
  EXPECT_GE(many.peak.load(), 2);
}

TEST(ARPCollector, CacheIsCapped) {
  auto p = std::make_shared<fakePlatform>();
  FakeLookups fl;
  ARPCollector c(p, true, fl.lookup(), fl.clock());
  std::vector<std::string> ips;
  for (int i = 0; i < 4100; ++i) ips.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  (void)c.resolveHostnames(Context(), ips);
  EXPECT_EQ(c.cacheSizeForTest(), ARPCollector::kCacheCap);
}

TEST(ARPCollector, ForPermissions) {
  auto p = std::make_shared<fakePlatform>();
  // Hostname permission alone yields no collector; network.neighbor.read is required.
  EXPECT_EQ(ARPCollector::ForPermissions(p, protocol::permission::NewSet({"network.neighbor.hostname.read"})), nullptr);
  auto c = ARPCollector::ForPermissions(p, protocol::permission::NewSet({"network.neighbor.read"}));
  ASSERT_TRUE(c);
  // Without the hostname permission, the collector does not report hostnames.
  EXPECT_FALSE(c->reportHostname);
  EXPECT_EQ(c->Name(), "arp");
  EXPECT_EQ(c->Tier(), "regular");
}

}  // namespace
}  // namespace quorvin::agent::collector
