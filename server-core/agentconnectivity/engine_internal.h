// The engine's reading of the registry, shared with its tests. Runs on the caller's thread
// through the database's reader pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server-core/agentconnectivity/engine.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::agentconnectivity {

// One agent as the engine reads it from the registry.
struct agentRow {
  std::string id;
  std::string siteID;
  std::string displayName;
  std::string hostname;
  std::optional<Time> lastSeenAt;
  std::optional<Time> firstConnAt;
  bool muted = false;
  std::string disconnKind;

  // Display name, else hostname, else id.
  std::string label() const;
};

// Every agent that is not revoked, in the table's order.
Result<std::vector<agentRow>> loadAgents(const Context& ctx, store::DB& db);

}  // namespace quorvin::servercore::agentconnectivity
