// A child process for the sensor: started with fork and exec in its own process group, ended by
// the kernel when the thread that started it dies (so start it from the thread that waits for
// it), and watched through a pidfd so no signal can reach a reused process id. Stop kills the
// whole group while the child is not yet reaped. For one owning thread; Kill may be called from
// another.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::agent::gamesense {

using base::Error;
using base::Result;

class Child {
 public:
  // Which standard streams get a pipe; the others read from or write to /dev/null.
  struct Pipes {
    bool in = false, out = false, err = false;
  };

  static Result<std::unique_ptr<Child>> Start(const std::string& path,
                                              const std::vector<std::string>& args, Pipes pipes);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }
  pid_t pid() const { return pid_; }
  // Closes the child's standard input (once; safe from any thread).
  void CloseIn();
  void CloseOut();

  // SIGKILL to the child's whole group; nothing once it has been reaped.
  void KillGroup();
  // Waits up to d for the child to exit (without reaping it); true when it has.
  bool WaitExited(base::time::Duration d);
  // Waits for the exit, kills what is left of its group, reaps it. The exit code, or -1 when a
  // signal ended it.
  Result<int> Wait();

 private:
  Child() = default;

  std::mutex mu_;  // guards reaped_ against KillGroup from another thread
  bool reaped_ = false;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::atomic<int> in_{-1};
  int out_ = -1;
  int err_ = -1;
};

}  // namespace quorvin::agent::gamesense
