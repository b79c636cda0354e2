/*
 * Checks the UAPI text byte for byte, the order in which wireGuardUAPI reports errors, and the key
 * decoder and list parsers alone. Keys come from a repeated byte, so their base64 and hex forms
 * are computed rather than written out.
 */
#include <gtest/gtest.h>

#include "agent/internal/wireguard/wireguard.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::wireguard {
namespace {

std::string B64(char fill, size_t n = 32) { return base::crypto::Base64Std(std::string(n, fill)); }
std::string HexOf(char fill) { return base::crypto::HexEncode(std::string(32, fill)); }

TEST(UAPI, ExactText) {
  protocol::config::ProxySpec s;
  // The blanks around the key must be trimmed before decoding.
  s.WGPrivateKey = " " + B64('\x01') + "\n";
  s.WGPeerPublicKey = B64('\x02');
  s.WGAllowedIPs = "0.0.0.0/0, ::/0,, 10.1.2.3/8";
  EXPECT_EQ(*wireGuardUAPI("192.0.2.1:51820", s), "private_key=" + HexOf('\x01') + "\npublic_key=" + HexOf('\x02') +
                                                      "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"
                                                      "allowed_ip=::/0\nallowed_ip=10.0.0.0/8\n");
  s.WGPresharedKey = B64('\x03');
  s.WGKeepaliveSeconds = 25;
  s.WGAllowedIPs = "10.9.0.5/24";
  EXPECT_EQ(*wireGuardUAPI("[fd00::1]:51820", s), "private_key=" + HexOf('\x01') + "\npublic_key=" + HexOf('\x02') +
                                                      "\nendpoint=[fd00::1]:51820\npreshared_key=" + HexOf('\x03') +
                                                      "\nallowed_ip=10.9.0.0/24\npersistent_keepalive_interval=25\n");
}

TEST(UAPI, ErrorsInCheckOrder) {
  protocol::config::ProxySpec good;
  good.WGPrivateKey = B64('\x01');
  good.WGPeerPublicKey = B64('\x02');
  good.WGAllowedIPs = "10.0.0.0/8";
  struct Case {
    void (*mutate)(protocol::config::ProxySpec&);
    std::string want;
  };
  const Case cases[] = {
      {[](auto& s) { s.WGPrivateKey = " "; s.WGPeerPublicKey = ""; }, "wg_private_key is empty"},
      {[](auto& s) { s.WGPeerPublicKey = B64('\x02', 31); }, "wg_peer_public_key must decode to 32 bytes, got 31"},
      {[](auto& s) { s.WGAllowedIPs = "10.0.0.1"; }, "wg_allowed_ips: \"10.0.0.1\" is not a CIDR"},
      {[](auto& s) { s.WGAllowedIPs = " , "; }, "wg_allowed_ips is empty: the tunnel would route nothing"},
      {[](auto& s) { s.WGPresharedKey = "!!!"; }, "wg_preshared_key is not valid base64: "},
  };
  for (const Case& c : cases) {
    auto s = good;
    c.mutate(s);
    auto r = wireGuardUAPI("192.0.2.1:1", s);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want);
  }
}

TEST(UAPI, DecodeKeyAndLists) {
  // 32 bytes of 0xff give 64 'f' digits.
  EXPECT_EQ(*decodeWGKey("k", B64('\xff')), std::string(64, 'f'));
  EXPECT_EQ(decodeWGKey("k", B64('\x01', 33)).error().text(), "k must decode to 32 bytes, got 33");
  auto bad = decodeWGKey("k", "AAAA*AAA");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("k is not valid base64: ", 0), 0u);
  // The decoder's error is attached as a cause, not only quoted in the text.
  EXPECT_FALSE(bad.error().causes().empty());

  EXPECT_EQ(splitCSV(" a ,, b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitCSV(" , ").empty());

  // The /32 item yields its address and the IPv4-mapped one comes back as IPv4.
  auto addrs = parseAddrList("10.9.0.2/32, fd00::2, ::ffff:10.0.0.7");
  ASSERT_TRUE(addrs);
  ASSERT_EQ(addrs->size(), 3u);
  EXPECT_EQ((*addrs)[0].String(), "10.9.0.2");
  EXPECT_EQ((*addrs)[1].String(), "fd00::2");
  EXPECT_TRUE((*addrs)[2].Is4());
  EXPECT_EQ(parseAddrList("10.0.0.1, host").error().text(), "\"host\" is not an IP address");

  auto prefixes = parsePrefixList("10.9.0.5/24,fd00::1/64");
  ASSERT_TRUE(prefixes);
  EXPECT_EQ((*prefixes)[0].String(), "10.9.0.0/24");
  EXPECT_EQ((*prefixes)[1].String(), "fd00::/64");
}

}  // namespace
}  // namespace quorvin::agent::wireguard
