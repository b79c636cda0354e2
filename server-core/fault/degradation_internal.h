// The degradation detector's steps, shared with the tests: compares each succeeded round's
// latency (and, for ICMP monitors, its packet loss) with the baseline band learned for the
// monitor and opens an informational signal when the value stays above the threshold of
// degradation.h for several rounds in a row. A check set belongs to the one evaluation that
// loaded it and runs on its transaction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/baseline/service.h"
#include "server-core/fault/degradation.h"
#include "server-core/fault/detector_state_internal.h"
#include "server-core/fault/rounds_internal.h"
#include "server-core/fault/signals.h"

namespace quorvin::servercore::fault {

// One watched metric of one monitor.
struct degCheck {
  std::string key;  // detector key
  std::string metricKind;
  detectorState st;
};

// One check per watched metric kind, each with an empty state.
std::vector<degCheck> degradationChecks(const DetectionSettings& settings, std::string_view kind);

// The checks of last's monitor for the agent with their stored states; a state stored under
// another configuration serial or settings revision loses its streak.
Result<std::vector<degCheck>> loadCheckStates(const Context& ctx, store::Tx& tx,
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
Error advanceDegradation(const Deps& deps, const Context& ctx, store::Tx& tx, degCheck& check,
                         std::string_view agent_id, std::string_view site_id,
                         const degInput& in);

// Opens the degradation signal that the round confirms and returns its id.
Result<std::string> confirmDegradation(const Deps& deps, const Context& ctx, store::Tx& tx,
                                       std::string_view agent_id, std::string_view site_id,
                                       TxOut& out, double value, double threshold,
                                       std::string_view agent_name, const degCheck& check,
                                       const Round& round, const baseline::Band& band, Time now);

// Stores every check under last's configuration serial and settings revision.
Error saveDegradationChecks(const Context& ctx, store::Tx& tx, std::string_view target_id,
                            std::string_view agent_id, const std::vector<degCheck>& checks,
                            const Round& last, Time now);

// The checks of last's monitor wrapped for the availability pass (the default of
// EvaluationHooks::LoadDegradationChecks); null when the monitor watches nothing.
Result<std::unique_ptr<DegradationChecks>> LoadDegradationChecks(
    const Deps& deps, const Context& ctx, store::Tx& tx, std::string_view agent_id,
    std::string_view site_id, std::string_view agent_name, const Round& last, TxOut& out,
    Time now);

}  // namespace quorvin::servercore::fault
