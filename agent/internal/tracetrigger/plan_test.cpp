/*
 * Table-driven tests pin down how derivePlan picks mode, destination, port, subject, reason and
 * path scope for each probe kind, proxy type and set of permissions, and what cohortKey makes of a
 * few of those plans; a second test checks the address helpers on their own. Each case passes
 * three permission sets and one evidence to derivePlan and compares the whole plan with the
 * defaulted equality. Every field must match, empty ones included, so a helper that leaves a field
 * unset is itself part of the expectation.
 */
#include <gtest/gtest.h>

#include "agent/internal/tracetrigger/plan_internal.h"

namespace quorvin::agent::tracetrigger {
namespace {

using protocol::permission::NewSet;
using protocol::permission::Set;

// kBoth holds both traceroute permissions and kICMP only the ICMP one; cases pass them as the
// effective, granted and supported sets in different mixes to steer fallback and denial.
const Set kBoth = NewSet({kPermICMP, kPermTCP});
const Set kICMP = NewSet({kPermICMP});

// A plan written compactly: mode, key, host, port, subject, subject reason, scope, egress id and
// serial, fallback, status and reason.
plan P(std::string mode, std::string key, std::string host, int64_t port, std::string subject, std::string scope,
       std::string status = "", std::string reason = "") {
  // Only the listed fields are filled; subjectReason, the egress fields and the fallback fields
  // stay empty or zero, so cases that expect them wrap the result in the lambdas below.
  plan p;
  p.mode = mode, p.destKey = key, p.destHost = host, p.port = port, p.subjectKind = subject, p.pathScope = scope;
  p.status = status, p.reason = reason;
  return p;
}

TEST(Plan, DerivedFromEvidenceAndPermissions) {
  struct Case {
    std::string name;
    evidence ev;
    Set eff, granted, supported;
    std::optional<plan> want;
    std::string cohort;  // checked when not empty
  };
  // Marks an ICMP plan as downgraded from tcp for the given reason, the form expected when TCP is
  // asked for but only ICMP may run.
  auto fallback = [](plan p, std::string why) {
    p.fallbackFrom = "tcp";
    p.fallbackReason = why;
    return p;
  };
  auto withReason = [](plan p, std::string subjectReason) {
    p.subjectReason = subjectReason;
    return p;
  };
  // The fields every wireguard_inner plan carries: the fixed subject reason plus the proxy id and
  // config serial of the tunnel the trace goes through.
  auto inner = [](plan p, std::string id, int64_t serial) {
    p.subjectReason = "tunnel_target_unreachable";
    p.egressProxyID = id;
    p.egressConfigSerial = serial;
    return p;
  };
  const plan tcp443 = P("tcp", "host:example.com", "example.com", 443, "target", "direct");
  // Cohort strings read destKey|mode|port|scope|egress id|egress serial, e.g.
  // "host:example.com|tcp|443|direct||0". The expected reasons follow which set lacks the
  // permission: a supported set without TCP gives raw_socket_unavailable, a granted set without it
  // gives permission_denied. Resolver and STUN transports pick the mode, so dot gives tcp on 853,
  // tls gives tcp on 5349, udp and dtls give icmp with port 0, and a WireGuard proxy moves the
  // trace to its endpoint except in the inner case, which traces the target through the tunnel.
  std::vector<Case> cases = {
      {"tcp runs", {.kind = "tcp", .target = "Example.COM", .port = 443}, kBoth, kBoth, kBoth, tcp443,
       "host:example.com|tcp|443|direct||0"},
      {"tcp falls back, not supported", {.kind = "tcp", .target = "example.com", .port = 443}, kICMP, kBoth, kICMP,
       fallback(P("icmp", "host:example.com", "example.com", 443, "target", "direct"), "raw_socket_unavailable"),
       "host:example.com|icmp|443|direct||0"},
      {"tcp falls back, not granted", {.kind = "tcp", .target = "example.com", .port = 443}, kICMP, kICMP, kBoth,
       fallback(P("icmp", "host:example.com", "example.com", 443, "target", "direct"), "permission_denied")},
      {"tcp with no permission", {.kind = "tcp", .target = "example.com", .port = 443}, {}, kBoth, kICMP,
       P("tcp", "host:example.com", "example.com", 443, "target", "direct", "unsupported", "raw_socket_unavailable")},
      {"tcp port 0", {.kind = "tcp", .target = "example.com"}, kBoth, kBoth, kBoth,
       P("tcp", "", "", 0, "target", "direct", "failed", "no_tcp_port")},
      {"icmp empty target", {.kind = "icmp"}, kBoth, kBoth, kBoth,
       P("icmp", "", "", 0, "target", "direct", "failed", "no_destination")},
      {"icmp ipv4 blanks", {.kind = "icmp", .target = " 192.0.2.1 "}, kBoth, kBoth, kBoth,
       P("icmp", "ip:192.0.2.1", "192.0.2.1", 0, "target", "direct")},
      {"icmp ipv6 long form", {.kind = "icmp", .target = "2001:DB8:0:0::1"}, kBoth, kBoth, kBoth,
       P("icmp", "ip:2001:db8::1", "2001:db8::1", 0, "target", "direct")},
      {"icmp not permitted", {.kind = "icmp", .target = "192.0.2.1"}, {}, kBoth, kBoth,
       P("icmp", "ip:192.0.2.1", "192.0.2.1", 0, "target", "direct", "unsupported", "permission_denied")},
      {"http bare host", {.kind = "http", .target = "example.com"}, kBoth, kBoth, kBoth,
       P("tcp", "", "", 0, "target", "direct", "failed", "bad_url")},
      {"http url", {.kind = "http", .target = "https://Example.com/x"}, kBoth, kBoth, kBoth, tcp443},
      {"http url port", {.kind = "http", .target = "http://example.com:8080"}, kBoth, kBoth, kBoth,
       P("tcp", "host:example.com", "example.com", 8080, "target", "direct")},
      {"dns loopback", {.kind = "dns", .resolverAddr = "127.0.0.53:53"}, kBoth, kBoth, kBoth,
       P("icmp", "", "", 0, "resolver", "direct", "failed", "resolver_loopback")},
      {"dns localhost", {.kind = "dns", .resolverAddr = "LocalHost"}, kBoth, kBoth, kBoth,
       P("icmp", "", "", 0, "resolver", "direct", "failed", "resolver_loopback")},
      {"dns unknown", {.kind = "dns"}, kBoth, kBoth, kBoth,
       P("icmp", "", "", 0, "resolver", "direct", "failed", "resolver_unknown")},
      {"dns dot", {.kind = "dns", .resolverAddr = "9.9.9.9", .resolverProtocol = "dot"}, kBoth, kBoth, kBoth,
       P("tcp", "ip:9.9.9.9", "9.9.9.9", 853, "resolver", "direct")},
      {"dns udp", {.kind = "dns", .resolverAddr = "9.9.9.9:53", .resolverProtocol = "udp"}, kBoth, kBoth, kBoth,
       P("icmp", "ip:9.9.9.9", "9.9.9.9", 0, "resolver", "direct")},
      {"dns doh bad", {.kind = "dns", .resolverAddr = "dns.example", .resolverProtocol = "doh"}, kBoth, kBoth, kBoth,
       P("tcp", "", "", 0, "resolver", "direct", "failed", "bad_url")},
      {"nat tls", {.kind = "nat", .stunAddr = "stun.example", .stunTransport = "tls"}, kBoth, kBoth, kBoth,
       P("tcp", "host:stun.example", "stun.example", 5349, "stun_server", "direct")},
      {"nat dtls", {.kind = "nat", .stunAddr = "stun.example", .stunTransport = "dtls"}, kBoth, kBoth, kBoth,
       P("icmp", "host:stun.example", "stun.example", 0, "stun_server", "direct")},
      {"nat no server", {.kind = "nat"}, kBoth, kBoth, kBoth,
       P("icmp", "", "", 0, "stun_server", "direct", "failed", "no_stun_server")},
      {"socks5 proxy",
       {.kind = "tcp", .target = "example.com", .port = 443, .reasonCode = 81, .proxyID = "p1", .proxyType = "socks5",
        .proxyAddr = "10.0.0.1:1080"},
       kBoth, kBoth, kBoth, P("tcp", "ip:10.0.0.1", "10.0.0.1", 1080, "proxy", "direct")},
      {"proxy gone", {.kind = "tcp", .target = "example.com", .port = 443, .proxyID = "p1"}, kBoth, kBoth, kBoth,
       P("tcp", "", "", 0, "proxy", "direct", "failed", "proxy_unknown")},
      {"wg 82", {.kind = "tcp", .target = "example.com", .port = 443, .reasonCode = 82, .proxyID = "wg",
                 .proxyType = "wireguard", .proxyAddr = "203.0.113.5:51820", .proxyConfigSerial = 7},
       kBoth, kBoth, kBoth,
       withReason(P("icmp", "ip:203.0.113.5", "203.0.113.5", 0, "wg_endpoint", "wireguard_physical"),
                  "tunnel_unreachable"),
       "ip:203.0.113.5|icmp|0|wireguard_physical||0"},
      {"wg 85", {.kind = "tcp", .target = "example.com", .port = 443, .reasonCode = 85, .proxyID = "wg",
                 .proxyType = "wireguard", .proxyAddr = "vpn.example"},
       kBoth, kBoth, kBoth,
       withReason(P("icmp", "host:vpn.example", "vpn.example", 0, "wg_endpoint", "wireguard_physical"),
                  "tunnel_not_attempted")},
      {"wg 0", {.kind = "tcp", .target = "example.com", .port = 443, .proxyID = "wg", .proxyType = "wireguard",
                .proxyAddr = "203.0.113.5:51820"},
       kBoth, kBoth, kBoth, P("icmp", "ip:203.0.113.5", "203.0.113.5", 0, "wg_endpoint", "wireguard_physical")},
      {"wg inner", {.kind = "tcp", .target = "example.com", .port = 443, .reasonCode = 1, .proxyID = "wg",
                    .proxyType = "wireguard", .proxyAddr = "203.0.113.5:51820", .proxyConfigSerial = 7},
       {}, kICMP, {}, inner(P("icmp", "host:example.com", "example.com", 0, "target", "wireguard_inner"), "wg", 7),
       "host:example.com|icmp|0|wireguard_inner|wg|7"},
      {"wg inner not granted", {.kind = "tcp", .target = "example.com", .port = 443, .reasonCode = 1, .proxyID = "wg",
                                .proxyType = "wireguard", .proxyAddr = "203.0.113.5:51820", .proxyConfigSerial = 7},
       kBoth, {}, kBoth,
       [&] {
         // Same inner plan as the case above but with an empty granted set, so it turns
         // unsupported with permission_denied. The case above stays runnable with empty effective
         // and supported sets, so for an inner trace only the granted set decides.
         plan p = inner(P("icmp", "host:example.com", "example.com", 0, "target", "wireguard_inner"), "wg", 7);
         p.status = "unsupported", p.reason = "permission_denied";
         return p;
       }()},
      {"gateway kind", {.kind = "gateway", .target = "192.168.1.1"}, kBoth, kBoth, kBoth, std::nullopt},
  };
  // A gateway target yields no plan at all, so presence is asserted first and nothing more is
  // compared for it; plan has no printer, so the failure message spells out the key fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<plan> got = derivePlan(c.eff, c.granted, c.supported, c.ev);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << got->mode << " " << got->destKey << " " << got->port << " " << got->status << " "
                             << got->reason;
    // Only cases with a cohort string check cohortKey; the rest leave it empty.
    if (!c.cohort.empty()) {
      EXPECT_EQ(cohortKey(*got), c.cohort);
    }
  }
}

// canonicalDest trims blanks, puts IPv6 in lowercase compressed form under "ip:", and lowercases
// names under "host:" while returning the same lowercased name as the host.
TEST(Plan, AddressUtilities) {
  EXPECT_EQ(canonicalDest(" 192.0.2.1 ").first, canonicalDest("192.0.2.1").first);
  EXPECT_EQ(canonicalDest("2001:DB8:0::0:1").first, "ip:2001:db8::1");
  EXPECT_EQ(canonicalDest("Host.Example"), (std::pair<std::string, std::string>{"host:host.example", "host.example"}));

  struct Split {
    std::string in;
    bool ok;
    std::string host;
    int64_t port;
  };
  // The default port replaces a missing, zero or non-numeric port ("a.example:x" gives 53),
  // brackets are stripped from IPv6, and only an empty host or empty input fails.
  for (const Split& s : std::vector<Split>{{"a.example:99", true, "a.example", 99},
                                           {"a.example", true, "a.example", 53},
                                           {"a.example:0", true, "a.example", 53},
                                           {"a.example:x", true, "a.example", 53},
                                           {"[::1]:5353", true, "::1", 5353},
                                           {":53", false, "", 0},
                                           {"", false, "", 0}}) {
    SCOPED_TRACE(s.in);
    auto r = splitHostPortDefault(s.in, 53);
    ASSERT_EQ(bool(r), s.ok);
    if (r) {
      EXPECT_EQ(r->host, s.host);
      EXPECT_EQ(r->port, s.port);
    }
  }
  struct URL {
    std::string in, err, host;
    int64_t port;
  };
  // Scheme matching ignores case, surrounding blanks are trimmed and a path is ignored, and the
  // port comes from the scheme when absent. An explicit port 0 is an error here, unlike
  // splitHostPortDefault, and each error text is compared exactly.
  for (const URL& u : std::vector<URL>{{"HTTPS://a.example", "", "a.example", 443},
                                       {" http://a.example:81/x ", "", "a.example", 81},
                                       {"http://a.example:0", "bad port", "", 0},
                                       {"ftp://a.example", "unsupported scheme", "", 0},
                                       {"a.example", "bad url", "", 0},
                                       {"http://:80", "no host", "", 0}}) {
    SCOPED_TRACE(u.in);
    auto r = hostPortFromURL(u.in);
    if (!u.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), u.err);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, u.host);
    EXPECT_EQ(r->port, u.port);
  }
  // A WireGuard spec yields its endpoint untrimmed and ignores Host; other types join Host and
  // Port with brackets around IPv6, and a spec with no host yields an empty string.
  protocol::config::ProxySpec wg{.Type = "wireguard", .Host = "x", .WGEndpoint = " vpn:51820"};
  EXPECT_EQ(proxyAddr(wg), " vpn:51820");
  EXPECT_EQ(proxyAddr({.Type = "http", .Host = "::1", .Port = 3128}), "[::1]:3128");
  EXPECT_EQ(proxyAddr({.Type = "socks5"}), "");
}

}  // namespace
}  // namespace quorvin::agent::tracetrigger
