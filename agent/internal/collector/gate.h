// The probe gate: one counting semaphore for the whole agent process that bounds how many probe
// operations talk to the network at once, and counts the requests it turned away because no slot
// came free before their deadline. Shared by every probe runner of every server; thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context/context.h"
#include "base/time/time.h"

namespace quorvin::agent::collector {

using base::Context;
using base::time::Duration;
using base::time::Time;

// What Acquire decided. Callers treat anything but kAdmitted as a refusal and skip the operation.
enum class GateOutcome : int {
  kAdmitted = 0,      // the caller holds one slot and must Release it
  kContextEnded = 1,  // the caller's context ended first (not counted)
  kTurnedAway = 2,    // no slot came free before the deadline (counted)
};

class ProbeGate {
 public:
  // limit <= 0 makes the absent gate: everything is admitted at once and nothing is counted.
  // The clock (empty: the system's) decides whether a deadline has passed.
  explicit ProbeGate(int limit, base::time::Clock clock = {});
  ProbeGate(const ProbeGate&) = delete;
  ProbeGate& operator=(const ProbeGate&) = delete;

  // A free slot is granted first, even to an ended context or a past deadline; then an ended
  // context gives kContextEnded and a passed deadline kTurnedAway; otherwise waits for whichever
  // comes first.
  GateOutcome Acquire(const Context& ctx, Time deadline);
  // Gives one slot back; nothing on the absent gate or when no slot is taken.
  void Release();
  int Limit() const { return limit_; }
  bool absent() const { return limit_ <= 0; }
  // The turned-away count since the previous call, reset to 0 in the same step.
  int64_t TakeOverload() { return turned_away_.exchange(0); }

 private:
  const int limit_;
  const base::time::Clock clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;  // guarded by mu_
  std::atomic<int64_t> turned_away_{0};
};

// One slot held for a scope: asked for on construction, given back on destruction when granted.
class GateSlot {
 public:
  GateSlot(ProbeGate& g, const Context& ctx, Time deadline)
      : g_(g), admitted_(g.Acquire(ctx, deadline) == GateOutcome::kAdmitted) {}
  ~GateSlot() {
    if (admitted_) g_.Release();
  }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;
  bool admitted() const { return admitted_; }

 private:
  ProbeGate& g_;
  const bool admitted_;
};

// A gate with `limit` slots, or null (no gate) when limit is 0 or negative.
std::shared_ptr<ProbeGate> NewProbeGate(int limit);

// The latest moment a run asking at `now` may still wait for a slot: the last start that lets its
// whole budget end before `nextDue`, but never less than half the time left until then. A run
// whose time-out is as long as its interval (a 5 s TCP time-out every 5 s) would otherwise get a
// deadline already passed and be turned away at the first contention; half the time left is a
// real share of its interval, and a run still without a slot after that truly does not fit.
Time gateWaitDeadline(Time now, Time nextDue, Duration budget);

}  // namespace quorvin::agent::collector
