// Threads the hub starts for work that outlives the call that began it (a local connection's
// serve, the close of a superseded session, a site's config push). Finished threads are joined
// when the next one starts; Wait joins the rest. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace quorvin::servercore::agentws {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Start(std::function<void()> f) {
    base::MutexLock lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::thread([done, f = std::move(f)] {
                               f();
                               done->store(true);
                             }),
                             done});
  }

  // Joins every thread started so far, and those they start meanwhile.
  void Wait() {
    for (;;) {
      std::list<Entry> all;
      {
        base::MutexLock lock(mu_);
        all.swap(threads_);
      }
      if (all.empty()) return;
      for (auto& e : all) e.t.join();
    }
  }

 private:
  struct Entry {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last act
  };

  void Reap() REQUIRES(mu_) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->t.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  base::Mutex mu_;
  std::list<Entry> threads_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::agentws
