/*
 * Runs posted tasks on a fixed set of threads, each looping in Loop. PostFirst tasks go to first_,
 * which is drained before queue_, and both run in posting order. After Stop nothing new is
 * accepted, but tasks already queued still run before the threads exit and Stop joins them. An
 * exception from a task is logged, and the thread goes on with the next.
 */
#include "server-core/agentws/workpool_internal.h"

#include <exception>

#include "base/log/log.h"

namespace quorvin::servercore::agentws {

WorkPool::WorkPool(size_t threads) {
  // The threads capture this, so the pool must stay in place until Stop joins them.
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

bool WorkPool::Post(std::function<void()> task) {
  base::MutexLock lock(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

bool WorkPool::PostFirst(std::function<void()> task) {
  base::MutexLock lock(mu_);
  if (stopped_) return false;
  first_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void WorkPool::Stop() {
  {
    base::MutexLock lock(mu_);
    // A repeat Stop returns at once once the threads have been joined.
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
    cv_.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void WorkPool::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopped_ || !first_.empty() || !queue_.empty(); });
      std::deque<std::function<void()>>& from = first_.empty() ? queue_ : first_;
      // Reached only when stopped with both queues empty, so queued work is finished before the
      // thread exits.
      if (from.empty()) return;
      task = std::move(from.front());
      from.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      base::log::Printf("agentws: task failed: {}", e.what());
    } catch (...) {
      base::log::Printf("agentws: task failed");
    }
  }
}

}  // namespace quorvin::servercore::agentws
