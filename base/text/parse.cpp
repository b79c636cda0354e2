// Number parsing with Go's strconv rules. std::from_chars does the conversion (it is exact and
// ignores the locale), but it accepts "nan(...)", refuses "+" and reports underflow as an error,
// so the syntax is checked here first and its results are interpreted the way Go's are.
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text/text.h"

namespace quorvin::base::text {

namespace {

Error NumError(std::string_view fn, std::string_view s, const Error& cause) {
  return errors::Make("strconv." + std::string(fn) + ": parsing " + Quote(s) + ": " + cause.text(),
                      {cause});
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Magnitude of an unsigned decimal, or the error Go's ParseUint(s, 10, 64) reports first while
// scanning left to right.
Result<uint64_t> ScanUint(std::string_view s, std::string_view fn, std::string_view whole) {
  if (s.empty()) return NumError(fn, whole, ErrSyntax());
  uint64_t n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return NumError(fn, whole, ErrSyntax());
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return NumError(fn, whole, ErrRange());
    n = n * 10 + d;
  }
  return n;
}

// Go's underscoreOK: "_" only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) n++;
  return n;
}

// "inf", "infinity" (with an optional sign) and "nan" (without), in any case, as the whole text.
bool Special(std::string_view s, double& out) {
  double sign = 1;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    if (t[0] == '-') sign = -1;
    t.remove_prefix(1);
  } else if (CommonPrefixIgnoreCase(t, "nan") == 3 && t.size() == 3) {
    // The reference library's NaN: quiet, with payload 1. Its bits reach stored and hashed
    // values, so they must be exactly these.
    out = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
    return true;
  }
  const size_t n = CommonPrefixIgnoreCase(t, "infinity");
  if ((n == 3 || n == 8) && t.size() == n) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// The shape of a finite float text as Go's readFloat accepts it, with the facts needed to
// interpret from_chars' range errors.
struct FloatText {
  bool neg = false;
  bool hex = false;
  std::string body;  // without sign, "0x" and underscores: what from_chars reads
  int64_t magnitude = 0;  // value is below 1 when <= 0 (in the text's base/exponent units)
};

bool ReadFloat(std::string_view s, FloatText& ft) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ft.neg = s[i++] == '-';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    ft.hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false, sawnonzero = false;
  int64_t int_digits = 0;     // significant digits before the point
  int64_t leading_zeros = 0;  // zeros after the point before the first significant digit
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) return false;
      sawdot = true;
    } else if (IsDigit(c) || (ft.hex && IsHexDigit(c))) {
      sawdigits = true;
      if (c != '0') sawnonzero = true;
      if (!sawdot && sawnonzero) int_digits++;
      if (sawdot && !sawnonzero) leading_zeros++;
    } else {
      break;
    }
    ft.body += c;
  }
  if (!sawdigits) return false;
  int64_t exp = 0;
  if (i < s.size() && Lower(s[i]) == (ft.hex ? 'p' : 'e')) {
    ft.body += 'e';
    if (ft.hex) ft.body.back() = 'p';
    i++;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      ft.body += s[i++];
    }
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (exp < 1000000000000000) exp = exp * 10 + (s[i] - '0');
      ft.body += s[i];
    }
    if (eneg) exp = -exp;
  } else if (ft.hex) {
    return false;  // a hex mantissa needs its 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  ft.magnitude = (int_digits > 0 ? int_digits : -leading_zeros) * (ft.hex ? 4 : 1) + exp;
  return true;
}

}  // namespace

const Error& ErrSyntax() {
  static const Error e = errors::New("invalid syntax");
  return e;
}

const Error& ErrRange() {
  static const Error e = errors::New("value out of range");
  return e;
}

Result<int64_t> ParseIntBits(std::string_view s, int bits) {
  if (bits == 0) bits = 64;
  if (bits < 1 || bits > 64)
    return NumError("ParseInt", s, errors::New("invalid bit size " + std::to_string(bits)));
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  Result<uint64_t> u = ScanUint(digits, "ParseInt", s);
  if (!u) return u.error();
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *u >= cutoff) return NumError("ParseInt", s, ErrRange());
  if (neg && *u > cutoff) return NumError("ParseInt", s, ErrRange());
  // Negating in unsigned arithmetic keeps -2^63 defined.
  return neg ? static_cast<int64_t>(uint64_t{0} - *u) : static_cast<int64_t>(*u);
}

Result<int64_t> ParseInt(std::string_view s) { return ParseIntBits(s, 64); }

Result<uint64_t> ParseUint(std::string_view s) { return ScanUint(s, "ParseUint", s); }

Result<double> ParseFloat(std::string_view s) {
  double v;
  if (Special(s, v)) return v;
  FloatText ft;
  if (!ReadFloat(s, ft)) return NumError("ParseFloat", s, ErrSyntax());
  const char* first = ft.body.data();
  const char* last = first + ft.body.size();
  auto [ptr, ec] = std::from_chars(first, last, v, ft.hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both directions; only overflow is an error, underflow reads as zero.
    if (ft.magnitude > 0) return NumError("ParseFloat", s, ErrRange());
    v = 0;
  } else if (ec != std::errc() || ptr != last) {
    return NumError("ParseFloat", s, ErrSyntax());
  }
  return ft.neg ? -v : v;
}

}  // namespace quorvin::base::text
