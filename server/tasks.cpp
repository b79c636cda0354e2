/*
 * Runs the server's background threads under one mutex per object. Tasks starts each function on
 * its own jthread under a cancellable scope and counts the running ones. Nudger's single thread
 * waits on a condition variable and runs the hook once per batch of nudges. stop cancels and
 * waits, bounded by ctx; the destructors set the same stopping flag and join.
 */
#include "server/tasks.h"

#include <utility>

namespace quorvin::server {

Tasks::Tasks() : scope_(base::context::WithCancel(base::Context())) {}

Tasks::~Tasks() {
  scope_.cancel();
  std::list<std::jthread> threads;
  {
    base::MutexLock l(mu_);
    stopping_ = true;
    // The threads are taken out under the lock but joined after it is released, because each
    // finishing thread locks mu_ to decrement running_ and would otherwise block forever.
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void Tasks::run(std::function<void(const base::Context&)> fn) {
  base::MutexLock l(mu_);
  if (stopping_) return;
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn(scope_.ctx);
    base::MutexLock l(mu_);
    --running_;
    cv_.notify_all();
  });
}

bool Tasks::stop(const base::Context& ctx) {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  scope_.cancel();
  base::MutexLock l(mu_);
  return !ctx.Wait(l, cv_, [&]() REQUIRES(mu_) { return running_ == 0; });
}

Nudger::Nudger(std::function<void()> hook) : hook_(std::move(hook)) {
  thread_ = std::jthread([this] { loop(); });
}

Nudger::~Nudger() {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Nudger::nudge() {
  base::MutexLock l(mu_);
  pending_ = true;
  cv_.notify_all();
}

void Nudger::loop() {
  base::MutexLock l(mu_);
  for (;;) {
    cv_.wait(l, [&]() REQUIRES(mu_) { return pending_ || stopping_; });
    if (stopping_) break;
    pending_ = false;
    // The lock is dropped around the hook so nudge never waits on a slow hook; nudges made during
    // the run set pending_ again, which gives exactly one more run.
    l.Unlock();
    hook_();
    l.Lock();
  }
  ended_ = true;
  cv_.notify_all();
}

bool Nudger::stop(const base::Context& ctx) {
  base::MutexLock l(mu_);
  stopping_ = true;
  cv_.notify_all();
  return !ctx.Wait(l, cv_, [&]() REQUIRES(mu_) { return ended_; });
}

}  // namespace quorvin::server
