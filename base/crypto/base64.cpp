// Table-driven base64 and hex codecs. The decoders reproduce the wire's rules exactly: CR and LF are
// skipped anywhere, padding must be complete when the alphabet uses it, bits left over after the last
// byte need not be zero, and errors name the offending input offset.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/crypto/crypto.h"

namespace quorvin::base::crypto {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr DecodeTable kStdDecode = MakeDecodeTable(kStdAlphabet);
constexpr DecodeTable kURLDecode = MakeDecodeTable(kURLAlphabet);

constexpr DecodeTable MakeHexTable() {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}
constexpr DecodeTable kHexDecode = MakeHexTable();

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const size_t full = data.size() / 3, rest = data.size() % 3;
  size_t size = full * 4;
  if (rest != 0) size += pad ? 4 : rest + 1;
  std::string out(size, '\0');
  char* o = out.data();
  for (size_t i = 0; i < full; ++i, in += 3, o += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest != 0) {
    uint32_t v = uint32_t{in[0]} << 16;
    if (rest == 2) v |= uint32_t{in[1]} << 8;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      o[2] = alphabet[(v >> 6) & 63];
    } else if (pad) {
      o[2] = '=';
    }
    if (pad) o[3] = '=';
  }
  return out;
}

Error Corrupt(size_t offset) { return errors::New(fmt::format("illegal base64 data at input byte {}", offset)); }

bool IsNewline(unsigned char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum of up to four symbols starting at si, the slow way: newlines, padding, the
// end of input and errors all land here. Writing nothing and succeeding means only newlines were left.
Error DecodeQuantum(const unsigned char* src, size_t len, size_t& si, unsigned char* dst, size_t& n,
                    const DecodeTable& table, bool padded) {
  uint8_t sym[4] = {0, 0, 0, 0};
  int count = 4;
  Error trailing;
  for (int j = 0; j < 4; ++j) {
    if (si == len) {
      if (j == 0) return Error();
      if (j == 1 || padded) return Corrupt(si - j);
      count = j;
      break;
    }
    const unsigned char in = src[si++];
    const uint8_t v = table[in];
    if (v != kInvalid) {
      sym[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      --j;
      continue;
    }
    if (!padded || in != '=') return Corrupt(si - 1);
    // Padding: only after two or three symbols, and it must be complete and end the input.
    if (j < 2) return Corrupt(si - 1);
    if (j == 2) {
      while (si < len && IsNewline(src[si])) ++si;
      if (si == len) return Corrupt(len);
      if (src[si] != '=') return Corrupt(si - 1);
      ++si;
    }
    while (si < len && IsNewline(src[si])) ++si;
    if (si < len) trailing = Corrupt(si);
    count = j;
    break;
  }
  if (trailing) return trailing;
  const uint32_t v = uint32_t{sym[0]} << 18 | uint32_t{sym[1]} << 12 | uint32_t{sym[2]} << 6 | sym[3];
  dst[n++] = static_cast<unsigned char>(v >> 16);
  if (count >= 3) dst[n++] = static_cast<unsigned char>(v >> 8);
  if (count == 4) dst[n++] = static_cast<unsigned char>(v);
  return Error();
}

Result<std::string> Decode(std::string_view s, const DecodeTable& table, bool padded) {
  const auto* src = reinterpret_cast<const unsigned char*>(s.data());
  const size_t len = s.size();
  std::string out(len / 4 * 3 + 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  size_t si = 0, n = 0;
  while (si < len) {
    // Fast path: four plain symbols. Any invalid entry has its high bits set, so one OR tests all.
    while (len - si >= 4) {
      const uint8_t a = table[src[si]], b = table[src[si + 1]], c = table[src[si + 2]], d = table[src[si + 3]];
      if ((a | b | c | d) & 0xC0) break;
      const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
      dst[n] = static_cast<unsigned char>(v >> 16);
      dst[n + 1] = static_cast<unsigned char>(v >> 8);
      dst[n + 2] = static_cast<unsigned char>(v);
      n += 3;
      si += 4;
    }
    if (si == len) break;
    if (Error err = DecodeQuantum(src, len, si, dst, n, table, padded)) return err;
  }
  out.resize(n);
  return out;
}

// Go's %#U of the byte taken as a code point: "U+0067 'g'", or just "U+0000" when not printable.
std::string DescribeByte(unsigned char c) {
  const bool printable = (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD);
  if (!printable) return fmt::format("U+{:04X}", c);
  std::string glyph;
  if (c < 0x80) {
    glyph.push_back(static_cast<char>(c));
  } else {
    glyph.push_back(static_cast<char>(0xC0 | (c >> 6)));
    glyph.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return fmt::format("U+{:04X} '{}'", c, glyph);
}

Error InvalidHexByte(unsigned char c) {
  return errors::New("encoding/hex: invalid byte: " + DescribeByte(c));
}

}  // namespace

std::string Base64Std(std::string_view data) { return Encode(data, kStdAlphabet, true); }
std::string Base64URLRaw(std::string_view data) { return Encode(data, kURLAlphabet, false); }
Result<std::string> DecodeBase64Std(std::string_view s) { return Decode(s, kStdDecode, true); }
Result<std::string> DecodeBase64URLRaw(std::string_view s) { return Decode(s, kURLDecode, false); }

std::string HexEncode(std::string_view data) {
  std::string out(data.size() * 2, '\0');
  char* o = out.data();
  for (unsigned char c : data) {
    *o++ = kHexDigits[c >> 4];
    *o++ = kHexDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view s) {
  const auto* src = reinterpret_cast<const unsigned char*>(s.data());
  std::string out(s.size() / 2, '\0');
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    const uint8_t hi = kHexDecode[src[i]], lo = kHexDecode[src[i + 1]];
    if (hi == kInvalid) return InvalidHexByte(src[i]);
    if (lo == kInvalid) return InvalidHexByte(src[i + 1]);
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  if (s.size() % 2 == 1) {
    // A bad digit is the earlier problem, so it wins over the odd length.
    if (kHexDecode[src[i]] == kInvalid) return InvalidHexByte(src[i]);
    return errors::New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace quorvin::base::crypto
