/*
 * Tests canonical keys and SignalDestKey over a table of subjects. The table covers every probe
 * kind, URL and host:port edge cases, and each proxy type. The boundaries of TunnelVerdict are
 * checked separately.
 */
#include "protocol/destkey/destkey.h"

#include <gtest/gtest.h>

namespace quorvin::protocol::destkey {
namespace {

// Covers trimming, unmapping IPv4-mapped addresses, compressing and lower-casing IPv6, and
// lower-casing names.
TEST(CanonicalDest, AddressesAndNames) {
  EXPECT_EQ(CanonicalDest(" 192.0.2.1 "), "ip:192.0.2.1");
  EXPECT_EQ(CanonicalDest("::ffff:192.0.2.1"), "ip:192.0.2.1");
  EXPECT_EQ(CanonicalDest("2001:DB8:0:0::1"), "ip:2001:db8::1");
  EXPECT_EQ(CanonicalDest("Example.COM"), "host:example.com");
}

TEST(SignalDestKey, Table) {
  struct Case {
    const char* name;
    Subject s;
    const char* want;  // nullptr: no key
  };
  // Designated initializers must follow Subject's field order. Notable rows: ftp with an explicit
  // port is accepted, and a dns loopback stub gives no key. Code 1 through wireguard keeps a
  // loopback resolver, because the inner rule skips the exclusion. A gateway behind wireguard
  // falls back to the endpoint.
  const Case cases[] = {
      {"tcp target", {.ProbeKind = "tcp", .TargetAddr = "Example.com"}, "host:example.com"},
      {"icmp address", {.ProbeKind = "icmp", .TargetAddr = "10.0.0.1"}, "ip:10.0.0.1"},
      {"icmp empty", {.ProbeKind = "icmp"}, nullptr},
      {"gateway never", {.ProbeKind = "gateway", .TargetAddr = "10.0.0.1"}, nullptr},
      {"http url", {.ProbeKind = "http", .TargetAddr = "https://WWW.Example.com/x"}, "host:www.example.com"},
      {"http port", {.ProbeKind = "http", .TargetAddr = "ftp://a.example:8080/"}, "host:a.example"},
      {"http port 0", {.ProbeKind = "http", .TargetAddr = "http://a.example:0/"}, nullptr},
      {"http port too big", {.ProbeKind = "http", .TargetAddr = "http://a.example:70000/"}, nullptr},
      {"http other scheme", {.ProbeKind = "http", .TargetAddr = "ftp://a.example/"}, nullptr},
      {"http mapped", {.ProbeKind = "http", .TargetAddr = "http://[::ffff:10.1.1.1]/"}, "ip:10.1.1.1"},
      {"dns localhost", {.ProbeKind = "dns", .ResolverAddr = "LocalHost:53"}, nullptr},
      {"dns stub", {.ProbeKind = "dns", .ResolverAddr = "127.0.0.53"}, nullptr},
      {"dns bare v6", {.ProbeKind = "dns", .ResolverAddr = "2001:DB8::53"}, "ip:2001:db8::53"},
      {"dns v6 port", {.ProbeKind = "dns", .ResolverAddr = "[2001:db8::53]:853"}, "ip:2001:db8::53"},
      {"dns doh", {.ProbeKind = "dns", .ResolverAddr = "https://Dns.Example/dns-query", .ResolverProtocol = "doh"},
       "host:dns.example"},
      {"dns none", {.ProbeKind = "dns"}, nullptr},
      {"nat", {.ProbeKind = "nat", .STUNAddr = "stun.example:3478"}, "host:stun.example"},
      {"nat no host", {.ProbeKind = "nat", .STUNAddr = ":3478"}, nullptr},
      {"http proxy", {.ProbeKind = "tcp", .TargetAddr = "t.example", .ProxyID = "p", .ProxyType = "http",
                      .ProxyAddr = "proxy.example:3128"}, "host:proxy.example"},
      {"socks5 no port", {.ProbeKind = "tcp", .ProxyID = "p", .ProxyType = "socks5", .ProxyAddr = "proxy.example"},
       nullptr},
      {"other proxy", {.ProbeKind = "tcp", .TargetAddr = "t", .ProxyID = "p", .ProxyType = "ssh", .ProxyAddr = "h:1"},
       nullptr},
      {"wg verdict none", {.ProbeKind = "tcp", .TargetAddr = "t.example", .ReasonCode = 0, .ProxyID = "p",
                           .ProxyType = "wireguard", .ProxyAddr = "203.0.113.9:51820"}, "ip:203.0.113.9"},
      {"wg unreachable", {.ProbeKind = "tcp", .TargetAddr = "t.example", .ReasonCode = 83, .ProxyID = "p",
                          .ProxyType = "wireguard", .ProxyAddr = "wg.example:51820"}, "host:wg.example"},
      {"wg not attempted", {.ProbeKind = "tcp", .TargetAddr = "t.example", .ReasonCode = 85, .ProxyID = "p",
                            .ProxyType = "wireguard", .ProxyAddr = "wg.example"}, "host:wg.example"},
      {"wg target", {.ProbeKind = "tcp", .TargetAddr = "T.example", .ReasonCode = 2, .ProxyID = "p",
                     .ProxyType = "wireguard", .ProxyAddr = "wg.example:51820"}, "host:t.example"},
      {"wg target loopback kept", {.ProbeKind = "dns", .ReasonCode = 1, .ResolverAddr = "127.0.0.1:53",
                                   .ProxyID = "p", .ProxyType = "wireguard", .ProxyAddr = "wg.example:1"},
       "ip:127.0.0.1"},
      {"wg target underivable", {.ProbeKind = "gateway", .ReasonCode = 2, .ProxyID = "p",
                                 .ProxyType = "wireguard", .ProxyAddr = "wg.example:51820"}, "host:wg.example"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = SignalDestKey(c.s);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.name;
    }
  }
}

// Checks both ends of 81..84, the single code 85, the first code past the range and a low code.
TEST(TunnelVerdict, Codes) {
  EXPECT_EQ(TunnelVerdict(0), "");
  EXPECT_EQ(TunnelVerdict(81), kTunnelUnreachable);
  EXPECT_EQ(TunnelVerdict(84), kTunnelUnreachable);
  EXPECT_EQ(TunnelVerdict(85), kTunnelNotAttempted);
  EXPECT_EQ(TunnelVerdict(86), kTunnelTargetUnreachable);
  EXPECT_EQ(TunnelVerdict(2), kTunnelTargetUnreachable);
}

}  // namespace
}  // namespace quorvin::protocol::destkey
