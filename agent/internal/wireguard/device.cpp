/*
 * Runs a single-peer WireGuard session as a state machine that does no I/O and returns its results
 * in Output. IpcSet builds the configuration on a copy and commits it whole. Send queues outbound
 * IP packets and either seals them with the current keypair or starts a handshake. Receive
 * dispatches on the message type to the handshake, cookie and transport handlers, and Tick drives
 * retries, rekeys, keepalives and key expiry. Keypairs live in three slots: current_ for sending,
 * next_ for a responder session the peer has not yet used, and previous_ for the session just
 * replaced. The public methods take mu_, and the private helpers assume it is held.
 */
#include "agent/internal/wireguard/device.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto/crypto.h"
#include "base/text/text.h"

namespace quorvin::agent::wireguard {
namespace {

using base::errors::New;

// Accepts exactly 32 decoded bytes, that is 64 hex digits; the key name only labels the error.
Result<Key> HexKey(std::string_view key, std::string_view value) {
  auto b = base::crypto::HexDecode(value);
  if (!b || b->size() != 32) return New(std::string(key) + ": not a 64-digit hex key");
  return KeyFrom(*b);
}

// The source and destination of an IP packet; invalid addresses when it is not one.
struct IPHeader {
  net::Addr src, dst;
  size_t length = 0;  // the packet's own length, without padding
};
// Reads the version nibble and takes the length the header declares. IPv4's total length already
// includes the 20-byte header, while IPv6's payload length does not, hence the added 40. A
// declared length larger than the buffer or smaller than the header rejects the packet, so
// receiveTransport can trim padding by resizing to it: a 53-byte IPv4 packet padded to 64 still
// declares 53.
std::optional<IPHeader> ParseIP(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int version = static_cast<uint8_t>(p[0]) >> 4;
  IPHeader h;
  if (version == 4 && p.size() >= 20) {
    h.length = (static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]);
    h.src = net::Addr::FromBytes(p.substr(12, 4));
    h.dst = net::Addr::FromBytes(p.substr(16, 4));
  } else if (version == 6 && p.size() >= 40) {
    h.length = 40 + ((static_cast<uint8_t>(p[4]) << 8) | static_cast<uint8_t>(p[5]));
    h.src = net::Addr::FromBytes(p.substr(8, 16));
    h.dst = net::Addr::FromBytes(p.substr(24, 16));
  } else {
    return std::nullopt;
  }
  if (h.length > p.size() || h.length < (version == 4 ? 20u : 40u)) return std::nullopt;
  return h;
}

// A zero start time means the timer never started, so it never counts as elapsed.
bool Elapsed(Time since, Time now, Duration d) { return !since.IsZero() && now.Sub(since) >= d; }

}  // namespace

Device::Device(DeviceOptions opts) : opts_(std::move(opts)) {}

Device::~Device() { Close(); }

Time Device::now() const { return base::time::NowFrom(opts_.clock); }

// Prefers the injected generator; otherwise 32 random bytes are clamped into an X25519 private
// key.
Key Device::newEphemeral() {
  if (opts_.ephemeral) return opts_.ephemeral();
  auto r = base::crypto::RandomBytes(32);
  return ClampPrivate(r ? KeyFrom(*r) : Key{});
}

uint32_t Device::newIndex() {
  if (opts_.index) return opts_.index();
  auto r = base::crypto::RandomBytes(4);
  return r ? ReadLE32(*r, 0) : 0;
}

// Every line is applied to a copy of cfg_ that is committed only at the end, so an error on any
// line leaves the device as it was.
Error Device::IpcSet(std::string_view text) {
  base::MutexLock l(mu_);
  Config cfg = cfg_;
  bool newPeer = false;
  std::vector<net::Prefix> allowed;
  bool allowedGiven = false;
  bool pskGiven = false;
  // psk starts from the current peer's key, so a text that changes only other fields keeps it.
  Key psk = cfg.peer.psk;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return New("uapi: line without '=': " + std::string(line));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "private_key") {
      auto k = HexKey(key, value);
      if (!k) return k.error();
      cfg.self.priv = ClampPrivate(*k);
      cfg.self.pub = PublicKey(cfg.self.priv);
    } else if (key == "public_key") {
      // A second public_key in one text is refused; a later call may still replace the peer.
      if (newPeer) return New("uapi: only one peer is supported");
      auto k = HexKey(key, value);
      if (!k) return k.error();
      cfg.peer.pub = *k;
      newPeer = true;
    } else if (key == "preshared_key") {
      auto k = HexKey(key, value);
      if (!k) return k.error();
      psk = *k;
      pskGiven = true;
    } else if (key == "endpoint") {
      auto hp = net::SplitHostPort(value);
      // The host must be a literal address; names are not resolved here.
      if (!hp || !net::ParseAddr(hp->host)) return New("uapi: endpoint must be ip:port: " + std::string(value));
      cfg.endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      auto p = net::ParsePrefix(value);
      if (!p) return base::errors::Wrap(p.error(), "uapi: allowed_ip");
      allowed.push_back(p->Masked());
      allowedGiven = true;
    } else if (key == "persistent_keepalive_interval") {
      auto n = base::text::ParseInt(value);
      if (!n || *n < 0 || *n > 65535) return New("uapi: bad persistent_keepalive_interval");
      cfg.keepalive = static_cast<int>(*n);
    } else {
      return New("uapi: unknown key " + std::string(key));
    }
  }
  if (newPeer && !pskGiven) psk = Key{};  // a new peer does not inherit the old one's key
  // Peer keys are derived from our private key, the peer's public key and the psk, so they are
  // rebuilt when the peer or the psk changes. The private key must already be set, either earlier
  // in this text or by an earlier call.
  if (newPeer || psk != cfg.peer.psk) {
    if (IsZero(cfg.self.priv)) return New("uapi: peer given before the private key");
    auto pk = MakePeerKeys(cfg.self, cfg.peer.pub, psk);
    if (!pk) return pk.error();
    cfg.peer = *pk;
    cfg.hasPeer = true;
  }
  // allowed_ip lines replace the whole list, and only when at least one is given.
  if (allowedGiven) cfg.allowed = std::move(allowed);
  cfg_ = std::move(cfg);
  return {};
}

std::string Device::Endpoint() const {
  base::MutexLock l(mu_);
  return cfg_.endpoint;
}

uint32_t Device::CurrentIndex() const {
  base::MutexLock l(mu_);
  return current_ ? current_->localIndex : 0;
}

int Device::HandshakesSent() const {
  base::MutexLock l(mu_);
  return handshakesSent_;
}

// Unmap lets an IPv4-mapped IPv6 address match IPv4 prefixes.
bool Device::allowed(const net::Addr& a) const {
  for (const auto& p : cfg_.allowed)
    if (p.Contains(a.Unmap())) return true;
  return false;
}

// A keypair may send while it is younger than kRejectAfterTime (180 s) and has fewer than
// kRejectAfterMessages sends.
bool Device::usable(const Keypair* kp, Time now) const {
  return kp && now.Sub(kp->created) < kRejectAfterTime && kp->sendCounter < kRejectAfterMessages;
}

// Does nothing without a peer and an endpoint. retry is set only by Tick, which has already
// checked the retry interval itself.
void Device::initiate(Output& out, Time now, bool retry) {
  if (!cfg_.hasPeer || cfg_.endpoint.empty()) return;
  // One initiation per retry interval, however many packets ask for it.
  if (hs_ && !retry && !Elapsed(hsSent_, now, kRekeyTimeout)) return;
  if (!hs_ || hsFirstAttempt_.IsZero()) hsFirstAttempt_ = now;  // a new run of attempts
  HandshakeState hs;
  auto msg = CreateInitiation(hs, cfg_.self, cfg_.peer, newEphemeral(), newIndex(), TAI64N(now));
  if (!msg) return;
  // A cookie from a cookie reply adds MAC2 only while it is younger than kRekeyAfterTime (120 s).
  const std::string* cookie = cookie_ && !Elapsed(cookieAt_, now, kRekeyAfterTime) ? &*cookie_ : nullptr;
  StampMacs(*msg, cfg_.peer.mac1Key, cookie);
  // MAC1 is the 16 bytes before the trailing 16-byte MAC2; a cookie reply is sealed to it, which
  // receiveCookie relies on.
  lastMac1_ = msg->substr(msg->size() - 32, 16);
  // hs_ is replaced only once the message exists, so a failed build leaves any earlier attempt in
  // place.
  hs_ = hs;
  hsSent_ = now;
  ++handshakesSent_;
  lastSent_ = now;
  out.datagrams.push_back(std::move(*msg));
}

// Pads to a multiple of 16, but not past the MTU and never below the packet's own size. With MTU
// 1420, 21 bytes pad to 32, while 1410 bytes would round to 1424 and are capped at 1420.
void Device::seal(Output& out, Keypair& kp, std::string_view packet, Time now) {
  size_t padded = (packet.size() + 15) & ~size_t{15};
  size_t mtu = static_cast<size_t>(opts_.mtu > 0 ? opts_.mtu : 1420);
  if (padded > mtu) padded = std::max(packet.size(), mtu);
  std::string plain(packet);
  plain.resize(padded, '\0');
  // The header holds the type byte followed by zero bytes, the peer's index at offset 4 and the
  // counter at offset 8, both little-endian. The counter is also the nonce, so it is incremented
  // only after sealing.
  std::string d(kTransportHeaderSize, '\0');
  d[0] = static_cast<char>(kMsgTransport);
  PutLE32(d, 4, kp.remoteIndex);
  PutLE64(d, 8, kp.sendCounter);
  d += Seal(kp.send, kp.sendCounter, plain, {});
  ++kp.sendCounter;
  lastSent_ = now;
  keepalivePending_ = false;
  // An empty packet is a keepalive and does not arm the rekey check. lastDataSent_ marks the first
  // unanswered data packet, not the latest one.
  if (!packet.empty()) {
    if (!rekeyPending_) lastDataSent_ = now;
    rekeyPending_ = true;
  }
  out.datagrams.push_back(std::move(d));
  // An initiator's session is renewed well before it expires.
  if (kp.initiator && (kp.sendCounter >= kRekeyAfterMessages || now.Sub(kp.created) >= kRekeyAfterTime))
    initiate(out, now, false);
}

// Drains the queue in order while the session stays usable; a rekey started inside seal does not
// stop sending on the current keypair.
void Device::sendQueued(Output& out, Time now) {
  while (!queue_.empty() && usable(current_.get(), now)) {
    seal(out, *current_, queue_.front(), now);
    queue_.pop_front();
  }
}

// The clock is read before taking the lock. Packets that are not IP, or whose destination is
// outside the allowed IPs, are dropped.
Output Device::Send(std::string_view packet) {
  Output out;
  Time t = now();
  base::MutexLock l(mu_);
  if (closed_ || !cfg_.hasPeer) return out;
  auto h = ParseIP(packet);
  if (!h || !allowed(h->dst)) return out;
  // The queue holds at most kMaxQueued (128) packets; the oldest one gives way.
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.emplace_back(packet);
  // Every packet is queued first, so with a usable session it leaves through sendQueued behind any
  // older waiting ones.
  if (usable(current_.get(), t)) {
    sendQueued(out, t);
  } else {
    initiate(out, t, false);
  }
  return out;
}

Output Device::Receive(std::string_view d) {
  Output out;
  Time t = now();
  base::MutexLock l(mu_);
  if (closed_ || !cfg_.hasPeer || d.size() < 4) return out;
  // The three bytes after the message type must be zero.
  if (d[1] != 0 || d[2] != 0 || d[3] != 0) return out;
  switch (static_cast<uint8_t>(d[0])) {
    case kMsgInitiation: receiveInitiation(out, d, t); break;
    case kMsgResponse: receiveResponse(out, d, t); break;
    case kMsgCookieReply: receiveCookie(d); break;
    case kMsgTransport: receiveTransport(out, d, t); break;
    default: break;
  }
  return out;
}

// MAC1 is keyed by our own public key, so initiations addressed to another key are dropped before
// the handshake is processed.
void Device::receiveInitiation(Output& out, std::string_view d, Time now) {
  if (d.size() != kInitiationSize) return;
  Key ourMac1 = Hash({"mac1----", View(cfg_.self.pub)});
  if (!CheckMac1(d, ourMac1)) return;
  const PeerKeys& peer = cfg_.peer;
  // Only the configured peer's static key is accepted.
  auto c = ConsumeInitiation(d, cfg_.self, [&](const Key& k) { return k == peer.pub ? &peer : nullptr; });
  if (!c) return;
  // A replayed initiation carries a timestamp we have already seen.
  if (std::memcmp(c->timestamp.data(), lastTimestamp_.data(), 12) <= 0) return;
  HandshakeState hs = c->hs;
  auto msg = CreateResponse(hs, peer, newEphemeral(), newIndex());
  if (!msg) return;
  // The timestamp is recorded only once a response exists, so a failure here does not block a
  // later copy of the same initiation.
  lastTimestamp_ = c->timestamp;
  StampMacs(*msg, peer.mac1Key, cookie_ && !Elapsed(cookieAt_, now, kRekeyAfterTime) ? &*cookie_ : nullptr);
  lastMac1_ = msg->substr(msg->size() - 32, 16);
  auto kp = std::make_unique<Keypair>();
  // false selects the responder's direction for the transport keys.
  auto [send, recv] = TransportKeys(hs, false);
  kp->send = send;
  kp->recv = recv;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  kp->created = now;
  // The responder may send only once the initiator has used the new session.
  next_ = std::move(kp);
  lastReceived_ = now;
  lastSent_ = now;
  out.datagrams.push_back(std::move(*msg));
}

void Device::receiveResponse(Output& out, std::string_view d, Time now) {
  // The response's receiver index at offset 8 must match our in-flight initiation.
  if (d.size() != kResponseSize || !hs_ || ReadLE32(d, 8) != hs_->localIndex) return;
  Key ourMac1 = Hash({"mac1----", View(cfg_.self.pub)});
  if (!CheckMac1(d, ourMac1)) return;
  // Consumes into a copy, so a rejected response leaves hs_ in place for retries.
  HandshakeState hs = *hs_;
  if (ConsumeResponse(hs, d, cfg_.self, cfg_.peer)) return;
  auto kp = std::make_unique<Keypair>();
  auto [send, recv] = TransportKeys(hs, true);
  kp->send = send;
  kp->recv = recv;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  kp->initiator = true;
  kp->created = now;
  // The handshake is done; clearing hs_ and the first-attempt time stops Tick's retries.
  hs_.reset();
  hsFirstAttempt_ = Time();
  rotate(std::move(kp));
  lastReceived_ = now;
  // Confirm the session to the responder at once: queued data, else a keepalive.
  if (queue_.empty()) seal(out, *current_, {}, now);
  sendQueued(out, now);
}

void Device::receiveCookie(std::string_view d) {
  // A cookie reply is accepted only for our in-flight initiation or for the response that created
  // next_. It must decrypt to 16 bytes, using the peer's cookie key and our last MAC1 as
  // associated data.
  if (d.size() != kCookieReplySize || lastMac1_.empty()) return;
  uint32_t receiver = ReadLE32(d, 4);
  if (!hs_ || receiver != hs_->localIndex) {
    if (!next_ || receiver != next_->localIndex) return;
  }
  // The nonce is the 24 bytes at offset 8, and the sealed cookie is the 32 bytes at offset 32.
  auto cookie = XOpen(cfg_.peer.cookieKey, d.substr(8, 24), d.substr(32, 32), lastMac1_);
  if (!cookie || cookie->size() != 16) return;
  cookie_ = std::move(*cookie);
  cookieAt_ = now();
}

void Device::receiveTransport(Output& out, std::string_view d, Time now) {
  // The minimum size is the header plus a 16-byte tag, which is the size of a keepalive.
  if (d.size() < kTransportHeaderSize + 16) return;
  uint32_t receiver = ReadLE32(d, 4);
  uint64_t counter = ReadLE64(d, 8);
  Keypair* kp = nullptr;
  // The receiver index picks one of the three keypair slots.
  for (Keypair* k : {current_.get(), next_.get(), previous_.get()})
    if (k && k->localIndex == receiver) kp = k;
  if (!kp || now.Sub(kp->created) >= kRejectAfterTime) return;
  auto plain = Open(kp->recv, counter, d.substr(kTransportHeaderSize), {});
  // The replay window moves only after authentication succeeds, so forged datagrams cannot shift
  // it.
  if (!plain || !kp->filter.Accept(counter, kRejectAfterMessages)) return;
  // The first authenticated packet on next_ confirms the responder session: it becomes current_,
  // and waiting packets go out on it.
  if (kp == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    sendQueued(out, now);
  }
  lastReceived_ = now;
  // Any authenticated datagram, keepalives included, counts as an answer to data we sent.
  rekeyPending_ = false;
  if (plain->empty()) return;  // keepalive
  // lastDataReceived_ marks the first data packet since we last sent, so each further packet does
  // not push the keepalive back.
  if (!keepalivePending_) lastDataReceived_ = now;
  keepalivePending_ = true;
  auto h = ParseIP(*plain);
  // Cryptokey routing inbound: the peer may speak only from its allowed addresses.
  if (!h || !allowed(h->src)) return;
  // Drops the sender's padding, using the length from the IP header.
  plain->resize(h->length);
  out.packets.push_back(std::move(*plain));
  // An initiator whose session nears its end renews it when data arrives.
  if (kp->initiator && now.Sub(kp->created) >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
    initiate(out, now, false);
}

// A pending next_ takes the previous_ slot in preference to the old current_, which is then
// released.
void Device::rotate(std::unique_ptr<Keypair> kp) {
  if (next_) {
    previous_ = std::move(next_);
  } else {
    previous_ = std::move(current_);
  }
  current_ = std::move(kp);
}

// Each step below is independent, and several may add datagrams in one call.
Output Device::Tick() {
  Output out;
  Time t = now();
  base::MutexLock l(mu_);
  if (closed_ || !cfg_.hasPeer) return out;
  // Retry an unanswered initiation; give up after the attempt time and drop what waited.
  if (hs_ && Elapsed(hsSent_, t, kRekeyTimeout)) {
    // Retries every kRekeyTimeout (5 s) until kRekeyAttemptTime (90 s) after the first attempt.
    // With ticks 4 s after the first send and then every 5 s, that gives 18 initiations: one at 0
    // s, then 9 s through 89 s, and none from 94 s on.
    if (Elapsed(hsFirstAttempt_, t, kRekeyAttemptTime)) {
      hs_.reset();
      hsFirstAttempt_ = Time();
      queue_.clear();
    } else {
      initiate(out, t, true);
    }
  }
  // Data went out and nothing came back: the peer may have lost our session.
  if (rekeyPending_ && !hs_ && Elapsed(lastDataSent_, t, kKeepaliveTimeout + kRekeyTimeout)) {
    rekeyPending_ = false;
    initiate(out, t, false);
  }
  // Data came in and we had nothing to say: a keepalive tells the peer we are there.
  if (keepalivePending_ && usable(current_.get(), t) && Elapsed(lastDataReceived_, t, kKeepaliveTimeout)) {
    keepalivePending_ = false;
    seal(out, *current_, {}, t);
  }
  // The persistent keepalive is sent at once if nothing was ever sent, else after cfg_.keepalive
  // seconds without any send.
  if (cfg_.keepalive > 0 && usable(current_.get(), t) &&
      (lastSent_.IsZero() || Elapsed(lastSent_, t, base::time::Second * cfg_.keepalive)))
    seal(out, *current_, {}, t);
  // Keys past their lifetime are forgotten.
  for (auto* kp : {&previous_, &current_, &next_})
    if (*kp && Elapsed((*kp)->created, t, kRejectAfterTime * 3)) kp->reset();
  // A handshake still held 540 s after its last initiation is dropped as well.
  if (hs_ && Elapsed(hsSent_, t, kRejectAfterTime * 3)) hs_.reset();
  return out;
}

// Cleanses key bytes before releasing them, then drops the handshake and any waiting packets.
void Device::wipe() {
  for (auto* kp : {&previous_, &current_, &next_})
    if (*kp) {
      OPENSSL_cleanse((*kp)->send.data(), 32);
      OPENSSL_cleanse((*kp)->recv.data(), 32);
      kp->reset();
    }
  if (hs_) OPENSSL_cleanse(hs_->ephPriv.data(), 32);
  hs_.reset();
  OPENSSL_cleanse(cfg_.self.priv.data(), 32);
  OPENSSL_cleanse(cfg_.peer.psk.data(), 32);
  OPENSSL_cleanse(cfg_.peer.staticShared.data(), 32);
  queue_.clear();
}

// Runs once, and the destructor calls it too; afterwards closed_ makes Send, Receive and Tick
// return empty output.
void Device::Close() {
  base::MutexLock l(mu_);
  if (closed_) return;
  closed_ = true;
  wipe();
}

}  // namespace quorvin::agent::wireguard
