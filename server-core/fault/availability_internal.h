// The availability detector: counts failed and succeeded rounds per monitor and agent across
// telemetry packets, confirms a fault signal after enough failed rounds in a row, records a
// streak that ends before that as a fluctuation, and resolves the signal after enough succeeded
// rounds. The entry point is Service::EvaluateAgentTx (signals.h); these are its steps, shared
// with the tests. Everything runs inside the caller's transaction and keeps no state in memory
// between calls.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server-core/fault/detector_state_internal.h"
#include "server-core/fault/rounds_internal.h"
#include "server-core/fault/signals.h"

namespace quorvin::servercore::fault {

// What one round needs besides the state.
struct roundInput {
  std::string_view agentName;
  const Round& round;
  Time now;
  TxOut& out;
};

// The rounds of one monitor, in time order: availability first, then the degradation checks
// with the availability state after each round.
Error advanceDetector(const Deps& deps, const Context& ctx, store::Tx& tx,
                      std::string_view agent_id, std::string_view site_id, TxOut& out,
                      std::string_view agent_name, std::span<const Round> rounds, Time now);

// Advances st by one round; may confirm or resolve a signal and record a fluctuation.
Error advanceAvailabilityRound(const Deps& deps, const Context& ctx, store::Tx& tx,
                               std::string_view agent_id, std::string_view site_id,
                               detectorState& st, const roundInput& in);

// Opens the availability signal that round confirms and returns its id.
Result<std::string> confirmSignal(const Deps& deps, const Context& ctx, store::Tx& tx,
                                  std::string_view agent_id, std::string_view site_id,
                                  TxOut& out, std::string_view agent_name, const Round& round,
                                  const detectorState& st, Time now);

}  // namespace quorvin::servercore::fault
