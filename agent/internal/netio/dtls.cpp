/*
 * Runs a DTLS client over any Datagram, using OpenSSL with two memory BIOs. OpenSSL writes its
 * outgoing records into wbio_, and flush sends them to the one peer. pump reads datagrams from the
 * socket into rbio_ and drives the retransmission timer. DTLSClient builds a DTLSConn, calls Setup
 * once to configure verification and the server name, then runs Handshake. After that, Read and
 * Write take mu_ so that only one OpenSSL call runs at a time. Failures become TLSError kinds
 * through failure and verifyFailure.
 */
#include "agent/internal/netio/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/time/time.h"

namespace quorvin::agent::netio {
namespace {

constexpr int kMTU = 1200;  // also fits the headers of a proxy's UDP association

Error dtlsFail(TLSFailure kind, std::string text) { return base::errors::Typed(TLSError{kind}, std::move(text)); }

// Groups OpenSSL verify codes into TLSFailure kinds. Any code not listed becomes kVerify with
// OpenSSL's own text. name appears only in the hostname message.
Error verifyFailure(long code, const std::string& name) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return dtlsFail(TLSFailure::kCertExpired,
                      "dtls: failed to verify certificate: x509: certificate has expired or is not yet valid");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return dtlsFail(TLSFailure::kHostname,
                      fmt::format("dtls: failed to verify certificate: x509: certificate is not valid for {}", name));
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return dtlsFail(TLSFailure::kUnknownAuthority,
                      "dtls: failed to verify certificate: x509: certificate signed by unknown authority");
  }
  return dtlsFail(TLSFailure::kVerify,
                  fmt::format("dtls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(code)));
}

class DTLSConn final : public Stream {
 public:
  // ctx_ and ssl_ are created later, in Setup. The destructor frees only those that were created.
  DTLSConn(std::unique_ptr<Datagram> sock, net::AddrPort to) : sock_(std::move(sock)), to_(to) {}
  ~DTLSConn() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Error Setup(const TLSConfig& cfg) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    if (!ctx_) return base::errors::New("dtls: cannot create context");
    if (cfg.insecure_skip_verify) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      if (cfg.root_ca_pem.empty()) {
        // With no PEM given, the system's default trust store is used.
        SSL_CTX_set_default_verify_paths(ctx_);
      } else {
        BIO* b = BIO_new_mem_buf(cfg.root_ca_pem.data(), static_cast<int>(cfg.root_ca_pem.size()));
        X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
        // Certificates are read one by one until PEM_read_bio_X509 returns null, which happens at
        // the end of the buffer or at unparsable text.
        while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
          X509_STORE_add_cert(store, x);
          X509_free(x);
        }
        BIO_free(b);
        // The read that ended the loop leaves an error on OpenSSL's error queue. Clearing it keeps
        // failure from reporting that stale error later.
        ERR_clear_error();
      }
    }
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // With -1, an empty rbio_ reads as "retry" instead of end of file. SSL_connect and SSL_read
    // then report SSL_ERROR_WANT_READ, and the loops call pump.
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    // Because the MTU is not queried, OpenSSL sizes handshake fragments from this fixed value.
    SSL_set_mtu(ssl_, kMTU);
    name_ = cfg.server_name;
    const Result<net::Addr> ip = net::ParseAddrBracketed(name_);
    // An IP literal has its zone dropped and gets no SNI. It is then checked against the
    // certificate's IP addresses rather than its DNS names.
    if (ip) name_ = ip->WithZone("").String();
    if (!ip && !name_.empty()) SSL_set_tlsext_host_name(ssl_, name_.c_str());
    if (!cfg.insecure_skip_verify) {
      X509_VERIFY_PARAM* p = SSL_get0_param(ssl_);
      // Only the certificate's subjectAltName entries are matched; the subject's common name is
      // never used.
      X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(p, name_.c_str()) : X509_VERIFY_PARAM_set1_host(p, name_.c_str(), 0);
      if (!ok) return base::errors::New("dtls: invalid server name " + cfg.server_name);
    }
    return Error();
  }

  // SSL_connect may queue a flight even when it returns 1, so flush runs before the result is
  // checked. Only WANT_READ leads to waiting for the peer; any other error is mapped by failure.
  Error Handshake(const Context& ctx) {
    std::lock_guard lock(mu_);
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (Error e = flush(ctx)) return e;
      if (r == 1) return Error();
      const int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ) return failure("handshake");
      if (Error e = pump(ctx)) return e;
    }
  }

  // Loops until OpenSSL yields plaintext, feeding one datagram per round. A close_notify from the
  // peer shows up as ZERO_RETURN and is returned as ErrEOF.
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    std::lock_guard lock(mu_);
    for (;;) {
      size_t n = 0;
      const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) return n;
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return ErrEOF();
      if (err != SSL_ERROR_WANT_READ) return failure("read");
      if (Error e = pump(ctx)) return e;
    }
  }

  Error Write(const Context& ctx, std::string_view data) override {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // SSL_write_ex only encrypts into wbio_; nothing leaves the host until flush sends it.
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) return failure("write");
    return flush(ctx);
  }

  // Only the socket is closed: no close_notify alert is sent, and the OpenSSL objects live until
  // destruction.
  Error Close() override { return sock_->Close(); }
  net::AddrPort LocalAddr() const override { return sock_->LocalAddr(); }
  net::AddrPort RemoteAddr() const override { return to_; }
  void SetReadDeadline(int64_t ns) override {
    // Kept so pump can restore the caller's deadline after shortening the socket deadline to the
    // DTLS timer. It is atomic because deadline setters may run on another thread while pump holds
    // mu_.
    readDeadline_ = ns;
    sock_->SetReadDeadline(ns);
  }
  void SetWriteDeadline(int64_t ns) override { sock_->SetWriteDeadline(ns); }

 private:
  // Sends what OpenSSL queued, as one datagram.
  Error flush(const Context& ctx) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(wbio_, &p);
    // Nothing queued is not an error.
    if (n <= 0) return Error();
    // BIO_get_mem_data points into the BIO's buffer, so the bytes are copied before BIO_reset
    // discards them.
    std::string out(p, static_cast<size_t>(n));
    (void)BIO_reset(wbio_);
    return sock_->WriteTo(ctx, out, to_);
  }

  // Waits for the next datagram from the peer, retransmitting when the DTLS timer fires.
  Error pump(const Context& ctx) {
    char buf[2048];
    for (;;) {
      timeval tv{};
      int64_t wait_ns = 1'000'000'000;
      // With no timer running, the wait is 1 s. The wait is never shorter than 1 ms.
      if (DTLSv1_get_timeout(ssl_, &tv) == 1) wait_ns = tv.tv_sec * 1'000'000'000LL + tv.tv_usec * 1000LL;
      if (wait_ns < 1'000'000) wait_ns = 1'000'000;
      // The caller's own read deadline still holds; the timer only shortens the wait.
      const int64_t user = readDeadline_.load();
      int64_t until = base::time::SteadyNanos() + wait_ns;
      // Example: timer 0.4 s and caller deadline 2 s away; the socket waits 0.4 s, and a timeout
      // there triggers a retransmission below. With a caller deadline only 0.1 s away, userFirst
      // is set and that timeout goes back to the caller.
      const bool userFirst = user > 0 && user <= until;
      if (userFirst) until = user;
      sock_->SetReadDeadline(until);
      Result<Packet> pk = sock_->ReadFrom(ctx, std::span<char>(buf, sizeof buf));
      // Restores the caller's deadline; 0 clears it.
      sock_->SetReadDeadline(user);
      if (!pk && userFirst && IsTimeout(pk.error())) return pk.error();
      if (pk) {
        // The wait restarts with a freshly computed deadline.
        if (!(pk->from == to_)) continue;  // another sender
        BIO_write(rbio_, buf, static_cast<int>(pk->n));
        return Error();
      }
      // Any error other than a timeout, or a cancelled scope, ends the wait. Otherwise the timeout
      // came from the DTLS timer.
      if (!IsTimeout(pk.error()) || ctx.Done()) return pk.error();
      // DTLSv1_handle_timeout writes the last flight into wbio_ again, and flush resends it.
      if (DTLSv1_handle_timeout(ssl_) < 0) return failure("handshake");
      if (Error e = flush(ctx)) return e;
    }
  }

  Error failure(std::string_view op) {
    // A failed certificate check takes priority over whatever is on the error queue.
    const long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return verifyFailure(v, name_);
    }
    // Only the first queued error is reported; clearing the rest keeps later calls from seeing
    // stale errors.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "unknown error";
    if (code) ERR_error_string_n(code, text, sizeof text);
    return dtlsFail(TLSFailure::kAlert, fmt::format("dtls: {}: {}", op, text));
  }

  std::unique_ptr<Datagram> sock_;
  net::AddrPort to_;
  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  std::string name_;
  std::atomic<int64_t> readDeadline_{0};
};

}  // namespace

// If Setup fails, c is simply destroyed. If Handshake fails, the socket is closed before c is
// destroyed, and the error is returned.
Result<std::unique_ptr<Stream>> DTLSClient(const Context& ctx, std::unique_ptr<Datagram> sock, const net::AddrPort& to,
                                           const TLSConfig& cfg) {
  auto c = std::make_unique<DTLSConn>(std::move(sock), to);
  if (Error e = c->Setup(cfg)) return e;
  if (Error e = c->Handshake(ctx)) {
    (void)c->Close();
    return e;
  }
  return std::unique_ptr<Stream>(std::move(c));
}

}  // namespace quorvin::agent::netio
