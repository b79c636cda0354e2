// Time instants, durations and their texts: RFC 3339, the database TIMESTAMP text, duration text.
// A Time is {Unix seconds, nanoseconds, UTC offset}; its zero value is 0001-01-01T00:00:00Z (not
// the Unix epoch). Equality and ordering compare instants only. Values are plain data.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::base::time {

// Signed nanoseconds.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  constexpr int64_t count() const { return ns_; }  // nanoseconds

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }  // toward zero
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }

  double Seconds() const;
  double Milliseconds() const;  // whole microseconds / 1000
  int64_t WholeSeconds() const { return ns_ / 1'000'000'000; }
  int64_t WholeMilliseconds() const { return ns_ / 1'000'000; }
  Duration Truncate(Duration m) const;  // toward zero; m <= 0 returns *this
  Duration Round(Duration m) const;     // halves away from zero; m <= 0 returns *this

  // "0s", "850ms", "1.234s", "1m20s", "5m0s", "2h0m0s", "1.5µs", "100ns", "-1s".
  std::string String() const;

 private:
  int64_t ns_ = 0;
};

constexpr Duration Nanosecond(1);
constexpr Duration Microsecond(1'000);
constexpr Duration Millisecond(1'000'000);
constexpr Duration Second(1'000'000'000);
constexpr Duration Minute(60'000'000'000);
constexpr Duration Hour(3'600'000'000'000);

// Seconds as a Duration, truncated to whole nanoseconds (NaN/out of range give 0).
Duration FromSeconds(double s);

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static constexpr int64_t kZeroUnix = -62135596800;

  // UTC instant from Unix seconds and nanoseconds (nanos normalised into [0, 1e9)).
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  // A calendar instant; fields are normalised like Go's time.Date. offset in seconds east of UTC.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   int offset_sec = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }  // floor
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNano() const;                  // undefined outside ~1678..2262, like Go
  int64_t UnixMilli() const;                 // floor
  int32_t Offset() const { return off_; }    // seconds east of UTC

  Time UTC() const;              // same instant, offset 0, no monotonic reading
  Time In(int32_t offset) const;  // same instant at another offset
  Time Add(Duration d) const;
  Time AddDate(int years, int months, int days) const;  // in this Time's offset
  Duration Sub(Time u) const;  // saturates; monotonic readings used when both have one
  Time Truncate(Duration d) const;  // relative to the zero time, like Go
  bool Before(Time u) const;
  bool After(Time u) const;
  bool Equal(Time u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }

  // Calendar fields in this Time's offset.
  struct Civil {
    int year, month, day, hour, minute, second, nanosecond, weekday, yearday;  // weekday 0=Sunday
  };
  Civil Fields() const;

  // Steady-clock reading carried by times read from a clock; dropped by conversions.
  std::optional<int64_t> Monotonic() const { return mono_; }
  Time WithMonotonic(int64_t mono_ns) const { Time t = *this; t.mono_ = mono_ns; return t; }
  Time StripMonotonic() const { Time t = *this; t.mono_.reset(); return t; }

  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t off_ = 0;
  std::optional<int64_t> mono_;
};

// The process's wall clock at the local offset, like Go's time.Now, carrying a monotonic reading;
// and the steady clock in nanoseconds (the scale of those readings).
Time Now();
int64_t SteadyNanos();

// Clocks are injected into services as this callback; empty means Now.
using Clock = std::function<Time()>;
inline Time NowFrom(const Clock& c) { return c ? c() : Now(); }

// RFC 3339 with up to nine fraction digits (trailing zeros dropped), "Z" for offset 0.
std::string FormatRFC3339Nano(Time t);
// Without fraction.
std::string FormatRFC3339(Time t);
// Upper-case "T", "Z" or ±hh:mm; optional fraction; fields range-checked. Keeps the offset.
Result<Time> ParseRFC3339(std::string_view s);
// True when the year is in 0..9999 (what JSON can carry).
bool RFC3339Representable(Time t);

// The database TIMESTAMP text: "2006-01-02 15:04:05.999999999 +0000 UTC" of t.UTC().
std::string FormatTimestamp(Time t);
// Reads that form and SQLite's "2006-01-02 15:04:05"; result is UTC.
Result<Time> ParseTimestamp(std::string_view s);

// Other fixed layouts.
std::string FormatLogPrefix(Time t);   // "2006/01/02 15:04:05" in UTC
std::string FormatHTTPDate(Time t);    // "Sun, 06 Nov 1994 08:49:37 GMT"
std::string FormatLocalMinute(Time t); // "2006-01-02 15:04" in the process time zone

// Local time of the process time zone (TZ), resolved like Go: a wall time maps to
// wall - off(wall - off(wall as UTC)).
Time Local(Time t);  // same instant at the local offset for that instant
Time LocalDate(int year, int month, int day, int hour, int min, int sec, int nsec);
int LocalYYYYMMDD(Time t);  // e.g. 20261214

}  // namespace quorvin::base::time
