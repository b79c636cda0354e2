#include "server-core/httpserver/budget.h"

#include <algorithm>
#include <vector>

namespace quorvin::servercore::httpserver::detail {

BodyBudget::BodyBudget(size_t limit)
    : limit_(limit),
      large_limit_(limit - limit / 8),
      public_limit_(limit / 2),
      public_large_limit_(limit / 2 - limit / 8) {}

size_t BodyBudget::Share(Kind kind) const {
  if (kind.large) return kind.logged_in ? large_limit_ : public_large_limit_;
  return kind.logged_in ? limit_ : public_limit_;
}

bool BodyBudget::FitsLocked(size_t n, Kind kind) const {
  if (used_ + n > limit_) return false;
  if (kind.large && used_large_ + n > large_limit_) return false;
  if (!kind.logged_in && used_public_ + n > public_limit_) return false;
  if (kind.large && !kind.logged_in && used_public_large_ + n > public_large_limit_) return false;
  return true;
}

void BodyBudget::TakeLocked(size_t n, Kind kind) {
  used_ += n;
  if (kind.large) used_large_ += n;
  if (!kind.logged_in) used_public_ += n;
  if (kind.large && !kind.logged_in) used_public_large_ += n;
}

BodyBudget::Outcome BodyBudget::Acquire(size_t n, Kind kind, uint64_t* ticket,
                                        std::function<void(uint64_t)> granted) {
  if (n > Share(kind)) return Outcome::kTooLarge;
  base::MutexLock lock(mu_);
  auto& queue = waiters_[Queue(kind)];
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
    auto give = [&](size_t& used) { used -= std::min(n, used); };
    give(used_);
    if (kind.large) give(used_large_);
    if (!kind.logged_in) give(used_public_);
    if (kind.large && !kind.logged_in) give(used_public_large_);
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
  return used_;
}

}  // namespace quorvin::servercore::httpserver::detail
