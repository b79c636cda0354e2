/*
 * Session checks and audit logging shared by the API handlers. requireSession resolves the session
 * cookie to a user and stores it on the request. audit then names that user as the actor, and
 * auditAs writes an entry only when an audit service is set.
 */
#include "base/log/log.h"
#include "server-core/api/api_internal.h"
#include "server-core/audit/audit.h"

namespace quorvin::servercore::api {

// Without an identity service every request is refused with 401, as is any cookie the service does
// not accept.
bool Deps::requireSession(ResponseWriter& w, Req& r) const {
  if (Identity) {
    base::Result<identity::User> user = Identity->ValidateSession(r.ctx(), cookieVal(r.http, kSessionCookie));
    if (user) {
      r.user = std::move(*user);
      return true;
    }
  }
  writeError(w, 401, kLoginRequired);
  return false;
}

// Only asks whether the session token is known; unlike requireSession, it loads no user.
bool RequestLoggedIn(identity::Service& ids, const httpserver::Request& r) {
  return ids.SessionKnown(cookieVal(r, kSessionCookie));
}

void Deps::audit(const Req& r, std::string_view action, std::string_view target, std::string_view detail) const {
  // Routes reached without a session (none write an entry through here today) fall back to
  // the administrator's name.
  auditAs(r, r.user.username.empty() ? std::string_view("admin") : std::string_view(r.user.username), action,
          target, detail);
}

void Deps::auditAs(const Req& r, std::string_view actor, std::string_view action, std::string_view target,
                   std::string_view detail) const {
  if (Audit) Audit->Log(r.ctx(), actor, action, target, detail);
}

void Deps::handleHealthz(ResponseWriter& w, Req&) const {
  struct Health {
    std::string status = "ok";
    static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("status", &Health::status)); }
  };
  writeJSON(w, 200, Health{});
}

void Deps::handleAgentWS(ResponseWriter& w, Req& r) const { AgentWS->HandleUpgrade(w, r.http); }

}  // namespace quorvin::servercore::api
