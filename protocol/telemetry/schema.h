// The telemetry schema version spoken on the agent link, its check, and which metric names belong
// to which probe kind. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::protocol::telemetry {

// Carried by Packet, Hello and EnrollRequest.
inline constexpr int64_t kSchemaVersion = 5;

// Success for kSchemaVersion; any other version fails with a plain error naming both versions
// (callers only test that it failed).
base::Error ValidateSchema(int64_t version);

// Whether metrics named `metric` belong to monitors of probe kind `kind`. Exact, case-sensitive
// prefix rules; an unknown or empty kind accepts nothing.
bool MetricAllowedForProbeKind(std::string_view kind, std::string_view metric);

}  // namespace quorvin::protocol::telemetry
