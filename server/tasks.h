// Small background work of the running server, each task joined, never detached: Tasks runs
// one-off tasks under a shared scope (the delayed listen-address hook), and Nudger runs a hook in
// its own thread whenever nudged, a burst of nudges coalescing into one pending run (the desktop's
// incident hook). Both are thread-safe; their destructors cancel and join.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <thread>

#include "base/context/context.h"
#include "base/thread_annotations.h"

namespace quorvin::server {

class Tasks {
 public:
  Tasks();
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts fn in a thread of its own with the set's scope; nothing once stopping.
  void run(std::function<void(const base::Context&)> fn) EXCLUDES(mu_);
  // Ends the scope, refuses new tasks, and waits until every task ended or ctx ends.
  bool stop(const base::Context& ctx) EXCLUDES(mu_);

 private:
  base::context::CancelGuard scope_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
  std::list<std::jthread> threads_ GUARDED_BY(mu_);
};

class Nudger {
 public:
  explicit Nudger(std::function<void()> hook);
  ~Nudger();
  Nudger(const Nudger&) = delete;
  Nudger& operator=(const Nudger&) = delete;

  // Asks for one more run of the hook; returns at once.
  void nudge() EXCLUDES(mu_);
  // Ends the thread after the run in progress (a pending run is dropped); true when it ended
  // before ctx did.
  bool stop(const base::Context& ctx) EXCLUDES(mu_);

 private:
  void loop();

  std::function<void()> hook_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

}  // namespace quorvin::server
