// UTF-8 decoding with Go's rules: the shortest form only, no surrogates, nothing above U+10FFFF,
// and every byte that does not start a valid sequence counts as one U+FFFD.
#include "base/text/text.h"

namespace quorvin::base::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s, size_t i) {
  // An index at or past the end gives size 0; loops guard with i < size so they never stall on it.
  if (i >= s.size()) return {kReplacement, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // The second byte's allowed range is what rules out overlongs (E0, F0), surrogates (ED) and
  // values above U+10FFFF (F4); C0, C1 and F5..FF never start a sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  int size;
  char32_t cp;
  // Each lead-byte range fixes the length and keeps the low bits the lead byte contributes to the
  // code point.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  // A short text or a second byte outside [lo, hi] rejects only the lead byte; the bytes after it
  // are decoded again on their own, so a truncated three-byte sequence of two bytes yields two
  // U+FFFD.
  if (n < static_cast<size_t>(size) || p[1] < lo || p[1] > hi) return {kReplacement, 1};
  for (int k = 1; k < size; k++) {
    if (!IsContinuation(p[k])) return {kReplacement, 1};
    // Each continuation byte adds its low six bits.
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  return {cp, size};
}

Rune DecodeLastRune(std::string_view s, size_t end) {
  // end 0 or past the text gives size 0, as DecodeRune does at the end.
  if (end == 0 || end > s.size()) return {kReplacement, 0};
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // lim lets start back up over at most three continuation bytes, the most one sequence can hold.
  const size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) start--;
  // Decoding a prefix ending at end keeps the forward decode from reading bytes beyond end.
  Rune r = DecodeRune(s.substr(0, end), start);
  // The sequence found must end exactly at end: for a stray continuation after a two-byte
  // character, start backs to that character's lead, whose two bytes end one short, so only the
  // last byte is returned as invalid.
  if (start + r.size != end) return {kReplacement, 1};
  return r;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // ASCII was skipped above, so a size of 1 here can only mean an invalid byte.
    if (r.size == 1) return false;  // a multi-byte U+FFFD always has size 3
    i += r.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF are written as U+FFFD, so the output is always valid
  // UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  // A text never has more code points than bytes, so n = s.size() converts all of it, replacing
  // each invalid byte.
  return TruncateRunes(s, s.size());
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Each step moves i forward by at least one byte because i < s.size() holds.
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).size;
  return n;
}

std::string TruncateRunes(std::string_view s, size_t n) {
  std::string out;
  // Reserves min(size, n) bytes only as a starting capacity; replacements and multi-byte
  // characters may grow past it.
  out.reserve(s.size() < n ? s.size() : n);
  for (size_t i = 0; i < s.size() && n > 0; n--) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, r.cp);
    i += r.size;
  }
  return out;
}

std::string_view TruncateBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && IsContinuation(static_cast<unsigned char>(s[n]))) n--;
  return s.substr(0, n);
}

}  // namespace quorvin::base::text
