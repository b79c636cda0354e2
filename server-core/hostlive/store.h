// The on-demand host-snapshot store: per agent, the one outstanding snapshot request and the
// latest snapshot received, each good for 60 seconds. Nothing is kept in the database; an expired
// request is dropped when it is next looked at, an expired snapshot stays until the agent's next
// one replaces it. Thread-safe: one mutex guards every operation, and the clock is read under it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/telemetry/snapshot.h"

namespace quorvin::servercore::hostlive {

using base::Error;
using base::Result;
using base::time::Time;
using protocol::config::SnapshotRequest;
using protocol::telemetry::HostSnapshot;

// How long a request stays pending and a snapshot stays readable; exactly this age still counts.
constexpr base::time::Duration kWindow = base::time::Second * 60;

struct LatestResult {
  HostSnapshot Snapshot;  // empty unless Found
  bool Found = false;
  bool Pending = false;  // a request of the agent is still waiting for its answer
};

class Store {
 public:
  // New: an empty store; an empty clock means the system clock.
  explicit Store(base::time::Clock clock = {}) : nowFn_(std::move(clock)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records a fresh request ("snap_" + random UUID) as the agent's pending one, replacing any
  // earlier request, and returns it. Fails only when the random source does.
  Result<SnapshotRequest> Request(std::string_view agent_id, std::vector<std::string> scopes);
  // The agent's pending request while it is at most 60 s old; an older one is removed.
  std::optional<SnapshotRequest> Pending(std::string_view agent_id);
  // Keeps snap as the agent's latest; it answers the pending request when its RequestID is empty
  // or equals the pending one's, which then stops being pending.
  void StoreSnapshot(std::string_view agent_id, HostSnapshot snap);
  // The latest snapshot while at most 60 s old, and whether a request is still pending.
  LatestResult Latest(std::string_view agent_id);

 private:
  struct pending {
    SnapshotRequest req;
    Time requestedAt;
  };
  struct stored {
    HostSnapshot snap;
    Time at;
  };
  Time NowLocked() const { return base::time::NowFrom(nowFn_); }
  // Drops the agent's pending request when it has expired; returns it when it is still valid.
  const pending* LivePendingLocked(const std::string& agent_id, Time now);

  std::mutex mu_;
  std::map<std::string, pending, std::less<>> pending_;
  std::map<std::string, stored, std::less<>> latest_;
  base::time::Clock nowFn_;
};

}  // namespace quorvin::servercore::hostlive
