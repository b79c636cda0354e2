// The bytes of request bodies that all connections hold together. A connection asks for room
// before it reads a body (or more of a chunked one); when there is none it waits, first come
// first served, so that a thousand unfinished uploads hold the budget and not a thousand bodies.
// Thread-safe: room is given back from worker threads and taken on the I/O threads.
#pragma once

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
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  enum class Outcome { kGranted, kQueued, kTooLarge };
  // Takes n bytes at once when nobody waits ahead and they fit. Otherwise, when n can ever fit,
  // queues the request under *ticket and calls granted(ticket) (on the thread of a later Release
  // or Cancel, with no lock held) once the bytes are taken for it. n larger than the whole budget
  // is kTooLarge.
  Outcome Acquire(size_t n, uint64_t* ticket, std::function<void(uint64_t)> granted) EXCLUDES(mu_);
  // Withdraws a queued request. False when it was granted meanwhile: its bytes are then the
  // caller's to release.
  bool Cancel(uint64_t ticket) EXCLUDES(mu_);
  void Release(size_t n) EXCLUDES(mu_);

  size_t Limit() const { return limit_; }
  size_t UsedForTest() EXCLUDES(mu_);

 private:
  // Granted waiters' callbacks and tickets, called once the lock is let go.
  using Ready = std::vector<std::pair<std::function<void(uint64_t)>, uint64_t>>;
  // Takes the bytes of the waiters at the head that fit now.
  void GrantLocked(Ready& ready) REQUIRES(mu_);

  struct Waiter {
    uint64_t ticket;
    size_t bytes;
    std::function<void(uint64_t)> granted;
  };

  const size_t limit_;
  base::Mutex mu_;
  size_t used_ GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  std::deque<Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::httpserver::detail
