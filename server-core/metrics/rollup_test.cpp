#include <gtest/gtest.h>

#include "server-core/metrics/fixture_test.h"
#include "server-core/metrics/store.h"

namespace quorvin::servercore::metrics {
namespace {

// Samples of value 1 at :15 and :45 of every minute in [from, to).
std::vector<Metric> Every30s(const std::string& target, int64_t from, int64_t to) {
  std::vector<Metric> out;
  for (int64_t m = from; m < to; m += kMin) {
    for (int64_t s : {15, 45}) {
      Metric x;
      x.TS = base::time::Time::Unix(m + s);
      x.Kind = "probe.icmp.rtt_ms";
      x.Target = target;
      x.Value = 1;
      out.push_back(x);
    }
  }
  return out;
}

TEST_F(MetricsTest, LateSampleIsCarriedUpThroughEveryTier) {
  const int64_t h9 = kDay + 9 * kHour, h10 = kDay + 10 * kHour, h11 = kDay + 11 * kHour;
  now_ = h11 + 5 * kMin + 10;
  std::vector<Metric> packet = Every30s("t", h9, h11);
  SeriesIDs ids = Ingest(packet);
  const int64_t id = IdOf(ids, packet[0]);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Cursor("1m", id), h11 + 5 * kMin);
  EXPECT_EQ(Cursor("1h", id), h11);
  EXPECT_EQ(Cursor("1d", id), kDay);
  EXPECT_EQ(Row("rollup_1m", id, h10), (Bucket{2, 2, 1, 1}));
  EXPECT_EQ(Row("rollup_1h", id, h10), (Bucket{120, 120, 1, 1}));
  EXPECT_FALSE(Row("rollup_1d", id, kDay));  // the day is not complete

  // A sample at 10:00:30 arrives while the minute cursor stands at 10:05:00.
  SetCursor("1m", id, h10 + 5 * kMin);
  now_ = h11 + 6 * kMin;
  Metric late = packet[0];
  late.TS = base::time::Time::Unix(h10 + 30);
  late.Value = 100;
  Ingest({late});
  EXPECT_EQ(Cursor("1m", id), h10 + 30);
  now_ = h11 + 7 * kMin;
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1m", id, h10), (Bucket{3, 102, 1, 100}));
  EXPECT_EQ(Row("rollup_1h", id, h10), (Bucket{121, 220, 1, 100}));
  EXPECT_EQ(Cursor("1m", id), h11 + 7 * kMin);
  EXPECT_EQ(Cursor("1h", id), h11);
  EXPECT_EQ(Cursor("1d", id), kDay);  // not later than that day's start: left alone

  // An older hour is reached only through the hour cursor's rewind (a pass re-reads just the
  // previous hour by itself), and the day cursor moves back when it lies later.
  SetCursor("1d", id, kDay + 86400);
  late.TS = base::time::Time::Unix(h9 + 10 * kMin + 30);
  now_ = h11 + 8 * kMin;
  Ingest({late});
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1h", id, h9), (Bucket{121, 220, 1, 100}));
  EXPECT_EQ(Cursor("1h", id), h11);
  EXPECT_EQ(Cursor("1d", id), kDay);
}

TEST_F(MetricsTest, UnchangedRecomputeRewindsNothing) {
  const int64_t h11 = kDay + 11 * kHour;
  struct Case {
    const char* name;
    bool lateSample;  // 11:04:30, within 120 s of the minute cursor
    int64_t wantHourCursor;
  };
  const Case cases[] = {
      {"unchanged", false, h11 + kHour},
      {"changed minute", true, h11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = h11 + 5 * kMin + 10;
    std::vector<Metric> packet = Every30s(c.name, h11, h11 + 5 * kMin);
    SeriesIDs ids = Ingest(packet);
    const int64_t id = IdOf(ids, packet[0]);
    ASSERT_FALSE(store_->Rollup(ctx_));
    ASSERT_EQ(Cursor("1m", id), h11 + 5 * kMin);
    SetCursor("1h", id, h11 + kHour);  // any rewind would show as a move back to 11:00
    now_ = h11 + 5 * kMin + 50;
    if (c.lateSample) {
      Metric late = packet[0];
      late.TS = base::time::Time::Unix(h11 + 4 * kMin + 30);
      Ingest({late});
      ASSERT_EQ(Cursor("1m", id), h11 + 5 * kMin);
    }
    ASSERT_FALSE(store_->Rollup(ctx_));
    EXPECT_EQ(Cursor("1h", id), c.wantHourCursor);
  }
}

TEST_F(MetricsTest, IdleSeriesWritesItsCursorAtMostHourly) {
  Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, "agent_a", "site_default", {{M("idle", "", 1, now_)}});
  ASSERT_TRUE(ids);
  const int64_t id = ids->begin()->second;
  const int64_t h12 = kDay + 12 * kHour;
  struct Step {
    int64_t now;
    int64_t want;
  };
  const Step steps[] = {
      {h12 + 30, h12},              // first pass: far more than an hour after 0
      {h12 + 59 * kMin + 30, h12},  // boundary 12:59 is less than an hour on
      {h12 + kHour + 10, h12 + kHour},
  };
  for (const Step& s : steps) {
    now_ = s.now;
    ASSERT_FALSE(store_->Rollup(ctx_));
    EXPECT_EQ(Cursor("1m", id), s.want);
  }
}

TEST_F(MetricsTest, SamplesBeyondTheRetentionHorizonNeverShrinkABucket) {
  // A complete minute from three days ago, whose raw samples retention has already removed.
  Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, "agent_a", "site_default", {{M("k", "", 1, now_)}});
  ASSERT_TRUE(ids);
  const int64_t id = ids->begin()->second;
  const int64_t old = alignDown(now_ - 3 * 86400, kMin);
  PutRow("rollup_1m", id, old, {60, 60, 1, 1});
  SetCursor("1m", id, alignDown(now_, kMin));

  // At the door: added to the minute row, not stored raw, no cursor moves.
  Ingest({M("k", "", 5, old + 30)});
  EXPECT_EQ(store_->Dropped().TooOld, 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples"), 0);
  EXPECT_EQ(Row("rollup_1m", id, old), (Bucket{61, 65, 1, 5}));
  EXPECT_EQ(Cursor("1m", id), alignDown(now_, kMin));

  // Even a sample written past the door with the cursor moved back leaves the bucket whole.
  Exec("INSERT INTO samples(series_id, ts, value) VALUES(?, ?, 5)", {id, old + 30});
  SetCursor("1m", id, old);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1m", id, old), (Bucket{61, 65, 1, 5}));
}

TEST_F(MetricsTest, BucketWithinRetentionFollowsItsSourceEvenDownward) {
  // A stale minute left by some interrupted work: larger than what its samples say.
  const int64_t m = alignDown(now_ - 600, kMin);
  SeriesIDs ids = Ingest({M("k", "", 1, m + 10), M("k", "", 3, m + 20)});
  const int64_t id = ids.begin()->second;
  PutRow("rollup_1m", id, m, {5, 20, 1, 9});
  SetCursor("1m", id, m);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1m", id, m), (Bucket{2, 4, 1, 3}));
  EXPECT_EQ(Row("rollup_1h", id, alignDown(m, kHour)), (Bucket{2, 4, 1, 3}));
}

TEST_F(MetricsTest, RetentionDeletesPerTierAndKeepsTierZeroForEver) {
  now_ = kDay + 12 * kHour + 17;
  const int64_t now = now_;
  Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, "agent_a", "site_default", {{M("k", "", 1, now)}});
  ASSERT_TRUE(ids);
  const int64_t id = ids->begin()->second;
  const int64_t rawCut = alignDown(now - 172800, kMin);
  for (int64_t ts : {rawCut - 120, rawCut - 3, rawCut, rawCut + 7, now - 10})
    Exec("INSERT INTO samples(series_id, ts, value) VALUES(?, ?, 1)", {id, ts});
  const int64_t minuteCut = alignDown(now - 2592000, kHour);
  PutRow("rollup_1m", id, minuteCut - kMin, {1, 1, 1, 1});
  PutRow("rollup_1m", id, minuteCut, {1, 1, 1, 1});
  PutRow("rollup_1h", id, alignDown(now - 63072000, 86400) - kHour, {1, 1, 1, 1});
  PutRow("rollup_1h", id, alignDown(now - 63072000, 86400), {1, 1, 1, 1});
  PutRow("rollup_1d", id, kDay - 5000 * 86400, {1, 1, 1, 1});

  ASSERT_FALSE(store_->Retention(ctx_, kDefaultRetention));
  // Samples older than 48 hours go, except those of the minute the horizon falls in.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE ts < ?", {now - 172800}), 2);
  EXPECT_EQ(QueryInt("SELECT MIN(ts) FROM all_samples"), rawCut);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1m"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1h"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1d"), 1);  // 0 keeps day rows for ever

  RetentionConfig finite = kDefaultRetention;
  finite.D1Seconds = 400 * 86400;
  ASSERT_FALSE(store_->Retention(ctx_, finite));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1d"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM series"), 1);  // series rows stay
}

}  // namespace
}  // namespace quorvin::servercore::metrics
