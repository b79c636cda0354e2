// The pool of worker threads that runs handlers: at most a fixed number of threads run tasks,
// and tasks beyond them wait in a queue, first in first out. Each idle worker parks on its own
// semaphore and Submit wakes exactly the one it hands the task to, so a request costs one wake-up.
// A task that will run long (a stream, a taken-over connection) calls LeaveBound and the pool
// may start another thread in its place. Workers idle for 30 s end. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace quorvin::servercore::httpserver::detail {

class Workers {
 public:
  explicit Workers(size_t max_threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False after Stop: the task was not taken.
  bool Submit(std::function<void()> task) EXCLUDES(mu_);
  // Called from inside a task: the rest of it does not count against the bound. Once it ends,
  // its thread serves again if the bound allows, and ends otherwise. Idempotent; a no-op on a
  // thread that is not this pool's.
  void LeaveBound() EXCLUDES(mu_);
  // Waits for the tasks in progress and queued, then joins every thread.
  void Stop() EXCLUDES(mu_);

  size_t ThreadsForTest() EXCLUDES(mu_);
  size_t QueuedForTest() EXCLUDES(mu_);

  struct Worker;

 private:
  void Loop(Worker* w);
  Worker* StartLocked(std::function<void()> task) REQUIRES(mu_);
  void ReapLocked(std::vector<std::unique_ptr<Worker>>& out) REQUIRES(mu_);

  const size_t max_;
  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  size_t bound_ GUARDED_BY(mu_) = 0;  // threads that count against max_
  std::list<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // a stack: the last to park is the first woken
  std::list<std::unique_ptr<Worker>> all_ GUARDED_BY(mu_);
  std::vector<Worker*> finished_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::httpserver::detail
