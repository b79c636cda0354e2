// Randomness, digests and ids on top of OpenSSL 3. OpenSSL's error queue is per thread, so reading
// it right after a failed call reports that call's cause.
#include "base/crypto/crypto.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace quorvin::base::crypto {
namespace {

// Text of the oldest queued OpenSSL error; the queue is drained so later calls start clean.
std::string TakeOpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "random source failed";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  return fmt::format("openssl error {:#x}", code);
}

Error FillRandom(unsigned char* p, size_t n) {
  while (n > 0) {
    const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return errors::New("generate random: " + TakeOpenSSLError());
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Error();
}

// Digests over memory fail only when OpenSSL cannot allocate; there is nothing sensible to return.
[[noreturn]] void DigestFailed(const char* what) {
  std::fprintf(stderr, "fatal: %s failed: %s\n", what, TakeOpenSSLError().c_str());
  std::abort();
}

// OpenSSL treats a null key as "keep the previous key"; an empty key must still be a key.
const unsigned char* NonNull(std::string_view s) {
  static constexpr unsigned char kEmpty[1] = {0};
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Error err = FillRandom(reinterpret_cast<unsigned char*>(out.data()), n)) return err;
  return out;
}

Result<uint64_t> RandomBelow(uint64_t n) {
  if (n == 0) return errors::New("random below: bound must be positive");
  // Values under 2^64 mod n would make the low residues more likely; drawing again removes them.
  const uint64_t threshold = (0 - n) % n;
  for (;;) {
    uint64_t r;
    if (Error err = FillRandom(reinterpret_cast<unsigned char*>(&r), sizeof r)) return err;
    if (r >= threshold) return r % n;
  }
}

double RandomUnit() {
  uint64_t r;
  if (FillRandom(reinterpret_cast<unsigned char*>(&r), sizeof r)) {
    // Jitter must not fail because the CSPRNG did; the OS source is good enough for it.
    std::random_device rd;
    r = uint64_t{rd()} << 32 | rd();
  }
  return static_cast<double>(r >> 11) * 0x1p-53;
}

Result<std::string> NewToken() {
  Result<std::string> raw = RandomBytes(32);
  if (!raw) return raw.error();
  return Base64URLRaw(*raw);
}

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (Error err = FillRandom(b, sizeof b)) return err;
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // variant 10xx
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

Result<std::string> NewID(std::string_view prefix) {
  Result<std::string> uuid = NewUUID();
  if (!uuid) return uuid.error();
  std::string out;
  out.reserve(prefix.size() + uuid->size());
  out.append(prefix).append(*uuid);
  return out;
}

std::string SHA256(std::string_view data) {
  // Fetched once: EVP_sha256() makes every digest look the algorithm up again in the provider
  // store, under a lock all threads share (the session check of every API request digests).
  static EVP_MD* const kSHA256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (kSHA256 == nullptr || EVP_Digest(data.data(), data.size(), md, &len, kSHA256, nullptr) != 1)
    DigestFailed("SHA-256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::string HMACSHA256(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), NonNull(key), static_cast<int>(key.size()), NonNull(msg), msg.size(), md, &len) ==
      nullptr)
    DigestFailed("HMAC-SHA256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvin::base::crypto
