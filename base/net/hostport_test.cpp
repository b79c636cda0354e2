/*
 * Table tests for SplitHostPort results and exact error texts, then JoinHostPort outputs that must
 * split back to the same host and port.
 */
#include <gtest/gtest.h>

#include "base/net/net.h"

namespace quorvin::base::net {
namespace {

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string_view in, host, port, err;  // err empty: splits
  };
  // Brackets need not hold an IPv6 address ("[host]:80"), and empty hosts or ports split
  // successfully.
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"192.0.2.1:53", "192.0.2.1", "53", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},        // empty host
      {"host:", "host", "", ""},     // empty port
      {"[::1]:", "::1", "", ""},
      {"host:http", "host", "http", ""},
      {"[host]:80", "host", "80", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
      {"", "", "", "missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<HostPort> hp = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(hp) << hp.error().text();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().text(), c.err);
      // Every failure is a typed AddrError whose addr is the whole input, even for the empty row
      // whose message omits it.
      const AddrError* ae = errors::As<AddrError>(hp.error());
      ASSERT_NE(ae, nullptr);
      EXPECT_EQ(ae->addr, c.in);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithColonsAndRoundTrips) {
  struct Case {
    std::string_view host, port, joined;
  };
  const Case cases[] = {
      {"example.com", "80", "example.com:80"},
      {"192.0.2.1", "53", "192.0.2.1:53"},
      {"::1", "443", "[::1]:443"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"", "80", ":80"},
      {"host", "", "host:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joined);
    // Each joined text is split again to confirm the two functions invert each other.
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    Result<HostPort> back = SplitHostPort(c.joined);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, c.port);
  }
}

}  // namespace
}  // namespace quorvin::base::net
