// The permission catalogue and one agent's permission view.
#include <algorithm>

#include "protocol/permission/permission.h"
#include "server-core/api/api_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/registry/service.h"

namespace quorvin::servercore::api {

namespace {

namespace perm = protocol::permission;
using base::json::Field;
using base::json::kOmitEmpty;

// One catalogue row. requires and implies are left out of the JSON when empty. default is true
// when the ID is in the standalone default set.
struct permissionCatalogEntry {
  std::string ID;
  std::string Requires;
  std::vector<std::string> Implies;
  bool Default = false;
  static constexpr auto JsonFields() {
    using T = permissionCatalogEntry;
    return base::json::Fields(Field("id", &T::ID), Field("requires", &T::Requires, kOmitEmpty),
                              Field("implies", &T::Implies, kOmitEmpty), Field("default", &T::Default));
  }
};

struct permissionBundle {
  std::string ID;
  std::vector<std::string> Permissions;
  static constexpr auto JsonFields() {
    using T = permissionBundle;
    return base::json::Fields(Field("id", &T::ID), Field("permissions", &T::Permissions));
  }
};

struct permissionCatalogResponse {
  std::vector<permissionCatalogEntry> Permissions;
  std::vector<permissionBundle> Bundles;
  static constexpr auto JsonFields() {
    using T = permissionCatalogResponse;
    return base::json::Fields(Field("permissions", &T::Permissions), Field("bundles", &T::Bundles));
  }
};

// One row of an agent's view. permissions_env is filled only for catalogue IDs that are not
// granted. unsupported_reason is filled only for unsupported IDs that have a recorded reason.
struct agentPermission {
  std::string ID;
  bool Granted = false;
  bool Supported = false;
  bool Effective = false;
  std::string Requires;
  std::string PermissionsEnv;
  std::string UnsupportedReason;
  static constexpr auto JsonFields() {
    using T = agentPermission;
    return base::json::Fields(Field("id", &T::ID), Field("granted", &T::Granted), Field("supported", &T::Supported),
                              Field("effective", &T::Effective), Field("requires", &T::Requires, kOmitEmpty),
                              Field("permissions_env", &T::PermissionsEnv, kOmitEmpty),
                              Field("unsupported_reason", &T::UnsupportedReason, kOmitEmpty));
  }
};

struct agentPermissionsResponse {
  std::string AgentID;
  std::string PolicySource;
  std::string PolicyHash;
  std::vector<agentPermission> Permissions;
  static constexpr auto JsonFields() {
    using T = agentPermissionsResponse;
    return base::json::Fields(Field("agent_id", &T::AgentID), Field("policy_source", &T::PolicySource),
                              Field("policy_hash", &T::PolicyHash), Field("permissions", &T::Permissions));
  }
};

// The one direct requirement of a catalogue permission; "" for none or an unknown ID.
std::string RequiresOf(const std::string& id) {
  // When Dependencies lists several IDs, only the first is reported.
  std::vector<perm::ID> deps = perm::Dependencies(id);
  return deps.empty() ? std::string() : deps.front();
}

// A linear search of the full catalogue; it is called once for each ungranted ID in the agent
// view.
bool InCatalogue(const std::string& id) {
  const std::vector<perm::ID>& all = perm::All();
  return std::find(all.begin(), all.end(), id) != all.end();
}

}  // namespace

// Needs no registry or settings. For each ID, implies is the sorted closure of that ID alone with
// the ID itself removed. Bundles list their sets in sorted order.
void Deps::handlePermissionCatalog(ResponseWriter& w, Req&) const {
  const perm::Set defaults = perm::DefaultStandalone();
  permissionCatalogResponse resp;
  for (const perm::ID& id : perm::All()) {
    permissionCatalogEntry e{.ID = id, .Requires = RequiresOf(id), .Default = defaults.Has(id)};
    for (const perm::ID& implied : perm::Closure(perm::NewSet({id})).Sorted())
      if (implied != id) e.Implies.push_back(implied);
    resp.Permissions.push_back(std::move(e));
  }
  for (const perm::Bundle& b : perm::Bundles()) resp.Bundles.push_back({b.ID, b.Set.Sorted()});
  writeJSON(w, 200, resp);
}

// A missing registry and a failed lookup both give 404. The rows are the catalogue plus every ID
// the agent reports as supported, granted, effective or with a reason. This means IDs outside the
// catalogue still appear, listed in sorted order.
void Deps::handleAgentPermissions(ResponseWriter& w, Req& r) const {
  base::Result<registry::Agent> agent =
      Registry ? Registry->Get(r.ctx(), r.Param("id")) : base::Result<registry::Agent>(base::errors::New("no registry"));
  if (!agent) {
    writeError(w, 404, "agent not found");
    return;
  }
  const perm::Set supported = perm::FromStrings(agent->Supported);
  const perm::Set granted = perm::FromStrings(agent->Granted);
  const perm::Set effective = perm::FromStrings(agent->Effective);
  perm::Set shown;
  for (const perm::ID& id : perm::All()) shown.Add(id);
  for (const perm::Set* s : {&supported, &granted, &effective})
    for (const perm::ID& id : *s) shown.Add(id);
  for (const auto& [id, reason] : agent->UnsupportedReasons) shown.Add(id);

  // Sorted once here and passed to Remediate for every ungranted row.
  const std::vector<std::string> granted_list = granted.Sorted();
  agentPermissionsResponse resp{.AgentID = agent->ID, .PolicySource = agent->PolicySource, .PolicyHash = agent->PolicyHash};
  for (const perm::ID& id : shown.Sorted()) {
    agentPermission p{.ID = id,
                      .Granted = granted.Has(id),
                      .Supported = supported.Has(id),
                      .Effective = effective.Has(id),
                      .Requires = RequiresOf(id)};
    // IDs outside the catalogue get no permissions_env suggestion.
    if (!p.Granted && InCatalogue(id))
      p.PermissionsEnv = opissue::Remediate(opissue::kReasonPermissionBlocked, {id}, granted_list, "").PermissionsEnv;
    if (!p.Supported)
      if (auto it = agent->UnsupportedReasons.find(id); it != agent->UnsupportedReasons.end())
        p.UnsupportedReason = it->second;
    resp.Permissions.push_back(std::move(p));
  }
  writeJSON(w, 200, resp);
}

}  // namespace quorvin::servercore::api
