#include "base/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/json/utf8.h"

namespace quorvin::base::json {

namespace {

// 0: written as it is; 1: an ASCII byte with an escape; 2: a non-ASCII byte (UTF-8 check).
constexpr std::array<uint8_t, 256> kEscapeClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') t[c] = 1;
    else if (c >= 0x80) t[c] = 2;
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Appends the escaped form of s (no quotes) through put(ptr, len).
template <class Put>
void EscapeInto(std::string_view s, Put&& put) {
  const char* p = s.data();
  const char* const e = p + s.size();
  while (p < e) {
    const char* run = p;
    while (p < e && kEscapeClass[static_cast<unsigned char>(*p)] == 0) p++;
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

Writer::Writer(std::string* out) : out_(out), base_(out->size()) {
  const size_t used = out->size();
  out->resize(std::max(out->capacity(), used + 256));
  p_ = out->data() + used;
  end_ = out->data() + out->size();
}

void Writer::Grow(size_t n) {
  const size_t used = static_cast<size_t>(p_ - out_->data());
  out_->resize(std::max(out_->size() * 2, used + n + 256));
  p_ = out_->data() + used;
  end_ = out_->data() + out_->size();
}

void Writer::Finish() {
  const size_t used = static_cast<size_t>(p_ - out_->data());
  out_->resize(used);
  p_ = out_->data() + used;
  end_ = p_;
}

bool Writer::Fail(Error err) {
  if (!err_) err_ = std::move(err);
  return false;
}

void Writer::Int(int64_t n) {
  char* p = Reserve(24);
  Advance(static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - p));
}

void Writer::Uint(uint64_t n) {
  char* p = Reserve(24);
  Advance(static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - p));
}

bool Writer::Float(double x) {
  if (!std::isfinite(x)) return Fail(FloatError(x));
  if (x == 0) {
    std::signbit(x) ? Put("-0", 2) : Put('0');
    return true;
  }
  char* p = Reserve(40);
  const double a = std::fabs(x);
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
  Reserve(s.size() + 2);
  Put('"');
  EscapeInto(s, [this](const char* d, size_t n) { Put(d, n); });
  Put('"');
}

bool Writer::Time(const time::Time& t) {
  if (!time::RFC3339Representable(t))
    return Fail(errors::New("json: time year outside of range [0,9999]"));
  const std::string s = time::FormatRFC3339Nano(t);
  char* p = Reserve(s.size() + 2);
  p[0] = '"';
  std::memcpy(p + 1, s.data(), s.size());
  p[s.size() + 1] = '"';
  Advance(s.size() + 2);
  return true;
}

void Writer::Key(std::string_view key) {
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

Result<std::string> FormatFloat(double x) {
  std::string out;
  {
    Writer w(&out);
    if (!w.Float(x)) return w.error();
  }
  return out;
}

}  // namespace quorvin::base::json
