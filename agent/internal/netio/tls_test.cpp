/*
 * Exercises TLSClient against local test servers built from certificates that the test issues
 * itself. Connect dials plain TCP to a server and hands that stream to TLSClient, and KindOf reads
 * the TLSFailure out of an error. The table test checks which single failure each bad certificate
 * reports, and it also checks that turning verification off accepts every case. The remaining
 * tests cover SNI being sent only for DNS names, peers that are not TLS or that send alerts, end
 * of data when the peer closes, and a handshake cut short by the caller's deadline.
 */
#include "agent/internal/netio/tls.h"

#include <optional>

#include <gtest/gtest.h>

#include "agent/internal/netio/testing_tls.h"

namespace quorvin::agent::netio {
namespace {

using testing::Cert;
using testing::CertSpec;
using testing::MakeCert;
using testing::TLSServer;

// One day in seconds, used for the relative validity bounds of CertSpec; for example, -2 * kDay to
// -kDay is a window that closed a day ago.
constexpr long kDay = 24 * 3600;

// A dial failure is returned before TLS starts, so such errors never carry a TLSError; cfg is
// taken by value so each call can pass a brace-built config.
Result<std::unique_ptr<TLSStream>> Connect(const TLSServer& srv, TLSConfig cfg) {
  const net::AddrPort at = srv.addr();
  Result<std::unique_ptr<Stream>> s = Dial(Context(), "tcp", {&at, 1});
  if (!s) return s.error();
  return TLSClient(Context(), std::move(*s), cfg);
}

// nullopt for any error that is not a TLSError, such as a missing server name or a deadline, so
// tests can assert that a failure is not a TLS one.
std::optional<TLSFailure> KindOf(const Error& e) {
  const TLSError* t = base::errors::As<TLSError>(e);
  if (!t) return std::nullopt;
  return t->kind;
}

TEST(TLS, VerificationFailuresAreRanked) {
  const Cert ca = MakeCert({.cn = "Test CA", .ca = true});
  const Cert other_ca = MakeCert({.cn = "Other CA", .ca = true});
  struct Case {
    const char* what;
    Cert leaf;
    std::string name;
    std::optional<TLSFailure> want;  // nullopt: the handshake succeeds
  };
  // The combined cases fix the ranking: a wrong name beats an unknown CA, and expiry beats both. A
  // CN that matches but has no SAN fails, and an IP literal is matched only against IP SANs, never
  // DNS SANs.
  const Case cases[] = {
      {"valid", MakeCert({.san = "DNS:svc.test"}, &ca), "svc.test", std::nullopt},
      {"wildcard", MakeCert({.san = "DNS:*.svc.test"}, &ca), "a.svc.test", std::nullopt},
      {"expired", MakeCert({.san = "DNS:svc.test", .not_before = -2 * kDay, .not_after = -kDay}, &ca), "svc.test",
       TLSFailure::kCertExpired},
      {"not yet valid", MakeCert({.san = "DNS:svc.test", .not_before = kDay, .not_after = 2 * kDay}, &ca),
       "svc.test", TLSFailure::kCertExpired},
      {"wrong name", MakeCert({.san = "DNS:other.test"}, &ca), "svc.test", TLSFailure::kHostname},
      {"no CN fallback", MakeCert({.cn = "svc.test"}, &ca), "svc.test", TLSFailure::kHostname},
      {"unknown CA", MakeCert({.san = "DNS:svc.test"}, &other_ca), "svc.test", TLSFailure::kUnknownAuthority},
      {"self-signed", MakeCert({.san = "DNS:svc.test"}), "svc.test", TLSFailure::kUnknownAuthority},
      {"wrong name and unknown CA", MakeCert({.san = "DNS:other.test"}, &other_ca), "svc.test",
       TLSFailure::kHostname},
      {"expired, wrong name, unknown CA",
       MakeCert({.san = "DNS:other.test", .not_before = -2 * kDay, .not_after = -kDay}, &other_ca), "svc.test",
       TLSFailure::kCertExpired},
      {"IP SAN", MakeCert({.san = "IP:127.0.0.1"}, &ca), "127.0.0.1", std::nullopt},
      {"IP only as DNS name", MakeCert({.san = "DNS:127.0.0.1"}, &ca), "127.0.0.1", TLSFailure::kHostname},
      {"other IP", MakeCert({.san = "IP:127.0.0.2"}, &ca), "127.0.0.1", TLSFailure::kHostname},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLSServer srv(c.leaf);
    // Only ca is trusted, so leaves issued by other_ca, and self-signed leaves, have no path to a
    // root.
    Result<std::unique_ptr<TLSStream>> t = Connect(srv, {.server_name = c.name, .root_ca_pem = ca.Pem()});
    if (!c.want) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ((*t)->NegotiatedProtocol(), "http/1.1");
      // Write and Close return an empty Error on success. The test server sends back what it
      // reads, so the 8-byte buffer holds the 4-byte "ping".
      ASSERT_FALSE((*t)->Write(Context(), "ping"));
      char buf[8];
      Result<size_t> n = (*t)->Read(Context(), buf);
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(std::string(buf, *n), "ping");
      EXPECT_FALSE((*t)->PeerCertificates().empty());
      EXPECT_FALSE((*t)->Close());
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(KindOf(t.error()), c.want) << t.error().text();
    }
    // Verification off accepts every one of them.
    Result<std::unique_ptr<TLSStream>> any = Connect(srv, {.server_name = c.name, .insecure_skip_verify = true});
    // Each certificate case reuses the same server, so this checks that the case's certificate
    // alone is what caused the failure above.
    ASSERT_TRUE(any) << any.error().text();
    (void)(*any)->Close();  // the handshake is under test, not the close
  }
}

TEST(TLS, ServerNameIndicationOnlyForNames) {
  const Cert ca = MakeCert({.cn = "Test CA", .ca = true});
  TLSServer srv(MakeCert({.san = "DNS:svc.test,IP:127.0.0.1"}, &ca));
  Result<std::unique_ptr<TLSStream>> t = Connect(srv, {.server_name = "svc.test", .root_ca_pem = ca.Pem()});
  ASSERT_TRUE(t) << t.error().text();
  (void)(*t)->Close();  // the handshake is under test, not the close
  EXPECT_EQ(srv.last_sni(), "svc.test");
  // A trailing dot is dropped from the SNI but the name still verifies against DNS:svc.test.
  t = Connect(srv, {.server_name = "svc.test.", .root_ca_pem = ca.Pem()});
  ASSERT_TRUE(t) << t.error().text();
  (void)(*t)->Close();  // the handshake is under test, not the close
  EXPECT_EQ(srv.last_sni(), "svc.test");
  // IP literals, including a bracketed IPv4-mapped IPv6 address, send no SNI and still match the
  // IP SAN 127.0.0.1.
  for (const char* literal : {"127.0.0.1", "[::ffff:127.0.0.1]"}) {
    t = Connect(srv, {.server_name = literal, .root_ca_pem = ca.Pem()});
    ASSERT_TRUE(t) << literal << ": " << t.error().text();
    (void)(*t)->Close();  // the handshake is under test, not the close
    EXPECT_EQ(srv.last_sni(), "");
  }
  // Verifying needs a name.
  t = Connect(srv, {.root_ca_pem = ca.Pem()});
  ASSERT_FALSE(t);
  // The missing name is rejected before any handshake, so the error is not a TLSError.
  EXPECT_FALSE(KindOf(t.error()));
}

TEST(TLS, PeersThatDoNotFinishTheHandshake) {
  const Cert leaf = MakeCert({.san = "DNS:svc.test"});
  // A server that never speaks TLS yields kNotTLS even with verification off.
  TLSServer plain(leaf, {.plain = true});
  Result<std::unique_ptr<TLSStream>> t = Connect(plain, {.server_name = "svc.test", .insecure_skip_verify = true});
  ASSERT_FALSE(t);
  EXPECT_EQ(KindOf(t.error()), TLSFailure::kNotTLS) << t.error().text();

  // The server rejects the offered ALPN with an alert; the alert is reported as kAlert, and the
  // text marks it as coming from the remote side.
  TLSServer alert(leaf, {.reject_alpn = true});
  t = Connect(alert, {.server_name = "svc.test", .insecure_skip_verify = true});
  ASSERT_FALSE(t);
  EXPECT_EQ(KindOf(t.error()), TLSFailure::kAlert) << t.error().text();
  EXPECT_TRUE(t.error().text().starts_with("remote error: tls: ")) << t.error().text();
}

TEST(TLS, PeerClosingEndsTheData) {
  const Cert leaf = MakeCert({.san = "DNS:svc.test"});
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "with close_notify" : "without close_notify");
    // The server answers once and then leaves, either with or without a close_notify; both ways,
    // the next read must report ErrEOF rather than a TLS error.
    TLSServer srv(leaf, {.once = true, .close_notify = notify});
    Result<std::unique_ptr<TLSStream>> t = Connect(srv, {.server_name = "svc.test", .insecure_skip_verify = true});
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_FALSE((*t)->Write(Context(), "x"));
    char buf[8];
    EXPECT_EQ((*t)->Read(Context(), buf).value_or(0), 1u);
    Result<size_t> n = (*t)->Read(Context(), buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().same(ErrEOF())) << n.error().text();
    (void)(*t)->Close();  // a peer that already left may refuse a clean close
  }
}

TEST(TLS, HandshakeIsBoundedByTheScope) {
  // A peer that accepts and never answers: the handshake ends with the scope.
  testing::Listener silent;
  const net::AddrPort at = silent.addr();
  Result<std::unique_ptr<Stream>> s = Dial(Context(), "tcp", {&at, 1});
  ASSERT_TRUE(s);
  // 50 ms bounds the whole handshake against the silent listener; the error must match
  // DeadlineExceeded and carry no TLSError.
  auto [ctx, cancel] = base::context::WithTimeout(Context(), base::time::Millisecond * 50);
  Result<std::unique_ptr<TLSStream>> t = TLSClient(ctx, std::move(*s), {.server_name = "svc.test"});
  cancel();
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::errors::Is(t.error(), base::context::DeadlineExceeded())) << t.error().text();
  EXPECT_FALSE(KindOf(t.error()));
}

}  // namespace
}  // namespace quorvin::agent::netio
