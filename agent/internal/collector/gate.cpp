/*
 * Counts probe slots under a mutex: Acquire takes a free slot at once or waits on the condition
 * variable for one, the caller's context ending, or the deadline; Release returns a slot and wakes
 * waiters.
 */
#include "agent/internal/collector/gate.h"

namespace quorvin::agent::collector {

ProbeGate::ProbeGate(int limit, base::time::Clock clock)
    : limit_(limit > 0 ? limit : 0), clock_(std::move(clock)), free_(limit_) {}

GateOutcome ProbeGate::Acquire(const Context& ctx, Time deadline) {
  if (absent()) return GateOutcome::kAdmitted;
  std::unique_lock lock(mu_);
  if (free_ > 0) {
    --free_;
    return GateOutcome::kAdmitted;
  }
  if (ctx.Done()) return GateOutcome::kContextEnded;
  const Duration left = deadline.Sub(base::time::NowFrom(clock_));
  if (left <= Duration()) {
    turned_away_.fetch_add(1);
    return GateOutcome::kTurnedAway;
  }
  // The timer is a child scope, released on every way out by cancel().
  auto [timer, cancel] = base::context::WithTimeout(ctx, left);
  const base::Error err = timer.Wait(lock, cv_, [&] { return free_ > 0; });
  cancel();
  if (!err) {
    --free_;
    return GateOutcome::kAdmitted;
  }
  if (ctx.Done()) return GateOutcome::kContextEnded;
  turned_away_.fetch_add(1);
  return GateOutcome::kTurnedAway;
}

void ProbeGate::Release() {
  if (absent()) return;
  std::lock_guard lock(mu_);
  if (free_ < limit_) ++free_;
  cv_.notify_all();  // a waiter whose timer fired at the same moment must not swallow the wake-up
}

Time gateWaitDeadline(Time now, Time nextDue, Duration budget) {
  const Time fits = nextDue.Add(-budget);
  // With now 0 s, nextDue 5 s and a 5 s budget, fits is 0 s and share 2.5 s, so 2.5 s is returned.
  const Time share = now.Add(nextDue.Sub(now) / 2);
  return fits.After(share) ? fits : share;
}

std::shared_ptr<ProbeGate> NewProbeGate(int limit) {
  if (limit <= 0) return nullptr;
  return std::make_shared<ProbeGate>(limit);
}

}  // namespace quorvin::agent::collector
