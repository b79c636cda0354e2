#include "base/time/time.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace quorvin::base::time {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();

// Howard Hinnant's days_from_civil: days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct YMD {
  int64_t year;
  int month, day;
};

// Howard Hinnant's civil_from_days, the inverse of DaysFromCivil.
YMD CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Go's norm: moves whole multiples of base from lo into hi so that 0 <= lo < base.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

struct WallSeconds {
  int64_t sec;  // the wall time read as if it were UTC
  int32_t nsec;
};

// Go's Date arithmetic before the zone is applied: every field may be out of range.
WallSeconds CivilToWall(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min,
                        int64_t sec, int64_t nsec) {
  int64_t m = month - 1;
  Norm(year, m, 12);
  Norm(sec, nsec, kNanosPerSecond);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);
  int64_t days = DaysFromCivil(year, m + 1, 1) + (day - 1);
  return {days * kSecondsPerDay + hour * 3600 + min * 60 + sec, static_cast<int32_t>(nsec)};
}

int32_t LocalOffsetAt(int64_t unix) {
  time_t tt = static_cast<time_t>(unix);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Go's year text: at least four digits, sign only when negative.
std::string YearText(int64_t y) {
  return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
}

// ".123" for 123ms; empty when zero.
std::string FractionText(int32_t nsec) {
  if (nsec == 0) return {};
  std::string s = fmt::format(".{:09}", nsec);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A left-to-right reader of fixed layouts whose failures read like Go's time.Parse errors.
class Reader {
 public:
  Reader(std::string_view s, std::string_view layout) : s_(s), layout_(layout) {}

  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  std::string_view rest() const { return s_.substr(i_); }

  bool Lit(char c, std::string_view elem) {
    if (peek(c)) {
      ++i_;
      return true;
    }
    return Syntax(elem);
  }
  bool OneOf(std::string_view chars, char* got, std::string_view elem) {
    if (i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos) {
      *got = s_[i_++];
      return true;
    }
    return Syntax(elem);
  }
  // Exactly n digits, then a range check naming the field.
  bool Num(int n, int lo, int hi, int* out, std::string_view elem, std::string_view field) {
    if (s_.size() - i_ < static_cast<size_t>(n)) return Syntax(elem);
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return Syntax(elem);
      v = v * 10 + (c - '0');
    }
    i_ += n;
    if (v < lo || v > hi) return Range(field);
    *out = v;
    return true;
  }
  // One digit, or two when two follow (Go's "15": a one-digit hour is read too).
  bool Num1or2(int lo, int hi, int* out, std::string_view elem, std::string_view field) {
    const bool two = s_.size() - i_ >= 2 && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9';
    return Num(two ? 2 : 1, lo, hi, out, elem, field);
  }
  // The fraction RFC 3339 text may carry: '.' or ',' and any number of digits, of which those
  // past the ninth are dropped (not rounded). Without a digit after the mark nothing is read,
  // so the next element reports the mark.
  void LooseFraction(int32_t* nsec) {
    *nsec = 0;
    if (!(peek('.') || peek(',')) || i_ + 1 >= s_.size() || s_[i_ + 1] < '0' || s_[i_ + 1] > '9')
      return;
    size_t j = i_ + 1;
    int32_t v = 0;
    int n = 0;
    for (; j < s_.size() && s_[j] >= '0' && s_[j] <= '9'; ++j) {
      if (n == 9) continue;
      v = v * 10 + (s_[j] - '0');
      ++n;
    }
    for (; n < 9; ++n) v *= 10;
    *nsec = v;
    i_ = j;
  }
  // An optional ".ddd" of one to nine digits.
  bool Fraction(int32_t* nsec) {
    *nsec = 0;
    if (!peek('.')) return true;
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    size_t n = j - i_ - 1;
    if (n == 0 || n > 9) return Syntax(".999999999");
    int32_t v = 0;
    for (size_t k = i_ + 1; k < j; ++k) v = v * 10 + (s_[k] - '0');
    for (size_t k = n; k < 9; ++k) v *= 10;
    *nsec = v;
    i_ = j;
    return true;
  }
  bool Syntax(std::string_view elem) {
    if (!err_)
      err_ = errors::New(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(s_),
                                     Quote(layout_), Quote(rest()), Quote(elem)));
    return false;
  }
  bool Range(std::string_view field) {
    if (!err_)
      err_ = errors::New(fmt::format("parsing time {}: {} out of range", Quote(s_), field));
    return false;
  }
  bool Extra() {
    if (done()) return true;
    if (!err_)
      err_ = errors::New(fmt::format("parsing time {}: extra text: {}", Quote(s_), Quote(rest())));
    return false;
  }
  Error error() const { return err_; }

 private:
  std::string_view s_;
  std::string_view layout_;
  size_t i_ = 0;
  Error err_;
};

struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int32_t nsec = 0;
};

// How strictly ReadDateTime reads the clock part.
enum class ClockText {
  kStrict,  // two-digit hour; ".ddd" of one to nine digits (the database text)
  kLoose,   // RFC 3339 as the API reads it: one- or two-digit hour, any '.'/',' fraction
};

// "2006-01-02" sep "15:04:05" [".999999999"], every field range-checked.
bool ReadDateTime(Reader& r, char sep, ClockText clock, Stamp* st) {
  if (!r.Num(4, 0, 9999, &st->year, "2006", "year") || !r.Lit('-', "-") ||
      !r.Num(2, 1, 12, &st->month, "01", "month") || !r.Lit('-', "-") ||
      !r.Num(2, 1, 31, &st->day, "02", "day"))
    return false;
  if (st->day > DaysIn(st->month, st->year)) return r.Range("day");
  if (!r.Lit(sep, std::string_view(&sep, 1))) return false;
  const bool hour = clock == ClockText::kLoose ? r.Num1or2(0, 23, &st->hour, "15", "hour")
                                           : r.Num(2, 0, 23, &st->hour, "15", "hour");
  if (!hour || !r.Lit(':', ":") || !r.Num(2, 0, 59, &st->min, "04", "minute") ||
      !r.Lit(':', ":") || !r.Num(2, 0, 59, &st->sec, "05", "second"))
    return false;
  if (clock == ClockText::kStrict) return r.Fraction(&st->nsec);
  r.LooseFraction(&st->nsec);
  return true;
}

Time FromStamp(const Stamp& st, int32_t offset) {
  return Time::Date(st.year, st.month, st.day, st.hour, st.min, st.sec, st.nsec, offset);
}

}  // namespace

// ---- Duration ----

double Duration::Seconds() const {
  return static_cast<double>(ns_ / kNanosPerSecond) +
         static_cast<double>(ns_ % kNanosPerSecond) / 1e9;
}

double Duration::Milliseconds() const { return static_cast<double>(ns_ / 1000) / 1000.0; }

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // r + r < m, computed unsigned so that r near max int64 cannot overflow.
  auto less_than_half = [&](int64_t r) {
    return static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(m.ns_);
  };
  int64_t r = ns_ % m.ns_;
  int64_t out;
  if (ns_ < 0) {
    r = -r;
    if (less_than_half(r)) return Duration(ns_ + r);
    if (__builtin_sub_overflow(ns_, m.ns_ - r, &out)) return Duration(kMinNanos);
    return Duration(out);
  }
  if (less_than_half(r)) return Duration(ns_ - r);
  if (__builtin_add_overflow(ns_, m.ns_ - r, &out)) return Duration(kMaxNanos);
  return Duration(out);
}

std::string Duration::String() const {
  // Built right to left, like Go's formatter.
  std::string rev;
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  if (neg) u = 0 - u;
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = u % 10;
      print = print || digit != 0;
      if (print) rev += static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) rev += '.';
  };
  auto integer = [&](uint64_t v) {
    do {
      rev += static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev += "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "s\xB5\xC2";  // "µs" reversed byte-wise: U+00B5 is C2 B5 in UTF-8
    } else {
      prec = 6;
      rev += "sm";
    }
    frac(prec);
    integer(u);
  } else {
    rev += 's';
    frac(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        integer(u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

Duration FromSeconds(double s) {
  double ns = std::trunc(s * 1e9);
  // 2^63 is exactly representable; anything at or beyond it (or NaN) fails both tests.
  if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0)) return Duration(0);
  return Duration(static_cast<int64_t>(ns));
}

// ---- Time ----

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixMilli(int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1'000'000); }

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                int offset_sec) {
  WallSeconds w = CivilToWall(year, month, day, hour, min, sec, nsec);
  Time t = Unix(w.sec - offset_sec, w.nsec);
  t.off_ = offset_sec;
  return t;
}

int64_t Time::UnixNano() const {
  // Wraps outside the representable range instead of being undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1'000'000'000u +
                              static_cast<uint64_t>(nsec_));
}

int64_t Time::UnixMilli() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u +
                              static_cast<uint64_t>(nsec_ / 1'000'000));
}

Time Time::UTC() const { return In(0); }

Time Time::In(int32_t offset) const {
  Time t = *this;
  t.off_ = offset;
  t.mono_.reset();
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t dsec = d.count() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  t.nsec_ = static_cast<int32_t>(nsec);
  if (__builtin_add_overflow(sec_, dsec, &t.sec_))
    t.sec_ = dsec > 0 ? std::numeric_limits<int64_t>::max() : -std::numeric_limits<int64_t>::max();
  if (mono_) {
    int64_t m;
    if (__builtin_add_overflow(*mono_, d.count(), &m))
      t.mono_.reset();
    else
      t.mono_ = m;
  }
  return t;
}

Time Time::AddDate(int years, int months, int days) const {
  Civil c = Fields();
  WallSeconds w = CivilToWall(int64_t{c.year} + years, int64_t{c.month} + months,
                              int64_t{c.day} + days, c.hour, c.minute, c.second, c.nanosecond);
  Time t = Unix(w.sec - off_, w.nsec);
  t.off_ = off_;
  return t;
}

Duration Time::Sub(Time u) const {
  if (mono_ && u.mono_) {
    int64_t d;
    if (__builtin_sub_overflow(*mono_, *u.mono_, &d)) d = *mono_ > *u.mono_ ? kMaxNanos : kMinNanos;
    return Duration(d);
  }
  int64_t dsec;
  // Only times billions of years apart overflow here; both saturate the same way.
  if (__builtin_sub_overflow(sec_, u.sec_, &dsec))
    return Duration(sec_ > u.sec_ ? kMaxNanos : kMinNanos);
  __int128 d = static_cast<__int128>(dsec) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (d > kMaxNanos) return Duration(kMaxNanos);
  if (d < kMinNanos) return Duration(kMinNanos);
  return Duration(static_cast<int64_t>(d));
}

Time Time::Truncate(Duration d) const {
  Time t = StripMonotonic();
  if (d.count() <= 0) return t;
  // Remainder of the time since the zero time, taken toward minus infinity.
  __int128 since = static_cast<__int128>(sec_ - kZeroUnix) * kNanosPerSecond + nsec_;
  __int128 r = since % d.count();
  if (r < 0) r += d.count();
  return t.Add(Duration(-static_cast<int64_t>(r)));
}

bool Time::Before(Time u) const {
  if (mono_ && u.mono_) return *mono_ < *u.mono_;
  return *this < u;
}

bool Time::After(Time u) const {
  if (mono_ && u.mono_) return *mono_ > *u.mono_;
  return *this > u;
}

Time::Civil Time::Fields() const {
  // Seconds near the int64 limits come from peers' timestamps; 128 bits keep the offset and
  // the day split free of overflow.
  __int128 local = static_cast<__int128>(sec_) + off_;
  __int128 days128 = local / kSecondsPerDay;
  if (local % kSecondsPerDay < 0) --days128;
  int64_t days = static_cast<int64_t>(days128);
  int64_t secs = static_cast<int64_t>(local - days128 * kSecondsPerDay);
  YMD ymd = CivilFromDays(days);
  Civil c;
  c.year = static_cast<int>(ymd.year);
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(ymd.year, 1, 1) + 1);
  return c;
}

// ---- Clocks ----

Time Now() {
  int64_t mono = SteadyNanos();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  Time t = Time::Unix(0, ns);
  return t.In(LocalOffsetAt(t.UnixSec())).WithMonotonic(mono);
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Texts ----

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kTimestampLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

std::string RFC3339(Time t, bool nanos) {
  Time::Civil c = t.Fields();
  std::string s = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", YearText(c.year), c.month, c.day,
                              c.hour, c.minute, c.second);
  if (nanos) s += FractionText(c.nanosecond);
  int32_t off = t.Offset();
  if (off == 0) return s + "Z";
  int32_t zone = off / 60;  // whole minutes; leftover seconds are not shown
  char sign = '+';
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  return s + fmt::format("{}{:02}:{:02}", sign, zone / 60, zone % 60);
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return RFC3339(t, true); }
std::string FormatRFC3339(Time t) { return RFC3339(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  Reader r(s, kRFC3339Layout);
  Stamp st;
  if (!ReadDateTime(r, 'T', ClockText::kLoose, &st)) return r.error();
  if (r.peek('Z')) {
    r.Lit('Z', "Z07:00");
    if (!r.Extra()) return r.error();
    return FromStamp(st, 0);
  }
  char sign = 0;
  int hh = 0, mm = 0;
  if (!r.OneOf("+-", &sign, "Z07:00")) return r.error();
  // Offsets of 24 hours or 60 minutes are written by some peers and read as such.
  if (!r.Num(2, 0, 24, &hh, "Z07:00", "time zone offset hour") || !r.Lit(':', "Z07:00") ||
      !r.Num(2, 0, 60, &mm, "Z07:00", "time zone offset minute") || !r.Extra())
    return r.error();
  int32_t off = (hh * 60 + mm) * 60;
  return FromStamp(st, sign == '-' ? -off : off);
}

bool RFC3339Representable(Time t) {
  int y = t.Fields().year;
  return y >= 0 && y <= 9999;
}

std::string FormatTimestamp(Time t) {
  Time::Civil c = t.UTC().Fields();
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", YearText(c.year), c.month,
                     c.day, c.hour, c.minute, c.second, FractionText(c.nanosecond));
}

Result<Time> ParseTimestamp(std::string_view s) {
  Reader r(s, kTimestampLayout);
  Stamp st;
  if (!ReadDateTime(r, ' ', ClockText::kStrict, &st)) return r.error();
  if (r.done()) return FromStamp(st, 0);  // SQLite's CURRENT_TIMESTAMP form
  char sign = 0;
  int hh = 0, mm = 0;
  if (!r.Lit(' ', " ") || !r.OneOf("+-", &sign, "-0700") ||
      !r.Num(2, 0, 23, &hh, "-0700", "timezone hour") ||
      !r.Num(2, 0, 59, &mm, "-0700", "timezone minute") || !r.Lit(' ', " "))
    return r.error();
  // The zone abbreviation ("UTC", "CET", "+03") says nothing the numeric offset did not.
  std::string_view name = r.rest();
  if (name.empty() || name.find(' ') != std::string_view::npos) {
    r.Syntax("MST");
    return r.error();
  }
  int32_t off = (hh * 60 + mm) * 60;
  return FromStamp(st, sign == '-' ? -off : off).UTC();
}

std::string FormatLogPrefix(Time t) {
  Time::Civil c = t.UTC().Fields();
  return fmt::format("{}/{:02}/{:02} {:02}:{:02}:{:02}", YearText(c.year), c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatHTTPDate(Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Time::Civil c = t.UTC().Fields();
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], YearText(c.year), c.hour, c.minute, c.second);
}

std::string FormatLocalMinute(Time t) {
  Time::Civil c = Local(t).Fields();
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", YearText(c.year), c.month, c.day, c.hour,
                     c.minute);
}

Time Local(Time t) { return t.In(LocalOffsetAt(t.UnixSec())); }

Time LocalDate(int year, int month, int day, int hour, int min, int sec, int nsec) {
  WallSeconds w = CivilToWall(year, month, day, hour, min, sec, nsec);
  // Go's resolution: the offset in force at (wall - offset in force at wall-as-UTC). It differs
  // from mktime on wall times a DST change skips or repeats, and stored buckets depend on it.
  int32_t guess = LocalOffsetAt(w.sec);
  int32_t off = LocalOffsetAt(w.sec - guess);
  return Local(Time::Unix(w.sec - off, w.nsec));
}

int LocalYYYYMMDD(Time t) {
  Time::Civil c = Local(t).Fields();
  return c.year * 10000 + c.month * 100 + c.day;
}

}  // namespace quorvin::base::time
