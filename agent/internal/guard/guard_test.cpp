#include "agent/internal/guard/guard.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "agent/internal/netio/testing.h"

namespace quorvin::agent::guard {
namespace {

using probepolicy::Default;
using probepolicy::Selector;

// Falls back to a default-constructed Addr when parsing fails, so table entries never throw.
net::Addr A(std::string_view s) { return net::ParseAddr(s).value_or(net::Addr()); }

// Names from a table; counts look-ups.
class FakeResolver : public Resolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> names) : names_(std::move(names)) {}
  // calls is mutable because lookup is a const override. Names missing from the table fail with a
  // "no such host" error, the way a real resolver reports an unknown name.
  Result<std::vector<net::Addr>> LookupIPAddr(const Context&, std::string_view host) const override {
    ++calls;
    auto it = names_.find(std::string(host));
    if (it == names_.end()) return base::errors::New("lookup " + std::string(host) + ": no such host");
    std::vector<net::Addr> out;
    for (const std::string& s : it->second) out.push_back(A(s));
    return out;
  }
  mutable int calls = 0;

 private:
  std::map<std::string, std::vector<std::string>> names_;
};

const BlockedError* AsBlocked(const base::Error& e) { return base::errors::As<BlockedError>(e); }

// A listener on another loopback address at the given port; only bound when not listen, so
// that connections there are refused and nobody else can answer them.
class ListenerAt {
 public:
  // ok_ is false if bind fails, or if listen fails when asked for. A bound socket that does not
  // listen makes connections to it fail at once.
  ListenerAt(uint32_t ip, uint16_t port, bool listen = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(ip);
    sin.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && (!listen || ::listen(fd_, 4) == 0);
  }
  ~ListenerAt() { ::close(fd_); }
  bool ok() const { return ok_; }
  // A zero timeout makes this a snapshot: on a listening socket, POLLIN means a connection is
  // waiting to be accepted, which would show that a connect() reached this address.
  bool Pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// A listener on 127.0.0.1:p, and 127.0.0.2:p held by the test (listening when listen). The
// kernel picks p for the first; a test alongside may hold it on the second, so the pair is
// taken again until both are ours.
struct TwoAddrs {
  explicit TwoAddrs(bool listen) {
    for (int tries = 0; tries < 50 && !(second && second->ok()); ++tries) {
      second.reset();
      first.emplace();
      second.emplace(0x7f000002, first->port(), listen);
    }
  }
  bool ok() const { return second->ok(); }
  std::optional<netio::testing::Listener> first;
  std::optional<ListenerAt> second;
};

// Covers both FromResolve forms, with and without a selector, and the selector and plain forms. A
// quote in the target is escaped by Quote. Wrap must keep the BlockedError reachable through As.
TEST(BlockedError, ThreeMessages) {
  EXPECT_EQ((BlockedError{"a.example", "scope:loopback", true}).Error(),
            "probe target \"a.example\" blocked by policy (scope:loopback)");
  EXPECT_EQ((BlockedError{"a.example", "", true}).Error(), "probe target \"a.example\" blocked by policy ()");
  EXPECT_EQ((BlockedError{"localhost", "scope:loopback", false}).Error(),
            "probe target \"localhost\" blocked by policy selector scope:loopback");
  EXPECT_EQ((BlockedError{"10.0.0.8", "", false}).Error(), "probe target \"10.0.0.8\" blocked by policy");
  EXPECT_EQ((BlockedError{"a\"b", "", false}).Error(), "probe target \"a\\\"b\" blocked by policy");
  base::Error e = base::errors::Wrap(Blocked({"x", "", false}), "probe");
  ASSERT_NE(AsBlocked(e), nullptr);
  EXPECT_EQ(AsBlocked(e)->Target, "x");
}

TEST(Guard, BypassAllowsAllButStillResolves) {
  TwoAddrs at(false);
  ASSERT_TRUE(at.ok());
  netio::testing::Listener& l = *at.first;
  auto r = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"svc.example", {"127.0.0.2", "127.0.0.1"}}});
  const Guard g = Guard::New(Default(), true, r);
  EXPECT_TRUE(g.CheckAddr(A("127.0.0.1")).allowed);
  EXPECT_TRUE(g.CheckHost("localhost").allowed_by_name);
  EXPECT_TRUE(g.CheckGateway(A("10.0.0.1"), {}).allowed);
  EXPECT_TRUE(g.VetUDPAddr(Context(), "127.0.0.1:53"));
  // The name is resolved and its addresses tried in order: 127.0.0.2 refuses, 127.0.0.1 answers.
  Result<std::unique_ptr<netio::Stream>> s = g.DialContext(Context(), "tcp", "svc.example:" + std::to_string(l.port()));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->RemoteAddr(), l.addr());
  EXPECT_EQ(r->calls, 1);
}

TEST(Guard, DefaultRefusals) {
  auto r = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"loop.example", {"127.0.0.1"}}, {"mapped.example", {"::ffff:169.254.169.254"}}});
  const Guard g = Guard::New(Default(), false, r);

  // localhost is refused by name, before any look-up.
  Result<std::unique_ptr<netio::Stream>> s = g.DialContext(Context(), "tcp", "localhost:80");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "probe target \"localhost\" blocked by policy selector scope:loopback");
  EXPECT_EQ(r->calls, 0);

  s = g.DialContext(Context(), "tcp", "loop.example:80");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "probe target \"loop.example\" blocked by policy (scope:loopback)");
  ASSERT_NE(AsBlocked(s.error()), nullptr);
  EXPECT_TRUE(AsBlocked(s.error())->FromResolve);

  Result<std::vector<net::Addr>> v = g.ResolveVetted(Context(), "mapped.example");
  ASSERT_FALSE(v);
  EXPECT_EQ(AsBlocked(v.error())->Matched, "scope:link-local");

  // Literals, the forms that embed IPv4 included.
  struct Case {
    std::string addr, matched;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "scope:loopback"},
      {"[::1]:80", "scope:loopback"},
      {"[::ffff:127.0.0.1]:80", "scope:loopback"},
      {"[64:ff9b::7f00:1]:80", "scope:loopback"},
      {"[2002:a9fe:a9fe::]:80", "scope:link-local"},
      {"169.254.169.254:80", "scope:link-local"},
      {"192.0.0.192:80", "scope:metadata"},
      {"0.0.0.0:80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    s = g.DialContext(Context(), "tcp", c.addr);
    ASSERT_FALSE(s);
    const BlockedError* b = AsBlocked(s.error());
    ASSERT_NE(b, nullptr) << s.error().text();
    EXPECT_EQ(b->Matched, c.matched);
    EXPECT_FALSE(b->FromResolve);
    Result<net::AddrPort> u = g.VetUDPAddr(Context(), c.addr);
    ASSERT_FALSE(u);
    EXPECT_NE(AsBlocked(u.error()), nullptr);
  }
  // Malformed addresses fail with the splitting error, unchanged.
  s = g.DialContext(Context(), "tcp", "example.com");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "address example.com: missing port in address");
}

TEST(Guard, RefusedAddressNeverSeesAnAttempt) {
  TwoAddrs at(true);
  ASSERT_TRUE(at.ok());
  netio::testing::Listener& allowed = *at.first;  // 127.0.0.1:p
  ListenerAt& refused = *at.second;               // 127.0.0.2:p
  auto r = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"two.example", {"127.0.0.2", "127.0.0.1"}}});
  const Policy deny2{.Deny = {Selector{.Kind = probepolicy::kKindIP, .Addr = A("127.0.0.2")}}};
  const Guard g = Guard::New(deny2, false, r);
  const std::string port = std::to_string(allowed.port());

  Result<std::vector<net::Addr>> v = g.ResolveVetted(Context(), "two.example");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::vector<net::Addr>{A("127.0.0.1")});

  Result<std::unique_ptr<netio::Stream>> s = g.DialContext(Context(), "tcp", "two.example:" + port);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->RemoteAddr(), allowed.addr());
  EXPECT_FALSE(refused.Pending());

  // Handed the refused address anyway, the dial loop's hook stops it before connect().
  const net::Addr both[] = {A("127.0.0.2"), A("127.0.0.1")};
  s = g.DialVettedAddrs(Context(), "tcp", both, port, "two.example");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(refused.Pending());
  s = g.DialVettedAddrs(Context(), "tcp", std::span(both).first(1), port, "two.example");
  ASSERT_FALSE(s);
  ASSERT_NE(AsBlocked(s.error()), nullptr) << s.error().text();
  EXPECT_EQ(AsBlocked(s.error())->Target, "127.0.0.2");
  EXPECT_EQ(AsBlocked(s.error())->Matched, "ip:127.0.0.2");
  EXPECT_FALSE(refused.Pending());
}

TEST(Guard, Layers) {
  auto r = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"a.example.test", {"10.0.0.7"}}, {"loop.example.test", {"127.0.0.1"}}, {"other.test", {"10.0.0.7"}}});
  const Policy hosts{.Mode = probepolicy::kModeAllowlist,
                     .Allow = {Selector{.Kind = probepolicy::kKindHost, .Host = "*.example.test"}}};
  const Guard g = Guard::New(Default(), false, r).Narrow(hosts);
  ASSERT_EQ(g.layers().size(), 2u);
  EXPECT_FALSE(g.CheckHost("a.example.test").allowed_by_name);  // Default allows no name by itself
  // Allowed by name in the second layer: its allow list does not judge the addresses.
  EXPECT_EQ(g.ResolveVetted(Context(), "a.example.test").value_or(std::vector<net::Addr>{}), std::vector<net::Addr>{A("10.0.0.7")});
  // The first layer still judges them in full.
  Result<std::vector<net::Addr>> v = g.ResolveVetted(Context(), "loop.example.test");
  ASSERT_FALSE(v);
  EXPECT_EQ(AsBlocked(v.error())->Matched, "scope:loopback");
  // A name the second layer does not allow meets its allow list through the addresses.
  v = g.ResolveVetted(Context(), "other.test");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "probe target \"other.test\" blocked by policy ()");

  const Policy only7{.Mode = probepolicy::kModeAllowlist,
                     .Allow = {Selector{.Kind = probepolicy::kKindIP, .Addr = A("10.0.0.7")}}};
  const Guard g7 = Guard::New(Default(), false, r).Narrow(only7);
  Result<std::unique_ptr<netio::Stream>> s = g7.DialContext(Context(), "tcp", "10.0.0.8:80");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "probe target \"10.0.0.8\" blocked by policy");
  EXPECT_TRUE(g7.CheckAddr(A("10.0.0.7")).allowed);

  // Narrowing a full-access guard leaves the narrowing policy alone.
  const Guard full = Guard::New(Default(), true, r).Narrow(only7);
  EXPECT_FALSE(full.bypass());
  ASSERT_EQ(full.layers().size(), 1u);
  EXPECT_TRUE(full.CheckAddr(A("127.0.0.1")).allowed == false);
  EXPECT_TRUE(full.CheckAddr(A("10.0.0.7")).allowed);
}

TEST(Guard, Gateway) {
  const Guard g = Guard::New(Default(), false, std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{}));
  const net::Addr reported[] = {A("192.168.1.1"), A("::ffff:169.254.1.1")};
  EXPECT_TRUE(g.CheckGateway(A("169.254.1.1"), reported).allowed);
  AddrDecision d = g.CheckGateway(A("169.254.1.2"), reported);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.matched, "");
  const Policy named{.Deny = {Selector{.Kind = probepolicy::kKindCIDR, .Prefix = *net::ParsePrefix("192.168.1.0/24")}}};
  d = g.Narrow(named).CheckGateway(A("192.168.1.1"), reported);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.matched, "cidr:192.168.1.0/24");
}

// A non-literal text gives a parse error, not a BlockedError. Mapped literals are judged as IPv4,
// and an allowed address carries no selector text. For UDP a name yields its first address. The
// port "domain", port 70000 and a missing port all fail. IPToAddr accepts a 16-byte mapped value,
// a four-byte string and a plain IPv6 value, and rejects five bytes.
TEST(Guard, AddressTextsAndUDP) {
  auto r = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"ntp.example", {"203.0.113.7", "203.0.113.8"}}});
  const Guard g = Guard::New(Default(), false, r);
  Result<AddrDecision> d = g.CheckAddrString("example.com");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("ParseAddr(\"example.com\")")) << d.error().text();
  EXPECT_EQ(base::errors::As<BlockedError>(d.error()), nullptr);
  d = g.CheckAddrString("::ffff:203.0.113.7");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->allowed);
  EXPECT_EQ(d->matched, "");  // the guard reports no text when every layer passed
  d = g.CheckAddrString("::ffff:127.0.0.1");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->allowed);
  EXPECT_EQ(d->matched, "scope:loopback");

  Result<net::AddrPort> u = g.VetUDPAddr(Context(), "ntp.example:123");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->String(), "203.0.113.7:123");
  u = g.VetUDPAddr(Context(), "[::ffff:203.0.113.9]:53");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->addr, A("203.0.113.9"));
  EXPECT_FALSE(g.VetUDPAddr(Context(), "ntp.example:domain"));
  EXPECT_FALSE(g.VetUDPAddr(Context(), "ntp.example:70000"));
  EXPECT_FALSE(g.VetUDPAddr(Context(), "ntp.example"));

  EXPECT_EQ(IPToAddr(A("::ffff:192.0.2.1").Bytes()), A("192.0.2.1"));
  EXPECT_EQ(IPToAddr(std::string("\xc0\x00\x02\x01", 4)), A("192.0.2.1"));
  EXPECT_EQ(IPToAddr(A("2001:db8::1").Bytes()), A("2001:db8::1"));
  EXPECT_FALSE(IPToAddr("12345"));
}

}  // namespace
}  // namespace quorvin::agent::guard
