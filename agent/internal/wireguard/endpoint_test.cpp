/*
 * Tests endpoint vetting and tunnel-error classification. Vetting runs through a guard built from
 * the default probe policy over a fixed in-memory resolver, so each case's outcome depends only on
 * its input string. Classification cases mix tunnel errors, a plain error and a wrapped one, and
 * check the reason code, the at-target flag and the message text.
 */
#include "agent/internal/wireguard/endpoint.h"

#include <gtest/gtest.h>

#include "agent/probepolicy/probepolicy.h"

namespace quorvin::agent::wireguard {
namespace {

// Answers three names with one address each and fails every other name, so the table can reach
// success, a lookup failure and a policy refusal without a network.
class FakeResolver : public guard::Resolver {
 public:
  base::Result<std::vector<base::net::Addr>> LookupIPAddr(const base::Context&, std::string_view host) const override {
    if (host == "wg.test") return std::vector<base::net::Addr>{*base::net::ParseAddr("::ffff:203.0.113.5")};
    if (host == "wg6.test") return std::vector<base::net::Addr>{*base::net::ParseAddr("2001:db8::5")};
    if (host == "local.test") return std::vector<base::net::Addr>{*base::net::ParseAddr("127.0.0.1")};
    return base::errors::New("lookup " + std::string(host) + ": no such host");
  }
};

TEST(Endpoint, Vetting) {
  auto g = guard::Guard::New(probepolicy::Default(), false, std::make_shared<FakeResolver>());
  struct Case {
    const char* in;
    const char* want;  // the endpoint, or the start of the error
    bool ok;
    bool blocked;
  };
  // A failing case checks only the start of its message. local.test resolves to loopback, which
  // the default policy refuses, and it is the only case whose error must carry a BlockedError.
  // nowhere.test fails in the resolver instead.
  const Case cases[] = {
      {" wg.test:51820 \n", "203.0.113.5:51820", true, false},
      {"wg6.test:51820", "[2001:db8::5]:51820", true, false},
      {"198.51.100.7:1", "198.51.100.7:1", true, false},
      {"wg.test", "wg_endpoint must be host:port: ", false, false},
      {"wg.test:0", "wg_endpoint port \"0\" is not in 1-65535", false, false},
      {"wg.test:65536", "wg_endpoint port \"65536\" is not in 1-65535", false, false},
      {"wg.test:x", "wg_endpoint port \"x\" is not in 1-65535", false, false},
      {"nowhere.test:51820", "resolve wg_endpoint: ", false, false},
      {"local.test:51820", "wg_endpoint refused by target policy: ", false, true},
  };
  for (const Case& c : cases) {
    auto r = vetWireGuardEndpoint(base::Context(), g, c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      // rfind from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.in << ": " << r.error().text();
      EXPECT_EQ(base::errors::As<guard::BlockedError>(r.error()) != nullptr, c.blocked) << c.in;
    }
  }
}

TEST(Endpoint, ClassifyTunnelError) {
  struct Case {
    base::Error err;
    int reason;
    bool atTarget;
  };
  const Case cases[] = {
      {MakeTunnelError(TunnelFailure::Refused, "connection refused"), 2, true},
      {MakeTunnelError(TunnelFailure::TimedOut, "dial: i/o timeout"), 81, false},
      {MakeTunnelError(TunnelFailure::Unreachable, "no route to host"), 81, false},
      {MakeTunnelError(TunnelFailure::Closed, "endpoint is closed"), 81, false},
      {MakeTunnelError(TunnelFailure::NoSuchHost, "lookup x: no such host"), 83, false},
      {MakeTunnelError(TunnelFailure::DNS, "resolver: server failure"), 83, false},
      // Decided on the value: a message alone changes nothing.
      {base::errors::New("connection refused"), 81, false},
      {base::errors::Wrap(MakeTunnelError(TunnelFailure::Refused, "connection refused"), "dial tcp"), 2, true},
  };
  for (const Case& c : cases) {
    base::Error e = classifyTunnelError(c.err);
    const proxy::ProxyError* pe = base::errors::As<proxy::ProxyError>(e);
    ASSERT_NE(pe, nullptr) << c.err.text();
    EXPECT_EQ(pe->Reason, c.reason) << c.err.text();
    EXPECT_EQ(pe->AtTarget, c.atTarget) << c.err.text();
    // The classified error keeps the original text, including any wrapping such as "dial tcp";
    // only the ProxyError around it is new.
    EXPECT_EQ(e.text(), c.err.text());
  }
}

}  // namespace
}  // namespace quorvin::agent::wireguard
