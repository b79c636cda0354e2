/*
 * Table tests for the probe timing rules. They cover intervals, round deadlines and staleness
 * windows per kind, StaleAfter arithmetic, preferring a current agent report, saturation at the
 * int64 limit, ping defaults, proxy capability per kind and type, budget windows, and ProxySpec
 * defaults. Setter lambdas composed by Params build each ProbeParams.
 */
#include "protocol/config/timing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvin::protocol::config {
namespace {

using base::time::Millisecond;
using base::time::Second;

Duration S(int64_t n) { return Second * n; }
Duration Ms(int64_t n) { return Millisecond * n; }

// A fold expression applies each setter to a default ProbeParams from left to right, so
// Params(Interval(5), Count(10)) sets both fields and Params() stays default.
ProbeParams Params(auto&&... setters) {
  ProbeParams p;
  (setters(p), ...);
  return p;
}
// Each helper returns a lambda that captures the value and sets one field, ready to pass to
// Params.
auto Interval(int64_t v) { return [v](ProbeParams& p) { p.IntervalSeconds = v; }; }
auto Timeout(int64_t v) { return [v](ProbeParams& p) { p.TimeoutMs = v; }; }
auto Count(int64_t v) { return [v](ProbeParams& p) { p.PacketCount = v; }; }
auto Global(int64_t v) { return [v](ProbeParams& p) { p.GlobalTimeoutMs = v; }; }

struct TimingCase {
  std::string kind;
  ProbeParams params;
  Duration interval, deadline, window;
};

TEST(Timing, IntervalDeadlineAndConfiguredWindow) {
  // Windows here add 60 s for the default upload interval. Defaults: icmp gives max(30, 10 + 20) +
  // 60 = 90 s and dns gives max(90, 30 + 6) + 60 = 150 s. dns with a 1 s interval and 2.5 s
  // timeout gives max(3, 1 + 5) + 60 = 66 s. icmp with a 60 s interval and 4 s global bound gives
  // max(180, 68) + 60 = 240 s. Gateway with 20 x 800 ms gives max(30, 10 + 32) + 60 = 102 s.
  const std::vector<TimingCase> cases = {
      {"icmp", {}, S(10), S(10), S(90)},
      {"gateway", {}, S(10), S(10), S(90)},  // max(5 x 1 s, 10 s)
      {"dns", {}, S(30), S(3), S(150)},
      {"http", {}, S(30), S(10), S(150)},
      {"tcp", {}, S(30), S(5), S(150)},
      {"nat", {}, S(1800), S(25), S(5460)},
      {"host", {}, S(10), Duration(), S(90)},
      {"snmp", {}, S(10), Duration(), S(90)},
      // Kinds compare exactly: capitals make an unknown kind.
      {"HTTP", Params(Timeout(2000)), S(10), Duration(), S(90)},
      // max(15 s, 5 s + 2 x 10 s) + 60 s.
      {"icmp", Params(Interval(5), Count(10), Timeout(1000)), S(5), S(10), S(85)},
      // The round's own bound wins whatever the interval.
      {"icmp", Params(Interval(60), Global(4000)), S(60), S(4), S(240)},
      // Without a round bound an ICMP round takes at least one interval.
      {"icmp", Params(Interval(45)), S(45), S(45), S(195)},
      {"gateway", Params(Count(20), Timeout(800)), S(10), S(16), S(102)},
      {"icmp", Params(Interval(-3)), S(10), S(10), S(90)},
      {"dns", Params(Interval(1), Timeout(2500)), S(1), Ms(2500), S(66)},
      {"http", Params(Global(1)), S(30), S(10), S(150)},  // http ignores it
      {"nat", Params(Timeout(1), Global(7000)), S(1800), S(7), S(5460)},
      {"tcp", Params(Timeout(-1)), S(30), S(5), S(150)},
  };
  // With no report, StalenessWindow must equal the configured window whatever serial is passed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " interval " + std::to_string(c.params.IntervalSeconds));
    EXPECT_EQ(EffectiveInterval(c.kind, c.params), c.interval);
    EXPECT_EQ(CycleDeadline(c.kind, c.params), c.deadline);
    EXPECT_EQ(ConfiguredStaleAfter(c.kind, c.params), c.window);
    EXPECT_EQ(StalenessWindow(c.kind, c.params, 3, nullptr), c.window);
  }
}

TEST(Timing, StaleAfter) {
  struct Case {
    Duration interval, deadline, upload, want;
  };
  // A negative upload falls back to 30 s just as zero does. The fourth case gives max(30, 10 + 60)
  // + 30 = 100 s. A zero deadline leaves 3 x interval, so 90 + 60 = 150 s.
  const std::vector<Case> cases = {
      {S(20), Ms(4000), S(45), S(150)},  // max(60, 28) + 90
      {S(20), Ms(4000), Duration(), S(120)},
      {S(20), Ms(4000), S(-5), S(120)},
      {S(10), S(30), S(15), S(100)},  // interval + 2 deadlines wins
      {S(30), Duration(), Duration(), S(150)},     // host-resource rounds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.String() + " " + c.deadline.String() + " " + c.upload.String());
    EXPECT_EQ(StaleAfter(c.interval, c.deadline, c.upload), c.want);
  }
}

TEST(Timing, StalenessWindowPrefersCurrentReport) {
  const ProbeParams p = Params(Interval(5), Count(10), Timeout(1000));  // configured: 85 s
  struct Case {
    std::string name;
    ReportedSchedule report;
    Duration want;
  };
  // Current report: max(60, 20 + 8) + 90 = 150 s; without an upload interval, 60 + 60 = 120 s. An
  // older serial, a zero deadline or a zero interval falls back to the configured 85 s.
  const std::vector<Case> cases = {
      {"current", {7, 20, 4000, 45}, S(150)},
      {"current without upload interval", {7, 20, 4000, 0}, S(120)},
      {"older serial", {6, 20, 4000, 45}, S(85)},
      {"no cycle deadline", {7, 20, 0, 45}, S(85)},
      {"no interval", {7, 0, 4000, 45}, S(85)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StalenessWindow("icmp", p, 7, &c.report), c.want);
  }
}

// Every path from int64-max parameters must end at the largest Duration, because each product and
// sum saturates instead of wrapping negative. The report's serial matches, so the reported numbers
// are the ones used.
TEST(Timing, HugeParametersSaturateInsteadOfOverflowing) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  const Duration kMax(kHuge);
  const ProbeParams p = Params(Interval(kHuge), Timeout(kHuge), Count(kHuge));
  EXPECT_EQ(EffectiveInterval("icmp", p), kMax);
  EXPECT_EQ(CycleDeadline("icmp", p), kMax);
  EXPECT_EQ(ConfiguredStaleAfter("icmp", p), kMax);
  EXPECT_EQ(StaleAfter(kMax, kMax, kMax), kMax);
  ReportedSchedule r{1, kHuge, kHuge, kHuge};
  EXPECT_EQ(StalenessWindow("dns", {}, 1, &r), kMax);
}

TEST(Timing, PingDefaults) {
  EXPECT_EQ(PingCount({}), 5);
  EXPECT_EQ(PingCount(Params(Count(-2))), 5);
  EXPECT_EQ(PingCount(Params(Count(1))), 1);
  EXPECT_EQ(PingEchoTimeout({}), Second);
  EXPECT_EQ(PingEchoTimeout(Params(Timeout(0))), Second);
  EXPECT_EQ(PingEchoTimeout(Params(Timeout(250))), Ms(250));
}

TEST(Timing, ProxyCapable) {
  // Sets the resolver protocol and server together, since dns capability depends on both.
  auto dns = [](std::string proto, std::string server) {
    return [=](ProbeParams& p) { p.ResolverProtocol = proto; p.ResolverServer = server; };
  };
  auto nat = [](std::string transport) { return [=](ProbeParams& p) { p.NATTransport = transport; }; };
  struct Case {
    std::string name, kind;
    ProbeParams params;
    bool http, socks5, wireguard;
  };
  const std::vector<Case> cases = {
      {"http", "http", {}, true, true, true},
      {"tcp", "tcp", {}, true, true, true},
      {"dns doh mixed case", "dns", Params(dns(" DoH ", "1.1.1.1")), true, true, true},
      {"dns dot", "dns", Params(dns("dot", "dns.example")), true, true, true},
      {"dns tcp", "dns", Params(dns("tcp", "9.9.9.9")), true, true, true},
      {"dns udp", "dns", Params(dns("udp", "9.9.9.9")), false, true, true},
      {"dns default protocol", "dns", Params(dns("", "9.9.9.9")), false, true, true},
      {"dns blank resolver", "dns", Params(dns("doh", "  \t")), false, false, false},
      {"dns no resolver", "dns", Params(dns("udp", "")), false, false, false},
      {"nat udp", "nat", Params(nat("udp")), false, true, true},
      {"nat default", "nat", {}, false, true, true},
      {"nat tcp", "nat", Params(nat(" TCP")), true, true, true},
      {"nat tls", "nat", Params(nat("tls")), true, true, true},
      {"nat dtls", "nat", Params(nat("dtls")), false, true, true},
      {"icmp", "icmp", {}, false, false, true},
      {"gateway", "gateway", {}, false, false, false},
      {"host", "host", {}, false, false, false},
      {"capitals", "HTTP", {}, false, false, false},
  };
  // Each case is checked against all three known types. A mis-cased or empty type must be refused
  // for every kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxyCapable(c.kind, "http", c.params), c.http);
    EXPECT_EQ(ProxyCapable(c.kind, "socks5", c.params), c.socks5);
    EXPECT_EQ(ProxyCapable(c.kind, "wireguard", c.params), c.wireguard);
    EXPECT_FALSE(ProxyCapable(c.kind, "SOCKS5", c.params));
    EXPECT_FALSE(ProxyCapable(c.kind, "", c.params));
  }
  EXPECT_TRUE(KnownProxyType("socks5"));
  EXPECT_FALSE(KnownProxyType("socks4"));
  EXPECT_FALSE(KnownProxyType("Http"));
}

TEST(Timing, BudgetWindow) {
  const Time start = Time::Date(2026, 3, 1, 12, 0, 0, 0);
  struct Case {
    int64_t budget_ms;
    Duration elapsed;
    bool ok;
  };
  // The deadline is exclusive: one nanosecond short of 500 ms still has budget, and exactly 500 ms
  // does not.
  const std::vector<Case> cases = {
      {0, Duration(), false},
      {-100, Duration(), false},
      {500, Duration(), true},
      {500, Ms(499), true},
      {500, Ms(500) - base::time::Nanosecond, true},
      {500, Ms(500), false},
      {500, S(2), false},
      {500, S(-1), true},  // a clock that stepped back still has the budget
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget_ms) + " after " + c.elapsed.String());
    BudgetDeadline got = BudgetWindow(c.budget_ms, start, start.Add(c.elapsed));
    EXPECT_EQ(got.ok, c.ok);
    // A refused budget must also come back with the zero Time rather than a computed deadline.
    EXPECT_EQ(got.deadline, c.ok ? start.Add(Ms(c.budget_ms)) : Time());
  }
}

TEST(ProxySpec, Defaults) {
  struct Case {
    std::string type, dns_mode, want;
  };
  // Remote DNS is kept only for socks5 and http types and only when written in exact lower case.
  // Anything else, including an empty mode, reads as local.
  const std::vector<Case> modes = {
      {"socks5", "remote", "remote"}, {"http", "remote", "remote"},
      {"socks5", "Remote", "local"},  {"wireguard", "remote", "local"},
      {"socks5", "", "local"},        {"http", "local", "local"},
  };
  for (const auto& c : modes) {
    ProxySpec s;
    s.Type = c.type;
    s.DNSMode = c.dns_mode;
    EXPECT_EQ(s.DNSModeOrDefault(), c.want) << c.type << " " << c.dns_mode;
  }

  ProxySpec s;
  EXPECT_EQ(s.ProxyConnectTimeout(), S(5));
  EXPECT_EQ(s.WireGuardMTU(), 1420);
  // Negative settings count as unset and keep the 5 s and 1420 defaults.
  s.ConnectTimeoutMs = -1;
  s.WGMTU = -1;
  EXPECT_EQ(s.ProxyConnectTimeout(), S(5));
  EXPECT_EQ(s.WireGuardMTU(), 1420);
  s.ConnectTimeoutMs = 1500;
  s.WGMTU = 1280;
  EXPECT_EQ(s.ProxyConnectTimeout(), Ms(1500));
  EXPECT_EQ(s.WireGuardMTU(), 1280);
  // The largest millisecond count must stay a huge timeout rather than wrap to a small or negative
  // one.
  s.ConnectTimeoutMs = std::numeric_limits<int64_t>::max();
  EXPECT_GT(s.ProxyConnectTimeout(), base::time::Hour * 100'000);
}

}  // namespace
}  // namespace quorvin::protocol::config
