#include "server-core/httpserver/workers.h"

#include <algorithm>
#include <chrono>
#include <semaphore>

#include <pthread.h>
#include <utility>

namespace quorvin::servercore::httpserver::detail {

namespace {
constexpr auto kIdleLimit = std::chrono::seconds(30);
}

struct Workers::Worker {
  Workers* pool = nullptr;
  std::thread thread;
  // Released once per hand-over: a task in `task`, or an empty one when the pool stops.
  std::binary_semaphore wake{0};
  // Written by whoever pops this worker off the idle stack (under the pool's mutex) before the
  // release of `wake`; read by the worker after it acquired `wake`.
  std::function<void()> task;
  bool bounded = true;    // guarded by the pool's mutex
  bool finished = false;  // guarded by the pool's mutex: Loop has returned or is about to
};

namespace {
thread_local Workers::Worker* t_current = nullptr;
}

Workers::Workers(size_t max_threads) : max_(std::max<size_t>(1, max_threads)) {}

Workers::~Workers() { Stop(); }

Workers::Worker* Workers::StartLocked(std::function<void()> task) {
  auto w = std::make_unique<Worker>();
  Worker* p = w.get();
  p->pool = this;
  p->task = std::move(task);
  ++bound_;
  all_.push_back(std::move(w));
  p->thread = std::thread([this, p] { Loop(p); });
  return p;
}

bool Workers::Submit(std::function<void()> task) {
  Worker* wake = nullptr;
  std::vector<std::unique_ptr<Worker>> ended;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return false;
    ReapLocked(ended);
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->task = std::move(task);
    } else if (bound_ < max_) {
      StartLocked(std::move(task));
    } else {
      queue_.push_back(std::move(task));
    }
  }
  if (wake) wake->wake.release();
  for (auto& w : ended) w->thread.join();
  return true;
}

void Workers::Loop(Worker* w) {
  pthread_setname_np(pthread_self(), "http-worker");
  t_current = w;
  std::function<void()> task = std::exchange(w->task, nullptr);
  for (;;) {
    if (task) {
      task();
      task = nullptr;
    }
    {
      base::MutexLock lock(mu_);
      if (!w->bounded) {
        // Back from a long task: serve again only within the bound (while stopping, help drain
        // the queue regardless).
        if (!stopped_ && bound_ >= max_) {
          w->finished = true;
          return;
        }
        w->bounded = true;
        ++bound_;
      }
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (stopped_) {
        --bound_;
        w->finished = true;
        return;
      }
      idle_.push_back(w);
    }
    if (!w->wake.try_acquire_for(kIdleLimit)) {
      base::MutexLock lock(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), w);
      if (it != idle_.end()) {
        idle_.erase(it);
        --bound_;
        w->finished = true;
        return;
      }
      // Taken off the stack just as the wait ended: the hand-over's release is on its way.
    } else {
      task = std::exchange(w->task, nullptr);
      continue;
    }
    w->wake.acquire();
    task = std::exchange(w->task, nullptr);
  }
}

void Workers::LeaveBound() {
  Worker* w = t_current;
  if (w == nullptr || w->pool != this) return;
  base::MutexLock lock(mu_);
  if (!w->bounded) return;
  w->bounded = false;
  --bound_;
  if (!stopped_ && !queue_.empty() && bound_ < max_) {
    std::function<void()> next = std::move(queue_.front());
    queue_.pop_front();
    StartLocked(std::move(next));
  }
}

void Workers::ReapLocked(std::vector<std::unique_ptr<Worker>>& out) {
  for (auto it = all_.begin(); it != all_.end();) {
    if ((*it)->finished) {
      out.push_back(std::move(*it));
      it = all_.erase(it);
    } else {
      ++it;
    }
  }
}

void Workers::Stop() {
  std::list<std::unique_ptr<Worker>> all;
  std::vector<Worker*> idle;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    idle.swap(idle_);
    all.swap(all_);
  }
  for (Worker* w : idle) w->wake.release();
  for (auto& w : all) w->thread.join();
}

size_t Workers::ThreadsForTest() {
  std::vector<std::unique_ptr<Worker>> ended;
  size_t n = 0;
  {
    base::MutexLock lock(mu_);
    ReapLocked(ended);
    n = all_.size();
  }
  for (auto& w : ended) w->thread.join();
  return n;
}

size_t Workers::QueuedForTest() {
  base::MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace quorvin::servercore::httpserver::detail
