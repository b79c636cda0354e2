// The availability detector: counts failed and succeeded rounds per monitor and agent across
// telemetry packets, confirms a fault signal after enough failed rounds in a row, records a
// streak that ends before that as a fluctuation, and resolves the signal after enough succeeded
// rounds. The entry point is Service::EvaluateAgentTx (signals.h); everything runs inside the
// caller's transaction and keeps no state in memory between calls.
#pragma once

#include <string>
#include <string_view>

#include "server-core/fault/detector_state.h"
#include "server-core/fault/rounds.h"
#include "server-core/fault/signals.h"

namespace quorvin::servercore::fault {

// What one round needs besides the state.
struct roundInput {
  std::string_view agentName;
  const Round& round;
  Time now;
  TxOut& out;
};

// Advances st by one round; may confirm or resolve a signal and record a fluctuation.
Error advanceAvailabilityRound(const Context& ctx, store::Tx& tx, Service& svc,
                               std::string_view agent_id, std::string_view site_id,
                               detectorState& st, const roundInput& in);

// Opens the availability signal that round confirms and returns its id.
Result<std::string> confirmSignal(const Context& ctx, store::Tx& tx, Service& svc,
                                  std::string_view agent_id, std::string_view site_id,
                                  TxOut& out, std::string_view agent_name, const Round& round,
                                  const detectorState& st, Time now);

}  // namespace quorvin::servercore::fault
