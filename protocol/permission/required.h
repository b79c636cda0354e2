// Which permissions a monitor or a host metric needs. Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/config/config.h"
#include "protocol/permission/permission.h"

namespace quorvin::protocol::permission {

// The IDs a monitor needs, by its kind (exact comparison); HTTP monitors whose request is not
// basic (another method, a body, or a header outside the basic four) also need
// "probe.http.extended". Empty for other kinds.
std::vector<ID> RequiredForTarget(const config::ProbeTarget& target);

// Whether a basic HTTP monitor may send this header: user-agent, accept, accept-language,
// cache-control, after trimming, in any case.
bool BasicHTTPHeaderAllowed(std::string_view name);

// The ID that gates a host metric, as a list of one, or empty.
std::vector<ID> RequiredForHostMetric(std::string_view metric);

}  // namespace quorvin::protocol::permission
