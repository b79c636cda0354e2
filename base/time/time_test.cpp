/*
 * Checks the time library against fixed expected texts and numbers, mostly values Go's time
 * package produces. It covers calendar normalisation, Unix-second flooring, Duration text and
 * rounding, RFC 3339 and database TIMESTAMP parsing, the fixed layouts, and local-zone resolution.
 * The LocalTime fixture switches TZ to America/New_York through ScopedZone for each of its tests,
 * and skips them when tzdata lacks that zone. A final suite feeds int64 extremes through Fields
 * and the formatters.
 */
#include "base/time/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/time/testing_zone.h"

namespace quorvin::base::time {
namespace {

// The int64 limits of Duration: saturated differences land on them, and Duration::String must
// print them exactly.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Time, ZeroIsYearOneAndUnixSecondsFloor) {
  Time zero;
  Time::Civil c = zero.Fields();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  // Civil.weekday counts from Sunday as 0, so 1 means 0001-01-01 was a Monday.
  EXPECT_EQ(c.weekday, 1);  // a Monday
  // 719162 days of 86400 seconds before the Unix epoch.
  EXPECT_EQ(zero.UnixSec(), -62135596800);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(Time::Date(1, 1, 1, 0, 0, 0, 0).IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");

  // Half a second before the epoch: UnixSec floors to -1 with 500000000 ns, so UnixMilli is
  // -1*1000 + 500 = -500.
  Result<Time> half = ParseRFC3339("1969-12-31T23:59:59.5Z");
  ASSERT_TRUE(half) << half.error().text();
  EXPECT_EQ(half->UnixSec(), -1);
  EXPECT_EQ(half->Nanosecond(), 500'000'000);
  EXPECT_EQ(half->UnixMilli(), -500);
  // A negative nanosecond borrows a whole second: (0, -1) becomes (-1, 999999999).
  EXPECT_EQ(Time::Unix(0, -1).UnixSec(), -1);
  EXPECT_EQ(Time::Unix(0, -1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::UnixMilli(-1).UnixSec(), -1);
  EXPECT_EQ(Time::UnixMilli(-1).Nanosecond(), 999'000'000);
  // Excess nanoseconds carry: (5, 3000000001) becomes (8, 1), so UnixNano is 8000000001.
  EXPECT_EQ(Time::Unix(5, 3'000'000'001).UnixNano(), 8'000'000'001);
}

TEST(Time, DateNormalisesLikeGo) {
  struct Case {
    int y, mo, d, h, mi, s, ns;
    const char* want;
  };
  // Month 13 rolls into the next year and month 0 is the previous December. Month -13 of 2025
  // moves back two years to month 11 of 2023. Day 0 is the last day of the previous month, which
  // shows the leap rule: 2000 is leap, 1900 is not. For hour -25, minute 61 and 2e9 ns, 2025-01-01
  // drops to 2024-12-30T23:00, then gains 61 minutes and 2 seconds. Years outside 0..9999 still
  // format, as "-0001" and "10000".
  const Case cases[] = {
      {2025, 13, 1, 0, 0, 0, 0, "2026-01-01T00:00:00Z"},
      {2025, 0, 1, 0, 0, 0, 0, "2024-12-01T00:00:00Z"},
      {2025, -13, 1, 0, 0, 0, 0, "2023-11-01T00:00:00Z"},
      {2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
      {2023, 3, 0, 0, 0, 0, 0, "2023-02-28T00:00:00Z"},
      {2024, 2, 30, 0, 0, 0, 0, "2024-03-01T00:00:00Z"},
      {2024, 12, 31, 24, 0, 0, 0, "2025-01-01T00:00:00Z"},
      {2025, 1, 1, 0, 0, -1, 0, "2024-12-31T23:59:59Z"},
      {2025, 1, 1, 0, 0, 0, -1, "2024-12-31T23:59:59.999999999Z"},
      {2025, 1, 1, -25, 61, 0, 2'000'000'000, "2024-12-31T00:01:02Z"},
      {2024, 1, 366, 0, 0, 0, 0, "2024-12-31T00:00:00Z"},
      {2000, 2, 29, 0, 0, 0, 0, "2000-02-29T00:00:00Z"},
      {1900, 2, 29, 0, 0, 0, 0, "1900-03-01T00:00:00Z"},
      {0, 1, 1, 0, 0, 0, 0, "0000-01-01T00:00:00Z"},
      {0, 1, 0, 0, 0, 0, 0, "-0001-12-31T00:00:00Z"},
      {10000, 1, 1, 0, 0, 0, 0, "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Time t = Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns);
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
  }
  // Known instants far from 1970 pin the day arithmetic.
  EXPECT_EQ(Time::Date(0, 1, 1, 0, 0, 0, 0).UnixSec(), -62167219200);
  EXPECT_EQ(Time::Date(10000, 1, 1, 0, 0, 0, 0).UnixSec(), 253402300800);
  // Years far from 1970 must not lose days. Year 1000000 divides by 400, so it is leap and
  // December 31 is day 366.
  EXPECT_EQ(Time::Date(-100000, 3, 1, 0, 0, 0, 0).Fields().year, -100000);
  EXPECT_EQ(Time::Date(1000000, 12, 31, 0, 0, 0, 0).Fields().yearday, 366);

  // Fields come out in the time's own offset.
  Time t = Time::Date(2024, 12, 31, 23, 30, 0, 0, -3600);
  EXPECT_EQ(t.UnixSec(), Time::Date(2025, 1, 1, 0, 30, 0, 0).UnixSec());
  Time::Civil c = t.Fields();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.weekday, 2);  // Tuesday
  EXPECT_EQ(c.yearday, 366);
}

TEST(Time, AddDateNormalisesThroughDateInOwnOffset) {
  // January 31 plus one month is February 31, 2023, which normalises to March 3 because February
  // has 28 days.
  EXPECT_EQ(FormatRFC3339(Time::Date(2023, 1, 31, 0, 0, 0, 0).AddDate(0, 1, 0)),
            "2023-03-03T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::Date(2024, 3, 1, 0, 0, 0, 0).AddDate(0, 0, -1)),
            "2024-02-29T00:00:00Z");
  // February 29 plus one year is 2025-02-29, which does not exist and becomes March 1.
  EXPECT_EQ(FormatRFC3339(Time::Date(2024, 2, 29, 0, 0, 0, 0).AddDate(1, 0, 0)),
            "2025-03-01T00:00:00Z");
  // Late evening at +01:00 is already the next day in UTC; the calendar is the local one.
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2024, 1, 31, 23, 0, 0, 5, 3600).AddDate(0, 1, 0)),
            "2024-03-02T23:00:00.000000005+01:00");
}

TEST(Time, AddSubTruncateAndMonotonicReadings) {
  // 100.9 s + 0.2 s = 101.1 s. Subtracting 101 s instead gives -0.1 s, which floors to second -1
  // with 900000000 ns.
  Time a = Time::Unix(100, 900'000'000);
  EXPECT_EQ(a.Add(Duration(200'000'000)).UnixSec(), 101);
  EXPECT_EQ(a.Add(Duration(200'000'000)).Nanosecond(), 100'000'000);
  EXPECT_EQ(a.Add(-Second * 101).UnixSec(), -1);
  EXPECT_EQ(a.Sub(Time::Unix(101)), Duration(-100'000'000));

  // Differences beyond ~292 years saturate.
  Time far = Time::Date(3000, 1, 1, 0, 0, 0, 0);
  // Year 3000 minus year 1 is about 2999 years, far beyond the roughly 292 years int64 nanoseconds
  // hold, so Sub clamps to the limits.
  EXPECT_EQ(far.Sub(Time()).count(), kMax);
  EXPECT_EQ(Time().Sub(far).count(), kMin);

  // Monotonic readings win when both sides carry one, and conversions drop them.
  Time m1 = Time::Unix(100).WithMonotonic(5'000);
  // The wall clock reads 50 s earlier, but the monotonic readings differ by +1000 ns. Sub and
  // Before use the readings, giving 1000 ns.
  Time m2 = Time::Unix(50).WithMonotonic(6'000);  // wall clock stepped back
  EXPECT_EQ(m2.Sub(m1), Duration(1'000));
  EXPECT_TRUE(m1.Before(m2));
  EXPECT_FALSE(m1.After(m2));
  // With one side stripped, Sub falls back to wall seconds: 50 - 100 = -50 s.
  EXPECT_EQ(m2.Sub(m1.StripMonotonic()), Second * -50);
  EXPECT_FALSE(m1.UTC().Before(m2));  // wall clocks again
  EXPECT_EQ(m1.In(3600).Monotonic(), std::nullopt);
  // Add moves the monotonic reading by the same duration.
  EXPECT_EQ(m1.Add(Second).Monotonic(), 5'000 + Second.count());
  // kMax - 1 plus one second would overflow int64, so the reading is dropped rather than wrapped.
  EXPECT_EQ(Time::Unix(0).WithMonotonic(kMax - 1).Add(Second).Monotonic(), std::nullopt);

  // Consecutive Now calls carry readings, so their difference is never negative even if the wall
  // clock steps back.
  Time n1 = Now();
  Time n2 = Now();
  ASSERT_TRUE(n1.Monotonic().has_value());
  EXPECT_GE(n2.Sub(n1).count(), 0);

  // Truncate counts from the zero time, keeps the offset and drops the monotonic reading.
  Time t = Time::Date(2024, 5, 17, 10, 47, 13, 123, 7200).WithMonotonic(1);
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(Hour)), "2024-05-17T10:00:00+02:00");
  // UTC is used here because a 24-hour truncation at +02:00 would give 00:00Z, which displays as
  // 02:00 local.
  EXPECT_EQ(FormatRFC3339Nano(t.UTC().Truncate(Hour * 24)), "2024-05-17T00:00:00Z");
  // The zero time is a Monday, so a 7-day truncation of Friday 2024-05-17 lands on Monday
  // 2024-05-13.
  EXPECT_EQ(FormatRFC3339Nano(t.UTC().Truncate(Hour * 24 * 7)), "2024-05-13T00:00:00Z");  // Monday
  EXPECT_EQ(t.Truncate(Hour).Monotonic(), std::nullopt);
  // This instant is 30 minutes before the zero time. Truncation floors to 23:00 rather than moving
  // toward the zero time, which would give 0001-01-01T00:00.
  EXPECT_EQ(FormatRFC3339(Time::Date(0, 12, 31, 23, 30, 0, 0).Truncate(Hour)),
            "0000-12-31T23:00:00Z");
}

// Below one second the text uses ns, µs (U+00B5) or ms units. From one second up it uses h, m and
// s, with the fraction's trailing zeros dropped. kMin prints one more nanosecond than kMax because
// int64 holds one more negative value.
TEST(Duration, StringMatchesGo) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {100, "100ns"},
      {1'100, "1.1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {850'000'000, "850ms"},
      {1'234'000'000, "1.234s"},
      {1'000'000'001, "1.000000001s"},
      {80 * Second.count(), "1m20s"},
      {5 * Minute.count(), "5m0s"},
      {2 * Hour.count(), "2h0m0s"},
      {Hour.count() + 1'000'000, "1h0m0.001s"},
      {-Second.count(), "-1s"},
      {-1'500, "-1.5\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
}

TEST(Duration, RoundTruncateAndConversions) {
  // d is 4530.918273645 s. By 2 s it is 2265.46 steps, so it rounds and truncates to 4530 s. By 10
  // minutes it is 75.5 minutes, which rounds up to 80 and truncates to 70.
  const Duration d = Hour + Minute * 15 + Second * 30 + Duration(918'273'645);
  struct Case {
    Duration in, m;
    const char* round;
    const char* truncate;
  };
  const Case cases[] = {
      {d, Nanosecond, "1h15m30.918273645s", "1h15m30.918273645s"},
      {d, Microsecond, "1h15m30.918274s", "1h15m30.918273s"},
      {d, Millisecond, "1h15m30.918s", "1h15m30.918s"},
      {d, Second, "1h15m31s", "1h15m30s"},
      {d, Second * 2, "1h15m30s", "1h15m30s"},
      {d, Minute * 10, "1h20m0s", "1h10m0s"},
      {d, Hour, "1h0m0s", "1h0m0s"},
      {d, Duration(0), "1h15m30.918273645s", "1h15m30.918273645s"},
      {Millisecond * 1500, Second, "2s", "1s"},
      {Millisecond * -1500, Second, "-2s", "-1s"},
      {Millisecond * -1499, Second, "-1s", "-1s"},
      {Duration(kMax), Hour, "2562047h47m16.854775807s", "2562047h0m0s"},
      {Duration(kMin), Hour, "-2562047h47m16.854775808s", "-2562047h0m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.in.Round(c.m).String(), c.round) << c.in.String() << " by " << c.m.String();
    EXPECT_EQ(c.in.Truncate(c.m).String(), c.truncate) << c.in.String() << " by " << c.m.String();
  }
  // -1.5e-9 s is -1.5 ns, truncated toward zero to -1. NaN and 1e300 fall outside int64
  // nanoseconds and give 0.
  EXPECT_EQ(FromSeconds(1.5), Millisecond * 1500);
  EXPECT_EQ(FromSeconds(-1.5e-9), Duration(-1));  // toward zero
  EXPECT_EQ(FromSeconds(std::numeric_limits<double>::quiet_NaN()), Duration(0));
  EXPECT_EQ(FromSeconds(1e300), Duration(0));
  // 1234567 ns holds 1234 whole microseconds, and 1234 / 1000 = 1.234; the 567 ns are dropped.
  EXPECT_DOUBLE_EQ(Duration(1'234'567).Milliseconds(), 1.234);
  EXPECT_DOUBLE_EQ((Millisecond * -1500).Seconds(), -1.5);
}

// Fractions of 1 to 9 digits and offsets up to ±23:59 must format back to their exact input.
// Reparsing the UTC form must give an equal Time, because == compares instants and ignores
// offsets.
TEST(RFC3339, RoundTripsOffsetsAndFractionDigits) {
  const char* texts[] = {
      "2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05.1Z",
      "2006-01-02T15:04:05.12+01:00",
      "2006-01-02T15:04:05.123-07:00",
      "2006-01-02T15:04:05.1234+05:30",
      "2006-01-02T15:04:05.12345-00:30",
      "2006-01-02T15:04:05.123456Z",
      "2006-01-02T15:04:05.1234567+14:00",
      "2006-01-02T15:04:05.12345678-12:00",
      "2006-01-02T15:04:05.123456789+23:59",
      "2024-02-29T23:59:59.999999999Z",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.000000001+23:59",
  };
  for (const char* s : texts) {
    Result<Time> t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s << ": " << t.error().text();
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t->UTC())).value(), *t) << s;
  }
  // +05:30 is 19800 s, so 15:04:05.5 local is 09:34:05.5 UTC. FormatRFC3339 drops the fraction but
  // keeps the offset.
  Result<Time> t = ParseRFC3339("2006-01-02T15:04:05.5+05:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Offset(), 19800);
  EXPECT_EQ(t->UTC(), Time::Date(2006, 1, 2, 9, 34, 5, 500'000'000));
  EXPECT_EQ(FormatRFC3339(*t), "2006-01-02T15:04:05+05:30");
  // A zero offset reads back as "Z" however it was written.
  EXPECT_EQ(FormatRFC3339Nano(ParseRFC3339("2006-01-02T15:04:05.000-00:00").value()),
            "2006-01-02T15:04:05Z");
  // 500 ns is ".000000500", which is written as ".0000005" once the trailing zeros go.
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(0, 500)), "1970-01-01T00:00:00.0000005Z");

  // Representability is judged in the time's own offset. 00:30 of year 0 at +01:00 is 23:30 of
  // year -1 in UTC, yet it passes.
  EXPECT_TRUE(RFC3339Representable(Time::Date(9999, 12, 31, 23, 59, 59, 0)));
  EXPECT_TRUE(RFC3339Representable(Time::Date(0, 1, 1, 0, 30, 0, 0, 3600)));  // year 0 there
  EXPECT_FALSE(RFC3339Representable(Time::Date(10000, 1, 1, 0, 0, 0, 0)));
  EXPECT_FALSE(RFC3339Representable(Time::Date(-1, 12, 31, 0, 0, 0, 0)));
}

TEST(RFC3339, AcceptsTheReferenceLeniencies) {
  // The API's since/until and JSON times read RFC 3339 as the reference library does: digits
  // past the ninth are dropped, a comma may mark the fraction, the hour may be one digit, and
  // an offset of 24 hours or 60 minutes is accepted.
  struct Case {
    const char* text;
    Time want;
  };
  // Digits past the ninth are cut, not rounded: ".9999999999999" keeps 999999999. An offset of
  // +24:00 puts the UTC instant a full day earlier. +01:60 means two hours, and -24:60 means 25
  // hours behind UTC.
  const Case cases[] = {
      {"2006-01-02T15:04:05.1234567891Z", Time::Date(2006, 1, 2, 15, 4, 5, 123456789)},
      {"2006-01-02T15:04:05.9999999999999Z", Time::Date(2006, 1, 2, 15, 4, 5, 999999999)},
      {"2006-01-02T15:04:05,5Z", Time::Date(2006, 1, 2, 15, 4, 5, 500'000'000)},
      {"2006-01-02T15:04:05,123+01:00", Time::Date(2006, 1, 2, 14, 4, 5, 123'000'000)},
      {"2006-01-02T5:04:05Z", Time::Date(2006, 1, 2, 5, 4, 5, 0)},
      {"2006-01-02T5:04:05.5-02:00", Time::Date(2006, 1, 2, 7, 4, 5, 500'000'000)},
      {"2006-01-02T15:04:05+24:00", Time::Date(2006, 1, 1, 15, 4, 5, 0)},
      {"2006-01-02T15:04:05+01:60", Time::Date(2006, 1, 2, 13, 4, 5, 0)},
      {"2006-01-02T15:04:05-24:60", Time::Date(2006, 1, 3, 16, 4, 5, 0)},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->UTC(), c.want) << c.text;
  }
  EXPECT_EQ(ParseRFC3339("2006-01-02T15:04:05+24:00")->Offset(), 24 * 3600);
}

TEST(RFC3339, RefusesWhatStrictParsingRefuses) {
  // Each text breaks one rule. The breaks include lower-case "t" or "z", a space separator, a
  // missing zone, hour 24 or second 60, and a day past the month's end (2006 is not leap). Others
  // are a one-digit month, a signed year, an empty fraction, an offset without a colon or with a
  // one-digit hour, a range overflow, or trailing text.
  const char* bad[] = {
      "",
      "2006-01-02t15:04:05Z",
      "2006-01-02 15:04:05Z",
      "2006-01-02T15:04:05z",
      "2006-01-02T15:04:05",
      "2006-01-02T24:00:00Z",
      "2006-01-02T23:60:00Z",
      "2006-01-02T23:59:60Z",
      "2006-13-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-01-32T15:04:05Z",
      "2006-01-00T15:04:05Z",
      "2006-02-29T15:04:05Z",
      "2024-02-30T15:04:05Z",
      "2006-04-31T15:04:05Z",
      "2006-1-02T15:04:05Z",
      "+2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05.Z",
      "2006-01-02T15:04:05+0100",
      "2006-01-02T15:04:05+01",
      "2006-01-02T15:04:05+25:00",
      "2006-01-02T15:04:05+01:61",
      "2006-01-02T15:04:05+1:00",
      "2006-01-02T15:04:05,Z",
      "2006-01-02T123:04:05Z",
      "2006-01-02T:04:05Z",
      "2006-01-02T15:04:05 +01:00",
      "2006-01-02T15:04:05Z ",
      "2006-01-02T15:04:05+01:00Z",
  };
  for (const char* s : bad) EXPECT_FALSE(ParseRFC3339(s)) << '"' << s << '"';
  // Range failures name the field. A shape mismatch instead quotes the layout and the unmatched
  // remainder of the text.
  EXPECT_EQ(ParseRFC3339("2006-13-02T15:04:05Z").error().text(),
            "parsing time \"2006-13-02T15:04:05Z\": month out of range");
  EXPECT_EQ(ParseRFC3339("2006-01-02T15:04:05+25:00").error().text(),
            "parsing time \"2006-01-02T15:04:05+25:00\": time zone offset hour out of range");
  EXPECT_EQ(ParseRFC3339("2006-01-02T15:04:05z").error().text(),
            "parsing time \"2006-01-02T15:04:05z\" as \"2006-01-02T15:04:05Z07:00\": cannot "
            "parse \"z\" as \"Z07:00\"");
}

// Rows are ordered by instant, and the test also checks byte-wise text order, so a TEXT column
// sorts chronologically. For example ".1 +0000" sorts before ".100000001" because a space sorts
// below '0'. A short form sorts before the long form of the same instant as its prefix.
TEST(Timestamp, TextOrderIsTimeOrderAndReadsBack) {
  // Increasing instants in the forms a database column holds. Short forms are SQLite's own
  // CURRENT_TIMESTAMP text; the rest are what FormatTimestamp writes.
  struct Row {
    Time t;
    std::string text;
  };
  std::vector<Row> rows;
  auto add = [&](Time t) { rows.push_back({t, FormatTimestamp(t)}); };
  auto add_short = [&](const char* text, Time t) { rows.push_back({t, text}); };
  add(Time());
  add(Time::Date(1969, 12, 31, 23, 59, 59, 999'999'999));
  add_short("1970-01-01 00:00:00", Time::Unix(0));
  add(Time::Unix(0));
  add(Time::Unix(0, 1));
  add(Time::Unix(0, 100'000'000));
  add(Time::Unix(0, 100'000'001));
  add(Time::Unix(0, 990'000'000));
  add_short("1970-01-01 00:00:01", Time::Unix(1));
  add(Time::Unix(1, 500'000'000));
  add(Time::Unix(9));
  add(Time::Unix(10));
  // 12:00 at +02:00 is written as 10:00 UTC, so it sorts before the 11:00 short row.
  add(Time::Date(2024, 6, 1, 12, 0, 0, 0, 7200));  // 10:00 UTC
  add_short("2024-06-01 11:00:00", Time::Date(2024, 6, 1, 11, 0, 0, 0));
  add(Time::Date(2024, 6, 1, 11, 0, 0, 1));
  add(Time::Date(9999, 12, 31, 23, 59, 59, 999'999'999));

  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].text);
    if (i > 0) {
      // LE, not LT, because the short and long texts of Unix(0) hold the same instant.
      EXPECT_LE(rows[i - 1].t, rows[i].t);
      EXPECT_LT(rows[i - 1].text, rows[i].text);
    }
    Result<Time> back = ParseTimestamp(rows[i].text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, rows[i].t);
    EXPECT_EQ(back->Offset(), 0);
  }
  // The offset is folded into UTC and the monotonic reading leaves no trace in the text.
  EXPECT_EQ(FormatTimestamp(Time::Date(2024, 6, 1, 12, 0, 0, 0, 7200).WithMonotonic(5)),
            "2024-06-01 10:00:00 +0000 UTC");
  // 120000000 ns prints as ".12".
  EXPECT_EQ(FormatTimestamp(Time::Unix(0, 120'000'000)), "1970-01-01 00:00:00.12 +0000 UTC");

  // 12:00:00.5 at +0200 is 10:00:00.5 UTC, and the parsed result carries offset 0.
  Result<Time> cet = ParseTimestamp("2024-06-01 12:00:00.5 +0200 CEST");
  ASSERT_TRUE(cet) << cet.error().text();
  EXPECT_EQ(*cet, Time::Date(2024, 6, 1, 10, 0, 0, 500'000'000));
  EXPECT_EQ(cet->Offset(), 0);

  // Rejected in turn: an RFC 3339 shape, a "Z" suffix, an offset with no zone name or with a
  // trailing space, an offset with a colon, hour 24, February 30, missing seconds, an empty
  // fraction, and a zone name with no offset.
  const char* bad[] = {
      "2024-06-01T10:00:00Z",
      "2024-06-01 10:00:00Z",
      "2024-06-01 10:00:00 +0000",
      "2024-06-01 10:00:00 +0000 ",
      "2024-06-01 10:00:00 +00:00 UTC",
      "2024-06-01 24:00:00",
      "2024-02-30 10:00:00",
      "2024-06-01 10:00",
      "2024-06-01 10:00:00.",
      "2024-06-01 10:00:00 UTC",
  };
  for (const char* s : bad) EXPECT_FALSE(ParseTimestamp(s)) << '"' << s << '"';
}

TEST(Layouts, LogPrefixAndHTTPDateAreUTC) {
  // 09:49:37.999999999 at +01:00 is 08:49:37 UTC. Both layouts drop the fraction rather than
  // rounding up to :38.
  Time t = Time::Date(1994, 11, 6, 9, 49, 37, 999'999'999, 3600);
  EXPECT_EQ(FormatLogPrefix(t), "1994/11/06 08:49:37");
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::Unix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Sets TZ for one test and restores the previous zone afterwards.
class LocalTime : public ::testing::Test {
 protected:
  // The zone is built only after the tzdata check, so a skipped test never changes TZ. TearDown
  // resets the optional after the test body, which puts the previous zone back.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York"))
      GTEST_SKIP() << "tzdata is not installed";
    zone_.emplace("America/New_York");
  }
  void TearDown() override { zone_.reset(); }
  std::optional<testing::ScopedZone> zone_;
};

TEST_F(LocalTime, WallTimesResolveLikeGoAcrossDSTChanges) {
  struct Case {
    int y, mo, d, h, mi;
    const char* want;
  };
  // LocalDate resolves a wall time as wall - off(wall - off(wall as UTC)). For 02:30 on March 10:
  // off(02:30Z) is -5h, giving 07:30Z; off(07:30Z) is -4h, giving 06:30Z, which is 01:30 EST. For
  // 01:30 on November 3 both lookups give -4h, so the result is 05:30Z, the first 01:30.
  const Case cases[] = {
      {2024, 1, 15, 12, 0, "2024-01-15T12:00:00-05:00"},
      {2024, 7, 1, 12, 0, "2024-07-01T12:00:00-04:00"},
      {2024, 3, 10, 1, 59, "2024-03-10T01:59:00-05:00"},
      {2024, 3, 10, 2, 30, "2024-03-10T01:30:00-05:00"},  // skipped hour: Go steps back
      {2024, 3, 10, 3, 0, "2024-03-10T03:00:00-04:00"},
      {2024, 11, 3, 0, 59, "2024-11-03T00:59:00-04:00"},
      {2024, 11, 3, 1, 30, "2024-11-03T01:30:00-04:00"},  // repeated hour: first one
      {2024, 11, 3, 2, 0, "2024-11-03T02:00:00-05:00"},
      {2024, 3, 9, 24, 0, "2024-03-10T00:00:00-05:00"},   // hour 24 is the next day
      {2024, 3, 10, 24, 0, "2024-03-11T00:00:00-04:00"},  // a 23-hour day
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatRFC3339(LocalDate(c.y, c.mo, c.d, c.h, c.mi, 0, 0)), c.want);

  // 2024-03-10T07:00:00Z is the spring-forward instant.
  Time change = Time::Date(2024, 3, 10, 7, 0, 0, 0);
  EXPECT_EQ(FormatRFC3339(Local(change)), "2024-03-10T03:00:00-04:00");
  EXPECT_EQ(FormatRFC3339(Local(change.Add(-Second))), "2024-03-10T01:59:59-05:00");
  EXPECT_EQ(Local(change.WithMonotonic(1)).Monotonic(), std::nullopt);
  EXPECT_EQ(FormatLocalMinute(change), "2024-03-10 03:00");
  // 03:00Z is 22:00 EST on December 31, so the date is 20231231. 05:00Z is local midnight, so it
  // is 20240101.
  EXPECT_EQ(LocalYYYYMMDD(Time::Date(2024, 1, 1, 3, 0, 0, 0)), 20231231);
  EXPECT_EQ(LocalYYYYMMDD(Time::Date(2024, 1, 1, 5, 0, 0, 0)), 20240101);
  // Now must already carry the local offset for its instant.
  EXPECT_EQ(Now().Offset(), Local(Now()).Offset());
}

}  // namespace
}  // namespace quorvin::base::time

namespace quorvin::base::time {
namespace {

// Timestamps from peers can carry any int64 seconds; calendar fields and texts must not overflow.
TEST(Time, ExtremeSecondsStayDefined) {
  // Only range and termination are checked here: the hour stays in 0..23 and the formatters
  // return. Their texts are not compared.
  const int64_t limits[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1,
                            std::numeric_limits<int64_t>::max()};
  for (int64_t sec : limits) {
    for (int32_t off : {0, -12 * 3600, 14 * 3600}) {
      // The offsets include +14h, and int64 max seconds plus 50400 exceeds the int64 range.
      Time t = Time::Unix(sec, 999'999'999).In(off);
      Time::Civil c = t.Fields();
      EXPECT_GE(c.hour, 0);
      EXPECT_LT(c.hour, 24);
      EXPECT_FALSE(RFC3339Representable(t));
      (void)FormatRFC3339Nano(t);
      (void)FormatTimestamp(t);
    }
  }
}

}  // namespace
}  // namespace quorvin::base::time
