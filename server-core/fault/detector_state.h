// The in-memory form of one detector_state row: the streak and recovery counters a detector keeps
// per monitor, agent and detector key across telemetry packets. A plain value owned by the
// evaluation that loaded it; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server-core/fault/signals.h"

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

}  // namespace quorvin::servercore::fault
