// The desktop's overall state (OK, Warn, Busy, Error) derived from what the application observes:
// agent connected, agent stopped for good, server failed, open incidents and whether that count
// is fresh. Setters may be called from any thread; the change callback runs outside the state
// lock, one call at a time, in revision order (intermediate revisions may be skipped), so it may
// read Current but must not call a setter of the same aggregator.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::desktop::status {

enum class State : int { OK = 0, Warn = 1, Busy = 2, Error = 3 };

struct Inputs {
  bool AgentConnected = false;
  bool AgentTerminal = false;
  bool ServerFailed = false;
  int64_t IncidentCount = 0;
  bool IncidentsStale = false;
  base::time::Time LastUpdate;  // zero until the first fresh incident count

  bool operator==(const Inputs&) const = default;
};

// The state the inputs stand for; the first matching rule wins.
State derive(const Inputs& in);

class Aggregator {
 public:
  using Notify = std::function<void(State, const Inputs&)>;

  // Starts in Busy with all inputs zero. notify may be empty; now empty means the wall clock.
  Aggregator(Notify notify, base::time::Clock now);
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Each sets one input; the last-update time moves only when the value changed.
  void SetAgentConnected(bool v);
  void SetAgentTerminal(bool v);
  void SetServerFailed(bool v);
  // A fresh count stamps the last-update time even when it is unchanged.
  void SetIncidents(int64_t count, bool stale);

  std::pair<State, Inputs> Current() const;

 private:
  // change edits the inputs in place and answers whether to stamp the time.
  void update(const std::function<bool(Inputs&)>& change);

  mutable base::Mutex mu_;
  Inputs inputs_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_) = State::Busy;
  uint64_t rev_ GUARDED_BY(mu_) = 0;
  const Notify notify_;
  const base::time::Clock now_;
  base::Mutex notifyMu_ ACQUIRED_AFTER(mu_);
  uint64_t notifiedRev_ GUARDED_BY(notifyMu_) = 0;
};

}  // namespace quorvin::desktop::status
