// The degradation detector's rules: which metrics of a monitor it watches, the detector key of
// each, and the band-derived threshold a succeeded round's value is compared with. The detector
// itself runs inside the availability detector's per-monitor pass (degradation_internal.h),
// keeps its state in detector_state and holds nothing in memory between calls. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server-core/baseline/service.h"
#include "server-core/fault/detection.h"

namespace quorvin::servercore::fault {

// The watched metric kinds of a monitor, latency first and loss second; empty when baseline
// detection is off or the kind watches nothing. Loss is watched only while the monitor's own loss
// threshold is exactly 100, as a lower threshold already reports loss as unavailability.
std::vector<std::string> DegradationMetricKinds(const DetectionSettings& settings,
                                                std::string_view kind);

// The detector key of a watched metric kind; empty for other kinds.
std::string_view DegradationDetectorKey(std::string_view metric_kind);

// max(P95 x multiplier, P50 + margin) for the sensitivity word and the metric's unit.
double DegradationThreshold(const baseline::Band& band, std::string_view word,
                            std::string_view metric_kind);

}  // namespace quorvin::servercore::fault
