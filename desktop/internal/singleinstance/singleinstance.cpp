/*
 * Keeps one running instance per user and lets later launches hand a deep link, or a plain
 * activation, to that instance. Acquire takes an exclusive flock on a lock file in a private
 * per-user directory. A launch that finds the lock held calls SignalExisting, which connects to
 * the Unix socket that the first instance's Receiver listens on, sends one message with a tag and
 * a length, and waits for a one-byte answer. Receiver runs a thread that accepts connections one
 * at a time, checks the peer's uid, reads the message and calls the matching handler on that
 * thread. An eventfd lets the destructor wake that thread.
 */
#include "desktop/internal/singleinstance/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log/log.h"
#include "desktop/internal/singleinstance/singleinstance_internal.h"

namespace quorvin::desktop::singleinstance {

namespace errors = base::errors;
namespace time = base::time;
using base::Error;

namespace {

Error SysError(std::string_view op, const std::string& path, int errnum) {
  return errors::New(fmt::format("single instance: {} {}: {}", op, path, errors::ErrnoText(errnum)));
}

// Creates dir 0700 when missing; then it must be a directory (not a link) of this user with
// exactly 0700. fix_mode narrows our own directory where nobody else can have made it.
Error PrivateDir(const std::string& dir, bool fix_mode) {
  // EEXIST is accepted, so an existing directory is checked below instead of failing here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  struct stat st;
  // lstat is used instead of stat, so a symbolic link at dir is seen as a link and rejected by the
  // S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return errors::New("single instance: " + dir + " is not a private directory of this user");
  // The mask also covers the setuid, setgid and sticky bits, so a directory with mode 01700 counts
  // as wrong.
  if ((st.st_mode & 07777) != 0700) {
    if (!fix_mode || ::chmod(dir.c_str(), 0700) != 0)
      return errors::New("single instance: " + dir + " is not a private directory of this user");
  }
  return Error();
}

bool SocketAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the memset supplies. With Linux's
  // 108-byte sun_path, 107 characters is the longest path accepted.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

int64_t NowNs() { return time::SteadyNanos(); }

// Waits until fd is ready for events or the steady deadline passes; false on time-out.
bool WaitFd(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    int64_t left = deadline_ns - NowNs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The time left is rounded up to whole milliseconds, so 1 ns left still waits 1 ms instead of
    // spinning with 0, and it is capped at 60 s. The loop recomputes the remaining time after each
    // wake.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000)));
    if (r > 0) return true;
    // A poll time-out (r == 0) and EINTR both loop back, and the deadline check above ends the
    // wait.
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads exactly n bytes before the deadline; false on time-out, end or error.
bool ReadFull(int fd, char* buf, size_t n, int64_t deadline_ns) {
  size_t done = 0;
  while (done < n) {
    if (!WaitFd(fd, POLLIN, deadline_ns)) return false;
    ssize_t r = ::recv(fd, buf + done, n - done, MSG_DONTWAIT);
    // A zero-byte read means the peer closed before all n bytes arrived.
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, std::string_view data, int64_t deadline_ns) {
  size_t done = 0;
  while (done < data.size()) {
    if (!WaitFd(fd, POLLOUT, deadline_ns)) return false;
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of raising SIGPIPE.
    ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

base::Result<std::string> RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute XDG_RUNTIME_DIR is used. Its subdirectory may have its mode narrowed, because
  // it lies under the user's own runtime directory.
  if (xdg != nullptr && xdg[0] == '/') {
    std::string dir = std::string(xdg) + "/quorvin";
    if (Error err = PrivateDir(dir, true)) return err;
    return dir;
  }
  const char* tmp = std::getenv("TMPDIR");
  // The fallback is a directory named with the uid under TMPDIR or /tmp. There a wrong mode is
  // refused rather than changed.
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  std::string dir = base + "/quorvin-" + std::to_string(::getuid());
  if (Error err = PrivateDir(dir, false)) return err;
  return dir;
}

base::Result<Lock> Acquire(const std::string& dir_in) {
  std::string dir = dir_in;
  if (dir.empty()) {
    auto d = RuntimeDir();
    if (!d) return d.error();
    dir = *d;
  }
  const std::string path = dir + "/" + kLockFile;
  // O_CLOEXEC: a program we start (the browser) must not keep our lock alive after we exit.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("open", path, errno);
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    // When another descriptor holds the lock, the result is not an error but a Lock with a
    // do-nothing release and true as its second field.
    if (err == EWOULDBLOCK) return Lock{[] {}, true};
    return SysError("lock", path, err);
  }
  // The descriptor is shared, so all copies of the release use one fd. The first call closes it,
  // which drops the flock, and sets it to -1 so later calls do nothing.
  auto held = std::make_shared<int>(fd);
  return Lock{[held] {
                if (*held >= 0) ::close(*held);
                *held = -1;
              },
              false};
}

Error SignalExisting(std::string_view link, const SignalOptions& opts) {
  std::string dir = opts.Dir;
  if (dir.empty()) {
    auto d = RuntimeDir();
    if (!d) return d.error();
    dir = *d;
  }
  sockaddr_un addr;
  // This is the same socket name that Receiver::Start binds in the same directory.
  if (!SocketAddress(dir + "/" + kSocketFile, addr))
    return errors::New("single instance: socket path too long: " + dir);

  // The first instance listens only once its server has started: look again until FindFor.
  const int64_t find_deadline = NowNs() + opts.FindFor.count();
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("socket", dir, errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    // After each failed connect it sleeps opts.Retry before trying again. Retry's count is taken
    // as nanoseconds and divided by 1000 for usleep, just as FindFor's count is added to a
    // nanosecond clock.
    if (NowNs() >= find_deadline) return errors::New("existing instance window not found");
    ::usleep(static_cast<useconds_t>(opts.Retry.count() / 1000));
  }
  // Closes the connected socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The length is checked only after connecting, so a too-long link still waits until the other
  // instance is found.
  if (link.size() > kMaxLink) return errors::New("deep link too long to deliver");
  // An empty link is sent under the activate tag with no payload, which the receiver answers by
  // opening the console. Any other link is sent under the link tag.
  const std::string msg = link.empty() ? detail::Encode(detail::kTagActivate, "")
                                       : detail::Encode(detail::kTagLink, link);
  const int64_t deadline = NowNs() + opts.AnswerWithin.count();
  char answer = 0;
  // Success needs the whole message written and one answer byte read within AnswerWithin; the
  // value of that byte is not examined.
  if (!WriteFull(fd, msg, deadline) || !ReadFull(fd, &answer, 1, deadline))
    return errors::New("existing instance did not respond");
  return Error();
}

Receiver::Receiver(Handlers h, std::string path, int listen_fd, int wake_fd)
    : handlers_(std::move(h)), path_(std::move(path)), listen_fd_(listen_fd), wake_fd_(wake_fd),
      thread_([this](std::stop_token st) { run(st); }) {}

base::Result<std::unique_ptr<Receiver>> Receiver::Start(Handlers h, const std::string& dir_in) {
  std::string dir = dir_in;
  if (dir.empty()) {
    auto d = RuntimeDir();
    if (!d) return d.error();
    dir = *d;
  }
  const std::string path = dir + "/" + kSocketFile;
  sockaddr_un addr;
  if (!SocketAddress(path, addr)) return errors::New("single instance: socket path too long: " + path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket", path, errno);
  ::unlink(path.c_str());
  // The backlog holds 8 pending hand-overs. The socket is non-blocking, so run's accept loop ends
  // once the queue is empty.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    Error err = SysError("listen", path, errno);
    ::close(fd);
    return err;
  }
  // The eventfd is how the destructor wakes the poll in run.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error err = SysError("eventfd", path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(h), path, fd, wake));
}

Receiver::~Receiver() {
  // Stop is requested first, then the thread is woken. run checks stop_requested after poll
  // returns, so the write makes it leave even though the poll has no time-out.
  thread_.request_stop();
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // The descriptors are closed only after the thread has ended, so run never polls a closed fd.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void Receiver::run(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits with no time-out for a connection or the wake signal. On EINTR it falls through to the
    // accept loop, which simply finds nothing.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      base::log::Printf("single instance: hand-over receiver stopped: {}", errors::ErrnoText(errno));
      return;
    }
    if (st.stop_requested()) return;
    for (;;) {
      // Drains every pending connection. Connections are served one after another, so a slow
      // sender delays the next one by up to serve's deadline, and all handlers run on this thread.
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      serve(c);
      ::close(c);
    }
  }
}

// One hand-over. A peer gets AnswerWithin-like patience: a sender that stalls cannot hold the
// receiver longer than this.
void Receiver::serve(int fd) {
  // 3 s, in nanoseconds.
  constexpr int64_t kPatienceNs = int64_t{3'000'000'000};
  const int64_t deadline = NowNs() + kPatienceNs;
  auto answer = [&](bool ok) {
    const char b = ok ? 1 : 0;
    (void)WriteFull(fd, std::string_view(&b, 1), deadline);
    // Closing with the sender's bytes unread would reset the connection and could discard the
    // answer before the sender reads it: end our side, then let the sender finish.
    ::shutdown(fd, SHUT_WR);
    char sink[256];
    // Drains for at most 500 ms and never past the deadline, polling in 50 ms steps, and stops at
    // end of stream or on an error.
    const int64_t until = std::min(deadline, NowNs() + int64_t{500'000'000});
    while (NowNs() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0) break;
      if (p.revents == 0) continue;
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
  };
  ucred cred{};
  socklen_t len = sizeof cred;
  // Only a peer running as this user is served. Any other peer, or a failed getsockopt, gets a 0
  // answer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    base::log::Printf("single instance: refused a hand-over from uid {}", cred.uid);
    return answer(false);
  }
  char head[detail::kHeader];
  // A sender that stalls or closes partway through the header gets no answer, and run then closes
  // the connection.
  if (!ReadFull(fd, head, sizeof head, deadline)) return;
  const std::string_view tag(head, 4);
  // Bytes 4 to 7 are a big-endian length: 00 00 01 02 gives 258.
  const uint32_t n = (uint32_t(uint8_t(head[4])) << 24) | (uint32_t(uint8_t(head[5])) << 16) |
                     (uint32_t(uint8_t(head[6])) << 8) | uint32_t(uint8_t(head[7]));
  // Activation must carry no payload and needs a console handler. Otherwise it falls through and
  // is refused below.
  if (tag == detail::kTagActivate && n == 0 && handlers_.OnOpenConsole) {
    handlers_.OnOpenConsole();
    return answer(true);
  }
  // A link must be 1 to kMaxLink bytes long and needs a handler. Anything else, including an
  // unknown tag, gets a 0 answer without its payload being read.
  if (tag != detail::kTagLink || n == 0 || n > kMaxLink || !handlers_.OnOpenTarget) return answer(false);
  std::string link(n, '\0');
  // A payload that is cut short gets no answer.
  if (!ReadFull(fd, link.data(), n, deadline)) return;
  handlers_.OnOpenTarget(std::move(link));
  // The handler runs before the answer is sent, so when the sender receives its byte, the link has
  // already been handed over.
  answer(true);
}

}  // namespace quorvin::desktop::singleinstance
