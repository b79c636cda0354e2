#include "server-core/baseline/rules.h"

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/baseline/testing_zone.h"

namespace quorvin::servercore::baseline {
namespace {

using base::time::Time;

constexpr int kCET = 3600, kCEST = 7200, kCST = -5 * 3600, kCDT = -4 * 3600, kP8 = 8 * 3600;

int64_t At(int y, int mo, int d, int h, int mi, int s, int offset) {
  return Time::Date(y, mo, d, h, mi, s, 0, offset).UnixSec();
}

// The full hour h of a day in 2026 at the given offset.
int64_t H(int mo, int d, int h, int offset) { return At(2026, mo, d, h, 0, 0, offset); }

TEST(BucketTest, BucketOfAndRange) {
  struct Case {
    const char* zone;
    int64_t t;
    Bucket want;
    Range range;
  } cases[] = {
      // Plain days: the local date, not the UTC one; 06:00 opens the next daypart.
      {kPlus8, H(5, 8, 20, 0), {20260509, 0, true}, {H(5, 9, 0, kP8), H(5, 9, 6, kP8)}},
      {kPlus8, H(5, 9, 6, kP8) - 1, {20260509, 0, true}, {H(5, 9, 0, kP8), H(5, 9, 6, kP8)}},
      {kPlus8, H(5, 9, 6, kP8), {20260509, 1, true}, {H(5, 9, 6, kP8), H(5, 9, 12, kP8)}},
      {kPlus8, H(5, 11, 0, kP8) - 1, {20260510, 3, true}, {H(5, 10, 18, kP8), H(5, 11, 0, kP8)}},
      {kPlus8, H(5, 11, 0, kP8), {20260511, 0, false}, {H(5, 11, 0, kP8), H(5, 11, 6, kP8)}},
      {kPlus8, H(5, 8, 12, kP8), {20260508, 2, false}, {H(5, 8, 12, kP8), H(5, 8, 18, kP8)}},
      // The night the clock skips 02:00-03:00: the first daypart lasts five hours.
      {kBerlin, H(3, 29, 2, kCET) - 1, {20260329, 0, true}, {H(3, 29, 0, kCET), H(3, 29, 6, kCEST)}},
      {kBerlin, H(3, 29, 3, kCEST), {20260329, 0, true}, {H(3, 29, 0, kCET), H(3, 29, 6, kCEST)}},
      {kBerlin, H(3, 29, 6, kCEST), {20260329, 1, true}, {H(3, 29, 6, kCEST), H(3, 29, 12, kCEST)}},
      // The night 02:00-03:00 happens twice: seven hours, both passes in it.
      {kBerlin, H(10, 25, 2, kCEST) + 1800, {20261025, 0, true}, {H(10, 25, 0, kCEST), H(10, 25, 6, kCET)}},
      {kBerlin, H(10, 25, 2, kCET) + 1800, {20261025, 0, true}, {H(10, 25, 0, kCEST), H(10, 25, 6, kCET)}},
      // Midnight itself is skipped: the evening ends, and the next night starts, at the change.
      {kHavana, H(3, 7, 23, kCST) + 1800, {20260307, 3, true}, {H(3, 7, 18, kCST), H(3, 8, 1, kCDT)}},
      {kHavana, H(3, 8, 1, kCDT), {20260308, 0, true}, {H(3, 8, 1, kCDT), H(3, 8, 6, kCDT)}},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    SCOPED_TRACE(testing::Message() << c.zone << " " << base::time::FormatRFC3339(Time::Unix(c.t)));
    EXPECT_EQ(BucketOf(c.t), c.want);
    EXPECT_EQ(bucketRange(c.t), c.range);
  }
}

// Walking from bucket to bucket, as a fold does, must tile time: each range holds the time it was
// asked for, its start is in the same bucket, and the next range starts where it ends.
TEST(BucketTest, RangesTileTimeAcrossClockChanges) {
  struct Case {
    const char* zone;
    int64_t from;
  } cases[] = {
      {kBerlin, At(2026, 3, 27, 0, 0, 0, 0)},
      {kBerlin, At(2026, 10, 23, 0, 0, 0, 0)},
      {kHavana, At(2026, 3, 6, 0, 0, 0, 0)},
      {kHavana, At(2026, 10, 30, 0, 0, 0, 0)},
      {kPlus8, At(2026, 12, 30, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    SCOPED_TRACE(testing::Message() << c.zone << " " << base::time::FormatRFC3339(Time::Unix(c.from)));
    Range prev = bucketRange(c.from);
    for (int64_t t = c.from; t < c.from + 5 * 86400; t += 900) {
      const Range r = bucketRange(t);
      ASSERT_LE(r.start, t);
      ASSERT_LT(t, r.end);
      ASSERT_EQ(BucketOf(r.start), BucketOf(t));
      if (r != prev) {
        ASSERT_EQ(r.start, prev.end);
        prev = r;
      }
    }
  }
}

// Zones of the system's tzdata where the clock once went back across midnight, so that local
// midnight happened twice: the first occurrence starts the day, and the ranges still tile time.
TEST(BucketTest, RepeatedMidnightStartsTheDayAtItsFirstOccurrence) {
  struct Case {
    const char* zone;
    int64_t first;   // the first 00:00 of the day
    int64_t second;  // the second one
    int64_t sixAM;   // 06:00 that day
    Bucket day;
  } cases[] = {
      // 01:00 summer time back to 00:00.
      {"Europe/Paris", At(1976, 9, 26, 0, 0, 0, 7200), At(1976, 9, 26, 0, 0, 0, 3600), At(1976, 9, 26, 6, 0, 0, 3600),
       {19760926, 0, true}},
      {"Asia/Tehran", At(1978, 8, 5, 0, 0, 0, 18000), At(1978, 8, 5, 0, 0, 0, 14400), At(1978, 8, 5, 6, 0, 0, 14400),
       {19780805, 0, true}},
      // 02:00 at +10 back to 00:00 at +08 for good.
      {"Asia/Chita", At(2014, 10, 26, 0, 0, 0, 36000), At(2014, 10, 26, 0, 0, 0, 28800),
       At(2014, 10, 26, 6, 0, 0, 28800), {20141026, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) {
      GTEST_SKIP() << "no tzdata file for " << c.zone << " (install tzdata)";
    }
    ScopedZone zone(c.zone);
    for (int64_t t : {c.first, c.first + 1, c.second - 1, c.second, c.second + 1800, c.sixAM - 1}) {
      SCOPED_TRACE(t - c.first);
      EXPECT_EQ(BucketOf(t), c.day);
      EXPECT_EQ(bucketRange(t), (Range{c.first, c.sixAM}));
    }
    EXPECT_EQ(bucketRange(c.first - 1).end, c.first);
    Range prev = bucketRange(c.first - 2 * 86400);
    for (int64_t t = c.first - 2 * 86400; t < c.first + 2 * 86400; t += 600) {
      const Range r = bucketRange(t);
      ASSERT_LE(r.start, t);
      ASSERT_LT(t, r.end);
      ASSERT_EQ(BucketOf(r.start), BucketOf(t));
      if (r != prev) {
        ASSERT_EQ(r.start, prev.end);
        prev = r;
      }
    }
  }
}

TEST(BucketTest, DayCutoff) {
  struct Case {
    const char* zone;
    Time now;
    int n;
    int64_t want;
  } cases[] = {
      {kBerlin, Time::Unix(At(2026, 3, 29, 12, 0, 0, kCEST)), 14, 20260315},
      {kBerlin, Time::Unix(At(2026, 3, 29, 12, 0, 0, kCEST)), 15, 20260314},
      {kBerlin, Time::Unix(At(2026, 3, 29, 12, 0, 0, kCEST)), 0, 20260329},
      {kBerlin, Time::Unix(At(2026, 3, 29, 12, 0, 0, kCEST)), -1, 20260330},
      // Shortly after local midnight the UTC date is still yesterday's.
      {kBerlin, Time::Unix(At(2026, 3, 1, 0, 30, 0, kCET)), 0, 20260301},
      {kBerlin, Time::Unix(At(2026, 3, 1, 0, 30, 0, kCET)), 1, 20260228},
      {kBerlin, Time::Unix(At(2026, 3, 1, 0, 30, 0, kCET)), -1, 20260302},
      {kBerlin, Time::Unix(At(2026, 1, 1, 0, 10, 0, kCET)), 1, 20251231},
      {kBerlin, Time::Unix(At(2026, 1, 1, 0, 10, 0, kCET)), -365, 20270101},
      // The same wall time a day earlier was skipped by the clock; the date is still yesterday.
      {kHavana, Time::Unix(At(2026, 3, 9, 0, 30, 0, kCDT)), 1, 20260308},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    SCOPED_TRACE(testing::Message() << c.zone << " " << base::time::FormatRFC3339(c.now) << " n=" << c.n);
    EXPECT_EQ(dayCutoff(c.now, c.n), c.want);
  }
}

TEST(RulesTest, Placeholders) {
  EXPECT_EQ(placeholders(-1), "");
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
}

TEST(RulesTest, QuantileIndex) {
  struct Case {
    size_t n, p50, p95;
  } cases[] = {{1, 0, 0}, {2, 0, 1}, {3, 1, 2}, {20, 9, 18}, {100, 49, 94}, {101, 50, 95}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(quantileIndex(0.5, c.n), c.p50);
    EXPECT_EQ(quantileIndex(0.95, c.n), c.p95);
  }
}

TEST(RulesTest, Aggregate) {
  auto rows = [](std::vector<std::tuple<int64_t, double, double>> v) {
    std::vector<dailyRow> out;
    int64_t day = 20260501;
    for (auto [cnt, p50, p95] : v)
      out.push_back(dailyRow{"probe_a", "probe.icmp.rtt_ms", day++, 1, false, 7, cnt, p50, p95});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<dailyRow> rows;
    Aggregate want;
  } cases[] = {
      {"three days of twenty", rows({{20, 5, 9}, {20, 6, 8}, {20, 4, 7}}), {3, 60, true, 5, 8}},
      {"59 samples in all", rows({{20, 5, 9}, {20, 6, 8}, {19, 4, 7}}), {}},
      {"two days", rows({{500, 5, 9}, {500, 6, 8}}), {}},
      {"lower medians, sorted apart", rows({{20, 100, 40}, {20, 10, 20}, {20, 14, 30}, {20, 12, 25}}),
       {4, 80, true, 12, 25}},
      {"odd count", rows({{1, 3, 1}, {1, 1, 2}, {58, 2, 3}, {1, 5, 4}, {1, 4, 5}}), {5, 62, true, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Aggregate a = aggregate(c.rows);
    EXPECT_EQ(a.ok, c.want.ok);
    EXPECT_EQ(a.days, c.want.days);
    EXPECT_EQ(a.samples, c.want.samples);
    EXPECT_EQ(a.p50, c.want.p50);
    EXPECT_EQ(a.p95, c.want.p95);
  }
}

}  // namespace
}  // namespace quorvin::servercore::baseline
