// Quoting with Go's strconv.Quote rules: printable code points stay as they are, everything else
// becomes an escape, and invalid bytes are shown one by one as \xNN.
#include "base/text/text.h"

namespace quorvin::base::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.size == 1 && r.cp == 0xFFFD) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    i += r.size;
    const char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
      continue;
    }
    if (IsPrint(cp)) {
      AppendRune(out, cp);
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < ' ' || cp == 0x7F) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, cp, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string QuotePrefix(std::string_view s, size_t n) {
  size_t end = 0;
  for (; end < s.size() && n > 0; n--) end += DecodeRune(s, end).size;
  return Quote(s.substr(0, end));
}

}  // namespace quorvin::base::text
