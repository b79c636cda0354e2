// A fixed pool of threads running the hub's blocking work (handshakes, ingest, registry writes,
// session ends) in the order it was posted, what is posted first before the rest. Thread-safe; Stop runs what is queued and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace quorvin::servercore::agentws {

class WorkPool {
 public:
  explicit WorkPool(size_t threads);
  ~WorkPool() { Stop(); }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False after Stop: the task was not taken.
  bool Post(std::function<void()> task);
  // Post, ahead of every task posted with Post that has not started (in order among themselves):
  // for the end of work already under way, such as a stored packet's ack, which then does not
  // wait behind the new work that arrived meanwhile.
  bool PostFirst(std::function<void()> task);
  void Stop();

 private:
  void Loop();

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> first_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvin::servercore::agentws
