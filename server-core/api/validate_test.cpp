/*
 * Table-driven tests of the probe and host validators. Each case runs one validator and compares
 * its error text with the exact expected message, with Text mapping success to "ok", so both the
 * outcome and the wording are pinned. Passing "L" as the label makes the label prefix visible in
 * each message. Validators that edit their argument get a copy per case, and extra checks after
 * several tables read the normalised fields back.
 */
#include "server-core/api/validate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvin::servercore::api {
namespace {

// An empty base::Error means success; mapping it to "ok" lets passes and failures share one string
// comparison.
std::string Text(const base::Error& e) { return e ? e.text() : "ok"; }

// Builds long inputs. With a three-byte UTF-8 character, it makes texts whose byte length is three
// times their character count.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST(ValidateTest, BareHost) {
  struct Case {
    std::string value;
    bool port;
    std::string want;
  };
  const std::string l63 = std::string(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the longest allowed; adding one 'a' makes 254 and must
  // fail, while each 63-character label sits at the label limit.
  const std::string h253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a');  // 253 bytes
  // Traces: " example.com. " is trimmed, then its trailing dot dropped; "." loses its dot and is
  // empty. The bracketed address without a port fails as a port when ports are refused, and as no
  // host:port when allowed. The bracketed zone with a port passes through the SplitHostPort
  // branch, and "bad_*:80" quotes only the host part.
  const Case cases[] = {
      {"example.com", false, "ok"},
      {" example.com. ", false, "ok"},
      {"my_host.lan", false, "ok"},
      {".", false, "L must be a hostname or IP address: \".\""},
      {"a..b", false, "L has an empty label: \"a..b\""},
      {h253, false, "ok"},
      {h253 + "a", false, "L is too long (max 253 characters)"},
      {std::string(64, 'a') + ".com", false, "L has a label longer than 63 characters: \"" + std::string(64, 'a') + ".com\""},
      {"-a.com", false, "L has a label starting or ending with '-': \"-a.com\""},
      {"a*.com", false, "L contains an invalid character \"*\": \"a*.com\""},
      {"", false, "L is required"},
      {"   ", true, "L is required"},
      {"https://example.com", false,
       "L must be a hostname or IP address, not a URL — remove the scheme prefix from \"https://example.com\""},
      {"exa mple.com", false, "L must not contain spaces: \"exa mple.com\""},
      {"example.com/x", false, "L must be a bare hostname or IP address, without a path: \"example.com/x\""},
      {"user@example.com", false, "L must not contain credentials: \"user@example.com\""},
      {"fe80::1%eth0", true, "L must not carry an IPv6 zone: \"fe80::1%eth0\""},
      {"2001:db8::1", false, "ok"},
      {"2001:db8::1", true, "ok"},
      {"192.0.2.1", false, "ok"},
      {"[2001:db8::1]", false, "L must not include a port: \"[2001:db8::1]\""},
      {"[2001:db8::1]", true, "L must be host or host:port: \"[2001:db8::1]\""},
      {"[2001:db8::1]:53", true, "ok"},
      {"[fe80::1%eth0]:53", true, "ok"},
      {"example.com:53", false, "L must not include a port: \"example.com:53\""},
      {"example.com:53", true, "ok"},
      {"example.com:0", true, "L port must be a number in 1-65535: \"example.com:0\""},
      {"example.com:65536", true, "L port must be a number in 1-65535: \"example.com:65536\""},
      {"example.com:domain", true, "L port must be a number in 1-65535: \"example.com:domain\""},
      {":53", true, "L must be host or host:port: \":53\""},
      {"bücher.de", false, "L must be ASCII — use the punycode (xn--) form of \"bücher.de\""},
      {"xn--bcher-kva.de", false, "ok"},
      {"999.1.1.1", false, "ok"},  // a dotted text that is no address passes as a name
      {"bad_*:80", true, "L contains an invalid character \"*\": \"bad_*\""},
  };
  // Streams the input so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(Text(validateBareHost("L", c.value, c.port)), c.want) << c.value;
}

TEST(ValidateTest, URLPort) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // Every raw text must parse as a URL, so only the port rule decides each outcome; an absent port
  // passes.
  const Case cases[] = {
      {"https://h/", "ok"},
      {"https://h:443/", "ok"},
      {"https://h:/", "invalid port in L: https://h:/"},
      {"https://h:0/", "L port out of range (1-65535): https://h:0/"},
      {"https://h:65536/", "L port out of range (1-65535): https://h:65536/"},
  };
  for (const Case& c : cases) {
    base::Result<base::net::URL> u = base::net::ParseURL(c.raw);
    // ASSERT stops the test if a URL does not parse, since dereferencing it would be invalid.
    ASSERT_TRUE(u) << c.raw;
    EXPECT_EQ(Text(validateURLPort(*u, "L", c.raw)), c.want) << c.raw;
  }
}

// The last three cases give fields 64-bit values that their kind never range-checks. 1<<32 is
// 4294967296, far above the int32 maximum; -(1<<31)-1 is -2147483649, one below the minimum; 3<<40
// is 3298534883328.
TEST(ValidateTest, ProbeParams) {
  using protocol::config::ProbeParams;
  struct Case {
    const char* name;
    std::string kind;
    ProbeParams p;
    std::string want;
  };
  // Designated initializers leave every other field at its default, so each case isolates one
  // value. A URL given with dot takes the bare-host path and fails as a URL, and a resolver with
  // no protocol may not carry a port. http leaves global_timeout_ms unchecked and 300001 fits 32
  // bits, and tcp passes packet size 70000 for the same reason.
  const Case cases[] = {
      {"record type normalised", "dns", {.RecordType = " aaaa "}, "ok"},
      {"srv", "dns", {.RecordType = "SRV"}, "invalid record_type: SRV (A, AAAA, CNAME, MX, TXT or NS)"},
      {"doh url", "dns", {.ResolverServer = "https://dns.example/dns-query", .ResolverProtocol = "doh"}, "ok"},
      {"doh http", "dns", {.ResolverServer = "http://dns.example/q", .ResolverProtocol = "doh"},
       "doh resolver_server must be an https:// URL or a bare host: \"http://dns.example/q\""},
      {"doh no host", "dns", {.ResolverServer = "https:///q", .ResolverProtocol = "doh"},
       "doh resolver_server must be an https:// URL or a bare host: \"https:///q\""},
      {"doh port 0", "dns", {.ResolverServer = "https://dns.example:0/q", .ResolverProtocol = "doh"},
       "resolver_server port out of range (1-65535): https://dns.example:0/q"},
      {"doh empty port", "dns", {.ResolverServer = "https://dns.example:/q", .ResolverProtocol = "doh"},
       "invalid port in resolver_server: https://dns.example:/q"},
      {"dot url", "dns", {.ResolverServer = "https://dns.example/q", .ResolverProtocol = "dot"},
       "resolver_server must be a hostname or IP address, not a URL — remove the scheme prefix from "
       "\"https://dns.example/q\""},
      {"plain resolver with port", "dns", {.ResolverServer = "1.1.1.1:53"},
       "resolver_server must not include a port: \"1.1.1.1:53\""},
      {"resolver name with port", "dns", {.ResolverServer = "dns.example:53"},
       "resolver_server must not include a port: \"dns.example:53\""},
      {"empty method", "http", {}, "ok"},
      {"method", "http", {.Method = "TRACE"}, "invalid http method: TRACE"},
      {"redirects -1", "http", {.MaxRedirects = -1}, "ok"},
      {"redirects 20", "http", {.MaxRedirects = 20}, "ok"},
      {"redirects -2", "http", {.MaxRedirects = -2}, "max_redirects out of range (-1 to 20; -1 = never follow)"},
      {"redirects 21", "http", {.MaxRedirects = 21}, "max_redirects out of range (-1 to 20; -1 = never follow)"},
      {"512 Chinese characters", "http", {.Keyword = Repeat("网", 512)}, "ok"},
      {"513 Chinese characters", "http", {.Keyword = Repeat("网", 513)}, "keyword too long (max 512 characters)"},
      {"body 64 KiB", "http", {.Body = std::string(65536, 'x')}, "ok"},
      {"body over 64 KiB", "http", {.Body = std::string(65537, 'x')}, "request body too large (max 64 KiB)"},
      {"response bytes", "http", {.MaxResponseBytes = 10485761}, "max_response_bytes out of range (0-10485760)"},
      {"packet size 65500", "icmp", {.PacketSize = 65500}, "ok"},
      {"packet size 65501", "gateway", {.PacketSize = 65501}, "packet_size out of range (0-65500)"},
      {"packet count", "icmp", {.PacketCount = 101}, "packet_count out of range (0-100)"},
      {"negative packet count", "icmp", {.PacketCount = -1}, "packet_count out of range (0-100)"},
      {"global timeout icmp", "icmp", {.GlobalTimeoutMs = 300001}, "global_timeout_ms out of range (0-300000)"},
      {"global timeout nat", "nat", {.GlobalTimeoutMs = 300001}, "global_timeout_ms out of range (0-300000)"},
      {"global timeout http", "http", {.GlobalTimeoutMs = 300001}, "ok"},
      {"packet size on tcp", "tcp", {.PacketSize = 70000}, "ok"},
      // 64-bit values that the 32-bit link would cut, for a kind that does not read them.
      {"unread packet size", "tcp", {.PacketSize = int64_t{1} << 32},
       "packet_size out of range (-2147483648 to 2147483647)"},
      {"unread global timeout", "http", {.GlobalTimeoutMs = -(int64_t{1} << 31) - 1},
       "global_timeout_ms out of range (-2147483648 to 2147483647)"},
      {"unread redirects", "host", {.MaxRedirects = int64_t{3} << 40},
       "max_redirects out of range (-2147483648 to 2147483647)"},
  };
  for (const Case& c : cases) {
    // Copied because the validator rewrites fields such as RecordType in place.
    ProbeParams p = c.p;
    EXPECT_EQ(Text(validateProbeParams(c.kind, p)), c.want) << c.name;
  }
  // Checks the normalised values are written back: record type trimmed and upper-cased, resolver
  // server trimmed.
  ProbeParams p{.RecordType = " aaaa ", .ResolverServer = "  1.1.1.1 "};
  ASSERT_FALSE(validateProbeParams("dns", p));
  EXPECT_EQ(p.RecordType, "AAAA");
  EXPECT_EQ(p.ResolverServer, "1.1.1.1");
  // Method is normalised the same way on the http path.
  p = ProbeParams{.Method = " post "};
  ASSERT_FALSE(validateProbeParams("http", p));
  EXPECT_EQ(p.Method, "POST");
}

TEST(ValidateTest, Headers) {
  std::map<std::string, std::string> many;
  // Thirty-two distinct names, X-H0 to X-H31, the most allowed.
  for (int i = 0; i < 32; i++) many.emplace(fmt::format("X-H{}", i), "v");
  EXPECT_EQ(Text(validateHTTPHeaders(many)), "ok");
  // A 33rd entry fails on the count alone.
  many["X-H32"] = "v";
  EXPECT_EQ(Text(validateHTTPHeaders(many)), "too many request headers (max 32)");

  struct Case {
    std::string name, value, want;
  };
  // Tab is the one control character allowed in a value; the lower-case host key still gets the
  // Host check, which accepts a port.
  const Case cases[] = {
      {"", "v", "request header name must not be empty"},
      {std::string(129, 'a'), "v", "request header name too long (max 128): \"" + std::string(129, 'a') + "\""},
      {"X Bad", "v", "invalid request header name: \"X Bad\""},
      {"X-Long", std::string(2049, 'v'), "request header value too long (max 2048): \"X-Long\""},
      {"X-Tab", "a\tb", "ok"},
      {"X-LF", "a\nb", "invalid request header value for \"X-LF\" (control characters are not allowed)"},
      {"X-Del", "a\x7f", "invalid request header value for \"X-Del\" (control characters are not allowed)"},
      {"host", "example.com:8080", "ok"},
      {"Host", "https://example.com",
       "the Host header must be a hostname or IP address, not a URL — remove the scheme prefix from "
       "\"https://example.com\""},
  };
  // Each case is a map with one entry, so only that header decides the result.
  for (const Case& c : cases) EXPECT_EQ(Text(validateHTTPHeaders({{c.name, c.value}})), c.want) << c.name;
  // True for the empty name; the empty case above fails in validateHTTPHeaders before this is
  // called.
  EXPECT_TRUE(validHeaderName(""));
  EXPECT_TRUE(validHeaderName("!#$%&'*+-.^_`|~09azAZ"));
  // ':' is not a token character.
  EXPECT_FALSE(validHeaderName("a:b"));
}

TEST(ValidateTest, AcceptedStatuses) {
  struct Case {
    std::string in;
    bool ok;
  };
  // "200-" fails because its empty upper bound does not parse, and " , ," fails because only empty
  // items remain. " 100 - 599 " passes since each side is trimmed.
  const Case cases[] = {
      {"200-299 , 301", true}, {"200", true},  {" 100 - 599 ", true}, {"99", false},  {"600", false},
      {"300-200", false},      {"abc", false}, {" , ,", false},        {"200,x", false}, {"200-", false},
  };
  for (const Case& c : cases) {
    base::Error e = validateAcceptedStatuses(c.in);
    EXPECT_EQ(!e, c.ok) << c.in;
    if (e) {
      // The message quotes the input exactly as given, spaces included.
      EXPECT_EQ(e.text(), "invalid accepted_statuses: " + c.in);
    }
  }
}

TEST(ValidateTest, Target) {
  using config::ProbeTarget;
  using protocol::config::ProbeParams;
  struct Case {
    const char* name;
    ProbeTarget in;
    std::string want;
    std::string target;  // the stored target on success
  };
  const Case cases[] = {
      {"https added", {.Kind = " http ", .Target = " host:8080/path "}, "ok", "https://host:8080/path"},
      {"upper-case scheme kept", {.Kind = "http", .Target = "HTTPS://Example.com/"}, "ok", "HTTPS://Example.com/"},
      {"ftp refused", {.Kind = "http", .Target = "ftp://example.com/"},
       "http monitor url must start with http:// or https://", ""},
      {"mailto refused", {.Kind = "http", .Target = "mailto:a@example.com"},
       "http monitor url must start with http:// or https://", ""},
      {"http port", {.Kind = "http", .Target = "example.com:0"},
       "http monitor url port out of range (1-65535): https://example.com:0", ""},
      {"kind", {.Kind = "smtp", .Target = "x"}, "invalid monitor kind: smtp", ""},
      {"name", {.Kind = "icmp", .Name = std::string(129, 'n'), .Target = "x"}, "name too long (max 128)", ""},
      {"empty target", {.Kind = "icmp"}, "target is required", ""},
      {"gateway default", {.Kind = "gateway", .Params = {.Interface = " eth0 "}}, "ok", "gateway"},
      {"gateway interface", {.Kind = "gateway", .Params = {.Interface = std::string(129, 'i')}},
       "interface name too long (max 128)", ""},
      {"host reset", {.Kind = "host", .Target = "x", .Params = {.PacketSize = 999999}, .ProxyID = "px"}, "ok",
       "host"},
      {"tcp port", {.Kind = "tcp", .Target = "example.com"}, "tcp monitor requires a port in 1-65535", ""},
      {"tcp target with port", {.Kind = "tcp", .Target = "example.com:80", .Params = {.Port = 80}},
       "tcp monitor target must not include a port: \"example.com:80\"", ""},
      {"tcp", {.Kind = "tcp", .Target = "example.com", .Params = {.Port = 65535}}, "ok", "example.com"},
      {"nat with port", {.Kind = "nat", .Target = "stun.example:3478"}, "ok", "stun.example:3478"},
      {"nat transport", {.Kind = "nat", .Target = "stun.example", .Params = {.NATTransport = "quic"}},
       "invalid nat_transport: quic", ""},
      {"nat port", {.Kind = "nat", .Target = "stun.example", .Params = {.Port = 65536}},
       "nat monitor port out of range (0-65535)", ""},
      {"stun_server2", {.Kind = "nat", .Target = "stun.example", .Params = {.STUNServer2 = "a b"}},
       "stun_server2 must not contain spaces: \"a b\"", ""},
      {"interval", {.Kind = "icmp", .Target = "x", .Params = {.IntervalSeconds = -1}},
       "interval_seconds out of range (0-86400)", ""},
      {"timeout", {.Kind = "icmp", .Target = "x", .Params = {.TimeoutMs = 300001}},
       "timeout_ms out of range (0-300000)", ""},
      {"resolver port", {.Kind = "dns", .Target = "x", .Params = {.ResolverPort = 65536}},
       "resolver_port out of range (0-65535)", ""},
      {"resolver udp", {.Kind = "dns", .Target = "x", .Params = {.ResolverProtocol = "udp"}}, "ok", "x"},
      {"doh without server", {.Kind = "dns", .Target = "x", .Params = {.ResolverProtocol = "doh"}},
       "doh requires a resolver server", ""},
      {"dot without server", {.Kind = "icmp", .Target = "x", .Params = {.ResolverProtocol = "dot"}},
       "dot requires a resolver server", ""},
      {"resolver protocol", {.Kind = "dns", .Target = "x", .Params = {.ResolverProtocol = "quic"}},
       "invalid resolver_protocol: quic", ""},
      {"statuses", {.Kind = "http", .Target = "h", .Params = {.AcceptedStatuses = "99"}},
       "invalid accepted_statuses: 99", ""},
      {"params last", {.Kind = "icmp", .Target = "x", .Params = {.PacketCount = 101}},
       "packet_count out of range (0-100)", ""},
  };
  for (const Case& c : cases) {
    ProbeTarget t = c.in;
    EXPECT_EQ(Text(validateTarget(t)), c.want) << c.name;
    // An empty expected target means the stored target is not compared, as for failures.
    if (!c.target.empty()) {
      EXPECT_EQ(t.Target, c.target) << c.name;
    }
  }
  // PacketSize 5 and ProxyID must both be cleared: the whole parameter record is compared with a
  // default one.
  ProbeTarget host{.Kind = "host", .Target = "x", .Params = {.PacketSize = 5}, .ProxyID = "px"};
  ASSERT_FALSE(validateTarget(host));
  EXPECT_EQ(host.Params, ProbeParams{});
  EXPECT_EQ(host.ProxyID, "");
  // No target is given; the table checks it becomes "gateway", while this checks the interface is
  // trimmed.
  ProbeTarget gw{.Kind = "gateway", .Params = {.Interface = " eth0 "}};
  ASSERT_FALSE(validateTarget(gw));
  EXPECT_EQ(gw.Params.Interface, "eth0");
}

}  // namespace
}  // namespace quorvin::servercore::api
