// The pieces of the runnability evaluation shared with its tests: required permission sets, the
// classification of one monitor on one agent and the guarded prediction write. Pure functions
// apart from those taking a Querier, which run inside the caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/permission/permission.h"
#include "server-core/opissue/service.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::opissue {

struct scopedAgent {
  std::string id;
  std::string name;  // display name, else hostname, else ID
  protocol::permission::Set effective, granted, supported;
  std::string policyHash;
};

struct Classification {
  std::string status;
  std::vector<std::string> missing;  // catalogue order; empty for "active"
};

// Members of a not in b, in catalogue order.
std::vector<std::string> diff(const protocol::permission::Set& a, const protocol::permission::Set& b);
// The list without repeats, in catalogue order.
std::vector<std::string> setStrings(const std::vector<std::string>& list);
Classification classifyMonitor(const protocol::permission::Set& required, const protocol::permission::Set& effective,
                               const protocol::permission::Set& granted, const protocol::permission::Set& supported);
// The closure of what a probe monitor of kind with the stored params needs; params that do not
// decode count as empty.
protocol::permission::Set probeRequired(std::string_view kind, std::string_view params);
// The closure of the permissions of the host monitor's enabled checks (defaults without settings).
Result<protocol::permission::Set> hostRequired(const Context& ctx, store::Querier& tx, std::string_view monitor_id);
// The site's agents, not revoked, whose groups put the monitor in their scope.
Result<std::vector<scopedAgent>> scopedAgents(const Context& ctx, store::Querier& tx, std::string_view site_id,
                                              std::string_view monitor_id);
// Writes a prediction unless the pair holds a reported row of the same or a newer serial, or a
// predicted row of a newer one; true when a row was written.
Result<bool> upsertPredictedStatus(const Context& ctx, store::Querier& tx, std::string_view agent_id,
                                   std::string_view monitor_id, const Classification& c, std::string_view policy_hash,
                                   int64_t config_version, int64_t target_serial, Time now);

}  // namespace quorvin::servercore::opissue
