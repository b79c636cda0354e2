// The cost of the agent's network layer next to the bare system calls: a loopback TCP connect
// and close through Guard::DialContext against a blocking connect(), and a TLS handshake over
// the stream layer against OpenSSL on a plain socket (same roots, same checks, same peer).
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/internal/guard/guard.h"
#include "agent/internal/netio/testing_tls.h"
#include "agent/internal/netio/tls.h"

namespace quorvin::agent {
namespace {

namespace testing = netio::testing;

// Accepts and closes connections until destroyed.
class Sink {
 public:
  // The accept loop returns when Accept yields a negative fd, which the destructor provokes by
  // shutting down the listening socket before joining; l_ is declared before thread_, so the
  // listener (backlog 512) exists before the thread starts using it.
  Sink() : thread_([this] {
      for (;;) {
        int fd = l_.Accept();
        if (fd < 0) return;
        ::close(fd);
      }
    }) {}
  ~Sink() {
    ::shutdown(l_.fd(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return l_.port(); }

 private:
  testing::Listener l_{512};
  std::thread thread_;
};

int PlainConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A policy of the usual size that lets the benchmark reach loopback.
probepolicy::Policy LoopbackPolicy() {
  using probepolicy::Selector;
  auto scope = [](const char* s) { return Selector{.Kind = probepolicy::kKindScope, .Scope = s}; };
  return {.Mode = probepolicy::kModeAllowlist,
          .Allow = {scope(probepolicy::kScopeLAN), scope(probepolicy::kScopePublic),
                    Selector{.Kind = probepolicy::kKindCIDR, .Prefix = *base::net::ParsePrefix("127.0.0.0/8")}},
          .Deny = {scope(probepolicy::kScopeLinkLocal), scope(probepolicy::kScopeMetadata)}};
}

// The baseline for BM_ConnectClose_Guard: the same connect and close to the same Sink, with no
// policy or stream layer.
void BM_ConnectClose_Plain(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) {
    int fd = PlainConnect(sink.port());
    if (fd < 0) state.SkipWithError("connect failed");
    ::close(fd);
  }
}
BENCHMARK(BM_ConnectClose_Plain)->UseRealTime();

void BM_ConnectClose_Guard(benchmark::State& state) {
  Sink sink;
  const guard::Guard g = guard::Guard::New(LoopbackPolicy(), false);
  const std::string addr = "127.0.0.1:" + std::to_string(sink.port());
  // All dials share one context with a one-minute timeout; cancel releases it after the loop.
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Minute);
  for (auto _ : state) {
    // A failed guarded dial reports its error text and stops the loop, so the remaining iterations
    // are not timed.
    base::Result<std::unique_ptr<netio::Stream>> s = g.DialContext(ctx, "tcp", addr);
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      break;
    }
    (void)(*s)->Close();
  }
  cancel();
}
BENCHMARK(BM_ConnectClose_Guard)->UseRealTime();

// Members initialize in declaration order: ca must exist before server, whose certificate (SAN
// DNS:bench.test) is signed with &ca, and ca_pem is the root that both handshake benchmarks trust.
struct TLSFixture {
  testing::Cert ca = testing::MakeCert({.cn = "Bench CA", .ca = true});
  testing::TLSServer server{testing::MakeCert({.san = "DNS:bench.test"}, &ca)};
  std::string ca_pem = ca.Pem();
};

// Context, root and SSL object are all built and freed inside each iteration, so the measured cost
// covers their setup as well as the TCP connect and handshake.
void BM_TLSHandshake_OpenSSL(benchmark::State& state) {
  TLSFixture f;
  for (auto _ : state) {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // ALPN protocol lists are length-prefixed: the leading 8 is the length of "http/1.1".
    static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    BIO* mem = BIO_new_mem_buf(f.ca_pem.data(), static_cast<int>(f.ca_pem.size()));
    X509* root = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c), root);
    X509_free(root);
    BIO_free(mem);
    SSL* ssl = SSL_new(c);
    SSL_set_tlsext_host_name(ssl, "bench.test");
    // The host name is checked only against the certificate's subject alternative names, never the
    // subject CN; a length of 0 for set1_host means the name is NUL-terminated.
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), "bench.test", 0);
    int fd = PlainConnect(f.server.addr().port);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(c);
    ::close(fd);
  }
}
BENCHMARK(BM_TLSHandshake_OpenSSL)->UseRealTime();

void BM_TLSHandshake_Stream(benchmark::State& state) {
  TLSFixture f;
  const base::net::AddrPort at = f.server.addr();
  const netio::TLSConfig cfg{.server_name = "bench.test", .root_ca_pem = f.ca_pem};
  for (auto _ : state) {
    // Dials the single address (a span of one AddrPort), then TLSClient takes the stream and runs
    // the handshake with the same name and root as the OpenSSL run; a failure at either step stops
    // the loop.
    base::Result<std::unique_ptr<netio::Stream>> s = netio::Dial(base::Context(), "tcp", {&at, 1});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      break;
    }
    base::Result<std::unique_ptr<netio::TLSStream>> t = netio::TLSClient(base::Context(), std::move(*s), cfg);
    if (!t) {
      state.SkipWithError(t.error().text().c_str());
      break;
    }
    (void)(*t)->Close();
  }
}
BENCHMARK(BM_TLSHandshake_Stream)->UseRealTime();

}  // namespace
}  // namespace quorvin::agent
