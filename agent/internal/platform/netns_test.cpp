// The platform against real kernels: network namespaces made by the test, joined by veth pairs,
// with routes, neighbours and a router built with iproute2. Needs root; skips otherwise. Every
// address lives inside those namespaces (documentation ranges) or on 127.0.0.0/8.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "agent/internal/platform/ping_internal.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/platform/platform_internal.h"
#include "agent/internal/platform/testing.h"

namespace quorvin::agent::platform {
namespace {

using base::time::Millisecond;
using testing::Netns;

// Namespace A (the agent) -- veth a1/b1 and d1/c1 -- namespace B (a router). In A: 192.0.2.1/24
// on a1, 198.51.100.1/24 on d1, and a veth pair d2/d2p left down.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP here skips the test body; subclasses must check IsSkipped themselves, because the
    // skip only returns from this function.
    if (std::string why = testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    a_ = std::make_unique<Netns>("qva");
    b_ = std::make_unique<Netns>("qvb");
    // Run on the host, because each end of the veth pair is created straight into its namespace;
    // c1 gets no address, and d2/d2p both stay in A and stay down.
    ASSERT_TRUE(sh(fmt::format("ip link add a1 netns {} type veth peer name b1 netns {}", a_->name, b_->name)));
    ASSERT_TRUE(a_->run("ip link set lo up && ip link set a1 up && ip addr add 192.0.2.1/24 dev a1"));
    ASSERT_TRUE(b_->run("ip link set lo up && ip link set b1 up && ip addr add 192.0.2.2/24 dev b1"));
    ASSERT_TRUE(sh(fmt::format("ip link add d1 netns {} type veth peer name c1 netns {}", a_->name, b_->name)));
    ASSERT_TRUE(a_->run("ip link set d1 up && ip addr add 198.51.100.1/24 dev d1"));
    ASSERT_TRUE(b_->run("ip link set c1 up"));
    ASSERT_TRUE(a_->run("ip link add d2 type veth peer name d2p"));
  }
  // Runs a shell command outside any test namespace; true means it succeeded.
  static bool sh(const std::string& cmd) { return testing::Sh(cmd); }

  std::unique_ptr<Netns> a_, b_;
};

// A thread that cannot join the namespace fails the test that asked, and the binary goes on.
TEST(Netns, JoiningAMissingNamespaceFailsOnlyThisTest) {
  // The namespace is deleted behind the object's back, so joining it inside in() must fail.
  Netns gone("qvgone");
  testing::Sh("ip netns del " + gone.name);
  bool ran = false, joined = true;
  // The failure may be raised on the thread that tries to join, hence the all-threads form; the
  // namespace name must appear in the failure message.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(joined = gone.in([&] { ran = true; }), gone.name);
  EXPECT_FALSE(joined);
  EXPECT_FALSE(ran);
}

// A directory of the test's own for the resolver files it writes, removed at the end.
struct ResolvDir {
  ResolvDir() {
    // mkdtemp fills in the XXXXXX in place; on failure path stays empty, and callers assert that
    // it is not.
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "qvresolv-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ResolvDir() {
    // Also removes the resolver files written by the tests.
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// The pointer points into v and is valid only while v lives; nullptr when no interface has that
// name.
const IfaceInfo* find(const std::vector<IfaceInfo>& v, std::string_view name) {
  for (const IfaceInfo& i : v)
    if (i.Name == name) return &i;
  return nullptr;
}

TEST_F(NetnsTest, InterfacesRoutesAndGateways) {
  // a1 gets two IPv4 defaults (metrics 25 and 5), d1 one at metric 10 plus an IPv6 default. The
  // expected gateways below come out ordered by metric, with IPv4 first.
  ASSERT_TRUE(a_->run("ip route add default via 192.0.2.2 dev a1 metric 25 && "
                      "ip route add default via 192.0.2.254 dev a1 metric 5 && "
                      "ip route add default via 198.51.100.254 dev d1 metric 10 && "
                      "ip -6 addr add 2001:db8::1/64 dev d1 nodad && "
                      "ip -6 route add default via 2001:db8::fe dev d1"));
  ResolvDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  std::ofstream(dir + "/resolv.conf") << "nameserver 192.0.2.53\n";
  // resolvedDir points at a path that does not exist, so only resolv.conf supplies DNS servers.
  auto p = NewLinux({.resolvConf = dir + "/resolv.conf", .resolvedDir = dir + "/none"});

  // Collects route-reading errors that do not fail the Interfaces call; none are expected here.
  Error routeErr;
  std::vector<IfaceInfo> ifs;
  a_->in([&] {
    auto r = p->Interfaces({.Addrs = true, .Gateways = true, .DNS = true}, &routeErr);
    ASSERT_TRUE(r) << r.error().text();
    ifs = *r;
  });
  EXPECT_FALSE(routeErr);
  const IfaceInfo *lo = find(ifs, "lo"), *a1 = find(ifs, "a1"), *d1 = find(ifs, "d1"), *d2 = find(ifs, "d2");
  ASSERT_TRUE(lo && a1 && d1 && d2);
  EXPECT_TRUE(lo->IsLoopback);
  EXPECT_TRUE(lo->Up);  // unknown operstate while running
  EXPECT_TRUE(a1->Up);
  EXPECT_TRUE(d1->Up);
  EXPECT_FALSE(d2->Up);
  EXPECT_EQ(a1->ID, "a1");
  ASSERT_EQ(a1->Addrs.size(), 2u);  // and the IPv6 link-local address, without zone
  EXPECT_EQ(a1->Addrs[0], "192.0.2.1");
  // rfind with position 0 tests for the prefix only.
  EXPECT_EQ(a1->Addrs[1].rfind("fe80::", 0), 0u);
  ASSERT_TRUE(a1->IPv4Default);
  // Of a1's two defaults, the one with metric 5 wins over the one with metric 25.
  EXPECT_EQ(*a1->IPv4Default, (IPv4Default{"192.0.2.254", 5}));
  EXPECT_EQ(a1->Gateways, (std::vector<std::string>{"192.0.2.254", "192.0.2.2"}));
  EXPECT_EQ(*d1->IPv4Default, (IPv4Default{"198.51.100.254", 10}));
  EXPECT_EQ(d1->Gateways, (std::vector<std::string>{"198.51.100.254", "2001:db8::fe"}));
  EXPECT_FALSE(d2->IPv4Default);
  EXPECT_EQ(a1->DNS, (std::vector<std::string>{"192.0.2.53"}));
  EXPECT_TRUE(d2->DNS.empty());
  EXPECT_EQ(ResolveIPv4Gateway(ifs, ""), (std::pair<std::string, std::string>{"192.0.2.254", "a1"}));
  EXPECT_EQ(ResolveIPv4Gateway(ifs, "d1"), (std::pair<std::string, std::string>{"198.51.100.254", "d1"}));
  EXPECT_EQ(ResolveIPv4Gateway(ifs, "d2"), (std::pair<std::string, std::string>{}));

  // A stub-only resolv.conf gives way to the resolver's upstream list; its per-link files win
  // while it runs.
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.53\n";
  std::filesystem::create_directories(dir + "/stub");
  std::ofstream(dir + "/stub/resolv.conf") << "nameserver 198.51.100.53\n";
  auto stub = NewLinux({.resolvConf = dir + "/resolv.conf", .resolvedDir = dir + "/stub"});
  std::vector<std::string> servers;
  a_->in([&] { servers = SystemResolvers(*stub); });
  EXPECT_EQ(servers, (std::vector<std::string>{"198.51.100.53"}));

  std::filesystem::create_directories(dir + "/resolved/netif");
  int idx = 0;
  // Interface indexes are per namespace, so the file name must use d2's index as seen inside A.
  a_->in([&] { idx = static_cast<int>(if_nametoindex("d2")); });
  // The comment line is ignored and the "#dns.test" suffix is dropped from the server entry;
  // per-link files then replace the global list, so a1 gets none.
  std::ofstream(fmt::format("{}/resolved/netif/{}", dir, idx)) << "# x\nSERVERS=203.0.113.53 2001:db8::53#dns.test\n";
  auto resolved = NewLinux({.resolvConf = dir + "/resolv.conf", .resolvedDir = dir + "/resolved"});
  a_->in([&] {
    auto r = resolved->Interfaces({.DNS = true});
    ASSERT_TRUE(r);
    EXPECT_EQ(find(*r, "d2")->DNS, (std::vector<std::string>{"203.0.113.53", "2001:db8::53"}));
    EXPECT_TRUE(find(*r, "a1")->DNS.empty());
  });
}

TEST_F(NetnsTest, MultipathDefaultRoutes) {
  struct Case {
    const char* name;
    const char* setup;
  };
  const Case cases[] = {
      {"ECMP route", "ip route add default nexthop via 192.0.2.2 dev a1 nexthop via 198.51.100.254 dev d1"},
      {"nexthop group",
       "ip nexthop add id 1 via 192.0.2.2 dev a1 && ip nexthop add id 2 via 198.51.100.254 dev d1 && "
       "ip nexthop add id 10 group 1/2 && ip route add default nhid 10"},
  };
  ResolvDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  std::ofstream(dir + "/resolv.conf") << "nameserver 192.0.2.53\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty main table and fresh addresses. A failed nexthop flush is
    // ignored so that the shell chain goes on.
    ASSERT_TRUE(a_->run("ip route flush table main && ip addr flush dev a1 && ip addr flush dev d1 && "
                        "ip addr add 192.0.2.1/24 dev a1 && ip addr add 198.51.100.1/24 dev d1 && "
                        "(ip nexthop flush >/dev/null 2>&1 || true)"));
    ASSERT_TRUE(a_->run(c.setup));
    auto p = NewLinux({.resolvConf = dir + "/resolv.conf", .resolvedDir = dir + "/none"});
    Error routeErr;
    std::vector<IfaceInfo> ifs;
    a_->in([&] {
      auto r = p->Interfaces({.Gateways = true, .DNS = true}, &routeErr);
      ASSERT_TRUE(r) << r.error().text();
      ifs = *r;
    });
    EXPECT_FALSE(routeErr);
    const IfaceInfo *a1 = find(ifs, "a1"), *d1 = find(ifs, "d1");
    ASSERT_TRUE(a1 && d1);
    // Each hop is a default route through its own interface.
    ASSERT_TRUE(a1->IPv4Default);
    EXPECT_EQ(a1->IPv4Default->Gateway, "192.0.2.2");
    EXPECT_EQ(a1->Gateways, (std::vector<std::string>{"192.0.2.2"}));
    ASSERT_TRUE(d1->IPv4Default);
    EXPECT_EQ(d1->IPv4Default->Gateway, "198.51.100.254");
    // The gateway ping finds a gateway, and the system's DNS servers belong to interfaces that
    // carry the default route.
    EXPECT_FALSE(ResolveIPv4Gateway(ifs, "").first.empty());
    EXPECT_EQ(ResolveIPv4Gateway(ifs, "d1"), (std::pair<std::string, std::string>{"198.51.100.254", "d1"}));
    EXPECT_EQ(a1->DNS, (std::vector<std::string>{"192.0.2.53"}));
  }

  // An IPv6 ECMP default route: each hop's gateway belongs to its interface.
  ASSERT_TRUE(a_->run("(ip nexthop flush >/dev/null 2>&1 || true) && ip route flush table main && "
                      "ip -6 addr add 2001:db8::1/64 dev d1 nodad && ip -6 addr add 2001:db8:1::1/64 dev a1 nodad && "
                      "ip -6 route add default nexthop via 2001:db8::fe dev d1 nexthop via 2001:db8:1::fe dev a1"));
  auto p = NewLinux();
  a_->in([&] {
    auto r = p->Interfaces({.Gateways = true});
    ASSERT_TRUE(r);
    EXPECT_EQ(find(*r, "d1")->Gateways, (std::vector<std::string>{"2001:db8::fe"}));
    EXPECT_EQ(find(*r, "a1")->Gateways, (std::vector<std::string>{"2001:db8:1::fe"}));
  });
}

TEST_F(NetnsTest, NoDefaultRoute) {
  auto p = NewLinux();
  // SetUp adds only addresses, so the only routes are connected ones and no interface has a
  // gateway.
  a_->in([&] {
    auto r = p->Interfaces({.Gateways = true});
    ASSERT_TRUE(r);
    for (const IfaceInfo& i : *r) {
      EXPECT_FALSE(i.IPv4Default) << i.Name;
      EXPECT_TRUE(i.Gateways.empty()) << i.Name;
    }
    EXPECT_EQ(ResolveIPv4Gateway(*r, ""), (std::pair<std::string, std::string>{}));
  });
}

TEST_F(NetnsTest, NeighboursOfSeveralStates) {
  // Incomplete and failed entries, and the IPv6 entry, are left out of the expected list; only
  // entries in the permanent, stale and reachable states are.
  ASSERT_TRUE(a_->run("ip neigh add 192.0.2.10 lladdr 00:11:22:33:44:55 dev a1 nud permanent && "
                      "ip neigh add 192.0.2.11 lladdr 00:11:22:33:44:66 dev a1 nud stale && "
                      "ip neigh add 192.0.2.12 lladdr 00:11:22:33:44:77 dev a1 nud reachable && "
                      "ip neigh add 192.0.2.13 dev a1 nud incomplete && "
                      "ip neigh add 192.0.2.14 lladdr 00:11:22:33:44:88 dev a1 nud failed && "
                      "ip -6 neigh add 2001:db8::9 lladdr 00:11:22:33:44:99 dev a1 nud permanent"));
  std::vector<Neighbor> got;
  a_->in([&] {
    auto r = NewLinux()->Neighbors();
    ASSERT_TRUE(r) << r.error().text();
    got = *r;
  });
  // Sorting by IP text makes the check independent of the order in which the platform returns
  // entries.
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.IP < y.IP; });
  EXPECT_EQ(got, (std::vector<Neighbor>{{"192.0.2.10", "00:11:22:33:44:55"},
                                        {"192.0.2.11", "00:11:22:33:44:66"},
                                        {"192.0.2.12", "00:11:22:33:44:77"}}));
}

// Both socket kinds: the datagram kind with the group range widened, the raw kind with the
// range closed ("1 0").
class PingTest : public NetnsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // NetnsTest::SetUp can only skip or fail itself, so this body has to check both before going
    // on.
    if (IsSkipped() || HasFatalFailure()) return;
    const bool raw = GetParam();
    // ping_group_range is per network namespace; '1 0' is an empty range, so datagram ICMP sockets
    // fail and raw ones are used, while the full range admits the root group.
    ASSERT_TRUE(a_->run(raw ? "sysctl -qw net.ipv4.ping_group_range='1 0'"
                            : "sysctl -qw net.ipv4.ping_group_range='0 2147483647'"));
    // B routes 203.0.113.0/24 nowhere and says so; A sends it there.
    ASSERT_TRUE(b_->run("sysctl -qw net.ipv4.ip_forward=1 && ip route add unreachable 203.0.113.0/24"));
    ASSERT_TRUE(a_->run("ip route add 203.0.113.0/24 via 192.0.2.2 && "
                        "ip route add unreachable 198.18.0.1 && ip route add prohibit 198.18.0.2 && "
                        "ip neigh add 192.0.2.99 lladdr 02:00:00:00:00:99 dev a1 nud permanent"));
  }
  // Answers and errors come back as soon as they arrive; the long wait only keeps a loaded
  // machine from turning them into timeouts.
  PingResult ping(std::string_view target, PingOptions o = {.Timeout = base::time::Second * 5}) {
    PingResult out;
    a_->in([&] {
      bool raw = false;
      // A socket is opened and closed only to learn which kind this namespace gives, so that the
      // test can confirm its parameter took effect.
      if (auto fd = openICMPSocket(&raw)) close(*fd);
      EXPECT_EQ(raw, GetParam());
      auto r = p_->Ping(base::Context::Background(), target, o);
      ASSERT_TRUE(r) << target << ": " << r.error().text();
      out = *r;
    });
    return out;
  }
  std::shared_ptr<Platform> p_ = NewLinux();
};

TEST_P(PingTest, AnswersFailuresAndPayloads) {
  // The IPv4-mapped IPv6 form is accepted as the IPv4 address it carries.
  for (const char* target : {"127.0.0.1", "192.0.2.2", "::ffff:127.0.0.1"}) {
    PingResult r = ping(target);
    EXPECT_TRUE(r.Received) << target << " " << r.Detail;
    EXPECT_GT(r.RTT.count(), 0) << target;
    EXPECT_LT(r.RTT, base::time::Second * 5) << target;
  }
  EXPECT_TRUE(ping("127.0.0.1", {.Timeout = base::time::Second * 5, .PayloadSize = 20}).Received);
  EXPECT_TRUE(ping("127.0.0.1", {.Timeout = base::time::Second * 5, .PayloadSize = 70000}).Received);

  struct Case {
    const char* target;
    int reason;
    const char* detail;
  } cases[] = {
      {"192.0.2.99", 1, "IP_REQ_TIMED_OUT (11010)"},             // silent host
      {"198.18.0.1", 3, "IP_DEST_HOST_UNREACHABLE (11003)"},     // unreachable route
      {"198.18.0.2", 3, "IP_DEST_HOST_UNREACHABLE (11003)"},     // prohibit route
      {"203.0.113.9", 3, "IP_DEST_HOST_UNREACHABLE (11003)"},    // a router's host-unreachable
  };
  for (const Case& c : cases) {
    // Only the silent host is waited for to the end.
    PingResult r = ping(c.target, {.Timeout = c.reason == 1 ? Millisecond * 300 : base::time::Second * 5});
    EXPECT_FALSE(r.Received) << c.target;
    EXPECT_EQ(r.Reason, c.reason) << c.target;
    EXPECT_EQ(r.Detail, c.detail) << c.target;
  }
  a_->in([&] {
    auto r = p_->Ping(base::Context::Background(), "::1", {});
    ASSERT_FALSE(r);
    // IPv6 targets are refused with an error, not with a failed PingResult.
    EXPECT_EQ(r.error().text(), "only IPv4 ICMP is supported in P0");
  });
}

TEST_P(PingTest, CallerDeadlineIsATimeoutCancelIsAnError) {
  a_->in([&] {
    auto [ctx, cancel] = base::context::WithTimeout(base::Context::Background(), Millisecond * 100);
    // The 100 ms caller deadline expires long before the 5 s echo timeout and is reported as
    // Reason 1, the same as the echo's own timeout.
    auto r = p_->Ping(ctx, "192.0.2.99", {.Timeout = base::time::Second * 5});
    cancel();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Reason, 1);
    base::context::CancelGuard scope = base::context::WithCancel(base::Context::Background());
    const base::Context& c2 = scope.ctx;
    base::context::CancelFunc& cancel2 = scope.cancel;
    // Cancelling after 50 ms, rather than letting a deadline expire, turns the ping into an error.
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel2();
    });
    auto e = p_->Ping(c2, "192.0.2.99", {.Timeout = base::time::Second * 5});
    t.join();
    EXPECT_FALSE(e);
  });
}

// Without CAP_NET_RAW (dropped for this thread only) and outside the ping group range, neither
// socket kind opens, so the platform does not offer ICMP probes.
TEST_F(NetnsTest, SupportsWithoutICMPSockets) {
  ASSERT_TRUE(a_->run("sysctl -qw net.ipv4.ping_group_range='1 0'"));
  auto p = NewLinux();
  protocol::permission::Set with, without;
  a_->in([&] {
    with = p->Supports();
    // capget/capset act on the calling thread only, so dropping CAP_NET_RAW from the effective set
    // leaves the rest of the process untouched. CAP_NET_RAW is below 32, so it lives in data[0].
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
    data[0].effective &= ~(1u << CAP_NET_RAW);
    ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
    without = p->Supports();
  });
  // Losing both socket kinds removes exactly two features, the ICMP probe and the gateway probe,
  // and other features stay.
  EXPECT_EQ(with.size(), 8u);
  EXPECT_TRUE(with.Has("probe.icmp"));
  EXPECT_EQ(without.size(), 6u);
  EXPECT_FALSE(without.Has("probe.icmp"));
  EXPECT_FALSE(without.Has("network.gateway.probe"));
  EXPECT_TRUE(without.Has("network.wifi.ssid.read"));
}

// The parameter picks the socket kind; the name generator labels each run "raw" or "datagram".
INSTANTIATE_TEST_SUITE_P(Sockets, PingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("raw") : std::string("datagram"); });

}  // namespace
}  // namespace quorvin::agent::platform
