/*
 * Checks the ICMP cycle with a fake clock that moves only when the loop sleeps or an unanswered
 * echo spends its timeout, so send times come out exact. The cases cover pacing over the interval,
 * the overall bound, RTT truncation, reason ranking and metric layout. The gateway and public
 * collectors then run end to end over a fake platform, and the in-tunnel echo is matched against
 * replies that a fake datagram queues.
 */
#include <cstring>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/icmp_internal.h"
#include "agent/internal/collector/names.h"

namespace quorvin::agent::collector {
namespace {

using base::time::Microsecond;
using base::time::Millisecond;
using base::time::Nanosecond;
using base::time::Second;

// Fixed origin; every recorded send time is measured in seconds from it.
const Time kT0 = Time::Unix(1'700'000'000);

// A fake clock that sleeping advances, and echoes that record when they went out.
struct FakeTime {
  std::mutex mu;
  Time now = kT0;
  std::vector<double> sentAt;  // seconds after kT0
  std::vector<Duration> timeouts;

  // The sleep advances the clock by the whole pause and always reports it completed, so pingLoop
  // never sees an interrupted pause.
  pingTime t() {
    return pingTime{[this] {
                      std::lock_guard l(mu);
                      return now;
                    },
                    [this](const Context&, Duration d) {
                      advance(d);
                      return true;
                    }};
  }
  void advance(Duration d) {
    std::lock_guard l(mu);
    now = now.Add(d);
  }
  // Echoes answered at once (answered) or after their whole timeout (not).
  echoFunc echo(std::function<bool(int)> answered) {
    // An answered echo takes no clock time even though it reports 1 ms; an unanswered one moves
    // the clock by the timeout it was granted, as a real timeout would.
    return [this, answered](const Context&, int seq, Duration timeout) {
      {
        std::lock_guard l(mu);
        sentAt.push_back(double(now.Sub(kT0).count()) / 1e9);
        timeouts.push_back(timeout);
      }
      if (answered(seq)) return echoReply{.rtt = Millisecond, .answered = true};
      advance(timeout);
      return echoReply{.reason = 1, .detail = "IP_REQ_TIMED_OUT (11010)"};
    };
  }
};

// Five echoes with a 1 s timeout and the next run due at 10 s. Later cycle: gaps of (10 − 1) / 4 =
// 2.25 s. First cycle: a 5 × 1 s window, so gaps of (5 − 1) / 4 = 1 s. Global 3 s: the deadline
// becomes 3 s, slack is zero or negative for the first two gaps, then 1 s each. Unanswered second
// echo: it ends at 3.25 s with no pause, then gaps of (10 − 1 − 3.25) / 2 = 2.875 s.
TEST(PingLoop, PacingOverTheInterval) {
  struct Case {
    const char* name;
    bool first;
    int64_t globalMs;
    std::function<bool(int)> answered;
    std::vector<double> at;
  } cases[] = {
      {"later cycle", false, 0, [](int) { return true; }, {0, 2.25, 4.5, 6.75, 9}},
      {"first cycle", true, 0, [](int) { return true; }, {0, 1, 2, 3, 4}},
      {"global timeout 3000", false, 3000, [](int) { return true; }, {0, 0, 0, 1, 2}},
      {"unanswered echo: next without pause", false, 0, [](int s) { return s != 1; }, {0, 2.25, 3.25, 6.125, 9}},
  };
  for (Case& c : cases) {
    FakeTime ft;
    ProbeGate gate(0);
    // First picks the deadline: count × timeout from now, or NextDue 10 s after kT0.
    scheduledProbe run{.NextDue = kT0.Add(Second * 10), .First = c.first};
    pingTime t = ft.t();
    config::ProbeParams params{.GlobalTimeoutMs = c.globalMs};
    pingCycleStats s = pingLoop(Context(), pacingDeadline(run, t), gate, ft.echo(c.answered), params, t);
    ASSERT_EQ(ft.sentAt.size(), c.at.size()) << c.name;
    for (size_t i = 0; i < c.at.size(); ++i) EXPECT_NEAR(ft.sentAt[i], c.at[i], 1e-6) << c.name << " echo " << i;
    EXPECT_EQ(s.sent, 5) << c.name;
  }
}

TEST(PingLoop, OverallDeadlineCutsEchoes) {
  FakeTime ft;
  ProbeGate gate(0);
  pingTime t = ft.t();
  // Unanswered echoes of 1 s under a 2.5 s bound: the third gets the half second left, the
  // fourth is never started.
  config::ProbeParams params{.GlobalTimeoutMs = 2500};
  // A zero cycle deadline counts as unset, so the 2.5 s overall bound becomes the deadline.
  pingCycleStats s = pingLoop(Context(), Time(), gate, ft.echo([](int) { return false; }), params, t);
  EXPECT_EQ(s.sent, 3);
  EXPECT_EQ(ft.timeouts, (std::vector<Duration>{Second, Second, Millisecond * 500}));
  EXPECT_EQ(s.loss, 100);
  EXPECT_EQ(s.reason, 1);
}

// 10000.4 µs is cut to 10000, so min is 10.0 ms; the sum of 33000.4 µs cuts to 33000, giving avg
// 11.0. The steps are 1.9996 ms and 1 ms, 2999.6 µs together, cut to 2999, so jitter is 2.999 / 2
// = 1.4995 ms.
TEST(PingStats, TruncatedMicroseconds) {
  rttFigures f = pingStats({Microsecond * 10000 + Nanosecond * 400, Millisecond * 12, Millisecond * 11});
  EXPECT_DOUBLE_EQ(f.avg, 11.0);
  EXPECT_DOUBLE_EQ(f.min, 10.0);
  EXPECT_DOUBLE_EQ(f.max, 12.0);
  EXPECT_DOUBLE_EQ(f.jitter, 1.4995);
  EXPECT_TRUE(f.hasJitter);
  EXPECT_FALSE(pingStats({Millisecond}).hasJitter);
  EXPECT_EQ(pingStats({}).avg, 0);
}

// Unreachable outranks timeout, and an unlisted code also outranks a timeout; equal ranks keep the
// first. Any answer, all-zero codes or no codes give no reason.
TEST(CycleReason, Ranking) {
  struct Case {
    int received;
    std::vector<int> codes;
    std::vector<std::string> details;
    int reason;
    std::string detail;
  } cases[] = {
      {0, {1, 3, 1}, {"t1", "unreach", "t2"}, 3, "unreach"},
      {0, {1, 9}, {"t", "other"}, 9, "other"},
      {0, {1, 1}, {"first", "second"}, 1, "first"},
      {0, {9, 4, 3, 3}, {"a", "b", "c", "d"}, 3, "c"},
      {2, {3, 3, 3}, {"a", "b", "c"}, 0, ""},
      {0, {0, 0}, {"", ""}, 0, ""},
      {0, {}, {}, 0, ""},
  };
  for (const Case& c : cases) {
    auto [r, d] = cycleReason(c.received, c.codes, c.details);
    EXPECT_EQ(r, c.reason);
    EXPECT_EQ(d, c.detail);
  }
}

// Later metrics of a kind replace earlier ones; the pointers stay valid only while r is unchanged.
std::map<std::string, const telemetry::Metric*> byKind(const Result& r) {
  std::map<std::string, const telemetry::Metric*> m;
  for (const auto& x : r.Metrics) m[x.Kind] = &x;
  return m;
}

TEST(ICMPMetrics, PartialLossAndOneAnswer) {
  // Partial loss with jitter gives all eight metrics: four base, the RTT trio, then jitter. Reason
  // 0 leaves the labels without a detail, and one answer without jitter gives seven.
  pingCycleStats partial{.loss = 60, .sent = 5, .received = 2, .avg = 1, .min = 1, .max = 1, .jitter = 0,
                         .hasJitter = true};
  Result r;
  appendICMPMetrics(r, kT0, "m1", 7, "1.1.1.1", kLayerInternet, {{"ip", "1.1.1.1"}}, partial);
  ASSERT_EQ(r.Metrics.size(), 8u);
  EXPECT_EQ(r.Metrics[0].Kind, kICMPLossPct);
  EXPECT_EQ(r.Metrics[0].Value, 60);
  EXPECT_EQ(r.Metrics[3].Kind, kICMPErrorClass);
  EXPECT_EQ(r.Metrics[3].Labels, (Labels{{"ip", "1.1.1.1"}}));
  EXPECT_EQ(r.Metrics[7].Kind, kICMPJitterMs);
  EXPECT_EQ(r.Metrics[7].MonitorID, "m1");
  EXPECT_EQ(r.Metrics[7].ConfigSerial, 7);

  Result one;
  appendICMPMetrics(one, kT0, "m1", 7, "x", kLayerLAN, {}, {.sent = 1, .received = 1, .avg = 2, .min = 2, .max = 2});
  EXPECT_EQ(one.Metrics.size(), 7u);
  EXPECT_FALSE(byKind(one).count(kICMPJitterMs));

  Result lost;
  // A lost cycle with reason 3 keeps only the four base metrics and adds the detail label to
  // otherwise empty labels.
  appendICMPMetrics(lost, kT0, "", 0, "x", kLayerLAN, {}, lostCycle(5, 3, "no route"));
  ASSERT_EQ(lost.Metrics.size(), 4u);
  EXPECT_EQ(lost.Metrics[3].Labels, (Labels{{"detail", "no route"}}));
}

// A platform whose interfaces and echoes the test sets.
class fakePlatform : public platform::Platform {
 public:
  std::vector<platform::IfaceInfo> ifaces;
  bool routeErr = false;
  std::function<base::Result<platform::PingResult>(std::string_view)> ping;
  mutable std::mutex mu;
  // Targets the collectors pinged, in order; mutable and locked because Ping is const.
  mutable std::vector<std::string> pinged;

  base::Result<std::vector<platform::IfaceInfo>> Interfaces(const platform::IfaceQuery&,
                                                            base::Error* err) const override {
    // Reports an unreadable routing table through the error out-parameter while still returning
    // the interfaces.
    if (routeErr && err) *err = platform::ErrRoutingTableUnreadable();
    return ifaces;
  }
  base::Result<std::vector<platform::Neighbor>> Neighbors() const override { return std::vector<platform::Neighbor>{}; }
  base::Result<platform::PingResult> Ping(const Context&, std::string_view target,
                                          const platform::PingOptions&) const override {
    {
      std::lock_guard l(mu);
      pinged.emplace_back(target);
    }
    return ping(target);
  }
  protocol::permission::Set Supports() const override { return {}; }
  platform::WiFiResult WiFi(bool) const override { return {}; }
};

platform::IfaceInfo eth(std::string gw) {
  platform::IfaceInfo i{.ID = "eth0", .Name = "eth0", .Gateways = {gw}, .Up = true};
  i.IPv4Default = platform::IPv4Default{gw, 100};
  return i;
}

struct GatewayCase {
  const char* name;
  std::vector<platform::IfaceInfo> ifaces;
  std::string iface;
  bool answers;
  int64_t globalMs;
  int sent;
  double loss;
  int reason;
  size_t events;
  Labels labels;
};

// Silent pings move the fake clock a full second each, as a timeout would. A missing default
// route, or an interface other than eth0, gives reason 3 without any ping. Under a 2 s bound only
// two silent echoes fit: loss is still 100%, but no event is raised, while a silent full cycle
// raises one. Labels carry the gateway IP when one was found and the interface when one was
// configured.
TEST(GatewayPing, EndToEndOnAFakePlatform) {
  GatewayCase cases[] = {
      {"answering", {eth("192.168.1.1")}, "", true, 0, 5, 0, 0, 0, {{"ip", "192.168.1.1"}}},
      {"silent: event each full cycle", {eth("192.168.1.1")}, "eth0", false, 0, 5, 100, 1, 1,
       {{"ip", "192.168.1.1"}, {"interface", "eth0"}}},
      {"no default route", {{.ID = "eth0", .Name = "eth0", .Up = true}}, "", true, 0, 5, 100, 3, 1, {}},
      {"interface without a route", {eth("192.168.1.1")}, "wlan0", true, 0, 5, 100, 3, 1, {{"interface", "wlan0"}}},
      {"cut short: no event", {eth("192.168.1.1")}, "", false, 2000, 2, 100, 1, 0, {{"ip", "192.168.1.1"}}},
  };
  for (GatewayCase& c : cases) {
    auto p = std::make_shared<fakePlatform>();
    p->ifaces = c.ifaces;
    FakeTime ft;
    const bool answers = c.answers;
    p->ping = [&ft, answers](std::string_view) -> base::Result<platform::PingResult> {
      if (answers) return platform::PingResult{.Received = true, .RTT = Millisecond};
      ft.advance(Second);
      return platform::PingResult{.Reason = 1, .Detail = "IP_REQ_TIMED_OUT (11010)"};
    };
    auto g = std::make_shared<guard::Guard>(guard::Guard::New({}, true));
    GatewayPingCollector col(p, g, nullptr, ft.t());
    config::ProbeTarget m{.MonitorID = "gw", .Kind = "gateway", .ConfigSerial = 3};
    m.Params.Interface = c.iface;
    m.Params.GlobalTimeoutMs = c.globalMs;
    // First is false, so echoes pace to NextDue 10 s after kT0.
    scheduledProbe run{.Target = m, .NextDue = kT0.Add(Second * 10)};
    Result r = col.runTarget(Context(), run).result;
    auto k = byKind(r);
    ASSERT_TRUE(k.count(kICMPSent)) << c.name;
    EXPECT_EQ(k[kICMPSent]->Value, c.sent) << c.name;
    EXPECT_EQ(k[kICMPLossPct]->Value, c.loss) << c.name;
    EXPECT_EQ(k[kICMPErrorClass]->Value, c.reason) << c.name;
    EXPECT_EQ(k[kICMPSent]->Labels, c.labels) << c.name;
    EXPECT_EQ(k[kICMPSent]->Layer, kLayerLAN) << c.name;
    ASSERT_EQ(r.Events.size(), c.events) << c.name;
    if (c.events) {
      EXPECT_EQ(r.Events[0].Type, kEventGatewayUnreachable);
      EXPECT_EQ(r.Events[0].ID.size(), 36u);
      EXPECT_EQ(r.Events[0].Attrs, c.labels);
    }
    if (c.reason == 3) {
      EXPECT_EQ(k[kICMPErrorClass]->Labels.at("detail"), "no IPv4 gateway on the selected interface");
      EXPECT_EQ(r.Events[0].Message, "no gateway detected on the selected interface");
      EXPECT_TRUE(p->pinged.empty());
    }
  }
}

// A name that resolves only to IPv6: the platform refuses every echo outright, and the cycle
// says why instead of reporting no failure.
struct fakeResolver : guard::Resolver {
  std::vector<base::net::Addr> addrs;
  base::Result<std::vector<base::net::Addr>> LookupIPAddr(const Context&, std::string_view) const override {
    return addrs;
  }
};

TEST(PublicPing, HostNamesAndOutrightFailures) {
  auto res = std::make_shared<fakeResolver>();
  auto g = std::make_shared<guard::Guard>(guard::Guard::New({}, true, res));
  auto p = std::make_shared<fakePlatform>();
  p->ping = [](std::string_view t) -> base::Result<platform::PingResult> {
    if (t.find(':') != std::string_view::npos) return base::errors::New("only IPv4 ICMP is supported in P0");
    return platform::PingResult{.Received = true, .RTT = Millisecond};
  };
  FakeTime ft;
  PublicPingCollector col(p, g, nullptr, nullptr, ft.t());
  config::ProbeTarget m{.MonitorID = "m", .Kind = "icmp", .Target = "Example.test", .ConfigSerial = 1};
  scheduledProbe run{.Target = m, .NextDue = kT0.Add(Second * 10)};

  // IPv6 first, then mapped and plain IPv4: the mapped one is pinged in plain IPv4 form, while the
  // ip label keeps the configured name.
  res->addrs = {*base::net::ParseAddr("2001:db8::1"), *base::net::ParseAddr("::ffff:192.0.2.7"),
                *base::net::ParseAddr("192.0.2.8")};
  Result r = col.runTarget(Context(), run).result;
  EXPECT_EQ(p->pinged.front(), "192.0.2.7");
  EXPECT_EQ(byKind(r)[kICMPSent]->Labels, (Labels{{"ip", "Example.test"}}));
  EXPECT_EQ(byKind(r)[kICMPSamples]->Value, 5);

  // Only IPv6: every echo fails outright in the platform, so the cycle loses everything with
  // reason 9 and the platform's error text as detail.
  res->addrs = {*base::net::ParseAddr("2001:db8::1")};
  r = col.runTarget(Context(), run).result;
  auto k = byKind(r);
  EXPECT_EQ(k[kICMPLossPct]->Value, 100);
  EXPECT_EQ(k[kICMPErrorClass]->Value, 9);
  EXPECT_EQ(k[kICMPErrorClass]->Labels.at("detail"), "only IPv4 ICMP is supported in P0");
  EXPECT_EQ(k[kICMPSent]->Layer, kLayerInternet);
}

TEST(PublicPing, PickPingAddr) {
  auto a = [](const char* s) { return *base::net::ParseAddr(s); };
  std::vector<base::net::Addr> v = {a("2001:db8::1"), a("::ffff:198.51.100.1"), a("198.51.100.2")};
  EXPECT_EQ(pickPingAddr(v), "198.51.100.1");
  std::vector<base::net::Addr> six = {a("2001:db8::1"), a("2001:db8::2")};
  EXPECT_EQ(pickPingAddr(six), "2001:db8::1");
}

// An in-tunnel echo endpoint that answers each request with the replies the test queued.
class fakeEcho : public netio::Datagram {
 public:
  std::function<std::vector<std::string>(const std::string&)> answer;
  std::deque<std::string> queued;
  std::vector<std::string>* written = nullptr;

  // An empty queue returns netio's timeout error, which ends tunnelPingOnce's read loop; a longer
  // reply is cut to the buffer.
  base::Result<size_t> Read(const Context&, std::span<char> buf) override {
    if (queued.empty()) return netio::ErrTimeout();
    std::string m = queued.front();
    queued.pop_front();
    size_t n = std::min(m.size(), buf.size());
    std::memcpy(buf.data(), m.data(), n);
    return n;
  }
  // Records each request and queues the replies that answer builds from it.
  base::Error Write(const Context&, std::string_view data) override {
    written->emplace_back(data);
    for (auto& a : answer(std::string(data))) queued.push_back(a);
    return {};
  }
  base::Error Close() override { return {}; }
  base::net::AddrPort LocalAddr() const override { return {}; }
  base::net::AddrPort RemoteAddr() const override { return {}; }
  void SetReadDeadline(int64_t) override {}
  void SetWriteDeadline(int64_t) override {}
  base::Error WriteTo(const Context&, std::string_view, const base::net::AddrPort&) override { return {}; }
  base::Result<netio::Packet> ReadFrom(const Context&, std::span<char>) override { return netio::ErrTimeout(); }
};

TEST(TunnelPing, PayloadAndMatching) {
  EXPECT_EQ(tunnelPayload(0), "quorvin-probe");
  EXPECT_EQ(tunnelPayload(13), "quorvin-probe");
  EXPECT_EQ(tunnelPayload(20), std::string("quorvin-probe") + std::string(7, '\0'));

  std::vector<std::string> written;
  int opened = 0;
  std::function<std::vector<std::string>(const std::string&)> answer;
  proxy::Funcs f;
  f.dial = [](const Context&, std::string_view, std::string_view) -> base::Result<std::unique_ptr<netio::Stream>> {
    return base::errors::New("no tcp");
  };
  f.pinger = [&](const Context&, std::string_view net, std::string_view)
      -> base::Result<std::unique_ptr<netio::Datagram>> {
    EXPECT_EQ(net, "ping4");
    auto e = std::make_unique<fakeEcho>();
    e->answer = answer;
    e->written = &written;
    ++opened;
    return std::unique_ptr<netio::Datagram>(std::move(e));
  };
  auto g = std::make_shared<guard::Guard>(guard::Guard::New({}, true));
  proxy::Dialer d(config::ProxySpec{.ID = "wg", .Type = "wireguard"}, g, f);

  // Replies: one of another sequence, one with a changed payload, then ours (as a reply type).
  answer = [](const std::string& req) {
    std::string otherSeq = req, otherPayload = req, ours = req;
    // Bumps the low sequence byte.
    otherSeq[7] = char(req[7] + 1);
    otherPayload.back() = 'X';
    ours[0] = 0;
    return std::vector<std::string>{otherSeq, otherPayload, ours};
  };
  const std::string payload = tunnelPayload(20);
  // Seq 3 over IPv4: the written request must carry type 8, sequence byte 3 and the padded
  // payload.
  echoReply r = tunnelPingOnce(Context(), d, "ping4", 1, 8, 3, "192.0.2.9", payload, Second);
  EXPECT_EQ(r.reason, 0);
  ASSERT_EQ(opened, 1);
  const std::string req = written.at(0);
  EXPECT_EQ(req[0], 8);
  EXPECT_EQ(req[7], 3);
  EXPECT_EQ(req.substr(8), payload);

  answer = [](const std::string& req) {
    std::string otherSeq = req;
    otherSeq[7] = char(req[7] + 1);
    return std::vector<std::string>{otherSeq};
  };
  // Only a wrong-sequence reply comes back, so the read runs out of queued data and the timeout
  // error is classified as reason 1.
  r = tunnelPingOnce(Context(), d, "ping4", 1, 8, 4, "192.0.2.9", payload, Second);
  EXPECT_EQ(r.reason, 1);

  ProbeGate gate(0);
  FakeTime ft;
  // A host name rather than an IP: the cycle is lost without dialing, with the default five echoes
  // counted as sent.
  pingCycleStats s = tunnelPingCycle(Context(), d, "gw.example", Time(), gate, {}, ft.t());
  EXPECT_EQ(s.reason, 85);
  EXPECT_EQ(s.detail, "tunnel ping needs a literal IP: gw.example");
  EXPECT_EQ(s.sent, 5);
}

}  // namespace
}  // namespace quorvin::agent::collector
