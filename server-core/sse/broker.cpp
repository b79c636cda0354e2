/*
 * Broker methods, each holding mu_ for its whole run. Subscribe adds an entry with a fresh number
 * and its own bounded channel. Notify offers the event to the entries of one site. Unsubscribe,
 * Close and the drop of a full queue all go through RemoveLocked, which closes the channel and
 * erases the entry together.
 */
#include "server-core/sse/broker.h"

namespace quorvin::servercore::sse {

Subscription Broker::Subscribe(std::string_view site_id) {
  // The channel is built before the lock is taken, so the allocation does not add to the time
  // other callers wait.
  auto ch = std::make_shared<base::context::Channel<Event>>(kQueueCapacity);
  std::lock_guard l(mu_);
  // next_ only ever grows, so removing a subscriber never frees its number for reuse.
  int64_t id = next_++;
  subs_.emplace(id, Sub{std::string(site_id), ch});
  return Subscription{id, Receiver(std::move(ch))};
}

// Only ever called under mu_ for a registered entry, so each queue is closed exactly once.
void Broker::RemoveLocked(std::map<int64_t, Sub>::iterator it) {
  it->second.ch->Close();
  subs_.erase(it);
}

void Broker::Unsubscribe(int64_t id) {
  std::lock_guard l(mu_);
  if (auto it = subs_.find(id); it != subs_.end()) RemoveLocked(it);
}

void Broker::Notify(std::string_view site_id, const Event& ev) {
  std::lock_guard l(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    // The iterator moves on before RemoveLocked can erase cur, so the loop keeps a valid position.
    auto cur = it++;
    if (cur->second.siteID != site_id) continue;
    // A failed TrySend means the queue is full. The subscriber is removed and its queue closed,
    // but its reader can still drain the 64 events already queued.
    if (!cur->second.ch->TrySend(ev)) RemoveLocked(cur);
  }
}

void Broker::Close() {
  std::lock_guard l(mu_);
  while (!subs_.empty()) RemoveLocked(subs_.begin());
}

size_t Broker::SubscriberCount() const {
  std::lock_guard l(mu_);
  return subs_.size();
}

}  // namespace quorvin::servercore::sse
