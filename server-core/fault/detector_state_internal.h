// The in-memory form of one detector_state row: the Streak (streak.h) a detector keeps per
// monitor, agent and detector key across telemetry packets with the signal it opened, and its
// loading and saving inside the caller's transaction. A new detector keeps its state in the same
// table under its own detector key. A plain value owned by the evaluation that loaded it; not
// shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/fault/records.h"
#include "server-core/fault/streak.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::fault {

struct detectorState {
  bool exists = false;  // a row was read
  int64_t configSerial = 0;
  int64_t detectionRev = 0;
  Streak streak;
  int64_t lastRoundTS = 0;
  std::optional<std::string> signalID;  // the firing signal this detector opened
  std::optional<double> lastValue;

  bool firing() const { return signalID.has_value(); }
  bool operator==(const detectorState&) const = default;
};

// A state stored under another configuration serial or settings revision loses its streak and
// its last round, so the next round counts from scratch; the signal link and last value stay.
void restartIfReconfigured(detectorState& st, int64_t config_serial, int64_t detection_rev);

// The row of (target, agent, key); no row gives an empty state. A linked signal that is no longer
// firing (or no longer exists) is dropped together with the streak it ended, so counting restarts
// from the stored last round. A firing signal of the same agent, target and key that no row links
// is adopted as the state's signal, so it is recovered rather than confirmed a second time.
Result<detectorState> loadDetectorState(const Context& ctx, store::Querier& tx,
                                        std::string_view target_id, std::string_view agent_id,
                                        std::string_view detector_key);

// Inserts or updates the row; subject_misses is left as it is.
Error saveDetectorState(const Context& ctx, store::Querier& tx, std::string_view target_id,
                        std::string_view agent_id, std::string_view detector_key,
                        int64_t config_serial, int64_t detection_rev, const detectorState& st,
                        Time now);

}  // namespace quorvin::servercore::fault
