// The degradation detector: compares each succeeded round's latency (and, for ICMP monitors, its
// packet loss) with the baseline band learned for the monitor and opens an informational signal
// when the value stays above a band-derived threshold for several rounds in a row. It runs inside
// the availability detector's per-monitor pass, keeps its state in detector_state and holds
// nothing in memory between calls; a check set belongs to the one evaluation that loaded it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/baseline/service.h"
#include "server-core/fault/detector_state.h"
#include "server-core/fault/rounds.h"
#include "server-core/fault/signals.h"

namespace quorvin::servercore::fault {

// One watched metric of one monitor.
struct degCheck {
  std::string key;  // detector key
  std::string metricKind;
  detectorState st;
};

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

// One check per watched metric kind, each with an empty state.
std::vector<degCheck> degradationChecks(const DetectionSettings& settings, std::string_view kind);

// The checks of last's monitor for the agent with their stored states; a state stored under
// another configuration serial or settings revision loses its streak.
Result<std::vector<degCheck>> loadDegradationChecks(const Context& ctx, store::Tx& tx,
                                                    std::string_view target_id,
                                                    std::string_view agent_id, const Round& last);

// What one round needs besides the check.
struct degInput {
  std::string_view agentName;
  const Round& round;
  bool availFailing;  // a failed round in the availability streak or a firing availability signal
  bool availFiring;   // a firing availability signal
  Time now;
  TxOut& out;
};

// Advances check by one round, after the availability state has taken the same round.
Error advanceDegradation(const Context& ctx, store::Tx& tx, Service& svc, degCheck& check,
                         std::string_view agent_id, std::string_view site_id,
                         const degInput& in);

// Opens the degradation signal that the round confirms and returns its id.
Result<std::string> confirmDegradation(const Context& ctx, store::Tx& tx, Service& svc,
                                       std::string_view agent_id, std::string_view site_id,
                                       TxOut& out, double value, double threshold,
                                       std::string_view agent_name, const degCheck& check,
                                       const Round& round, const baseline::Band& band, Time now);

// Stores every check under last's configuration serial and settings revision.
Error saveDegradationChecks(const Context& ctx, store::Tx& tx, std::string_view target_id,
                            std::string_view agent_id, const std::vector<degCheck>& checks,
                            const Round& last, Time now);

// The checks of last's monitor wrapped for the availability pass (EvaluationHooks::
// LoadDegradationChecks); null when the monitor watches nothing.
Result<std::unique_ptr<DegradationChecks>> LoadDegradationChecks(
    const Context& ctx, store::Tx& tx, Service& svc, std::string_view agent_id,
    std::string_view site_id, std::string_view agent_name, const Round& last, TxOut& out,
    Time now);

}  // namespace quorvin::servercore::fault
