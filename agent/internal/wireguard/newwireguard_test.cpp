/*
 * Checks newWireGuard against a valid spec with one field broken per case, matching each error by
 * its prefix and by what isDeterministicInitError returns, and checks that an IPv6-only tunnel
 * comes up without a trace probe.
 */
#include "agent/internal/wireguard/newwireguard.h"

#include <gtest/gtest.h>

#include "agent/internal/proxy/proxy_internal.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::wireguard {
namespace {

TEST(NewWireGuard, ConfigurationFailures) {
  // 32 bytes of 0x07 in standard base64 give a well-formed key, used for both ends.
  const std::string key = base::crypto::Base64Std(std::string(32, '\x07'));
  protocol::config::ProxySpec good;
  good.ID = "wg";
  good.Type = "wireguard";
  good.WGPrivateKey = key;
  good.WGPeerPublicKey = key;
  good.WGEndpoint = "192.0.2.1:51820";
  good.WGAllowedIPs = "10.0.0.0/8";
  good.WGLocalAddrs = "10.9.0.2/32";
  struct Case {
    std::string name;
    std::function<void(protocol::config::ProxySpec&)> edit;
    std::string text;
    bool cached;
  };
  std::vector<Case> cases = {
      {"no local", [](auto& s) { s.WGLocalAddrs = " , "; }, "wg_local_addrs is empty: the tunnel has no source address",
       true},
      {"bad local", [](auto& s) { s.WGLocalAddrs = "10.9.0.300"; }, "wg_local_addrs: ", true},
      {"bad dns", [](auto& s) { s.WGDNS = "resolver"; }, "wg_dns: ", true},
      {"bad key", [](auto& s) { s.WGPrivateKey = "short"; }, "wg_private_key ", true},
      {"refused endpoint", [](auto& s) { s.WGEndpoint = "127.0.0.1:51820"; }, "wg_endpoint refused by target policy: ",
       true},
  };
  // Built from the default probe policy, under which the loopback endpoint case is refused.
  auto g = guard::Guard::New(probepolicy::Default(), false);
  for (const auto& c : cases) {
    auto wgProxy = good;
    c.edit(wgProxy);
    auto f = newWireGuard(base::Context(), wgProxy, g);
    ASSERT_FALSE(f) << c.name;
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(f.error().text().rfind(c.text, 0), 0u) << c.name << ": " << f.error().text();
    EXPECT_EQ(proxy::isDeterministicInitError(f.error()), c.cached) << c.name;
  }
}

TEST(NewWireGuard, IPv6OnlyTunnelHasNoTraceProbe) {
  protocol::config::ProxySpec wgProxy;
  const std::string key = base::crypto::Base64Std(std::string(32, '\x07'));
  wgProxy.Type = "wireguard";
  wgProxy.WGPrivateKey = key;
  wgProxy.WGPeerPublicKey = key;
  wgProxy.WGEndpoint = "192.0.2.1:51820";
  wgProxy.WGAllowedIPs = "fd00::/64";
  // With no IPv4 local address, newWireGuard leaves traceProbe unset.
  wgProxy.WGLocalAddrs = "fd00::2";
  auto f = newWireGuard(base::Context(), wgProxy, guard::Guard::New(probepolicy::Default(), true));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->dial && f->pinger && f->listenPacket && f->closeFn);
  EXPECT_FALSE(f->traceProbe);
  // Nothing answers inside: the dial runs to its deadline.
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second);
  auto r = f->dial(ctx, "tcp", "[fd00::1]:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(proxy::ProxyReason(r.error()).code, 81);
  f->closeFn();
}

}  // namespace
}  // namespace quorvin::agent::wireguard
