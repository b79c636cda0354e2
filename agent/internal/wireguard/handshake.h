// The Noise_IKpsk2 handshake messages of the tunnel, as pure functions over explicit state so
// the device can drive them under its own lock and tests can feed fixed ephemerals and clocks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/wireguard/crypto.h"

namespace quorvin::agent::wireguard {

inline constexpr uint8_t kMsgInitiation = 1;
inline constexpr uint8_t kMsgResponse = 2;
inline constexpr uint8_t kMsgCookieReply = 3;
inline constexpr uint8_t kMsgTransport = 4;
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;

// Our static key pair.
struct Identity {
  Key priv{};
  Key pub{};
};

// What we know of the peer: its static key, the preshared key (zeros when none) and the values
// derived from them once.
struct PeerKeys {
  Key pub{};
  Key psk{};
  Key staticShared{};  // X25519(our private, peer public)
  Key mac1Key{};       // Hash("mac1----" || peer public): MAC1 of what we send
  Key cookieKey{};     // Hash("cookie--" || peer public): opens the peer's cookie replies
};
Result<PeerKeys> MakePeerKeys(const Identity& self, const Key& peerPub, const Key& psk);

// One handshake in flight (ours as initiator, or the one we answer).
struct HandshakeState {
  Key chain{};
  Key hash{};
  Key ephPriv{};
  Key remoteEph{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

// The initiation message (148 bytes, MAC fields zero) for a fresh ephemeral key and index.
Result<std::string> CreateInitiation(HandshakeState& hs, const Identity& self, const PeerKeys& peer, const Key& ephPriv,
                                     uint32_t localIndex, const std::array<uint8_t, 12>& timestamp);

// Reads an initiation addressed to us (MACs already checked): the initiator's static key, its
// timestamp and the handshake state to answer it with.
struct ConsumedInitiation {
  Key initiatorPub{};
  std::array<uint8_t, 12> timestamp{};
  HandshakeState hs;
};
// peerFor returns the known peer of a static key, or nullptr.
Result<ConsumedInitiation> ConsumeInitiation(std::string_view msg, const Identity& self,
                                             const std::function<const PeerKeys*(const Key&)>& peerFor);

// The response message (92 bytes, MAC fields zero) to a consumed initiation.
Result<std::string> CreateResponse(HandshakeState& hs, const PeerKeys& peer, const Key& ephPriv, uint32_t localIndex);
// Reads the response to our initiation (MACs already checked; its receiver index matched).
Error ConsumeResponse(HandshakeState& hs, std::string_view msg, const Identity& self, const PeerKeys& peer);

// The transport keys of a finished handshake: (send, receive) from our side.
std::pair<Key, Key> TransportKeys(const HandshakeState& hs, bool initiator);

// Fills in MAC1 (and MAC2 when a cookie is given) over the message's leading bytes.
void StampMacs(std::string& msg, const Key& mac1Key, const std::string* cookie);
// Whether the message's MAC1 verifies under key.
bool CheckMac1(std::string_view msg, const Key& mac1Key);

uint32_t ReadLE32(std::string_view b, size_t off);
uint64_t ReadLE64(std::string_view b, size_t off);
void PutLE32(std::string& b, size_t off, uint32_t v);
void PutLE64(std::string& b, size_t off, uint64_t v);

}  // namespace quorvin::agent::wireguard
