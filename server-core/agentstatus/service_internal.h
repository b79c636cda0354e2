// The pure rules of the agent status view, shared with its tests. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/agentstatus/service.h"

namespace quorvin::servercore::agentstatus {

// The resource snapshot of an agent's newest points; parts older than cutoff are stale.
Resources buildResources(const std::vector<metrics::Point>& points, Time cutoff);

// The decimal value of attrs[key], 0 when it is missing or not a number.
int64_t atoiOr(const std::map<std::string, std::string>& attrs, std::string_view key);

}  // namespace quorvin::servercore::agentstatus
