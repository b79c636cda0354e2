// The primitives the tunnel's handshake and transport are made of: X25519, ChaCha20-Poly1305
// with the counter nonce, BLAKE2s (plain, keyed, and as HMAC) and the chained key derivation.
// OpenSSL 3 underneath; pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::agent::wireguard {

using base::Error;
using base::Result;

using Key = std::array<uint8_t, 32>;

inline std::string_view View(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }
// The first 32 bytes of s as a key (s must hold at least 32).
Key KeyFrom(std::string_view s);
bool IsZero(const Key& k);

// BLAKE2s-256 of the concatenation of the parts.
Key Hash(std::initializer_list<std::string_view> parts);
// Keyed BLAKE2s with a 16-byte output: the handshake's MAC1, MAC2 and cookie MAC.
std::array<uint8_t, 16> Mac(std::string_view key, std::string_view data);
// HMAC over BLAKE2s-256 (64-byte block), the building block of Kdf.
Key Hmac(std::string_view key, std::string_view data);
// The n outputs (1 to 3) of the chained HKDF: t0 = Hmac(key, input), t1 = Hmac(t0, 0x1),
// ti = Hmac(t0, t(i-1) || i).
std::array<Key, 3> Kdf(int n, const Key& key, std::string_view input);

// X25519: the public key of a private key, and the shared secret. A shared secret of all zeros
// (a low-order peer point) is an error.
Key PublicKey(const Key& priv);
Result<Key> SharedSecret(const Key& priv, const Key& pub);
// Clamps a 32-byte random value into a private key.
Key ClampPrivate(Key k);

// ChaCha20-Poly1305 with the nonce 4 zero bytes and the counter little-endian: the ciphertext
// with its 16-byte tag; Open gives nothing when the tag does not verify.
std::string Seal(const Key& key, uint64_t counter, std::string_view plain, std::string_view ad);
std::optional<std::string> Open(const Key& key, uint64_t counter, std::string_view sealed, std::string_view ad);

// XChaCha20-Poly1305 (24-byte nonce), used by cookie replies.
std::string XSeal(const Key& key, std::string_view nonce24, std::string_view plain, std::string_view ad);
std::optional<std::string> XOpen(const Key& key, std::string_view nonce24, std::string_view sealed, std::string_view ad);

// TAI64N label of a wall-clock time: 8 bytes of 2^62 + 10 + Unix seconds and 4 bytes of
// nanoseconds, big-endian, so later times compare greater bytewise.
std::array<uint8_t, 12> TAI64N(base::time::Time t);

}  // namespace quorvin::agent::wireguard
