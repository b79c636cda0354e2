/*
 * Runs one server's agent identity and session. enrollServer turns an enrolment token into a
 * stored credential. runServer resumes from a given credential or enrols, retrying with a doubling
 * delay, then hands the identity to session::Run. No token, an unsavable credential, a failed
 * credential deletion and any session end other than revocation all end the worker; other
 * enrolment failures are retried, and revocation deletes the credential and enrols again. Every
 * exit caused by ctx ending returns an empty Error.
 */
#include "agent/agentrt/worker.h"

#include <fmt/format.h>

#include "agent/agentrt/status.h"
#include "agent/internal/enroll/enroll.h"
#include "agent/internal/identity/identity.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quorvin::agent::agentrt {

namespace errors = base::errors;
using base::time::Second;

namespace {

// Retry delays start at 5 s and double per failure up to 300 s: 5, 10, 20, 40, 80, 160, then 300
// from there on.
constexpr Duration kEnrollFirstDelay = Second * 5;
constexpr Duration kEnrollMaxDelay = Second * 300;

// Status reporting is optional; without a status sink, changes are dropped.
void setStatus(const runEnv& env, const std::string& name, const statusChange& change) {
  if (env.status) env.status->set(name, change);
}

}  // namespace

// Inverted because ctx.Sleep reports that ctx ended, while callers want to know that the full
// delay passed.
bool sleepCtx(const Context& ctx, Duration d) { return !ctx.Sleep(d); }

Result<identityOf> enrollServer(const Context& ctx, const serverLink& srv, const runEnv& env) {
  const ServerConfig& sc = srv.cfg;
  // Without a token source there is nothing to retry, so the no-token error is returned as is.
  if (!sc.TokenSource) return ErrNoEnrollmentToken();
  auto token = sc.TokenSource(ctx);
  if (!token) {
    const Error& e = token.error();
    // A no-token error keeps its cause chain, so runServer still recognises it and stops.
    if (errors::Is(e, ErrNoEnrollmentToken())) return errors::Make("obtain enrollment token: " + e.text(), {e});
    // Any other token failure keeps only its text; its cause becomes ErrEnrollmentFailed, which
    // runServer retries.
    return errors::Make("obtain enrollment token: " + e.text() + ": " + ErrEnrollmentFailed().text(),
                        {ErrEnrollmentFailed()});
  }
  // A server rejection is wrapped without ErrEnrollmentFailed. Other failures carry both their own
  // cause and ErrEnrollmentFailed.
  auto failed = [](const Error& e) {
    if (errors::Is(e, enroll::ErrRejected())) return errors::Make("enroll: " + e.text(), {e});
    return errors::Make("enroll: " + e.text() + ": " + ErrEnrollmentFailed().text(), {e, ErrEnrollmentFailed()});
  };
  auto req = enroll::BuildRequest(env.key, *token, env.hostname, env.platformID, kAgentVersion, srv.report);
  if (!req) return failed(req.error());
  // An injected Enroller replaces the HTTP post to the server URL.
  auto resp = sc.Enroller ? sc.Enroller(ctx, *req) : enroll::Post(ctx, sc.URL, sc.Insecure, *req);
  if (!resp) return failed(resp.error());
  identityOf id{resp->AgentID, resp->SiteID, resp->AgentToken};
  // Failing to store the credential is marked ErrLocalStateNotSaved, which ends the worker instead
  // of enrolling over and over.
  if (Error e = identity::SaveCredential(env.cfg.DataDir, sc.Name, {id.agentID, id.siteID, id.agentToken}))
    return errors::Make("save credential: " + e.text() + ": " + ErrLocalStateNotSaved().text(),
                        {e, ErrLocalStateNotSaved()});
  return id;
}

Error runServer(const Context& ctx, const serverLink& srv, const std::string& agent_id, const std::string& site_id,
                const std::string& agent_token, const runEnv& env) {
  const std::string& name = srv.cfg.Name;
  auto logf = [&name](const std::string& msg) { base::log::Print("[" + name + "] " + msg); };
  auto emit = [&](EventKind kind, const std::string& id, const Error& err) {
    env.cfg.emit({.Kind = kind, .Server = name, .AgentID = id, .Err = err});
  };
  // Tests inject env.sleep to record delays without waiting.
  auto sleep = env.sleep ? env.sleep : sleepCtx;

  std::optional<identityOf> id;
  // A non-empty stored token skips enrolment; the given IDs are used as they are.
  if (!agent_token.empty()) {
    logf(fmt::format("resuming as {} (site {})", agent_id, site_id));
    setStatus(env, name, statusResuming(agent_id));
    id = identityOf{agent_id, site_id, agent_token};
  }
  Duration delay = kEnrollFirstDelay;
  for (;;) {
    while (!id) {
      setStatus(env, name, statusEnrollBegin());
      auto got = enrollServer(ctx, srv, env);
      if (!got) {
        const Error& e = got.error();
        // Cancellation during enrolment counts as a normal end, with no event.
        if (ctx.Done()) return Error();
        // These two are returned before any retry status or event.
        if (errors::Is(e, ErrNoEnrollmentToken()) || errors::Is(e, ErrLocalStateNotSaved())) return e;
        // The error may carry the server's text; its own quoting keeps it on one line.
        logf(fmt::format("enrollment failed, retrying in {}: {}", delay.String(), e.text()));
        setStatus(env, name, statusEnrollRetry(delay, e));
        emit(EventKind::EnrollFailed, "", e);
        if (!sleep(ctx, delay)) return Error();
        // Doubling is capped, and the delay goes back to 5 s only after a successful enrolment.
        delay = std::min(delay * 2, kEnrollMaxDelay);
        continue;
      }
      id = std::move(*got);
      delay = kEnrollFirstDelay;
      logf(fmt::format("enrolled as {} (site {})", id->agentID, id->siteID));
      setStatus(env, name, statusEnrolled(id->agentID));
      emit(EventKind::Enrolled, id->agentID, Error());
    }

    session::Options o;
    o.ServerName = name;
    o.ServerURL = srv.cfg.URL;
    o.Token = id->agentToken;
    o.Insecure = srv.cfg.Insecure;
    o.Format = env.subprotocol;
    o.Dialer = srv.cfg.Dialer;
    o.AgentID = id->agentID;
    o.SiteID = id->siteID;
    o.Hello.SchemaVersion = session::kSchemaVersion;
    o.Hello.Hostname = env.hostname;
    o.Hello.Platform = env.platformID;
    o.Hello.AgentVersion = kAgentVersion;
    o.Hello.Permissions = srv.report;
    o.Hello.ReportedConfigVersion = 0;
    // Copied because id is reset on revocation; the callbacks and the snapshot collector keep
    // reporting this session's identity.
    const std::string agentID = id->agentID;
    // Going up also updates the status; going down only emits an event.
    o.OnSession = [&, agentID](bool up) {
      if (up) {
        setStatus(env, name, statusConnected(agentID));
        emit(EventKind::Connected, agentID, Error());
      } else {
        emit(EventKind::Disconnected, agentID, Error());
      }
    };
    o.OnRetry = [&](const Error& e, Duration d) { setStatus(env, name, statusWaitingRetry(d, e)); };
    // Copied per session, so binding the collector to this agent ID leaves srv untouched.
    session::Deps deps = srv.deps;
    if (srv.scene) {
      deps.CollectIncidentSnapshot = [scene = srv.scene, agentID](const Context& c,
                                                                  const protocol::config::IncidentSnapshotRequest& r) {
        return scene(c, r, agentID);
      };
    }
    Error err = session::Run(ctx, std::move(o), std::move(deps));
    // Once ctx ends, whatever Run returned is reported as success.
    if (ctx.Done()) return Error();
    // Only revocation leads to re-enrolment; any other end of the session, such as supersession,
    // stops the worker.
    if (!errors::Is(err, session::ErrAgentRevoked())) return err;
    if (Error e = identity::DeleteCredential(env.cfg.DataDir, name))
      return errors::Make("delete revoked credential: " + e.text(), {e});
    logf("agent was deleted on the server; re-enrolling");
    // With id cleared, the inner loop enrols at once; delay still holds its first value, so a
    // failure then waits 5 s.
    id.reset();
  }
}

}  // namespace quorvin::agent::agentrt
