// One ICMP echo over an ICMP datagram socket (when ping_group_range admits us) or a raw socket.
// Each echo opens its own socket, so concurrent pings never see each other's answers on the
// datagram path; on the raw path every socket sees all ICMP, so answers are matched on identifier,
// sequence and payload, and errors on the quoted request.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "agent/internal/platform/ping_internal.h"
#include "agent/internal/platform/platform_internal.h"

namespace quorvin::agent::platform {

namespace {

using base::time::Microsecond;
using base::time::Millisecond;
using base::time::Second;

// Owns a descriptor and closes it on every return path of pingIPv4; it cannot be copied, so no
// descriptor is closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The 16-bit ones' complement sum over big-endian words: an odd last byte counts as a high byte,
// and carries are folded back in. For example, 08 00 00 00 00 00 00 01 sums to 0x0801 and gives
// 0xF7FE. It must run while the checksum field is still zero.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Process-wide and atomic, it starts at a random value and wraps at 65536, so concurrent pings get
// different sequence numbers.
uint16_t nextSeq() {
  static std::atomic<uint16_t> seq{static_cast<uint16_t>(std::random_device{}())};
  return seq.fetch_add(1);
}

// Used only for raw sockets, where every socket sees all ICMP; a distinct identifier per ping
// keeps one ping from taking another's reply.
uint16_t rawIdent() {
  static std::atomic<uint16_t> id{static_cast<uint16_t>(std::random_device{}())};
  return id.fetch_add(1);
}

// The wall clock, so that it can be compared with the kernel's SO_TIMESTAMPNS receive stamps.
int64_t realtimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t steadyNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string addrText(uint32_t a /* network order */) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Builds a not-received result from a status; from == 0 means no responder is known and Responder
// stays empty.
PingResult failed(int status, uint32_t from = 0) {
  PingResult r;
  r.Reason = mapIPStatus(status);
  r.Detail = ipStatusName(status);
  r.Status = status;
  if (from != 0) r.Responder = addrText(from);
  return r;
}

uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

// Tries the datagram kind first and falls back to raw; *raw is written only on success. When both
// fail, the error keeps both errno texts and is tagged ErrNoICMPSocket.
Result<int> openICMPSocket(bool* raw) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    *raw = false;
    return fd;
  }
  const int dgramErr = errno;
  fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    *raw = true;
    return fd;
  }
  return base::errors::Make(fmt::format("open ICMP socket: {} (raw: {})", base::errors::ErrnoText(dgramErr),
                                        base::errors::ErrnoText(errno)),
                            {ErrNoICMPSocket()});
}

Result<PingResult> pingIPv4(const Context& ctx, uint32_t dst /* network order */, const PingOptions& opts) {
  bool raw = false;
  Result<int> s = openICMPSocket(&raw);
  if (!s) return s.error();
  Fd sock(*s);
  const int on = 1;
  setsockopt(sock.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Only datagram sockets get ICMP errors through the error queue; on raw sockets the errors
  // arrive as ordinary packets, which echoMatch parses.
  if (!raw) setsockopt(sock.fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  if (opts.TTL > 0 && setsockopt(sock.fd, IPPROTO_IP, IP_TTL, &opts.TTL, sizeof opts.TTL) != 0)
    return base::errors::New("set IP_TTL: " + base::errors::ErrnoText(errno));

  const std::string payload = opts.Payload.empty() ? pingPayload(opts.PayloadSize) : opts.Payload;
  std::vector<uint8_t> req(8 + payload.size());
  // On a datagram socket the kernel sets the identifier itself, so 0 is sent and the identifier of
  // replies is not compared there.
  const uint16_t ident = raw ? rawIdent() : 0;
  const uint16_t seq = nextSeq();
  // Type 8, the echo request; code, checksum and the rest of the header start as zero from the
  // vector's value-initialization.
  req[0] = 8;
  req[4] = uint8_t(ident >> 8), req[5] = uint8_t(ident);
  req[6] = uint8_t(seq >> 8), req[7] = uint8_t(seq);
  std::memcpy(req.data() + 8, payload.data(), payload.size());
  const uint16_t ck = checksum(req.data(), req.size());
  req[2] = uint8_t(ck >> 8), req[3] = uint8_t(ck);

  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return base::errors::New("eventfd: " + base::errors::ErrnoText(errno));
  // A cancellation or deadline of ctx writes to the eventfd, waking ppoll below; undoGuard calls
  // the returned function on every exit.
  auto undo = ctx.AfterFunc([fd = wake.fd] {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });
  struct Undo {
    std::function<void()>& f;
    ~Undo() { f(); }
  } undoGuard{undo};

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dst;
  // A zero or negative timeout means one second.
  const Duration timeout = opts.Timeout > Duration() ? opts.Timeout : Second;
  const int64_t sentReal = realtimeNanos();
  const int64_t sentSteady = steadyNanos();
  // A send failure, such as from a local unreachable or prohibit route, becomes a failed result
  // rather than an error.
  if (sendto(sock.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return failed(statusFromErrno(errno));
  const int64_t end = sentSteady + timeout.count();

  // Room for the reply plus an IPv4 header of up to 60 bytes, which raw sockets deliver in front
  // of the ICMP message.
  std::vector<uint8_t> buf(req.size() + 60 + 512);
  char control[512];
  for (;;) {
    const int64_t left = end - steadyNanos();
    if (left <= 0) return failed(kReqTimedOut);
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    // The remaining nanoseconds are split for ppoll; 1,500,000,000 left becomes {1, 500000000}.
    timespec tmo{left / 1'000'000'000, left % 1'000'000'000};
    int n = ppoll(fds, 2, &tmo, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errors::New("poll: " + base::errors::ErrnoText(errno));
    }
    if (fds[1].revents) {
      // A caller's deadline ends the wait like the echo's own timeout; a cancellation is an error.
      if (Error e = ctx.Err()) {
        if (base::errors::Is(e, base::context::DeadlineExceeded())) return failed(kReqTimedOut);
        return e;
      }
    }
    if (n == 0 || !fds[0].revents) continue;

    iovec iov{buf.data(), buf.size()};
    sockaddr_in peer{};
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The first IP_RECVERR record decides the result: an ICMP-origin error maps from its type and
    // code, and any other maps from its errno.
    if (!raw && (fds[0].revents & POLLERR)) {
      ssize_t got = recvmsg(sock.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (got < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin == SO_EE_ORIGIN_ICMP) {
          // The sender of the ICMP error follows the extended error record.
          sockaddr_in offender{};
          // The offender address is read only when the record is long enough to hold it; otherwise
          // the responder stays unknown.
          if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof offender))
            std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
          const uint32_t from = offender.sin_family == AF_INET ? offender.sin_addr.s_addr : 0;
          return failed(statusFromICMP(ee.ee_type, ee.ee_code), from);
        }
        return failed(statusFromErrno(int(ee.ee_errno)));
      }
      continue;
    }
    ssize_t got = recvmsg(sock.fd, &msg, MSG_DONTWAIT);
    // The steady stamp is taken right after the receive, to serve as a fallback round-trip time.
    const int64_t recvSteady = steadyNanos();
    if (got < 0) continue;
    int64_t recvReal = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        recvReal = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
    auto match = echoMatch(std::span<const uint8_t>(buf.data(), size_t(got)), raw, dst, ident, seq, payload);
    // Packets that are not our echo, or that are errors about other requests, are skipped and the
    // wait goes on until the same end time.
    if (match.kind == echoKind::kNone) continue;
    if (match.kind == echoKind::kError) return failed(match.status, match.from);
    // The kernel's receive stamp, unless the wall clock moved under us.
    int64_t rtt = recvReal - sentReal;
    const int64_t steadyRTT = recvSteady - sentSteady;
    // The kernel stamp is used unless it is missing, negative, or more than 1 ms longer than the
    // steady measure, which would mean the wall clock moved. For example, a stamp 5 ms late when
    // steady says 2 ms falls back to 2 ms.
    if (recvReal == 0 || rtt < 0 || rtt > steadyRTT + 1'000'000) rtt = steadyRTT;
    PingResult r;
    r.Received = true;
    r.RTT = Duration(rtt);
    // Raw replies carry the sender in their IP header; datagram replies carry it in recvmsg's peer
    // address.
    r.Responder = addrText(raw ? match.from : peer.sin_addr.s_addr);
    return r;
  }
}

echoMatchResult echoMatch(std::span<const uint8_t> pkt, bool raw, uint32_t dst, uint16_t ident, uint16_t seq,
                          std::string_view payload) {
  const uint8_t* p = pkt.data();
  size_t n = pkt.size();
  uint32_t src = 0;
  // Raw packets start with an IPv4 header of IHL*4 bytes; the source address at offset 12 is kept
  // as the responder, and the header is stepped over.
  if (raw) {
    if (n < 20) return {};
    const size_t ihl = (p[0] & 0x0f) * 4u;
    if (ihl < 20 || n < ihl + 8) return {};
    std::memcpy(&src, p + 12, 4);
    p += ihl;
    n -= ihl;
  }
  if (n < 8) return {};
  const uint8_t type = p[0], code = p[1];
  if (type == 0) {
    // Type 0, the echo reply: on raw sockets it must come from dst with our identifier. Both kinds
    // need our sequence and a payload that matches exactly in length and bytes.
    if (raw && (src != dst || get16(p + 4) != ident)) return {};
    if (get16(p + 6) != seq) return {};
    if (n - 8 != payload.size() || std::memcmp(p + 8, payload.data(), payload.size()) != 0) return {};
    return {echoKind::kReply, 0, src};
  }
  // On datagram sockets errors come only through the error queue, so any other type here is
  // ignored.
  if (!raw) return {};
  if (type != 3 && type != 4 && type != 11 && type != 12) return {};
  // The quoted request: its IP header, then at least 8 bytes of our echo.
  const uint8_t* q = p + 8;
  size_t qn = n - 8;
  if (qn < 20) return {};
  const size_t qihl = (q[0] & 0x0f) * 4u;
  // The quoted packet must hold a full IP header plus 8 bytes of ICMP, and must have ICMP as its
  // protocol, before its fields are read.
  if (qihl < 20 || qn < qihl + 8 || q[9] != IPPROTO_ICMP) return {};
  uint32_t qdst;
  std::memcpy(&qdst, q + 16, 4);
  const uint8_t* qe = q + qihl;
  // The error counts only if it quotes our echo request to dst with our identifier and sequence;
  // the responder is the sender of the error, not dst.
  if (qdst != dst || qe[0] != 8 || get16(qe + 4) != ident || get16(qe + 6) != seq) return {};
  return {echoKind::kError, statusFromICMP(type, code), src};
}

}  // namespace quorvin::agent::platform
