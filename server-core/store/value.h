// Statement parameters and column conversions. An Arg is one bound parameter; it may view the
// caller's text or bytes, so build Args only for the call that uses them. The Convert functions
// turn one column value into a C++ value with the driver's rules: NULL into a plain value is an
// error, into std::optional it is absent; TIMESTAMP text in either stored form reads as UTC.
// Pure values and functions, thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::servercore::store {

using base::Error;
using base::Result;

// Binds as a BLOB; a plain string binds as TEXT.
struct Blob {
  std::string_view data;
};

class Arg {
 public:
  enum class Kind { kNull, kInt, kUint, kReal, kText, kBlob, kOwnedText };

  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool b) : kind_(Kind::kInt), i_(b ? 1 : 0) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Arg(I v) {
    if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(int64_t)) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  template <std::floating_point F>
  Arg(F v) : kind_(Kind::kReal), d_(static_cast<double>(v)) {}
  Arg(const char* s) : kind_(Kind::kText), view_(s) {}
  Arg(std::string_view s) : kind_(Kind::kText), view_(s) {}
  Arg(const std::string& s) : kind_(Kind::kText), view_(s) {}
  Arg(Blob b) : kind_(Kind::kBlob), view_(b.data) {}
  Arg(const std::vector<uint8_t>& b)
      : kind_(Kind::kBlob), view_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  // Always the TIMESTAMP text of the instant in UTC: SQL compares these texts.
  Arg(const base::time::Time& t);
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double real_value() const { return d_; }
  std::string_view bytes() const { return kind_ == Kind::kOwnedText ? std::string_view(owned_) : view_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view view_;
  std::string owned_;
};

// One column value as SQLite stores it. For kText and kBlob, bytes views memory owned by the
// statement or the row it came from.
struct Cell {
  enum class Type { kNull, kInteger, kReal, kText, kBlob };
  Type type = Type::kNull;
  int64_t i = 0;
  double d = 0;
  std::string_view bytes;
};

// A column value that owns its bytes (a row read by QueryRow).
struct Value {
  Cell::Type type = Cell::Type::kNull;
  int64_t i = 0;
  double d = 0;
  std::string bytes;
  Cell cell() const { return Cell{type, i, d, bytes}; }
};

// Conversions used by Scan. Each returns an error text without the column prefix.
Error Convert(const Cell& c, int64_t& out);
Error Convert(const Cell& c, int32_t& out);
Error Convert(const Cell& c, uint64_t& out);
Error Convert(const Cell& c, double& out);
Error Convert(const Cell& c, bool& out);  // 1/0 and the usual boolean words; 2 is an error
Error Convert(const Cell& c, std::string& out);
Error Convert(const Cell& c, std::vector<uint8_t>& out);
Error Convert(const Cell& c, base::time::Time& out);  // TIMESTAMP text (both forms) or Unix seconds
Error Convert(const Cell& c, Value& out);            // any value, NULL included

template <class T>
Error Convert(const Cell& c, std::optional<T>& out) {
  if (c.type == Cell::Type::kNull) {
    out.reset();
    return Error();
  }
  T v{};
  if (Error e = Convert(c, v)) return e;
  out = std::move(v);
  return Error();
}

// What Scan converts with: the pairs a query usually gives (an INTEGER into an integer, TEXT into
// a string, ...) here, inline, as a view reads thousands of cells; every other pair, and every
// error, through Convert, whose rules they share.
template <class T>
Error ScanInto(const Cell& c, T& out) {
  return Convert(c, out);
}
inline Error ScanInto(const Cell& c, int64_t& out) {
  if (c.type != Cell::Type::kInteger) return Convert(c, out);
  out = c.i;
  return Error();
}
inline Error ScanInto(const Cell& c, int32_t& out) {
  if (c.type != Cell::Type::kInteger || c.i < INT32_MIN || c.i > INT32_MAX) return Convert(c, out);
  out = static_cast<int32_t>(c.i);
  return Error();
}
inline Error ScanInto(const Cell& c, uint64_t& out) {
  if (c.type != Cell::Type::kInteger || c.i < 0) return Convert(c, out);
  out = static_cast<uint64_t>(c.i);
  return Error();
}
inline Error ScanInto(const Cell& c, double& out) {
  if (c.type == Cell::Type::kReal) {
    out = c.d;
  } else if (c.type == Cell::Type::kInteger) {
    out = static_cast<double>(c.i);
  } else {
    return Convert(c, out);
  }
  return Error();
}
inline Error ScanInto(const Cell& c, bool& out) {
  if (c.type != Cell::Type::kInteger || (c.i != 0 && c.i != 1)) return Convert(c, out);
  out = c.i == 1;
  return Error();
}
inline Error ScanInto(const Cell& c, std::string& out) {
  if (c.type != Cell::Type::kText && c.type != Cell::Type::kBlob) return Convert(c, out);
  out.assign(c.bytes.data(), c.bytes.size());
  return Error();
}
inline Error ScanInto(const Cell& c, base::time::Time& out) {
  if (c.type != Cell::Type::kInteger) return Convert(c, out);
  out = base::time::Time::Unix(c.i);
  return Error();
}
// A value already held is converted into in place (a string keeps its buffer); on an error the
// destination is left as it was.
template <class T>
Error ScanInto(const Cell& c, std::optional<T>& out) {
  if (c.type == Cell::Type::kNull) {
    out.reset();
    return Error();
  }
  if (out) return ScanInto(c, *out);  // Convert writes nothing when it fails
  out.emplace();
  Error e = ScanInto(c, *out);
  if (e) out.reset();
  return e;
}

}  // namespace quorvin::servercore::store
