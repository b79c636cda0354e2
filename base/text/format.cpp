// Float formatting with Go's strconv.FormatFloat rules. The shortest round-trip digits come from
// std::to_chars; the layout (when to use an exponent, how many exponent digits) is Go's, which no
// C++ library reproduces.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text/text.h"

namespace quorvin::base::text {

namespace {

// x = 0.d1d2d3... × 10^point, with the fewest digits that read back as x.
struct Digits {
  std::string d;
  int point = 0;
};

Digits Shortest(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // "d.ddde±XX"
  Digits out;
  const size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  out.point = exp + 1;
  if (out.d == "0") out.point = 1;  // zero: no exponent to speak of
  return out;
}

bool Special(double x, std::string& out) {
  if (std::isnan(x)) out = "NaN";
  else if (std::isinf(x)) out = x > 0 ? "+Inf" : "-Inf";
  else return false;
  return true;
}

// Go's fmtF: all the digits, padded with zeros, `frac` digits after the point.
std::string Plain(bool neg, const Digits& dg, int frac) {
  std::string out;
  if (neg) out += '-';
  const int nd = static_cast<int>(dg.d.size());
  if (dg.point > 0) {
    for (int i = 0; i < dg.point; i++) out += i < nd ? dg.d[i] : '0';
  } else {
    out += '0';
  }
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; i++) {
      const int k = dg.point + i;
      out += (k >= 0 && k < nd) ? dg.d[k] : '0';
    }
  }
  return out;
}

}  // namespace

std::string FormatFloatG(double x) {
  std::string out;
  if (Special(x, out)) return out;
  const Digits dg = Shortest(x);
  const int nd = static_cast<int>(dg.d.size());
  const int exp = dg.point - 1;
  // With shortest digits Go decides on the exponent form as if the precision were 6.
  if (exp < -4 || exp >= 6) {
    if (std::signbit(x)) out += '-';
    out += dg.d[0];
    if (nd > 1) {
      out += '.';
      out.append(dg.d, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  return Plain(std::signbit(x), dg, std::max(nd - dg.point, 0));
}

std::string FormatFloatShortestPlain(double x) {
  std::string out;
  if (Special(x, out)) return out;
  const Digits dg = Shortest(x);
  return Plain(std::signbit(x), dg, std::max(static_cast<int>(dg.d.size()) - dg.point, 0));
}

std::string FormatFloatFixed(double x, int prec) {
  std::string out;
  if (Special(x, out)) return out;
  if (prec < 0) return FormatFloatShortestPlain(x);
  // libfmt rounds the exact binary value with ties to even, as Go does.
  return fmt::format("{:.{}f}", x, prec);
}

int64_t TruncToInt64(double x) {
  // 2^63 is exact in double; everything in [-2^63, 2^63) truncates to a representable value.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(x >= -kLimit && x < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace quorvin::base::text
