// Login throttling: failed logins counted per client address and per user name. From the fifth
// failure on, a key is locked for 1 s, doubling with each further failure up to 15 min; a
// success clears both keys of the attempt. The table is bounded: when full, the entry that was
// touched longest ago goes. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::servercore::api {

class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr base::time::Duration kFirstLock = base::time::Second;
  static constexpr base::time::Duration kMaxLock = base::time::Minute * 15;
  static constexpr size_t kMaxEntries = 4096;

  // now gives steady nanoseconds; empty: base::time::SteadyNanos.
  explicit LoginThrottle(std::function<int64_t()> now = {}, size_t max_entries = kMaxEntries)
      : now_(std::move(now)), max_entries_(max_entries) {}

  // 0 when the attempt may go ahead; otherwise how long either key stays locked.
  base::time::Duration Wait(std::string_view addr, std::string_view user);
  void Failed(std::string_view addr, std::string_view user);
  void Succeeded(std::string_view addr, std::string_view user);

 private:
  struct Entry {
    int failures = 0;
    int64_t locked_until = 0;  // steady ns
    int64_t touched = 0;
  };
  int64_t Now() const { return now_ ? now_() : base::time::SteadyNanos(); }
  void FailKey(const std::string& key, int64_t now) REQUIRES(mu_);
  void EvictOne() REQUIRES(mu_);

  std::function<int64_t()> now_;
  size_t max_entries_;
  base::Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::api
