#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server-core/metrics/fixture_test.h"
#include "server-core/metrics/store.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t h10 = kDay + 10 * kHour;

class PurgeTest : public MetricsTest {
 protected:
  // One series with the given samples (offsets from 10:00 of kDay), rolled up on the next day.
  int64_t Series(const std::string& target, const std::vector<std::pair<int64_t, double>>& samples) {
    now_ = kDay + 86400 + kHour;
    std::vector<Metric> packet;
    for (auto [off, v] : samples) packet.push_back(M("probe.icmp.rtt_ms", target, v, h10 + off));
    SeriesIDs ids = Ingest(packet);
    EXPECT_FALSE(store_->Rollup(ctx_));
    return IdOf(ids, packet[0]);
  }
  // Every row of the series per table: samples, 1m, 1h, 1d.
  std::vector<int64_t> Rows(int64_t id) {
    std::vector<int64_t> out;
    for (const char* t : {"all_samples", "rollup_1m", "rollup_1h", "rollup_1d"})
      out.push_back(QueryInt(std::string("SELECT COUNT(*) FROM ") + t + " WHERE series_id = ?", {id}));
    return out;
  }
};

// Value 1 at :15 and 2 at :45 of every minute from 10:00 to 10:59.
std::vector<std::pair<int64_t, double>> HourOfSamples() {
  std::vector<std::pair<int64_t, double>> out;
  for (int64_t m = 0; m < 60; ++m) {
    out.push_back({m * kMin + 15, 1});
    out.push_back({m * kMin + 45, 2});
  }
  return out;
}

TEST_F(PurgeTest, PurgeRangeDeletesOverlappingBucketsWholeAndRebuildsThemFromWhatRemains) {
  const int64_t id = Series("t", HourOfSamples());
  ASSERT_EQ(Row("rollup_1h", id, h10), (Bucket{120, 180, 1, 2}));
  ASSERT_EQ(Row("rollup_1d", id, kDay), (Bucket{120, 180, 1, 2}));

  const int64_t from = h10 + 20 * kMin + 30, to = h10 + 40 * kMin;
  RangeCounts preview;
  ASSERT_FALSE(store_->CountRange(ctx_, {{id}}, from, to, preview));
  PurgeCounts pc;
  ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, from, to, pc));
  // The minute, the hour and the day that overlap the range are rewritten, not deleted.
  EXPECT_EQ(pc, (PurgeCounts{39, 19, 0}));
  EXPECT_EQ(preview, (RangeCounts{39, 19, 0, 0}));

  // 10:20:45 and the minutes 10:21 to 10:39 are gone. The minute, the hour and the day that
  // overlap the range were deleted whole and rebuilt from what remains (10:20 keeps 10:20:15);
  // the cursors stand where the next pass checks them again.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE ts >= ? AND ts < ?", {from, to}), 0);
  EXPECT_EQ(Row("rollup_1m", id, h10 + 20 * kMin), (Bucket{1, 1, 1, 1}));
  EXPECT_FALSE(Row("rollup_1m", id, h10 + 21 * kMin));
  EXPECT_FALSE(Row("rollup_1m", id, h10 + 39 * kMin));
  EXPECT_TRUE(Row("rollup_1m", id, h10 + 40 * kMin));
  EXPECT_EQ(Row("rollup_1h", id, h10), (Bucket{81, 121, 1, 2}));
  EXPECT_EQ(Row("rollup_1d", id, kDay), (Bucket{81, 121, 1, 2}));
  EXPECT_EQ(Cursor("1m", id), h10 + 20 * kMin);
  EXPECT_EQ(Cursor("1h", id), h10);
  EXPECT_EQ(Cursor("1d", id), kDay);

  // The next pass finds the same values and moves the cursors forward again.
  const std::string purged = Tiers(id);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Tiers(id), purged);
  EXPECT_EQ(Cursor("1d", id), kDay + 86400);
}

TEST_F(PurgeTest, RetentionRightAfterAPurgeLosesNothingOutsideTheRange) {
  const int64_t id = Series("t", HourOfSamples());
  PurgeCounts pc;
  ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, h10 + 20 * kMin + 30, h10 + 40 * kMin, pc));
  // Retention takes every raw sample before any rollup pass has run.
  ASSERT_FALSE(store_->Retention(ctx_, {now_ - (h10 + kHour), 0, 0, 0}));
  ASSERT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE series_id = ?", {id}), 0);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1m", id, h10 + 20 * kMin), (Bucket{1, 1, 1, 1}));
  EXPECT_EQ(Row("rollup_1h", id, h10), (Bucket{81, 121, 1, 2}));
  EXPECT_EQ(Row("rollup_1d", id, kDay), (Bucket{81, 121, 1, 2}));
}

TEST_F(PurgeTest, PurgeRangeKeepsBucketsWhoseFinerTierHasExpired) {
  // Ten days back only minute, hour and day rows remain: no raw samples to rebuild a minute from.
  const int64_t day = kDay - 10 * 86400, hour = day + 10 * kHour;
  Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, "agent_a", "site_default", {{M("k", "", 1, now_)}});
  ASSERT_TRUE(ids);
  const int64_t id = ids->begin()->second;
  for (int64_t m = 0; m < 60; ++m) PutRow("rollup_1m", id, hour + m * kMin, {2, 3, 1, 2});
  PutRow("rollup_1h", id, hour, {120, 180, 1, 2});
  PutRow("rollup_1d", id, day, {120, 180, 1, 2});
  for (const char* res : {"1m", "1h", "1d"}) SetCursor(res, id, alignDown(now_, 86400));

  const int64_t from = hour + 20 * kMin + 30, to = hour + 40 * kMin;
  RangeCounts preview;
  ASSERT_FALSE(store_->CountRange(ctx_, {{id}}, from, to, preview));
  PurgeCounts pc;
  ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, from, to, pc));
  EXPECT_EQ(pc, (PurgeCounts{0, 19, 0}));
  EXPECT_EQ(preview, (RangeCounts{0, 19, 0, 0}));
  // The minute that only overlaps the range is kept whole (its first half lies outside and
  // nothing finer could rebuild it); the hour and the day are rebuilt from the minutes.
  EXPECT_EQ(Row("rollup_1m", id, hour + 20 * kMin), (Bucket{2, 3, 1, 2}));
  EXPECT_EQ(Row("rollup_1h", id, hour), (Bucket{82, 123, 1, 2}));
  EXPECT_EQ(Row("rollup_1d", id, day), (Bucket{82, 123, 1, 2}));
  const std::string purged = Tiers(id);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Tiers(id), purged);

  // With the minutes gone as well, the hour cannot be rebuilt and is kept; the day is rebuilt
  // from the hour.
  Exec("DELETE FROM rollup_1m WHERE series_id = ?", {id});
  ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, hour + 5 * kMin, hour + 6 * kMin, pc));
  EXPECT_EQ(pc, (PurgeCounts{0, 0, 0}));
  EXPECT_EQ(Row("rollup_1h", id, hour), (Bucket{82, 123, 1, 2}));
  EXPECT_EQ(Row("rollup_1d", id, day), (Bucket{82, 123, 1, 2}));
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1h", id, hour), (Bucket{82, 123, 1, 2}));
  EXPECT_EQ(Row("rollup_1d", id, day), (Bucket{82, 123, 1, 2}));
}

TEST_F(PurgeTest, CountRangeMatchesWhatPurgeRangeDeletes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, double>> samples;
    int64_t from, to;  // offsets from 10:00
    RangeCounts want;
  };
  const std::vector<std::pair<int64_t, double>> at45 = [] {
    std::vector<std::pair<int64_t, double>> v;
    for (int64_t m = 0; m < 60; ++m) v.push_back({m * kMin + 45, 1});
    return v;
  }();
  const Case cases[] = {
      // Buckets that keep something outside the range are rewritten, not deleted.
      {"part of a minute to a minute boundary", HourOfSamples(), 20 * kMin + 30, 40 * kMin, {39, 19, 0, 0}},
      {"a minute emptied inside", at45, 20 * kMin + 30, 20 * kMin + 50, {1, 1, 0, 0}},
      {"the only sample", {{20 * kMin + 45, 5}}, 20 * kMin + 30, 20 * kMin + 50, {1, 1, 1, 1}},
      {"a whole hour", HourOfSamples(), 0, kHour, {120, 60, 1, 1}},
      {"across the hour's end", HourOfSamples(), 50 * kMin, kHour + 10, {20, 10, 0, 0}},
      {"from equals to", HourOfSamples(), 600, 600, {}},
      // Only the day overlaps, and it holds nothing of the range: nothing goes.
      {"before any data", HourOfSamples(), -5 * kHour, -kHour, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Series(c.name, c.samples);
    const std::vector<int64_t> before = Rows(id);
    RangeCounts preview;
    ASSERT_FALSE(store_->CountRange(ctx_, {{id}}, h10 + c.from, h10 + c.to, preview));
    PurgeCounts pc;
    ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, h10 + c.from, h10 + c.to, pc));
    const std::vector<int64_t> after = Rows(id);
    EXPECT_EQ(preview, c.want);
    EXPECT_EQ(pc, (PurgeCounts{c.want.Samples, c.want.Rollups(), 0}));
    EXPECT_EQ((std::vector<int64_t>{before[0] - after[0], before[1] - after[1], before[2] - after[2],
                                    before[3] - after[3]}),
              (std::vector<int64_t>{c.want.Samples, c.want.Rollup1m, c.want.Rollup1h, c.want.Rollup1d}));
    // Every tier adds up to the samples that remain, and the next pass changes nothing.
    const std::string purged = Tiers(id);
    ASSERT_FALSE(store_->Rollup(ctx_));
    EXPECT_EQ(Tiers(id), purged);
    const int64_t remaining = after[0];
    for (const char* t : {"rollup_1m", "rollup_1h", "rollup_1d"}) {
      EXPECT_EQ(QueryInt(std::string("SELECT COALESCE(SUM(cnt), 0) FROM ") + t + " WHERE series_id = ?", {id}),
                remaining)
          << t;
    }
  }
}

TEST_F(PurgeTest, PurgeRangeReplacesOrDropsTheCachedLatestValue) {
  now_ = h10 + kHour;
  SeriesIDs ids = Ingest({M("a", "", 1, h10), M("a", "", 2, h10 + 30), M("b", "", 3, h10 + 30)});
  std::vector<int64_t> both;
  for (auto& [key, id] : ids) both.push_back(id);
  PurgeCounts pc;
  ASSERT_FALSE(store_->PurgeRange(ctx_, both, h10 + 10, h10 + 60, pc));
  Result<std::vector<Point>> snap = store_->LatestSnapshot(ctx_, "agent_a", 0);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 1u);  // b has no sample left
  EXPECT_EQ(snap->front().Kind, "a");
  EXPECT_EQ(snap->front().TS.UnixSec(), h10);
}

TEST_F(PurgeTest, PurgeSeriesAndAgentsEvictEverything) {
  const int64_t id = Series("t", HourOfSamples());
  SeriesIDs other = Ingest({M("host.cpu.pct", "host", 1, now_)}, "agent_b");
  SetCursor("1m", id, now_);

  RangeCounts all;
  ASSERT_FALSE(store_->CountRange(ctx_, {{id, int64_t{999}}}, 0, 0, all));
  EXPECT_EQ(all, (RangeCounts{120, 60, 1, 1}));
  Result<int64_t> n = store_->PurgeAgent(ctx_, "agent_a");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Rows(id), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_state WHERE series_id = ?", {id}), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM series"), 1);

  // The caches forget it: the same identity registers anew, the snapshot is empty.
  Result<std::vector<Point>> snap = store_->LatestSnapshot(ctx_, "agent_a", 0);
  ASSERT_TRUE(snap);
  EXPECT_THAT(*snap, IsEmpty());
  Result<SeriesIDs> again = store_->EnsureSeries(ctx_, "agent_a", "site_default", {{M("probe.icmp.rtt_ms", "t", 1, now_)}});
  ASSERT_TRUE(again);
  EXPECT_NE(again->begin()->second, id);

  // Ids without a row are skipped; the counts say what went.
  PurgeCounts pc;
  ASSERT_FALSE(store_->PurgeSeriesIDs(ctx_, {{id, other.begin()->second}}, pc));
  EXPECT_EQ(pc, (PurgeCounts{1, 0, 1}));
  ASSERT_FALSE(store_->PurgeSeriesIDs(ctx_, {}, pc));
  EXPECT_EQ(pc, (PurgeCounts{}));
}

TEST_F(PurgeTest, ResolveAndInventory) {
  now_ = kDay + 12 * kHour;
  Ingest({M("k", "x", 1, now_ - 100, "p1", 1), M("k", "x", 2, now_ - 50, "p1", 2), M("k", "y", 3, now_, "p1", 1)});
  Ingest({M("host.cpu.pct", "host", 1, now_)}, "agent_0");
  Result<std::vector<int64_t>> ids = store_->ResolveSeriesIDs(ctx_, "site_default", "agent_a", "p1", "k", "x");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);

  // A day row from long ago widens the range and gives the estimate.
  PutRow("rollup_1d", (*ids)[0], kDay - 3 * 86400, {1000, 1, 1, 1});
  PutRow("rollup_1d", (*ids)[1], kDay + 86400, {0, 0, 0, 0});
  Result<std::vector<InventoryEntry>> inv = store_->CleanupInventory(ctx_, "site_default");
  ASSERT_TRUE(inv) << inv.error().text();
  std::vector<std::string> order;
  for (const InventoryEntry& e : *inv) order.push_back(e.AgentID + "/" + e.Target);
  EXPECT_THAT(order, ElementsAre("agent_0/host", "agent_a/x", "agent_a/x", "agent_a/y"));
  const InventoryEntry& first = (*inv)[1];
  EXPECT_EQ(first.Earliest, kDay - 3 * 86400);
  EXPECT_EQ(first.Latest, now_ - 100);
  EXPECT_EQ(first.EstSamples, 1000);
  const InventoryEntry& second = (*inv)[2];
  EXPECT_EQ(second.Earliest, now_ - 50);
  EXPECT_EQ(second.Latest, kDay + 2 * 86400);  // the day row's end is later than the sample
  EXPECT_EQ(second.EstSamples, 1);             // no rollup counts: the exact sample count
  EXPECT_EQ(*json::Marshal((*inv)[3]),
            "{\"series_id\":" + std::to_string((*inv)[3].SeriesID) +
                R"(,"agent_id":"agent_a","monitor_id":"p1","kind":"k","target":"y","layer":"internet","unit":"ms",)"
                R"("earliest_ts":)" + std::to_string(now_) + R"(,"latest_ts":)" + std::to_string(now_) +
                R"(,"est_samples":1})");
}


// Random workloads: samples fresh and late, rollup passes, retention, and range purges over
// random ranges whose ends fall on and beside bucket edges. Before each purge the count of the
// same range must equal what the purge reports and what is actually gone from each table.
TEST_F(PurgeTest, CountEqualsPurgeOverRandomRanges) {
  // Short retention, so that purges meet buckets whose finer tier has expired.
  const RetentionConfig rc{2 * 86400, 4 * 86400, 9 * 86400, 0};
  store_->SetRetention(rc);
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    now_ = kDay + 12 * kHour;
    std::vector<int64_t> ids;
    const std::string prefix = "s" + std::to_string(seed) + "_";
    auto tableRows = [&](const char* table, const std::vector<int64_t>& which) {
      int64_t n = 0;
      for (int64_t id : which)
        n += QueryInt(std::string("SELECT COUNT(*) FROM ") + table + " WHERE series_id = ?", {id});
      return n;
    };
    auto edge = [&](int64_t t) {
      const int64_t widths[] = {1, 60, 3600, 86400};
      const int64_t nudges[] = {0, 0, 1, -1, 30, -30};
      return alignDown(t, widths[pick(0, 3)]) + nudges[pick(0, 5)];
    };
    for (int step = 0; step < 80; ++step) {
      switch (pick(0, 5)) {
        case 0:
        case 1: {  // a packet per series: mostly recent, some up to ten days late
          for (int k = 0; k < 3; ++k) {
            std::vector<Metric> packet;
            const int64_t span = pick(0, 1) ? 3 * kHour : 6 * 86400;
            for (int n = 0; n < 150; ++n)
              packet.push_back(M("k", prefix + std::to_string(k), double(pick(0, 100)), now_ - pick(0, span)));
            SeriesIDs got = Ingest(packet);
            for (auto& [key, id] : got)
              if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
          }
          break;
        }
        case 2:
          now_ += pick(60, 8 * kHour);
          ASSERT_FALSE(store_->Rollup(ctx_));
          break;
        case 3:
          ASSERT_FALSE(store_->Retention(ctx_, rc));
          break;
        default: {
          if (ids.empty()) break;
          std::vector<int64_t> which;
          for (int64_t id : ids)
            if (pick(0, 2) != 0) which.push_back(id);
          const int64_t from = edge(now_ - pick(0, 7 * 86400));
          const int64_t lengths[] = {1, 59, 60, 61, 3599, 3600, 3601, 86400, pick(1, 3 * 86400)};
          const int64_t to = pick(0, 1) ? edge(from + lengths[pick(0, 8)]) : from + lengths[pick(0, 8)];
          SCOPED_TRACE(testing::Message() << "step " << step << " range [" << from << ", " << to << ")");
          const char* tables[] = {"all_samples", "rollup_1m", "rollup_1h", "rollup_1d"};
          std::vector<int64_t> before;
          for (const char* t : tables) before.push_back(tableRows(t, which));
          RangeCounts preview;
          ASSERT_FALSE(store_->CountRange(ctx_, which, from, to, preview));
          PurgeCounts pc;
          ASSERT_FALSE(store_->PurgeRange(ctx_, which, from, to, pc));
          std::vector<int64_t> gone;
          for (size_t i = 0; i < std::size(tables); ++i) gone.push_back(before[i] - tableRows(tables[i], which));
          EXPECT_EQ(gone, (std::vector<int64_t>{preview.Samples, preview.Rollup1m, preview.Rollup1h, preview.Rollup1d}));
          EXPECT_EQ(pc, (PurgeCounts{preview.Samples, preview.Rollups(), 0}));
          if (HasFailure()) return;
        }
      }
    }
  }
}

// Random workloads of fresh samples, late ones of every age (behind the minute cursor, folded
// into minute, hour and day rows, into hour and day rows only, into day rows only), passes,
// retention and range purges; now and then a pass and retention settle the tiers, and every row
// of every tier is compared with a count from scratch of the samples sent and not purged. A row
// a purge only overlapped while its finer tier held less than it counted cannot know what the
// range held of it: it must still count every sample outside the range, and at most those the
// purge took besides.
TEST_F(PurgeTest, EveryTierMatchesACountFromScratchThroughFoldsAndRangePurges) {
  const RetentionConfig rc{2 * kHour, 86400, 10 * 86400, 0};
  store_->SetRetention(rc);
  struct Tier {
    const char* table;
    const char* finer;  // a query of what the finer tier counts of [?2, ?3)
    int64_t width;
  };
  const Tier tiers[] = {
      {"rollup_1m", "SELECT COUNT(*) FROM all_samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3", 60},
      {"rollup_1h", "SELECT COALESCE(SUM(cnt), 0) FROM rollup_1m WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3", 3600},
      {"rollup_1d", "SELECT COALESCE(SUM(cnt), 0) FROM rollup_1h WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3", 86400},
  };
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    now_ = kDay + 40 * 86400 + 12 * kHour;
    const std::vector<std::string> targets = {"f" + std::to_string(seed) + "a", "f" + std::to_string(seed) + "b"};
    // By series: the samples sent and kept, and those purged since.
    std::map<int64_t, std::map<int64_t, double>> kept, purged;
    std::set<std::pair<std::string, int64_t>> used;  // every second once: no repeats to reason about
    std::set<int64_t> ids;
    std::set<std::tuple<size_t, int64_t, int64_t>> inexact;  // tier, series, bucket
    // An age near one of the edges that decide where a sample goes: the minute cursor, the raw
    // tier's retention, the minute rows', the hour rows'; or far back, where only days are kept.
    auto age = [&] {
      const int64_t focal[] = {5 * kMin, 2 * kHour, 86400, 10 * 86400, 20 * 86400};
      const int64_t spread[] = {5 * kMin, kHour, 12 * kHour, 86400, 5 * 86400};
      const int64_t k = pick(0, 4);
      return std::max<int64_t>(0, focal[k] + pick(-spread[k], spread[k]));
    };
    // Half the time, somewhere within an hour of a sample kept, where rows to fold into and to
    // purge from are.
    auto near = [&] {
      if (pick(0, 1) == 0 || kept.empty()) return now_ - age();
      const auto& samples = std::next(kept.begin(), pick(0, int64_t(kept.size()) - 1))->second;
      if (samples.empty()) return now_ - age();
      return std::min<int64_t>(now_, std::next(samples.begin(), pick(0, int64_t(samples.size()) - 1))->first +
                                         pick(-kHour, kHour));
    };
    // n samples a series at most `within` seconds before `newest`.
    auto send = [&](int64_t newest, int64_t within, int n) {
      std::vector<Metric> packet;
      for (const std::string& t : targets)
        for (int k = 0; k < n; ++k) {
          const int64_t ts = newest - pick(0, within);
          if (used.insert({t, ts}).second) packet.push_back(M("k", t, double(pick(0, 100)), ts));
        }
      if (packet.empty()) return;
      SeriesIDs got = Ingest(packet);
      for (const Metric& m : packet) {
        const int64_t id = IdOf(got, m);
        ids.insert(id);
        kept[id][m.TS.UnixSec()] = m.Value;
      }
    };
    auto edge = [&](int64_t t) {
      const int64_t widths[] = {1, 60, 3600, 86400};
      const int64_t nudges[] = {0, 0, 1, -1, 7, -7};
      return alignDown(t, widths[pick(0, 3)]) + nudges[pick(0, 5)];
    };
    auto purge = [&](int64_t from, int64_t to) {
      const std::vector<int64_t> which(ids.begin(), ids.end());
      // The rows the range only overlaps whose finer tier holds less than they count, and every
      // coarser row that holds them.
      for (int64_t id : which)
        for (size_t i = 0; i < std::size(tiers); ++i) {
          const int64_t w = tiers[i].width;
          for (int64_t b : {alignDown(from, w), alignDown(to - 1, w)}) {
            if (b >= from && b + w <= to) continue;  // covered: deleted whole
            const int64_t cnt = QueryInt(std::string("SELECT COALESCE(MAX(cnt), 0) FROM ") + tiers[i].table +
                                             " WHERE series_id = ? AND ts = ?",
                                         {id, b});
            if (cnt <= QueryInt(tiers[i].finer, {id, b, b + w})) continue;
            for (size_t j = i; j < std::size(tiers); ++j) inexact.insert({j, id, alignDown(b, tiers[j].width)});
          }
        }
      RangeCounts preview;
      ASSERT_FALSE(store_->CountRange(ctx_, which, from, to, preview));
      PurgeCounts pc;
      ASSERT_FALSE(store_->PurgeRange(ctx_, which, from, to, pc));
      EXPECT_EQ(pc, (PurgeCounts{preview.Samples, preview.Rollups(), 0}));
      for (auto& [id, samples] : kept)
        for (auto it = samples.lower_bound(from); it != samples.end() && it->first < to;) {
          purged[id].insert(*it);
          it = samples.erase(it);
        }
    };
    auto compare = [&] {
      ASSERT_FALSE(store_->Rollup(ctx_));
      ASSERT_FALSE(store_->Retention(ctx_, rc));
      const int64_t now = now_;
      ASSERT_FALSE(store::ForEachRow(db_->Query(ctx_, "SELECT series_id, ts, value FROM all_samples"),
                                     [&](store::Rows& r) -> Error {
                                       int64_t id = 0, ts = 0;
                                       double v = 0;
                                       if (Error e = r.Scan(id, ts, v)) return e;
                                       if (!ids.count(id)) return Error();
                                       auto it = kept[id].find(ts);
                                       EXPECT_TRUE(it != kept[id].end() && it->second == v) << "sample " << id << " " << ts;
                                       return Error();
                                     }));
      std::set<std::pair<int64_t, int64_t>> days;
      for (size_t i = 0; i < std::size(tiers); ++i) {
        const int64_t w = tiers[i].width;
        ASSERT_FALSE(store::ForEachRow(
            db_->Query(ctx_, std::string("SELECT series_id, ts, cnt, total, vmin, vmax FROM ") + tiers[i].table),
            [&](store::Rows& r) -> Error {
              int64_t id = 0, b = 0, cnt = 0;
              double total = 0, vmin = 0, vmax = 0;
              if (Error e = r.Scan(id, b, cnt, total, vmin, vmax)) return e;
              if (!ids.count(id)) return Error();
              if (i == 2) days.insert({id, b});
              SCOPED_TRACE(testing::Message() << tiers[i].table << " series " << id << " at " << b);
              EXPECT_LE(b + w, now) << "a row of a bucket still open";
              int64_t want = 0, gone = 0;
              double sum = 0, lo = 1e300, hi = -1e300;
              for (auto it = kept[id].lower_bound(b); it != kept[id].end() && it->first < b + w; ++it) {
                ++want;
                sum += it->second;
                lo = std::min(lo, it->second);
                hi = std::max(hi, it->second);
              }
              for (auto it = purged[id].lower_bound(b); it != purged[id].end() && it->first < b + w; ++it) ++gone;
              if (inexact.count({i, id, b})) {
                EXPECT_GE(cnt, want);
                EXPECT_LE(cnt, want + gone);
              } else {
                EXPECT_EQ(cnt, want);
                EXPECT_NEAR(total, sum, 1e-6 * (1 + std::abs(sum)));
              }
              if (want > 0) {
                EXPECT_LE(vmin, lo);
                EXPECT_GE(vmax, hi);
              }
              return Error();
            }));
      }
      // Days are kept for ever: every day that has ended with a sample kept has its row.
      for (auto& [id, samples] : kept)
        for (auto& [ts, v] : samples)
          if (alignDown(ts, 86400) + 86400 <= now) EXPECT_TRUE(days.count({id, alignDown(ts, 86400)})) << ts;
    };
    for (int step = 0; step < 150; ++step) {
      switch (pick(0, 9)) {
        case 0:
        case 1:
          send(now_, 300, 5);
          break;
        case 2:
        case 3:
        case 4:  // late: kept raw, or folded into the rows that still hold its buckets
          send(near(), kHour, 4);
          break;
        case 5:
          now_ += pick(0, 2) == 0 ? pick(86400, 3 * 86400) : pick(60, 6 * kHour);
          ASSERT_FALSE(store_->Rollup(ctx_));
          break;
        case 6:  // retention, though mostly the tiers wait for it a while
          if (pick(0, 3) == 0) ASSERT_FALSE(store_->Retention(ctx_, rc));
          break;
        default: {
          if (ids.empty()) break;
          const int64_t from = edge(near());
          const int64_t lengths[] = {1, 9, 59, 60, 61, 3599, 3600, 3601, 86400, pick(1, 2 * 86400)};
          const int64_t to = std::max(from + 1, pick(0, 1) ? edge(from + lengths[pick(0, 9)]) : from + lengths[pick(0, 9)]);
          SCOPED_TRACE(testing::Message() << "step " << step << " purge [" << from << ", " << to << ")");
          purge(from, to);
        }
      }
      if (step % 15 == 14) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        compare();
      }
      if (HasFailure()) return;
    }
  }
}

// The interleavings below must all end where one purge run alone ends: every coarse bucket the
// aggregate of what its finer tier holds, and nothing of the purged range left in any tier.
class PurgeInterleavingTest : public PurgeTest {
 protected:
  static constexpr int64_t kFrom = h10 + 20 * kMin + 30, kTo = h10 + 40 * kMin;

  // The tiers of a series that was purged once without interruption and then rolled up.
  std::string Reference() {
    const int64_t ref = Series("reference", HourOfSamples());
    PurgeCounts pc;
    EXPECT_FALSE(store_->PurgeRange(ctx_, {{ref}}, kFrom, kTo, pc));
    EXPECT_FALSE(store_->Rollup(ctx_));
    return Tiers(ref);
  }
};

TEST_F(PurgeInterleavingTest, RangePurgeFailedAtEachTableThenRerunEndsLikeOneRun) {
  const std::string want = Reference();
  ASSERT_NE(want, "");
  struct Case {
    const char* table;
    const char* event;
  };
  // Samples not yet moved are in recent_samples; moved, in samples.
  const Case cases[] = {{"recent_samples", "DELETE"}, {"samples", "DELETE"},   {"rollup_1m", "DELETE"},
                        {"rollup_1h", "DELETE"},      {"rollup_1d", "DELETE"}, {"rollup_state", "UPDATE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const int64_t id = Series(std::string("cut at ") + c.table, HourOfSamples());
    if (std::string_view(c.table) == "samples") ASSERT_FALSE(store_->MoveAllRecentForTest(ctx_, now_));
    // The trigger lives on the writer connection only, where the purge runs.
    Exec(std::string("CREATE TEMP TRIGGER fail_purge BEFORE ") + c.event + " ON main." + c.table +
         " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    PurgeCounts pc;
    EXPECT_TRUE(store_->PurgeRange(ctx_, {{id}}, kFrom, kTo, pc));
    Exec("DROP TRIGGER temp.fail_purge");
    ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, kFrom, kTo, pc));
    ASSERT_FALSE(store_->Rollup(ctx_));
    EXPECT_EQ(Tiers(id), want);
    EXPECT_THAT(Inconsistent(now_), IsEmpty());
  }
}

TEST_F(PurgeInterleavingTest, RollupBetweenPlanAndDeletesLeavesNoStaleBucket) {
  const std::string want = Reference();
  // Minutes up to 10:59 are rolled up, the 10:00 hour not yet.
  now_ = h10 + 59 * kMin + 30;
  std::vector<Metric> packet;
  for (auto [off, v] : HourOfSamples()) packet.push_back(M("probe.icmp.rtt_ms", "late hour", v, h10 + off));
  const int64_t id = IdOf(Ingest(packet), packet[0]);
  ASSERT_FALSE(store_->Rollup(ctx_));
  ASSERT_FALSE(Row("rollup_1h", id, h10));
  now_ = kDay + 86400 + kHour;

  // A rollup pass starts once the purge has read what it will delete; it may finish before the
  // purge deletes anything, or wait for it.
  std::future<Error> pass;
  store_->SetPurgeHookForTest([&] {
    pass = std::async(std::launch::async, [&] { return store_->Rollup(ctx_); });
    pass.wait_for(std::chrono::milliseconds(300));
  });
  PurgeCounts pc;
  ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, kFrom, kTo, pc));
  store_->SetPurgeHookForTest(nullptr);
  ASSERT_TRUE(pass.valid());
  EXPECT_FALSE(pass.get());
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Tiers(id), want);
  EXPECT_THAT(Inconsistent(now_), IsEmpty());
}

TEST_F(PurgeInterleavingTest, SeriesDeletedBetweenEnsureSeriesAndInsertSamplesLeavesNoOrphans) {
  const std::vector<Metric> packet = {M("host.cpu.pct", "host", 1, now_ - 30), M("host.cpu.pct", "host", 2, now_)};
  Ingest({M("host.cpu.pct", "host", 0, now_ - 600)});
  Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, "agent_a", "site_default", packet);
  ASSERT_TRUE(ids);
  ASSERT_FALSE(store_->Rollup(ctx_));
  Result<int64_t> gone = store_->PurgeAgent(ctx_, "agent_a");
  ASSERT_TRUE(gone);
  ASSERT_EQ(*gone, 1);

  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(store_->InsertSamples(ctx_, *tx, "agent_a", *ids, packet));
  ASSERT_FALSE(tx->Commit());
  store_->UpdateLatest("agent_a", *ids, packet);
  EXPECT_EQ(Orphans(), 0);
  Result<std::vector<Point>> snap = store_->LatestSnapshot(ctx_, "agent_a", 0);
  ASSERT_TRUE(snap);
  EXPECT_THAT(*snap, IsEmpty());

  // The agent's next packet registers the series anew and is stored.
  SeriesIDs again = Ingest(packet);
  EXPECT_NE(again.begin()->second, ids->begin()->second);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE series_id = ?", {again.begin()->second}), 2);
}

}  // namespace
}  // namespace quorvin::servercore::metrics
