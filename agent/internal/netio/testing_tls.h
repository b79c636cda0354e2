// Test helpers for TLS: certificates made on the fly (a CA, leaves with chosen names and
// validity) and a one-thread TLS server on 127.0.0.1 built directly on OpenSSL. Tests and
// benchmarks only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/netio/testing.h"

namespace quorvin::agent::netio::testing {

struct Cert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  std::string Pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

struct CertSpec {
  std::string cn = "test";
  std::string san;  // "DNS:a.test,IP:127.0.0.1"; empty for none
  long not_before = -3600;       // seconds from now
  long not_after = 24 * 3600;    // seconds from now
  bool ca = false;
};

// Signed by issuer, or self-signed when issuer is null.
inline Cert MakeCert(const CertSpec& spec, const Cert* issuer = nullptr) {
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  c.cert.reset(X509_new(), X509_free);
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, signer, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str())) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!spec.san.empty()) add(NID_subject_alt_name, spec.san);
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

// Serves TLS connections one after another until destroyed: handshake, then echo until EOF.
// With reject_alpn the handshake ends in a fatal no_application_protocol alert; with plain the
// server answers like a plain HTTP server instead of speaking TLS.
class TLSServer {
 public:
  struct Options {
    bool reject_alpn = false;
    bool plain = false;
    bool once = false;          // echo once, then close
    bool close_notify = true;   // send close_notify before closing
  };
  explicit TLSServer(const Cert& leaf) : TLSServer(leaf, Options()) {}
  TLSServer(const Cert& leaf, Options opts) : opts_(opts) {
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to the socket with write(), not send()
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, leaf.key.get());
    SSL_CTX_set_alpn_select_cb(ctx_, SelectALPN, this);
    SSL_CTX_set_tlsext_servername_callback(ctx_, OnServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TLSServer() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  base::net::AddrPort addr() const { return listener_.addr(); }
  // The SNI name of the last handshake ("" when none was sent).
  std::string last_sni() const {
    std::lock_guard lock(mu_);
    return sni_;
  }

 private:
  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned inlen, void* arg) {
    auto* self = static_cast<TLSServer*>(arg);
    if (self->opts_.reject_alpn) return SSL_TLSEXT_ERR_ALERT_FATAL;
    static const unsigned char kHTTP[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* o = nullptr;
    if (SSL_select_next_proto(&o, outlen, kHTTP, sizeof kHTTP, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = o;
    return SSL_TLSEXT_ERR_OK;
  }
  static int OnServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TLSServer*>(arg);
    const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mu_);
    self->sni_ = n ? n : "";
    return SSL_TLSEXT_ERR_OK;
  }
  void Serve() {
    while (!stop_) {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        sni_.clear();
      }
      if (opts_.plain) {
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        char buf[512];
        (void)!::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          if (SSL_write(ssl, buf, n) <= 0 || opts_.once) break;
        }
        if (opts_.close_notify) SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  Options opts_;
  Listener listener_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string sni_;
  std::thread thread_;
};

}  // namespace quorvin::agent::netio::testing
