// The pieces BuildRounds is made of, shared with the detectors and the tests. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "server-core/fault/rounds.h"

namespace quorvin::servercore::fault {

// The metric kinds whose finite values a round keeps in Latencies.
const std::set<std::string, std::less<>>& latencyMetricKinds();

// The kind's error-class metric ("" for none), comparator and default layer; all empty for a
// kind without rounds.
std::string_view reasonMetricKind(std::string_view kind);
std::string_view comparatorFor(std::string_view kind);
std::string_view builtinLayer(std::string_view kind);
// The loss threshold of the settings for icmp and gateway, 1 otherwise.
double thresholdFor(std::string_view kind, const DetectionSettings& settings);

// The UTC instant of a Unix second.
Time timeFromUnix(int64_t seconds);

}  // namespace quorvin::servercore::fault
