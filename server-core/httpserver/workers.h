// A pool of worker threads that grows with demand: a task starts at once on an idle worker or
// on a new thread, so long-running handlers (event streams) never starve short ones. Workers idle
// for 30 s end. Stop runs no new tasks and joins every thread. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace quorvin::servercore::httpserver::detail {

class Workers {
 public:
  Workers() = default;
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False after Stop: the task was not taken.
  bool Submit(std::function<void()> task);
  // Waits for the tasks in progress and queued, then joins every thread.
  void Stop();
  size_t ThreadsForTest();

 private:
  void Loop();
  void ReapLocked() REQUIRES(mu_);

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::httpserver::detail
