/*
 * Shared socket plumbing: fixed sentinel errors, errno-typed and operation-wrapped errors,
 * sockaddr conversion, and SockCore. SockCore counts the calls in flight on one descriptor and
 * keeps a deadline and an eventfd for each direction. Operations bracket themselves with Begin and
 * End. Close marks the core closed, and while calls are running it writes to the eventfds so their
 * Wait returns ErrClosed; the last End then closes every descriptor. Wait polls the socket
 * together with the direction's eventfd, which SetDeadline, Close and context cancellation all
 * write to. PartialDeadline splits a dial deadline across the addresses still to try.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/internal/netio/netio_internal.h"
#include "base/time/time.h"

namespace quorvin::agent::netio {

// Each sentinel is a function-local static, so every call returns the same Error and callers can
// match it with base::errors::Is or same().
const Error& ErrTimeout() {
  static const Error e = base::errors::New("i/o timeout");
  return e;
}

const Error& ErrClosed() {
  static const Error e = base::errors::New("use of closed network connection");
  return e;
}

const Error& ErrEOF() {
  static const Error e = base::errors::New("EOF");
  return e;
}

// Returns 0 when the error chain holds no Errno payload.
int ErrnoOf(const Error& err) {
  const Errno* e = base::errors::As<Errno>(err);
  return e ? e->value : 0;
}

// True for a passed socket deadline, a context deadline, or a kernel ETIMEDOUT. Cancellation does
// not count as a timeout.
bool IsTimeout(const Error& err) {
  return base::errors::Is(err, ErrTimeout()) || base::errors::Is(err, base::context::DeadlineExceeded()) ||
         ErrnoOf(err) == ETIMEDOUT;
}

namespace detail {

// The Errno payload lets ErrnoOf recover the number. The text reads like "connect: connection
// refused".
Error SysErr(const char* call, int e) {
  return base::errors::Typed(Errno{e}, fmt::format("{}: {}", call, base::errors::ErrnoText(e)));
}

Error OpErr(std::string op, std::string network, const net::AddrPort* source, const net::AddrPort* addr,
            const Error& cause) {
  std::string text = op + " " + network;
  OpError payload{.op = std::move(op), .net = std::move(network)};
  if (source && source->addr.IsValid()) payload.source = source->String();
  if (addr && addr->addr.IsValid()) payload.addr = addr->String();
  if (!payload.source.empty()) text += " " + payload.source + "->" + payload.addr;
  else if (!payload.addr.empty()) text += " " + payload.addr;
  text += ": " + cause.text();
  return base::errors::Typed(std::move(payload), std::move(text), {cause});
}

Error ToSockaddr(const net::AddrPort& ap, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  const net::Addr a = ap.addr.Unmap();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port);
    const auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof *sin;
    return Error();
  }
  if (!a.Is6()) return base::errors::New("invalid IP address");
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port);
  std::memcpy(&sin6->sin6_addr, a.As16().data(), 16);
  if (const std::string& zone = a.Zone(); !zone.empty()) {
    unsigned idx = if_nametoindex(zone.c_str());
    if (idx == 0 && std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }))
      idx = static_cast<unsigned>(std::strtoul(zone.c_str(), nullptr, 10));
    if (idx == 0) return base::errors::New(fmt::format("unknown zone {}", zone));
    sin6->sin6_scope_id = idx;
  }
  len = sizeof *sin6;
  return Error();
}

// Other families, or lengths too short for the family, give an empty AddrPort. A scope id becomes
// the interface name, or the number as text when that index has no name.
net::AddrPort FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return {net::Addr::From4(b), ntohs(sin->sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    net::Addr a = net::Addr::From16(b).Unmap();
    if (sin6->sin6_scope_id != 0 && a.Is6()) {
      char name[IF_NAMESIZE];
      a = a.WithZone(if_indextoname(sin6->sin6_scope_id, name) ? std::string(name)
                                                                 : std::to_string(sin6->sin6_scope_id));
    }
    return {a, ntohs(sin6->sin6_port)};
  }
  return {};
}

// While calls are still in flight the descriptors stay open; the End of the last call closes them.
SockCore::~SockCore() {
  base::MutexLock lock(mu_);
  closed_ = true;
  if (inflight_ == 0) ReleaseLocked();
}

// The caller holds mu_. Each field is reset to -1, so a later release closes nothing twice.
void SockCore::ReleaseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

// Refuses once the core is closed. Each success must be paired with exactly one End.
Error SockCore::Begin() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed();
  ++inflight_;
  return Error();
}

void SockCore::End() {
  base::MutexLock lock(mu_);
  if (--inflight_ == 0 && closed_) ReleaseLocked();
}

// A second Close returns ErrClosed. While calls are in flight the descriptor is kept open.
// Instead, each wake-up eventfd gets a write, so a blocked Wait loops, sees closed_ and returns.
Error SockCore::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed();
  closed_ = true;
  if (inflight_ == 0) {
    ReleaseLocked();
    return Error();
  }
  const uint64_t one = 1;
  for (int w : wake_)
    if (w >= 0) (void)!::write(w, &one, sizeof one);
  return Error();
}

// Created lazily, one per direction: index 0 for reads, 1 for writes. Returns -1 when eventfd
// fails, and a later call tries again.
int SockCore::WakeFd(bool read) {
  base::MutexLock lock(mu_);
  int& w = wake_[read ? 0 : 1];
  if (w < 0) w = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return w;
}

// A stored deadline of 0 means no deadline.
bool SockCore::Expired(bool read) const {
  const int64_t d = deadline_[read ? 0 : 1].load();
  return d != 0 && base::time::SteadyNanos() >= d;
}

// The deadline is stored before the wake-up, so a woken Wait reads the new value and recomputes
// its poll timeout. This is how a deadline that is moved later or cleared takes effect.
void SockCore::SetDeadline(bool read, int64_t steady_ns) {
  deadline_[read ? 0 : 1].store(steady_ns);
  base::MutexLock lock(mu_);
  const int w = wake_[read ? 0 : 1];
  const uint64_t one = 1;
  if (w >= 0) (void)!::write(w, &one, sizeof one);
}

// Returns no error when the socket is ready or reports an error or hang-up. Otherwise it returns
// ErrClosed, the context's error, ErrTimeout, or a poll failure.
Error SockCore::Wait(const Context& ctx, short events) {
  const bool read = (events & POLLIN) != 0;
  const int wake = WakeFd(read);
  if (wake < 0) return SysErr("eventfd", errno);
  // The cancellation callback only pokes the eventfd; it never touches the socket.
  auto undo = ctx.AfterFunc([wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  Error out;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (closed_) {
        out = ErrClosed();
        break;
      }
    }
    // Checked in this order, closed first, so a Close reports ErrClosed even when the context has
    // also ended.
    if ((out = ctx.Err())) break;
    const int64_t now = base::time::SteadyNanos();
    int64_t until = deadline_[read ? 0 : 1].load();
    if (until != 0 && now >= until) {
      out = ErrTimeout();
      break;
    }
    // The poll uses whichever of the socket deadline and the context deadline comes first. When
    // the context's deadline passes, the next pass reports it through ctx.Err().
    if (auto cd = ctx.Deadline(); cd && (until == 0 || *cd < until)) until = *cd;
    timespec ts{};
    timespec* tsp = nullptr;
    if (until != 0) {
      // Example: 1.5 s left gives tv_sec 1 and tv_nsec 500000000. A time already past is clamped
      // to zero, so ppoll returns at once.
      const int64_t left = std::max<int64_t>(until - now, 0);
      ts.tv_sec = left / 1'000'000'000;
      ts.tv_nsec = left % 1'000'000'000;
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    const int r = ::ppoll(fds, 2, tsp, nullptr);
    if (r < 0 && errno != EINTR) {
      out = SysErr("poll", errno);
      break;
    }
    // Draining the eventfd counter keeps an old wake-up from making every later ppoll return at
    // once.
    if (r > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
    }
    // POLLERR and POLLHUP count as ready, so the caller's next recv or send reports the error or
    // EOF. A wake-up alone just loops back to re-check the state.
    if (r > 0 && (fds[0].revents & (events | POLLERR | POLLHUP))) break;
  }
  undo();
  return out;
}

// Returns 0 when there is no deadline and -1 when it has passed. Otherwise each remaining address
// gets an equal share, raised to at least 2 s but never past the deadline. Example: at 10 s with a
// deadline of 13 s and 3 addresses, the share is 1 s, which is raised to 2 s, giving 12 s. A
// remaining count of 0 is treated as 1.
int64_t PartialDeadline(int64_t now, int64_t deadline, size_t remaining) {
  if (deadline == 0) return 0;
  const int64_t left = deadline - now;
  if (left <= 0) return -1;
  constexpr int64_t kSaneMinimum = 2'000'000'000;
  int64_t share = left / static_cast<int64_t>(std::max<size_t>(remaining, 1));
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return now + share;
}

}  // namespace detail
}  // namespace quorvin::agent::netio
