/*
 * Turns a failed operation's error into a reason code, looking at the error's type and the system
 * error number it carries but never at its message, and turns error text into short detail labels.
 * classifyNetError checks in this order: resolver errors, the error number, a context deadline,
 * TLS failures (through classifyTLSError) and a socket time-out, then falls back to kOther.
 * errText and withDetail both normalise their text through truncDetail.
 */
#include <cerrno>

#include "agent/internal/collector/classify_internal.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/netio/netio.h"
#include "agent/internal/netio/resolver.h"
#include "agent/internal/netio/tls.h"
#include "agent/internal/reason/reason.h"
#include "base/context/context.h"
#include "base/text/text.h"

namespace quorvin::agent::collector {

namespace {
// The limit counts characters (runes), not bytes, so multi-byte text is never cut inside a
// character.
constexpr size_t kMaxDetail = 256;
}  // namespace

int classifyNetError(const base::Error& err) {
  if (!err) return reason::kNone;
  // Resolver errors are checked before the error number, so a lookup time-out gives kTimeout and
  // any other lookup failure gives kResolve, whatever error number it wraps.
  if (const auto* dns = base::errors::As<netio::DNSError>(err)) return dns->is_timeout ? reason::kTimeout : reason::kResolve;
  switch (netio::ErrnoOf(err)) {
    case ECONNREFUSED:
      return reason::kRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return reason::kUnreachable;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:  // the Linux counterpart of an aborted connection
      return reason::kReset;
    case ETIMEDOUT:
      return reason::kTimeout;
    default:
      break;
  }
  // A context deadline counts as a time-out, while a plain cancellation matches none of these
  // checks and falls through to kOther.
  if (base::errors::Is(err, base::context::DeadlineExceeded())) return reason::kTimeout;
  if (auto [code, ok] = classifyTLSError(err); ok) return code;
  if (base::errors::Is(err, netio::ErrTimeout())) return reason::kTimeout;
  return reason::kOther;
}

std::pair<int, bool> classifyTLSError(const base::Error& err) {
  const auto* tls = base::errors::As<netio::TLSError>(err);
  if (!tls) return {reason::kNone, false};
  switch (tls->kind) {
    case netio::TLSFailure::kCertExpired:
      return {reason::kCertExpired, true};
    case netio::TLSFailure::kHostname:
      return {reason::kCertHostname, true};
    case netio::TLSFailure::kUnknownAuthority:
      return {reason::kCertUntrusted, true};
    case netio::TLSFailure::kVerify:
    case netio::TLSFailure::kAlert:
    case netio::TLSFailure::kNotTLS:
      return {reason::kTLS, true};
  }
  // Reached only when kind holds a value outside the enumerators handled above; such a failure is
  // still reported as TLS.
  return {reason::kTLS, true};
}

std::string truncDetail(std::string_view text) {
  std::string out;
  // Fields splits on runs of white space, so joining the pieces with single blanks collapses every
  // run and drops leading and trailing space.
  for (std::string_view piece : base::text::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  // Short text comes back unchanged; for example, 300 'x' characters are cut to their first 256.
  if (base::text::RuneCount(out) <= kMaxDetail) return out;
  return base::text::TruncateRunes(out, kMaxDetail);
}

std::string errText(const base::Error& err) { return err ? truncDetail(err.text()) : std::string(); }

Labels withDetail(const Labels& labels, std::string_view detail) {
  std::string d = truncDetail(detail);
  // A detail that normalises to nothing adds no "detail" key; otherwise a copy is changed, never
  // the caller's map.
  if (d.empty()) return labels;
  Labels out = labels;
  out[kLabelDetail] = std::move(d);
  return out;
}

}  // namespace quorvin::agent::collector
