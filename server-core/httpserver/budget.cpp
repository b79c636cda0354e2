/*
 * Keeps a count of request-body bytes held in several pools, each with its own cap, and hands out
 * room in arrival order per queue. Acquire grants at once only when its kind's queue is empty and
 * every pool that kind draws from has room; otherwise it queues a waiter with a fresh ticket and a
 * callback. Release and Cancel free room or drop a waiter, then GrantLocked moves fitting queue
 * heads into a list whose callbacks run after mu_ is released.
 */
#include "server-core/httpserver/budget.h"

#include <algorithm>
#include <vector>

namespace quorvin::servercore::httpserver::detail {

// With a limit of 1 MiB the caps are 1024, 896, 512 and 384 KiB.
BodyBudget::BodyBudget(size_t limit) : cap_{limit, limit - limit / 8, limit / 2, limit / 2 - limit / 8} {}

size_t BodyBudget::Share(Kind kind) const {
  size_t share = cap_[kAll];
  for (int p = 0; p < kPools; ++p)
    if (Draws(Pool(p), kind)) share = std::min(share, cap_[p]);
  return share;
}

bool BodyBudget::FitsLocked(size_t n, Kind kind) const {
  for (int p = 0; p < kPools; ++p)
    if (Draws(Pool(p), kind) && used_[p] + n > cap_[p]) return false;
  return true;
}

void BodyBudget::TakeLocked(size_t n, Kind kind) {
  for (int p = 0; p < kPools; ++p)
    if (Draws(Pool(p), kind)) used_[p] += n;
}

BodyBudget::Outcome BodyBudget::Acquire(size_t n, Kind kind, uint64_t* ticket,
                                        std::function<void(uint64_t)> granted) {
  // A body larger than the smallest cap it draws on could never be granted, so it is refused
  // rather than queued.
  if (n > Share(kind)) return Outcome::kTooLarge;
  base::MutexLock lock(mu_);
  auto& queue = waiters_[Queue(kind)];
  // The empty-queue check keeps order: a newcomer never passes a waiter of its own queue, even
  // when it would fit.
  if (queue.empty() && FitsLocked(n, kind)) {
    TakeLocked(n, kind);
    return Outcome::kGranted;
  }
  *ticket = ++next_ticket_;
  queue.push_back(Waiter{*ticket, n, kind, std::move(granted)});
  return Outcome::kQueued;
}

bool BodyBudget::Cancel(uint64_t ticket) {
  Ready ready;
  bool found = false;
  {
    base::MutexLock lock(mu_);
    for (auto& queue : waiters_) {
      auto it = std::find_if(queue.begin(), queue.end(), [&](const Waiter& w) { return w.ticket == ticket; });
      if (it == queue.end()) continue;
      found = true;
      bool was_first = it == queue.begin();
      queue.erase(it);
      // A large request at the head may have held back smaller ones that fit now.
      if (was_first) GrantLocked(ready);
      break;
    }
  }
  for (auto& [g, t] : ready) g(t);
  return found;
}

void BodyBudget::Release(size_t n, Kind kind) {
  if (n == 0) return;
  Ready ready;
  {
    base::MutexLock lock(mu_);
    for (int p = 0; p < kPools; ++p)
      if (Draws(Pool(p), kind)) used_[p] -= std::min(n, used_[p]);
    GrantLocked(ready);
  }
  for (auto& [g, t] : ready) g(t);
}

void BodyBudget::GrantLocked(Ready& ready) {
  // Small bodies first: they are what the reserve is for. A queue whose head does not fit holds
  // back only its own kind.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto& queue : waiters_) {
      while (!queue.empty() && FitsLocked(queue.front().bytes, queue.front().kind)) {
        TakeLocked(queue.front().bytes, queue.front().kind);
        ready.emplace_back(std::move(queue.front().granted), queue.front().ticket);
        queue.pop_front();
        progress = true;
      }
    }
  }
}

size_t BodyBudget::UsedForTest() {
  base::MutexLock lock(mu_);
  return used_[kAll];
}

}  // namespace quorvin::servercore::httpserver::detail
