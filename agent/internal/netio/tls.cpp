/*
 * Runs a TLS client over an existing Stream, with OpenSSL doing the protocol work through a custom
 * BIO whose read and write callbacks call the inner Stream under the Context of the current call.
 * TLSClient builds an SSL_CTX from the configuration, wraps the stream in a TLSConn, runs Init and
 * then Handshake, and turns the verification errors gathered during the handshake into one typed
 * error. Certificate failures do not stop the handshake; they are collected and ranked after it. A
 * mutex lets only one SSL call run at a time, and Begin resets the shared BIO state before each
 * call so that CallError can report the stream's own failure first.
 */
#include "agent/internal/netio/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::agent::netio {
namespace {

// What the BIO callbacks work with during one call: the stream, the caller's scope and the
// first I/O failure, which is what the caller gets back.
struct BioState {
  Stream* stream = nullptr;
  const Context* ctx = nullptr;
  Error err;
  // Set when the inner stream reported EOF; CallError then reports ErrEOF rather than a TLS error.
  bool eof = false;
};

// Writes the whole buffer through Stream::Write and returns either len or -1. With the retry flags
// cleared, OpenSSL treats -1 as a hard failure, never as would-block. Only the first failure is
// kept, since later ones are usually its consequence.
int BioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (Error e = st->stream->Write(*st->ctx, std::string_view(data, static_cast<size_t>(len)))) {
    if (!st->err) st->err = e;
    return -1;
  }
  return len;
}

// A Stream EOF becomes a 0 return plus the eof flag, so a peer that closes without close_notify is
// reported as end of data.
int BioRead(BIO* b, char* buf, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  Result<size_t> n = st->stream->Read(*st->ctx, std::span<char>(buf, static_cast<size_t>(len)));
  if (!n) {
    if (n.error().same(ErrEOF())) {
      st->eof = true;
      return 0;
    }
    if (!st->err) st->err = n.error();
    return -1;
  }
  return static_cast<int>(*n);
}

// Only flush succeeds, because writes already reach the stream directly; any other control gets 0,
// meaning unsupported.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* StreamBioMethod() {
  // Built once, with thread-safe static initialisation, and kept for the life of the process.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvin stream");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    return bm;
  }();
  return m;
}

// Every verification error seen, ranked once the handshake is over.
struct VerifyState {
  std::vector<int> errors;
};

int VerifyIndex() {
  // A process-wide ex_data slot that links an SSL to the VerifyState of its handshake.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Once no VerifyState is attached (after MarkHandshaken), a failure returns 0, so any later
// verification fails outright instead of being collected.
int CollectVerifyErrors(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* vs = static_cast<VerifyState*>(SSL_get_ex_data(ssl, VerifyIndex()));
    if (!vs) return 0;
    vs->errors.push_back(X509_STORE_CTX_get_error(store));
  }
  return 1;  // go on, so that every failure is seen; the handshake result is decided after it
}

Error TLSFail(TLSFailure kind, std::string text) { return base::errors::Typed(TLSError{kind}, std::move(text)); }

// The first failure in the order validity, name, chain, other.
Error RankVerifyErrors(const std::vector<int>& errs, const std::string& name) {
  // True if any collected code is in codes. For example, errors {HOSTNAME_MISMATCH,
  // CERT_HAS_EXPIRED} give kCertExpired, because validity is tested first.
  auto has = [&](std::initializer_list<int> codes) {
    return std::any_of(errs.begin(), errs.end(),
                       [&](int e) { return std::find(codes.begin(), codes.end(), e) != codes.end(); });
  };
  if (has({X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID}))
    return TLSFail(TLSFailure::kCertExpired,
                   "tls: failed to verify certificate: x509: certificate has expired or is not yet valid");
  if (has({X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH}))
    return TLSFail(TLSFailure::kHostname,
                   fmt::format("tls: failed to verify certificate: x509: certificate is not valid for {}", name));
  if (has({X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
           X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
           X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509_V_ERR_CERT_UNTRUSTED}))
    return TLSFail(TLSFailure::kUnknownAuthority,
                   "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  // errs is never empty here: TLSClient ranks only a non-empty list.
  return TLSFail(TLSFailure::kVerify, fmt::format("tls: failed to verify certificate: x509: {}",
                                                  X509_verify_cert_error_string(errs.front())));
}

// A handshake failure reported by OpenSSL itself (not an I/O failure of the stream).
Error LibraryFailure(unsigned long code) {
  const int reason = ERR_GET_REASON(code);
  // OpenSSL reports a received alert as SSL_AD_REASON_OFFSET plus the alert code, so subtracting
  // the offset gives the description of the alert.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return TLSFail(TLSFailure::kAlert,
                   fmt::format("remote error: tls: {}", SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET)));
  // A peer that answers in plaintext, such as an HTTP server, makes OpenSSL fail with one of these
  // reasons while parsing the first record.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
      (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_UNKNOWN_PROTOCOL ||
       reason == SSL_R_PACKET_LENGTH_TOO_LONG))
    return TLSFail(TLSFailure::kNotTLS, "tls: first record does not look like a TLS handshake");
  const char* why = ERR_reason_error_string(code);
  return TLSFail(TLSFailure::kAlert, fmt::format("tls: {}", why ? why : "handshake failure"));
}

// A single deleter type serves both the SSL and the SSL_CTX unique_ptrs.
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class TLSConn : public TLSStream {
 public:
  TLSConn(std::unique_ptr<Stream> inner, std::unique_ptr<SSL_CTX, SSLFree> sctx)
      : inner_(std::move(inner)), sctx_(std::move(sctx)) {}

  Error Init(const TLSConfig& cfg, VerifyState* vs) {
    ssl_.reset(SSL_new(sctx_.get()));
    if (!ssl_) return base::errors::New("tls: cannot create a session");
    BIO* bio = BIO_new(StreamBioMethod());
    // The BIO points at bio_ inside this object, so the TLSConn must stay at one address; it lives
    // behind a unique_ptr. SSL_set_bio takes ownership of the BIO, used for both reading and
    // writing.
    BIO_set_data(bio, &bio_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_ex_data(ssl_.get(), VerifyIndex(), vs);
    // An IP literal (bracketed or with a zone too) is checked as an address and never sent as
    // SNI; a name is used without its final dot.
    const Result<net::Addr> ip = net::ParseAddrBracketed(cfg.server_name);
    std::string name = ip ? ip->WithZone("").String() : cfg.server_name;
    // The size check keeps a lone "." as it is; a name like "a.test." becomes "a.test".
    if (!ip && name.size() > 1 && name.back() == '.') name.pop_back();
    if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
    if (!cfg.insecure_skip_verify) {
      X509_VERIFY_PARAM* p = SSL_get0_param(ssl_.get());
      // Only subjectAltName entries are matched; the subject CN is ignored even when no SAN is
      // present.
      X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str())
                        : X509_VERIFY_PARAM_set1_host(p, name.c_str(), 0);
      if (!ok) return base::errors::New("tls: invalid server name " + cfg.server_name);
    }
    return Error();
  }

  // Certificate problems do not make SSL_connect fail, because the collector keeps going;
  // TLSClient checks them afterwards.
  Error Handshake(const Context& ctx) {
    base::MutexLock lock(mu_);
    Begin(ctx);
    const int r = SSL_connect(ssl_.get());
    if (r == 1) return Error();
    return CallError(r, "handshake");
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    base::MutexLock lock(mu_);
    if (closed_) return ErrClosed();
    // A zero-length read returns 0 at once without calling into OpenSSL.
    if (buf.empty()) return size_t{0};
    Begin(ctx);
    size_t n = 0;
    const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    if (r == 1) return n;
    // A received close_notify is the clean end of the data.
    if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_ZERO_RETURN) return ErrEOF();  // close_notify
    return CallError(r, "read");
  }

  Error Write(const Context& ctx, std::string_view data) override {
    base::MutexLock lock(mu_);
    if (closed_) return ErrClosed();
    Begin(ctx);
    size_t n = 0;
    // An empty write succeeds without calling SSL_write_ex.
    if (data.empty()) return Error();
    const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    if (r == 1) return Error();
    return CallError(r, "write");
  }

  Error Close() override {
    // With a call in progress, closing the inner stream is what wakes it; otherwise tell the
    // peer first, briefly, that we are done.
    if (mu_.try_lock()) {
      if (!closed_ && handshaken_) {
        // One second from now, so a peer that stops reading cannot block Close for long.
        inner_->SetWriteDeadline(base::time::SteadyNanos() + 1'000'000'000);
        // Close has no caller Context, so the shutdown runs under a default one.
        Context bg;
        Begin(bg);
        SSL_shutdown(ssl_.get());
      }
      mu_.unlock();
    }
    // Set whether or not the lock was taken; from now on Read and Write return ErrClosed.
    closed_ = true;
    return inner_->Close();
  }

  net::AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(int64_t ns) override { inner_->SetReadDeadline(ns); }
  void SetWriteDeadline(int64_t ns) override { inner_->SetWriteDeadline(ns); }

  std::string NegotiatedProtocol() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &len);
    // Empty when no protocol was negotiated.
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  std::string Version() const override { return SSL_get_version(ssl_.get()); }
  // Each certificate of the peer's chain is returned in DER form; i2d_X509 allocates the buffer
  // because der starts out null.
  std::vector<std::string> PeerCertificates() const override {
    std::vector<std::string> out;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      unsigned char* der = nullptr;
      const int len = i2d_X509(sk_X509_value(chain, i), &der);
      if (len > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
    }
    return out;
  }

  void MarkHandshaken() {
    handshaken_ = true;
    SSL_set_ex_data(ssl_.get(), VerifyIndex(), nullptr);  // the collector lived on the handshake's stack
  }
  Stream& inner() { return *inner_; }

 private:
  // Must run before every SSL call. Clearing the error queue makes ERR_peek_error in CallError see
  // only this call's errors, and the BIO gets the current Context.
  void Begin(const Context& ctx) REQUIRES(mu_) {
    ERR_clear_error();
    bio_.stream = inner_.get();
    bio_.ctx = &ctx;
    bio_.err = Error();
    bio_.eof = false;
  }

  // The failure of an SSL call: the stream's own I/O failure when there was one.
  Error CallError(int r, const char* what) REQUIRES(mu_) {
    // Precedence: the stream's I/O error first, then EOF, then OpenSSL's own reason, then a
    // generic message with the SSL_get_error code.
    const int code = SSL_get_error(ssl_.get(), r);
    if (bio_.err) return bio_.err;
    // The peer closed the connection without close_notify: for a reader that is the end of
    // the data, as with a plain stream.
    if (bio_.eof) return ErrEOF();
    if (code == SSL_ERROR_SSL) {
      if (unsigned long e = ERR_peek_error()) return LibraryFailure(e);
    }
    return base::errors::New(fmt::format("tls: {} failed ({})", what, code));
  }

  base::Mutex mu_;  // one SSL call at a time
  std::unique_ptr<Stream> inner_;
  std::unique_ptr<SSL_CTX, SSLFree> sctx_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  BioState bio_ GUARDED_BY(mu_);
  // Atomic because Close sets it without holding mu_ when another call has the lock.
  std::atomic<bool> closed_ = false;
  // Close sends close_notify only once the handshake has finished.
  bool handshaken_ = false;
};

// Builds a client context that accepts TLS 1.2 or later. ALPN names go out in wire form, each one
// preceded by its length, e.g. {"h2"} becomes byte 2 then "h2".
Result<std::unique_ptr<SSL_CTX, SSLFree>> NewContext(const TLSConfig& cfg) {
  std::unique_ptr<SSL_CTX, SSLFree> c(SSL_CTX_new(TLS_client_method()));
  if (!c) return base::errors::New("tls: cannot create a context");
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  if (!cfg.alpn.empty()) {
    std::string wire;
    for (const std::string& p : cfg.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(c.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  if (cfg.insecure_skip_verify) {
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    return c;
  }
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, CollectVerifyErrors);
  // With no roots given, the system's default trust store is used.
  if (cfg.root_ca_pem.empty()) {
    SSL_CTX_set_default_verify_paths(c.get());
    return c;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(c.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new_mem_buf(cfg.root_ca_pem.data(), static_cast<int>(cfg.root_ca_pem.size())), BIO_free);
  int added = 0;
  // The loop stops at the first failed read, which leaves an error on the queue; the
  // ERR_clear_error after it removes that error.
  while (X509* x = PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  ERR_clear_error();
  if (added == 0) return base::errors::New("tls: no certificate in the given roots");
  return c;
}

}  // namespace

// On every failure path the inner stream is closed here, so the caller only has to handle the
// returned error.
Result<std::unique_ptr<TLSStream>> TLSClient(const Context& ctx, std::unique_ptr<Stream> inner, const TLSConfig& cfg) {
  if (cfg.server_name.empty() && !cfg.insecure_skip_verify) {
    (void)inner->Close();  // the configuration error is the one to report
    return base::errors::New("tls: either ServerName or InsecureSkipVerify must be specified");
  }
  Result<std::unique_ptr<SSL_CTX, SSLFree>> sctx = NewContext(cfg);
  if (!sctx) {
    (void)inner->Close();  // the configuration error is the one to report
    return sctx.error();
  }
  // vs lives on this stack frame. It must be detached from the SSL before the connection is
  // returned, and MarkHandshaken does that.
  VerifyState vs;
  auto conn = std::make_unique<TLSConn>(std::move(inner), std::move(*sctx));
  Error err = conn->Init(cfg, &vs);
  if (!err) err = conn->Handshake(ctx);
  // The handshake succeeded at the protocol level, but a recorded verification error still fails
  // the connection.
  if (!err && !vs.errors.empty()) err = RankVerifyErrors(vs.errors, cfg.server_name);
  if (err) {
    (void)conn->inner().Close();  // the handshake error is the one to report
    return err;
  }
  conn->MarkHandshaken();
  return std::unique_ptr<TLSStream>(std::move(conn));
}

}  // namespace quorvin::agent::netio
