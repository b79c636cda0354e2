/*
 * Keeps in-a-row round counters for one subject: each failed round zeroes OKRounds, and each
 * succeeded one zeroes FailRounds and drops pending evidence.
 */
#include "server-core/fault/streak.h"

#include <utility>

namespace quorvin::servercore::fault {

bool Streak::Fail(int64_t ts, FailEvidence evidence, bool firing, int64_t confirm_rounds) {
  FailRounds++;
  OKRounds = 0;
  if (!FirstFailTS) FirstFailTS = ts;
  // A firing fault keeps no evidence and never asks for another confirmation.
  if (firing) return false;
  PendingFails.push_back(std::move(evidence));
  return FailRounds >= confirm_rounds;
}

bool Streak::Succeed(bool firing, int64_t recover_rounds) {
  OKRounds++;
  FailRounds = 0;
  FirstFailTS.reset();
  PendingFails.clear();
  return firing && OKRounds >= recover_rounds;
}

void Streak::Clear() {
  FailRounds = 0;
  OKRounds = 0;
  FirstFailTS.reset();
  PendingFails.clear();
}

}  // namespace quorvin::servercore::fault
