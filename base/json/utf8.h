// UTF-8 checks for the codec's hot loops (string escaping and parsing). Internal to base/json;
// the general UTF-8 rules live in base/text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace quorvin::base::json::utf8 {

// Length (2..4) of the valid UTF-8 sequence starting with the non-ASCII byte at p, or 0 when the
// byte starts no valid sequence (then it stands alone as one invalid byte). Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
inline int ValidSequence(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned char c = s[0];
  auto cont = [&](size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char c1 = s[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return (cont(1) && cont(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char c1 = s[1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

// Index of the first byte in [p, end) that is < 0x20, >= 0x80 or one of Extra; end - p when there
// is none. Eight bytes at a time: plain text is the rule.
template <unsigned char... Extra>
inline size_t FindSpecial(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const char* q = p;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    // Each term flags its lowest matching byte exactly, so the lowest flag overall is exact.
    const uint64_t m =
        ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh) | (has_zero(w ^ (kOnes * Extra)) | ...);
    if (m) return static_cast<size_t>(q - p) + static_cast<size_t>(__builtin_ctzll(m) / 8);
    q += 8;
  }
  for (; q < end; q++) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c < 0x20 || c >= 0x80 || ((c == Extra) || ...)) break;
  }
  return static_cast<size_t>(q - p);
}

// Appends code point cp (a valid scalar value) as UTF-8.
inline void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quorvin::base::json::utf8
