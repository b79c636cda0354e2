// One desktop instance per user: a lock file held with flock in a private runtime directory,
// and a Unix socket beside it on which the running instance receives what a second start hands
// over (a deep link, or a plain request to show the console).
// Acquire and SignalExisting run in the calling task; a Receiver runs one thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::desktop::singleinstance {

constexpr const char* kLockFile = "instance.lock";
constexpr const char* kSocketFile = "handover.sock";
constexpr size_t kMaxLink = 512;

// The private directory of the lock and the socket: $XDG_RUNTIME_DIR/quorvin, else
// quorvin-<uid> in the temporary directory. Created 0700; refused unless it is a real directory
// of this user with exactly those rights (the temporary directory is shared with everyone).
base::Result<std::string> RuntimeDir();

struct Lock {
  // Frees the lock; safe to call more than once. Empty-bodied when Existing.
  std::function<void()> Release;
  // Another process of this user holds the lock.
  bool Existing = false;
};

// Takes the lock in dir (RuntimeDir() when empty) without waiting. The kernel frees it when the
// process ends, however it ends.
base::Result<Lock> Acquire(const std::string& dir = "");

struct SignalOptions {
  std::string Dir;  // RuntimeDir() when empty
  base::time::Duration FindFor = base::time::Second * 15;
  base::time::Duration Retry = base::time::Millisecond * 100;
  base::time::Duration AnswerWithin = base::time::Second * 3;
};

// Hands link (or, when empty, a plain activation) to the running instance: waits up to FindFor
// for its receiver ("existing instance window not found"), refuses a link above 512 bytes
// without sending it ("deep link too long to deliver"), and waits AnswerWithin for the one-byte
// answer ("existing instance did not respond"). Any answer is success.
base::Error SignalExisting(std::string_view link, const SignalOptions& opts = {});

struct Handlers {
  std::function<void()> OnOpenConsole;                  // a plain activation
  std::function<void(std::string link)> OnOpenTarget;   // a link, not yet parsed
};

// The running instance's end of the hand-over. Handlers run on the receiver's thread and must
// return quickly (start a task for real work). A message is refused (answer 0) when its peer is
// another user, its tag is unknown, its link is empty or above 512 bytes, or its handler is
// empty; accepted ones are answered 1.
class Receiver {
 public:
  // Listens on dir/handover.sock (RuntimeDir() when dir is empty), replacing a stale socket: the
  // caller holds the lock, so no other instance is listening there.
  static base::Result<std::unique_ptr<Receiver>> Start(Handlers h, const std::string& dir = "");
  // Stops the thread and removes the socket.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

 private:
  Receiver(Handlers h, std::string path, int listen_fd, int wake_fd);
  void run(std::stop_token st);
  void serve(int fd);

  const Handlers handlers_;
  const std::string path_;
  const int listen_fd_;
  const int wake_fd_;
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace quorvin::desktop::singleinstance
