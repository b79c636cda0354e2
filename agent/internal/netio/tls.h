// A TLS client over any Stream (a kernel socket, a proxy tunnel, a WireGuard stream), on OpenSSL
// with a BIO that reads and writes through the Stream under the caller's Context. The server
// name is sent as SNI only when it is a DNS name; an IP literal is checked against IP SANs; the
// subject CN is never used. Verification failures are ranked validity, then name, then chain,
// so a TLSError names the first failure in that order. A TLSStream serves one call at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/netio/netio.h"

namespace quorvin::agent::netio {

enum class TLSFailure {
  kCertExpired,       // a certificate of the chain has expired or is not yet valid
  kHostname,          // the certificate is not valid for the name asked for
  kUnknownAuthority,  // the chain does not lead to a trusted root
  kVerify,            // any other verification failure
  kAlert,             // an alert received from the peer or raised by this side
  kNotTLS,            // the peer does not speak TLS
};

struct TLSError {
  TLSFailure kind;
};

struct TLSConfig {
  std::string server_name;           // DNS name or IP literal; required unless verification is off
  bool insecure_skip_verify = false;  // accept any certificate
  std::string root_ca_pem;           // trusted roots; empty means the system's
  std::vector<std::string> alpn = {"http/1.1"};
};

class TLSStream : public Stream {
 public:
  virtual std::string NegotiatedProtocol() const = 0;  // ALPN result, empty when none
  virtual std::string Version() const = 0;             // "TLSv1.3", ...
  // The peer's certificate chain in DER, leaf first.
  virtual std::vector<std::string> PeerCertificates() const = 0;
};

// Runs the handshake over inner, bounded by ctx (and inner's deadlines). I/O failures of inner
// are returned as they are; TLS failures carry a TLSError.
Result<std::unique_ptr<TLSStream>> TLSClient(const Context& ctx, std::unique_ptr<Stream> inner, const TLSConfig& cfg);

}  // namespace quorvin::agent::netio
