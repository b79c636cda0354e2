#include "agent/internal/wireguard/netstack.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>

#include "agent/internal/dnsmsg/dnsmsg.h"
#include "agent/internal/wireguard/endpoint.h"
#include "base/time/time.h"

namespace quorvin::agent::wireguard {
namespace {

constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;
constexpr size_t kSendBuffer = 256 * 1024;
// The receive window we advertise; segments beyond it are not kept, and out-of-order bytes
// waiting for a gap to fill never exceed it.
constexpr uint32_t kRecvWindow = 65535;
// Retransmission timing: the initial and smallest time-out, the largest, and the timer's
// granularity (the timer thread's period).
constexpr int64_t kInitialRTO = 1'000'000'000, kMaxRTO = 60'000'000'000, kTick = 100'000'000;

uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}
uint32_t be32(std::string_view b, size_t at) { return (uint32_t{be16(b, at)} << 16) | be16(b, at + 2); }
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v);
}
void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
// Sequence-number order modulo 2^32.
bool seqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool seqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The transport checksum over the pseudo header of the addresses' family (4 or 16 bytes each)
// and the segment. Both pseudo headers sum to the same words: the addresses, the protocol and
// the length.
uint16_t l4Checksum(std::string_view src, std::string_view dst, int proto, std::string_view seg) {
  std::string pseudo;
  pseudo.reserve(40 + seg.size());
  pseudo.append(src).append(dst);
  if (src.size() == 4) {
    pseudo.push_back(0);
    pseudo.push_back(static_cast<char>(proto));
    pseudo.push_back(static_cast<char>(seg.size() >> 8));
    pseudo.push_back(static_cast<char>(seg.size()));
  } else {
    std::string len(8, '\0');
    put32(len, 0, static_cast<uint32_t>(seg.size()));
    len[7] = static_cast<char>(proto);
    pseudo.append(len);
  }
  pseudo.append(seg);
  return internetChecksum(pseudo);
}
uint16_t tcpChecksum(std::string_view src, std::string_view dst, std::string_view seg) {
  return l4Checksum(src, dst, 6, seg);
}

// An IPv4 or IPv6 packet (by the addresses' size) carrying payload of protocol proto.
std::string ipPacket(int proto, std::string_view src, std::string_view dst, std::string_view payload) {
  if (src.size() == 4) {
    std::string ip(20, '\0');
    ip[0] = 0x45;
    put16(ip, 2, static_cast<uint16_t>(20 + payload.size()));
    put16(ip, 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = static_cast<char>(proto);
    ip.replace(12, 4, src);
    ip.replace(16, 4, dst);
    put16(ip, 10, internetChecksum(ip));
    return ip.append(payload);
  }
  std::string ip(40, '\0');
  ip[0] = 0x60;
  put16(ip, 4, static_cast<uint16_t>(payload.size()));
  ip[6] = static_cast<char>(proto);
  ip[7] = 64;
  ip.replace(8, 16, src);
  ip.replace(24, 16, dst);
  return ip.append(payload);
}

}  // namespace

// One UDP socket or ICMP echo endpoint; guarded by the stack's mutex.
struct netStack::dgram {
  int proto = 17;
  uint16_t port = 0;  // the UDP port or the echo identifier
  base::net::AddrPort remote;  // invalid when unconnected
  std::deque<std::pair<std::string, base::net::AddrPort>> rx;
  Error err;  // an ICMP error for a datagram sent, reported once by the next read
  bool closed = false;
};

// One TCP connection; guarded by the stack's mutex.
struct netStack::tcb {
  enum State { SynSent, Established, Closed } state = SynSent;
  base::net::AddrPort remote;
  uint16_t lport = 0;
  uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0, rcvNxt = 0;
  uint32_t sndWnd = 0;
  uint16_t mss = 536;
  std::string unacked;  // bytes from sndUna on, sent or not
  std::string rx;
  std::map<uint32_t, std::string> ooo;  // segments past a gap, by sequence number
  size_t oooBytes = 0;
  std::optional<uint32_t> finAt;  // the sequence number of the peer's FIN once seen
  bool peerFin = false, finQueued = false, finSent = false, localClosed = false;
  Error err;  // why the connection ended (reset, time-out)
  int64_t rtoAt = 0;
  int64_t rto = kInitialRTO;
  int64_t srtt = 0, rttvar = 0;  // no sample yet while srtt is 0
  uint32_t rttSeq = 0;           // the segment being timed ends here
  int64_t rttStart = 0;          // when it left; 0: nothing timed
  int64_t persistAt = 0;         // the next window probe; 0: not probing
  int64_t persistGap = 0;
  int retries = 0;
  int64_t giveUpAt = 0;
  int64_t lingerUntil = 0;
};

namespace {

int64_t now() { return base::time::SteadyNanos(); }

}  // namespace

class tcpStream : public netio::Stream {
 public:
  tcpStream(std::shared_ptr<netStack> s, std::shared_ptr<netStack::tcb> c) : s_(std::move(s)), c_(std::move(c)) {}
  ~tcpStream() override { (void)Close(); }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    std::unique_lock l(s_->mu_);
    Error e = wait(ctx, l, readDl_, [&] { return !c_->rx.empty() || c_->peerFin || c_->err || c_->localClosed; });
    if (!c_->rx.empty()) {
      size_t n = std::min(buf.size(), c_->rx.size());
      std::copy_n(c_->rx.data(), n, buf.data());
      c_->rx.erase(0, n);
      return n;
    }
    if (c_->localClosed) return op("read", netio::ErrClosed());
    if (c_->err) return c_->err;
    if (c_->peerFin) return netio::ErrEOF();
    return op("read", e);
  }

  Error Write(const Context& ctx, std::string_view data) override {
    std::unique_lock l(s_->mu_);
    while (!data.empty()) {
      Error e = wait(ctx, l, writeDl_,
                     [&] { return c_->unacked.size() < kSendBuffer || c_->err || c_->localClosed; });
      if (c_->localClosed) return op("write", netio::ErrClosed());
      if (c_->err) return c_->err;
      if (e) return op("write", e);
      size_t n = std::min(data.size(), kSendBuffer - c_->unacked.size());
      c_->unacked.append(data.substr(0, n));
      data.remove_prefix(n);
      s_->trySend(*c_);
    }
    return {};
  }

  Error Close() override {
    std::lock_guard l(s_->mu_);
    if (c_->localClosed) return {};
    c_->localClosed = true;
    if (c_->state == netStack::tcb::Established && !c_->err) {
      c_->finQueued = true;
      s_->trySend(*c_);
      c_->lingerUntil = s_->clock_() + 30'000'000'000;
    } else {
      c_->state = netStack::tcb::Closed;
      s_->tcp_.erase(c_->lport);
    }
    s_->cv_.notify_all();
    return {};
  }

  netio::net::AddrPort LocalAddr() const override { return {s_->localFor(c_->remote.addr), c_->lport}; }
  netio::net::AddrPort RemoteAddr() const override { return c_->remote; }
  void SetReadDeadline(int64_t ns) override {
    std::lock_guard l(s_->mu_);
    readDl_ = ns;
    s_->cv_.notify_all();
  }
  void SetWriteDeadline(int64_t ns) override {
    std::lock_guard l(s_->mu_);
    writeDl_ = ns;
    s_->cv_.notify_all();
  }

 private:
  // Waits for pred under the caller's context and the socket deadline dl; a passed deadline
  // gives ErrTimeout.
  template <class Pred>
  Error wait(const Context& ctx, std::unique_lock<std::mutex>& l, const int64_t& dl, Pred pred) {
    for (;;) {
      if (pred()) return {};
      if (Error e = ctx.Err()) return e;
      int64_t d = dl;
      if (d != 0 && now() >= d) return netio::ErrTimeout();
      // Deadline changes notify the condition variable; re-check at least every 100 ms.
      auto g = base::context::WithTimeout(ctx, base::time::Millisecond * 100);
      (void)g.ctx.Wait(l, s_->cv_, [&] { return pred() || dl != d; });
    }
  }
  Error op(std::string_view what, const Error& cause) {
    return base::errors::Wrap(cause, std::string(what) + " tcp " + LocalAddr().String() + "->" + c_->remote.String());
  }

  std::shared_ptr<netStack> s_;
  std::shared_ptr<netStack::tcb> c_;
  int64_t readDl_ = 0, writeDl_ = 0;
};

namespace {

// Waits for pred under ctx and the socket deadline dl (ErrTimeout once it passes).
template <class Pred>
Error waitFor(const Context& ctx, std::unique_lock<std::mutex>& l, std::condition_variable_any& cv, const int64_t& dl,
              Pred pred) {
  for (;;) {
    if (pred()) return {};
    if (Error e = ctx.Err()) return e;
    int64_t d = dl;
    if (d != 0 && now() >= d) return netio::ErrTimeout();
    // Deadline changes notify cv; re-check at least every 100 ms.
    auto g = base::context::WithTimeout(ctx, base::time::Millisecond * 100);
    (void)g.ctx.Wait(l, cv, [&] { return pred() || dl != d; });
  }
}

}  // namespace

class dgramSock : public netio::Datagram {
 public:
  dgramSock(std::shared_ptr<netStack> s, std::shared_ptr<netStack::dgram> d) : s_(std::move(s)), d_(std::move(d)) {}
  ~dgramSock() override { (void)Close(); }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    auto p = ReadFrom(ctx, buf);
    if (!p) return p.error();
    return p->n;
  }
  Result<netio::Packet> ReadFrom(const Context& ctx, std::span<char> buf) override {
    std::unique_lock l(s_->mu_);
    Error e = waitFor(ctx, l, s_->cv_, readDl_, [&] { return !d_->rx.empty() || d_->err || d_->closed; });
    if (d_->err && !d_->closed) {
      Error err = std::exchange(d_->err, Error());
      return op("read", err);
    }
    if (!d_->rx.empty()) {
      auto [data, from] = std::move(d_->rx.front());
      d_->rx.pop_front();
      size_t n = std::min(buf.size(), data.size());
      std::copy_n(data.data(), n, buf.data());
      return netio::Packet{n, from};
    }
    if (d_->closed) return op("read", netio::ErrClosed());
    return op("read", e);
  }
  Error Write(const Context& ctx, std::string_view data) override {
    if (!d_->remote.addr.IsValid()) return op("write", base::errors::New("destination address required"));
    return WriteTo(ctx, data, d_->remote);
  }
  Error WriteTo(const Context&, std::string_view data, const netio::net::AddrPort& to) override {
    std::lock_guard l(s_->mu_);
    if (d_->closed) return op("write", netio::ErrClosed());
    const base::net::Addr dst = to.addr.Unmap();
    const base::net::Addr& src = s_->localFor(dst);
    // A ping endpoint speaks its own family only.
    if (!src.IsValid() || (d_->proto != 17 && dst.Is4() != (d_->proto == 1)))
      return op("write", MakeTunnelError(TunnelFailure::Unreachable, "network is unreachable"));
    if (data.size() + (dst.Is4() ? 28 : 48) > static_cast<size_t>(s_->mtu_))
      return op("write", base::errors::New("message too long"));
    std::string body;
    if (d_->proto == 17) {
      body.assign(8, '\0');
      put16(body, 0, d_->port);
      put16(body, 2, to.port);
      put16(body, 4, static_cast<uint16_t>(8 + data.size()));
      body.append(data);
      uint16_t c = l4Checksum(src.Bytes(), dst.Bytes(), 17, body);
      put16(body, 6, c == 0 ? 0xffff : c);
    } else if (d_->proto == 58) {
      if (data.size() < 8 || static_cast<uint8_t>(data[0]) != 128)
        return op("write", base::errors::New("not an ICMPv6 echo request"));
      body.assign(data);
      put16(body, 4, d_->port);
      put16(body, 2, 0);
      put16(body, 2, l4Checksum(src.Bytes(), dst.Bytes(), 58, body));
    } else {
      if (data.size() < 8 || data[0] != 8) return op("write", base::errors::New("not an ICMP echo request"));
      body.assign(data);
      put16(body, 4, d_->port);
      put16(body, 2, 0);
      put16(body, 2, internetChecksum(body));
    }
    s_->sendIP(d_->proto, dst, std::move(body));
    return {};
  }
  Error Close() override {
    std::lock_guard l(s_->mu_);
    if (d_->closed) return {};
    d_->closed = true;
    auto& m = d_->proto == 17 ? s_->udp_ : s_->icmp_;
    auto it = m.find(d_->port);
    if (it != m.end() && it->second == d_) m.erase(it);
    s_->cv_.notify_all();
    return {};
  }
  netio::net::AddrPort LocalAddr() const override {
    return {d_->remote.addr.IsValid() ? s_->localFor(d_->remote.addr) : s_->local_.IsValid() ? s_->local_ : s_->local6_,
            d_->port};
  }
  netio::net::AddrPort RemoteAddr() const override { return d_->remote; }
  void SetReadDeadline(int64_t ns) override {
    std::lock_guard l(s_->mu_);
    readDl_ = ns;
    s_->cv_.notify_all();
  }
  void SetWriteDeadline(int64_t) override {}  // writes never block

 private:
  Error op(std::string_view what, const Error& cause) {
    return base::errors::Wrap(cause, std::string(what) +
                                         (d_->proto == 17 ? " udp " : d_->proto == 1 ? " ip4:icmp " : " ip6:ipv6-icmp ") +
                                         LocalAddr().String() +
                                         (d_->remote.addr.IsValid() ? "->" + d_->remote.String() : ""));
  }

  std::shared_ptr<netStack> s_;
  std::shared_ptr<netStack::dgram> d_;
  int64_t readDl_ = 0;
};

Result<std::shared_ptr<netStack>> netStack::Create(std::vector<base::net::Addr> locals,
                                                   std::vector<base::net::Addr> resolvers, int mtu, Clock clock) {
  if (locals.empty()) return base::errors::New("no local address");
  auto v4 = std::find_if(locals.begin(), locals.end(), [](const base::net::Addr& a) { return a.Unmap().Is4(); });
  auto v6 = std::find_if(locals.begin(), locals.end(), [](const base::net::Addr& a) { return !a.Unmap().Is4(); });
  base::net::Addr local = v4 == locals.end() ? base::net::Addr() : v4->Unmap();
  base::net::Addr local6 = v6 == locals.end() ? base::net::Addr() : *v6;
  if (mtu < 576) return base::errors::New("mtu " + std::to_string(mtu) + " is too small");
  if (!clock) clock = [] { return base::time::SteadyNanos(); };
  auto s = std::shared_ptr<netStack>(new netStack(local, local6, std::move(resolvers), mtu, std::move(clock)));
  s->timer_ = std::thread([raw = s.get()] { raw->timers(); });
  return s;
}

netStack::netStack(base::net::Addr local, base::net::Addr local6, std::vector<base::net::Addr> resolvers, int mtu,
                   Clock clock)
    : local_(std::move(local)), local6_(std::move(local6)), mtu_(mtu), clock_(std::move(clock)), resolvers_(std::move(resolvers)) {
  std::random_device rd;
  nextPort_ = static_cast<uint16_t>(32768 + rd() % 28000);
}

netStack::~netStack() {
  (void)Close();
  if (timer_.joinable()) timer_.join();
}

Error netStack::Close() {
  std::lock_guard l(mu_);
  if (closed_) return {};
  closed_ = true;
  for (auto& [_, c] : tcp_) {
    if (!c->err) c->err = MakeTunnelError(TunnelFailure::Closed, "endpoint is closed");
    c->state = tcb::Closed;
  }
  tcp_.clear();
  for (auto* m : {&udp_, &icmp_}) {
    for (auto& [_, d] : *m) d->closed = true;
    m->clear();
  }
  cv_.notify_all();
  return {};
}

Result<int> netStack::Read(std::span<std::string> bufs, std::span<size_t> sizes, size_t offset) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !out_.empty() || closed_; });
  if (out_.empty()) return base::errors::New("file already closed");
  std::string& p = out_.front();
  size_t n = std::min(p.size(), bufs[0].size() > offset ? bufs[0].size() - offset : 0);
  bufs[0].replace(offset, n, p.substr(0, n));
  sizes[0] = n;
  out_.pop_front();
  cv_.notify_all();
  return 1;
}

Result<int> netStack::Write(std::span<const std::string> bufs, size_t offset) {
  for (const auto& b : bufs)
    if (b.size() > offset) input(std::string_view(b).substr(offset));
  return static_cast<int>(bufs.size());
}

void netStack::input(std::string_view p) {
  if (p.size() >= 40 && (static_cast<uint8_t>(p[0]) >> 4) == 6) {
    // No extension headers are followed (fragments among them are not reassembled), and
    // neighbour discovery has no use on a point-to-point tunnel.
    size_t total = 40 + be16(p, 4);
    if (total > p.size() || !local6_.IsValid() || p.substr(24, 16) != local6_.Bytes()) return;
    int next = static_cast<uint8_t>(p[6]);
    std::string_view src = p.substr(8, 16), dst = p.substr(24, 16), body = p.substr(40, total - 40);
    if (next == 6) tcpInput(src, dst, body);
    if (next == 17 || next == 58) dgramInput(src, dst, body, next);
    return;
  }
  if (p.size() < 20 || (static_cast<uint8_t>(p[0]) >> 4) != 4) return;
  size_t ihl = (static_cast<uint8_t>(p[0]) & 0x0f) * 4;
  size_t total = be16(p, 2);
  if (ihl < 20 || total < ihl || total > p.size()) return;
  if (internetChecksum(p.substr(0, ihl)) != 0) return;
  // Only packets for this tunnel's own address reach the stack; fragments are not reassembled.
  if (!local_.IsValid() || p.substr(16, 4) != local_.Bytes()) return;
  if ((be16(p, 6) & 0x3fff) != 0) return;
  std::string_view src = p.substr(12, 4), dst = p.substr(16, 4), body = p.substr(ihl, total - ihl);
  if (p[9] == 6) tcpInput(src, dst, body);
  if (p[9] == 17 || p[9] == 1) dgramInput(src, dst, body, p[9]);
}

void netStack::tcpInput(std::string_view src, std::string_view dst, std::string_view seg) {
  if (seg.size() < 20 || tcpChecksum(src, dst, seg) != 0) return;
  size_t off = (static_cast<uint8_t>(seg[12]) >> 4) * 4;
  if (off < 20 || off > seg.size()) return;
  uint16_t sport = be16(seg, 0), dport = be16(seg, 2);
  uint32_t seq = be32(seg, 4), ack = be32(seg, 8);
  uint8_t flags = static_cast<uint8_t>(seg[13]);
  uint32_t wnd = be16(seg, 14);
  std::string_view data = seg.substr(off);

  std::lock_guard l(mu_);
  auto it = tcp_.find(dport);
  if (it == tcp_.end()) return;
  tcb& c = *it->second;
  if (c.remote.port != sport || c.remote.addr.Bytes() != src) return;
  if (c.state == tcb::SynSent) {
    if ((flags & kACK) && ack != c.iss + 1) return;
    if (flags & kRST) {
      if (!(flags & kACK)) return;
      c.err = MakeTunnelError(TunnelFailure::Refused, "dial tcp " + c.remote.String() + ": connection refused");
      c.state = tcb::Closed;
      tcp_.erase(it);
      cv_.notify_all();
      return;
    }
    if ((flags & (kSYN | kACK)) != (kSYN | kACK)) return;
    // The peer's MSS option, when it sends one.
    for (size_t i = 20; i + 1 < off;) {
      uint8_t kind = static_cast<uint8_t>(seg[i]);
      if (kind == 0) break;
      if (kind == 1) { ++i; continue; }
      uint8_t len = static_cast<uint8_t>(seg[i + 1]);
      if (len < 2 || i + len > off) break;
      if (kind == 2 && len == 4)
        c.mss = std::min<uint16_t>(be16(seg, i + 2), static_cast<uint16_t>(mtu_ - (src.size() == 4 ? 40 : 60)));
      i += len;
    }
    c.state = tcb::Established;
    c.rcvNxt = seq + 1;
    c.sndUna = c.sndNxt = c.sndMax = ack;
    c.sndWnd = wnd;
    // A SYN that had to be sent again leaves the data no less than 3 s to be acknowledged.
    if (c.retries > 0) c.rto = std::max<int64_t>(c.rto, 3'000'000'000);
    c.retries = 0;
    c.rtoAt = 0;
    if (c.rttStart != 0) sampleRtt(c, clock_() - c.rttStart);
    emit(c, kACK, c.sndNxt, {});
    cv_.notify_all();
    return;
  }
  if (c.state != tcb::Established) return;
  if (flags & kRST) {
    if (seq != c.rcvNxt) return;
    c.err = MakeTunnelError(TunnelFailure::Closed, "read tcp " + c.remote.String() + ": connection reset by peer");
    c.state = tcb::Closed;
    tcp_.erase(it);
    cv_.notify_all();
    return;
  }
  if (flags & kACK) {
    // Bytes (and our FIN) the peer confirms leave the retransmission buffer. After a time-out
    // sndNxt went back to sndUna; an acknowledgement of anything sent before (up to sndMax)
    // still counts. One past the buffered bytes is the FIN, which then was sent, whether or not
    // the go-back has sent it again yet.
    if (seqLE(c.sndUna, ack) && seqLE(ack, c.sndMax)) {
      uint32_t n = ack - c.sndUna;
      size_t dataAcked = std::min<size_t>(n, c.unacked.size());
      if (n > c.unacked.size()) c.finSent = true;
      c.unacked.erase(0, dataAcked);
      c.sndUna = ack;
      if (seqLT(c.sndNxt, ack)) c.sndNxt = ack;
      if (n > 0) {
        int64_t t = clock_();
        if (c.rttStart != 0 && seqLE(c.rttSeq, ack)) sampleRtt(c, t - c.rttStart);
        c.retries = 0;
        c.rtoAt = c.sndUna == c.sndMax ? 0 : t + c.rto;
      }
      c.sndWnd = wnd;
    }
  }
  // Anything that occupies sequence space is answered, a repeat of what was already taken too
  // (its sender did not see our acknowledgement): a SYN|ACK sent again, data, a FIN. So is a
  // keep-alive probe, an empty segment one below rcvNxt.
  bool ackNeeded = !data.empty() || (flags & (kSYN | kFIN)) || seq + 1 == c.rcvNxt;
  if (!c.peerFin && !(flags & kSYN) && (!data.empty() || (flags & kFIN))) {
    uint32_t end = seq + static_cast<uint32_t>(data.size());
    // Bytes already received are cut off (a segment of old bytes only leaves nothing, and
    // rcvNxt never goes back); what lies beyond the window is not kept.
    if (seqLT(seq, c.rcvNxt)) {
      data = seqLE(end, c.rcvNxt) ? std::string_view() : data.substr(c.rcvNxt - seq);
      seq = c.rcvNxt;
    }
    if ((flags & kFIN) && seqLE(c.rcvNxt, end) && seqLE(end, c.rcvNxt + kRecvWindow)) c.finAt = end;
    if (seq == c.rcvNxt && seqLE(c.rcvNxt, end)) {
      c.rx.append(data);
      c.rcvNxt = end;
      // The gap may now be filled: queued segments that start at or before rcvNxt follow in
      // order (the map's order is not sequence order once the numbers wrap, so each pass
      // looks at every entry; the queue is small).
      for (bool moved = true; moved;) {
        moved = false;
        for (auto q = c.ooo.begin(); q != c.ooo.end();) {
          if (!seqLE(q->first, c.rcvNxt)) {
            ++q;
            continue;
          }
          uint32_t qEnd = q->first + static_cast<uint32_t>(q->second.size());
          if (seqLT(c.rcvNxt, qEnd)) {
            c.rx.append(std::string_view(q->second).substr(c.rcvNxt - q->first));
            c.rcvNxt = qEnd;
            moved = true;
          }
          c.oooBytes -= q->second.size();
          q = c.ooo.erase(q);
        }
      }
    } else if (!data.empty() && seqLE(end, c.rcvNxt + kRecvWindow) && c.oooBytes + data.size() <= kRecvWindow) {
      auto [q, fresh] = c.ooo.try_emplace(seq);
      if (fresh || q->second.size() < data.size()) {
        c.oooBytes += data.size() - q->second.size();
        q->second.assign(data);
      }
    }
    if (c.finAt && *c.finAt == c.rcvNxt) {
      c.peerFin = true;
      c.rcvNxt += 1;
      ackNeeded = true;
    }
  }
  if (ackNeeded) emit(c, kACK, c.sndNxt, {});
  trySend(c);
  // Both sides done: the connection is over. When the peer's FIN came last, the connection
  // stays until its linger time ends, to acknowledge that FIN again should our answer be lost.
  if (c.localClosed && c.peerFin && c.finSent && c.sndUna == c.sndNxt && !(flags & kFIN)) {
    c.state = tcb::Closed;
    tcp_.erase(it);
  }
  cv_.notify_all();
}

void netStack::emit(tcb& c, uint8_t flags, uint32_t seq, std::string_view payload) {
  std::string opts;
  if (flags & kSYN) {
    opts = std::string("\x02\x04\0\0", 4);
    put16(opts, 2, static_cast<uint16_t>(mtu_ - (c.remote.addr.Is4() ? 40 : 60)));
  }
  std::string seg(20 + opts.size(), '\0');
  put16(seg, 0, c.lport);
  put16(seg, 2, c.remote.port);
  put32(seg, 4, seq);
  put32(seg, 8, (flags & kACK) ? c.rcvNxt : 0);
  seg[12] = static_cast<char>(((20 + opts.size()) / 4) << 4);
  seg[13] = static_cast<char>(flags);
  put16(seg, 14, static_cast<uint16_t>(kRecvWindow));
  seg.replace(20, opts.size(), opts);
  seg.append(payload);
  std::string src = localFor(c.remote.addr).Bytes(), dst = c.remote.addr.Bytes();
  put16(seg, 16, tcpChecksum(src, dst, seg));
  out_.push_back(ipPacket(6, src, dst, seg));
  cv_.notify_all();
}

// Sends what the peer's window allows of the unsent bytes, then the FIN once all data went out.
// One new segment at a time is timed for the round-trip estimate; bytes sent again after a
// time-out never are (Karn). A zero window with data waiting starts the persist timer.
void netStack::trySend(tcb& c) {
  if (c.state != tcb::Established) return;
  int64_t t = clock_();
  for (;;) {
    size_t sent = c.sndNxt - c.sndUna - (c.finSent ? 1 : 0);
    if (c.finSent || sent >= c.unacked.size()) break;
    size_t inFlight = sent;
    size_t room = c.sndWnd > inFlight ? c.sndWnd - inFlight : 0;
    size_t n = std::min({c.unacked.size() - sent, static_cast<size_t>(c.mss), room});
    if (n == 0) break;
    emit(c, kACK | kPSH, c.sndNxt, std::string_view(c.unacked).substr(sent, n));
    advance(c, static_cast<uint32_t>(n), t);
  }
  if (c.finQueued && !c.finSent && c.sndNxt - c.sndUna == c.unacked.size()) {
    emit(c, kFIN | kACK, c.sndNxt, {});
    c.finSent = true;
    advance(c, 1, t);
  }
  bool waiting = c.sndNxt - c.sndUna - (c.finSent ? 1 : 0) < c.unacked.size();
  if (c.sndWnd == 0 && waiting && c.sndNxt == c.sndUna) {
    if (c.persistAt == 0) {
      c.persistGap = c.rto;
      c.persistAt = t + c.persistGap;
    }
  } else {
    c.persistAt = 0;
  }
}

void netStack::advance(tcb& c, uint32_t n, int64_t t) {
  bool fresh = seqLE(c.sndMax, c.sndNxt);
  c.sndNxt += n;
  if (fresh) {
    c.sndMax = c.sndNxt;
    if (c.rttStart == 0) {
      c.rttStart = t;
      c.rttSeq = c.sndNxt;
    }
  }
  if (c.rtoAt == 0) c.rtoAt = t + c.rto;
}

// RFC 6298: smoothed round-trip time and its variation, RTO = SRTT + max(G, 4 RTTVAR), at
// least kInitialRTO and at most kMaxRTO.
void netStack::sampleRtt(tcb& c, int64_t r) {
  c.rttStart = 0;
  r = std::max<int64_t>(r, 1);
  if (c.srtt == 0) {
    c.srtt = r;
    c.rttvar = r / 2;
  } else {
    c.rttvar = (3 * c.rttvar + std::abs(c.srtt - r)) / 4;
    c.srtt = (7 * c.srtt + r) / 8;
  }
  c.rto = std::clamp(c.srtt + std::max(kTick, 4 * c.rttvar), kInitialRTO, kMaxRTO);
}

Result<std::unique_ptr<netio::Stream>> netStack::DialTCP(const Context& ctx, const base::net::AddrPort& to) {
  if (!localFor(to.addr).IsValid())
    return MakeTunnelError(TunnelFailure::Unreachable, "dial tcp " + to.String() + ": network is unreachable");
  auto c = std::make_shared<tcb>();
  c->remote = {to.addr.Unmap(), to.port};
  std::random_device rd;
  c->iss = rd();
  {
    std::unique_lock l(mu_);
    if (closed_) return MakeTunnelError(TunnelFailure::Closed, "dial tcp " + to.String() + ": endpoint is closed");
    c->lport = freePort(6);
    tcp_[c->lport] = c;
    c->sndUna = c->iss;
    c->sndNxt = c->sndMax = c->iss + 1;
    emit(*c, kSYN, c->iss, {});
    int64_t t = clock_();
    c->rttStart = t;
    c->rtoAt = t + c->rto;
    c->giveUpAt = t + (ctx.Deadline() ? *ctx.Deadline() - now() : 30'000'000'000);
    Error e = ctx.Wait(l, cv_, [&] { return c->state != tcb::SynSent; });
    if (c->state == tcb::SynSent) {
      tcp_.erase(c->lport);
      c->state = tcb::Closed;
      if (base::errors::Is(e, base::context::DeadlineExceeded()))
        return MakeTunnelError(TunnelFailure::TimedOut, "dial tcp " + to.String() + ": i/o timeout");
      return base::errors::Wrap(e, "dial tcp " + to.String());
    }
    if (c->err) return c->err;
  }
  return std::unique_ptr<netio::Stream>(new tcpStream(shared_from_this(), c));
}

void netStack::timers() {
  std::unique_lock l(mu_);
  while (!closed_) {
    cv_.wait_for(l, std::chrono::nanoseconds(kTick));
    expire(clock_());
  }
}

void netStack::RunTimers() {
  std::lock_guard l(mu_);
  expire(clock_());
}

void netStack::expire(int64_t t) {
  for (auto it = tcp_.begin(); it != tcp_.end();) {
    tcb& c = *it->second;
    bool drop = false;
    if (c.state == tcb::SynSent && t >= c.giveUpAt) {
      c.err = MakeTunnelError(TunnelFailure::TimedOut, "dial tcp " + c.remote.String() + ": operation timed out");
      drop = true;
    } else if (c.lingerUntil != 0 && t >= c.lingerUntil) {
      drop = true;
    } else if (c.rtoAt != 0 && t >= c.rtoAt) {
      if (++c.retries > 8) {
        c.err = MakeTunnelError(TunnelFailure::TimedOut, "tcp " + c.remote.String() + ": operation timed out");
        drop = true;
      } else {
        // Back off, and take no sample from what is sent again.
        c.rto = std::min(c.rto * 2, kMaxRTO);
        c.rttStart = 0;
        c.rtoAt = 0;
        if (c.state == tcb::SynSent) {
          emit(c, kSYN, c.iss, {});
          c.rtoAt = t + c.rto;
        } else {
          // Go back to the first unacknowledged byte.
          c.sndNxt = c.sndUna;
          c.finSent = false;
          trySend(c);
        }
      }
    } else if (c.persistAt != 0 && t >= c.persistAt) {
      // A window probe: an old sequence number, which the peer answers with its window.
      emit(c, kACK, c.sndUna - 1, {});
      c.persistGap = std::min(c.persistGap * 2, kMaxRTO);
      c.persistAt = t + c.persistGap;
    }
    if (drop) {
      c.state = tcb::Closed;
      it = tcp_.erase(it);
      cv_.notify_all();
    } else {
      ++it;
    }
  }
}

uint16_t netStack::freePort(int proto) {
  auto used = [&](uint16_t p) { return proto == 6 ? tcp_.count(p) > 0 : proto == 17 ? udp_.count(p) > 0 : icmp_.count(p) > 0; };
  for (int i = 0; i < 28232 && used(nextPort_); ++i) nextPort_ = nextPort_ >= 60999 ? 32768 : nextPort_ + 1;
  uint16_t p = nextPort_;
  nextPort_ = nextPort_ >= 60999 ? 32768 : nextPort_ + 1;
  return p;
}

void netStack::sendIP(int proto, const base::net::Addr& dst, std::string payload) {
  out_.push_back(ipPacket(proto, localFor(dst).Bytes(), dst.Bytes(), payload));
  cv_.notify_all();
}

const base::net::Addr& netStack::localFor(const base::net::Addr& dst) const {
  return dst.Unmap().Is4() ? local_ : local6_;
}

void netStack::dgramInput(std::string_view src, std::string_view dst, std::string_view body, int proto) {
  base::net::AddrPort from{base::net::Addr::FromBytes(src), 0};
  uint16_t key = 0;
  std::string data;
  if (proto == 17) {
    if (body.size() < 8 || be16(body, 4) < 8 || be16(body, 4) > body.size()) return;
    body = body.substr(0, be16(body, 4));
    // The checksum is optional over IPv4 only.
    if ((be16(body, 6) != 0 || src.size() != 4) && l4Checksum(src, dst, 17, body) != 0) return;
    from.port = be16(body, 0);
    key = be16(body, 2);
    data = body.substr(8);
  } else if (proto == 1) {
    if (body.size() < 8 || internetChecksum(body) != 0) return;
    if (body[0] == 3) return icmpUnreachable(body);
    if (body[0] != 0) return;
    key = be16(body, 4);
    data = body;
  } else {
    if (body.size() < 8 || l4Checksum(src, dst, 58, body) != 0) return;
    if (body[0] == 1) return icmp6Unreachable(body);
    if (static_cast<uint8_t>(body[0]) != 129) return;
    key = be16(body, 4);
    data = body;
  }
  std::lock_guard l(mu_);
  auto& m = proto == 17 ? udp_ : icmp_;
  auto it = m.find(key);
  if (it == m.end() || it->second->proto != proto) return;
  dgram& d = *it->second;
  if (d.remote.addr.IsValid() && (d.remote.addr != from.addr || (proto == 17 && d.remote.port != from.port))) return;
  if (d.rx.size() >= 256) return;  // a reader that does not keep up loses datagrams, as with UDP
  d.rx.emplace_back(std::move(data), from);
  cv_.notify_all();
}

// A destination unreachable message quoting one of our TCP or UDP packets ends that connection
// (or is reported by the UDP socket's next read): a closed port or protocol is the target's
// refusal, anything else says the target cannot be reached. "Fragmentation needed" is not an
// error for a stack that sends no more than its MTU.
void netStack::icmpUnreachable(std::string_view icmp) {
  uint8_t code = static_cast<uint8_t>(icmp[1]);
  if (code == 4) return;
  std::string_view q = icmp.substr(8);
  if (q.size() < 28 || (static_cast<uint8_t>(q[0]) >> 4) != 4) return;
  size_t ihl = (static_cast<uint8_t>(q[0]) & 0x0f) * 4;
  if (ihl < 20 || q.size() < ihl + 8 || !local_.IsValid() || q.substr(12, 4) != local_.Bytes()) return;
  base::net::AddrPort to{base::net::Addr::FromBytes(q.substr(16, 4)), be16(q, ihl + 2)};
  endQuoted(static_cast<uint8_t>(q[9]), to, q.substr(ihl), code == 2 || code == 3, code == 0);
}

// The IPv6 form: a closed port refuses; the other codes (no route, administratively
// prohibited, address unreachable, ...) say the target cannot be reached. The quoted packet's
// transport header must follow its IPv6 header directly, as ours always do.
void netStack::icmp6Unreachable(std::string_view icmp) {
  uint8_t code = static_cast<uint8_t>(icmp[1]);
  std::string_view q = icmp.substr(8);
  if (q.size() < 48 || (static_cast<uint8_t>(q[0]) >> 4) != 6) return;
  if (!local6_.IsValid() || q.substr(8, 16) != local6_.Bytes()) return;
  base::net::AddrPort to{base::net::Addr::FromBytes(q.substr(24, 16)), be16(q, 42)};
  endQuoted(static_cast<uint8_t>(q[6]), to, q.substr(40), code == 4, code == 0);
}

void netStack::endQuoted(int proto, const base::net::AddrPort& to, std::string_view l4, bool refused, bool noNet) {
  uint16_t lport = be16(l4, 0);
  // what names the operation for TCP; a UDP socket's read adds its own.
  auto fail = [&](std::string_view what) {
    std::string text = what.empty() ? "" : std::string(what) + " " + to.String() + ": ";
    if (refused) return MakeTunnelError(TunnelFailure::Refused, text + "connection refused");
    return MakeTunnelError(TunnelFailure::Unreachable, text + (noNet ? "network is unreachable" : "no route to host"));
  };
  std::lock_guard l(mu_);
  if (proto == 6) {
    auto it = tcp_.find(lport);
    if (it == tcp_.end() || it->second->remote != to) return;
    tcb& c = *it->second;
    // Only a quoted sequence number we have sent is believed.
    uint32_t seq = be32(l4, 4);
    if (!seqLE(c.sndUna, seq) || !seqLE(seq, c.sndMax)) return;
    c.err = fail(c.state == tcb::SynSent ? "dial tcp" : "tcp");
    c.state = tcb::Closed;
    tcp_.erase(it);
  } else if (proto == 17) {
    auto it = udp_.find(lport);
    if (it == udp_.end() || it->second->remote != to) return;
    it->second->err = fail("");
  } else {
    return;
  }
  cv_.notify_all();
}

Result<std::unique_ptr<netio::Datagram>> netStack::DialUDP(const base::net::AddrPort& to) {
  auto d = std::make_shared<dgram>();
  d->proto = 17;
  if (to.addr.IsValid()) {
    if (!localFor(to.addr).IsValid())
      return MakeTunnelError(TunnelFailure::Unreachable, "dial udp " + to.String() + ": network is unreachable");
    d->remote = {to.addr.Unmap(), to.port};
  }
  std::lock_guard l(mu_);
  if (closed_) return MakeTunnelError(TunnelFailure::Closed, "dial udp: endpoint is closed");
  d->port = freePort(17);
  udp_[d->port] = d;
  return std::unique_ptr<netio::Datagram>(new dgramSock(shared_from_this(), d));
}

Result<std::unique_ptr<netio::Datagram>> netStack::DialPing(const base::net::Addr& to) {
  if (!localFor(to).IsValid())
    return MakeTunnelError(TunnelFailure::Unreachable, "dial ping " + to.String() + ": network is unreachable");
  auto d = std::make_shared<dgram>();
  d->proto = to.Unmap().Is4() ? 1 : 58;
  d->remote = {to.Unmap(), 0};
  std::lock_guard l(mu_);
  if (closed_) return MakeTunnelError(TunnelFailure::Closed, "dial ping: endpoint is closed");
  d->port = freePort(1);
  icmp_[d->port] = d;
  return std::unique_ptr<netio::Datagram>(new dgramSock(shared_from_this(), d));
}

Result<std::vector<base::net::Addr>> netStack::Resolve(const Context& ctx, std::string_view host) {
  if (auto a = base::net::ParseAddr(host)) return std::vector<base::net::Addr>{a->Unmap()};
  const std::string what = "lookup " + std::string(host);
  if (resolvers_.empty()) return MakeTunnelError(TunnelFailure::DNS, what + ": no resolvers in the tunnel");
  std::string name(host);
  if (name.empty() || name.back() != '.') name += '.';
  // One query per family the tunnel speaks, asked together; the answers are kept in this order.
  struct Ask {
    uint16_t type;
    uint16_t id = 0;
    std::string wire;
    std::optional<std::vector<base::net::Addr>> got;
  };
  std::vector<Ask> asks;
  if (local_.IsValid()) asks.push_back({dnsmsg::kTypeA});
  if (local6_.IsValid()) asks.push_back({dnsmsg::kTypeAAAA});
  std::random_device rd;
  for (auto& a : asks) {
    dnsmsg::Message q;
    a.id = static_cast<uint16_t>(rd());
    q.header.id = a.id;
    q.header.recursion_desired = true;
    q.questions.push_back({name, a.type, dnsmsg::kClassIN});
    auto wire = dnsmsg::Encode(q);
    if (!wire) return MakeTunnelError(TunnelFailure::NoSuchHost, what + ": " + wire.error().text());
    a.wire = std::move(*wire);
  }
  auto collect = [&]() -> Result<std::vector<base::net::Addr>> {
    std::vector<base::net::Addr> out;
    for (const auto& a : asks)
      if (a.got) out.insert(out.end(), a.got->begin(), a.got->end());
    if (out.empty()) return MakeTunnelError(TunnelFailure::NoSuchHost, what + ": no such host");
    return out;
  };
  Error last;
  for (const auto& r : resolvers_) {
    for (auto& a : asks) a.got.reset();
    auto sock = DialUDP({r, 53});
    if (!sock) {
      last = sock.error();
      continue;
    }
    auto [c, cancel] = base::context::WithTimeout(ctx, base::time::Second * 3);
    auto pending = [&] { return std::any_of(asks.begin(), asks.end(), [](const Ask& a) { return !a.got; }); };
    bool failed = false;
    // Two tries per resolver: a lost datagram inside the tunnel is not an answer.
    for (int attempt = 0; attempt < 2 && !c.Done() && !failed && pending(); ++attempt) {
      for (const auto& a : asks) {
        if (a.got) continue;
        if (Error e = (*sock)->Write(c, a.wire)) {
          last = e;
          failed = true;
          break;
        }
      }
      (*sock)->SetReadDeadline(now() + 1'500'000'000);
      while (!failed && pending()) {
        char buf[1500];
        auto n = (*sock)->Read(c, buf);
        if (!n) {
          last = n.error();
          break;
        }
        auto m = dnsmsg::Decode(std::string_view(buf, *n));
        if (!m || !m->header.response) continue;
        auto a = std::find_if(asks.begin(), asks.end(), [&](const Ask& x) { return x.id == m->header.id; });
        if (a == asks.end() || a->got) continue;
        if (m->header.rcode == dnsmsg::kRcodeNXDomain)
          return MakeTunnelError(TunnelFailure::NoSuchHost, what + ": no such host");
        if (m->header.rcode != dnsmsg::kRcodeSuccess) {
          last = base::errors::New("server answered " + dnsmsg::RcodeText(m->header.rcode));
          failed = true;
          break;
        }
        a->got.emplace();
        for (const auto& rr : m->answers)
          if (rr.type == a->type && rr.addr.IsValid()) a->got->push_back(a->type == dnsmsg::kTypeA ? rr.addr.Unmap() : rr.addr);
      }
    }
    if (!failed && !pending()) return collect();
    // A family that answered is used even when the other's answer was lost.
    if (!failed) {
      if (auto got = collect()) return got;
    }
  }
  return MakeTunnelError(TunnelFailure::DNS, what + ": " + (last ? last.text() : std::string("no answer")));
}

Result<std::unique_ptr<netio::Stream>> netStack::Dial(const Context& ctx, std::string_view network,
                                                      std::string_view address) {
  auto hp = base::net::SplitHostPort(address);
  if (!hp) return hp.error();
  int port = -1;
  if (!hp->port.empty() && hp->port.size() <= 5 &&
      std::all_of(hp->port.begin(), hp->port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    port = std::stoi(hp->port);
  if (port < 0 || port > 65535) return base::errors::New("dial " + std::string(network) + " " + std::string(address) + ": invalid port");
  bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  bool udp = network == "udp" || network == "udp4" || network == "udp6";
  if (!tcp && !udp)
    return MakeTunnelError(TunnelFailure::Unreachable,
                           "dial " + std::string(network) + " " + std::string(address) + ": network is unreachable");
  auto addrs = Resolve(ctx, hp->host);
  if (!addrs) return addrs.error();
  char family = network.back();
  auto fit = std::find_if(addrs->begin(), addrs->end(), [&](const base::net::Addr& a) {
    return (family != '4' && family != '6') || a.Unmap().Is4() == (family == '4');
  });
  if (fit == addrs->end())
    return MakeTunnelError(TunnelFailure::NoSuchHost, "lookup " + std::string(hp->host) + ": no suitable address found");
  base::net::AddrPort to{*fit, static_cast<uint16_t>(port)};
  if (udp) {
    auto d = DialUDP(to);
    if (!d) return d.error();
    return std::unique_ptr<netio::Stream>(std::move(*d));
  }
  return DialTCP(ctx, to);
}

}  // namespace quorvin::agent::wireguard
