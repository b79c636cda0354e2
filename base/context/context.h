// Cancellation and deadline scopes. A Context is a cheap shared handle; children end when their
// parent ends. Err() is empty until the scope ends, then exactly Canceled() or DeadlineExceeded()
// and never changes. All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::base::context {

// "context canceled" and "context deadline exceeded"; test with errors::Is.
const Error& Canceled();
const Error& DeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Background: never ends.
  Context();
  static Context Background() { return Context(); }

  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The steady-clock deadline in nanoseconds (time::SteadyNanos scale), if any.
  std::optional<int64_t> Deadline() const;

  // Runs f once when the scope ends (at once, in this thread, if it already has). The returned
  // handle deregisters f when called; it is safe to call after f ran.
  std::function<void()> AfterFunc(std::function<void()> f) const;

  // Waits on cv (with lock held) until pred() holds or the scope ends. Returns the scope's error
  // if it ended first, success when pred() held. The scope's end must not be triggered by a
  // thread that holds lock's mutex.
  template <class Mutex, class Pred>
  Error Wait(std::unique_lock<Mutex>& lock, std::condition_variable_any& cv, Pred pred) const;

  // Sleeps for d or until the scope ends; returns the scope's error in the latter case.
  Error Sleep(time::Duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // null for Background
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadlineSteady(const Context&, int64_t);
  friend Context WithoutCancel(const Context&);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Deadline as a steady-clock instant in nanoseconds.
std::pair<Context, CancelFunc> WithDeadlineSteady(const Context& parent, int64_t steady_ns);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, time::Duration d);
// A scope that never ends because the parent did (Go's context.WithoutCancel).
Context WithoutCancel(const Context& parent);

template <class Mutex, class Pred>
Error Context::Wait(std::unique_lock<Mutex>& lock, std::condition_variable_any& cv, Pred pred) const {
  if (pred()) return Error();
  if (Error e = Err()) return e;
  Mutex* mu = lock.mutex();
  auto undo = AfterFunc([mu, &cv] {
    { std::lock_guard<Mutex> g(*mu); }
    cv.notify_all();
  });
  Error out;
  for (;;) {
    if (pred()) break;
    if ((out = Err())) break;
    if (auto dl = Deadline()) {
      int64_t left = *dl - time::SteadyNanos();
      if (left <= 0) continue;  // Err() reports it next round
      cv.wait_for(lock, std::chrono::nanoseconds(left));
    } else {
      cv.wait(lock);
    }
  }
  lock.unlock();
  undo();
  lock.lock();
  return out;
}

}  // namespace quorvin::base::context

namespace quorvin::base {
using context::Context;
}  // namespace quorvin::base
