// Randomness, digests, MACs, base64 codecs, tokens and prefixed ids. OpenSSL 3 underneath.
// Every function is thread-safe. Decoders follow the wire's rules (standard base64 with padding,
// CR and LF skipped, non-zero trailing bits accepted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::base::crypto {

// n bytes from the system CSPRNG.
Result<std::string> RandomBytes(size_t n);
// A uniform integer in [0, n) without modulo bias (n > 0).
Result<uint64_t> RandomBelow(uint64_t n);
// A uniform double in [0, 1) for jitter; not for secrets.
double RandomUnit();

// 32 random bytes in unpadded base64url: 43 characters.
Result<std::string> NewToken();
// prefix + lower-case random UUID v4 ("agent_3f2c...").
Result<std::string> NewID(std::string_view prefix);
// A lower-case random UUID v4 in 8-4-4-4-12 form.
Result<std::string> NewUUID();

std::string SHA256(std::string_view data);     // 32 raw bytes
std::string SHA256Hex(std::string_view data);  // 64 lower-case hex digits
std::string HMACSHA256(std::string_view key, std::string_view msg);  // 32 raw bytes

std::string HexEncode(std::string_view data);  // lower case
Result<std::string> HexDecode(std::string_view s);

std::string Base64Std(std::string_view data);     // standard alphabet, padded
std::string Base64URLRaw(std::string_view data);  // URL alphabet, unpadded
Result<std::string> DecodeBase64Std(std::string_view s);
Result<std::string> DecodeBase64URLRaw(std::string_view s);

// Length-independent of where a and b first differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quorvin::base::crypto
