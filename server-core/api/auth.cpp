// Console login and logout, password change, who-am-I, server information and agent enrolment.
#include <optional>

#include <fmt/format.h>

#include "base/net/net.h"
#include "protocol/enroll/enroll.h"
#include "server-core/api/api_internal.h"
#include "server-core/api/throttle.h"
#include "server-core/identity/password.h"
#include "server-core/registry/service.h"
#include "server-core/settings/keys.h"
#include "server-core/settings/service.h"
#include "server-core/updatecheck/service.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::json::Field;

// Request body of the login route. The member names match without regard to case and nothing after
// the value is read, as the login test shows.
struct LoginBody {
  std::string Username;
  std::string Password;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("username", &LoginBody::Username), Field("password", &LoginBody::Password));
  }
};

struct PasswordBody {
  std::string OldPassword;
  std::string NewPassword;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("old_password", &PasswordBody::OldPassword),
                              Field("new_password", &PasswordBody::NewPassword));
  }
};

// Reply of the server-info route. os is always "linux". update and listen are left out while
// unset, and local_agent is left out while false, so the plain reply carries neither key.
struct ServerInfo {
  std::string OS = "linux";
  bool NativeNotify = false;
  std::string Version;
  std::optional<updatecheck::Status> Update;
  std::optional<ListenStatus> Listen;
  bool LocalAgent = false;
  static constexpr auto JsonFields() {
    using base::json::kOmitEmpty;
    using T = ServerInfo;
    return base::json::Fields(Field("os", &T::OS), Field("native_notify", &T::NativeNotify),
                              Field("version", &T::Version), Field("update", &T::Update, kOmitEmpty),
                              Field("listen", &T::Listen, kOmitEmpty), Field("local_agent", &T::LocalAgent, kOmitEmpty));
  }
};

// The client's address without its port: the login throttle's key.
std::string ClientIP(const httpserver::Request& r) {
  // SplitHostPort fails when RemoteAddr carries no port. The whole address is then the throttle
  // key, so the lookup still has one.
  if (base::Result<base::net::HostPort> hp = base::net::SplitHostPort(r.RemoteAddr)) return hp->host;
  return r.RemoteAddr;
}

}  // namespace

// The throttle is asked before the credentials are checked. A locked address or user is therefore
// refused with 429 even when the password is right, and the check costs no password verification.
void Deps::handleLogin(ResponseWriter& w, Req& r) const {
  LoginBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  if (!Identity) {
    writeError(w, 503, "login not available");
    return;
  }
  const std::string ip = ClientIP(r.http);
  if (throttle) {
    if (base::time::Duration wait = throttle->Wait(ip, body.Username); wait > base::time::Duration()) {
      // Rounds the wait up to whole seconds, so Retry-After never tells the client to come back
      // early. For example, 200 ms gives 1 and 1.5 s gives 2.
      const int64_t secs = (wait.count() + base::time::Second.count() - 1) / base::time::Second.count();
      w.Header().Set("Retry-After", std::to_string(secs));
      writeError(w, 429, "too many failed logins; try again later");
      return;
    }
  }
  base::Result<identity::LoginResult> login = Identity->LoginSession(r.ctx(), body.Username, body.Password);
  if (!login) {
    // Only a credentials failure is counted against the throttle. An unknown user and a wrong
    // password get the same 401 text. Any other failure is a 500 and is not counted.
    if (errors::Is(login.error(), identity::ErrInvalidCredentials())) {
      if (throttle) throttle->Failed(ip, body.Username);
      writeError(w, 401, "invalid credentials");
    } else {
      writeError(w, 500, login.error().text());
    }
    return;
  }
  if (throttle) throttle->Succeeded(ip, body.Username);
  // Headers are set before writeJSON sends the status, since the cookie has to go out with that
  // status.
  w.Header().Add("Set-Cookie", sessionCookie(login->Token, login->ExpiresAt, SecureCookie));
  auditAs(r, login->Username, "auth.login", "", "");
  writeJSON(w, 200, identity::User{login->UserID, login->Username});
}

void Deps::handleLogout(ResponseWriter& w, Req& r) const {
  const std::string token = cookieVal(r.http, kSessionCookie);
  // Logout needs no valid session. It always clears the cookie and answers 200, whether or not a
  // session was found or deleted, and it writes no audit entry.
  if (!token.empty() && Identity) (void)Identity->DeleteSession(r.ctx(), token);  // ignored: the cookie goes anyway
  w.Header().Add("Set-Cookie", clearSessionCookie());
  writeJSON(w, 200, OKReply{});
}

void Deps::handleChangePassword(ResponseWriter& w, Req& r) const {
  PasswordBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  const std::string token = cookieVal(r.http, kSessionCookie);
  base::Result<identity::User> user = Identity ? Identity->ValidateSession(r.ctx(), token)
                                               : base::Result<identity::User>(errors::New("no identity service"));
  if (!user) {
    writeError(w, 401, kLoginRequired);
    return;
  }
  // The current token is passed along; the password test shows that this session survives while
  // the user's other sessions end. A wrong old password is 403 rather than 401 because the caller
  // is logged in. A policy failure is 400 with the policy's own text.
  if (Error err = Identity->UpdatePassword(r.ctx(), user->id, body.OldPassword, body.NewPassword, token)) {
    if (errors::Is(err, identity::ErrInvalidCredentials())) {
      writeError(w, 403, "invalid old password");
    } else if (errors::Is(err, identity::ErrPasswordPolicy())) {
      writeError(w, 400, err.text());
    } else {
      writeError(w, 500, err.text());
    }
    return;
  }
  auditAs(r, user->username, "auth.password_changed", "", "");
  writeJSON(w, 200, OKReply{});
}

// r.user is the user the guard resolved from the session cookie.
void Deps::handleMe(ResponseWriter& w, Req& r) const { writeJSON(w, 200, r.user); }

void Deps::handleServerInfo(ResponseWriter& w, Req& r) const {
  // LocalAgent is reported only as whether a local agent is configured.
  ServerInfo info{.NativeNotify = NativeNotify, .Version = Version, .LocalAgent = LocalAgent != nullptr};
  if (Update) {
    // Shown once a check has published what it learnt, not the empty start.
    auto [st, known] = Update->Status();
    // A failed check publishes nothing, so before the first successful check the update member is
    // absent.
    if (known && (st.ProductChecked || !st.LatestAgentVersion.empty())) info.Update = st;
  }
  if (ListenStatus) {
    api::ListenStatus ls = ListenStatus(r.ctx());
    if (Settings) {
      base::Result<std::string> stored = Settings->Get(r.ctx(), settings::kListenAddr);
      // A stored listen address counts as pending only when it is non-empty and differs from the
      // one in effect. A settings read error is treated as nothing pending.
      if (stored && !stored->empty() && *stored != ls.EffectiveAddr) ls.PendingAddr = *stored;
    }
    info.Listen = std::move(ls);
  }
  writeJSON(w, 200, info);
}

void Deps::handleEnroll(ResponseWriter& w, Req& r) const {
  protocol::enroll::EnrollRequest req;
  if (decodeBody(r, req)) {
    writeError(w, 400, "invalid enroll request");
    return;
  }
  if (!Registry) {
    writeError(w, 503, "enrollment not available");
    return;
  }
  base::Result<protocol::enroll::EnrollResponse> resp = Registry->Enroll(r.ctx(), req);
  if (!resp) {
    const Error& err = resp.error();
    // Each known registry error gets its own status and fixed text. Anything else, such as an
    // unsupported schema version, is a 500 with the error's text.
    if (errors::Is(err, registry::ErrAgentQuotaReached())) {
      writeError(w, 403, "agent quota reached (max_agents)");
    } else if (errors::Is(err, registry::ErrInvalidEnrollmentToken())) {
      writeError(w, 401, "invalid or expired enrollment token");
    } else if (errors::Is(err, registry::ErrInvalidEnrollmentSignature())) {
      writeError(w, 400, "invalid signature");
    } else if (errors::Is(err, registry::ErrReinstallTargetMissing())) {
      writeError(w, 404, "reinstall target agent no longer exists");
    } else {
      writeError(w, 500, err.text());
    }
    return;
  }
  // The new agent is the actor, its site the target and the request's hostname the detail.
  auditAs(r, resp->AgentID, "agent.enroll", resp->SiteID, req.Hostname);
  writeJSON(w, 200, *resp);
}

}  // namespace quorvin::servercore::api
