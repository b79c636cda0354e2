/*
 * Builds the landing path, the Location value and the Set-Cookie text for the desktop's one-time
 * login, keeps the single-use grants and decides each login. mint stores a grant under the SHA-256
 * of a fresh token, and redeem removes that grant before it checks the expiry. desktopLogin runs
 * the loopback check first, then redeem, the session opener, safeRedirect and sessionCookie, in
 * that order. As a result, a token is spent only after its peer has passed the loopback check.
 * mint, redeem and outstanding all share the grant map under mu_.
 */
#include "server/login.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "base/net/net.h"
#include "server/listen.h"

namespace quorvin::server {

namespace {

// True when the n characters starting at pos are all lower-case hex digits. A run that would pass
// the end fails before any index is read: pos 32 with n 12 on a 36-character string gives 44,
// which is more than 36.
bool hexRun(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// prefix followed by a lower-case 8-4-4-4-12 UUID and nothing else.
bool prefixedUUID(std::string_view id, std::string_view prefix) {
  if (id.substr(0, prefix.size()) != prefix) return false;
  std::string_view u = id.substr(prefix.size());
  if (u.size() != 36) return false;
  size_t pos = 0;
  // After each group except the last, a '-' must follow. After the last group pos is 36, so no
  // dash is checked, and the size check above leaves nothing after it.
  for (size_t n : {8, 4, 4, 4, 12}) {
    if (!hexRun(u, pos, n)) return false;
    pos += n;
    if (pos < 36) {
      if (u[pos] != '-') return false;
      ++pos;
    }
  }
  return true;
}

// Form-style query escaping. Unreserved characters stay as they are, a space becomes '+', and any
// other byte becomes %XX in upper-case hex, so '&' (0x26) gives %26. Reading each byte as unsigned
// char keeps bytes above 0x7F from going negative in the shifts.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string redirectPath(const LoginTarget& target) {
  // The prefix must match the kind, so an Incident target with an stm_ id falls through to "/". A
  // valid id holds only letters, digits, '_' and '-', so escaping leaves it unchanged.
  if (target.Kind == LoginTargetKind::Incident && prefixedUUID(target.ID, "inc_"))
    return "/incidents?incident=" + queryEscape(target.ID);
  if (target.Kind == LoginTargetKind::Storm && prefixedUUID(target.ID, "stm_"))
    return "/incidents?storm=" + queryEscape(target.ID);
  return "/";
}

std::string safeRedirect(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  // A second character of '/' or '\' would make browsers read the path as protocol-relative, as in
  // "//evil.example/x". These paths go home before any parsing.
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return "/";
  Result<base::net::URL> u = base::net::ParseURL(path);
  // If the parse fails, or the parser finds a scheme, a host or user info, the answer is "/" as
  // well.
  if (!u || !u->scheme.empty() || !u->host.empty() || u->has_user) return "/";
  return std::string(path);
}

std::string sessionCookie(std::string_view token, base::time::Time expiry, bool secure) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(token) +
                  "; Path=/; Expires=" + base::time::FormatHTTPDate(expiry) + "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

loginTokens::loginTokens(base::time::Duration ttl, base::time::Clock clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

Result<std::string> loginTokens::mint(std::string redirect) {
  Result<std::string> token = base::crypto::NewToken();
  if (!token) return token.error();
  std::string key = base::crypto::SHA256(*token);
  base::time::Time now = base::time::NowFrom(clock_);
  base::MutexLock l(mu_);
  // Expired grants are swept first so they never count toward the cap. A grant expiring exactly at
  // now stays here, because Before is strict, but redeem refuses it.
  for (auto it = m_.begin(); it != m_.end();) {
    if (it->second.expiry.Before(now)) it = m_.erase(it);
    else ++it;
  }
  // While the map is full, the grant with the earliest expiry is evicted. With one fixed ttl that
  // is the earliest mint, so a 17th mint among 16 live grants removes the first one.
  while (m_.size() >= kMaxLoginGrants) {
    auto oldest = m_.begin();
    for (auto it = m_.begin(); it != m_.end(); ++it)
      if (it->second.expiry.Before(oldest->second.expiry)) oldest = it;
    m_.erase(oldest);
  }
  // Only the digest goes into the map; the token text itself is returned to the caller alone.
  m_[key] = loginGrant{now.Add(ttl_), std::move(redirect)};
  return token;
}

std::optional<std::string> loginTokens::redeem(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string key = base::crypto::SHA256(token);
  base::time::Time now = base::time::NowFrom(clock_);
  loginGrant g;
  {
    base::MutexLock l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    // The grant is removed before its expiry is checked. An expired token is therefore erased when
    // it is shown, and any second presentation finds nothing.
    g = std::move(it->second);
    m_.erase(it);
  }
  // Expiry is exclusive. A token minted at t with a 120 s ttl is refused at exactly t+120s.
  if (!now.Before(g.expiry)) return std::nullopt;
  return g.redirect;
}

size_t loginTokens::outstanding() const {
  base::MutexLock l(mu_);
  return m_.size();
}

DesktopLoginAnswer desktopLogin(std::string_view peer, std::string_view token, loginTokens& tokens,
                                const SessionOpener& open, bool secureCookie) {
  const DesktopLoginAnswer home{"/", std::nullopt};
  std::string host(peer);
  // When splitting fails, the whole peer text is used as the host.
  if (Result<base::net::HostPort> hp = base::net::SplitHostPort(peer)) host = hp->host;
  // Loopback is checked before redeem, so a token shown by another host stays valid.
  if (!isLoopbackHost(host)) return home;
  std::optional<std::string> path = tokens.redeem(token);
  if (!path) return home;
  // A missing opener becomes an error and takes the same path as a failing store: the token is
  // already spent, and the answer is home without a cookie.
  Result<OpenedSession> s = open ? open() : Result<OpenedSession>(base::errors::New("no session opener"));
  if (!s) return home;
  // The stored path is checked again here, so a grant with a non-local path still logs in but
  // lands on "/".
  return DesktopLoginAnswer{safeRedirect(*path), sessionCookie(s->token, s->expiry, secureCookie)};
}

}  // namespace quorvin::server
