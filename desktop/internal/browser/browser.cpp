#include "desktop/internal/browser/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

extern char** environ;

namespace quorvin::desktop::browser {

namespace errors = base::errors;

namespace {

// What the go-between process reports through its pipe.
struct Report {
  enum : int { kExited, kRunning, kSpawnFailed } Kind;
  int Value;  // exit status (-1 for a signal) or errno
};

int64_t MonoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Runs in the forked go-between: only async-signal-safe calls and posix_spawn. It starts
// xdg-open, waits for it up to wait_ns, reports, and exits. An xdg-open still running then is
// orphaned and adopted by init, which reaps it; we reap only the go-between.
[[noreturn]] void GoBetween(int out, char* const argv[], int64_t wait_ns) {
  Report r{Report::kRunning, 0};
  pid_t pid;
  int err = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (err != 0) {
    r = {Report::kSpawnFailed, err};
  } else {
    const int64_t deadline = MonoNs() + wait_ns;
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        r = {Report::kExited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        break;
      }
      if (got < 0 && errno != EINTR) break;
      if (MonoNs() >= deadline) break;
      timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  [[maybe_unused]] ssize_t n = ::write(out, &r, sizeof r);
  ::_exit(0);
}

}  // namespace

base::Error Open(std::string_view url, base::time::Duration wait) {
  if (url.find('\0') != std::string_view::npos) return errors::New("browser: bad url");
  std::string arg0 = "xdg-open", arg1(url);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return errors::New("browser launch failed: " + errors::ErrnoText(errno));
  pid_t mid = ::fork();
  if (mid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return errors::New("browser launch failed: " + errors::ErrnoText(err));
  }
  if (mid == 0) {
    ::close(fds[0]);
    GoBetween(fds[1], argv, wait.count());
  }
  ::close(fds[1]);
  Report r{Report::kRunning, 0};
  ssize_t n;
  do {
    n = ::read(fds[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r))
    return errors::New("browser launch failed: xdg-open could not be watched");
  switch (r.Kind) {
    case Report::kSpawnFailed:
      return errors::New("browser launch failed: start xdg-open: " + errors::ErrnoText(r.Value));
    case Report::kExited:
      if (r.Value != 0) return errors::New(fmt::format("browser launch failed: xdg-open exited with {}", r.Value));
      return base::Error();
    default:
      return base::Error();
  }
}

}  // namespace quorvin::desktop::browser
