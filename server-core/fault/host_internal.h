// The host-resource detector's steps, shared with the tests: per host monitor, agent and
// detector key it counts rounds at or above the threshold with a Streak, confirms a warning
// signal after the round's FailRounds, holds both counts while a value sits between the recovery
// level and the threshold, and ends the signal after RecoverRounds clear rounds. Disk signals of
// a mount missing from two disk reports in a row end as "subject_gone". Everything runs inside
// the caller's transaction and keeps no state in memory between calls.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "server-core/fault/detector_state_internal.h"
#include "server-core/fault/host.h"
#include "server-core/fault/signals.h"

namespace quorvin::servercore::fault {

// What one round needs besides the state.
struct hostInput {
  std::string_view agentName;
  const HostRound& round;
  Time now;
  TxOut& out;
};

// The rounds of one monitor and detector key, in time order, against the stored state.
Error advanceHostDetector(const Deps& deps, const Context& ctx, store::Tx& tx,
                          std::string_view agent_id, std::string_view site_id, TxOut& out,
                          std::string_view agent_name, std::span<const HostRound> rounds,
                          Time now);

// Advances st by one round; may confirm or resolve a signal and record a fluctuation.
Error advanceHostRound(const Deps& deps, const Context& ctx, store::Tx& tx,
                       std::string_view agent_id, std::string_view site_id, detectorState& st,
                       const hostInput& in);

// Opens the host signal that the round confirms and returns its id.
Result<std::string> confirmHostSignal(const Deps& deps, const Context& ctx, store::Tx& tx,
                                      std::string_view agent_id, std::string_view site_id,
                                      TxOut& out, std::string_view agent_name,
                                      const HostRound& round, const detectorState& st, Time now);

// After a packet that carried disk data for the monitor: counts a miss for every firing disk
// signal whose mount is not in present, ends those missing for the second time in a row as
// "subject_gone" (deleting their state row), and forgets the misses of mounts reported again.
// Returns how many signals it ended.
Result<int64_t> resolveVanishedMounts(const Deps& deps, const Context& ctx, store::Tx& tx,
                                      std::string_view agent_id, std::string_view target_id,
                                      const std::set<std::string>& present, Time now, TxOut& out);

}  // namespace quorvin::servercore::fault
