/*
 * Tests the baseline Service on a real temporary database, with samples stored through the real
 * metric store the way ingest stores them and a clock that reads the fixture's now_. Fold is
 * checked on its row contents, watermarks, bucket limit, batch rollback and local-day arithmetic
 * across clock changes. Bands, Prune and TargetBaseline are checked on rows written straight into
 * baseline_daily. The helpers read baseline_daily and baseline_state directly, so assertions see
 * exactly what the service committed. The process time zone is set per test through zone_, and
 * every local date in the expectations depends on it.
 */
#include "server-core/baseline/service.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/baseline/testing_zone.h"
#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"
#include "server-core/site/site.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::baseline {
namespace {

using base::time::Time;

constexpr char kRTT[] = "probe.icmp.rtt_ms";
constexpr char kJitter[] = "probe.icmp.jitter_ms";
// UTC offsets in seconds, handed to At so a timestamp can be written as the wall time shown in
// Berlin (winter, summer) or Cuba (standard, daylight).
constexpr int kCET = 3600, kCEST = 7200, kCST = -5 * 3600, kCDT = -4 * 3600;

// Converts a wall reading at an explicit offset to Unix seconds, independent of the zone set in
// zone_; At(2026, 6, 13, 6, 0, 0, kCEST) is 04:00 UTC.
int64_t At(int y, int mo, int d, int h, int mi, int s, int offset) {
  return Time::Date(y, mo, d, h, mi, s, 0, offset).UnixSec();
}

// One baseline_daily row as scanned back. day is the local date as yyyymmdd, and daypart is the
// six-hour block of the local day, 0 for 00-06 through 3 for 18-24, as the expectations below
// show. updated takes part in equality, so a test can prove that a row was not rewritten.
struct Daily {
  int64_t day = 0, daypart = 0;
  bool weekend = false;
  int64_t serial = 0, cnt = 0;
  double p50 = 0, p95 = 0;
  Time updated;
  bool operator==(const Daily&) const = default;
};

// Lets gtest print Daily values readably when a vector comparison fails.
void PrintTo(const Daily& d, std::ostream* os) {
  *os << "{" << d.day << "/" << d.daypart << (d.weekend ? " weekend" : "") << " serial " << d.serial << " cnt "
      << d.cnt << " p50 " << d.p50 << " p95 " << d.p95 << " at " << base::time::FormatRFC3339(d.updated) << "}";
}

using Samples = std::vector<std::pair<int64_t, double>>;

class BaselineTest : public store::testing::DBTest {
 protected:
  // The default site and monitor group must exist before AddProbe can attach monitors to
  // mgrp_default.
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(site::Service(db_.get()).EnsureDefault(ctx_));
    AddMonitorGroup({.id = "mgrp_default", .name = "Default", .is_default = true});
    // The clock reads now_ at every call, so the store and the service both see whatever time a
    // test assigned last; each test sets now_ before calling the service.
    auto clock = [this] { return now_; };
    metrics_ = std::make_unique<metrics::Store>(db_.get(), clock);
    metrics_->SetRetention({0, 0, 0, 0});  // keep old test samples at the door
    svc_ = std::make_unique<Service>(db_.get(), clock);
  }
  // Drops the service before the metric store, the reverse of creation order.
  void TearDown() override {
    svc_.reset();
    metrics_.reset();
  }

  // The monitor's target matches Ingest's default target, so the series Ingest creates belong to
  // this monitor.
  void AddProbe(const std::string& id, const std::string& kind, int64_t serial, bool enabled = true) {
    AddMonitor({.id = id,
                .group_id = "mgrp_default",
                .kind = kind,
                .target = "192.0.2.1",
                .name = id,
                .enabled = enabled,
                .config_serial = serial});
  }

  // Stores samples of one series the way ingest does a packet; returns the series id.
  int64_t Ingest(const std::string& monitor, int64_t serial, const Samples& samples, const std::string& kind = kRTT,
                 const std::string& agent = "agent_a", const std::string& target = "192.0.2.1") {
    std::vector<protocol::telemetry::Metric> ms;
    for (auto [ts, v] : samples) {
      protocol::telemetry::Metric m;
      m.TS = Time::Unix(ts);
      m.Kind = kind;
      m.Target = target;
      m.Layer = "internet";
      m.Value = v;
      m.Unit = "ms";
      m.MonitorID = monitor;
      m.ConfigSerial = serial;
      ms.push_back(std::move(m));
    }
    // Registers the series first; the samples are then inserted in a transaction of their own and
    // committed before Fold can read them.
    auto ids = metrics_->EnsureSeries(ctx_, agent, "site_default", ms);
    EXPECT_TRUE(ids) << ids.error().text();
    // On failure the test keeps running with the failure recorded, and the caller gets id 0.
    if (!ids) return 0;
    auto tx = db_->Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error().text();
    EXPECT_FALSE(metrics_->InsertSamples(ctx_, *tx, agent, *ids, ms));
    EXPECT_FALSE(tx->Commit());
    metrics_->UpdateLatest(agent, *ids, ms);
    // The series key includes the config serial, so each generation of a monitor is a separate
    // series with its own id and watermark.
    auto it = ids->find(metrics::seriesKey(agent, monitor, kind, target, serial));
    EXPECT_NE(it, ids->end());
    return it == ids->end() ? 0 : it->second;
  }

  std::vector<Daily> DailyOf(const std::string& monitor, const std::string& kind = kRTT,
                             const std::string& agent = "agent_a") {
    std::vector<Daily> out;
    // Ordered by day and daypart, so the result compares against vectors written in that order.
    auto rows = db_->Query(ctx_,
                           "SELECT day, daypart, weekend, config_serial, cnt, p50, p95, updated_at FROM baseline_daily "
                           "WHERE target_id = ? AND metric_kind = ? AND agent_id = ? ORDER BY day, daypart",
                           {monitor, kind, agent});
    EXPECT_TRUE(rows) << rows.error().text();
    while (rows && rows->Next()) {
      Daily d;
      EXPECT_FALSE(rows->Scan(d.day, d.daypart, d.weekend, d.serial, d.cnt, d.p50, d.p95, d.updated));
      out.push_back(d);
    }
    return out;
  }

  // With no baseline_state row Scan fails, which reads as a series never folded.
  std::optional<int64_t> Watermark(int64_t series) {
    int64_t v = 0;
    if (db_->QueryRow(ctx_, "SELECT last_ts FROM baseline_state WHERE series_id = ?", {series}).Scan(v))
      return std::nullopt;
    return v;
  }

  // Writes a daily row directly, bypassing Fold, stamped with the current now_, so the readers can
  // be tested on exact rows.
  void PutDaily(const std::string& monitor, int64_t day, int64_t daypart, bool weekend, int64_t serial, int64_t cnt,
                double p50, double p95, const std::string& kind = kRTT, const std::string& agent = "agent_a") {
    Exec("INSERT INTO baseline_daily (target_id, agent_id, metric_kind, day, daypart, weekend, config_serial, cnt, "
         "p50, p95, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {monitor, agent, kind, day, daypart, weekend, serial, cnt, p50, p95, now_});
  }

  // Every test starts in the POSIX Berlin rule; Set switches zones within a test.
  ScopedZone zone_{kBerlin};
  Time now_;
  std::unique_ptr<metrics::Store> metrics_;
  std::unique_ptr<Service> svc_;
};

TEST_F(BaselineTest, FoldWritesDailyQuantilesAndMovesTheWatermark) {
  AddProbe("probe_a", "icmp", 7);
  // Saturday 2026-06-13: twenty samples in 06:00-12:00 (the first at its start), one exactly at
  // 12:00 that opens the next daypart, and one in the future.
  Samples s;
  // (i * 7) % 20 + 1 visits each of 1..20 once because 7 and 20 share no factor. Sorted, the 10th
  // of 20 values gives p50 10 and the 19th gives p95 19.
  for (int i = 0; i < 20; ++i) s.push_back({At(2026, 6, 13, 6, 0, 0, kCEST) + i * 600, (i * 7) % 20 + 1});
  s.push_back({At(2026, 6, 13, 12, 0, 0, kCEST), 500});
  s.push_back({At(2026, 6, 13, 19, 0, 0, kCEST), 700});
  const int64_t id = Ingest("probe_a", 7, s);

  const Time first = Time::Unix(At(2026, 6, 13, 13, 0, 0, kCEST));
  now_ = first;
  // At 13:00 the 19:00 sample is still in the future and is left out, so the watermark stops at
  // the 12:00 sample, the newest one folded.
  ASSERT_FALSE(svc_->Fold(ctx_));
  const Daily morning{20260613, 1, true, 7, 20, 10, 19, first};
  const Daily noon{20260613, 2, true, 7, 1, 500, 500, first};
  EXPECT_EQ(DailyOf("probe_a"), (std::vector<Daily>{morning, noon}));
  EXPECT_EQ(Watermark(id), At(2026, 6, 13, 12, 0, 0, kCEST));

  // Nothing new up to now: nothing is written, not even the fold time.
  now_ = first.Add(base::time::Minute * 30);
  ASSERT_FALSE(svc_->Fold(ctx_));
  EXPECT_EQ(DailyOf("probe_a")[1].updated, first);
  EXPECT_EQ(Watermark(id), At(2026, 6, 13, 12, 0, 0, kCEST));

  // Once the future sample is due it is folded; the buckets before it stay as they were.
  const Time later = Time::Unix(At(2026, 6, 13, 20, 0, 0, kCEST));
  now_ = later;
  ASSERT_FALSE(svc_->Fold(ctx_));
  EXPECT_EQ(DailyOf("probe_a"), (std::vector<Daily>{morning, noon, {20260613, 3, true, 7, 1, 700, 700, later}}));
  EXPECT_EQ(Watermark(id), At(2026, 6, 13, 19, 0, 0, kCEST));
}

TEST_F(BaselineTest, LateSampleCountsOnlyWhenItsBucketReopens) {
  AddProbe("probe_a", "icmp", 7);
  now_ = Time::Unix(At(2026, 6, 15, 13, 0, 0, kCEST));
  Ingest("probe_a", 7, {{At(2026, 6, 15, 6, 10, 0, kCEST), 10}, {At(2026, 6, 15, 7, 0, 0, kCEST), 20}});
  ASSERT_FALSE(svc_->Fold(ctx_));
  ASSERT_EQ(DailyOf("probe_a").size(), 1u);
  EXPECT_EQ(DailyOf("probe_a")[0].cnt, 2);

  Ingest("probe_a", 7, {{At(2026, 6, 15, 6, 30, 0, kCEST), 30}});  // behind the watermark
  // Fold reads only samples newer than the 07:00 watermark, so the 06:30 sample is not seen and
  // cnt stays 2.
  ASSERT_FALSE(svc_->Fold(ctx_));
  EXPECT_EQ(DailyOf("probe_a")[0].cnt, 2);

  Ingest("probe_a", 7, {{At(2026, 6, 15, 8, 0, 0, kCEST), 40}});
  // The 08:00 sample is new and falls in the 06-12 bucket, so the bucket is recomputed from all
  // its raw samples, the late one included: 10, 20, 30, 40 give cnt 4, p50 the 2nd value 20 and
  // p95 the 4th value 40.
  ASSERT_FALSE(svc_->Fold(ctx_));
  ASSERT_EQ(DailyOf("probe_a").size(), 1u);
  EXPECT_EQ(DailyOf("probe_a")[0].cnt, 4);
  EXPECT_EQ(DailyOf("probe_a")[0].p50, 20);
  EXPECT_EQ(DailyOf("probe_a")[0].p95, 40);
}

TEST_F(BaselineTest, BothPassesOfARepeatedMidnightFoldIntoTheNewDay) {
  // A named zone needs the system zoneinfo file, unlike the POSIX rules of testing_zone.h.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Chita")) GTEST_SKIP() << "no tzdata file for Asia/Chita";
  // On 2014-10-26 Chita's clock went from 02:00 at +10 back to 00:00 at +08.
  zone_.Set("Asia/Chita");
  AddProbe("probe_a", "icmp", 7);
  now_ = Time::Unix(At(2014, 10, 26, 12, 0, 0, 8 * 3600));
  // The 23:00 +10 sample is daypart 3 of the 25th. The two +10 samples after midnight and the +08
  // sample at 00:30, reached after the clock went back, all land in daypart 0 of the 26th, a count
  // of 3.
  Ingest("probe_a", 7,
         {{At(2014, 10, 25, 23, 0, 0, 10 * 3600), 1},
          {At(2014, 10, 26, 0, 30, 0, 10 * 3600), 2},
          {At(2014, 10, 26, 1, 30, 0, 10 * 3600), 3},
          {At(2014, 10, 26, 0, 30, 0, 8 * 3600), 4}});
  ASSERT_FALSE(svc_->Fold(ctx_));
  std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
  for (const Daily& d : DailyOf("probe_a")) got.emplace_back(d.day, d.daypart, d.cnt);
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{20141025, 3, 1}, {20141026, 0, 3}}));
}

TEST_F(BaselineTest, OnlyCurrentEnabledBaselinedSeriesAreFolded) {
  AddProbe("probe_on", "icmp", 7);
  AddProbe("probe_off", "icmp", 7, /*enabled=*/false);
  const Samples one{{At(2026, 6, 15, 9, 0, 0, kCEST), 5}};
  now_ = Time::Unix(At(2026, 6, 15, 13, 0, 0, kCEST));
  // folded means the series got both a watermark and a daily row. Only a series whose monitor
  // exists and is enabled, that carries the monitor's current config serial and has a baselined
  // kind qualifies.
  struct Case {
    const char* name;
    std::string monitor, kind;
    int64_t serial;
    bool folded;
  } cases[] = {
      {"current generation", "probe_on", kRTT, 7, true},
      {"another baselined kind", "probe_on", "probe.icmp.loss_pct", 7, true},
      {"older generation", "probe_on", kJitter, 6, false},
      {"kind not baselined", "probe_on", "probe.icmp.hops", 7, false},
      {"disabled monitor", "probe_off", kRTT, 7, false},
      {"monitor gone", "probe_gone", kRTT, 7, false},
      {"no monitor", "", kRTT, 0, false},
  };
  std::vector<int64_t> ids;
  // Monitor, kind or serial differ between cases, so each case is a series of its own with its own
  // id.
  for (const Case& c : cases) ids.push_back(Ingest(c.monitor, c.serial, one, c.kind));
  ASSERT_FALSE(svc_->Fold(ctx_));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Watermark(ids[i]).has_value(), c.folded);
    EXPECT_EQ(DailyOf(c.monitor, c.kind).size(), c.folded ? 1u : 0u);
  }
}

TEST_F(BaselineTest, OneRunFoldsAtMostSixtyFourBuckets) {
  AddProbe("probe_a", "icmp", 7);
  // One sample a day at 00:30 for 20 days: 80 dayparts to walk, most of them empty.
  Samples s;
  for (int d = 0; d < 20; ++d) s.push_back({At(2026, 6, 1 + d, 0, 30, 0, kCEST), d});
  const int64_t id = Ingest("probe_a", 7, s);
  now_ = Time::Unix(At(2026, 6, 21, 12, 0, 0, kCEST));

  // The first run stops after 64 buckets, 16 days of four dayparts from June 1. It writes the rows
  // of June 1 through 16 and sets the watermark to the last second of the last bucket walked, even
  // though that bucket held no sample.
  ASSERT_FALSE(svc_->Fold(ctx_));
  std::vector<Daily> rows = DailyOf("probe_a");
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows.back().day, 20260616);
  EXPECT_EQ(Watermark(id), At(2026, 6, 17, 0, 0, 0, kCEST) - 1);

  // The second run continues from there and folds June 17 through 20; this time the watermark is
  // the last sample's own time, and June 20's sample has the value 19.
  ASSERT_FALSE(svc_->Fold(ctx_));
  rows = DailyOf("probe_a");
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.back().day, 20260620);
  EXPECT_EQ(rows.back().p50, 19);
  EXPECT_EQ(Watermark(id), At(2026, 6, 20, 0, 30, 0, kCEST));
}

TEST_F(BaselineTest, FailedBatchRollsBackOnlyItself) {
  // 40 series: a batch of 32, then one of 8 whose third series cannot be written.
  std::vector<int64_t> ids;
  for (int i = 0; i < 40; ++i) {
    const std::string monitor = fmt::format("probe_{:02}", i);
    AddProbe(monitor, "icmp", 7);
    ids.push_back(Ingest(monitor, 7, {{At(2026, 6, 15, 9, 0, 0, kCEST), double(i)}}));
  }
  // Batches follow series id order, so sorted ids put probe_00..probe_31 in the first batch and
  // probe_32..probe_39 in the second, with probe_34 third.
  ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // The trigger aborts only probe_34's insert into baseline_daily.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON baseline_daily WHEN NEW.target_id = 'probe_34' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  now_ = Time::Unix(At(2026, 6, 15, 13, 0, 0, kCEST));

  // Fold reports the error. The first batch stays committed with 32 rows and 32 watermarks, while
  // the whole second batch rolls back, so probe_32 has no watermark although it was folded before
  // probe_34 failed.
  EXPECT_TRUE(svc_->Fold(ctx_));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM baseline_daily"), 32);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM baseline_state"), 32);
  EXPECT_FALSE(Watermark(ids[32]).has_value());
  EXPECT_TRUE(Watermark(ids[31]).has_value());

  Exec("DROP TRIGGER refuse");
  // With the trigger gone the eight rolled-back series are still unfolded, and this run completes
  // them.
  ASSERT_FALSE(svc_->Fold(ctx_));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM baseline_daily"), 40);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM baseline_state"), 40);
}

TEST_F(BaselineTest, FoldFollowsLocalDaysThroughClockChanges) {
  AddProbe("probe_a", "icmp", 7);
  struct Case {
    const char* zone;
    int64_t from, to;  // a sample every 30 minutes in [from, to)
    std::vector<std::tuple<int64_t, int64_t, int64_t>> want;  // day, daypart, cnt
  } cases[] = {
      // 2026-03-29: the night loses an hour and holds ten half hours.
      {kBerlin, At(2026, 3, 29, 0, 0, 0, kCET), At(2026, 3, 29, 7, 0, 0, kCEST),
       {{20260329, 0, 10}, {20260329, 1, 2}}},
      // 2026-10-25: the night gains an hour and holds fourteen.
      {kBerlin, At(2026, 10, 25, 0, 0, 0, kCEST), At(2026, 10, 25, 7, 0, 0, kCET),
       {{20261025, 0, 14}, {20261025, 1, 2}}},
      // 2026-03-08 in Cuba: the clock jumps from 00:00 to 01:00, so midnight never shows.
      {kHavana, At(2026, 3, 7, 22, 0, 0, kCST), At(2026, 3, 8, 2, 0, 0, kCDT),
       {{20260307, 3, 4}, {20260308, 0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + std::string(" ") + base::time::FormatRFC3339(Time::Unix(c.from)));
    // Each case starts from empty tables, so its samples and rows don't mix with the previous
    // zone's.
    for (const char* table : {"baseline_daily", "baseline_state", "samples", "recent_samples"})
      Exec(fmt::format("DELETE FROM {}", table));
    zone_.Set(c.zone);
    Samples s;
    // In Berlin's March night, 00:00 CET to 06:00 CEST is five real hours, ten half-hour samples
    // in daypart 0, then 06:00 and 06:30. In October, 00:00 CEST to 06:00 CET is seven hours,
    // fourteen samples. In Havana, 22:00 to 00:00 gives four in daypart 3 of the 7th, and after
    // the jump 01:00 and 01:30 make daypart 0 of the 8th.
    for (int64_t t = c.from; t < c.to; t += 1800) s.push_back({t, double(t - c.from)});
    const int64_t id = Ingest("probe_a", 7, s);
    // A day past the last sample puts every sample in the past, so the watermark ends on the last
    // one.
    now_ = Time::Unix(c.to + 86400);
    ASSERT_FALSE(svc_->Fold(ctx_));
    std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
    for (const Daily& d : DailyOf("probe_a")) got.emplace_back(d.day, d.daypart, d.cnt);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Watermark(id), s.back().first);
  }
}

TEST_F(BaselineTest, BandsWindowSerialAndThresholds) {
  AddProbe("probe_a", "icmp", 7);
  // Wednesday 2026-06-17 at noon: the window is 2026-06-03 to 2026-06-17.
  now_ = Time::Unix(At(2026, 6, 17, 12, 0, 0, kCEST));
  const BandKey key{"probe_a", kRTT, 1, false};
  struct Row {
    int64_t day, serial, cnt;
    double p50, p95;
  };
  // The cases show the rules. A band needs at least three days and 60 samples from rows with the
  // asked serial, dated today or on one of the 14 previous dates. P50 and P95 are the lower
  // medians of the daily p50 and p95 values: p50s 10, 12, 14, 100 give 12 and p95s 1..4 give 2.
  // Days counts rows and Samples sums cnt.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::optional<Band> want;
  } cases[] = {
      {"three days of twenty", {{20260617, 7, 20, 10, 40}, {20260616, 7, 20, 30, 60}, {20260615, 7, 20, 20, 50}},
       Band{20, 50, 3, 60}},
      {"59 samples in all", {{20260617, 7, 20, 10, 40}, {20260616, 7, 20, 30, 60}, {20260615, 7, 19, 20, 50}}, {}},
      {"two days", {{20260617, 7, 500, 10, 40}, {20260616, 7, 500, 30, 60}}, {}},
      {"older generation", {{20260617, 6, 20, 10, 40}, {20260616, 6, 20, 30, 60}, {20260615, 6, 20, 20, 50}}, {}},
      {"generations mixed",
       {{20260617, 7, 20, 10, 40}, {20260616, 7, 20, 30, 60}, {20260615, 7, 20, 20, 50}, {20260614, 6, 900, 1, 1}},
       Band{20, 50, 3, 60}},
      {"14 days ago is inside", {{20260603, 7, 20, 10, 40}, {20260604, 7, 20, 30, 60}, {20260605, 7, 20, 20, 50}},
       Band{20, 50, 3, 60}},
      {"15 days ago is outside", {{20260602, 7, 20, 10, 40}, {20260604, 7, 20, 30, 60}, {20260605, 7, 20, 20, 50}},
       {}},
      {"tomorrow is outside", {{20260618, 7, 20, 10, 40}, {20260616, 7, 20, 30, 60}, {20260615, 7, 20, 20, 50}}, {}},
      {"lower median",
       {{20260617, 7, 20, 10, 1}, {20260616, 7, 20, 12, 2}, {20260615, 7, 20, 14, 3}, {20260614, 7, 20, 100, 4}},
       Band{12, 2, 4, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM baseline_daily");
    for (const Row& r : c.rows) {
      PutDaily("probe_a", r.day, 1, false, r.serial, r.cnt, r.p50, r.p95);
      // Rows that belong to other keys: another agent, another daypart, the weekend side.
      PutDaily("probe_a", r.day, 1, false, 7, 1000, 1, 1, kRTT, "agent_b");
      PutDaily("probe_a", r.day, 2, false, 7, 1000, 2, 2);
      PutDaily("probe_a", r.day, 3, true, 7, 1000, 3, 3);
    }
    // Only agent_a's weekday daypart-1 rows with serial 7 may feed the band; a 1000-sample decoy
    // leaking in would change Samples.
    auto got = svc_->Bands(ctx_, "agent_a", {{key, 7}});
    ASSERT_TRUE(got) << got.error().text();
    std::map<BandKey, Band> want;
    if (c.want) want.emplace(key, *c.want);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(BaselineTest, BandsForSeveralMonitorsAndNoKeys) {
  AddProbe("probe_a", "icmp", 7);
  AddProbe("probe_b", "http", 3);
  now_ = Time::Unix(At(2026, 6, 20, 12, 0, 0, kCEST));  // a Saturday
  for (int64_t day : {20260620, 20260619, 20260618}) {
    // Saturday June 20 is written as weekend, so the weekday key a gets June 17, 18 and 19: p50s
    // 10, 10, 11 give 10, p95s 20, 20, 21 give 20, and 3 × 30 samples give 90.
    PutDaily("probe_a", day, 0, day == 20260620, 7, 30, 10, 20);
    PutDaily("probe_b", day, 2, false, 3, 30, 100, 200, "probe.http.latency_ms");
  }
  PutDaily("probe_a", 20260617, 0, false, 7, 30, 11, 21);
  const BandKey a{"probe_a", kRTT, 0, false};
  const BandKey b{"probe_b", "probe.http.latency_ms", 2, false};
  // The weekend side of daypart 0 has a single day, so this key is absent from the result.
  const BandKey unlearned{"probe_a", kRTT, 0, true};
  auto got = svc_->Bands(ctx_, "agent_a", {{a, 7}, {b, 3}, {unlearned, 7}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::map<BandKey, Band>{{a, {10, 20, 3, 90}}, {b, {100, 200, 3, 90}}}));

  // No keys asks nothing of the database.
  ASSERT_FALSE(db_->Close());
  auto empty = svc_->Bands(ctx_, "agent_a", {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // With the database closed, any key needs a query and fails.
  EXPECT_TRUE(svc_->Bands(ctx_, "agent_a", {{a, 7}}).error());
}

TEST_F(BaselineTest, PruneKeepsTheWindowAndTomorrow) {
  AddProbe("probe_a", "icmp", 7);
  // Half past midnight local time, when the UTC date is still the day before.
  now_ = Time::Unix(At(2026, 6, 17, 0, 30, 0, kCEST));
  const int64_t live = Ingest("probe_a", 7, {{At(2026, 6, 16, 9, 0, 0, kCEST), 1}});
  const std::vector<int64_t> days{20260601, 20260602, 20260603, 20260614, 20260617, 20260618, 20260619};
  struct Case {
    int days;
    std::vector<int64_t> kept;
  } cases[] = {
      {0, {20260602, 20260603, 20260614, 20260617, 20260618}},
      {-4, {20260602, 20260603, 20260614, 20260617, 20260618}},
      {15, {20260602, 20260603, 20260614, 20260617, 20260618}},
      {3, {20260614, 20260617, 20260618}},
  };
  // The local date is June 17 while UTC is still June 16. With 15 days the oldest date kept is
  // June 2 and the newest is tomorrow, June 18, so June 1 and June 19 go; 0 and negative days fall
  // back to kKeepDays, and 3 keeps June 14 onward.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    Exec("DELETE FROM baseline_daily");
    for (int64_t d : days) PutDaily("probe_a", d, 0, false, 7, 1, 1, 1);
    // live + 1000 names no series, so Prune removes its watermark and keeps live's.
    Exec("INSERT OR REPLACE INTO baseline_state (series_id, last_ts) VALUES (?, 1), (?, 1)", {live, live + 1000});
    ASSERT_FALSE(svc_->Prune(ctx_, c.days));
    std::vector<int64_t> kept;
    for (const Daily& d : DailyOf("probe_a")) kept.push_back(d.day);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM baseline_state"), 1);
    EXPECT_TRUE(Watermark(live).has_value());
  }
}

TEST_F(BaselineTest, TargetBaselineView) {
  AddProbe("probe_icmp", "icmp", 7);
  AddProbe("probe_nat", "nat", 2);
  AddProbe("probe_dns", "dns", 1);
  now_ = Time::Unix(At(2026, 6, 17, 12, 0, 0, kCEST));
  // Weekday 06-12 and 18-24, weekend 00-06 and 18-24, written out of order; one daypart with only
  // two days; rows of the older generation and of another kind.
  for (int64_t day : {20260615, 20260616, 20260617}) {
    PutDaily("probe_icmp", day, 3, false, 7, 20, 30, 35);
    PutDaily("probe_icmp", day, 1, false, 7, 20, 10, 15);
    PutDaily("probe_icmp", day, 0, false, 6, 20, 99, 99);
    PutDaily("probe_icmp", day, 2, false, 7, 20, 5, 6, kJitter);
  }
  for (int64_t day : {20260606, 20260607, 20260613}) {
    PutDaily("probe_icmp", day, 3, true, 7, 20, 40, 45);
    PutDaily("probe_icmp", day, 0, true, 7, 20, 20, 25);
  }
  for (int64_t day : {20260610, 20260611}) PutDaily("probe_icmp", day, 2, false, 7, 100, 1, 2);

  // An empty kind picks the icmp default, the rtt kind. Bands come out weekday before weekend and
  // by daypart; the serial 6 rows and the two-day daypart 2 give no band. observed_days is 8, the
  // distinct dates June 6, 7, 10, 11, 13, 15, 16 and 17, the two dates of the band-less daypart
  // included.
  auto view = svc_->TargetBaseline(ctx_, "probe_icmp", "agent_a", "");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(base::json::Marshal(*view).value(),
            R"({"target_id":"probe_icmp","agent_id":"agent_a","metric_kind":"probe.icmp.rtt_ms","learning":false,)"
            R"("observed_days":8,"min_days":3,"bands":[)"
            R"({"weekend":false,"daypart":1,"p50":10,"p95":15,"days":3,"samples":60},)"
            R"({"weekend":false,"daypart":3,"p50":30,"p95":35,"days":3,"samples":60},)"
            R"({"weekend":true,"daypart":0,"p50":20,"p95":25,"days":3,"samples":60},)"
            R"({"weekend":true,"daypart":3,"p50":40,"p95":45,"days":3,"samples":60}]})");

  // A kind asked for by name, and monitors still learning.
  view = svc_->TargetBaseline(ctx_, "probe_icmp", "agent_a", kJitter);
  ASSERT_TRUE(view) << view.error().text();
  // The jitter kind has three weekday daypart-2 days of 20 samples, one band of 60 samples over
  // three observed days.
  EXPECT_EQ(view->Bands, (std::vector<DaypartBand>{{false, 2, 5, 6, 3, 60}}));
  EXPECT_EQ(view->ObservedDays, 3);

  // nat's default kind is empty, so no rows match, and Bands still marshals as an empty array.
  view = svc_->TargetBaseline(ctx_, "probe_nat", "agent_a", "");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(base::json::Marshal(*view).value(),
            R"({"target_id":"probe_nat","agent_id":"agent_a","metric_kind":"","learning":true,)"
            R"("observed_days":0,"min_days":3,"bands":[]})");

  // dns has a default kind but no rows, so its view is learning with no bands.
  view = svc_->TargetBaseline(ctx_, "probe_dns", "agent_a", "");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->MetricKind, "probe.dns.resolve_ms");
  EXPECT_TRUE(view->Learning);
  EXPECT_TRUE(view->Bands.empty());

  EXPECT_TRUE(base::errors::Is(svc_->TargetBaseline(ctx_, "probe_none", "agent_a", "").error(), store::ErrNoRows()));
}

}  // namespace
}  // namespace quorvin::servercore::baseline
