/*
 * Checks the failure classifiers against real loopback sockets, a private network namespace, TLS
 * fixture servers and hand-built errors, and checks how detail text is normalised and attached to
 * labels. The socket test drives one connection through a scope deadline, a socket deadline, a
 * cancellation and a peer reset, in that order, because the reset closes the peer. The namespace
 * test runs in its own thread and skips itself without root or the ip tool.
 */
#include "agent/internal/collector/classify_internal.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/netio/resolver.h"
#include "agent/internal/netio/testing_tls.h"
#include "agent/internal/netio/tls.h"
#include "agent/internal/reason/reason.h"

namespace quorvin::agent::collector {
namespace {

namespace net = base::net;
using base::Context;
using base::Error;
using netio::testing::Cert;
using netio::testing::Listener;
using netio::testing::Loopback;
using netio::testing::MakeCert;
using netio::testing::TLSServer;

// Returns only the dial error, which is empty on success; a successful connection is dropped.
Error DialErr(const Context& ctx, const net::AddrPort& at) {
  auto s = netio::Dial(ctx, "tcp", {&at, 1});
  return s ? Error() : s.error();
}

// An address that does not parse gives a default net::Addr instead of failing the helper.
net::AddrPort AP(std::string_view ip, uint16_t port) { return {net::ParseAddr(ip).value_or(net::Addr()), port}; }

TEST(ClassifyNetError, RealSockets) {
  EXPECT_EQ(classifyNetError(Error()), reason::kNone);

  // Refused: nothing listens on the port; still 2 under more context.
  const Error refused = DialErr(Context(), Loopback(netio::testing::UnusedPort()));
  EXPECT_EQ(classifyNetError(refused), reason::kRefused) << refused.text();
  // Wrapping keeps the error number reachable, so the reason code does not change.
  EXPECT_EQ(classifyNetError(base::errors::Wrap(refused, "tcp probe")), reason::kRefused);

  Listener l;
  auto conn = netio::Dial(Context(), "tcp", std::vector{l.addr()});
  ASSERT_TRUE(conn) << conn.error().text();
  // Accepting keeps the connection established; the peer never writes, so the reads below wait
  // instead of failing at once.
  const int peer = l.Accept();
  char buf[16];

  // The scope's deadline ends a silent read: a time-out.
  auto [timed, release] = base::context::WithTimeout(Context(), base::time::Millisecond * 20);
  // Nothing arrives, so the read waits until the 20 ms scope deadline ends it.
  const Error deadline = (*conn)->Read(timed, buf).error();
  release();
  EXPECT_EQ(classifyNetError(deadline), reason::kTimeout) << deadline.text();

  // The socket's own deadline.
  (*conn)->SetReadDeadline(base::time::SteadyNanos());
  // The read deadline was set to the current steady time just above, so this read expires at once;
  // the deadline is then cleared so the next reads are not affected.
  const Error sockDeadline = (*conn)->Read(Context(), buf).error();
  EXPECT_EQ(classifyNetError(sockDeadline), reason::kTimeout) << sockDeadline.text();
  (*conn)->SetReadDeadline(0);

  // A cancellation is not a time-out.
  auto [cancelled, cancel] = base::context::WithCancel(Context());
  // The context is cancelled before the read starts, so the read fails without waiting.
  cancel();
  const Error cancelErr = (*conn)->Read(cancelled, buf).error();
  ASSERT_TRUE(cancelErr);
  // A cancellation carries no error number, deadline or TLS kind, so it falls through to kOther.
  EXPECT_EQ(classifyNetError(cancelErr), reason::kOther) << cancelErr.text();

  // The peer aborts the connection (RST): reset.
  linger lg{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(peer);
  // SO_LINGER with a zero time-out makes close abort the connection with a reset, so the client's
  // read sees a reset instead of end of stream.
  const Error reset = (*conn)->Read(Context(), buf).error();
  EXPECT_EQ(classifyNetError(reset), reason::kReset) << reset.text();
}

TEST(ClassifyNetError, ResolverFailures) {
  // Typed attaches the DNSError so that As finds it; is_timeout alone decides between kTimeout and
  // kResolve.
  const Error timeout = base::errors::Typed(netio::DNSError{.err = "i/o timeout", .name = "a.test", .is_timeout = true},
                                            "lookup a.test: i/o timeout");
  const Error missing = base::errors::Typed(netio::DNSError{.err = "no such host", .name = "a.test", .is_not_found = true},
                                            "lookup a.test: no such host");
  EXPECT_EQ(classifyNetError(timeout), reason::kTimeout);
  // The not-found error, even wrapped, reaches the resolver check and gives kResolve.
  EXPECT_EQ(classifyNetError(base::errors::Wrap(missing, "dial")), reason::kResolve);
  // The message alone decides nothing.
  EXPECT_EQ(classifyNetError(base::errors::New("connection refused")), reason::kOther);
}

// Routes of type unreachable and prohibit in a network namespace of one thread, where nothing
// leaves the machine: the first is 3; the second fails with EACCES, which stays 9.
TEST(ClassifyNetError, RoutesInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  Error unreachable, prohibited;
  bool ok = false;
  std::thread t([&] {
    // Network namespaces are per thread, so unsharing inside this thread leaves the test process's
    // own network untouched.
    if (::unshare(CLONE_NEWNET) != 0) return;
    // The loopback link must be up, and both routes exist only inside the new namespace.
    if (std::system("ip link set lo up && ip route add unreachable 192.0.2.0/24 && "
                    "ip route add prohibit 198.51.100.0/24") != 0)
      return;
    // Set only after the namespace and both routes exist, so the skip below covers every setup
    // failure.
    ok = true;
    auto [ctx, release] = base::context::WithTimeout(Context(), base::time::Second * 5);
    unreachable = DialErr(ctx, AP("192.0.2.1", 80));
    prohibited = DialErr(ctx, AP("198.51.100.1", 80));
    release();
  });
  // The errors are written by reference inside the thread, so they are read only after join.
  t.join();
  if (!ok) GTEST_SKIP() << "cannot create a network namespace with routes here (unshare or ip failed)";
  EXPECT_EQ(classifyNetError(unreachable), reason::kUnreachable) << unreachable.text();
  // The prohibit route fails with EACCES, which the switch does not handle, so the code falls to
  // kOther.
  EXPECT_EQ(netio::ErrnoOf(prohibited), EACCES) << prohibited.text();
  EXPECT_EQ(classifyNetError(prohibited), reason::kOther) << prohibited.text();
}

TEST(ClassifyTLSError, HandshakesAgainstFixtures) {
  constexpr long kDay = 24 * 3600;
  // The client trusts only ca, so leaves signed by other fail as untrusted while leaves signed by
  // ca reach the name and date checks.
  const Cert ca = MakeCert({.cn = "Test CA", .ca = true});
  const Cert other = MakeCert({.cn = "Other CA", .ca = true});
  struct Case {
    const char* what;
    Cert leaf;
    TLSServer::Options opts;
    int want;
  };
  // Each case changes one thing against a client that expects the name svc.test and the root ca:
  // validity dates in the past, a foreign signer, another name, a server that rejects ALPN, or a
  // server that does not speak TLS.
  const Case cases[] = {
      {"expired", MakeCert({.san = "DNS:svc.test", .not_before = -2 * kDay, .not_after = -kDay}, &ca), {}, 51},
      {"unknown authority", MakeCert({.san = "DNS:svc.test"}, &other), {}, 52},
      {"wrong name", MakeCert({.san = "DNS:other.test"}, &ca), {}, 53},
      {"alert", MakeCert({.san = "DNS:svc.test"}, &ca), {.reject_alpn = true}, 5},
      {"not TLS", MakeCert({.san = "DNS:svc.test"}, &ca), {.plain = true}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLSServer srv(c.leaf, c.opts);
    const net::AddrPort at = srv.addr();
    auto s = netio::Dial(Context(), "tcp", {&at, 1});
    ASSERT_TRUE(s);
    // The server name is checked against each leaf's subject alternative name.
    auto tls = netio::TLSClient(Context(), std::move(*s), {.server_name = "svc.test", .root_ca_pem = ca.Pem()});
    ASSERT_FALSE(tls);
    EXPECT_EQ(classifyTLSError(tls.error()), std::make_pair(c.want, true)) << tls.error().text();
    // Wrapped, the same failure must reach the same code through classifyNetError's TLS step.
    EXPECT_EQ(classifyNetError(base::errors::Wrap(tls.error(), "handshake")), c.want);
  }
  // A plain error whose message merely sounds like a certificate failure is not a TLS error: kNone
  // and false.
  EXPECT_EQ(classifyTLSError(base::errors::New("x509: certificate has expired")), std::make_pair(0, false));
}

TEST(Detail, TruncAndLabels) {
  struct Case {
    std::string in, want;
  };
  // An ideographic space, a no-break space and a line separator, which Fields also treats as white
  // space.
  const std::string u3000 = "\u3000", nbsp = "\u00a0", ls = "\u2028";
  const Case cases[] = {
      {"  dial tcp\n\tfailed  ", "dial tcp failed"},
      {u3000 + "a" + nbsp + nbsp + "b" + ls + "c" + u3000, "a b c"},
      {" \t\n ", ""},
      {std::string(300, 'x'), std::string(256, 'x')},
      // Characters, not bytes: 300 three-byte characters keep 256 of them.
      {[] { std::string s; for (int i = 0; i < 300; ++i) s += "\u4e2d"; return s; }(),
       [] { std::string s; for (int i = 0; i < 256; ++i) s += "\u4e2d"; return s; }()},
  };
  // Covers collapsing and trimming, text that is only blanks, and the 256-character cut in both
  // bytes and three-byte characters.
  for (const Case& c : cases) EXPECT_EQ(truncDetail(c.in), c.want);

  const Labels labels{{"resolver", "sys"}};
  // A detail that is only blanks returns the labels unchanged, with no "detail" key.
  EXPECT_EQ(withDetail(labels, "   "), labels);
  const Labels with = withDetail(labels, " refused\n");
  EXPECT_EQ(with, (Labels{{"resolver", "sys"}, {"detail", "refused"}}));
  // withDetail worked on a copy, so the original map still has its one entry.
  EXPECT_EQ(labels.size(), 1u);
  EXPECT_EQ(errText(Error()), "");
  // A newline and the blank after it collapse into one blank.
  EXPECT_EQ(errText(base::errors::New("a\n b")), "a b");
}

}  // namespace
}  // namespace quorvin::agent::collector
