#include <gtest/gtest.h>

#include "base/net/net.h"

namespace quorvin::base::net {
namespace {

TEST(ParseURL, HostAndPort) {
  struct Case {
    std::string_view in, scheme, host, hostname, port;
  };
  const Case cases[] = {
      {"https://example.com/x", "https", "example.com", "example.com", ""},
      {"HTTPS://Example.COM:8443/x?q=1#f", "https", "Example.COM:8443", "Example.COM", "8443"},
      {"http://192.0.2.1:8080", "http", "192.0.2.1:8080", "192.0.2.1", "8080"},
      {"http://[::1]:80/", "http", "[::1]:80", "::1", "80"},
      {"http://[::1]/", "http", "[::1]", "::1", ""},
      {"http://[fe80::1%25eth0]:80/", "http", "[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"http://user:pa%40ss@host:1/", "http", "host:1", "host", "1"},
      {"https://host:/", "https", "host:", "host", ""},  // empty port
      {"example.com:8080", "example.com", "", "", ""},    // a scheme with opaque "8080"
      {"//host:9/p", "", "host:9", "host", "9"},
      {"/just/a/path", "", "", "", ""},
      {"https://caf%C3%A9.example/", "https", "caf\xc3\xa9.example", "caf\xc3\xa9.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(ParseURL, PartsBesideTheHost) {
  Result<URL> u = ParseURL("https://u:p%21@h/a%20b?x=1&y#frag%20x");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->username, "u");
  EXPECT_EQ(u->password, "p!");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag x");

  u = ParseURL("https://h/?");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->force_query);
  EXPECT_EQ(ParseURL("example.com:8080")->opaque, "8080");
  EXPECT_FALSE(ParseURL("https://u@h/")->password.has_value());
}

TEST(ParseURL, Refusals) {
  struct Case {
    std::string_view in, err;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://host:80x/", "parse \"http://host:80x/\": invalid port \":80x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://a<b>@h/", "parse \"http://a<b>@h/\": net/url: invalid userinfo"},
      {"http://h/#%x", "parse \"http://h/#%x\": invalid URL escape \"%x\""},
      {"http://ex%41mple.com/", "parse \"http://ex%41mple.com/\": invalid URL escape \"%41\""},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.err);
  }
}

}  // namespace
}  // namespace quorvin::base::net
