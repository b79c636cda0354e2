// Cancellation and deadline scopes. A Context is a cheap shared handle; children end when their
// parent ends. Err() is empty until the scope ends, then exactly Canceled() or DeadlineExceeded()
// and never changes. There is no timer thread: a deadline is noticed by whoever looks (Err, Wait,
// Sleep, AfterFunc, a cancel), and waits time out on their own. All operations are thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::base::context {

// "context canceled" and "context deadline exceeded"; test with errors::Is.
const Error& Canceled();
const Error& DeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

struct CancelGuard;

class Context {
 public:
  // Background: never ends.
  Context();
  static Context Background() { return Context(); }

  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The steady-clock deadline in nanoseconds (time::SteadyNanos scale), if any. A child's
  // deadline is never later than its parent's.
  std::optional<int64_t> Deadline() const;

  // Runs f once when the scope ends (at once, in this thread, if it already has). f runs in the
  // thread that ends the scope: the canceller, or for a deadline the first thread that notices
  // it passed, possibly while that thread holds its own locks; so f must be short and must not
  // take a lock that users of this scope may hold. Nothing runs f at the deadline by itself:
  // code blocked outside Wait (a socket read) must also bound its wait by Deadline().
  // The returned handle deregisters f; if f is running in another thread it waits for it to
  // finish, so what f refers to may be destroyed afterwards. Safe to call after f ran.
  // On Background f never runs.
  std::function<void()> AfterFunc(std::function<void()> f) const;

  // Waits on cv (with lock held) until pred() holds or the scope ends. Returns the scope's error
  // if it ended first, success when pred() held. Whoever makes pred() true must notify cv.
  // lock is a std::unique_lock or a base::MutexLock; pred runs with it held (annotate a lambda
  // that reads guarded members with REQUIRES of its mutex).
  template <class Lock, class Pred>
  Error Wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const
      NO_THREAD_SAFETY_ANALYSIS;

  // Sleeps for d or until the scope ends; returns the scope's error in the latter case.
  Error Sleep(time::Duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // null for Background
  friend CancelGuard WithCancel(const Context&);
  friend CancelGuard WithDeadlineSteady(const Context&, int64_t);
  friend Context WithoutCancel(const Context&);
  friend size_t ChildCountForTest(const Context&);
};

// A child scope with its cancel function, as WithCancel, WithDeadlineSteady and WithTimeout make
// it. The guard cancels the child when it is destroyed, so no child outlives the code that made
// it by oversight; move it into a member to keep the child longer. Destructured as
// `auto [ctx, cancel] = WithCancel(parent);` the hidden guard lives to the end of the block, and
// `cancel()` may still end the scope earlier. Cancelling twice is harmless.
struct [[nodiscard]] CancelGuard {
  Context ctx;
  CancelFunc cancel;

  CancelGuard(Context c, CancelFunc f);
  CancelGuard(CancelGuard&& o) noexcept;
  CancelGuard& operator=(CancelGuard&& o) noexcept;
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard();
};

CancelGuard WithCancel(const Context& parent);
// Deadline as a steady-clock instant in nanoseconds.
CancelGuard WithDeadlineSteady(const Context& parent, int64_t steady_ns);
CancelGuard WithTimeout(const Context& parent, time::Duration d);
// A scope that never ends because the parent did (Go's context.WithoutCancel).
Context WithoutCancel(const Context& parent);

// How many children are registered with c; lets tests check that ended or dropped children do
// not pile up in a long-lived parent.
size_t ChildCountForTest(const Context& c);

// Outside the analysis: the lock is released and retaken inside the condition variable.
template <class Lock, class Pred>
Error Context::Wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
  if (pred()) return Error();
  if (Error e = Err()) return e;
  // The wake-up goes through a stop token: condition_variable_any then notifies under its own
  // internal mutex, so whichever thread ends the scope never needs the caller's mutex, and
  // undo() below returns only once no wake-up can still touch cv.
  std::stop_source stop;
  auto undo = AfterFunc([stop]() mutable { stop.request_stop(); });
  const std::optional<int64_t> deadline = Deadline();
  // Bounds one wait_for so that a far deadline cannot overflow the clock arithmetic.
  constexpr int64_t kMaxSlice = int64_t{3600} * 1'000'000'000;
  Error out;
  while (!pred()) {
    if ((out = Err())) break;
    if (deadline) {
      int64_t left = std::min(*deadline - time::SteadyNanos(), kMaxSlice);
      if (left > 0) cv.wait_for(lock, stop.get_token(), std::chrono::nanoseconds(left), pred);
    } else {
      cv.wait(lock, stop.get_token(), pred);
    }
  }
  undo();
  return out;
}

}  // namespace quorvin::base::context

namespace quorvin::base {
using context::Context;
}  // namespace quorvin::base
