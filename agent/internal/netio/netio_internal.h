// Helpers shared by the socket, TLS and resolver files of netio and their tests.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "agent/internal/netio/netio.h"
#include "base/thread_annotations.h"

namespace quorvin::agent::netio::detail {

// "call: <lower-case errno text>" carrying Errno{e}.
Error SysErr(const char* call, int e);
// "<op> <net> [<source>->]<addr>: <cause>" carrying OpError and wrapping cause.
Error OpErr(std::string op, std::string net, const net::AddrPort* source, const net::AddrPort* addr,
            const Error& cause);

// Socket address conversions; IPv4 and IPv4-mapped addresses use AF_INET, zones become scope ids.
Error ToSockaddr(const net::AddrPort& ap, sockaddr_storage& out, socklen_t& len);
net::AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);

// A non-blocking socket with the waiting, deadline and close rules of Stream. Operations
// bracket their system calls with Begin/End so that Close releases the descriptor only when
// no call is using it.
class SockCore {
 public:
  explicit SockCore(int fd) : fd_(fd) {}
  ~SockCore();
  SockCore(const SockCore&) = delete;
  SockCore& operator=(const SockCore&) = delete;

  int fd() const { return fd_; }
  // ErrClosed once closed; otherwise marks a call in progress.
  Error Begin();
  void End();
  // Waits until the socket is ready for `events` (POLLIN or POLLOUT). Fails with ErrClosed,
  // ErrTimeout (the side's deadline) or the scope's error. Checks deadline and scope first.
  Error Wait(const Context& ctx, short events);
  // The side's deadline has passed (checked before each call, as a passed deadline fails even
  // when data is ready).
  bool Expired(bool read) const;
  void SetDeadline(bool read, int64_t steady_ns);
  Error Close();

 private:
  int WakeFd(bool read);  // lazily created eventfd of one side; -1 when it cannot be made
  void ReleaseLocked() REQUIRES(mu_);

  int fd_;  // set at construction; changed only once no call is in flight
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  int inflight_ GUARDED_BY(mu_) = 0;
  int wake_[2] GUARDED_BY(mu_) = {-1, -1};  // read side, write side
  std::atomic<int64_t> deadline_[2] = {0, 0};
};

// The time an attempt may take when `remaining` addresses are left: see Dial.
// Returns 0 for "no deadline", -1 when the deadline has already passed.
int64_t PartialDeadline(int64_t now, int64_t deadline, size_t remaining);

}  // namespace quorvin::agent::netio::detail
