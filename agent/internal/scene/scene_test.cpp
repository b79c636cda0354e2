/*
 * Tests Collect against fakes for the platform, the guard's resolver and the load. It checks the
 * fixed group order (network, agent, resources, targets), the status and reason each permission or
 * failed reading gives, how targets of each kind turn into addresses, endpoints or an error class,
 * and how many look-ups run at once. Every test builds a Fixture whose deps grant and support all
 * of kAll, then narrows the permission sets or sets a fake's failure flag before calling Collect.
 */
#include "agent/internal/scene/scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace quorvin::agent::scene {
namespace {

namespace net = base::net;
using base::Result;
using base::time::Duration;

// Serves a fixed interface list and strips what the query leaves out: without Addrs, DNS or
// Gateways in the query those fields are cleared. fail makes the whole call fail. routesUnreadable
// clears gateways and the default route and reports a routing error, yet still returns the
// interfaces.
class FakePlatform : public platform::Platform {
 public:
  std::vector<platform::IfaceInfo> ifaces;
  bool fail = false, routesUnreadable = false;
  // mutable because Interfaces is const; keeps the query of the most recent call.
  mutable platform::IfaceQuery lastQuery;

  Result<std::vector<platform::IfaceInfo>> Interfaces(const platform::IfaceQuery& q, base::Error* routeErr) const override {
    lastQuery = q;
    if (fail) return base::errors::New("netlink: permission denied");
    std::vector<platform::IfaceInfo> out = ifaces;
    for (auto& i : out) {
      if (!q.Addrs) i.Addrs.clear();
      if (!q.DNS) i.DNS.clear();
      // Comma expression: both the gateway list and the IPv4 default route are cleared under the
      // same condition.
      if (!q.Gateways || routesUnreadable) i.Gateways.clear(), i.IPv4Default.reset();
    }
    // The routing error goes out only through routeErr while the call itself succeeds, which is
    // what lets the 'routing table unreadable' case keep a collected network group without a
    // default route.
    if (routesUnreadable && routeErr) *routeErr = base::errors::Wrap(platform::ErrRoutingTableUnreadable(), "dump");
    return out;
  }
  Result<std::vector<platform::Neighbor>> Neighbors() const override { return std::vector<platform::Neighbor>{}; }
  Result<platform::PingResult> Ping(const Context&, std::string_view, const platform::PingOptions&) const override {
    return platform::PingResult{};
  }
  permission::Set Supports() const override { return {}; }
  platform::WiFiResult WiFi(bool) const override { return {}; }
};

// Names from a table; optionally holds every look-up until released, counting how many wait.
class FakeResolver : public guard::Resolver {
 public:
  std::map<std::string, std::vector<std::string>> names;
  std::atomic<bool> hold{false};
  mutable std::atomic<int> running{0}, peak{0};

  // Counts itself into running and lifts peak before waiting, so peak records the most look-ups in
  // flight at once. The hold loop polls every 2 ms and also stops once ctx is done, so a held
  // look-up ends with the collection's deadline.
  Result<std::vector<net::Addr>> LookupIPAddr(const Context& ctx, std::string_view host) const override {
    int now = ++running;
    // compare_exchange_weak reloads p when it fails, so the loop retries until peak is at least
    // now; it may also fail spuriously, which only costs another turn.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    while (hold && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
    auto it = names.find(std::string(host));
    // Names missing from the table fail; the nowhere.invalid target expects Collect to classify
    // this as dns_error.
    if (it == names.end()) return base::errors::New("lookup " + std::string(host) + ": no such host");
    std::vector<net::Addr> out;
    for (const auto& s : it->second) out.push_back(*net::ParseAddr(s));
    return out;
  }
};

// Reports 12.5 percent CPU and 1000 total and 400 available memory bytes, and records the window
// of the latest CPU call.
class FakeLoad : public Load {
 public:
  std::optional<double> cpu = 12.5;
  bool memFails = false;
  // -1 marks that CPUPercent has not been called, distinct from the zero window a near deadline
  // produces.
  Duration lastWindow{-1};
  std::optional<double> CPUPercent(const Context&, Duration window) override {
    lastWindow = window;
    return cpu;
  }
  Result<sysinfo::MemInfo> Memory() override {
    if (memFails) return base::errors::New("meminfo unreadable");
    sysinfo::MemInfo m;
    // The 'everything' case expects used memory as total minus available: 1000 - 400 = 600.
    m.Total = 1000, m.Available = 400;
    return m;
  }
};

// The five permissions the fixture both grants and supports; together they open the network group
// (status, addresses, gateway) and the resources group (CPU, memory).
const char* kAll[] = {"network.interface.status.read", "network.interface.address.read", "network.gateway.probe",
                      "host.cpu.read", "host.memory.read"};

struct Fixture {
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeResolver> res = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeLoad> load = std::make_shared<FakeLoad>();
  Deps deps;

  explicit Fixture(probepolicy::Policy pol = {}) {
    platform::IfaceInfo eth;
    eth.ID = eth.Name = "eth0";
    eth.Up = true;
    eth.Addrs = {"192.168.1.10", "fd00::10"};
    eth.Gateways = {"192.168.1.1"};
    eth.DNS = {"192.168.1.1", "9.9.9.9"};
    eth.IPv4Default = platform::IPv4Default{"192.168.1.1", 100};
    platform::IfaceInfo wl;
    wl.ID = wl.Name = "wlan0";
    wl.Up = true;
    wl.IsWireless = true;
    wl.DNS = {"9.9.9.9", "1.1.1.1"};
    plat->ifaces = {eth, wl};
    res->names = {{"example.com", {"2001:db8::1", "93.184.216.34", "10.0.0.9"}}, {"db.internal", {"10.1.2.3"}}};
    deps.Platform = plat;
    // The guard applies pol and resolves names through the fake resolver, so target look-ups read
    // the names table.
    deps.Guard = std::make_shared<guard::Guard>(guard::Guard::New(std::move(pol), false, res));
    // With every permission both effective and supported, no group starts out denied or
    // unsupported.
    for (const char* p : kAll) deps.Effective.Add(p), deps.Supported.Add(p);
    deps.Identity = {"agent_1", "host-a", kOS, "v0.4.0"};
    deps.Load = load;
  }
};

// Index i follows the order the first test asserts: 0 network, 1 agent, 2 resources, 3 targets.
const telemetry::SnapshotGroupResult& group(const telemetry::IncidentSnapshot& s, size_t i) { return (*s.Groups)[i]; }

// With the deadline already past, groups that take readings fail with reason timeout while the
// agent group, built from Identity, is collected. Targets needing no look-up still resolve: the
// literal ICMP address and the gateway taken from interface data. The tcp name gets timeout but
// keeps its host:port endpoint.
TEST(Scene, SpentBudgetFailsTimedGroupsButResolvesAddressesAndGateways) {
  Fixture f;
  // A zero Duration makes the context's deadline pass before Collect starts.
  auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), Duration());
  config::IncidentSnapshotRequest req{"req_1", "inc_1", 0,
                                      {{"m1", "tcp", "example.com", 443, ""},
                                       {"m2", "icmp", "10.0.0.7", 0, ""},
                                       {"m3", "gateway", "", 0, ""}}};
  auto s = Collect(ctx, req, f.deps);
  EXPECT_EQ(s.RequestID, "req_1");
  EXPECT_EQ(s.IncidentID, "inc_1");
  ASSERT_EQ(s.Groups->size(), 4u);
  const char* want[][3] = {{"network", "failed", "timeout"},
                           {"agent", "collected", ""},
                           {"resources", "failed", "timeout"},
                           {"targets", "collected", ""}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(group(s, i).Group, want[i][0]);
    EXPECT_EQ(group(s, i).Status, want[i][1]);
    EXPECT_EQ(group(s, i).Reason, want[i][2]);
    // Every group, failed ones included, carries a CollectedAt whose Offset() is zero.
    EXPECT_EQ(group(s, i).CollectedAt.Offset(), 0);
  }
  EXPECT_FALSE(s.Network);
  EXPECT_FALSE(s.Resources);
  ASSERT_TRUE(s.Agent);
  EXPECT_EQ(s.Agent->Platform, "linux");
  EXPECT_EQ(s.Agent->AgentID, "agent_1");
  ASSERT_EQ(s.Targets.size(), 3u);
  EXPECT_EQ(s.Targets[0].ErrorClass, "timeout");
  // The endpoint is formed from the unresolved name and port, so a failed look-up still yields
  // example.com:443.
  EXPECT_EQ(s.Targets[0].Endpoints, std::vector<std::string>{"example.com:443"});
  EXPECT_EQ(s.Targets[1].ResolvedIPs, std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(s.Targets[1].ErrorClass, "");
  // The gateway comes from eth0, the only interface in the fixture with one.
  EXPECT_EQ(s.Targets[2].ResolvedIPs, std::vector<std::string>{"192.168.1.1"});
  EXPECT_TRUE(s.Targets[2].Endpoints.empty());
}

// Each case narrows permissions or breaks a reading, then checks the network and resources groups
// as status/reason. Permission missing gives denied/permission_denied, support missing gives
// unsupported/unsupported_platform, and a failed reading gives failed/collection_failed.
TEST(Scene, GroupsFollowPermissionsAndReadings) {
  struct Case {
    std::string name;
    std::vector<std::string> effective, supported;
    bool routesUnreadable = false, ifaceFails = false, memFails = false;
    std::string network, resources;  // "status/reason"
    std::function<void(const telemetry::IncidentSnapshot&, const Fixture&)> check;
  };
  const std::vector<std::string> all(std::begin(kAll), std::end(kAll));
  std::vector<Case> cases = {
      {"everything", all, all, false, false, false, "collected/", "collected/",
       [](const auto& s, const auto&) {
         ASSERT_TRUE(s.Network);
         EXPECT_EQ(s.Network->Interfaces.size(), 2u);
         EXPECT_EQ(s.Network->Interfaces[0].Addrs.size(), 2u);
         EXPECT_TRUE(s.Network->Interfaces[1].IsWireless);
         EXPECT_EQ(s.Network->DNSServers, (std::vector<std::string>{"192.168.1.1", "9.9.9.9", "1.1.1.1"}));
         ASSERT_TRUE(s.Network->DefaultRoute);
         EXPECT_EQ(s.Network->DefaultRoute->Gateway, "192.168.1.1");
         EXPECT_EQ(s.Network->DefaultRoute->Interface, "eth0");
         ASSERT_TRUE(s.Resources);
         EXPECT_EQ(s.Resources->CPUPercent, 12.5);
         EXPECT_EQ(s.Resources->MemoryTotalBytes, 1000u);
         EXPECT_EQ(s.Resources->MemoryUsedBytes, 600u);
       }},
      {"status and gateway without addresses",
       {"network.interface.status.read", "network.gateway.probe"}, all, false, false, false, "collected/",
       "denied/permission_denied",
       [](const auto& s, const auto&) {
         // Status plus gateway without the address permission: interfaces come back with addresses
         // and DNS cleared, yet the default route survives; no host permission leaves resources
         // denied and empty.
         ASSERT_TRUE(s.Network);
         EXPECT_TRUE(s.Network->Interfaces[0].Addrs.empty());
         EXPECT_TRUE(s.Network->DNSServers.empty());
         ASSERT_TRUE(s.Network->DefaultRoute);
         EXPECT_FALSE(s.Resources);
       }},
      {"routing table unreadable", all, all, true, false, false, "collected/", "collected/",
       [](const auto& s, const auto&) {
         // Unreadable routes drop only the default route; both interfaces remain and the group
         // stays collected.
         ASSERT_TRUE(s.Network);
         EXPECT_FALSE(s.Network->DefaultRoute);
         EXPECT_EQ(s.Network->Interfaces.size(), 2u);
       }},
      {"interfaces unreadable", all, all, false, true, false, "failed/collection_failed", "collected/",
       [](const auto& s, const auto&) { EXPECT_FALSE(s.Network); }},
      {"nothing supported", {}, {}, false, false, false, "unsupported/unsupported_platform",
       "unsupported/unsupported_platform", [](const auto& s, const auto&) { EXPECT_FALSE(s.Network); }},
      {"only memory", {"host.memory.read"}, all, false, false, false, "denied/permission_denied", "collected/",
       [](const auto& s, const auto&) {
         // With only the memory permission, resources is collected with memory totals but no CPU
         // reading, and network is denied.
         ASSERT_TRUE(s.Resources);
         EXPECT_FALSE(s.Resources->CPUPercent);
         EXPECT_EQ(s.Resources->MemoryTotalBytes, 1000u);
       }},
      {"only memory, unreadable", {"host.memory.read"}, all, false, false, true, "denied/permission_denied",
       "failed/collection_failed", [](const auto& s, const auto&) { EXPECT_FALSE(s.Resources); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // FromStrings replaces the fixture's full sets, so each case starts from exactly its own
    // lists.
    f.deps.Effective = permission::FromStrings(c.effective);
    f.deps.Supported = permission::FromStrings(c.supported);
    f.plat->routesUnreadable = c.routesUnreadable;
    f.plat->fail = c.ifaceFails;
    f.load->memFails = c.memFails;
    // No targets are requested, yet the targets group is still reported as collected, with no
    // entries.
    auto s = Collect(Context::Background(), {"r", "i", 5000, {}}, f.deps);
    EXPECT_EQ(group(s, 0).Status + "/" + group(s, 0).Reason, c.network);
    EXPECT_EQ(group(s, 2).Status + "/" + group(s, 2).Reason, c.resources);
    EXPECT_EQ(group(s, 3).Status, "collected");
    EXPECT_TRUE(s.Targets.empty());
    c.check(s, f);
  }
}

// With 10 s left the CPU reading gets a 250 ms window. With 400 ms left it gets a zero window,
// which per Load's contract reads since the previous reading instead of waiting.
TEST(Scene, CPUReadingHasNoWindowNearTheDeadline) {
  Fixture f;
  auto [far, c1] = base::context::WithTimeout(Context::Background(), base::time::Second * 10);
  Collect(far, {"r", "i", 10000, {}}, f.deps);
  EXPECT_EQ(f.load->lastWindow, base::time::Millisecond * 250);
  auto [near, c2] = base::context::WithTimeout(Context::Background(), base::time::Millisecond * 400);
  Collect(near, {"r", "i", 400, {}}, f.deps);
  EXPECT_EQ(f.load->lastWindow, Duration());
}

TEST(Scene, TargetsResolveToAddressesAndEndpoints) {
  probepolicy::Policy deny;
  deny.Deny = {probepolicy::Selector{.Kind = "cidr", .Prefix = *net::ParsePrefix("10.0.0.0/8")}};
  struct Case {
    config::SnapshotTargetRef ref;
    std::vector<std::string> ips, endpoints;
    std::string errorClass;
  };
  std::vector<Case> cases = {
      {{"h1", "http", "https://example.com/path", 0, ""}, {"93.184.216.34", "2001:db8::1"},
       {"93.184.216.34:443", "[2001:db8::1]:443"}, ""},
      {{"h2", "http", "http://example.com", 0, ""}, {"93.184.216.34", "2001:db8::1"},
       {"93.184.216.34:80", "[2001:db8::1]:80"}, ""},
      {{"h3", "http", "http://example.com:8080/x", 0, ""}, {"93.184.216.34", "2001:db8::1"},
       {"93.184.216.34:8080", "[2001:db8::1]:8080"}, ""},
      {{"h4", "http", "https://example.com:8443", 9000, ""}, {"93.184.216.34", "2001:db8::1"},
       {"93.184.216.34:9000", "[2001:db8::1]:9000"}, ""},
      {{"h5", "http", "http://", 0, ""}, {}, {}, "invalid_target"},
      {{"t1", "tcp", "2001:DB8::5", 443, ""}, {"2001:db8::5"}, {"[2001:db8::5]:443"}, ""},
      {{"t2", "tcp", "nowhere.invalid", 22, ""}, {}, {"nowhere.invalid:22"}, "dns_error"},
      {{"t3", "tcp", "", 22, ""}, {}, {}, "invalid_target"},
      {{"d1", "dns", "db.internal", 0, ""}, {}, {}, "policy_denied"},
      {{"i1", "icmp", "10.9.9.9", 0, ""}, {}, {}, "policy_denied"},
      {{"i2", "icmp", "::ffff:8.8.8.8", 0, ""}, {"8.8.8.8"}, {}, ""},
      {{"g1", "gateway", "", 0, "eth0"}, {"192.168.1.1"}, {}, ""},
      {{"g2", "gateway", "", 0, "wlan0"}, {}, {}, "no_gateway"},
  };
  Fixture f(deny);
  config::IncidentSnapshotRequest req{"r", "i", 5000, {}};
  for (const auto& c : cases) req.Targets.push_back(c.ref);
  auto s = Collect(Context::Background(), req, f.deps);
  ASSERT_EQ(s.Targets.size(), cases.size());
  // Other kinds: a tcp literal is lowercased; a failed tcp look-up keeps its endpoint with
  // dns_error; an empty host is invalid_target. A name or literal whose every address is denied
  // gives policy_denied. An IPv4-mapped literal is reported in IPv4 form. icmp, dns and gateway
  // refs get no endpoints, and an interface without a gateway gives no_gateway.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].ref.MonitorID);
    EXPECT_EQ(s.Targets[i].MonitorID, cases[i].ref.MonitorID);
    EXPECT_EQ(s.Targets[i].Kind, cases[i].ref.Kind);
    EXPECT_EQ(s.Targets[i].ResolvedIPs, cases[i].ips);
    EXPECT_EQ(s.Targets[i].Endpoints, cases[i].endpoints);
    EXPECT_EQ(s.Targets[i].ErrorClass, cases[i].errorClass);
  }

  // Gateways: no permission, and routes that cannot be read.
  f.deps.Effective = permission::NewSet({"network.interface.status.read"});
  // Gateway refs are gated: without network.gateway.probe they fail with permission_denied. With
  // it but unreadable routes they fail with route_unreadable, not no_gateway.
  auto denied = Collect(Context::Background(), {"r", "i", 1, {{"g", "gateway", "", 0, ""}}}, f.deps);
  EXPECT_EQ(denied.Targets[0].ErrorClass, "permission_denied");
  f.deps.Effective.Add("network.gateway.probe");
  f.plat->routesUnreadable = true;
  auto unreadable = Collect(Context::Background(), {"r", "i", 1, {{"g", "gateway", "", 0, ""}}}, f.deps);
  EXPECT_EQ(unreadable.Targets[0].ErrorClass, "route_unreadable");
}

// Target look-ups run with no permissions granted. The resolver holds every look-up, and the
// release thread frees them 30 ms after four are waiting, so peak shows at most four run at once
// for five targets. Results still come back in request order.
TEST(Scene, FiveTargetsGoThroughFourSlotsInOrder) {
  Fixture f;
  f.deps.Effective = {};
  f.res->hold = true;
  config::IncidentSnapshotRequest req{"r", "i", 5000, {}};
  for (int i = 0; i < 5; ++i) {
    std::string name = "n" + std::to_string(i) + ".test";
    f.res->names[name] = {"192.0.2." + std::to_string(i + 1)};
    req.Targets.push_back({"m" + std::to_string(i), "tcp", name, 80, ""});
  }
  // jthread joins when the test ends, so the release thread never outlives f.
  std::jthread release([&] {
    while (f.res->running < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    f.res->hold = false;
  });
  auto s = Collect(Context::Background(), req, f.deps);
  EXPECT_EQ(f.res->peak, 4);
  ASSERT_EQ(s.Targets.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.Targets[i].MonitorID, "m" + std::to_string(i));
    EXPECT_EQ(s.Targets[i].ResolvedIPs, std::vector<std::string>{"192.0.2." + std::to_string(i + 1)});
  }
}

}  // namespace
}  // namespace quorvin::agent::scene
