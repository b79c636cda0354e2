/*
 * Table-driven tests for the address, prefix and address-port values of base/net. The helper A
 * parses text the test expects to be valid. Each test feeds literal texts through it or through
 * ParseAddr, ParsePrefix or ParseAddrBracketed. It then checks canonical printing, rejection of
 * malformed input, byte conversion, IPv4-mapped handling, the class predicates, sort order, prefix
 * masking and containment, and host:port formatting. Tables use SCOPED_TRACE so a failing row
 * names its input.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/net.h"

namespace quorvin::base::net {
namespace {

// Returns the parsed address, or the default invalid Addr after recording a failure, so a bad row
// fails its own checks without aborting the rest of the table.
Addr A(std::string_view s) {
  Result<Addr> a = ParseAddr(s);
  // The streamed message is only evaluated when the expectation fails, so error() is only read on
  // a failed parse.
  EXPECT_TRUE(a) << s << ": " << a.error().text();
  return a.value_or(Addr());
}

TEST(ParseAddr, CanonicalText) {
  struct Case {
    std::string_view in, text;
    int bits;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.0.2.1", "192.0.2.1", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},      // first run wins a tie
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 128},        // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},   // one zero group stays
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"::1.2.3.4", "::102:304", 128},                          // no dotted tail in output
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", 128},
      {"::ffff:192.0.2.1", "192.0.2.1", 128},                   // mapped prints as IPv4
      {"::FFFF:c000:0201", "192.0.2.1", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"1::", "1::", 128},
      {"0:0:0:0:0:0:0:0", "::", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = A(c.in);
    // String() prints a mapped address as IPv4, which would parse back as a 32-bit address unequal
    // to the mapped one, so the round trip uses String6().
    EXPECT_EQ(a.String(), c.text);
    EXPECT_EQ(a.BitLen(), c.bits);
    // The text reads back as the same address.
    EXPECT_EQ(A(a.String6()), a);
  }
}

// Rejects, among others: an octet with a leading zero, surrounding spaces, a zone on IPv4, an
// empty zone, host names, a group over four hex digits, two "::", and too many groups.
// "1:2:3:4:5:6:7::8" needs at least nine groups. Brackets are also rejected, since only
// ParseAddrBracketed strips them.
TEST(ParseAddr, RefusesMalformedText) {
  const std::string_view bad[] = {
      "",          "01.2.3.4",    "1.2.3",       "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4",
      "1..2.3",    "1.2.3.4%eth0", "%eth0",      "example.com", "fe80::1%", ":::",     "1:2:3:4:5:6:7:8:9",
      "1::2::3",   "12345::",     "::ffff:1.2.3", "1:2:3:4:5:6:7::8", "[::1]", "g::1", "1:",
  };
  for (std::string_view s : bad) {
    Result<Addr> a = ParseAddr(s);
    // value_or prints what a wrongly accepted text parsed to; on success there is no error to
    // show.
    EXPECT_FALSE(a) << s << " parsed as " << a.value_or(Addr()).String();
  }
  // The error text quotes the function and its input, then the reason.
  EXPECT_EQ(ParseAddr("01.2.3.4").error().text(),
            "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero");
}

// ParseAddrBracketed accepts a bare address as well as one pair of brackets, but not an unbalanced
// bracket.
TEST(ParseAddr, BracketedAndBytes) {
  EXPECT_EQ(ParseAddrBracketed("[::1]").value_or(Addr()), A("::1"));
  EXPECT_EQ(ParseAddrBracketed("10.0.0.1").value_or(Addr()), A("10.0.0.1"));
  EXPECT_FALSE(ParseAddrBracketed("[10.0.0.1"));

  EXPECT_EQ(Addr::FromBytes(std::string("\xc0\x00\x02\x01", 4)), A("192.0.2.1"));
  // Bytes() of a mapped address is its 16-byte form, and FromBytes keeps 16 bytes as IPv6, so the
  // mapping survives the round trip.
  Addr mapped = Addr::FromBytes(A("::ffff:192.0.2.1").Bytes());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), A("192.0.2.1"));
  // Only lengths 4 and 16 give a valid address.
  EXPECT_FALSE(Addr::FromBytes("12345").IsValid());
  EXPECT_EQ(A("192.0.2.1").Bytes().size(), 4u);
}

TEST(Addr, UnmapDropsMappingOnly) {
  EXPECT_TRUE(A("::ffff:10.0.0.5").Unmap().Is4());
  // Both hold the same 16 bytes, but the defaulted equality also compares the bit length, 128
  // against 32.
  EXPECT_NE(A("::ffff:10.0.0.5"), A("10.0.0.5"));  // distinct until unmapped
  EXPECT_EQ(A("::ffff:10.0.0.5").Unmap(), A("10.0.0.5"));
  EXPECT_EQ(A("::1").Unmap(), A("::1"));
  // Without the ffff marker the address is IPv4-compatible, not mapped, so Unmap leaves it and it
  // prints as hex groups.
  EXPECT_EQ(A("::10.0.0.5").Unmap().String(), "::a00:5");  // IPv4-compatible is not mapped
  // The zone takes part in equality.
  EXPECT_NE(A("fe80::1%eth0"), A("fe80::1"));
}

// Rows sit on each side of every range boundary: 172.15 and 172.32 around 172.16/12, 100.63 and
// 100.128 around 100.64/10, and fe00 and fec0 outside fc00::/7 and fe80::/10. Mapped rows show the
// IPv4 judgement. Private and CGNAT addresses still count as global unicast, while broadcast,
// loopback, link-local and multicast do not. ff12::1 shows that link-local multicast does not
// depend on the flag nibble.
TEST(Addr, ClassTests) {
  struct Case {
    std::string_view addr;
    bool unspecified, loopback, priv, linklocal, llmulticast, multicast, cgnat, global;
  };
  // clang-format off
  const Case cases[] = {
      //                       unspec loop  priv   ll     llmc   mc     cgnat  global
      {"0.0.0.0",              true,  false, false, false, false, false, false, false},
      {"::",                   true,  false, false, false, false, false, false, false},
      {"127.0.0.1",            false, true,  false, false, false, false, false, false},
      {"127.255.255.254",      false, true,  false, false, false, false, false, false},
      {"::1",                  false, true,  false, false, false, false, false, false},
      {"::ffff:127.0.0.1",     false, true,  false, false, false, false, false, false},
      {"10.0.0.0",             false, false, true,  false, false, false, false, true},
      {"172.15.255.255",       false, false, false, false, false, false, false, true},
      {"172.16.0.0",           false, false, true,  false, false, false, false, true},
      {"172.31.255.255",       false, false, true,  false, false, false, false, true},
      {"172.32.0.0",           false, false, false, false, false, false, false, true},
      {"192.168.1.1",          false, false, true,  false, false, false, false, true},
      {"::ffff:192.168.1.1",   false, false, true,  false, false, false, false, true},
      {"fc00::1",              false, false, true,  false, false, false, false, true},
      {"fdff::1",              false, false, true,  false, false, false, false, true},
      {"fe00::1",              false, false, false, false, false, false, false, true},
      {"169.254.0.1",          false, false, false, true,  false, false, false, false},
      {"fe80::1%eth0",         false, false, false, true,  false, false, false, false},
      {"febf::1",              false, false, false, true,  false, false, false, false},
      {"fec0::1",              false, false, false, false, false, false, false, true},
      {"224.0.0.1",            false, false, false, false, true,  true,  false, false},
      {"224.0.1.1",            false, false, false, false, false, true,  false, false},
      {"239.255.255.255",      false, false, false, false, false, true,  false, false},
      {"ff02::1",              false, false, false, false, true,  true,  false, false},
      {"ff12::1",              false, false, false, false, true,  true,  false, false},
      {"ff05::1",              false, false, false, false, false, true,  false, false},
      {"100.63.255.255",       false, false, false, false, false, false, false, true},
      {"100.64.0.0",           false, false, false, false, false, false, true,  true},
      {"100.127.255.255",      false, false, false, false, false, false, true,  true},
      {"100.128.0.0",          false, false, false, false, false, false, false, true},
      {"::ffff:100.64.0.1",    false, false, false, false, false, false, true,  true},
      {"255.255.255.255",      false, false, false, false, false, false, false, false},
      {"203.0.113.7",          false, false, false, false, false, false, false, true},
      {"2001:db8::1",          false, false, false, false, false, false, false, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Addr a = A(c.addr);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linklocal);
    EXPECT_EQ(a.IsLinkLocalMulticast(), c.llmulticast);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsCGNAT(), c.cgnat);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
  // The default value is invalid and therefore not global unicast.
  EXPECT_FALSE(Addr().IsGlobalUnicast());
}

TEST(Addr, SortsIPv4BeforeIPv6ThenNumerically) {
  std::vector<Addr> v = {A("::1"), A("10.0.0.2"), A("2001:db8::1"), A("9.255.0.0"), A("10.0.0.10"),
                         A("::ffff:1.1.1.1")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> texts;
  for (const Addr& a : v) texts.push_back(a.String6());
  EXPECT_EQ(texts, (std::vector<std::string>{"9.255.0.0", "10.0.0.2", "10.0.0.10", "::1",
                                              "::ffff:101:101", "2001:db8::1"}));
}

TEST(Prefix, ParseMaskContain) {
  struct Case {
    std::string_view prefix, masked, inside, outside;
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", "10.255.255.255", "11.0.0.0"},
      {"100.64.0.0/10", "100.64.0.0/10", "100.127.255.255", "100.128.0.0"},
      {"192.0.2.1/32", "192.0.2.1/32", "192.0.2.1", "192.0.2.2"},
      {"0.0.0.0/0", "0.0.0.0/0", "203.0.113.7", "::1"},  // an IPv4 prefix holds no IPv6
      {"fe80::1/10", "fe80::/10", "febf::1", "fec0::"},
      {"2001:db8::/32", "2001:db8::/32", "2001:db8:ffff::1", "2001:db9::"},
      {"::/0", "::/0", "::ffff:10.0.0.1", "10.0.0.1"},   // nor an IPv6 prefix IPv4
      {"::ffff:10.0.0.0/104", "::ffff:a00:0/104", "::ffff:10.1.0.0", "10.1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Result<Prefix> p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Masked().String(), c.masked);
    EXPECT_TRUE(p->Contains(A(c.inside)));
    EXPECT_FALSE(p->Contains(A(c.outside)));
  }
  // An address with a zone is never contained.
  EXPECT_FALSE(ParsePrefix("fe80::/10")->Contains(A("fe80::1%eth0")));
  // Addr::Masked returns a Result, so the text is read through it; 33 exceeds the 32 bits of IPv4
  // and yields an error.
  EXPECT_EQ(A("192.0.2.77").Masked(24)->String(), "192.0.2.0/24");
  EXPECT_EQ(A("fe80::1%eth0").Masked(64)->String(), "fe80::/64");
  EXPECT_FALSE(A("192.0.2.77").Masked(33));

  // Rejected: no length, a length over the family size, a leading zero, an empty or negative
  // length, a zone, a non-address and a second slash.
  const std::string_view bad[] = {"10.0.0.0",     "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/",
                                  "10.0.0.0/-1",  "::/129",      "fe80::%eth0/64", "x/8", "10.0.0.0/8/8"};
  for (std::string_view s : bad) EXPECT_FALSE(ParsePrefix(s)) << s;
}

TEST(AddrPort, Text) {
  // IPv6 addresses, zone included, are bracketed so the port colon stays unambiguous. A mapped
  // address prints as IPv4 without brackets.
  EXPECT_EQ((AddrPort{A("192.0.2.1"), 53}).String(), "192.0.2.1:53");
  EXPECT_EQ((AddrPort{A("::1"), 443}).String(), "[::1]:443");
  EXPECT_EQ((AddrPort{A("fe80::1%eth0"), 80}).String(), "[fe80::1%eth0]:80");
  EXPECT_EQ((AddrPort{A("::ffff:192.0.2.1"), 80}).String(), "192.0.2.1:80");
}

}  // namespace
}  // namespace quorvin::base::net
