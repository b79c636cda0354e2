// A bounded FIFO channel. Send waits while full, Receive waits while empty, both until their
// Context ends. Close is a broadcast after which receivers still get the queued items, then
// Closed(). Sending on a closed channel is a programming error (asserts). Thread-safe.
#pragma once

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context/context.h"

namespace quorvin::base::context {

// "channel closed"; what Receive reports once a closed channel is drained.
const Error& Closed();

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity) { assert(capacity > 0); }

  Error Send(const Context& ctx, T v) {
    std::unique_lock l(mu_);
    assert(!closed_);
    if (Error e = ctx.Wait(l, cv_, [&] { return q_.size() < cap_ || closed_; })) return e;
    assert(!closed_);
    q_.push_back(std::move(v));
    cv_.notify_all();
    return Error();
  }

  // Non-blocking send; false when full.
  bool TrySend(T v) {
    std::lock_guard l(mu_);
    assert(!closed_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // A queued item is returned even when ctx has already ended.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock l(mu_);
    if (Error e = ctx.Wait(l, cv_, [&] { return !q_.empty() || closed_; })) {
      if (q_.empty()) return e;
    }
    if (q_.empty()) return Closed();
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> TryReceive() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool IsClosed() const { std::lock_guard l(mu_); return closed_; }
  size_t Size() const { std::lock_guard l(mu_); return q_.size(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace quorvin::base::context
