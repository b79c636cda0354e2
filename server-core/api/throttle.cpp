/*
 * Implements the throttle: address and user keys share one table, and each failure updates both
 * keys.
 */
#include "server-core/api/throttle.h"

#include <algorithm>

namespace quorvin::servercore::api {

namespace {

// The prefixes keep address and user keys apart, so a user named like an address gets its own
// entry.
std::string AddrKey(std::string_view addr) { return "a:" + std::string(addr); }
std::string UserKey(std::string_view user) { return "u:" + std::string(user); }

}  // namespace

// The later lock of the two keys wins; e.g. locks 2 s and 1 s ahead give 2 s.
base::time::Duration LoginThrottle::Wait(std::string_view addr, std::string_view user) {
  const int64_t now = Now();
  base::MutexLock l(mu_);
  int64_t until = 0;
  for (const std::string& key : {AddrKey(addr), UserKey(user)}) {
    auto it = entries_.find(key);
    if (it != entries_.end()) until = std::max(until, it->second.locked_until);
  }
  return base::time::Duration(until > now ? until - now : 0);
}

void LoginThrottle::Failed(std::string_view addr, std::string_view user) {
  const int64_t now = Now();
  base::MutexLock l(mu_);
  FailKey(AddrKey(addr), now);
  FailKey(UserKey(user), now);
}

void LoginThrottle::Succeeded(std::string_view addr, std::string_view user) {
  base::MutexLock l(mu_);
  entries_.erase(AddrKey(addr));
  entries_.erase(UserKey(user));
}

void LoginThrottle::FailKey(const std::string& key, int64_t now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    while (!entries_.empty() && entries_.size() >= max_entries_) EvictOne();
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  // Failures an hour apart are not an attack on this key.
  if (e.failures > 0 && now - e.touched > base::time::Hour.count() && now >= e.locked_until) e = Entry{};
  e.failures++;
  e.touched = now;
  // Failure 5 locks 1 s, 6 locks 2 s, 7 locks 4 s; from failure 15 the doubling passes 15 min and
  // is capped.
  if (e.failures >= kFreeFailures) {
    base::time::Duration lock = kFirstLock;
    for (int i = kFreeFailures; i < e.failures && lock < kMaxLock; i++) lock = lock * 2;
    lock = std::min(lock, kMaxLock);
    e.locked_until = now + lock.count();
  }
}

void LoginThrottle::EvictOne() {
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
  entries_.erase(oldest);
}

}  // namespace quorvin::servercore::api
