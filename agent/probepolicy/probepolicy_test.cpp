/*
 * Tests the probe policy: what Default() decides for addresses and names, how each selector kind
 * matches, how the modes combine the allow and deny lists, and the canonical text of selectors.
 * Small helpers parse text into addresses and prefixes and build one selector of each kind. Each
 * table-driven test runs its cases under SCOPED_TRACE so that a failure names the case that broke.
 */
#include "agent/probepolicy/probepolicy.h"

#include <gtest/gtest.h>

namespace quorvin::agent::probepolicy {
namespace {

// A parse failure fails the test but still returns an empty Addr, so the table loop goes on to the
// remaining cases instead of stopping.
net::Addr A(std::string_view s) {
  base::Result<net::Addr> a = net::ParseAddr(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(net::Addr());
}

// Same as A for prefixes. An unparsable prefix yields a default Prefix and a recorded failure.
net::Prefix P(std::string_view s) {
  base::Result<net::Prefix> p = net::ParsePrefix(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(net::Prefix());
}

// Each builder sets Kind and only the field that kind reads; the other fields keep their defaults.
Selector IP(std::string_view s) { return {.Kind = kKindIP, .Addr = A(s)}; }
Selector CIDR(std::string_view s) { return {.Kind = kKindCIDR, .Prefix = P(s)}; }
Selector Host(std::string s) { return {.Kind = kKindHost, .Host = std::move(s)}; }
Selector Scope(std::string s) { return {.Kind = kKindScope, .Scope = std::move(s)}; }

TEST(Policy, DefaultDecidesAddresses) {
  struct Case {
    std::string_view addr;
    bool allowed;
    std::string_view matched;
  };
  const Case cases[] = {
      {"169.254.169.254", false, "scope:link-local"},  // link-local is listed before metadata
      {"169.254.170.2", false, "scope:link-local"},
      {"192.0.0.192", false, "scope:metadata"},
      {"100.100.100.200", false, "scope:metadata"},
      {"fd00:ec2::254", false, "scope:metadata"},
      {"127.0.0.1", false, "scope:loopback"},
      {"::1", false, "scope:loopback"},
      {"fe80::1%eth0", false, "scope:link-local"},
      {"203.0.113.7", true, "scope:public"},
      {"2001:db8::1", true, "scope:public"},
      {"192.168.1.1", true, "scope:lan"},
      {"::ffff:10.0.0.5", true, "scope:lan"},
      {"fc00::1", true, "scope:lan"},
      {"100.64.0.1", true, "scope:lan"},
      {"100.127.255.255", true, "scope:lan"},
      {"100.128.0.1", true, "scope:public"},
      {"100.63.255.255", true, "scope:public"},
      {"224.0.0.1", false, ""},
      {"ff02::1", false, ""},
      {"255.255.255.255", false, ""},
      {"0.0.0.0", false, ""},
      {"::", false, ""},
      // Addresses carrying an IPv4 address for translation are judged by that address.
      {"::ffff:127.0.0.1", false, "scope:loopback"},
      {"64:ff9b::7f00:1", false, "scope:loopback"},
      {"64:ff9b::a9fe:a9fe", false, "scope:link-local"},
      {"64:ff9b:1::c000:c0", false, "scope:metadata"},
      {"2002:a9fe:a9fe::", false, "scope:link-local"},
      {"2002:7f00:1::1", false, "scope:loopback"},
      {"::127.0.0.1", false, "scope:loopback"},
      {"::192.0.0.192", false, "scope:metadata"},
      {"64:ff9b::cb00:7107", true, "scope:public"},
      {"2002:c0a8:101::", true, "scope:lan"},
      {"64:ff9b:2::7f00:1", true, "scope:public"},  // outside both NAT64 prefixes
  };
  // One Default() serves every case, since CheckAddr is called on a const Policy.
  const Policy p = Default();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    AddrDecision d = p.CheckAddr(A(c.addr));
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.matched, c.matched);
  }
}

// Only the loopback and metadata scopes deny names outright. A name is compared after trimming
// whitespace and ignoring case ("  LocalHost\t"), and only as a whole, so localhost.example.com is
// not denied.
TEST(Policy, DefaultDecidesNames) {
  struct Case {
    std::string_view host;
    bool denied;
    std::string_view matched;
  };
  const Case cases[] = {
      {"localhost", true, "scope:loopback"},
      {"  LocalHost\t", true, "scope:loopback"},
      {"metadata.google.internal", true, "scope:metadata"},
      {"Instance-Data.EC2.Internal", true, "scope:metadata"},
      {"example.com", false, ""},
      {"localhost.example.com", false, ""},
  };
  const Policy p = Default();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HostDecision d = p.CheckHost(c.host);
    EXPECT_EQ(d.denied, c.denied);
    EXPECT_EQ(d.matched, c.matched);
    EXPECT_FALSE(d.allowed_by_name);  // scopes lan and public allow no name by itself
  }
}

TEST(Policy, SelectorMatching) {
  struct Case {
    Selector sel;
    std::string_view addr;  // empty: not an address case
    std::string_view host;  // empty: not a name case
    bool match;
  };
  const Case cases[] = {
      {IP("10.0.0.5"), "::ffff:10.0.0.5", "", true},
      {IP("::ffff:10.0.0.5"), "10.0.0.5", "", true},
      {IP("10.0.0.5"), "10.0.0.6", "", false},
      {IP("fe80::1"), "fe80::1%eth0", "", false},
      {IP("fe80::1%eth0"), "fe80::1%eth0", "", true},
      {IP("fe80::1%eth0"), "fe80::1%eth1", "", false},
      {CIDR("fe80::/10"), "fe80::1%eth0", "", false},
      {Scope(kScopeLinkLocal), "fe80::1%eth0", "", true},
      {CIDR("10.0.0.0/8"), "::ffff:10.9.9.9", "", true},
      {CIDR("10.0.0.0/8"), "11.0.0.0", "", false},
      {CIDR("::/0"), "10.0.0.1", "", false},
      {CIDR("0.0.0.0/0"), "::1", "", false},
      {Scope("bogus"), "10.0.0.1", "", false},
      {Scope(kScopeAny), "10.0.0.1", "", true},
      {Host("*.example.com"), "", "a.example.com", true},
      {Host("*.example.com"), "", "a.b.example.com", true},
      {Host("*.example.com"), "", "example.com", false},
      {Host("*.example.com"), "", "aexample.com", false},
      {Host("*.example.com"), "", " A.Example.COM ", true},
      {Host("example.com"), "", "example.com", true},
      {Host("example.com"), "", "www.example.com", false},
      {Host("Example.com"), "", "Example.com", false},  // stored capitals never match
      {Scope(kScopeAny), "", "anything", true},
      {Scope(kScopeLAN), "", "lan.example", false},
      {IP("10.0.0.5"), "", "10.0.0.5", false},  // a name check never reads ip selectors
      {Host("10.0.0.5"), "10.0.0.5", "", false},  // an address check never reads host selectors
  };
  for (const Case& c : cases) {
    // DeniedAddr is used for addresses so that only the deny list counts, whatever the mode.
    const Policy deny{.Deny = {c.sel}};
    // One of addr and host is empty in every case, so the trace simply joins them.
    SCOPED_TRACE(c.sel.String() + " vs " + std::string(c.addr) + std::string(c.host));
    if (!c.addr.empty()) {
      EXPECT_EQ(deny.DeniedAddr(A(c.addr)).denied, c.match);
    }
    if (!c.host.empty()) {
      EXPECT_EQ(deny.CheckHost(c.host).denied, c.match);
    }
  }
}

TEST(Policy, DenyRulesNamingTranslationPrefixesStillRefuse) {
  // A 6to4 address is judged as its IPv4 address, but a deny rule written for the IPv6 form
  // must keep refusing it; an allow rule for the IPv6 form does not admit it.
  const Policy deny{.Deny = {CIDR("2002::/16")}};
  // A deny rule written for the IPv6 form still refuses the address.
  EXPECT_FALSE(deny.CheckAddr(A("2002:cb00:7107::")).allowed);
  const Policy allow{.Mode = kModeAllowlist, .Allow = {CIDR("2002::/16")}};
  EXPECT_FALSE(allow.CheckAddr(A("2002:cb00:7107::")).allowed);
  const Policy allow4{.Mode = kModeAllowlist, .Allow = {CIDR("203.0.113.0/24")}};
  EXPECT_TRUE(allow4.CheckAddr(A("2002:cb00:7107::")).allowed);
}

// Mode is compared case-sensitively: "Allowlist" is not allowlist, so here the allow list is
// ignored and loopback passes.
TEST(Policy, Modes) {
  // Any mode but allowlist with an empty deny list allows everything.
  for (std::string mode : {"", "denylist", "Allowlist"}) {
    const Policy p{.Mode = mode, .Allow = {IP("10.0.0.1")}};
    EXPECT_TRUE(p.CheckAddr(A("127.0.0.1")).allowed) << mode;
    HostDecision h = p.CheckHost("localhost");
    EXPECT_FALSE(h.denied);
    // Outside allowlist mode a name is allowed by itself even with no selector matched, so matched
    // stays empty.
    EXPECT_TRUE(h.allowed_by_name);
    EXPECT_EQ(h.matched, "");
  }
  // Allowlist with nothing allowed refuses every address and leaves names undecided.
  const Policy empty{.Mode = kModeAllowlist};
  AddrDecision d = empty.CheckAddr(A("203.0.113.7"));
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.matched, "");
  HostDecision h = empty.CheckHost("example.com");
  EXPECT_FALSE(h.denied);
  EXPECT_FALSE(h.allowed_by_name);
  // An allowed host pattern allows the name by itself and reports its selector.
  const Policy hosts{.Mode = kModeAllowlist, .Allow = {Scope(kScopeLAN), Host("*.example.com")}};
  h = hosts.CheckHost("www.example.com");
  EXPECT_TRUE(h.allowed_by_name);
  EXPECT_EQ(h.matched, "host:*.example.com");
  // DeniedAddr ignores the mode and the allow list.
  EXPECT_FALSE(empty.DeniedAddr(A("203.0.113.7")).denied);
  // An invalid address belongs to scope any alone.
  EXPECT_FALSE(Default().CheckAddr(net::Addr()).allowed);
  const Policy any{.Mode = kModeAllowlist, .Allow = {Scope(kScopeAny)}};
  // Scope any is the one selector that admits an invalid address.
  EXPECT_TRUE(any.CheckAddr(net::Addr()).allowed);
}

// Canonical text prints mapped addresses as IPv4 and IPv6 in lowercase compressed form, keeps
// zones, masks a cidr down to its network address, and prints an unknown kind alone.
TEST(Selector, CanonicalText) {
  EXPECT_EQ(IP("::ffff:10.0.0.5").String(), "ip:10.0.0.5");
  EXPECT_EQ(IP("2001:DB8:0:0:0:0:0:1").String(), "ip:2001:db8::1");
  EXPECT_EQ(IP("fe80::1%eth0").String(), "ip:fe80::1%eth0");
  EXPECT_EQ(CIDR("10.1.2.3/8").String(), "cidr:10.0.0.0/8");
  EXPECT_EQ(CIDR("2001:db8::1/32").String(), "cidr:2001:db8::/32");
  EXPECT_EQ(Host("*.example.com").String(), "host:*.example.com");
  EXPECT_EQ(Scope(kScopeLinkLocal).String(), "scope:link-local");
  EXPECT_EQ(Selector{.Kind = "odd"}.String(), "odd");

  const Policy p{.Allow = {Scope(kScopePublic), Scope(kScopeLAN), Scope(kScopeLAN)}};
  // AllowStrings returns the entries sorted and keeps duplicates rather than merging them.
  EXPECT_EQ(p.AllowStrings(), (std::vector<std::string>{"scope:lan", "scope:lan", "scope:public"}));
  EXPECT_TRUE(p.DenyStrings().empty());
  EXPECT_EQ(Default().AllowStrings(), (std::vector<std::string>{"scope:lan", "scope:public"}));
  EXPECT_EQ(Default().DenyStrings(),
            (std::vector<std::string>{"scope:link-local", "scope:loopback", "scope:metadata"}));
}

}  // namespace
}  // namespace quorvin::agent::probepolicy
