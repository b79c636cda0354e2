// Agents, live host snapshots, sites, the metric store's figures and enrolment tokens.
#include <algorithm>
#include <optional>

#include "base/log/log.h"
#include "base/text/text.h"
#include "protocol/permission/permission.h"
#include "protocol/telemetry/snapshot.h"
#include "server-core/agentconnectivity/engine.h"
#include "server-core/api/api_internal.h"
#include "server-core/fault/signals.h"
#include "server-core/hostlive/store.h"
#include "server-core/metrics/store.h"
#include "server-core/opissue/service.h"
#include "server-core/registry/service.h"
#include "server-core/site/site.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
namespace perm = protocol::permission;
using base::json::Field;
using base::json::kOmitEmpty;
using protocol::telemetry::SnapshotScopeResult;

// The close code that tells an agent it was deleted.
constexpr int64_t kCloseAgentDeleted = 4004;
// One day in minutes (24 × 60 = 1440). It is the enrolment-token lifetime when ttl_minutes is not
// positive, and the figure reported for reinstall tokens, whose lifetime is passed separately as
// base::time::Hour * 24, so the two have to be kept equal by hand.
constexpr int64_t kDefaultTokenMinutes = 24 * 60;
// 100 × 366 × 24 × 60 = 52,704,000 minutes. handleCreateToken checks against this before
// converting minutes to seconds, so the later minutes * 60 stays far inside int64.
constexpr int64_t kMaxTokenMinutes = int64_t{100} * 366 * 24 * 60;

// The /quota reply: used is the registry's agent count and max is its MaxAgents. Both stay 0 when
// no registry is wired.
struct quotaReply {
  int64_t used = 0;
  int64_t max = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("used", &quotaReply::used), Field("max", &quotaReply::max));
  }
};

// Shared by enrolment and reinstall tokens. expires_in_minutes echoes the lifetime the handler
// chose, not one read back from the store.
struct tokenReply {
  std::string token;
  int64_t expires_in_minutes = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("token", &tokenReply::token),
                              Field("expires_in_minutes", &tokenReply::expires_in_minutes));
  }
};

// PUT body for an agent. A missing field, or a JSON null, leaves its optional empty and that
// change is skipped. An empty string display_name is present and gets written.
struct agentChange {
  std::optional<std::string> display_name;
  std::optional<bool> connectivity_alerts_muted;
  static constexpr auto JsonFields() {
    using T = agentChange;
    return base::json::Fields(Field("display_name", &T::display_name),
                              Field("connectivity_alerts_muted", &T::connectivity_alerts_muted));
  }
};

// Decoding starts from these defaults. handleCreateToken then swaps an empty site_id for
// kDefaultSite and a non-positive ttl_minutes for kDefaultTokenMinutes.
struct tokenRequest {
  std::string site_id;
  std::string note;
  int64_t ttl_minutes = 0;
  static constexpr auto JsonFields() {
    using T = tokenRequest;
    return base::json::Fields(Field("site_id", &T::site_id), Field("note", &T::note),
                              Field("ttl_minutes", &T::ttl_minutes));
  }
};

struct snapshotRequest {
  std::vector<std::string> scopes;
  static constexpr auto JsonFields() { return base::json::Fields(Field("scopes", &snapshotRequest::scopes)); }
};

// Reply when at least one scope is collectable. precheck holds every requested scope's verdict in
// the normalized, sorted order.
struct snapshotSent {
  std::string request_id;
  std::vector<SnapshotScopeResult> precheck;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("request_id", &snapshotSent::request_id),
                              Field("precheck", &snapshotSent::precheck));
  }
};

// Reply when nothing requested can be collected. It is still sent with status 200, and request_id
// serializes as JSON null.
struct snapshotRefused {
  std::optional<std::string> request_id;  // always null
  std::vector<SnapshotScopeResult> scopes;
  opissue::Remediation remediation;
  static constexpr auto JsonFields() {
    using T = snapshotRefused;
    return base::json::Fields(Field("request_id", &T::request_id), Field("scopes", &T::scopes),
                              Field("remediation", &T::remediation));
  }
};

// The GET snapshot reply. snapshot is null when the store has nothing current, and remediation is
// left out of the JSON entirely when unset.
struct snapshotView {
  std::optional<protocol::telemetry::HostSnapshot> snapshot;
  bool pending = false;
  std::optional<opissue::Remediation> remediation;
  static constexpr auto JsonFields() {
    using T = snapshotView;
    return base::json::Fields(Field("snapshot", &T::snapshot), Field("pending", &T::pending),
                              Field("remediation", &T::remediation, kOmitEmpty));
  }
};

bool NoRows(const base::Error& e) { return errors::Is(e, store::ErrNoRows()); }

// 404 "agent not found" for a missing agent, 500 with the text otherwise.
void writeAgentErr(ResponseWriter& w, const base::Error& e) {
  if (NoRows(e)) {
    writeError(w, 404, "agent not found");
  } else {
    writeError(w, 500, e.text());
  }
}

// Linear search over hostSnapshotScopes() with exact string comparison, so callers pass scopes
// after perm normalization.
bool IsHostSnapshotScope(const std::string& scope) {
  const std::vector<std::string>& all = hostSnapshotScopes();
  return std::find(all.begin(), all.end(), scope) != all.end();
}

// Joins with sep between items, e.g. {"a","b"} and "," give "a,b". An empty list gives "".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Without a registry this still answers 200 with used and max both 0, rather than 503.
void Deps::handleQuota(ResponseWriter& w, Req& r) const {
  quotaReply q;
  if (Registry) {
    // A failed count still answers: the quota is shown, the count as 0.
    if (base::Result<int64_t> n = Registry->AgentCount(r.ctx())) q.used = *n;
    q.max = Registry->MaxAgents();
  }
  writeJSON(w, 200, q);
}

void Deps::handleStats(ResponseWriter& w, Req& r) const {
  if (!Metrics) {
    writeError(w, 503, "metrics not available");
    return;
  }
  metrics::Stats st;
  if (base::Error e = Metrics->Stats(r.ctx(), st)) {
    writeError(w, 500, e.text());
    return;
  }
  writeJSON(w, 200, st);
}

bool Deps::siteFound(ResponseWriter& w, const Req& r, std::string_view site_id) const {
  if (!Site) {
    writeError(w, 503, "sites not available");
    return false;
  }
  if (base::Error err = Site->Require(r.ctx(), site_id)) {
    writeSiteErr(w, err);
    return false;
  }
  return true;
}

void Deps::handleListSites(ResponseWriter& w, Req& r) const {
  if (!Site) {
    writeError(w, 503, "sites not available");
    return;
  }
  base::Result<std::vector<site::Site>> sites = Site->List(r.ctx());
  if (!sites) {
    writeError(w, 500, sites.error().text());
    return;
  }
  writeJSON(w, 200, *sites);
}

// Registry is used without a null check, so this route relies on it being wired. The tests show
// revoked agents are left out of the list.
void Deps::handleListAgents(ResponseWriter& w, Req& r) const {
  base::Result<std::vector<registry::Agent>> agents = Registry->List(r.ctx());
  if (!agents) {
    writeError(w, 500, agents.error().text());
    return;
  }
  writeJSON(w, 200, *agents);
}

// Every lookup failure, a database error included, answers 404 here, unlike writeAgentErr, which
// keeps 500 for non-missing rows.
void Deps::handleGetAgent(ResponseWriter& w, Req& r) const {
  base::Result<registry::Agent> a = Registry->Get(r.ctx(), r.Param("id"));
  if (!a) {
    writeError(w, 404, "agent not found");
    return;
  }
  writeJSON(w, 200, *a);
}

// The name change and the mute change are applied and audited one after the other, not as one
// unit. If the mute write fails, an already stored and audited name change stays.
void Deps::handleUpdateAgent(ResponseWriter& w, Req& r) const {
  const std::string id = r.Param("id");
  agentChange body;
  // A non-empty error from decodeBody means the body could not be read as an agentChange.
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  if (body.display_name) {
    if (base::Error e = Registry->UpdateAgent(r.ctx(), id, *body.display_name)) {
      writeAgentErr(w, e);
      return;
    }
    audit(r, "agent.update", id, *body.display_name);
  }
  if (body.connectivity_alerts_muted) {
    const bool muted = *body.connectivity_alerts_muted;
    if (base::Error e = Registry->SetConnectivityMuted(r.ctx(), id, muted)) {
      writeAgentErr(w, e);
      return;
    }
    // The connectivity engine is told only after the registry has stored the new mute state, and
    // is skipped when absent.
    if (AgentConnectivity) AgentConnectivity->OnMuteChanged(r.ctx(), id, muted);
    audit(r, "agent.mute", id, muted ? "true" : "false");
  }
  // Re-read so the reply shows both changes. With a {} body, this read is the only place an
  // unknown agent turns into 404.
  base::Result<registry::Agent> a = Registry->Get(r.ctx(), id);
  if (!a) {
    writeAgentErr(w, a.error());
    return;
  }
  writeJSON(w, 200, *a);
}

// Order: revoke, close the live session, purge metrics, end fault tracking, delete the rows. Any
// failure before the last step answers 500 and leaves a revoked agent still present. The tests
// show an unknown id passes the revoke and the hub is still asked; DeleteAgent then yields the
// 404.
void Deps::handleDeleteAgent(ResponseWriter& w, Req& r) const {
  const std::string id = r.Param("id");
  // Revoked first, so that an agent reconnecting while its session is closed and its rows go
  // is refused at authentication instead of getting a session for an agent about to vanish.
  if (base::Error e = Registry->RevokeAgent(r.ctx(), id)) {
    writeError(w, 500, e.text());
    return;
  }
  // Disconnect returns once the session has ended, so the purges below do not race the agent's
  // last writes.
  if (AgentWS) AgentWS->Disconnect(id, kCloseAgentDeleted, "agent deleted");
  if (Metrics) {
    // The number of purged rows is not used; only failure matters.
    if (base::Result<int64_t> n = Metrics->PurgeAgent(r.ctx(), id); !n) {
      writeError(w, 500, n.error().text());
      return;
    }
  }
  if (Fault) {
    if (base::Error e = Fault->TerminateForAgent(r.ctx(), id)) {
      writeError(w, 500, e.text());
      return;
    }
  }
  // The row deletion comes last; NoRows here is what makes an unknown agent a 404.
  if (base::Error e = Registry->DeleteAgent(r.ctx(), id)) {
    writeAgentErr(w, e);
    return;
  }
  audit(r, "agent.delete", id, "");
  w.WriteHeader(204);
}

void Deps::handleReinstallToken(ResponseWriter& w, Req& r) const {
  const std::string id = r.Param("id");
  // A fixed 24-hour lifetime. An unknown agent surfaces as NoRows, which becomes 404.
  base::Result<std::string> token = Registry->CreateReinstallToken(r.ctx(), id, base::time::Hour * 24);
  if (!token) {
    writeAgentErr(w, token.error());
    return;
  }
  audit(r, "agent.reinstall_token", id, "");
  writeJSON(w, 200, tokenReply{*token, kDefaultTokenMinutes});
}

// Checks run in this order: service present, scopes given, scopes non-empty after normalization,
// all scopes known, agent connected, agent registered. Each requested scope is then classified,
// and one collectable scope is enough to send a request.
void Deps::handleRequestSnapshot(ResponseWriter& w, Req& r) const {
  if (!HostLive) {
    writeError(w, 503, "live snapshots not available");
    return;
  }
  const std::string id = r.Param("id");
  snapshotRequest body;
  (void)decodeBody(r, body);  // whatever scopes could be read are used
  // A broken body leaves scopes empty, so it is also answered "scopes required" (see the tests).
  if (body.scopes.empty()) {
    writeError(w, 400, "scopes required");
    return;
  }
  // The tests show normalization trims surrounding spaces and sorts, e.g. ["
  // host.process.owner.read "] becomes ["host.process.owner.read"]. The list can still come out
  // empty, hence the second check.
  const std::vector<std::string> scopes = perm::FromStrings(body.scopes).Sorted();
  if (scopes.empty()) {
    writeError(w, 400, "scopes required");
    return;
  }
  // The first unknown scope in sorted order is the one named in the error.
  for (const std::string& s : scopes) {
    if (!IsHostSnapshotScope(s)) {
      writeError(w, 400, "unknown snapshot scope: " + s);
      return;
    }
  }
  // Connectivity is tested before the registry lookup, so an unknown id that is not connected
  // answers 409, not 404.
  if (!AgentWS || !AgentWS->IsConnected(id)) {
    writeError(w, 409, "agent offline");
    return;
  }
  base::Result<registry::Agent> agent = Registry->Get(r.ctx(), id);
  if (!agent) {
    writeError(w, 404, "agent not found");
    return;
  }
  // A scope is collected if effective, denied if supported but not effective, and unsupported
  // otherwise. Example: effective {basic}, supported {basic, owner}, requested [basic, owner]
  // gives collected and denied, with collectable true.
  const perm::Set effective = perm::FromStrings(agent->Effective);
  const perm::Set supported = perm::FromStrings(agent->Supported);
  std::vector<SnapshotScopeResult> results;
  std::vector<std::string> blocked;
  bool collectable = false, denied = false;
  for (const std::string& s : scopes) {
    if (effective.Has(s)) {
      results.push_back({.Scope = s, .Status = "collected", .Reason = ""});
      collectable = true;
    } else if (supported.Has(s)) {
      results.push_back({.Scope = s, .Status = "denied", .Reason = "permission_denied"});
      blocked.push_back(s);
      denied = true;
    } else {
      results.push_back({.Scope = s, .Status = "unsupported", .Reason = "unsupported"});
    }
  }
  if (collectable) {
    // HostLive receives the scopes as sent in the body, not the normalized list. The push
    // therefore carries the caller's order, as the tests show ("owner.read,basic.read").
    base::Result<protocol::config::SnapshotRequest> req = HostLive->Request(id, body.scopes);
    if (!req) {
      writeError(w, 500, req.error().text());
      return;
    }
    // A request that cannot be queued now reaches the agent when its next session starts.
    (void)AgentWS->PushSnapshotRequest(id, req->RequestID, req->Scopes);
    writeJSON(w, 200, snapshotSent{req->RequestID, std::move(results)});
    return;
  }
  // If any scope was denied, the refusal reason is permission-blocked even when others were
  // unsupported. blocked holds only the denied scopes.
  const char* reason = denied ? opissue::kReasonPermissionBlocked : opissue::kReasonUnsupported;
  opissue::Remediation rem = opissue::Remediate(reason, blocked, agent->Granted, "");
  // The audit detail joins the raw body scopes, so untrimmed text appears there, e.g. "
  // host.process.owner.read ".
  audit(r, "snapshot.denied", id, Join(body.scopes, ","));
  writeJSON(w, 200, snapshotRefused{std::nullopt, std::move(results), std::move(rem)});
}

void Deps::handleGetSnapshot(ResponseWriter& w, Req& r) const {
  if (!HostLive) {
    writeError(w, 503, "live snapshots not available");
    return;
  }
  const std::string id = r.Param("id");
  // Latest reports whether a snapshot is current (Found) and whether a request is outstanding
  // (Pending). The tests show a stored snapshot is no longer Found 61 s later.
  hostlive::LatestResult latest = HostLive->Latest(id);
  snapshotView view{.snapshot = std::nullopt, .pending = latest.Pending, .remediation = std::nullopt};
  if (latest.Found) {
    std::vector<std::string> denied;
    // Only scopes the agent itself reported as "denied" feed the remediation.
    if (latest.Snapshot.Scopes)
      for (const SnapshotScopeResult& s : *latest.Snapshot.Scopes)
        if (s.Status == "denied") denied.push_back(s.Scope);
    if (!denied.empty()) {
      std::vector<std::string> granted;
      // If the agent cannot be read, granted stays empty and the remediation is still built.
      if (base::Result<registry::Agent> a = Registry->Get(r.ctx(), id)) granted = a->Granted;
      view.remediation = opissue::Remediate(opissue::kReasonPermissionBlocked, denied, granted, "");
    }
    // Moved only after the denied scan, which reads from latest.Snapshot.
    view.snapshot = std::move(latest.Snapshot);
  }
  writeJSON(w, 200, view);
}

void Deps::handleListTokens(ResponseWriter& w, Req& r) const {
  base::Result<std::vector<registry::EnrollmentToken>> tokens = Registry->ListEnrollmentTokens(r.ctx());
  if (!tokens) {
    writeError(w, 500, tokens.error().text());
    return;
  }
  writeJSON(w, 200, *tokens);
}

void Deps::handleCreateToken(ResponseWriter& w, Req& r) const {
  tokenRequest body;
  (void)decodeBody(r, body);  // no body, or a broken one, leaves the defaults
  if (body.site_id.empty()) body.site_id = kDefaultSite;
  // For example, ttl_minutes 0 or -3 gives 1440 and ttl_minutes 5 gives 5.
  const int64_t minutes = body.ttl_minutes > 0 ? body.ttl_minutes : kDefaultTokenMinutes;
  // Beyond a century the lifetime would overflow the clock's arithmetic and could come out as an
  // expiry in the past.
  if (minutes > kMaxTokenMinutes) {
    writeError(w, 400, "ttl_minutes out of range");
    return;
  }
  base::Result<std::string> token =
      Registry->CreateEnrollmentToken(r.ctx(), body.site_id, body.note, base::time::Second * (minutes * 60));
  if (!token) {
    // Registry errors here, such as an unknown site, are reported through the site error mapping.
    writeSiteErr(w, token.error());
    return;
  }
  // The audit target is the site, not the token, whose value must not be logged.
  audit(r, "enroll_token.create", body.site_id, body.note);
  writeJSON(w, 200, tokenReply{*token, minutes});
}

void Deps::handleRevokeToken(ResponseWriter& w, Req& r) const {
  const std::string hash = r.Param("token_hash");
  if (base::Error e = Registry->RevokeEnrollmentToken(r.ctx(), hash)) {
    // NoRows covers an unknown hash, an already used token and, per the tests, one already
    // revoked.
    if (NoRows(e)) {
      writeError(w, 404, "token not found or already used");
    } else {
      writeError(w, 500, e.text());
    }
    return;
  }
  audit(r, "enroll_token.revoke", hash, "");
  w.WriteHeader(204);
}

}  // namespace quorvin::servercore::api
