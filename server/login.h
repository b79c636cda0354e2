// The desktop's one-time console login: single-use tokens that land the browser, logged in, on
// the console's home, an incident or an alert storm. Only a token's SHA-256 digest is kept, in
// memory, for a limited time and at most 16 at once. loginTokens is thread-safe; the rest are
// pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::server {

using base::Error;
using base::Result;

enum class LoginTargetKind : int { Home = 0, Incident = 1, Storm = 2 };

struct LoginTarget {
  LoginTargetKind Kind = LoginTargetKind::Home;
  std::string ID;
};

inline constexpr char kDesktopLoginPath[] = "/desktop/login";
inline constexpr char kSessionCookie[] = "quorvin_session";
inline constexpr size_t kMaxLoginGrants = 16;
constexpr base::time::Duration kDefaultLoginTokenTTL = base::time::Second * 120;

// Where a login for target lands: "/incidents?incident=<id>" or "/incidents?storm=<id>" for a
// well-formed id, "/" for anything else.
std::string redirectPath(const LoginTarget& target);

// The landing path as sent in Location: a local path, or "/" for one that does not start with a
// single "/", starts with "/\", or names a scheme or an authority.
std::string safeRedirect(std::string_view path);

// Set-Cookie value of a console session.
std::string sessionCookie(std::string_view token, base::time::Time expiry, bool secure);

class loginTokens {
 public:
  loginTokens(base::time::Duration ttl, base::time::Clock clock = {});
  loginTokens(const loginTokens&) = delete;
  loginTokens& operator=(const loginTokens&) = delete;

  // A new token for redirect; fails only when the random source does.
  Result<std::string> mint(std::string redirect) EXCLUDES(mu_);
  // The token's path when it is known and not expired. A known token is spent either way.
  std::optional<std::string> redeem(std::string_view token) EXCLUDES(mu_);

  size_t outstanding() const EXCLUDES(mu_);

 private:
  struct loginGrant {
    base::time::Time expiry;
    std::string redirect;
  };

  base::time::Duration ttl_;
  base::time::Clock clock_;
  mutable base::Mutex mu_;
  std::map<std::string, loginGrant> m_ GUARDED_BY(mu_);  // key: SHA-256 of the token text
};

// What the desktop login answers: a redirect, and the session cookie when the login succeeded.
struct DesktopLoginAnswer {
  std::string location;
  std::optional<std::string> setCookie;
};

// Session opening for the administrator: the token and its expiry.
struct OpenedSession {
  std::string token;
  base::time::Time expiry;
};
using SessionOpener = std::function<Result<OpenedSession>()>;

// The desktop login's decision for a request from peer (host:port or a bare host) carrying token:
// a loopback peer with a live token gets a session; anything else lands on "/" without one, and a
// token shown by a non-loopback peer is not spent.
DesktopLoginAnswer desktopLogin(std::string_view peer, std::string_view token, loginTokens& tokens,
                                const SessionOpener& open, bool secureCookie);

}  // namespace quorvin::server
