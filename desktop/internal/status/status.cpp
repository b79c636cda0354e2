/*
 * Every setter goes through update, which edits the inputs under mu_, stamps the time when the
 * change asks for it, derives the state again and counts a revision only when something differs.
 * The callback then runs under notifyMu_, which drops any revision older than the last one
 * reported.
 */
#include "desktop/internal/status/status.h"

namespace quorvin::desktop::status {

// Order decides: Error beats Busy and Busy beats Warn. For example, connected with 0 incidents but
// a stale count gives Warn.
State derive(const Inputs& in) {
  if (in.ServerFailed || in.AgentTerminal) return State::Error;
  if (!in.AgentConnected) return State::Busy;
  if (in.IncidentCount > 0 || in.IncidentsStale) return State::Warn;
  return State::OK;
}

Aggregator::Aggregator(Notify notify, base::time::Clock now)
    : notify_(std::move(notify)), now_(std::move(now)) {}

void Aggregator::SetAgentConnected(bool v) {
  // std::exchange returns the old value, so the time is stamped only on a real change.
  update([v](Inputs& in) { return std::exchange(in.AgentConnected, v) != v; });
}

void Aggregator::SetAgentTerminal(bool v) {
  update([v](Inputs& in) { return std::exchange(in.AgentTerminal, v) != v; });
}

void Aggregator::SetServerFailed(bool v) {
  update([v](Inputs& in) { return std::exchange(in.ServerFailed, v) != v; });
}

void Aggregator::SetIncidents(int64_t count, bool stale) {
  update([count, stale](Inputs& in) {
    in.IncidentCount = count;
    in.IncidentsStale = stale;
    return !stale;
  });
}

std::pair<State, Inputs> Aggregator::Current() const {
  base::MutexLock l(mu_);
  return {state_, inputs_};
}

void Aggregator::update(const std::function<bool(Inputs&)>& change) {
  uint64_t rev;
  State state;
  Inputs inputs;
  {
    base::MutexLock l(mu_);
    const State old_state = state_;
    const Inputs old = inputs_;
    if (change(inputs_)) inputs_.LastUpdate = base::time::NowFrom(now_);
    state_ = derive(inputs_);
    if (state_ == old_state && inputs_ == old) return;
    rev = ++rev_;
    state = state_;
    inputs = inputs_;
  }
  if (!notify_) return;
  base::MutexLock l(notifyMu_);
  // A later change was reported already: this one is stale.
  if (rev < notifiedRev_) return;
  notifiedRev_ = rev;
  notify_(state, inputs);
}

}  // namespace quorvin::desktop::status
