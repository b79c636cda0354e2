// The in-memory form of one detector_state row: the streak and recovery counters a detector keeps
// per monitor, agent and detector key across telemetry packets, and its loading and saving inside
// the caller's transaction. A plain value owned by the evaluation that loaded it; not shared
// between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/store/pool.h"

#include "server-core/fault/records.h"

namespace quorvin::servercore::fault {

struct detectorState {
  bool exists = false;  // a row was read
  int64_t configSerial = 0;
  int64_t detectionRev = 0;
  int64_t failRounds = 0;  // failed rounds in a row
  int64_t okRounds = 0;    // succeeded rounds in a row
  int64_t lastRoundTS = 0;
  std::optional<int64_t> firstFailTS;  // first failed round of the current streak
  std::optional<std::string> signalID;  // the firing signal this detector opened
  std::optional<double> lastValue;
  std::vector<FailEvidence> pendingFails;  // failed rounds of the unconfirmed streak, oldest first

  bool operator==(const detectorState&) const = default;
};

// The row of (target, agent, key); no row gives an empty state. A linked signal that is no longer
// firing (or no longer exists) is dropped together with the streak it ended, so counting restarts
// from the stored last round.
Result<detectorState> loadDetectorState(const Context& ctx, store::Querier& tx,
                                        std::string_view target_id, std::string_view agent_id,
                                        std::string_view detector_key);

// Inserts or updates the row; subject_misses is left as it is.
Error saveDetectorState(const Context& ctx, store::Querier& tx, std::string_view target_id,
                        std::string_view agent_id, std::string_view detector_key,
                        int64_t config_serial, int64_t detection_rev, const detectorState& st,
                        Time now);

}  // namespace quorvin::servercore::fault
