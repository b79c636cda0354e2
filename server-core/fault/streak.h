// Streak: the fail/confirm/recover count a detector keeps for one subject (a monitor and agent
// under one detector key). Failed rounds in a row confirm a fault once they reach the detector's
// confirm count; succeeded rounds in a row end the firing fault once they reach its recover
// count. Each detector decides what a failed round is; the counting is this one type, so a new
// detector embeds a Streak in its stored state (detector_state_internal.h) and calls Fail,
// Confirmed and Succeed. A plain value owned by one evaluation; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "server-core/fault/records.h"

namespace quorvin::servercore::fault {

struct Streak {
  int64_t FailRounds = 0;              // failed rounds in a row
  int64_t OKRounds = 0;                // succeeded rounds in a row
  std::optional<int64_t> FirstFailTS;  // Unix second of the streak's first failed round
  std::vector<FailEvidence> PendingFails;  // failed rounds of the unconfirmed streak, oldest first

  // Counts a failed round at ts. While the subject's fault fires only the counts move; otherwise
  // the round's evidence is kept and the result says whether confirm_rounds failed rounds in a
  // row have now been seen: the caller then opens the fault and calls Confirmed.
  bool Fail(int64_t ts, FailEvidence evidence, bool firing, int64_t confirm_rounds);
  // The fault was opened: its evidence went with it.
  void Confirmed() { PendingFails.clear(); }
  // Counts a succeeded round, which ends the failed streak. True when the subject's fault fires
  // and recover_rounds succeeded rounds in a row have now been seen: the caller ends it.
  bool Succeed(bool firing, int64_t recover_rounds);
  // Forgets both counts and the failed streak (a gap, a configuration change).
  void Clear();

  bool operator==(const Streak&) const = default;
};

}  // namespace quorvin::servercore::fault
