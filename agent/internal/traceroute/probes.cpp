/*
 * Sends single TTL-limited probes for the traceroute walk and reports who answered. The ICMP probe
 * hands one echo to the platform's echo call and maps its result onto an Outcome. The TCP probe
 * starts a non-blocking connect with the TTL set on the socket, then waits in one ppoll for either
 * the connect to finish or an ICMP error that quotes its segment on a raw socket. Each probe owns
 * its descriptors through Fd, so probes share no state and may run at once. Because a raw socket
 * sees all ICMP, each captured error is matched by ports and destination.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/internal/platform/platform.h"
#include "agent/internal/traceroute/probes_internal.h"

namespace quorvin::agent::traceroute {

namespace {

using base::time::Microsecond;
using base::time::Millisecond;

// Owns one descriptor and closes it at scope end; copying is deleted, so the descriptor is closed
// once.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The answer for a probe that heard nothing: no responder, Timeout set.
Outcome timedOut() {
  Outcome o;
  o.Timeout = true;
  return o;
}

// The As4 bytes are copied unchanged because they are already in network order; only the port
// needs htons.
sockaddr_in sockaddrOf(const net::Addr& a, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const auto b = a.Unmap().As4();
  std::memcpy(&sa.sin_addr.s_addr, b.data(), 4);
  return sa;
}

// s_addr arrives in network order, so its bytes in memory are the address octets in order.
net::Addr addrOf(uint32_t networkOrder) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &networkOrder, 4);
  return net::Addr::From4(b);
}

// Reads a big-endian 16-bit field: bytes 0x01 0xBB give 443.
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Nanoseconds are cut to whole microseconds before scaling. For example, 1,234,567 ns becomes 1234
// µs, which gives 1.234 ms.
double rttMs(int64_t startSteady) {
  return double((base::time::SteadyNanos() - startSteady) / Microsecond.count()) / 1000.0;
}

// Reads errno, so it must be called straight after the failing call.
Error errnoError(std::string_view what) {
  return base::errors::New(std::string(what) + ": " + base::errors::ErrnoText(errno));
}

// Carries ErrModeNotSupported, so errors::Is finds it while the text keeps the cause.
Error notSupported(std::string_view why) {
  return base::errors::Make(std::string("traceroute: mode not supported on this platform: ") + std::string(why),
                            {ErrModeNotSupported()});
}

}  // namespace

namespace detail {

// An echo has no port, so the port argument goes unnamed; a destination that is not IPv4 is
// refused.
Result<Outcome> icmpProbe(const Context& ctx, const net::Addr& dst, int64_t, int ttl, Duration timeout) {
  if (!dst.Unmap().Is4()) return ErrModeNotSupported();
  platform::PingOptions opts;
  // A timeout that rounds down to 0 ms would mean "no wait" to an echo call; one second instead.
  const int64_t ms = timeout.WholeMilliseconds();
  opts.Timeout = ms > 0 ? Millisecond * ms : Millisecond * 1000;
  opts.Payload = kEchoPayload;
  opts.TTL = ttl;
  auto r = platform::EchoIPv4(ctx, dst.Unmap().String(), opts);
  if (!r) {
    // A missing ICMP socket means the host can't run this mode at all. It is reported as
    // unsupported, with the platform error kept in the chain.
    if (base::errors::Is(r.error(), platform::ErrNoICMPSocket()))
      return base::errors::Make("traceroute: mode not supported on this platform: " + r.error().text(),
                                {ErrModeNotSupported(), r.error()});
    // A scope that ended under the echo is seen by the walk before its next probe.
    if (ctx.Done()) return timedOut();
    return r.error();
  }
  Outcome o;
  auto responder = net::ParseAddr(r->Responder);
  // A received reply comes from the destination; if its address doesn't parse, dst is used as the
  // responder.
  if (r->Received) {
    o.Responder = responder ? *responder : dst.Unmap();
    o.Reached = true;
    o.RTTMs = r->RTT.Milliseconds();
    return o;
  }
  // Status 11010, a responder that doesn't parse, or an unspecified address all count as silence.
  // Any other responder sent an error without being the destination.
  if (r->Status == 11010 || !responder || responder->IsUnspecified()) return timedOut();
  o.Responder = *responder;  // time exceeded from a router, or an unreachable
  return o;
}

// The outer IP header length is the IHL nibble times four (0x45 gives 20, 0x47 gives 28), so
// options are skipped. Next come the 8-byte ICMP header of type 11 or 3, the quoted IP header
// (protocol byte 9 must be TCP, destination at byte 16 must be dst) and the quoted source and
// destination ports. Each offset is bounds-checked first, so truncated datagrams give false.
bool matchICMPQuotation(std::span<const uint8_t> pkt, uint16_t dstPort, uint16_t srcPort, const net::Addr& dst) {
  const uint8_t* p = pkt.data();
  size_t n = pkt.size();
  if (n < 20) return false;
  const size_t ihl = (p[0] & 0x0f) * 4u;
  if (ihl < 20 || n < ihl + 8) return false;
  p += ihl, n -= ihl;
  if (p[0] != 11 && p[0] != 3) return false;
  const uint8_t* q = p + 8;
  const size_t qn = n - 8;
  if (qn < 20) return false;
  const size_t qihl = (q[0] & 0x0f) * 4u;
  if (qihl < 20 || qn < qihl + 8 || q[9] != IPPROTO_TCP) return false;
  const auto want = dst.Unmap().As4();
  if (!dst.Unmap().Is4() || std::memcmp(q + 16, want.data(), 4) != 0) return false;
  const uint8_t* t = q + qihl;
  return get16(t) == srcPort && get16(t + 2) == dstPort;
}

// Connecting a UDP socket sends nothing but fixes a route and its local address, so the port is
// arbitrary. Every failure returns 0.0.0.0.
net::Addr localIPv4For(const net::Addr& dst) {
  const net::Addr none = net::Addr::From4({0, 0, 0, 0});
  if (!dst.Unmap().Is4()) return none;
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return none;
  sockaddr_in to = sockaddrOf(dst, 9);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return none;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return none;
  return addrOf(local.sin_addr.s_addr);
}

Result<Outcome> tcpProbe(const Context& ctx, const net::Addr& dstIn, int64_t port, int ttl, Duration timeout) {
  const net::Addr dst = dstIn.Unmap();
  if (!dst.Is4()) return ErrModeNotSupported();
  // The raw socket is opened before the SYN is sent, so an early error is already queued for it.
  // Without raw-socket rights the mode is reported as unsupported.
  Fd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
  if (raw.fd < 0) return notSupported("raw ICMP socket: " + base::errors::ErrnoText(errno));
  sockaddr_in local = sockaddrOf(localIPv4For(dst), 0);
  if (bind(raw.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return notSupported("bind raw ICMP socket: " + base::errors::ErrnoText(errno));

  Fd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (tcp.fd < 0) return errnoError("tcp socket");
  // Binding to port 0 makes the kernel pick the source port now, and getsockname reads it, because
  // matching needs srcPort before connect.
  sockaddr_in any = sockaddrOf(net::Addr::From4({0, 0, 0, 0}), 0);
  if (bind(tcp.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return errnoError("bind tcp socket");
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  if (getsockname(tcp.fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return errnoError("tcp local port");
  const uint16_t srcPort = ntohs(bound.sin_port);
  // Set before connect so the SYN itself carries the TTL.
  if (setsockopt(tcp.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return errnoError("set IP_TTL");

  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return errnoError("eventfd");
  // The callback writes to the eventfd when ctx ends and wakes ppoll. undoGuard runs the returned
  // function on every exit, and because it is destroyed before wake, that happens before the
  // eventfd closes.
  auto undo = ctx.AfterFunc([fd = wake.fd] {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });
  struct Undo {
    std::function<void()>& f;
    ~Undo() { f(); }
  } undoGuard{undo};

  const int64_t start = base::time::SteadyNanos();
  const int64_t end = start + timeout.count();
  sockaddr_in to = sockaddrOf(dst, uint16_t(port));
  Outcome reached;
  reached.Responder = dst;
  reached.Reached = true;
  // Success or ECONNREFUSED means the destination itself answered with a SYN-ACK or a reset, so
  // the probe counts as reached.
  const int rc = connect(tcp.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int connectErr = rc == 0 ? 0 : errno;
  if (rc == 0 || connectErr == ECONNREFUSED) {
    reached.RTTMs = rttMs(start);
    return reached;
  }

  // Reads the raw socket until it is empty; true when one of the datagrams was our error.
  uint8_t buf[1500];
  // Datagrams quoting other probes are skipped. The first recvfrom failure ends the loop, such as
  // EAGAIN once the non-blocking socket is empty.
  auto capture = [&](Outcome& out) {
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(raw.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (got < 0) return false;
      if (!matchICMPQuotation(std::span<const uint8_t>(buf, size_t(got)), uint16_t(port), srcPort, dst)) continue;
      if (from.sin_addr.s_addr == 0) return false;
      out.Responder = addrOf(from.sin_addr.s_addr);
      out.RTTMs = rttMs(start);
      return true;
    }
  };

  if (connectErr != EINPROGRESS) {
    // No answer by itself; only an error already captured names a responder.
    Outcome o;
    if (capture(o)) return o;
    return timedOut();
  }

  for (;;) {
    const int64_t left = end - base::time::SteadyNanos();
    // Checked on every pass; the eventfd is never drained, so ctx.Done, not the wake, ends the
    // loop.
    if (left <= 0 || ctx.Done()) return timedOut();
    pollfd fds[3] = {{raw.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}, {tcp.fd, POLLOUT, 0}};
    // Remaining nanoseconds are split for ppoll: 1,500,000,000 becomes {1, 500000000}.
    timespec tmo{left / 1'000'000'000, left % 1'000'000'000};
    int n = ppoll(fds, 3, &tmo, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll");
    }
    if (fds[0].revents) {
      Outcome o;
      // Only foreign errors were queued: fall through and poll again.
      if (capture(o)) return o;
    }
    if (fds[2].revents) {
      int err = 0;
      socklen_t elen = sizeof err;
      // Once writable, SO_ERROR holds the connect's result.
      getsockopt(tcp.fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err == 0 || err == ECONNREFUSED) {
        reached.RTTMs = rttMs(start);
        return reached;
      }
      // Failed without a verdict of the destination: only an error already captured counts.
      Outcome o;
      if (capture(o)) return o;
      return timedOut();
    }
  }
}

}  // namespace detail

// Root passes immediately. Otherwise the CapEff hex mask is read, and opening a raw ICMP socket,
// which is closed straight away, confirms the right.
bool icmpErrorCaptureCapable() {
  bool capable = geteuid() == 0;
  if (!capable) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("CapEff:", 0) != 0) continue;
      // The text after "CapEff:" parses as hex; for example, a mask of 2000 has exactly bit 13
      // set.
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      capable = (caps >> 13) & 1;  // CAP_NET_RAW
    }
  }
  if (!capable) return false;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

permission::Set Supported() {
  permission::Set s = permission::NewSet({"diagnostic.traceroute.icmp"});
  // ICMP is always listed; TCP is added only when capture is possible.
  if (icmpErrorCaptureCapable()) s.Add("diagnostic.traceroute.tcp");
  return s;
}

}  // namespace quorvin::agent::traceroute
