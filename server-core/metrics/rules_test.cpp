/*
 * Checks the pure rules against hand-worked cases: series keys, the choice of a query tier by span
 * and then retention, byte-wise glob matching, nearest-rank summaries, alignment and retention
 * cuts, and the rollup tiers a sample too old for the raw tier is folded into. Most tests are
 * tables of cases run by one loop that labels each failure with its case name. Every time is a
 * fixed second, so no case depends on the clock.
 */
#include "server-core/metrics/rules.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::metrics {
namespace {

TEST(RulesTest, SeriesKeyJoinsIdentityWithUnitSeparator) {
  EXPECT_EQ(seriesKey("agent_a", "probe_1", "probe.icmp.rtt_ms", "1.1.1.1", 42),
            "agent_a\x1fprobe_1\x1fprobe.icmp.rtt_ms\x1f" "1.1.1.1\x1f" "42");
  // Fields never run into each other: moving a character across a boundary changes the key.
  EXPECT_NE(seriesKey("a", "b", "k", "", 1), seriesKey("a", "", "bk", "", 1));
  // An empty field still leaves its separator, and to_chars keeps the minus sign of a negative
  // serial.
  EXPECT_EQ(seriesKey("a", "", "k", "", -3), "a\x1f\x1fk\x1f\x1f-3");
}

TEST(RulesTest, PickTierForFollowsSpanThenRetention) {
  const int64_t now = 1714521600;
  const RetentionConfig def = kDefaultRetention;
  // Only the last field differs between these two configs; a keep of 0 makes covers true for any
  // start, so that tier always serves.
  const RetentionConfig keepDaysOnly{172800, 2592000, 63072000, 0};
  const RetentionConfig finiteDays{172800, 2592000, 63072000, 86400 * 3650};
  struct Case {
    const char* name;
    int64_t span, start;
    RetentionConfig rc;
    TierChoice want;
  };
  const Case cases[] = {
      {"two hours from now on", 7200, now - 7200, def, {"samples", true}},
      {"just over two hours", 7201, now - 7201, def, {"rollup_1m", false}},
      {"two days", 172800, now - 172800 + 3600, def, {"rollup_1m", false}},
      {"ninety days", 7776000, now - 7776000, def, {"rollup_1h", false}},
      {"longer", 7776001, now - 7776001, def, {"rollup_1d", false}},
      // One hour that starts 47.5 hours ago: less than an hour inside the raw retention.
      {"hour at 47.5h", 3600, now - 171000, def, {"rollup_1m", false}},
      {"hour at 46h", 3600, now - 165600, def, {"samples", true}},
      // A minute range 40 days back is beyond the minute tier: hours serve it.
      {"hour 40 days ago", 3600, now - 40 * 86400, def, {"rollup_1h", false}},
      {"hour 800 days ago", 3600, now - 800 * 86400, keepDaysOnly, {"rollup_1d", false}},
      {"nothing covers", 3600, now - 5000 * 86400, finiteDays, {"rollup_1d", false}},
      {"raw kept for ever", 3600, 0, {0, 0, 0, 0}, {"samples", true}},
  };
  for (const Case& c : cases) EXPECT_EQ(pickTierFor(c.span, c.start, now, c.rc), c.want) << c.name;
}

TEST(RulesTest, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // "*c" against "abcabc" makes the matcher back up after the first c and let the star take more
  // bytes; in "a*a" against "a" the star comes after the only a, leaving nothing for the final a.
  const Case cases[] = {
      {"host", "host", true},   {"host", "hostA", false},  {"host", "hos", false},
      {"", "", true},           {"", "x", false},          {"*", "", true},
      {"*", "anything", true},  {"eth*", "eth0", true},    {"eth*", "eth", true},
      {"eth*", "wlan0", false}, {"eth?", "eth0", true},    {"eth?", "eth", false},
      {"eth?", "eth10", false}, {"?", "", false},          {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false}, {"*c", "abcabc", true},  {"a*a", "a", false},
      {"a?c", "a*c", true},     {"a*", "a*", true},        {"**x", "yx", true},
      {"disk:*", "disk:/", true}, {"?\xc3\xa9", "x\xc3\xa9", true},
      {"\xc3?", "\xc3\xa9", true},  // bytes, not characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << '"' << c.pattern << "\" vs \"" << c.text << '"';
  }
}

TEST(RulesTest, SummaryNearestRankAndLatestNonzero) {
  // 20 values 1..20 in shuffled order: the 95th percentile is the 19th smallest.
  std::vector<TimedValue> twenty;
  // Since 7 and 20 share no factor, i * 7 % 20 + 1 gives each of 1..20 once; rank ceil(19) - 1 =
  // 18 picks 19, the sum 210 over 20 gives 10.5, and the largest stamp is 119.
  for (int i = 0; i < 20; ++i) twenty.push_back({100 + i, static_cast<double>((i * 7) % 20 + 1)});
  KindSummary s = summarizeValues(twenty);
  EXPECT_EQ(s.Count, 20);
  EXPECT_EQ(s.P95, 19);
  EXPECT_EQ(s.Avg, 10.5);
  EXPECT_EQ(s.Latest->TS.UnixSec(), 119);

  struct Case {
    const char* name;
    std::vector<TimedValue> list;
    double p95;
    std::optional<int64_t> nonzeroAt;
    int64_t latestAt;
  };
  const Case cases[] = {
      {"one sample", {{5, 3.5}}, 3.5, 5, 5},
      {"small values count as zero", {{1, 2}, {2, 0.4}, {3, -0.3}}, 2, 1, 3},
      {"half rounds away from zero", {{1, 0}, {2, 0.5}, {3, 0}}, 0.5, 2, 3},
      {"negative half too", {{1, -0.5}, {2, 0.49}}, 0.49, 1, 2},
      {"all zero", {{1, 0}, {2, 0}}, 0, std::nullopt, 2},
      {"ties take the first in list order", {{9, 1}, {9, 2}}, 2, 9, 9},
      {"100 values", {}, 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TimedValue> list = c.list;
    double p95 = c.p95;
    std::optional<int64_t> nonzeroAt = c.nonzeroAt;
    int64_t latestAt = c.latestAt;
    if (list.empty()) {  // 1..100: rank ceil(95) - 1 is the 95th smallest
      // The list runs from newest to oldest, so the latest must come from the scan and not from
      // the list's end.
      for (int i = 100; i >= 1; --i) list.push_back({i, static_cast<double>(i)});
      p95 = 95;
      nonzeroAt = 100;
      latestAt = 100;
    }
    KindSummary got = summarizeValues(list);
    EXPECT_EQ(got.P95, p95);
    EXPECT_EQ(got.Latest->TS.UnixSec(), latestAt);
    if (nonzeroAt) {
      ASSERT_TRUE(got.LatestNonzero);
      EXPECT_EQ(got.LatestNonzero->TS.UnixSec(), *nonzeroAt);
    } else {
      EXPECT_FALSE(got.LatestNonzero);
    }
  }
  EXPECT_EQ(summarizeValues({{{1, 9}, {1, 8}}}).Latest->Value, 9);
  // std::round keeps NaN, and NaN compares unequal to 0.
  EXPECT_TRUE(countsAsNonzero(std::nan("")));

  // An empty list: count 0 and four nulls.
  EXPECT_EQ(*json::Marshal(summarizeValues({})),
            R"({"latest":null,"latest_nonzero":null,"p95":null,"avg":null,"count":0})");
}

TEST(RulesTest, AlignmentAndRetentionCuts) {
  EXPECT_EQ(alignDown(125, 60), 120);
  EXPECT_EQ(alignDown(120, 60), 120);
  // Integer division truncates -1 / 60 to 0 with remainder -1, so alignDown steps the quotient
  // down to -1.
  EXPECT_EQ(alignDown(-1, 60), -60);
  EXPECT_EQ(alignUp(121, 60), 180);
  EXPECT_EQ(alignUp(120, 60), 120);
  EXPECT_EQ(minNonZero(0, 5), 5);
  EXPECT_EQ(minNonZero(7, 5), 5);
  EXPECT_EQ(minNonZero(0, 0), 0);
  // Each source tier is cut on a boundary of the tier built from it; day rows exactly.
  const int64_t now = 1714521600 + 5 * 3600 + 17 * 60 + 42;
  EXPECT_EQ(retentionCut(0, 172800, now), alignDown(now - 172800, 60));
  EXPECT_EQ(retentionCut(1, 2592000, now), alignDown(now - 2592000, 3600));
  EXPECT_EQ(retentionCut(2, 63072000, now), alignDown(now - 63072000, 86400));
  // Tier 3 is past the rollup tiers, so the day rows are cut at now - keep without alignment.
  EXPECT_EQ(retentionCut(3, 1000, now), now - 1000);
}

TEST(RulesTest, FoldTiersAreThoseWhoseRetentionStillHoldsTheBucket) {
  // 2024-05-01 12:00:00 UTC.
  const int64_t now = 1714521600 + 12 * 3600;
  const int64_t day = 86400;
  const RetentionConfig def = kDefaultRetention;
  const RetentionConfig finiteDays{172800, 2592000, 63072000, 800 * day};
  // Retention cuts the minute rows on an hour boundary and the hour rows on a day boundary.
  const int64_t minuteCut = alignDown(now - 2592000, 3600);
  const int64_t hourCut = alignDown(now - 63072000, day);
  struct Case {
    const char* name;
    int64_t t;
    RetentionConfig rc;
    FoldTiers want;  // 1m, 1h, 1d
  };
  const Case cases[] = {
      {"four days old", now - 4 * day, def, {true, true, true}},
      {"the first second the minute rows keep", minuteCut, def, {true, true, true}},
      {"the last second they have cut", minuteCut - 1, def, {false, true, true}},
      {"forty days old", now - 40 * day, def, {false, true, true}},
      {"the first second the hour rows keep", hourCut, def, {false, true, true}},
      {"the last second they have cut", hourCut - 1, def, {false, false, true}},
      {"three years old, days kept for ever", now - 3 * 365 * day, def, {false, false, true}},
      {"three years old, days kept 800 days", now - 3 * 365 * day, finiteDays, {false, false, false}},
      {"day row starting at the day cut", alignUp(now - 800 * day, day), finiteDays, {false, false, true}},
      {"day row starting before it", alignDown(now - 800 * day, day), finiteDays, {false, false, false}},
      {"every tier kept for ever", 0, RetentionConfig{}, {true, true, true}},
      // Only buckets that have ended take a sample; the day of now has not.
      {"four hours old, of the current day", now - 4 * 3600, def, {true, true, false}},
      {"the last second of the hour ending at now", now - 1, def, {true, true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(foldTiers(c.rc, c.t, now), c.want) << c.name;
    EXPECT_EQ(anyTier(foldTiers(c.rc, c.t, now)), c.want != FoldTiers{}) << c.name;
  }
  // Half past twelve: the hour of twelve is still open, its minutes up to now have ended.
  const int64_t half = now + 1800;
  // At 12:30 the minute bucket of 12:10:30 ended at 12:11, while the hour bucket of 12:00 runs
  // until 13:00.
  EXPECT_EQ(foldTiers(def, now + 600 + 30, half), (FoldTiers{true, false, false}));
  EXPECT_EQ(foldTiers(def, half - 1, half), (FoldTiers{true, false, false}));
  // The minute of 12:30 itself ends at 12:31, so no tier takes a sample stamped at now.
  EXPECT_EQ(foldTiers(def, half, half), (FoldTiers{false, false, false}));
}

}  // namespace
}  // namespace quorvin::servercore::metrics
