#include "server-core/httpserver/workers.h"

#include <algorithm>
#include <chrono>

namespace quorvin::servercore::httpserver::detail {

namespace {
constexpr auto kIdleLimit = std::chrono::seconds(30);
}

bool Workers::Submit(std::function<void()> task) {
  base::MutexLock lock(mu_);
  if (stopped_) return false;
  ReapLocked();
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
  } else {
    threads_.emplace_back([this] { Loop(); });
  }
  return true;
}

void Workers::Loop() {
  base::MutexLock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopped_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleLimit, [this]() NO_THREAD_SAFETY_ANALYSIS {
        return !queue_.empty() || stopped_;
      });
      --idle_;
      if (!woke) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  finished_.push_back(std::this_thread::get_id());
}

void Workers::ReapLocked() {
  // Threads listed here have left Loop and only need their join.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
      it->join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  finished_.clear();
}

void Workers::Stop() {
  std::list<std::thread> all;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    all.swap(threads_);
    finished_.clear();
  }
  for (auto& t : all) t.join();
}

size_t Workers::ThreadsForTest() {
  base::MutexLock lock(mu_);
  ReapLocked();
  return threads_.size();
}

}  // namespace quorvin::servercore::httpserver::detail
