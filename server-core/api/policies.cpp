// Notification policies of a site and the policies in effect for a probe target and for the
// site's agent-connectivity alerts.
#include <optional>

#include "server-core/api/api_internal.h"
#include "server-core/notifypolicy/service.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::json::Field;

// A new policy: what the console may set. The id, site, default flag and creation time are the
// service's own.
struct policyBody {
  // Members absent from the body keep these defaults: empty strings, false and zero delays.
  std::string Name;
  std::string ScopeKind;
  std::string ScopeID;
  bool Enabled = false;
  std::string MinSeverity;
  int64_t WarnDelaySec = 0;
  int64_t CriticalDelaySec = 0;
  bool NotifyRecovery = false;
  std::vector<std::string> ChannelIDs;
  static constexpr auto JsonFields() {
    using T = policyBody;
    return base::json::Fields(Field("name", &T::Name), Field("scope_kind", &T::ScopeKind),
                              Field("scope_id", &T::ScopeID), Field("enabled", &T::Enabled),
                              Field("min_severity", &T::MinSeverity), Field("warn_delay_sec", &T::WarnDelaySec),
                              Field("critical_delay_sec", &T::CriticalDelaySec),
                              Field("notify_recovery", &T::NotifyRecovery), Field("channel_ids", &T::ChannelIDs));
  }
};

// Only present members change the policy; null counts as absent. Site and scope never change.
struct policyPatch {
  // Each member stays empty unless the body carries a non-null value, which is what lets apply
  // tell "leave alone" from "set".
  std::optional<std::string> Name;
  std::optional<bool> Enabled;
  std::optional<std::string> MinSeverity;
  std::optional<int64_t> WarnDelaySec;
  std::optional<int64_t> CriticalDelaySec;
  std::optional<bool> NotifyRecovery;
  std::optional<std::vector<std::string>> ChannelIDs;
  static constexpr auto JsonFields() {
    using T = policyPatch;
    return base::json::Fields(Field("name", &T::Name), Field("enabled", &T::Enabled),
                              Field("min_severity", &T::MinSeverity), Field("warn_delay_sec", &T::WarnDelaySec),
                              Field("critical_delay_sec", &T::CriticalDelaySec),
                              Field("notify_recovery", &T::NotifyRecovery), Field("channel_ids", &T::ChannelIDs));
  }
  // Overwrites only the members that were sent. ChannelIDs is replaced as a whole: a stored
  // ["b","c"] patched with ["a"] becomes ["a"], and an empty list clears it.
  void apply(notifypolicy::Policy& p) const {
    if (Name) p.Name = *Name;
    if (Enabled) p.Enabled = *Enabled;
    if (MinSeverity) p.MinSeverity = *MinSeverity;
    if (WarnDelaySec) p.WarnDelaySec = *WarnDelaySec;
    if (CriticalDelaySec) p.CriticalDelaySec = *CriticalDelaySec;
    if (NotifyRecovery) p.NotifyRecovery = *NotifyRecovery;
    if (ChannelIDs) p.ChannelIDs = *ChannelIDs;
  }
};

// The policy of the path, when it belongs to the request's site; otherwise answered.
std::optional<notifypolicy::Policy> ownedPolicy(notifypolicy::Service& svc, ResponseWriter& w, const Req& r) {
  // The service's not-found error and the store's missing-row error both become 404. Any other
  // failure becomes 500 with its text.
  base::Result<notifypolicy::Policy> p = svc.Get(r.ctx(), r.Param("id"));
  if (!p) {
    if (errors::Is(p.error(), notifypolicy::ErrNotFound()) || errors::Is(p.error(), store::ErrNoRows()))
      writeError(w, 404, "notification policy not found");
    else
      writeError(w, 500, p.error().text());
    return std::nullopt;
  }
  // A policy of another site gets the same 404 text as a missing one, so the reply is identical
  // either way.
  if (p->SiteID != siteParam(r)) {
    writeError(w, 404, "notification policy not found");
    return std::nullopt;
  }
  return std::move(*p);
}

}  // namespace

// The path id is the site. EnsureBuiltins runs before List so the listing includes them, and a
// failure of either goes through writeSiteErr.
void Deps::handleListNotificationPolicies(ResponseWriter& w, Req& r) const {
  const std::string site = r.Param("id");
  if (base::Error err = NotifyPolicy->EnsureBuiltins(r.ctx(), site)) return writeSiteErr(w, err);
  base::Result<std::vector<notifypolicy::Policy>> list = NotifyPolicy->List(r.ctx(), site);
  if (!list) return writeSiteErr(w, list.error());
  writeJSON(w, 200, *list);
}

// decodeBody yields an error on failure, and any such error answers 400 before the service is
// called.
void Deps::handleCreateNotificationPolicy(ResponseWriter& w, Req& r) const {
  policyBody body;
  if (decodeBody(r, body)) return writeError(w, 400, "invalid policy body");
  notifypolicy::Policy p{.Name = body.Name,
                         .ScopeKind = body.ScopeKind,
                         .ScopeID = body.ScopeID,
                         .Enabled = body.Enabled,
                         .MinSeverity = body.MinSeverity,
                         .WarnDelaySec = body.WarnDelaySec,
                         .CriticalDelaySec = body.CriticalDelaySec,
                         .NotifyRecovery = body.NotifyRecovery,
                         .ChannelIDs = body.ChannelIDs};
  base::Result<notifypolicy::Policy> stored = NotifyPolicy->Create(r.ctx(), r.Param("id"), std::move(p));
  // Service refusals use 400 as writeSiteErr's fallback status.
  if (!stored) return writeSiteErr(w, stored.error(), 400);
  // The audit detail joins scope kind and id with a colon: kind "k" and id "x" give "k:x".
  audit(r, "notification_policy.create", stored->ID, stored->ScopeKind + ":" + stored->ScopeID);
  writeJSON(w, 200, *stored);
}

// Ownership is checked before the body is decoded, so a missing or foreign policy answers 404 even
// when the body is malformed.
void Deps::handleUpdateNotificationPolicy(ResponseWriter& w, Req& r) const {
  std::optional<notifypolicy::Policy> p = ownedPolicy(*NotifyPolicy, w, r);
  if (!p) return;
  policyPatch patch;
  if (decodeBody(r, patch)) return writeError(w, 400, "invalid policy body");
  patch.apply(*p);
  base::Result<notifypolicy::Policy> stored = NotifyPolicy->Update(r.ctx(), p->ID, *p);
  // Every Update failure answers 400 with the service's text.
  if (!stored) return writeError(w, 400, stored.error().text());
  audit(r, "notification_policy.update", stored->ID, "");
  writeJSON(w, 200, *stored);
}

void Deps::handleDeleteNotificationPolicy(ResponseWriter& w, Req& r) const {
  std::optional<notifypolicy::Policy> p = ownedPolicy(*NotifyPolicy, w, r);
  if (!p) return;
  if (base::Error err = NotifyPolicy->Delete(r.ctx(), p->ID)) {
    // Only ErrUndeletable is reported as a client error; every other delete failure is 500.
    if (errors::Is(err, notifypolicy::ErrUndeletable())) return writeError(w, 400, err.text());
    return writeError(w, 500, err.text());
  }
  audit(r, "notification_policy.delete", p->ID, "");
  writeJSON(w, 200, OKReply{});
}

void Deps::handleEffectiveNotificationPolicy(ResponseWriter& w, Req& r) const {
  // The path id names a probe target here, not a site; a missing row becomes 404.
  base::Result<notifypolicy::Effective> eff = NotifyPolicy->ResolveForTarget(r.ctx(), r.Param("id"));
  if (!eff) {
    if (errors::Is(eff.error(), store::ErrNoRows())) return writeError(w, 404, "target not found");
    return writeError(w, 500, eff.error().text());
  }
  writeJSON(w, 200, *eff);
}

void Deps::handleAgentConnectivityNotificationPolicy(ResponseWriter& w, Req& r) const {
  // siteFound answers the request itself when the site does not exist, so this handler only
  // returns.
  if (!siteFound(w, r, r.Param("id"))) return;
  base::Result<notifypolicy::Effective> eff = NotifyPolicy->Resolve(r.ctx(), r.Param("id"), "", true);
  // Once the site is known to exist, any resolution failure is 500.
  if (!eff) return writeError(w, 500, eff.error().text());
  writeJSON(w, 200, *eff);
}

}  // namespace quorvin::servercore::api
