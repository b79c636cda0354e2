/*
 * Starts a program with fork and execve, connecting each requested standard stream to a pipe and
 * the rest to /dev/null, and reports a failed dup2 or execve back to the parent through a
 * close-on-exec pipe. The child puts itself in its own process group and asks for SIGKILL when the
 * thread that forked it dies. Wait first sees the exit without reaping, kills the rest of the
 * group by the leader's id, then reaps. KillGroup and Wait share reaped_ under mu_, so a kill from
 * another thread is never sent after the reap.
 */
#include "agent/internal/gamesense/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#ifndef P_PIDFD
// Used below as the waitid id type for a pidfd, and defined here when the system headers lack it.
#define P_PIDFD 3
#endif

extern char** environ;

namespace quorvin::agent::gamesense {

namespace {

// Builds an error of the form "fork: " followed by the strerror text for e.
Error sysError(const char* what, int e) { return base::errors::New(fmt::format("{}: {}", what, std::strerror(e))); }

// Marks the descriptor -1 after closing it, so a repeated call, or the destructor after CloseOut,
// closes nothing twice.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const std::string& path,
                                            const std::vector<std::string>& args, Pipes pipes) {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls run.
  std::vector<std::string> argvStore;
  // argv[0] is the path itself, so execve runs it and the child sees it as its own name.
  argvStore.push_back(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers stay valid because argvStore is not resized after this loop.
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A successful execve closes the close-on-exec write end of execP, so the parent's read sees end
  // of file; a failure writes errno there instead.
  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1}, execP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP, execP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return sysError("open /dev/null", errno);
  // A pipe that is not asked for, or not reached after an earlier failure, stays {-1, -1}, which
  // closeAll skips.
  if ((pipes.in && ::pipe2(inP, O_CLOEXEC) != 0) || (pipes.out && ::pipe2(outP, O_CLOEXEC) != 0) ||
      (pipes.err && ::pipe2(errP, O_CLOEXEC) != 0) || ::pipe2(execP, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    ::close(devnull);
    return sysError("pipe", e);
  }
  // Read before fork so the child can compare it with getppid.
  const pid_t parent = ::getpid();
  const int childIn = pipes.in ? inP[0] : devnull;
  const int childOut = pipes.out ? outP[1] : devnull;
  const int childErr = pipes.err ? errP[1] : devnull;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    ::close(devnull);
    return sysError("fork", e);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the death signal was set
    // Every pipe end is close-on-exec; dup2 gives descriptors 0 to 2 no close-on-exec flag, so
    // only these three reach the new program.
    if (::dup2(childIn, 0) < 0 || ::dup2(childOut, 1) < 0 || ::dup2(childErr, 2) < 0) {
      int e = errno;
      (void)!::write(execP[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), environ);
    int e = errno;
    (void)!::write(execP[1], &e, sizeof e);
    ::_exit(127);
  }
  // Also set from here, so the group exists before anyone signals it.
  ::setpgid(pid, pid);
  ::close(devnull);
  // The parent closes the child's ends, so reading out_ or err_ sees end of file once the child's
  // side is closed, and execP's read end sees it on a successful exec.
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  closeFd(execP[1]);

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->in_ = inP[1];
  c->out_ = outP[0];
  c->err_ = errP[0];
  // The child is not reaped yet, so its pid still names it here even if it has already exited.
  c->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int childErrno = 0;
  ssize_t n;
  // The read returns 0 after a successful exec, or sizeof(int) when the child reported errno
  // before calling _exit(127).
  do {
    n = ::read(execP[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  closeFd(execP[0]);
  // The child has already exited with 127, so Wait only reaps it.
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    (void)c->Wait();
    return sysError("exec", childErrno);
  }
  // Without a pidfd the child would be watched by a bare pid, so it is killed and reaped instead
  // of being returned.
  if (c->pidfd_ < 0) {
    int e = errno;
    c->KillGroup();
    (void)c->Wait();
    return sysError("pidfd_open", e);
  }
  return c;
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    KillGroup();
    (void)Wait();
  }
  CloseIn();
  CloseOut();
  closeFd(err_);
  closeFd(pidfd_);
}

void Child::CloseIn() {
  // exchange hands the descriptor to exactly one caller, so concurrent calls close it once.
  int fd = in_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Child::CloseOut() { closeFd(out_); }

void Child::KillGroup() {
  std::lock_guard l(mu_);
  if (reaped_ || pid_ <= 0) return;
  // The leader is not reaped, so its process group id cannot have been reused.
  ::kill(-pid_, SIGKILL);
}

bool Child::WaitExited(base::time::Duration d) {
  // With no pidfd there is nothing to poll, so the exit is reported at once.
  if (pidfd_ < 0) return true;
  struct pollfd p = {pidfd_, POLLIN, 0};
  // A negative duration is clamped to 0 so poll returns at once instead of blocking without limit.
  int64_t ms = d.WholeMilliseconds();
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, ms)));
  } while (r < 0 && errno == EINTR);
  // The pidfd becomes readable when the process exits; a timeout returns 0 and an error returns
  // -1, and both give false.
  return r > 0;
}

Result<int> Child::Wait() {
  siginfo_t info{};
  int r;
  // See the exit first without reaping, so the group can still be killed by its id.
  do {
    // WNOWAIT leaves the child a zombie, so its pid and group id are still held for KillGroup.
    r = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED | WNOWAIT)
                    : ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return sysError("wait", errno);
  // Kills anything still left in the group, such as grandchildren, before the leader is reaped.
  KillGroup();
  {
    // Reaping under mu_ keeps KillGroup on another thread from signalling the group id after it is
    // freed.
    std::lock_guard l(mu_);
    siginfo_t done{};
    do {
      r = ::waitid(P_PID, pid_, &done, WEXITED);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
  }
  // si_status holds the exit code only for CLD_EXITED; an end by a signal (CLD_KILLED or
  // CLD_DUMPED) gives -1.
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -1;
}

}  // namespace quorvin::agent::gamesense
