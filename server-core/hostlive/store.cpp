/*
 * Answers on-demand snapshot requests in memory, one pending request and one latest snapshot per
 * agent. Every method takes mu_ and reads the clock under it. LivePendingLocked is shared by
 * Pending and Latest, and it prunes expired requests as it finds them.
 */
#include "server-core/hostlive/store.h"

#include "base/crypto/crypto.h"

namespace quorvin::servercore::hostlive {

Result<SnapshotRequest> Store::Request(std::string_view agent_id, std::vector<std::string> scopes) {
  Result<std::string> id = base::crypto::NewID("snap_");
  if (!id) return base::errors::Wrap(id.error(), "new snapshot request");
  SnapshotRequest req{std::move(*id), std::move(scopes)};
  std::lock_guard l(mu_);
  // The map assignment replaces any earlier request, so only the newest one can be answered.
  pending_.insert_or_assign(std::string(agent_id), pending{req, NowLocked()});
  return req;
}

const Store::pending* Store::LivePendingLocked(const std::string& agent_id, Time now) {
  auto it = pending_.find(agent_id);
  if (it == pending_.end()) return nullptr;
  // The comparison is strict, so a request exactly 60 s old is still live. Erasing it means that
  // turning the clock back cannot revive it.
  if (now.Sub(it->second.requestedAt) > kWindow) {
    pending_.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::optional<SnapshotRequest> Store::Pending(std::string_view agent_id) {
  std::lock_guard l(mu_);
  const pending* p = LivePendingLocked(std::string(agent_id), NowLocked());
  if (!p) return std::nullopt;
  return p->req;
}

void Store::StoreSnapshot(std::string_view agent_id, HostSnapshot snap) {
  std::lock_guard l(mu_);
  std::string id(agent_id);
  if (auto it = pending_.find(id); it != pending_.end()) {
    // A snapshot with a different id is still kept as the latest, but the request stays pending.
    if (snap.RequestID.empty() || snap.RequestID == it->second.req.RequestID) pending_.erase(it);
  }
  latest_.insert_or_assign(std::move(id), stored{std::move(snap), NowLocked()});
}

LatestResult Store::Latest(std::string_view agent_id) {
  std::lock_guard l(mu_);
  std::string id(agent_id);
  Time now = NowLocked();
  LatestResult out;
  out.Pending = LivePendingLocked(id, now) != nullptr;
  auto it = latest_.find(id);
  // A stale snapshot stays in the map until it is replaced. Latest then leaves Snapshot default
  // and Found false.
  if (it != latest_.end() && now.Sub(it->second.at) <= kWindow) {
    out.Snapshot = it->second.snap;
    out.Found = true;
  }
  return out;
}

}  // namespace quorvin::servercore::hostlive
