// The direct probes against real kernels: client, router and destination namespaces joined by
// veth pairs (needs root; skipped otherwise), loopback, and crafted ICMP errors for the matcher.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/platform/testing.h"
#include "agent/internal/traceroute/probes_internal.h"

namespace quorvin::agent::traceroute {
namespace {

using base::time::Millisecond;
using platform::testing::Netns;

net::Addr A(std::string_view s) { return *net::ParseAddr(s); }

// An IPv4 datagram holding an ICMP error of `type` that quotes a segment of `proto` from sport
// to dport towards qdst; `options` adds that many bytes of IP options to the outer header.
std::vector<uint8_t> icmpError(uint8_t type, uint8_t proto, uint16_t sport, uint16_t dport, std::string_view qdst,
                               size_t options = 0) {
  const size_t ihl = 20 + options;
  std::vector<uint8_t> p(ihl + 8 + 20 + 8, 0);
  p[0] = uint8_t(0x40 | (ihl / 4));
  p[9] = 1;
  p[ihl] = type;
  uint8_t* q = p.data() + ihl + 8;
  q[0] = 0x45;
  q[9] = proto;
  in_addr a;
  inet_pton(AF_INET, std::string(qdst).c_str(), &a);
  std::memcpy(q + 16, &a, 4);
  q[20] = uint8_t(sport >> 8), q[21] = uint8_t(sport);
  q[22] = uint8_t(dport >> 8), q[23] = uint8_t(dport);
  return p;
}

TEST(Probes, QuotationMatch) {
  const net::Addr dst = A("203.0.113.7");
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    bool want;
  };
  auto cut = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  std::vector<Case> cases = {
      {"time exceeded", icmpError(11, 6, 40000, 443, "203.0.113.7"), true},
      {"unreachable", icmpError(3, 6, 40000, 443, "203.0.113.7"), true},
      {"with IP options", icmpError(11, 6, 40000, 443, "203.0.113.7", 8), true},
      {"echo reply type", icmpError(0, 6, 40000, 443, "203.0.113.7"), false},
      {"redirect type", icmpError(5, 6, 40000, 443, "203.0.113.7"), false},
      {"udp quote", icmpError(11, 17, 40000, 443, "203.0.113.7"), false},
      {"other source port", icmpError(11, 6, 40001, 443, "203.0.113.7"), false},
      {"other destination port", icmpError(11, 6, 40000, 80, "203.0.113.7"), false},
      {"other destination", icmpError(11, 6, 40000, 443, "203.0.113.8"), false},
      {"short outer header", cut(icmpError(11, 6, 40000, 443, "203.0.113.7"), 19), false},
      {"no icmp header", cut(icmpError(11, 6, 40000, 443, "203.0.113.7"), 26), false},
      {"short quote", cut(icmpError(11, 6, 40000, 443, "203.0.113.7"), 20 + 8 + 20 + 4), false},
      {"bad outer ihl", [&] {
         auto v = icmpError(11, 6, 40000, 443, "203.0.113.7");
         v[0] = 0x44;
         return v;
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::matchICMPQuotation(c.pkt, 443, 40000, dst), c.want);
  }
}

// Runs f in a forked child; its exit status is the verdict.
int inChild(const std::function<int()>& f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

TEST(Probes, UnprivilegedProcessTracesOnlyWithICMP) {
  if (geteuid() != 0) {
    EXPECT_FALSE(Supported().Has("diagnostic.traceroute.tcp") && !icmpErrorCaptureCapable());
    GTEST_SKIP() << "needs root to drop to another uid";
  }
  EXPECT_TRUE(Supported().Has("diagnostic.traceroute.tcp"));
  int got = inChild([] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    permission::Set s = Supported();
    return s.Has("diagnostic.traceroute.icmp") && !s.Has("diagnostic.traceroute.tcp") ? 0 : 1;
  });
  EXPECT_EQ(got, 0);
}

Engine realEngine() {
  const auto both = permission::NewSet({"diagnostic.traceroute.icmp", "diagnostic.traceroute.tcp"});
  return Engine(std::make_shared<guard::Guard>(guard::Guard::New({}, true)), both, both, both, nullptr, nullptr);
}

Request trace(std::string mode, std::string host, int64_t port, int64_t hops = 4) {
  Request r;
  r.Mode = std::move(mode);
  r.DestHost = std::move(host);
  r.Port = port;
  r.MaxHops = hops;
  r.AttemptsPerHop = 1;
  r.PerHopTimeoutMs = 600;
  r.TotalTimeoutMs = 20000;
  return r;
}

// A listening TCP socket on addr:port in the calling thread's namespace.
int listenOn(const char* addr, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 16) != 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST(Probes, LoopbackIsReachedAtTTLOneInBothModes) {
  if (geteuid() != 0) GTEST_SKIP() << "TCP tracing needs a raw ICMP socket (root or CAP_NET_RAW)";
  int l = listenOn("127.0.0.1", 0);
  ASSERT_GE(l, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  Engine e = realEngine();
  for (const auto& [mode, port] : std::vector<std::pair<std::string, int64_t>>{{"icmp", 0}, {"tcp", ntohs(sa.sin_port)}}) {
    SCOPED_TRACE(mode);
    auto r = e.Run(Context::Background(), trace(mode, "127.0.0.1", port), base::time::Now());
    EXPECT_EQ(r.Status, "succeeded");
    EXPECT_EQ(r.ReachedTTL, 1);
    ASSERT_EQ(r.Hops.size(), 1u);
    EXPECT_EQ(r.Hops[0].Attempts[0].ResponderAddr, "127.0.0.1");
  }
  close(l);
}

// Client C (10.1.0.2) -- router R (10.1.0.1 | 10.2.0.1) -- destination D (10.2.0.2). R refuses
// 10.3.0.0/24 with an unreachable and silently drops TCP to port 9999.
class TraceNetns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (std::string why = platform::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    c_ = std::make_unique<Netns>("qtc");
    r_ = std::make_unique<Netns>("qtr");
    d_ = std::make_unique<Netns>("qtd");
    using platform::testing::Sh;
    ASSERT_TRUE(Sh(fmt::format("ip link add c0 netns {} type veth peer name r0 netns {}", c_->name, r_->name)));
    ASSERT_TRUE(Sh(fmt::format("ip link add d0 netns {} type veth peer name r1 netns {}", d_->name, r_->name)));
    ASSERT_TRUE(c_->run("ip link set lo up && ip link set c0 up && ip addr add 10.1.0.2/24 dev c0 && "
                        "ip route add default via 10.1.0.1"));
    ASSERT_TRUE(r_->run("ip link set lo up && ip link set r0 up && ip link set r1 up && "
                        "ip addr add 10.1.0.1/24 dev r0 && ip addr add 10.2.0.1/24 dev r1 && "
                        "sysctl -qw net.ipv4.ip_forward=1 && sysctl -qw net.ipv4.icmp_ratelimit=0 && "
                        "ip route add prohibit 10.3.0.0/24 && ip rule add ipproto tcp dport 9999 blackhole"));
    ASSERT_TRUE(d_->run("ip link set lo up && ip link set d0 up && ip addr add 10.2.0.2/24 dev d0 && "
                        "ip route add default via 10.2.0.1"));
    // The datagram ICMP path when the parameter says so, else the raw one.
    ASSERT_TRUE(c_->run(GetParam() ? "sysctl -qw net.ipv4.ping_group_range='0 2147483647'"
                                   : "sysctl -qw net.ipv4.ping_group_range='1 0'"));
    d_->in([&] { listener_ = listenOn("10.2.0.2", 8443); });
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
  }

  std::unique_ptr<Netns> c_, r_, d_;
  int listener_ = -1;
};

TEST_P(TraceNetns, HopsThroughARouter) {
  struct Case {
    std::string name;
    Request req;
    std::string status;
    int64_t reachedTTL;
    std::vector<std::string> responders;  // first attempt of each hop; "" for a time-out
  };
  std::vector<Case> cases = {
      {"icmp reached", trace("icmp", "10.2.0.2", 0), "succeeded", 2, {"10.1.0.1", "10.2.0.2"}},
      {"tcp open port", trace("tcp", "10.2.0.2", 8443), "succeeded", 2, {"10.1.0.1", "10.2.0.2"}},
      {"tcp closed port", trace("tcp", "10.2.0.2", 8444), "succeeded", 2, {"10.1.0.1", "10.2.0.2"}},
      {"icmp at the router", trace("icmp", "10.1.0.1", 0), "succeeded", 1, {"10.1.0.1"}},
      // The router looks the route up before it checks the TTL, so nothing answers at all.
      {"tcp port dropped", trace("tcp", "10.2.0.2", 9999, 2), "partial", 0, {"", ""}},
  };
  std::vector<telemetry::TraceResult> got(cases.size());
  Engine e = realEngine();
  // Every trace at once: each must pick out only its own answers.
  c_->in([&] {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < cases.size(); ++i)
      tasks.emplace_back([&, i] { got[i] = e.Run(Context::Background(), cases[i].req, base::time::Now()); });
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].Status, cases[i].status) << got[i].Reason;
    EXPECT_EQ(got[i].ReachedTTL, cases[i].reachedTTL);
    std::vector<std::string> responders;
    for (const auto& h : got[i].Hops) responders.push_back(h.Attempts.at(0).ResponderAddr);
    EXPECT_EQ(responders, cases[i].responders);
  }

  // An unreachable from the router names it and does not count as reached. The kernel answers
  // unroutable packets at most once a second per sender (its time-exceeded replies drain the
  // same allowance), so these go one at a time after a pause.
  for (const std::string mode : {"tcp", "icmp"}) {
    SCOPED_TRACE(mode);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    telemetry::TraceResult r;
    c_->in([&] { r = e.Run(Context::Background(), trace(mode, "10.3.0.5", 443, 1), base::time::Now()); });
    EXPECT_EQ(r.Status, "partial");
    EXPECT_FALSE(r.Reached);
    ASSERT_EQ(r.Hops.size(), 1u);
    EXPECT_EQ(r.Hops[0].Attempts[0].ResponderAddr, "10.1.0.1");
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, TraceNetns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "datagram" : "raw"; });

}  // namespace
}  // namespace quorvin::agent::traceroute
