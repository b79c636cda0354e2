// Kernel TCP and UDP sockets behind Stream and Datagram, and the dial loop.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "agent/internal/netio/netio_internal.h"
#include "base/time/time.h"

namespace quorvin::agent::netio {
namespace {

using detail::OpErr;
using detail::SockCore;
using detail::SysErr;

// Brackets a call with SockCore::Begin/End.
class InFlight {
 public:
  // Begin runs in the constructor, and End runs only if Begin succeeded. A call refused on a
  // closed core therefore never decrements inflight_.
  explicit InFlight(SockCore& c) : c_(c), err_(c.Begin()) {}
  ~InFlight() {
    if (!err_) c_.End();
  }
  const Error& err() const { return err_; }

 private:
  SockCore& c_;
  Error err_;
};

// The Stream and Datagram operations over one socket; T is Stream (TCP) or Datagram (UDP).
template <class T>
class SocketConn : public T {
 public:
  // Without a local address it is read from the socket when first asked for.
  SocketConn(int fd, std::string network, std::optional<net::AddrPort> local, net::AddrPort remote)
      : core_(fd), net_(std::move(network)), remote_(remote) {
    // With a known local address, the once flag is spent on an empty call, so LocalAddr never
    // needs getsockname.
    if (local) {
      local_ = *local;
      std::call_once(local_once_, [] {});
    }
  }

  // Tries recv first and waits only on EAGAIN. The deadline is checked on every pass, so a passed
  // deadline fails even when data is already waiting.
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    InFlight op(core_);
    if (op.err()) return Fail("read", op.err());
    for (;;) {
      if (core_.Expired(true)) return Fail("read", ErrTimeout());
      const ssize_t n = ::recv(core_.fd(), buf.data(), buf.size(), 0);
      // An empty buffer returns 0 and is not taken as EOF.
      if (n > 0 || (n == 0 && buf.empty())) return static_cast<size_t>(n);
      if (n == 0) {
        if (IsUDP()) return size_t{0};  // an empty datagram
        // On a stream, EOF is returned bare, not wrapped by Fail, so callers can compare it with
        // same().
        return ErrEOF();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("read", SysErr("read", errno));
      if (Error e = core_.Wait(ctx, POLLIN)) return Fail("read", e);
    }
  }

  // On TCP, partial sends are trimmed off and the loop continues until every byte is gone. On UDP
  // there is exactly one send.
  Error Write(const Context& ctx, std::string_view data) override {
    InFlight op(core_);
    if (op.err()) return Fail("write", op.err());
    do {
      if (core_.Expired(false)) return Fail("write", ErrTimeout());
      // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising SIGPIPE.
      const ssize_t n = ::send(core_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        if (IsUDP()) break;  // a datagram goes whole or not at all
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("write", SysErr("write", errno));
      if (Error e = core_.Wait(ctx, POLLOUT)) return Fail("write", e);
    } while (!data.empty());
    return Error();
  }

  // A second Close returns ErrClosed wrapped as a "close" error.
  Error Close() override {
    if (Error e = core_.Close()) return Fail("close", e);
    return Error();
  }

  // The address is resolved once under call_once. If getsockname fails, local_ stays empty.
  net::AddrPort LocalAddr() const override {
    std::call_once(local_once_, [this] {
      sockaddr_storage sa;
      socklen_t len = sizeof sa;
      if (::getsockname(core_.fd(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        local_ = detail::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
    });
    return local_;
  }
  net::AddrPort RemoteAddr() const override { return remote_; }
  void SetReadDeadline(int64_t ns) override { core_.SetDeadline(true, ns); }
  void SetWriteDeadline(int64_t ns) override { core_.SetDeadline(false, ns); }

 protected:
  // Decided by the network name's prefix, so "udp", "udp4" and "udp6" all count.
  bool IsUDP() const { return net_.starts_with("udp"); }
  Error Fail(const char* op, const Error& cause) const {
    const net::AddrPort local = LocalAddr();
    return OpErr(op, net_, &local, &remote_, cause);
  }

  // Mutable because the const LocalAddr and Fail still need the descriptor and the lazily filled
  // local address.
  mutable SockCore core_;
  std::string net_;
  mutable std::once_flag local_once_;
  mutable net::AddrPort local_;
  net::AddrPort remote_;
};

// Adds addressed sending and receiving. Used both for sockets from ListenUDP, whose remote_ is
// empty, and for dialed udp networks.
class UDPConn : public SocketConn<Datagram> {
 public:
  using SocketConn::SocketConn;

  // Names the peer of this one call rather than remote_, which is empty on a listening socket.
  Error FailAt(const char* op, const net::AddrPort* peer, const Error& cause) const {
    const net::AddrPort local = LocalAddr();
    return OpErr(op, net_, &local, peer, cause);
  }

  // The destination is converted once, before the loop. Any sendto that succeeds ends the call,
  // since a datagram is sent in one piece.
  Error WriteTo(const Context& ctx, std::string_view data, const net::AddrPort& to) override {
    InFlight op(core_);
    if (op.err()) return FailAt("write", &to, op.err());
    sockaddr_storage sa;
    socklen_t len;
    if (Error e = detail::ToSockaddr(to, sa, len)) return FailAt("write", &to, e);
    for (;;) {
      if (core_.Expired(false)) return FailAt("write", &to, ErrTimeout());
      const ssize_t n =
          ::sendto(core_.fd(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
      if (n >= 0) return Error();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return FailAt("write", &to, SysErr("sendto", errno));
      if (Error e = core_.Wait(ctx, POLLOUT)) return FailAt("write", &to, e);
    }
  }

  // The sender's address comes back with the length. A length of 0 is an empty datagram, not EOF.
  Result<Packet> ReadFrom(const Context& ctx, std::span<char> buf) override {
    InFlight op(core_);
    if (op.err()) return FailAt("read", nullptr, op.err());
    for (;;) {
      if (core_.Expired(true)) return FailAt("read", nullptr, ErrTimeout());
      sockaddr_storage sa;
      socklen_t len = sizeof sa;
      const ssize_t n = ::recvfrom(core_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n >= 0) return Packet{static_cast<size_t>(n), detail::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len)};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return FailAt("read", nullptr, SysErr("recvfrom", errno));
      if (Error e = core_.Wait(ctx, POLLIN)) return FailAt("read", nullptr, e);
    }
  }
};

// Waits for a non-blocking connect to finish. The scope's end shuts the socket down, which
// aborts a connect in progress and wakes the poll, so no wake-up descriptor is needed here.
Error WaitConnect(const Context& ctx, int fd) {
  // On cancellation or deadline, the callback shuts the socket down, which ends a pending connect
  // and wakes the poll.
  auto undo = ctx.AfterFunc([fd] { ::shutdown(fd, SHUT_RDWR); });
  Error out;
  for (;;) {
    if ((out = ctx.Err())) break;
    timespec ts{};
    timespec* tsp = nullptr;
    if (std::optional<int64_t> dl = ctx.Deadline()) {
      // With no context deadline, ppoll waits until the connect finishes or the shutdown fires.
      const int64_t left = std::max<int64_t>(*dl - base::time::SteadyNanos(), 0);
      ts = {left / 1'000'000'000, left % 1'000'000'000};
      tsp = &ts;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::ppoll(&p, 1, tsp, nullptr);
    if (r < 0 && errno != EINTR) {
      out = SysErr("poll", errno);
      break;
    }
    if (r > 0) {
      out = ctx.Err();  // set when the wake-up was the scope's shutdown
      break;
    }
  }
  undo();  // returns only once no shutdown can still run
  return out;
}

// Parsed form of a network name; udp selects datagram sockets.
struct Network {
  bool udp = false;
  int family = 0;  // 0 any, 4, 6
};

// Only these six exact names are accepted; anything else is an error.
Result<Network> ParseNetwork(std::string_view network) {
  if (network == "tcp") return Network{false, 0};
  if (network == "tcp4") return Network{false, 4};
  if (network == "tcp6") return Network{false, 6};
  if (network == "udp") return Network{true, 0};
  if (network == "udp4") return Network{true, 4};
  if (network == "udp6") return Network{true, 6};
  return base::errors::New("unknown network " + std::string(network));
}

// Closes fd unless released.
struct FdGuard {
  // Owns the descriptor until release hands it over to the connection object.
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// One connect attempt. The before_connect hook can veto the address. The socket family follows the
// address, TCP gets TCP_NODELAY, and the connect is non-blocking, with the wait bounded by ctx.
Result<std::unique_ptr<Stream>> DialOne(const Context& ctx, std::string_view network, const Network& nw,
                                        const net::AddrPort& addr, const DialOptions& opts) {
  const std::string netname(network);
  auto fail = [&](const Error& cause) { return OpErr("dial", netname, nullptr, &addr, cause); };
  if (opts.before_connect)
    if (Error e = opts.before_connect(addr)) return fail(e);
  sockaddr_storage sa;
  socklen_t len;
  if (Error e = detail::ToSockaddr(addr, sa, len)) return fail(e);
  const int type = (nw.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  FdGuard fd{::socket(sa.ss_family, type, 0)};
  if (fd.fd < 0) return fail(SysErr("socket", errno));
  if (!nw.udp) {
    const int one = 1;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&sa);
  // A non-blocking connect interrupted by EINTR keeps going in the background, so it is treated
  // like EINPROGRESS.
  if (::connect(fd.fd, to, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(SysErr("connect", errno));
    // Over loopback the handshake is often over already: asking again says so (EISCONN) or
    // reports its failure, which saves the wait.
    const bool done = ::connect(fd.fd, to, len) == 0 || errno == EISCONN;
    if (!done) {
      // EALREADY also means the connect is still in progress.
      if (errno != EALREADY && errno != EINPROGRESS && errno != EINTR) return fail(SysErr("connect", errno));
      Error werr = WaitConnect(ctx, fd.fd);
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // SO_ERROR is read only after the wait succeeded. If getsockopt itself fails, its errno is
      // reported as the connect error.
      if (!werr && ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
      if (werr) return fail(werr);
      if (soerr != 0) return fail(SysErr("connect", soerr));
    }
  }
  // The remote address is unmapped so it matches what FromSockaddr reports for the same peer.
  const net::AddrPort ra{addr.addr.Unmap(), addr.port};
  // Dialed UDP builds a UDPConn, which is what makes the cast in DialUDP valid.
  if (nw.udp) return std::unique_ptr<Stream>(new UDPConn(fd.release(), netname, std::nullopt, ra));
  return std::unique_ptr<Stream>(new SocketConn<Stream>(fd.release(), netname, std::nullopt, ra));
}

}  // namespace

// Loops until out is full. Stops at the first error, such as ErrEOF on a short stream, with the
// earlier bytes left in out.
Error ReadFull(const Context& ctx, Stream& s, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> r = s.Read(ctx, out.subspan(got));
    if (!r) return r.error();
    got += *r;
  }
  return Error();
}

// Keeps the addresses that match the network's family and tries them in order. Each attempt gets
// its share of the deadline, and the last attempt's error is returned when all fail.
Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view network,
                                     std::span<const net::AddrPort> addrs, const DialOptions& opts) {
  const std::string netname(network);
  Result<Network> nw = ParseNetwork(network);
  if (!nw) return OpErr("dial", netname, nullptr, nullptr, nw.error());
  std::vector<net::AddrPort> usable;
  for (const net::AddrPort& a : addrs) {
    const net::Addr u = a.addr.Unmap();
    if (nw->family == 0 || (nw->family == 4 && u.Is4()) || (nw->family == 6 && u.Is6())) usable.push_back(a);
  }
  if (usable.empty()) return OpErr("dial", netname, nullptr, nullptr, base::errors::New("no suitable address found"));
  Error last;
  for (size_t i = 0; i < usable.size(); ++i) {
    // If the context ends between attempts, its error is returned, naming the address that was
    // about to be tried.
    if (Error e = ctx.Err()) return OpErr("dial", netname, nullptr, &usable[i], e);
    Context attempt = ctx;
    std::optional<base::context::CancelGuard> partial;  // ends the attempt's own scope
    if (std::optional<int64_t> dl = ctx.Deadline()) {
      // Example: 2.5 s left and two addresses. The first attempt gets the 2 s minimum; the second,
      // with one address left, gets all that remains.
      const int64_t part = detail::PartialDeadline(base::time::SteadyNanos(), *dl, usable.size() - i);
      if (part < 0) return OpErr("dial", netname, nullptr, &usable[i], ErrTimeout());
      // A child scope is made only when the share ends before the caller's deadline.
      if (part < *dl) attempt = partial.emplace(base::context::WithDeadlineSteady(ctx, part)).ctx;
    }
    Result<std::unique_ptr<Stream>> r = DialOne(attempt, network, *nw, usable[i], opts);
    // Ends the attempt's scope before the next attempt starts or the result is returned.
    partial.reset();
    if (r) return r;
    last = r.error();
  }
  // The error of the final attempt.
  return last;
}

// Rejects non-udp names before dialing, so the object Dial returns is always a UDPConn.
Result<std::unique_ptr<Datagram>> DialUDP(const Context& ctx, std::string_view network,
                                          std::span<const net::AddrPort> addrs, const DialOptions& opts) {
  if (!network.starts_with("udp"))
    return OpErr("dial", std::string(network), nullptr, nullptr, base::errors::New("not a datagram network"));
  Result<std::unique_ptr<Stream>> s = Dial(ctx, network, addrs, opts);
  if (!s) return s.error();
  return std::unique_ptr<Datagram>(static_cast<Datagram*>(s->release()));
}

// Binds the socket and reads the bound address back, so port 0 turns into the port actually
// assigned. The remote address is left empty.
Result<std::unique_ptr<Datagram>> ListenUDP(std::string_view network, const net::AddrPort& local) {
  const std::string netname(network);
  Result<Network> nw = ParseNetwork(network);
  if (!nw || !nw->udp) return OpErr("listen", netname, nullptr, &local, base::errors::New("not a datagram network"));
  sockaddr_storage sa;
  socklen_t len;
  if (Error e = detail::ToSockaddr(local, sa, len)) return OpErr("listen", netname, nullptr, &local, e);
  FdGuard fd{::socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return OpErr("listen", netname, nullptr, &local, SysErr("socket", errno));
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return OpErr("listen", netname, nullptr, &local, SysErr("bind", errno));
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  const net::AddrPort la = detail::FromSockaddr(reinterpret_cast<sockaddr*>(&bound), blen);
  return std::unique_ptr<Datagram>(new UDPConn(fd.release(), netname, la, net::AddrPort{}));
}

}  // namespace quorvin::agent::netio
