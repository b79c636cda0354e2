#include "server-core/httpserver/budget.h"

#include <algorithm>
#include <vector>

namespace quorvin::servercore::httpserver::detail {

BodyBudget::Outcome BodyBudget::Acquire(size_t n, uint64_t* ticket, std::function<void(uint64_t)> granted) {
  if (n > limit_) return Outcome::kTooLarge;
  base::MutexLock lock(mu_);
  if (waiters_.empty() && used_ + n <= limit_) {
    used_ += n;
    return Outcome::kGranted;
  }
  *ticket = ++next_ticket_;
  waiters_.push_back(Waiter{*ticket, n, std::move(granted)});
  return Outcome::kQueued;
}

bool BodyBudget::Cancel(uint64_t ticket) {
  Ready ready;
  bool found = false;
  {
    base::MutexLock lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters_.end()) return false;
    found = true;
    bool was_first = it == waiters_.begin();
    waiters_.erase(it);
    // A large request at the head may have held back smaller ones that fit now.
    if (was_first) GrantLocked(ready);
  }
  for (auto& [g, t] : ready) g(t);
  return found;
}

void BodyBudget::Release(size_t n) {
  if (n == 0) return;
  Ready ready;
  {
    base::MutexLock lock(mu_);
    used_ -= std::min(n, used_);
    GrantLocked(ready);
  }
  for (auto& [g, t] : ready) g(t);
}

void BodyBudget::GrantLocked(Ready& ready) {
  while (!waiters_.empty() && used_ + waiters_.front().bytes <= limit_) {
    used_ += waiters_.front().bytes;
    ready.emplace_back(std::move(waiters_.front().granted), waiters_.front().ticket);
    waiters_.pop_front();
  }
}

size_t BodyBudget::UsedForTest() {
  base::MutexLock lock(mu_);
  return used_;
}

}  // namespace quorvin::servercore::httpserver::detail
