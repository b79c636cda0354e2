/*
 * Implements the Writer's strings, numbers, times and separators, plus free helpers that reuse the
 * same escaping. Text builds up in a buffer that starts as the inline array and moves to malloc'd
 * memory when it grows; the destructor copies the committed bytes onto the target string once and
 * frees any heap block. Fixed-width values follow one pattern: Reserve an upper bound, fill the
 * raw bytes, then Advance by the count actually used. Key and Element choose whether to write a
 * comma from the last byte written, which may be the end of the target string itself.
 */
#include "base/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>

#include "base/json/utf8.h"

namespace quorvin::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends the escaped form of s (no quotes) through put(ptr, len).
template <class Put>
void EscapeInto(std::string_view s, Put&& put) {
  const char* p = s.data();
  const char* const e = p + s.size();
  while (p < e) {
    const char* run = p;
    // The bytes before the returned offset go out in one put; the byte at p, if any, is handled
    // below.
    p += utf8::FindSpecial<'"', '\\', '<', '>', '&'>(p, e);
    if (p > run) put(run, static_cast<size_t>(p - run));
    if (p == e) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        case '\b': put("\\b", 2); break;
        case '\f': put("\\f", 2); break;
        default: {
          char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          put(buf, 6);
        }
      }
      p++;
      continue;
    }
    const int len = utf8::ValidSequence(p, e);
    if (len == 0) {
      put("\\ufffd", 6);
      p++;
      continue;
    }
    // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029; clearing the low bit of the third byte
    // matches both.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      put(static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
    } else {
      put(p, static_cast<size_t>(len));
    }
    p += len;
  }
}

// Lays out the shortest digits of x (from to_chars in scientific form) the way the wire wants:
// plain decimal within [1e-6, 1e21), else d.ddde±dd with a negative exponent's leading zero
// dropped. Returns the length written to out (at most 32 bytes).
template <class F>
size_t LayoutFloat(F x, char* out, bool exponent_form) {
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - sci);
  if (exponent_form) {
    // Drops a negative exponent's leading zero: 1e-7 comes out of to_chars as "1e-07" and leaves
    // as "1e-7", while "1e+21" is kept as it is.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci[n - 2] = sci[n - 1];
      n--;
    }
    std::memcpy(out, sci, n);
    return n;
  }
  // Split "-d.ddde±XX" into sign, digits and exponent.
  const char* p = sci;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  size_t nd = 0;
  // Collects the significant digits without the point: "1.2345e-06" gives digits "12345" and,
  // below, exp -6.
  while (*p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    p++;
  }
  p++;  // 'e'
  const bool neg_exp = *p == '-';
  p++;
  int exp = 0;
  while (p < r.ptr) exp = exp * 10 + (*p++ - '0');
  if (neg_exp) exp = -exp;
  // With exp >= 0 the first exp+1 digits form the integer part: "1e+02" pads "1" with two zeros to
  // "100", and "1.5e+00" gives "1" then ".5".
  if (exp >= 0) {
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    if (nd <= int_digits) {
      std::memcpy(o, digits, nd);
      o += nd;
      for (size_t i = nd; i < int_digits; i++) *o++ = '0';
    } else {
      std::memcpy(o, digits, int_digits);
      o += int_digits;
      *o++ = '.';
      std::memcpy(o, digits + int_digits, nd - int_digits);
      o += nd - int_digits;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    // Writes -exp-1 zeros after "0.": for exp -6 and digits "12345" this yields 0.0000012345.
    for (int i = 1; i < -exp; i++) *o++ = '0';
    std::memcpy(o, digits, nd);
    o += nd;
  }
  return static_cast<size_t>(o - out);
}

template <class F>
Error FloatError(F x) {
  if (std::isnan(x)) return errors::New("json: unsupported value: NaN");
  return errors::New(x > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

// Appends whatever was committed, failed or not, so callers on a failure path call Discard first.
Writer::~Writer() {
  out_->append(begin_, static_cast<size_t>(p_ - begin_));
  if (begin_ != inline_) std::free(begin_);
}

void Writer::Grow(size_t n) {
  const size_t used = static_cast<size_t>(p_ - begin_);
  // Doubles the capacity unless the request needs more: 500 bytes used in the 512-byte inline
  // buffer plus n=40 gives max(1024, 540) = 1024.
  const size_t cap = std::max(static_cast<size_t>(end_ - begin_) * 2, used + n);
  char* b;
  // The inline array cannot be passed to realloc, so its bytes are copied into a fresh block.
  if (begin_ == inline_) {
    b = static_cast<char*>(std::malloc(cap));
    if (b) std::memcpy(b, inline_, used);
  } else {
    b = static_cast<char*>(std::realloc(begin_, cap));
  }
  if (!b) throw std::bad_alloc();
  begin_ = b;
  p_ = b + used;
  end_ = b + cap;
}

bool Writer::Fail(Error err) {
  // Keeps the first failure; later failures still return false but do not replace it.
  if (!err_) err_ = std::move(err);
  return false;
}

void Writer::Int(int64_t n) {
  // 24 bytes cover the longest text, 20 characters for both INT64_MIN and UINT64_MAX.
  char* p = Reserve(24);
  Advance(static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - p));
}

void Writer::Uint(uint64_t n) {
  char* p = Reserve(24);
  Advance(static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - p));
}

bool Writer::Float(double x) {
  if (!std::isfinite(x)) return Fail(FloatError(x));
  // Zero is written directly, with the sign bit kept so -0.0 becomes "-0".
  if (x == 0) {
    std::signbit(x) ? Put("-0", 2) : Put('0');
    return true;
  }
  char* p = Reserve(40);
  const double a = std::fabs(x);
  // Magnitudes below 1e-6 or at least 1e21 use exponent form; the rest are laid out as plain
  // decimals.
  Advance(LayoutFloat(x, p, a < 1e-6 || a >= 1e21));
  return true;
}

bool Writer::Float32(float x) {
  if (!std::isfinite(x)) return Fail(FloatError(x));
  if (x == 0) {
    std::signbit(x) ? Put("-0", 2) : Put('0');
    return true;
  }
  char* p = Reserve(40);
  const float a = std::fabs(x);
  Advance(LayoutFloat(x, p, a < 1e-6f || a >= 1e21f));
  return true;
}

void Writer::String(std::string_view s) {
  // Covers the unescaped text and both quotes; escapes that are longer grow the buffer through
  // Put.
  Reserve(s.size() + 2);
  Put('"');
  EscapeInto(s, [this](const char* d, size_t n) { Put(d, n); });
  Put('"');
}

bool Writer::Time(const time::Time& t) {
  // The layout of time::FormatRFC3339Nano, written in place: this runs once per record.
  const time::Time::Civil c = t.Fields();
  // The year is written as exactly four digits, two pairs at a time, so only 0..9999 fits.
  if (c.year < 0 || c.year > 9999)
    return Fail(errors::New("json: time year outside of range [0,9999]"));
  char* p = Reserve(40);
  char* o = p;
  auto two = [&o](int v) {
    *o++ = static_cast<char>('0' + v / 10);
    *o++ = static_cast<char>('0' + v % 10);
  };
  *o++ = '"';
  // Year 2026 is written as "20" then "26".
  two(c.year / 100);
  two(c.year % 100);
  *o++ = '-';
  two(c.month);
  *o++ = '-';
  two(c.day);
  *o++ = 'T';
  two(c.hour);
  *o++ = ':';
  two(c.minute);
  *o++ = ':';
  two(c.second);
  if (c.nanosecond != 0) {
    char frac[9];
    int ns = c.nanosecond;
    // Fills nine digits with leading zeros, then trims trailing zeros: 500000000 gives ".5" and 10
    // gives ".00000001".
    for (int i = 8; i >= 0; i--) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (frac[n - 1] == '0') n--;
    *o++ = '.';
    std::memcpy(o, frac, static_cast<size_t>(n));
    o += n;
  }
  const int32_t off = t.Offset();
  if (off == 0) {
    *o++ = 'Z';
  } else {
    // Division truncates toward zero: -34200 s gives -570 minutes, written "-09:30", while -45 s
    // gives 0 and is written "+00:00", unlike an offset of exactly 0, which is written "Z".
    int32_t zone = off / 60;  // whole minutes; leftover seconds are not shown
    *o++ = zone < 0 ? '-' : '+';
    if (zone < 0) zone = -zone;
    if (zone / 60 < 100) {
      two(zone / 60);
    } else {
      o = std::to_chars(o, o + 12, zone / 60).ptr;
    }
    *o++ = ':';
    two(zone % 60);
  }
  *o++ = '"';
  Advance(static_cast<size_t>(o - p));
  return true;
}

void Writer::Key(std::string_view key) {
  // Looks into the target string when nothing is buffered yet, so no comma follows an opening
  // brace already in it, nor begins an empty output.
  const char l = last();
  if (l != '{' && l != '\0') Put(',');
  String(key);
  Put(':');
}

void Writer::Element() {
  const char l = last();
  if (l != '[' && l != '\0') Put(',');
}

void AppendEscaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  EscapeInto(s, [&out](const char* d, size_t n) { out.append(d, n); });
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
  return out;
}

// The inner scope ends the Writer, whose destructor appends to out, before out is returned.
Result<std::string> FormatFloat(double x) {
  std::string out;
  {
    Writer w(&out);
    if (!w.Float(x)) {
      // Drops the partial text so the destructor appends nothing.
      w.Discard();
      return w.error();
    }
  }
  return out;
}

}  // namespace quorvin::base::json
