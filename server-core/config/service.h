// The configuration service: monitor groups, probe targets and egress proxies of each site, the
// serials agents see, and the fault signals a change invalidates. Every change runs in one
// transaction on the store's writer; the terminator's step, config.changed and then
// target.status.changed follow the commit. A plain record filled by the server assembly; it holds
// no lock or cache of its own, so its operations may run from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "server-core/config/detection.h"
#include "server-core/config/games.h"
#include "server-core/config/records.h"
#include "server-core/eventbus/bus.h"
#include "server-core/fault/terminator.h"
#include "server-core/registry/service.h"
#include "server-core/settings/service.h"
#include "server-core/store/db.h"
#include "server-core/store/secret.h"

namespace quorvin::servercore::config {

using base::Context;
using FaultTerminator = fault::FaultTerminator;

struct Service {
  store::DB* db = nullptr;
  registry::Service* reg = nullptr;
  eventbus::Bus* bus = nullptr;        // absent: nothing is published
  FaultTerminator* term = nullptr;     // absent: no signal ends, no detector state is cleared
  settings::Service* set = nullptr;
  const store::SecretBox* box = nullptr;  // seals proxy secrets at rest; needed to store one
  base::time::Clock clock;                // empty: the system clock

  // An operation given a site that has no row fails with site::ErrNotFound and writes nothing.

  // Monitor groups ----------------------------------------------------------------------------

  // The site's default group, created when missing.
  Result<std::string> EnsureDefaultGroup(const Context& ctx, std::string_view site_id) const;
  // Default group first, then by name.
  Result<std::vector<MonitorGroup>> ListGroups(const Context& ctx, std::string_view site_id) const;
  // store::ErrNoRows for a missing group.
  Result<MonitorGroup> GetGroup(const Context& ctx, std::string_view group_id) const;
  Result<std::string> CreateGroup(const Context& ctx, std::string_view site_id, std::string_view name,
                                  bool merge, bool all_agents,
                                  const std::vector<std::string>& agent_group_ids) const;
  // Returns the group's site.
  Result<std::string> UpdateGroup(const Context& ctx, std::string_view group_id, std::string_view name,
                                  bool merge, bool all_agents,
                                  const std::vector<std::string>& agent_group_ids) const;
  // Moves the group's targets to the default group; returns the group's site.
  Result<std::string> DeleteGroup(const Context& ctx, std::string_view group_id) const;
  // Every named agent group must belong to the site unless all_agents is set.
  Error ValidateGroupScope(const Context& ctx, std::string_view site_id, bool all_agents,
                           const std::vector<std::string>& agent_group_ids) const;

  // Probe targets -----------------------------------------------------------------------------

  // Ordered by kind, then target.
  Result<std::vector<ProbeTarget>> ListSiteTargets(const Context& ctx, std::string_view site_id) const;
  // Replaces the site's whole target set. Minted IDs and defaulted groups are written into
  // targets. Callers validate each target first; this checks what needs the database.
  Error SetSiteTargets(const Context& ctx, std::string_view site_id,
                       std::vector<ProbeTarget>& targets) const;

  // Egress proxies ----------------------------------------------------------------------------

  // Ordered by name, secrets in plain.
  Result<std::vector<Proxy>> ListProxies(const Context& ctx, std::string_view site_id) const;
  Result<Proxy> GetProxy(const Context& ctx, std::string_view proxy_id) const;
  // Returns the new proxy's ID.
  Result<std::string> CreateProxy(const Context& ctx, std::string_view site_id, const Proxy& p) const;
  // Rewrites every field from the complete record p; returns the proxy's site.
  Result<std::string> UpdateProxy(const Context& ctx, std::string_view proxy_id, const Proxy& p) const;
  // Refused with ErrProxyInUse while targets pin it; returns the proxy's site.
  Result<std::string> DeleteProxy(const Context& ctx, std::string_view proxy_id) const;

  // Game profiles: every change moves the site's game_config_serial and announces config.changed.

  // Ordered by name, then ID.
  Result<std::vector<GameProfileRec>> GameProfiles(const Context& ctx, std::string_view site_id) const;
  Result<GameProfileRec> GameProfile(const Context& ctx, std::string_view profile_id) const;
  // Validates and normalises p (ErrInvalidGameProfile) and returns it as stored.
  Result<GameProfileRec> CreateGameProfile(const Context& ctx, std::string_view site_id, GameProfileRec p) const;
  Result<GameProfileRec> UpdateGameProfile(const Context& ctx, std::string_view profile_id, GameProfileRec p) const;
  // Returns the profile's site.
  Result<std::string> DeleteGameProfile(const Context& ctx, std::string_view profile_id) const;
  // Whether a presenting process that matches no profile is recorded.
  Result<bool> GameCollection(const Context& ctx, std::string_view site_id) const;
  Error SetGameCollection(const Context& ctx, std::string_view site_id, bool record_unmatched) const;

  // Desired state ------------------------------------------------------------------------------

  // What the agent is to run, read afresh on every call. The result carries proxy secrets in
  // plain for the agent: never log it, whole or in part.
  Result<protocol::config::DesiredState> DesiredStateFor(const Context& ctx, std::string_view agent_id) const;

  // Detection sensitivity and host thresholds: server-side only, so an edit moves no serial; it
  // restarts the monitor's detection (its firing signals end) and announces its status.

  // The defaults for a monitor without stored settings; store::ErrNoRows for a missing one.
  Result<DetectionSettings> GetDetectionSettings(const Context& ctx, std::string_view target_id) const;
  // A preset profile word overrides the round counts; the requested revision is ignored.
  Result<DetectionSettings> UpdateDetectionSettings(const Context& ctx, std::string_view target_id,
                                                    fault::DetectionSettings req) const;
  // For host monitors only.
  Result<HostDetection> GetHostDetection(const Context& ctx, std::string_view target_id) const;
  Result<HostDetection> UpdateHostDetection(const Context& ctx, std::string_view target_id,
                                            const HostDetectionPatch& patch) const;
};

}  // namespace quorvin::servercore::config
