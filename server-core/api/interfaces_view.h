// How old an agent's Wi-Fi state may be before the console shows it as stale. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/time/time.h"

namespace quorvin::servercore::api {

// max(3 × the agent's regular interval, 90 s); an interval of 0 or less counts as 30 s.
base::time::Duration wifiStaleLimit(int64_t regular_seconds);
// No sample, or one further than limit from now in either direction (a clock running ahead).
bool wifiStale(const std::optional<base::time::Time>& sampled_at, base::time::Time now, base::time::Duration limit);

}  // namespace quorvin::servercore::api
