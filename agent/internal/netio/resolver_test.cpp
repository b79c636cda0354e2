/*
 * Tests the Resolver against a local dnsmasq that answers only from records given on its command
 * line, and against a UDP socket that never replies. One Dnsmasq is started for the whole suite in
 * SetUpTestSuite and shared through a static pointer. Each fixture test skips when that server is
 * not ready. The fixture tests cover address families, not-found errors and MX, TXT, CNAME and PTR
 * answers. The plain Resolver test needs no dnsmasq and checks timeout, cancellation and deadline
 * errors.
 */
#include "agent/internal/netio/resolver.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_peer.h"

namespace quorvin::agent::netio {
namespace {

using base::time::Millisecond;

// dnsmasq on 127.0.0.1 at its own port, answering only from the records on its command line.
class Dnsmasq {
 public:
  // Without the binary, ready_ stays false, so every fixture test is skipped instead of failing.
  Dnsmasq() {
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return;
    // The port is picked free and bound by dnsmasq later, so another process may take it in
    // between (dnsmasq then stops at once): it starts again on another.
    for (int tries = 0; tries < 5 && !ready_; ++tries) ready_ = Start(testing::UnusedPort());
  }
  bool ready() const { return ready_; }
  // Each try waits 500 ms and there are two tries, so a look-up against a server that stopped
  // gives up after about a second.
  ResolverConfig Config() const {
    return {.servers = {testing::Loopback(port_)}, .timeout = Millisecond * 500, .tries = 2};
  }

 private:
  // Starts dnsmasq on the given port and probes it with look-ups of v4.test until one succeeds.
  // Returns false, with the peer dropped, when it never answers or exits first.
  bool Start(uint16_t port) {
    port_ = port;
    // --local=/test/ keeps the test domain answered only from these records, so unknown names come
    // back as not-found. The host records also serve the reverse answers that LookupAddr checks.
    // mx2 has preference 10 and mx1 has 20, so mx2 should be listed first.
    peer_ = std::make_unique<testing::Peer>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port_),
        "--local=/test/", "--host-record=both.test,192.0.2.1,2001:db8::1", "--host-record=v4.test,192.0.2.7",
        "--cname=alias.test,both.test", "--mx-host=mail.test,mx1.test,20", "--mx-host=mail.test,mx2.test,10",
        "--txt-record=txt.test,v=spf1,-all", "--txt-record=txt.test,second", "--log-facility=/dev/null"});
    // Ready once it answers; given up on as soon as it has stopped.
    Resolver r(Config());
    // Up to 100 probes, 50 ms apart. The loop also stops as soon as the peer has exited, for
    // example because the port was taken, so the constructor can retry on another port.
    for (int i = 0; i < 100 && peer_->started() && !peer_->exited(); ++i) {
      // Each probe has its own 200 ms scope, so a server that is still starting cannot hold one
      // probe longer than that. cancel() then releases the scope.
      auto [ctx, cancel] = base::context::WithTimeout(Context(), Millisecond * 200);
      bool ok = static_cast<bool>(r.LookupIP(ctx, "v4.test"));
      cancel();
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    peer_.reset();
    return false;
  }

  std::unique_ptr<testing::Peer> peer_;
  uint16_t port_ = 0;
  bool ready_ = false;
};

class ResolverTest : public ::testing::Test {
 protected:
  // Created once for the whole suite and deleted in TearDownTestSuite. Every fixture test reads it
  // through the static dns_.
  static void SetUpTestSuite() { dns_ = new Dnsmasq(); }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  void SetUp() override {
    if (!dns_->ready()) GTEST_SKIP() << "dnsmasq (dnsmasq-base) is not installed or did not start";
  }
  static Dnsmasq* dns_;
};
Dnsmasq* ResolverTest::dns_ = nullptr;

// Turns addresses into their text forms so that results compare as plain string vectors and print
// readably when an expectation fails.
std::vector<std::string> Texts(const std::vector<net::Addr>& v) {
  std::vector<std::string> out;
  for (const net::Addr& a : v) out.push_back(a.String());
  return out;
}

TEST_F(ResolverTest, Addresses) {
  Resolver r(dns_->Config());
  Result<std::vector<net::Addr>> both = r.LookupIP(Context(), "both.test");
  ASSERT_TRUE(both) << both.error().text();
  std::vector<std::string> got = Texts(*both);
  std::sort(got.begin(), got.end());  // the order between families is the resolver's
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(Texts(r.LookupIP(Context(), "both.test", Family::kIPv4).value_or(std::vector<net::Addr>{})),
            std::vector<std::string>{"192.0.2.1"});
  // The mixed-case name still finds the IPv6 record, so matching ignores case.
  EXPECT_EQ(Texts(r.LookupIP(Context(), "Both.Test", Family::kIPv6).value_or(std::vector<net::Addr>{})),
            std::vector<std::string>{"2001:db8::1"});
  // A literal needs no server.
  EXPECT_EQ(Texts(r.LookupIP(Context(), "::1").value_or(std::vector<net::Addr>{})), std::vector<std::string>{"::1"});
}

TEST_F(ResolverTest, NotFoundKinds) {
  Resolver r(dns_->Config());
  // nosuch.test lies inside the local /test/ domain, so dnsmasq answers not-found directly.
  Result<std::vector<net::Addr>> nx = r.LookupIP(Context(), "nosuch.test");
  ASSERT_FALSE(nx);
  const DNSError* d = base::errors::As<DNSError>(nx.error());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->is_not_found);
  EXPECT_FALSE(d->is_timeout);
  // The text is "lookup", then the name, then DNSError::err.
  EXPECT_EQ(nx.error().text(), "lookup nosuch.test: no such host");
  // A name without records of the family asked.
  Result<std::vector<net::Addr>> none = r.LookupIP(Context(), "v4.test", Family::kIPv6);
  // Asking for IPv6 on a name that has only IPv4 is an error, not an empty success.
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::errors::As<DNSError>(none.error())->is_not_found);
}

TEST_F(ResolverTest, RecordTypes) {
  Resolver r(dns_->Config());
  Result<std::vector<MX>> mx = r.LookupMX(Context(), "mail.test");
  ASSERT_TRUE(mx) << mx.error().text();
  // Sorted by preference: mx2.test at 10 comes before mx1.test at 20, even though it was declared
  // second.
  ASSERT_EQ(mx->size(), 2u);
  EXPECT_EQ((*mx)[0].host, "mx2.test.");
  EXPECT_EQ((*mx)[0].pref, 10);
  EXPECT_EQ((*mx)[1].host, "mx1.test.");

  // The first --txt-record makes one record of two strings, "v=spf1" and "-all". LookupTXT joins
  // them with no separator into "v=spf1-all". Sorting then puts "second" first.
  Result<std::vector<std::string>> txt = r.LookupTXT(Context(), "txt.test");
  ASSERT_TRUE(txt) << txt.error().text();
  std::vector<std::string> t = *txt;
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"second", "v=spf1-all"}));  // one record's strings joined

  EXPECT_EQ(r.LookupCNAME(Context(), "alias.test").value_or("?"), "both.test.");
  // v4.test has no CNAME, so its own name comes back, made absolute with a final dot.
  EXPECT_EQ(r.LookupCNAME(Context(), "v4.test").value_or("?"), "v4.test.");

  // Both reverse look-ups find the name from the same host record, one through the IPv4 address
  // and one through the IPv6 address.
  Result<std::vector<std::string>> ptr = r.LookupAddr(Context(), *net::ParseAddr("192.0.2.1"));
  ASSERT_TRUE(ptr) << ptr.error().text();
  EXPECT_EQ(*ptr, std::vector<std::string>{"both.test."});
  Result<std::vector<std::string>> ptr6 = r.LookupAddr(Context(), *net::ParseAddr("2001:db8::1"));
  ASSERT_TRUE(ptr6) << ptr6.error().text();
  EXPECT_EQ(*ptr6, std::vector<std::string>{"both.test."});
}

// A plain test, not on the fixture, so it runs even without dnsmasq. With one 100 ms try against a
// socket that never answers, the error is a timeout and not a not-found.
TEST(Resolver, SilentServerTimesOutAndCancelReturnsPromptly) {
  // A UDP socket that never answers.
  Result<std::unique_ptr<Datagram>> silent = ListenUDP("udp4", testing::Loopback(0));
  ASSERT_TRUE(silent);
  Resolver quick({.servers = {(*silent)->LocalAddr()}, .timeout = Millisecond * 100, .tries = 1});
  Result<std::vector<net::Addr>> r = quick.LookupIP(Context(), "example.test");
  ASSERT_FALSE(r);
  const DNSError* d = base::errors::As<DNSError>(r.error());
  ASSERT_NE(d, nullptr) << r.error().text();
  EXPECT_TRUE(d->is_timeout);
  EXPECT_FALSE(d->is_not_found);

  // With 30 s per try and three tries, the library's own timeout cannot end the look-up within the
  // test. Only the cancel after 50 ms can.
  Resolver slow({.servers = {(*silent)->LocalAddr()}, .timeout = base::time::Second * 30, .tries = 3});
  auto [ctx, cancel] = base::context::WithCancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  Result<std::vector<MX>> mx = slow.LookupMX(ctx, "example.test");
  t.join();
  ASSERT_FALSE(mx);
  // Cancellation shows up as the context's Canceled error, not as a DNS timeout.
  EXPECT_TRUE(base::errors::Is(mx.error(), base::context::Canceled()));
  // And a scope deadline ends it as a deadline.
  auto [dctx, dcancel] = base::context::WithTimeout(Context(), Millisecond * 50);
  // The 50 ms scope deadline is reported as DeadlineExceeded, which is different from the DNSError
  // timeout seen above.
  r = slow.LookupIP(dctx, "example.test");
  dcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::errors::Is(r.error(), base::context::DeadlineExceeded()));
}

}  // namespace
}  // namespace quorvin::agent::netio
