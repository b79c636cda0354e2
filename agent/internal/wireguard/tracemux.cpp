/*
 * Wraps the stack's packet device so in-tunnel trace probes can share it. A pump thread reads the
 * stack's outbound packets one at a time into a single slot, and Read hands the WireGuard device
 * either that packet or a queued probe, alternating when both wait. Write looks at each inbound
 * packet for ICMP answers that complete a registered probe, then passes every packet on to the
 * stack. traceProbe registers an identifier and sequence pair, queues an echo request and waits on
 * the shared condition variable for an answer, the deadline or Close. All shared state sits under
 * mu_.
 */
#include "agent/internal/wireguard/tracemux.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/crypto/crypto.h"

namespace quorvin::agent::wireguard {
namespace {

using base::errors::New;
namespace net = base::net;

// With the 8-byte random token the payload is 21 bytes, so a probe packet is 28 + 21 = 49 bytes.
constexpr std::string_view kTraceData = "quorvin-trace";

const Error& ErrClosed() {
  static const Error e = New("tunnel device closed");
  return e;
}

uint16_t U16(std::string_view b, size_t off) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[off]) << 8) | static_cast<uint8_t>(b[off + 1]));
}
void Put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v >> 8);
  b[off + 1] = static_cast<char>(v);
}

// The header length of an IPv4 ICMP packet with room for an 8-byte ICMP header after it; 0 for
// anything else. A packet quoted in an error message is judged without its fragment offset.
size_t ICMPv4Header(std::string_view p, bool quoted) {
  if (p.size() < 28 || (static_cast<uint8_t>(p[0]) >> 4) != 4) return 0;
  // IHL counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20.
  size_t ihl = (static_cast<uint8_t>(p[0]) & 0x0f) * 4u;
  if (ihl < 20 || p.size() < ihl + 8 || static_cast<uint8_t>(p[9]) != 1) return 0;
  // Only a nonzero fragment offset rejects a packet, since 0x1fff masks off the flag bits.
  if (!quoted && (U16(p, 6) & 0x1fff) != 0) return 0;
  return ihl;
}

}  // namespace

uint16_t internetChecksum(std::string_view b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += U16(b, i);
  // An odd trailing byte counts as the high byte of a final word; carries are then folded back in,
  // so 0x12345 becomes 0x2346.
  if (b.size() % 2) sum += static_cast<uint8_t>(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string buildEchoPacket(const net::Addr& src, const net::Addr& dst, int ttl, uint16_t id, uint16_t seq,
                            std::string_view payload) {
  std::string p(28, '\0');
  p[0] = 0x45;
  Put16(p, 2, static_cast<uint16_t>(28 + payload.size()));
  Put16(p, 4, seq);
  p[8] = static_cast<char>(ttl);
  p[9] = 1;
  p.replace(12, 4, src.Unmap().Bytes());
  p.replace(16, 4, dst.Unmap().Bytes());
  // Taken over the 20-byte header while its own checksum field is still zero.
  Put16(p, 10, internetChecksum(std::string_view(p).substr(0, 20)));
  p[20] = 8;
  Put16(p, 24, id);
  Put16(p, 26, seq);
  p += payload;
  // Covers the ICMP header and payload, so it can only be computed after the payload is appended.
  Put16(p, 22, internetChecksum(std::string_view(p).substr(20)));
  return p;
}

traceMux::traceMux(std::shared_ptr<PacketDevice> inner, net::Addr localV4)
    : inner_(std::move(inner)), localV4_(localV4.Unmap()) {
  if (auto r = base::crypto::RandomBytes(2)) idBase_ = U16(*r, 0);
  pump_ = std::thread([this] { pump(); });
}

traceMux::~traceMux() {
  (void)Close();  // a second close is a no-op
  // The join waits for the pump, which returns only after a failed inner_ Read.
  pump_.join();
}

void traceMux::pump() {
  auto mtu = inner_->MTU();
  size_t size = mtu && *mtu > 0 ? static_cast<size_t>(*mtu) : 1500;
  for (;;) {
    std::string buf(size, '\0');
    size_t n = 0;
    auto r = inner_->Read(std::span<std::string>(&buf, 1), std::span<size_t>(&n, 1), 0);
    if (!r) {
      base::MutexLock l(mu_);
      readErr_ = r.error();
      innerOutClosed_ = true;
      cv_.notify_all();
      return;
    }
    if (*r < 1 || n == 0) continue;
    buf.resize(std::min(n, buf.size()));
    base::MutexLock l(mu_);
    // The slot holds one packet; the pump waits until Read has taken it, which holds back the
    // stack's reads.
    Context().Wait(l, cv_, [&]() REQUIRES(mu_) { return !innerOut_ || closed_; }).ok();
    // After Close, packets are still read but dropped, until inner_'s Read fails.
    if (closed_) continue;  // dropped: nobody reads any more
    innerOut_ = std::move(buf);
    cv_.notify_all();
  }
}

Result<int> traceMux::Read(std::span<std::string> bufs, std::span<size_t> sizes, size_t offset) {
  std::string p;
  {
    base::MutexLock l(mu_);
    (void)Context().Wait(l, cv_, [&]() REQUIRES(mu_) { return !inject_.empty() || innerOut_ || innerOutClosed_; });
    // When both wait, take turns, so neither probes nor the stack's traffic starve the other.
    bool probeFirst = !innerOut_ || !lastWasProbe_;
    if (!inject_.empty() && probeFirst) {
      p = std::move(inject_.front());
      inject_.pop_front();
      lastWasProbe_ = true;
    } else if (innerOut_) {
      lastWasProbe_ = false;
      p = std::move(*innerOut_);
      innerOut_.reset();
    } else {
      // Reached only when nothing is queued and the pump has stopped; its read error is reported,
      // or a closed error if none was kept.
      return readErr_ ? readErr_ : ErrClosed();
    }
    cv_.notify_all();
  }
  if (bufs.empty() || sizes.empty() || bufs[0].size() < offset) return 0;
  size_t n = std::min(p.size(), bufs[0].size() - offset);
  std::memcpy(bufs[0].data() + offset, p.data(), n);
  sizes[0] = n;
  return 1;
}

Result<int> traceMux::Write(std::span<const std::string> bufs, size_t offset) {
  for (const std::string& b : bufs)
    if (b.size() > offset) sniff(std::string_view(b).substr(offset));
  return inner_->Write(bufs, offset);
}

void traceMux::sniff(std::string_view p) {
  size_t ihl = ICMPv4Header(p, false);
  if (!ihl) return;
  net::Addr responder = net::Addr::FromBytes(p.substr(12, 4));
  uint8_t type = static_cast<uint8_t>(p[ihl]), code = static_cast<uint8_t>(p[ihl + 1]);
  if (type == 0 && code == 0) {
    deliver({U16(p, ihl + 4), U16(p, ihl + 6)}, responder, p.substr(ihl + 8));
  } else if (type == 3 || type == 11) {
    std::string_view q = p.substr(ihl + 8);
    size_t qihl = ICMPv4Header(q, true);
    if (!qihl || static_cast<uint8_t>(q[qihl]) != 8) return;
    deliverError({U16(q, qihl + 4), U16(q, qihl + 6)}, responder, net::Addr::FromBytes(q.substr(16, 4)));
  }
}

void traceMux::deliver(probeKey key, const net::Addr& responder, std::string_view data) {
  base::MutexLock l(mu_);
  auto it = pending_.find(key);
  // Unknown keys, a payload other than the probe's token, and any answer after the first are
  // ignored; reached holds when the reply comes from the destination itself.
  if (it == pending_.end() || it->second.payload != data || it->second.reply) return;
  it->second.reply = probeReply{responder, responder == it->second.dest, base::time::Now()};
  cv_.notify_all();
}

void traceMux::deliverError(probeKey key, const net::Addr& responder, const net::Addr& quotedDst) {
  base::MutexLock l(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end() || quotedDst != it->second.dest || it->second.reply) return;
  it->second.reply = probeReply{responder, false, base::time::Now()};
  cv_.notify_all();
}

Result<traceMux::probeKey> traceMux::registerProbe(const net::Addr& dst) {
  auto token = base::crypto::RandomBytes(8);
  if (!token) return base::errors::Wrap(token.error(), "probe token");
  base::MutexLock l(mu_);
  if (closed_) return ErrClosed();
  if (pending_.size() >= kMaxPending) return New(fmt::format("too many in-flight probes ({})", kMaxPending));
  // The identifier is fixed per wrapper; the uint16 sequence wraps after 65535 and skips keys
  // still pending, which ends because at most 64 are.
  probeKey key{idBase_, nextSeq_++};
  while (pending_.count(key)) key.second = nextSeq_++;
  pending_[key] = pendingProbe{std::nullopt, std::string(kTraceData) + *token, dst};
  return key;
}

void traceMux::unregister(probeKey key) {
  base::MutexLock l(mu_);
  pending_.erase(key);
}

Result<proxy::TraceProbeReply> traceMux::traceProbe(const Context& ctx, const net::Addr& dstIn, int ttl,
                                                    base::time::Duration timeout) {
  net::Addr dst = dstIn.Unmap();
  if (!localV4_.Is4() || !dst.Is4()) return New("in-tunnel probing requires IPv4 on both ends");
  if (ttl < 1 || ttl > 255) return New(fmt::format("ttl {} out of range", ttl));
  auto key = registerProbe(dst);
  if (!key) return key.error();
  // Removes the entry on every return below, timeout and close included.
  struct Unregister {
    traceMux* m;
    probeKey k;
    ~Unregister() { m->unregister(k); }
  } unreg{this, *key};

  std::string packet;
  {
    base::MutexLock l(mu_);
    packet = buildEchoPacket(localV4_, dst, ttl, key->first, key->second, pending_[*key].payload);
  }
  auto [pctx, cancel] = base::context::WithTimeout(ctx, timeout);
  // sent is taken before queueing, so RTT includes any wait for room in the inject queue.
  base::time::Time sent = base::time::Now();
  proxy::TraceProbeReply timedOut;
  timedOut.Timeout = true;

  base::MutexLock l(mu_);
  Error err = pctx.Wait(l, cv_, [&]() REQUIRES(mu_) { return inject_.size() < kInjectQueue || closed_; });
  // closed_ is checked before err, so a close during the wait is an error rather than a timeout.
  if (closed_) return ErrClosed();
  if (err) return timedOut;
  inject_.push_back(std::move(packet));
  cv_.notify_all();

  err = pctx.Wait(l, cv_, [&]() REQUIRES(mu_) { return closed_ || pending_[*key].reply.has_value(); });
  if (closed_) return ErrClosed();
  if (err) return timedOut;
  const probeReply& r = *pending_[*key].reply;
  proxy::TraceProbeReply out;
  out.Responder = r.responder;
  out.Reached = r.reached;
  out.RTT = r.at.Sub(sent);
  return out;
}

Error traceMux::Close() {
  {
    base::MutexLock l(mu_);
    // A second Close returns an empty error without touching inner_.
    if (closed_) return {};
    closed_ = true;
    cv_.notify_all();
  }
  return inner_->Close();
}

}  // namespace quorvin::agent::wireguard
