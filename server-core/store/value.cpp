/*
 * Converts one database cell into a C++ destination, with one Convert overload per type, and binds
 * a Time argument as text. Each overload switches on the cell's storage type: integers and reals
 * convert numerically with wholeness and range checks, while text and blobs are parsed from their
 * bytes. Every overload except the Value one refuses NULL. Error messages name the source type,
 * the value shown, the destination and the reason. Convert into Value copies the cell as it is,
 * NULL included.
 */
#include "server-core/store/value.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text/text.h"

namespace quorvin::servercore::store {

namespace errors = base::errors;
namespace text = base::text;

// A Time is bound as owned text from FormatTimestamp; reading text back into a Time goes through
// ParseTimestamp.
Arg::Arg(const base::time::Time& t) : kind_(Kind::kOwnedText), owned_(base::time::FormatTimestamp(t)) {}

namespace {

const char* TypeName(Cell::Type t) {
  switch (t) {
    case Cell::Type::kNull: return "NULL";
    case Cell::Type::kInteger: return "integer";
    case Cell::Type::kReal: return "real";
    case Cell::Type::kText: return "text";
    case Cell::Type::kBlob: return "blob";
  }
  return "?";
}

Error NullInto(const char* dest) {
  return errors::New(fmt::format("converting NULL to {} is unsupported", dest));
}

// Example: integer -1 into uint64 gives "converting integer (-1) to a uint64: invalid syntax".
Error Unconvertible(const Cell& c, const char* dest, std::string_view why) {
  std::string shown;
  switch (c.type) {
    case Cell::Type::kInteger: shown = fmt::format("{}", c.i); break;
    case Cell::Type::kReal: shown = text::FormatFloatG(c.d); break;
    case Cell::Type::kText: shown = text::Quote(c.bytes); break;
    case Cell::Type::kBlob: shown = fmt::format("{} bytes", c.bytes.size()); break;
    case Cell::Type::kNull: shown = "NULL"; break;
  }
  return errors::New(fmt::format("converting {} ({}) to a {}: {}", TypeName(c.type), shown, dest, why));
}

// A REAL that holds a whole number converts to an integer, as its decimal text would parse.
bool WholeDouble(double d, int64_t& out) {
  // Rejects NaN, infinities and fractions: 3.0 gives 3, while 3.5 fails.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The bounds are -2^63 (inclusive, exactly INT64_MIN) and 2^63 (exclusive, since 2^63 exceeds
  // INT64_MAX and casting it would be undefined).
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(d);
  return true;
}

}  // namespace

Error Convert(const Cell& c, int64_t& out) {
  switch (c.type) {
    case Cell::Type::kNull: return NullInto("int64");
    case Cell::Type::kInteger: out = c.i; return Error();
    case Cell::Type::kReal:
      if (WholeDouble(c.d, out)) return Error();
      return Unconvertible(c, "int64", "invalid syntax");
    case Cell::Type::kText:
    case Cell::Type::kBlob: {
      // The parser's own error text becomes the reason in the message.
      Result<int64_t> v = text::ParseInt(c.bytes);
      if (!v) return Unconvertible(c, "int64", v.error().text());
      out = *v;
      return Error();
    }
  }
  return Error();
}

Error Convert(const Cell& c, int32_t& out) {
  // NULL is checked here so that the message names int32, not int64.
  if (c.type == Cell::Type::kNull) return NullInto("int32");
  int64_t v = 0;
  if (Error e = Convert(c, v)) return e;
  // The range check comes after the 64-bit conversion: 3000000000 converts to int64 but fails here
  // as out of range.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return Unconvertible(c, "int32", "value out of range");
  out = static_cast<int32_t>(v);
  return Error();
}

Error Convert(const Cell& c, uint64_t& out) {
  switch (c.type) {
    case Cell::Type::kNull: return NullInto("uint64");
    case Cell::Type::kInteger:
      // Negative integers are refused; non-negative ones cast directly.
      if (c.i < 0) return Unconvertible(c, "uint64", "invalid syntax");
      out = static_cast<uint64_t>(c.i);
      return Error();
    case Cell::Type::kReal: {
      int64_t v = 0;
      // Going through WholeDouble limits reals to 0 through 2^63-1.
      if (!WholeDouble(c.d, v) || v < 0) return Unconvertible(c, "uint64", "invalid syntax");
      out = static_cast<uint64_t>(v);
      return Error();
    }
    case Cell::Type::kText:
    case Cell::Type::kBlob: {
      Result<uint64_t> v = text::ParseUint(c.bytes);
      if (!v) return Unconvertible(c, "uint64", v.error().text());
      out = *v;
      return Error();
    }
  }
  return Error();
}

Error Convert(const Cell& c, double& out) {
  switch (c.type) {
    case Cell::Type::kNull: return NullInto("float64");
    // Above 2^53, an integer may round to the nearest representable double.
    case Cell::Type::kInteger: out = static_cast<double>(c.i); return Error();
    case Cell::Type::kReal: out = c.d; return Error();
    case Cell::Type::kText:
    case Cell::Type::kBlob: {
      Result<double> v = text::ParseFloat(c.bytes);
      if (!v) return Unconvertible(c, "float64", v.error().text());
      out = *v;
      return Error();
    }
  }
  return Error();
}

Error Convert(const Cell& c, bool& out) {
  switch (c.type) {
    case Cell::Type::kNull: return NullInto("bool");
    case Cell::Type::kInteger:
      // Only 0 and 1 are accepted; 2 is an error, not true.
      if (c.i == 0 || c.i == 1) {
        out = c.i == 1;
        return Error();
      }
      return Unconvertible(c, "bool", "invalid syntax");
    case Cell::Type::kReal:
      if (c.d == 0 || c.d == 1) {
        out = c.d == 1;
        return Error();
      }
      return Unconvertible(c, "bool", "invalid syntax");
    case Cell::Type::kText:
    case Cell::Type::kBlob: {
      std::string_view s = c.bytes;
      // Only these spellings are accepted; anything else, such as "yes", fails.
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return Error();
      }
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return Error();
      }
      return Unconvertible(c, "bool", "invalid syntax");
    }
  }
  return Error();
}

Error Convert(const Cell& c, std::string& out) {
  switch (c.type) {
    case Cell::Type::kNull: return NullInto("string");
    case Cell::Type::kInteger: out = fmt::format("{}", c.i); return Error();
    // A real becomes text by way of FormatFloatG.
    case Cell::Type::kReal: out = text::FormatFloatG(c.d); return Error();
    case Cell::Type::kText:
    // The bytes are copied with an explicit size, so embedded zero bytes are kept.
    case Cell::Type::kBlob: out.assign(c.bytes.data(), c.bytes.size()); return Error();
  }
  return Error();
}

Error Convert(const Cell& c, std::vector<uint8_t>& out) {
  switch (c.type) {
    case Cell::Type::kNull: return NullInto("[]uint8");
    case Cell::Type::kText:
    case Cell::Type::kBlob:
      out.assign(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                 reinterpret_cast<const uint8_t*>(c.bytes.data()) + c.bytes.size());
      return Error();
    // Integers and reals go through their text form: integer 42 becomes the bytes "42".
    default: {
      std::string s;
      if (Error e = Convert(c, s)) return e;
      out.assign(s.begin(), s.end());
      return Error();
    }
  }
}

Error Convert(const Cell& c, base::time::Time& out) {
  switch (c.type) {
    case Cell::Type::kNull: return NullInto("time.Time");
    // An integer is passed to Time::Unix.
    case Cell::Type::kInteger: out = base::time::Time::Unix(c.i); return Error();
    // Reals are refused outright, whatever their value.
    case Cell::Type::kReal: return Unconvertible(c, "time.Time", "not a time");
    case Cell::Type::kText:
    case Cell::Type::kBlob: {
      Result<base::time::Time> t = base::time::ParseTimestamp(c.bytes);
      if (!t) return Unconvertible(c, "time.Time", t.error().text());
      out = *t;
      return Error();
    }
  }
  return Error();
}

// Every field is copied whatever the type, so fields that the type does not use come along too.
Error Convert(const Cell& c, Value& out) {
  out.type = c.type;
  out.i = c.i;
  out.d = c.d;
  out.bytes.assign(c.bytes.data(), c.bytes.size());
  return Error();
}

}  // namespace quorvin::servercore::store
