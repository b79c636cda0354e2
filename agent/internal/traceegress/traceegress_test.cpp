/*
 * Tests the egress resolver against a real proxy::Manager whose wireguard factory is replaced. Its
 * trace probes call a swappable function, so each scenario can script hop replies or errors. Some
 * scenarios also re-apply or remove proxies in the middle of a probe. The results are read through
 * the traceroute Engine's status and reason strings, which tests the mapping from manager errors
 * to engine reasons end to end. classify is also checked on its own for the wrapped text and for
 * both sentinels.
 */
#include "agent/internal/traceegress/traceegress.h"

#include <gtest/gtest.h>

namespace quorvin::agent::traceegress {
namespace {

namespace net = base::net;
using base::time::Duration;
using base::time::Microsecond;

// A manager whose "wireguard" proxies answer trace probes through `probe`.
struct Fixture {
  // Read through this at every probe, so reassigning it between runs changes how the next trace
  // behaves.
  std::function<base::Result<proxy::TraceProbeReply>(int ttl)> probe;
  std::unique_ptr<proxy::Manager> m;

  Fixture() {
    proxy::Registry reg = proxy::DefaultRegistry();
    // The factory captures this, so the Fixture must stay where it was built for as long as the
    // manager exists.
    reg.Register("wireguard", [this](const Context&, const protocol::config::ProxySpec&,
                                     const guard::Guard&) -> base::Result<proxy::Funcs> {
      proxy::Funcs f;
      // Dialing always fails; only traceProbe is used by these traces.
      f.dial = [](const Context&, std::string_view, std::string_view)
          -> base::Result<std::unique_ptr<agent::netio::Stream>> { return base::errors::New("no dialing here"); };
      f.traceProbe = [this](const Context&, const net::Addr&, int ttl, Duration) { return probe(ttl); };
      return f;
    });
    m = std::make_unique<proxy::Manager>(guard::Guard::New({}, true), std::move(reg));
    // The http proxy "h" exists so that the "http cannot carry" case gets past the lookup and is
    // refused by the type check.
    m->Apply({wg(1), {.ID = "h", .Type = "http", .ConfigSerial = 1, .Host = "127.0.0.1", .Port = 3128}});
  }
  static protocol::config::ProxySpec wg(int64_t serial) {
    return {.ID = "wg", .Type = "wireguard", .ConfigSerial = serial, .WGEndpoint = "203.0.113.5:51820"};
  }
};

traceroute::Request request(std::string proxy, int64_t serial) {
  traceroute::Request r;
  r.Mode = "icmp";
  r.DestHost = "10.8.0.1";
  r.MaxHops = 5;
  r.EgressProxyID = std::move(proxy);
  r.EgressConfigSerial = serial;
  return r;
}

TEST(TraceEgress, TunnelProbesAndGenerations) {
  Fixture f;
  const auto icmp = protocol::permission::NewSet({"diagnostic.traceroute.icmp"});
  traceroute::Engine e(std::make_shared<guard::Guard>(guard::Guard::New({}, true)), icmp, icmp, icmp, nullptr,
                       Resolver(f.m.get()));
  // The destination answers at TTL 2, so the trace reaches it in two hops.
  f.probe = [](int ttl) -> base::Result<proxy::TraceProbeReply> {
    proxy::TraceProbeReply r;
    r.Responder = *net::ParseAddr(ttl == 2 ? "10.8.0.1" : "10.8.0.254");
    r.Reached = ttl == 2;
    r.RTT = Microsecond * 1500;
    return r;
  };
  auto ok = e.Run(Context::Background(), request("wg", 1), base::time::Now());
  EXPECT_EQ(ok.Status, "succeeded");
  EXPECT_EQ(ok.PathScope, "wireguard_inner");
  EXPECT_EQ(ok.ReachedTTL, 2);
  ASSERT_EQ(ok.Hops.size(), 2u);
  EXPECT_EQ(ok.Hops[1].Attempts[0].RTTMs, 1.5);

  struct Case {
    std::string name, proxy;
    int64_t serial;
    std::string reason;
  };
  // A wrong generation, an unknown ID and a non-wireguard proxy are all rejected by the resolver
  // before any probe is sent.
  for (const Case& c : std::vector<Case>{{"other generation", "wg", 2, "egress_generation_mismatch"},
                                         {"unknown proxy", "nope", 1, "egress_not_available"},
                                         {"http cannot carry", "h", 1, "egress_not_available"}}) {
    SCOPED_TRACE(c.name);
    auto r = e.Run(Context::Background(), request(c.proxy, c.serial), base::time::Now());
    EXPECT_EQ(r.Status + "/" + r.Reason, "failed/" + c.reason);
  }

  // The proxy is re-pushed at a new generation while the trace runs, and the tunnel fails.
  f.probe = [&](int ttl) -> base::Result<proxy::TraceProbeReply> {
    // TTL 1 answers normally. At TTL 2 the proxy moves to generation 2 before the tunnel error is
    // returned, so midSweepReason finds the mismatch. Hop 2 is dropped, which leaves one hop.
    if (ttl < 2) return proxy::TraceProbeReply{*net::ParseAddr("10.8.0.254"), false, false, Microsecond * 900};
    f.m->Apply({Fixture::wg(2)});
    return base::errors::New("tunnel closed");
  };
  auto moved = e.Run(Context::Background(), request("wg", 1), base::time::Now());
  EXPECT_EQ(moved.Status + "/" + moved.Reason, "failed/egress_generation_mismatch");
  EXPECT_EQ(moved.Hops.size(), 1u);

  // Removed during the trace: not available. A plain failure stays a probe failure.
  f.probe = [&](int) -> base::Result<proxy::TraceProbeReply> {
    // Applying an empty list removes "wg", so the re-check fails with egress_not_available.
    f.m->Apply({});
    return base::errors::New("tunnel closed");
  };
  EXPECT_EQ(e.Run(Context::Background(), request("wg", 2), base::time::Now()).Reason, "egress_not_available");
  // The proxy is restored at generation 3 and stays there, so the same tunnel error is left
  // unchanged and maps to probe_failed.
  f.m->Apply({Fixture::wg(3)});
  f.probe = [](int) -> base::Result<proxy::TraceProbeReply> { return base::errors::New("tunnel closed"); };
  EXPECT_EQ(e.Run(Context::Background(), request("wg", 3), base::time::Now()).Reason, "probe_failed");
}

// The sentinel's text is put before the cause's text, and errors::Is still finds the proxy cause
// inside the result.
TEST(TraceEgress, ClassifyKeepsTheCause) {
  base::Error gen = base::errors::Make("pinned proxy generation does not match: wg is at generation 2, not 1",
                                       {proxy::ErrGenerationMismatch()});
  base::Error c = classify(gen);
  EXPECT_TRUE(base::errors::Is(c, traceroute::ErrEgressGenerationMismatch()));
  EXPECT_TRUE(base::errors::Is(c, proxy::ErrGenerationMismatch()));
  EXPECT_EQ(c.text(), "traceroute: egress generation mismatch: " + gen.text());
  // Any error that is not a generation mismatch falls back to egress not available.
  EXPECT_TRUE(base::errors::Is(classify(base::errors::New("x")), traceroute::ErrEgressNotAvailable()));
}

}  // namespace
}  // namespace quorvin::agent::traceegress
