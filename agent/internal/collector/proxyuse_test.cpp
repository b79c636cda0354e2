/*
 * Tests the proxy helpers: resolveProxy for a direct monitor, a pinned monitor with no manager,
 * and a pinned monitor whose manager was built from a registry with one http factory. Also checks
 * the metric pair proxyFailureMetrics emits, the proxy-first order in classifyProxyAwareError, and
 * a table of connect addresses from proxyTargetAddress.
 */
#include "agent/internal/collector/proxyuse_internal.h"

#include <gtest/gtest.h>

#include "agent/internal/collector/names.h"

namespace quorvin::agent::collector {
namespace {

namespace net = base::net;
using protocol::config::ProbeTarget;
using protocol::config::ProxySpec;

// Guard built from the default probe policy, shared by the manager and dialers below.
guard::Guard OpenGuard() { return guard::Guard::New(probepolicy::Default(), true); }

TEST(ResolveProxy, DirectMissingAndPinned) {
  const ProbeTarget direct{.MonitorID = "m1", .Kind = "dns", .Target = "example.com"};
  auto d = resolveProxy(Context(), nullptr, direct);
  ASSERT_TRUE(d);
  // A direct monitor gets a null dialer and a successful result.
  EXPECT_EQ(*d, nullptr);

  ProbeTarget pinned = direct;
  pinned.ProxyID = "p1";
  auto none = resolveProxy(Context(), nullptr, pinned);
  ASSERT_FALSE(none);
  // A pinned proxy with no manager gives the not-in-config sentinel.
  EXPECT_TRUE(base::errors::Is(none.error(), proxy::ErrNotInConfig()));

  proxy::Registry reg;
  // An http factory whose dial always fails. Only resolution is tested, so dial is never called.
  reg.Register("http", [](const Context&, const ProxySpec&, const guard::Guard&) -> base::Result<proxy::Funcs> {
    proxy::Funcs f;
    f.dial = [](const Context&, std::string_view, std::string_view) -> base::Result<std::unique_ptr<netio::Stream>> {
      return base::errors::New("unused");
    };
    return f;
  });
  proxy::Manager m(OpenGuard(), reg);
  // Applying a spec with ID p1 is what lets the pinned monitor resolve.
  m.Apply({ProxySpec{.ID = "p1", .Type = "http", .ConfigSerial = 1}});
  auto got = resolveProxy(Context(), &m, pinned);
  ASSERT_TRUE(got);
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->Spec.ID, "p1");
}

TEST(ProxyFailureMetrics, PairOnTheServiceLayer) {
  const ProbeTarget dns{.MonitorID = "m1", .Kind = "dns", .Target = "example.com", .ProxyID = "gone", .ConfigSerial = 7};
  const base::time::Time ts = base::time::Time::Unix(1'700'000'000);
  const Labels labels{{"record_type", "A"}};
  // The not-in-config error carries no usable proxy code, so the class metric falls back to 85
  // with the error's text as detail.
  auto missing = proxyFailureMetrics(ts, kDNSOk, kDNSErrorClass, labels, dns,
                                     resolveProxy(Context(), nullptr, dns).error());
  EXPECT_EQ(missing[0].Kind, "probe.dns.ok");
  EXPECT_EQ(missing[0].Value, 0);
  EXPECT_EQ(missing[0].Unit, "bool");
  EXPECT_EQ(missing[0].Labels, labels);
  EXPECT_EQ(missing[1].Kind, "probe.dns.error_class");
  EXPECT_EQ(missing[1].Value, 85);
  EXPECT_EQ(missing[1].Unit, "code");
  EXPECT_EQ(missing[1].Labels.at("detail"), "pinned proxy is not in the pushed config");
  for (const auto& m : missing) {
    EXPECT_EQ(m.Layer, "service");
    EXPECT_EQ(m.TS, ts);
    EXPECT_EQ(m.Target, "example.com");
    EXPECT_EQ(m.MonitorID, "m1");
    EXPECT_EQ(m.ConfigSerial, 7);
  }
  // A proxy error's own code (82) replaces the fallback.
  auto auth = proxyFailureMetrics(ts, kTCPOk, kTCPErrorClass, {}, dns,
                                  proxy::MakeProxyError(82, false, base::errors::New("proxy answered 407")));
  EXPECT_EQ(auth[1].Value, 82);
  // An ordinary error also falls back to 85.
  EXPECT_EQ(proxyFailureMetrics(ts, kTCPOk, kTCPErrorClass, {}, dns, base::errors::New("odd"))[1].Value, 85);
}

TEST(ClassifyProxyAwareError, ProxyFirstThenDirect) {
  const base::Error cause = base::errors::New("x");
  // A proxy error keeps its code and its at-target flag.
  EXPECT_EQ(classifyProxyAwareError(proxy::MakeProxyError(81, false, cause)), std::make_pair(81, false));
  // Passing true does not change the result; the flag comes from the error.
  EXPECT_EQ(classifyProxyAwareError(proxy::MakeProxyError(2, true, cause), true), std::make_pair(2, true));
  // ErrCannotCarry is a proxy failure not at the target: code 85, flag false.
  EXPECT_EQ(classifyProxyAwareError(proxy::ErrCannotCarry()), std::make_pair(85, false));
  // A plain error and a guard block both go to classifyNetError (9 here) and count against the
  // target.
  EXPECT_EQ(classifyProxyAwareError(cause), std::make_pair(9, true));
  EXPECT_EQ(classifyProxyAwareError(guard::Blocked({.Target = "10.0.0.1"})), std::make_pair(9, true));
}

TEST(ProxyTargetAddress, Table) {
  auto dialer = [](std::string type, std::string dns) {
    return std::make_shared<proxy::Dialer>(ProxySpec{.ID = "p", .Type = std::move(type), .DNSMode = std::move(dns)},
                                           std::make_shared<guard::Guard>(OpenGuard()));
  };
  const std::vector<net::Addr> v4{net::ParseAddr("203.0.113.5").value(), net::ParseAddr("203.0.113.6").value()};
  const std::vector<net::Addr> v6{net::ParseAddr("2001:db8::1").value()};
  struct Case {
    const char* name;
    std::shared_ptr<proxy::Dialer> d;
    std::string host;
    std::vector<net::Addr> vetted;
    std::string want;
  };
  // A wireguard dialer ignores DNSMode "remote", so the agent still passes the first vetted
  // address. IPv6 hosts and addresses are bracketed.
  const Case cases[] = {
      {"http remote passes the name", dialer("http", "remote"), "svc.test", v4, "svc.test:443"},
      {"http local passes the first vetted address", dialer("http", ""), "svc.test", v4, "203.0.113.5:443"},
      {"wireguard ignores remote", dialer("wireguard", "remote"), "svc.test", v4, "203.0.113.5:443"},
      {"no proxy passes the name", nullptr, "svc.test", v4, "svc.test:443"},
      {"nothing vetted passes the name", dialer("socks5", "local"), "svc.test", {}, "svc.test:443"},
      {"IPv6 in brackets", dialer("socks5", ""), "svc.test", v6, "[2001:db8::1]:443"},
      {"IPv6 host as given", nullptr, "2001:db8::2", {}, "[2001:db8::2]:443"},
  };
  for (const Case& c : cases) EXPECT_EQ(proxyTargetAddress(c.d.get(), c.host, "443", c.vetted), c.want) << c.name;
}

}  // namespace
}  // namespace quorvin::agent::collector
