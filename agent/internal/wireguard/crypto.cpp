/*
 * Wraps the OpenSSL 3 EVP interfaces and libsodium into pure functions over 32-byte keys and byte
 * strings. Each call builds its own OpenSSL context, held by a unique_ptr with a matching deleter,
 * so no mutable state is shared between calls apart from the lazily fetched keyed-BLAKE2s
 * algorithm. Hash underlies Hmac, which Kdf chains to derive up to three keys. X25519 agreement,
 * the two AEAD pairs (Seal/Open and XSeal/XOpen) and the TAI64N encoder are independent of each
 * other.
 */
#include "agent/internal/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>

namespace quorvin::agent::wireguard {
namespace {

// These deleters let each unique_ptr free its OpenSSL object on every return path, including the
// early returns in SharedSecret and Open.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Only reinterprets the view's bytes as unsigned for the C APIs; no bytes are copied.
const uint8_t* U(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Bytes 0 to 3 stay zero and the counter follows little-endian: 0x0102030405060708 puts 0x08 in
// n[4] and 0x01 in n[11].
std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// The keyed-BLAKE2s implementation is fetched once; contexts are made per call.
EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

}  // namespace

// Bytes past the first 32 are ignored.
Key KeyFrom(std::string_view s) {
  Key k{};
  std::memcpy(k.data(), s.data(), k.size());
  return k;
}

// ORs every byte into one accumulator without branching on byte values, so the result is true only
// when all 32 bytes are zero.
bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

// Parts are fed to one digest in order, so {"a", "", "bc"} hashes the same as {"abc"}, and empty
// parts add nothing.
Key Hash(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Key out{};
  unsigned len = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

// The size parameter is passed to init, which selects a 16-byte tag instead of the algorithm's
// full-length output; key bytes are used directly as the MAC key.
std::array<uint8_t, 16> Mac(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(Blake2sMac()));
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::array<uint8_t, 16> out{};
  size_t len = 0;
  EVP_MAC_init(ctx.get(), U(key), key.size(), params);
  EVP_MAC_update(ctx.get(), U(data), data.size());
  EVP_MAC_final(ctx.get(), out.data(), &len, out.size());
  return out;
}

// Keys longer than the 64-byte block are first hashed to 32 bytes; shorter keys, or that hash, are
// zero-padded to 64. A 100-byte key therefore becomes its 32-byte hash followed by 32 zero bytes.
Key Hmac(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  std::array<char, kBlock> k{};
  if (key.size() > kBlock) {
    Key h = Hash({key});
    std::memcpy(k.data(), h.data(), h.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<char, kBlock> ipad{}, opad{};
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  // Standard HMAC nesting: the inner hash covers the ipad block and the data, and the outer hash
  // covers the opad block and the inner digest.
  Key inner = Hash({{ipad.data(), kBlock}, data});
  return Hash({{opad.data(), kBlock}, View(inner)});
}

// Trace for n = 3: prev starts empty, so t1 = Hmac(t0, 0x01); prev then becomes t1, so t2 =
// Hmac(t0, t1 || 0x02) and t3 = Hmac(t0, t2 || 0x03). n above 3 is capped at 3; for n of 0 or less
// the loop does not run and all three keys stay zero.
std::array<Key, 3> Kdf(int n, const Key& key, std::string_view input) {
  std::array<Key, 3> out{};
  Key t0 = Hmac(View(key), input);
  std::string prev;
  for (int i = 0; i < n && i < 3; ++i) {
    prev.push_back(static_cast<char>(i + 1));
    out[i] = Hmac(View(t0), prev);
    prev.assign(reinterpret_cast<const char*>(out[i].data()), out[i].size());
  }
  // t0 is wiped so the intermediate pseudorandom key does not linger on the stack.
  OPENSSL_cleanse(t0.data(), t0.size());
  return out;
}

// Clears the low three bits of byte 0, clears the top bit of byte 31 and sets its bit 6; an
// all-0xff input becomes 0xf8 ... 0x7f.
Key ClampPrivate(Key k) {
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

Key PublicKey(const Key& priv) {
  // When OpenSSL rejects the raw key, pk is null and the all-zero key is returned.
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  Key out{};
  size_t len = out.size();
  if (pk) EVP_PKEY_get_raw_public_key(pk.get(), out.data(), &len);
  return out;
}

Result<Key> SharedSecret(const Key& priv, const Key& pub) {
  std::unique_ptr<EVP_PKEY, PkeyFree> a(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> b(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32));
  if (!a || !b) return base::errors::New("x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(a.get(), nullptr));
  Key out{};
  size_t len = out.size();
  // The chain short-circuits at the first failing step, and an all-zero result from a low-order
  // peer point is refused like any other failure.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), b.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32 || IsZero(out))
    return base::errors::New("x25519: invalid shared secret");
  return out;
}

std::string Seal(const Key& key, uint64_t counter, std::string_view plain, std::string_view ad) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  auto nonce = Nonce(counter);
  // The buffer holds the ciphertext, which has the plaintext's length, plus the 16-byte Poly1305
  // tag appended after it.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  // Associated data must be fed before the plaintext, with a null output buffer so it is only
  // authenticated. Empty inputs skip their update, so an empty plaintext yields only the tag.
  if (!ad.empty()) EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(ad), static_cast<int>(ad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(ctx.get(), o, &len, U(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), o + plain.size(), &len);
  // The tag is read after finalization and written right after the ciphertext.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size());
  return out;
}

std::optional<std::string> Open(const Key& key, uint64_t counter, std::string_view sealed, std::string_view ad) {
  // Anything shorter than a tag cannot be valid.
  if (sealed.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  auto nonce = Nonce(counter);
  size_t n = sealed.size() - 16;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  int len = 0;
  std::array<uint8_t, 16> tag{};
  // The last 16 bytes are the tag and the rest is ciphertext.
  std::memcpy(tag.data(), sealed.data() + n, 16);
  EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  if (!ad.empty()) EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(ad), static_cast<int>(ad.size()));
  if (n > 0) EVP_DecryptUpdate(ctx.get(), o, &len, U(sealed), static_cast<int>(n));
  // The expected tag must be set before the final call, because that call performs the
  // verification and fails on a mismatch.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &len) != 1) return std::nullopt;
  return out;
}

std::string XSeal(const Key& key, std::string_view nonce24, std::string_view plain, std::string_view ad) {
  // Sized for the plaintext plus libsodium's tag; resize trims the buffer to the length libsodium
  // reports.
  std::string out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(out.data()), &len, U(plain), plain.size(),
                                             U(ad), ad.size(), nullptr, U(nonce24), key.data());
  out.resize(len);
  return out;
}

std::optional<std::string> XOpen(const Key& key, std::string_view nonce24, std::string_view sealed,
                                 std::string_view ad) {
  // Rejects input shorter than a tag and any nonce that is not exactly 24 bytes before libsodium
  // reads it.
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES || nonce24.size() != 24) return std::nullopt;
  std::string out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(out.data()), &len, nullptr, U(sealed),
                                                 sealed.size(), U(ad), ad.size(), U(nonce24), key.data()) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::array<uint8_t, 12> TAI64N(base::time::Time t) {
  // Both fields are written most-significant byte first, so comparing the byte arrays orders them
  // the same way as the times.
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(t.UnixSec());
  uint32_t nanos = static_cast<uint32_t>(t.Nanosecond());
  std::array<uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace quorvin::agent::wireguard
