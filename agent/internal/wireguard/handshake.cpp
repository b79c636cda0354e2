/*
 * Builds and reads the tunnel's handshake messages, then derives transport keys and MACs. Both
 * sides start from the same chaining key and hash and feed every field and Diffie-Hellman result
 * into them in the same order; any difference makes an AEAD open fail on the other side. The
 * initiator calls CreateInitiation and then ConsumeResponse. The responder calls ConsumeInitiation
 * and then CreateResponse on the state it got back. Both finish with TransportKeys, and StampMacs
 * runs on a finished message.
 */
#include "agent/internal/wireguard/handshake.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quorvin::agent::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The chaining key and hash every handshake toward the responder key starts from.
void Start(HandshakeState& hs, const Key& responderPub) {
  // Always keyed to the responder's static public key: the initiator passes the peer's key, the
  // responder its own, and both reach the same hash.
  hs.chain = Hash({kConstruction});
  hs.hash = Hash({View(hs.chain), kIdentifier});
  hs.hash = Hash({View(hs.hash), View(responderPub)});
}

void MixHash(HandshakeState& hs, std::string_view data) { hs.hash = Hash({View(hs.hash), data}); }

// Folds X25519(priv, pub) into the chaining key through a two-output KDF. The second output, when
// key is not null, is the AEAD key for the next sealed field. A SharedSecret error returns before
// hs changes.
Error MixDH(HandshakeState& hs, const Key& priv, const Key& pub, Key* key) {
  auto ss = SharedSecret(priv, pub);
  if (!ss) return ss.error();
  auto k = Kdf(2, hs.chain, View(*ss));
  hs.chain = k[0];
  if (key) *key = k[1];
  return {};
}

std::string_view Sub(std::string_view b, size_t off, size_t n) { return b.substr(off, n); }

}  // namespace

// Little-endian, built from the highest byte down: bytes 01 02 00 00 at off give 0x0201 = 513. The
// caller must supply at least off+4 bytes.
uint32_t ReadLE32(std::string_view b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}
uint64_t ReadLE64(std::string_view b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}
void PutLE32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}
void PutLE64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

Result<PeerKeys> MakePeerKeys(const Identity& self, const Key& peerPub, const Key& psk) {
  PeerKeys p;
  p.pub = peerPub;
  p.psk = psk;
  auto ss = SharedSecret(self.priv, peerPub);
  if (!ss) return base::errors::Wrap(ss.error(), "peer public key");
  p.staticShared = *ss;
  p.mac1Key = Hash({kLabelMac1, View(peerPub)});
  p.cookieKey = Hash({kLabelCookie, View(peerPub)});
  return p;
}

Result<std::string> CreateInitiation(HandshakeState& hs, const Identity& self, const PeerKeys& peer, const Key& ephPriv,
                                     uint32_t localIndex, const std::array<uint8_t, 12>& timestamp) {
  // Clears any earlier attempt, so a retry with a new ephemeral key and index starts clean.
  hs = {};
  Start(hs, peer.pub);
  hs.ephPriv = ephPriv;
  hs.localIndex = localIndex;
  // The type is at 0, our index at 4 and the ephemeral key at 8. The sealed static key (32 plus a
  // 16-byte tag) sits at 40 and the sealed 12-byte timestamp at 88. The last 32 bytes are the two
  // MACs, left zero: 88+28+32 = 148.
  std::string msg(kInitiationSize, '\0');
  msg[0] = static_cast<char>(kMsgInitiation);
  PutLE32(msg, 4, localIndex);
  Key ephPub = PublicKey(ephPriv);
  std::memcpy(msg.data() + 8, ephPub.data(), 32);
  hs.chain = Kdf(1, hs.chain, View(ephPub))[0];
  MixHash(hs, View(ephPub));
  Key key{};
  if (Error e = MixDH(hs, ephPriv, peer.pub, &key)) return e;
  std::string st = Seal(key, 0, View(self.pub), View(hs.hash));
  std::memcpy(msg.data() + 40, st.data(), st.size());
  MixHash(hs, st);
  // The precomputed static-static secret equals what the responder derives from its private key
  // and our public key.
  auto k = Kdf(2, hs.chain, View(peer.staticShared));
  hs.chain = k[0];
  std::string ts = Seal(k[1], 0, {reinterpret_cast<const char*>(timestamp.data()), timestamp.size()}, View(hs.hash));
  std::memcpy(msg.data() + 88, ts.data(), ts.size());
  MixHash(hs, ts);
  return msg;
}

Result<ConsumedInitiation> ConsumeInitiation(std::string_view msg, const Identity& self,
                                             const std::function<const PeerKeys*(const Key&)>& peerFor) {
  if (msg.size() != kInitiationSize || static_cast<uint8_t>(msg[0]) != kMsgInitiation)
    return base::errors::New("handshake initiation: malformed");
  ConsumedInitiation c;
  HandshakeState& hs = c.hs;
  Start(hs, self.pub);
  hs.remoteIndex = ReadLE32(msg, 4);
  hs.remoteEph = KeyFrom(Sub(msg, 8, 32));
  hs.chain = Kdf(1, hs.chain, View(hs.remoteEph))[0];
  MixHash(hs, View(hs.remoteEph));
  Key key{};
  if (Error e = MixDH(hs, self.priv, hs.remoteEph, &key)) return e;
  auto st = Open(key, 0, Sub(msg, 40, 48), View(hs.hash));
  if (!st) return base::errors::New("handshake initiation: static key does not decrypt");
  c.initiatorPub = KeyFrom(*st);
  MixHash(hs, Sub(msg, 40, 48));
  // The peer is looked up only after the static key decrypts; an unknown key is its own error.
  const PeerKeys* peer = peerFor(c.initiatorPub);
  if (!peer) return base::errors::New("handshake initiation: unknown peer");
  auto k = Kdf(2, hs.chain, View(peer->staticShared));
  hs.chain = k[0];
  auto ts = Open(k[1], 0, Sub(msg, 88, 28), View(hs.hash));
  if (!ts) return base::errors::New("handshake initiation: timestamp does not decrypt");
  std::memcpy(c.timestamp.data(), ts->data(), 12);
  MixHash(hs, Sub(msg, 88, 28));
  return c;
}

Result<std::string> CreateResponse(HandshakeState& hs, const PeerKeys& peer, const Key& ephPriv, uint32_t localIndex) {
  hs.ephPriv = ephPriv;
  hs.localIndex = localIndex;
  std::string msg(kResponseSize, '\0');
  msg[0] = static_cast<char>(kMsgResponse);
  PutLE32(msg, 4, localIndex);
  PutLE32(msg, 8, hs.remoteIndex);
  Key ephPub = PublicKey(ephPriv);
  std::memcpy(msg.data() + 12, ephPub.data(), 32);
  hs.chain = Kdf(1, hs.chain, View(ephPub))[0];
  MixHash(hs, View(ephPub));
  // Ephemeral-ephemeral, then our ephemeral with the initiator's static key; ConsumeResponse mixes
  // the same two in this order from its side.
  if (Error e = MixDH(hs, ephPriv, hs.remoteEph, nullptr)) return e;
  if (Error e = MixDH(hs, ephPriv, peer.pub, nullptr)) return e;
  // The three outputs are the next chaining key, a value mixed into the hash, and the key that
  // seals the empty payload. That sealed payload is only the 16-byte tag at offset 44.
  auto k = Kdf(3, hs.chain, View(peer.psk));
  hs.chain = k[0];
  MixHash(hs, View(k[1]));
  std::string empty = Seal(k[2], 0, {}, View(hs.hash));
  std::memcpy(msg.data() + 44, empty.data(), empty.size());
  MixHash(hs, empty);
  return msg;
}

Error ConsumeResponse(HandshakeState& hs, std::string_view msg, const Identity& self, const PeerKeys& peer) {
  if (msg.size() != kResponseSize || static_cast<uint8_t>(msg[0]) != kMsgResponse)
    return base::errors::New("handshake response: malformed");
  // Works on a copy and writes it back only when the tag opens, so a malformed or forged response
  // leaves hs ready for a genuine one.
  HandshakeState next = hs;
  next.remoteIndex = ReadLE32(msg, 4);
  next.remoteEph = KeyFrom(Sub(msg, 12, 32));
  next.chain = Kdf(1, next.chain, View(next.remoteEph))[0];
  MixHash(next, View(next.remoteEph));
  if (Error e = MixDH(next, next.ephPriv, next.remoteEph, nullptr)) return e;
  if (Error e = MixDH(next, self.priv, next.remoteEph, nullptr)) return e;
  auto k = Kdf(3, next.chain, View(peer.psk));
  next.chain = k[0];
  MixHash(next, View(k[1]));
  if (!Open(k[2], 0, Sub(msg, 44, 16), View(next.hash)))
    return base::errors::New("handshake response: does not decrypt");
  MixHash(next, Sub(msg, 44, 16));
  hs = next;
  return {};
}

// Both sides derive the same pair, and the initiator sends with the first key, so each side's send
// key is the other's receive key.
std::pair<Key, Key> TransportKeys(const HandshakeState& hs, bool initiator) {
  auto k = Kdf(2, hs.chain, {});
  return initiator ? std::pair{k[0], k[1]} : std::pair{k[1], k[0]};
}

void StampMacs(std::string& msg, const Key& mac1Key, const std::string* cookie) {
  size_t n = msg.size();
  auto m1 = Mac(View(mac1Key), std::string_view(msg).substr(0, n - 32));
  std::memcpy(msg.data() + n - 32, m1.data(), 16);
  // A cookie of any other size counts as none, and MAC2 is zeroed.
  if (cookie && cookie->size() == 16) {
    auto m2 = Mac(*cookie, std::string_view(msg).substr(0, n - 16));
    std::memcpy(msg.data() + n - 16, m2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
}

bool CheckMac1(std::string_view msg, const Key& mac1Key) {
  size_t n = msg.size();
  auto m1 = Mac(View(mac1Key), msg.substr(0, n - 32));
  return CRYPTO_memcmp(m1.data(), msg.data() + n - 32, 16) == 0;
}

}  // namespace quorvin::agent::wireguard
