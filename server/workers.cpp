#include "server/workers.h"

#include <utility>

#include "base/context/ticker.h"

namespace quorvin::server {

Workers::Workers() : scope_(base::context::WithCancel(Context())) {}

Workers::~Workers() {
  scope_.cancel();
  std::list<std::jthread> tasks;
  {
    base::MutexLock l(mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

bool Workers::add() {
  base::MutexLock l(mu_);
  if (stopping_) return false;
  ++running_;
  return true;
}

void Workers::done() {
  base::MutexLock l(mu_);
  --running_;
  cv_.notify_all();
}

int64_t Workers::running() const {
  base::MutexLock l(mu_);
  return running_;
}

void Workers::every(Duration period, Job job) { start(period, std::move(job), false); }

void Workers::nowThenEvery(Duration period, Job job) { start(period, std::move(job), true); }

void Workers::start(Duration period, Job job, bool now) {
  base::MutexLock l(mu_);
  if (stopping_) return;
  ++running_;
  tasks_.emplace_back([this, period, job = std::move(job), now] { loop(period, job, now); });
}

void Workers::loop(Duration period, const Job& job, bool now) {
  if (now) job(ctx());
  {
    // The ticker holds at most one pending tick, so a run that outlasts its period is followed
    // by one run at once and then the period again.
    base::context::Ticker ticker(period);
    while (!ticker.Wait(ctx())) job(ctx());
  }
  done();
}

bool Workers::stop(const Context& ctx) {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  scope_.cancel();
  base::MutexLock l(mu_);
  return !ctx.Wait(l, cv_, [&]() REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace quorvin::server
