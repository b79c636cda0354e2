// Probe targets, agent groups and monitor groups of a site, with the scope follow-up that every
// change of them needs once it has committed.
#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/api/validate.h"
#include "server-core/config/service.h"
#include "server-core/eventbus/events.h"
#include "server-core/fault/signals.h"
#include "server-core/opissue/service.h"
#include "server-core/registry/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::json::Field;
using base::json::kOmitEmpty;

// A prediction warning, or the failure of a follow-up step after a change that is already in
// effect (status "follow_up_failed" and a message).
struct replyWarning {
  // The warning's own fields are embedded at the top level, with message added only when it is
  // set.
  opissue::SaveWarning warning;
  std::string message;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Embed(&replyWarning::warning),
                              Field("message", &replyWarning::message, kOmitEmpty));
  }
};

struct okWarnings {
  bool ok = true;
  std::vector<replyWarning> warnings;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("ok", &okWarnings::ok), Field("warnings", &okWarnings::warnings));
  }
};

struct idReply {
  std::string id;
  static constexpr auto JsonFields() { return base::json::Fields(Field("id", &idReply::id)); }
};

struct nameBody {
  std::string name;
  std::vector<std::string> agent_ids;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("name", &nameBody::name), Field("agent_ids", &nameBody::agent_ids));
  }
};

struct targetsBody {
  std::vector<config::ProbeTarget> targets;
  static constexpr auto JsonFields() { return base::json::Fields(Field("targets", &targetsBody::targets)); }
};

struct monitorGroupBody {
  std::string name;
  bool merge_enabled = false;
  bool all_agents = false;
  std::vector<std::string> agent_group_ids;
  static constexpr auto JsonFields() {
    using T = monitorGroupBody;
    return base::json::Fields(Field("name", &T::name), Field("merge_enabled", &T::merge_enabled),
                              Field("all_agents", &T::all_agents), Field("agent_group_ids", &T::agent_group_ids));
  }
};

// The trimmed group name, or nothing (after answering 400) when it is empty or too long.
std::optional<std::string> groupName(ResponseWriter& w, std::string_view raw) {
  std::string name(base::text::TrimSpace(raw));
  if (name.empty() || base::text::RuneCount(name) > 128) {
    writeError(w, 400, "group name is required (max 128)");
    return std::nullopt;
  }
  return name;
}

bool NoRows(const base::Error& e) { return errors::Is(e, store::ErrNoRows()); }

}  // namespace

// Without OpIssue there is nothing to follow up, so the result is no warnings. The three steps run
// in order and the first error stops the rest. The prediction's warnings are returned only when
// the host-monitor pass after it also succeeds.
base::Result<std::vector<opissue::SaveWarning>> Deps::reconcileScope(const base::Context& ctx,
                                                                     std::string_view site_id) const {
  if (!OpIssue) return std::vector<opissue::SaveWarning>{};
  if (base::Error e = OpIssue->ReconcileScope(ctx, site_id)) return e;
  base::Result<std::vector<opissue::SaveWarning>> warnings = OpIssue->PredictProbeMonitors(ctx, site_id);
  if (!warnings) return warnings.error();
  if (base::Error e = OpIssue->ReevaluateHostMonitorsForSite(ctx, site_id)) return e;
  return warnings;
}

namespace {

// The follow-up of a committed change of the site's targets or groups: the out-of-scope fault
// signals end, then the monitor status follows the new scope. The change is in effect whatever
// happens here, so a failing step is logged and reported as a warning instead of an error.
std::vector<replyWarning> scopeFollowUp(const Deps& d, const Req& r, std::string_view site_id) {
  std::vector<replyWarning> out;
  base::Error err;
  if (d.Fault) err = d.Fault->ResolveOutOfScope(r.ctx(), site_id);
  if (!err) {
    base::Result<std::vector<opissue::SaveWarning>> predicted = d.reconcileScope(r.ctx(), site_id);
    if (predicted) {
      for (opissue::SaveWarning& w : *predicted) out.push_back({std::move(w), ""});
      return out;
    }
    err = predicted.error();
  }
  base::log::Printf("api: scope follow-up for site {} failed after the change was saved: {}", site_id, err.text());
  replyWarning failed;
  failed.warning.Status = "follow_up_failed";
  failed.message = "saved, but updating monitor status failed: " + err.text();
  out.push_back(std::move(failed));
  return out;
}

void publishConfigChanged(const Deps& d, const std::string& site_id) {
  // Nothing is published when no bus is wired.
  if (d.Bus) d.Bus->Publish(eventbus::kTopicConfigChanged, eventbus::ConfigChanged{site_id});
}

// 204 after a deletion whose follow-up went through; 200 with the warnings when it did not.
void writeDeleted(ResponseWriter& w, std::vector<replyWarning> warnings) {
  // 204 has no body; with warnings the reply is 200 so that they can be sent.
  if (warnings.empty()) {
    w.WriteHeader(204);
    return;
  }
  writeJSON(w, 200, okWarnings{true, std::move(warnings)});
}

void writeUpdated(ResponseWriter& w, std::vector<replyWarning> warnings) {
  if (warnings.empty()) {
    writeJSON(w, 200, OKReply{});
    return;
  }
  writeJSON(w, 200, okWarnings{true, std::move(warnings)});
}

// Only follow-up failures make a group change answer with warnings; predictions are for targets.
std::vector<replyWarning> failuresOnly(std::vector<replyWarning> all) {
  std::vector<replyWarning> out;
  // Only the follow_up_failed entry carries a message, so group changes drop prediction warnings.
  for (replyWarning& w : all)
    if (!w.message.empty()) out.push_back(std::move(w));
  return out;
}

}  // namespace

void Deps::handleListTargets(ResponseWriter& w, Req& r) const {
  if (!Config) {
    writeError(w, 503, "configuration not available");
    return;
  }
  base::Result<std::vector<config::ProbeTarget>> targets = Config->ListSiteTargets(r.ctx(), r.Param("id"));
  if (!targets) {
    writeSiteErr(w, targets.error());
    return;
  }
  writeJSON(w, 200, *targets);
}

// The body is decoded and every target validated before anything is written, so one bad target
// refuses the whole list. The follow-up runs before the audit, and its warnings, predictions
// included, go into the reply.
void Deps::handleSetTargets(ResponseWriter& w, Req& r) const {
  if (!Config) {
    writeError(w, 503, "configuration not available");
    return;
  }
  const std::string site = r.Param("id");
  targetsBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  std::vector<config::ProbeTarget>& targets = body.targets;
  for (config::ProbeTarget& t : targets) {
    if (base::Error e = validateTarget(t)) {
      // A target without a name is reported by its address.
      const std::string& label = t.Name.empty() ? t.Target : t.Name;
      writeError(w, 400, "monitor " + base::text::Quote(label) + ": " + e.text());
      return;
    }
  }
  if (base::Error e = Config->SetSiteTargets(r.ctx(), site, targets)) {
    // A duplicate id or an unusable proxy is the caller's mistake and gets 400; other errors are
    // passed to writeSiteErr with 500.
    const bool bad = errors::Is(e, config::ErrDuplicateTargetID()) || errors::Is(e, config::ErrInvalidTargetProxy());
    writeSiteErr(w, e, bad ? 400 : 500);
    return;
  }
  okWarnings reply{true, scopeFollowUp(*this, r, site)};
  // The detail is the count, for example "3 targets".
  audit(r, "monitoring.set_targets", site, std::to_string(targets.size()) + " targets");
  writeJSON(w, 200, reply);
}

void Deps::handleListAgentGroups(ResponseWriter& w, Req& r) const {
  base::Result<std::vector<registry::AgentGroup>> groups = Registry->ListGroups(r.ctx(), r.Param("id"));
  if (!groups) {
    writeSiteErr(w, groups.error());
    return;
  }
  writeJSON(w, 200, *groups);
}

// Creating an agent group runs no scope follow-up and publishes nothing.
void Deps::handleCreateAgentGroup(ResponseWriter& w, Req& r) const {
  const std::string site = r.Param("id");
  nameBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  std::optional<std::string> name = groupName(w, body.name);
  if (!name) return;
  base::Result<std::string> id = Registry->CreateGroup(r.ctx(), site, *name);
  if (!id) {
    writeSiteErr(w, id.error());
    return;
  }
  audit(r, "agent_group.create", site, *name);
  writeJSON(w, 200, idReply{*id});
}

void Deps::handleUpdateAgentGroup(ResponseWriter& w, Req& r) const {
  // The path id here is the group's; UpdateGroup returns the site, which the publish and follow-up
  // need.
  const std::string id = r.Param("id");
  nameBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  std::optional<std::string> name = groupName(w, body.name);
  if (!name) return;
  base::Result<std::string> site = Registry->UpdateGroup(r.ctx(), id, *name, body.agent_ids);
  if (!site) {
    // A missing group is a 404; other errors return their text with 500.
    writeError(w, NoRows(site.error()) ? 404 : 500, NoRows(site.error()) ? "group not found" : site.error().text());
    return;
  }
  // The agents get their new desired state whatever the follow-up does.
  publishConfigChanged(*this, *site);
  std::vector<replyWarning> failed = failuresOnly(scopeFollowUp(*this, r, *site));
  audit(r, "agent_group.update", id, *name);
  writeUpdated(w, std::move(failed));
}

void Deps::handleDeleteAgentGroup(ResponseWriter& w, Req& r) const {
  const std::string id = r.Param("id");
  // As in the update, the site comes back from the deletion and drives the publish and the
  // follow-up.
  base::Result<std::string> site = Registry->DeleteGroup(r.ctx(), id);
  if (!site) {
    writeError(w, NoRows(site.error()) ? 404 : 500, NoRows(site.error()) ? "group not found" : site.error().text());
    return;
  }
  publishConfigChanged(*this, *site);
  std::vector<replyWarning> failed = failuresOnly(scopeFollowUp(*this, r, *site));
  audit(r, "agent_group.delete", id, "");
  writeDeleted(w, std::move(failed));
}

void Deps::handleListMonitorGroups(ResponseWriter& w, Req& r) const {
  if (!Config) {
    writeError(w, 503, "configuration not available");
    return;
  }
  base::Result<std::vector<config::MonitorGroup>> groups = Config->ListGroups(r.ctx(), r.Param("id"));
  if (!groups) {
    writeSiteErr(w, groups.error());
    return;
  }
  writeJSON(w, 200, *groups);
}

void Deps::handleCreateMonitorGroup(ResponseWriter& w, Req& r) const {
  if (!Config) {
    writeError(w, 503, "configuration not available");
    return;
  }
  const std::string site = r.Param("id");
  monitorGroupBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  std::optional<std::string> name = groupName(w, body.name);
  if (!name) return;
  base::Result<std::string> id =
      Config->CreateGroup(r.ctx(), site, *name, body.merge_enabled, body.all_agents, body.agent_group_ids);
  if (!id) {
    // Creation errors default to 400 here, unlike the 500 used elsewhere.
    writeSiteErr(w, id.error(), 400);
    return;
  }
  audit(r, "monitor_group.create", site, *name);
  writeJSON(w, 200, idReply{*id});
}

namespace {

// The monitor group of the path when it belongs to the request's site; otherwise answers 404.
std::optional<config::MonitorGroup> ownedGroup(const config::Service& cfg, ResponseWriter& w, const Req& r) {
  base::Result<config::MonitorGroup> g = cfg.GetGroup(r.ctx(), r.Param("id"));
  if (!g || g->SiteID != siteParam(r)) {
    writeError(w, 404, "monitor group not found");
    return std::nullopt;
  }
  return *g;
}

}  // namespace

void Deps::handleUpdateMonitorGroup(ResponseWriter& w, Req& r) const {
  if (!Config) {
    writeError(w, 503, "configuration not available");
    return;
  }
  std::optional<config::MonitorGroup> group = ownedGroup(*Config, w, r);
  if (!group) return;
  monitorGroupBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  std::optional<std::string> name = groupName(w, body.name);
  if (!name) return;
  // The scope is validated before the update, and its error text goes back as the 400 message.
  if (base::Error e = Config->ValidateGroupScope(r.ctx(), group->SiteID, body.all_agents, body.agent_group_ids)) {
    writeError(w, 400, e.text());
    return;
  }
  base::Result<std::string> site =
      Config->UpdateGroup(r.ctx(), group->ID, *name, body.merge_enabled, body.all_agents, body.agent_group_ids);
  // Every update failure is answered with 400 and the error's text.
  if (!site) {
    writeError(w, 400, site.error().text());
    return;
  }
  std::vector<replyWarning> failed = failuresOnly(scopeFollowUp(*this, r, *site));
  audit(r, "monitor_group.update", group->ID, *name);
  writeUpdated(w, std::move(failed));
}

void Deps::handleDeleteMonitorGroup(ResponseWriter& w, Req& r) const {
  if (!Config) {
    writeError(w, 503, "configuration not available");
    return;
  }
  std::optional<config::MonitorGroup> group = ownedGroup(*Config, w, r);
  if (!group) return;
  base::Result<std::string> site = Config->DeleteGroup(r.ctx(), group->ID);
  if (!site) {
    // Only the default-group refusal is the caller's mistake; any other failure is 500.
    if (errors::Is(site.error(), config::ErrDefaultGroupUndeletable())) {
      writeError(w, 400, "the default monitor group cannot be deleted");
    } else {
      writeError(w, 500, site.error().text());
    }
    return;
  }
  std::vector<replyWarning> failed = failuresOnly(scopeFollowUp(*this, r, *site));
  audit(r, "monitor_group.delete", group->ID, "");
  writeDeleted(w, std::move(failed));
}

}  // namespace quorvin::servercore::api
