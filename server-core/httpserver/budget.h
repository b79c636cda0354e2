// The bytes of request bodies that all connections hold together. A connection asks once, before
// it reads any of a body, for all the room the body may take (its declared length, or its
// route's cap when it comes chunked); when there is none it waits, holding nothing, so no body
// ever waits for one that waits in turn, and a thousand unfinished uploads hold the budget and
// not a thousand bodies.
// Bodies are sorted four ways, each with its own first-come queue: small (up to kSmallBody) or
// large, from a logged-in client or not. Large bodies leave an eighth of the budget to small
// ones, so that a 12-byte request never waits behind megabytes; bodies without a login share at
// most half of it, so that anyone who can reach the port cannot lock out logins and writes.
// Thread-safe: room is given back from worker threads and taken on the I/O threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace quorvin::servercore::httpserver::detail {

class BodyBudget {
 public:
  static constexpr size_t kSmallBody = size_t(64) << 10;

  explicit BodyBudget(size_t limit);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Which share a body draws on; fixed by its first Acquire, and named again on Release.
  struct Kind {
    bool large = false;
    bool logged_in = true;
  };
  static Kind KindOf(size_t n, bool logged_in) { return Kind{n > kSmallBody, logged_in}; }

  enum class Outcome { kGranted, kQueued, kTooLarge };
  // Takes n bytes at once when nobody of its kind waits ahead and they fit. Otherwise, when n
  // can ever fit its kind's share, queues the request under *ticket and calls granted(ticket)
  // (on the thread of a later Release or Cancel, with no lock held) once the bytes are taken
  // for it. n larger than its kind's whole share is kTooLarge.
  Outcome Acquire(size_t n, Kind kind, uint64_t* ticket, std::function<void(uint64_t)> granted) EXCLUDES(mu_);
  // Withdraws a queued request. False when it was granted meanwhile: its bytes are then the
  // caller's to release.
  bool Cancel(uint64_t ticket) EXCLUDES(mu_);
  // Gives back n of the bytes taken for a body of that kind (a part when a chunked body came
  // out smaller than its room).
  void Release(size_t n, Kind kind) EXCLUDES(mu_);

  size_t Limit() const { return cap_[kAll]; }
  // The most one body of that kind can ever be given.
  size_t Share(Kind kind) const;
  size_t UsedForTest() EXCLUDES(mu_);

 private:
  // Granted waiters' callbacks and tickets, called once the lock is let go.
  using Ready = std::vector<std::pair<std::function<void(uint64_t)>, uint64_t>>;
  // Takes the bytes of the waiters at the heads of the queues that fit now.
  void GrantLocked(Ready& ready) REQUIRES(mu_);
  bool FitsLocked(size_t n, Kind kind) const REQUIRES(mu_);
  void TakeLocked(size_t n, Kind kind) REQUIRES(mu_);
  // The shares a body draws on: the whole budget, and those of its kind (nested, each within the
  // one before it where both apply).
  enum Pool { kAll, kLarge, kPublic, kPublicLarge, kPools };
  static bool Draws(Pool p, Kind kind) {
    switch (p) {
      case kLarge: return kind.large;
      case kPublic: return !kind.logged_in;
      case kPublicLarge: return kind.large && !kind.logged_in;
      default: return true;
    }
  }
  static size_t Queue(Kind kind) { return (kind.large ? 2 : 0) + (kind.logged_in ? 0 : 1); }

  struct Waiter {
    uint64_t ticket;
    size_t bytes;
    Kind kind;
    std::function<void(uint64_t)> granted;
  };

  const std::array<size_t, kPools> cap_;  // what the bodies drawing on each pool may hold together
  base::Mutex mu_;
  std::array<size_t, kPools> used_ GUARDED_BY(mu_) = {};
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  std::array<std::deque<Waiter>, 4> waiters_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::httpserver::detail
