// Classify: the reason word of a link error, from the typed failures along its chain.
#include <cerrno>

#include "agent/internal/netio/netio.h"
#include "agent/internal/netio/resolver.h"
#include "agent/internal/netio/tls.h"
#include "agent/internal/session/session.h"

namespace quorvin::agent::session {

namespace errors = base::errors;

std::string Classify(const Error& err) {
  if (!err) return "";
  // Close codes are checked before anything else, so a close wrapped inside a read error still
  // gets its own word. Any other code, such as 1001, falls through and ends as "network".
  switch (wire::CloseStatus(err)) {
    case wire::kCloseSuperseded: return "superseded";
    case wire::kCloseUnsupportedSchema: return "schema_mismatch";
    case wire::kCloseAgentRevoked: return "revoked";
    default: break;
  }
  if (errors::Is(err, ErrCredentialRejected())) return "auth";
  if (errors::Is(err, ErrNoAck())) return "ack_timeout";
  // A typed TLS failure anywhere on the chain maps by its kind. A kind that is not listed here
  // falls through to the checks below.
  if (const auto* t = errors::As<netio::TLSError>(err)) {
    switch (t->kind) {
      case netio::TLSFailure::kCertExpired: return "tls_cert_expired";
      case netio::TLSFailure::kVerify: return "tls";
      case netio::TLSFailure::kUnknownAuthority: return "tls_cert_untrusted";
      case netio::TLSFailure::kHostname: return "tls_hostname";
      case netio::TLSFailure::kAlert:
      case netio::TLSFailure::kNotTLS: return "tls";
    }
  }
  // Untyped errors whose text carries "tls: ", such as a remote alert reading "tls: bad
  // certificate", still count as TLS.
  if (err.text().find("tls: ") != std::string::npos) return "tls";
  if (errors::As<netio::DNSError>(err)) return "dns";
  if (netio::ErrnoOf(err) == ECONNREFUSED) return "refused";
  if (netio::IsTimeout(err)) return "timeout";
  return "network";
}

}  // namespace quorvin::agent::session
