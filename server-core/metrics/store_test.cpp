#include "server-core/metrics/store.h"

#include <cmath>
#include <chrono>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server-core/metrics/fixture_test.h"
#include "server-core/metrics/rules.h"

namespace quorvin::servercore::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The cached latest value of a host-wide series, as the status views read it.
std::optional<TargetValue> LatestOf(Store& s, const std::string& kind, const std::string& target) {
  Result<std::vector<TargetValue>> v = s.LatestPerSeries(Context(), "agent_a", kind, target, 0);
  EXPECT_TRUE(v) << v.error().text();
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

TEST_F(MetricsTest, SeriesRegisterOnceAndReadBackAfterRestart) {
  const int64_t t = now_;
  Metric rtt = M("probe.icmp.rtt_ms", "1.1.1.1", 12, t, "probe_1", 7);
  Metric next = M("probe.icmp.rtt_ms", "1.1.1.1", 13, t, "probe_1", 8);  // a new monitor generation
  SeriesIDs first = Ingest({rtt, next});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(IdOf(first, rtt), IdOf(first, next));
  // The site, layer and unit of the first registration stay.
  Metric relabelled = rtt;
  relabelled.Layer = "dns";
  relabelled.Unit = "s";

  // A known series is served from memory: even with its row gone the old id comes back.
  Exec("DELETE FROM series");
  Result<SeriesIDs> cached = store_->EnsureSeries(ctx_, "agent_a", "site_default", {{rtt}});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->at(seriesKey("agent_a", "probe_1", "probe.icmp.rtt_ms", "1.1.1.1", 7)), IdOf(first, rtt));

  // After a restart the ignored insert and the read-back find the stored rows and their ids.
  Exec("INSERT INTO series(id, agent_id, site_id, monitor_id, kind, target, layer, unit, config_serial) "
       "VALUES(?, 'agent_a', 'site_default', 'probe_1', 'probe.icmp.rtt_ms', '1.1.1.1', 'internet', 'ms', 7)",
       {IdOf(first, rtt)});
  Reopen();
  Result<SeriesIDs> again = store_->EnsureSeries(ctx_, "agent_a", "site_other", {{relabelled}});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->begin()->second, IdOf(first, rtt));
  std::string site, layer, unit;
  ASSERT_FALSE(db_->QueryRow(ctx_, "SELECT site_id, layer, unit FROM series WHERE id = ?", {IdOf(first, rtt)})
                   .Scan(site, layer, unit));
  EXPECT_EQ(site + "/" + layer + "/" + unit, "site_default/internet/ms");
}

TEST_F(MetricsTest, SameSecondTwiceKeepsTheFirstValueInTableAndCache) {
  const int64_t t = now_;
  SeriesIDs ids = Ingest({M("host.cpu.pct", "host", 10, t), M("host.cpu.pct", "host", 99, t)});
  const int64_t id = ids.begin()->second;
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE series_id = ?", {id}), 1);
  EXPECT_EQ(QueryInt("SELECT CAST(value AS INTEGER) FROM all_samples WHERE series_id = ?", {id}), 10);
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->Value, 10);

  // A later packet at the same second is ignored by the table, so the cache keeps it too.
  Ingest({M("host.cpu.pct", "host", 55, t)});
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->Value, 10);
  // An older sample never replaces the latest value; a newer one does.
  Ingest({M("host.cpu.pct", "host", 1, t - 5)});
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->Value, 10);
  Ingest({M("host.cpu.pct", "host", 2, t + 1)});
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->TS, t + 1);
}

TEST_F(MetricsTest, RefusedSamplesAreCountedAndNeverStoredOrCached) {
  const int64_t t = now_;
  const double inf = std::numeric_limits<double>::infinity();
  RetentionConfig finite = kDefaultRetention;
  finite.D1Seconds = 1000 * 86400;
  store_->SetRetention(finite);
  std::vector<Metric> packet = {
      M("host.cpu.pct", "host", std::nan(""), t),
      M("host.mem.pct", "host", inf, t),
      M("host.mem.pct", "host", -inf, t + 1),
      M("host.disk.pct", "host", 50, t - 1001 * 86400),  // beyond the retention of every tier
      M("host.load", "host", 0.5, t),
  };
  SeriesIDs ids = Ingest(packet);
  EXPECT_EQ(ids.size(), 1u);  // only the finite, recent metric has a series
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM series"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples"), 1);
  EXPECT_EQ(store_->Dropped(), (DropCounts{3, 1}));
  Result<std::vector<Point>> snap = store_->LatestSnapshot(ctx_, "agent_a", 0);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 1u);
  EXPECT_TRUE(json::Marshal(*snap));

  // A non-finite value of a known series neither reaches the table nor replaces the cache.
  Ingest({M("host.load", "host", std::nan(""), t + 5)});
  EXPECT_EQ(LatestOf(*store_, "host.load", "host")->Value, 0.5);
  EXPECT_EQ(store_->Dropped().NonFinite, 4);

  // A rolled-back packet counts nothing.
  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(store_->InsertSamples(ctx_, *tx, "agent_a", ids, {{M("host.load", "host", inf, t)}}));
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(store_->Dropped().NonFinite, 4);
}

TEST_F(MetricsTest, RawHorizonFollowsTheRawRetention) {
  const int64_t now = kDay;
  struct Case {
    RetentionConfig rc;
    int64_t want;
    int64_t at = 0;  // the clock when not kDay
  };
  const Case cases[] = {
      {kDefaultRetention, now - 172800 + 600},
      {{0, 0, 0, 0}, std::numeric_limits<int64_t>::min()},
      {{0, 86400, 0, 0}, std::numeric_limits<int64_t>::min()},  // raw kept for ever
      {{600, 0, 0, 0}, now - 300},  // the margin never exceeds half the retention
      {{60, 0, 0, 0}, now - 60},    // now - 30, down to its minute
      // Never later than the start of the current minute: an older sample has a minute row to go to.
      {{60, 0, 0, 0}, now, now + 50},
      // Always on a minute's start, whatever second the clock reads.
      {kDefaultRetention, now - 172800 + 600, now + 59},
  };
  for (const Case& c : cases) EXPECT_EQ(rawHorizon(c.rc, c.at == 0 ? now : c.at), c.want);

  // At the door: one second inside the horizon is a raw sample, one before it goes to the
  // minute row instead; nothing is dropped.
  const int64_t h = rawHorizon(kDefaultRetention, now_);
  SeriesIDs ids = Ingest({M("x", "", 1, h), M("x", "", 2, h - 1)});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples"), 1);
  EXPECT_EQ(QueryInt("SELECT ts FROM all_samples"), h);
  EXPECT_EQ(Row("rollup_1m", ids.begin()->second, alignDown(h - 1, kMin)), (Bucket{1, 2, 2, 2}));
  EXPECT_EQ(store_->Dropped(), (DropCounts{}));
}

TEST_F(MetricsTest, MetricMissingFromTheMapIsNeitherStoredNorCached) {
  const int64_t t = now_;
  Metric known = M("host.cpu.pct", "host", 1, t);
  Metric unknown = M("host.cpu.pct", "other", 2, t);
  Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, "agent_a", "site_default", {{known}});
  ASSERT_TRUE(ids);
  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(store_->InsertSamples(ctx_, *tx, "agent_a", *ids, {{known, unknown}}));
  ASSERT_FALSE(tx->Commit());
  store_->UpdateLatest("agent_a", *ids, {{known, unknown}});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples"), 1);
  EXPECT_FALSE(LatestOf(*store_, "host.cpu.pct", "other"));
}

TEST_F(MetricsTest, LateSampleRewindsTheMinuteCursorOnlyBeyond120Seconds) {
  struct Case {
    int64_t behind;  // seconds between the sample and the cursor
    bool rewinds;
  };
  const Case cases[] = {{100, false}, {120, false}, {121, true}, {3600, true}};
  const int64_t cursor = now_ - 10 * kMin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behind);
    Metric m = M("probe.icmp.rtt_ms", "t" + std::to_string(c.behind), 1, cursor - c.behind);
    SeriesIDs ids = Ingest({M(m.Kind, m.Target, 0, cursor - 7200)});
    const int64_t id = IdOf(ids, m);
    SetCursor("1m", id, cursor);
    SetCursor("1h", id, cursor - cursor % kHour);
    Ingest({m});
    EXPECT_EQ(Cursor("1m", id), c.rewinds ? cursor - c.behind : cursor);
    EXPECT_EQ(Cursor("1h", id), cursor - cursor % kHour);  // coarser cursors move with the rollup
  }
  // A duplicate second stores nothing new and rewinds nothing.
  Metric dup = M("probe.icmp.rtt_ms", "t3600", 5, cursor - 3600);
  SeriesIDs ids = Ingest({dup});
  SetCursor("1m", IdOf(ids, dup), cursor);
  Ingest({dup});
  EXPECT_EQ(Cursor("1m", IdOf(ids, dup)), cursor);
}

// Cursors made by a pass, not by the test: live samples before and after it, then a sample 300 s
// behind the cursor the pass set, which must still move it back.
TEST_F(MetricsTest, LateSampleAfterAPassRewindsTheCursorThePassSet) {
  const int64_t t = now_ - now_ % kMin + 30;
  now_ = t;
  SeriesIDs ids = Ingest({M("probe.icmp.rtt_ms", "t", 1, t - 1)});
  const int64_t id = ids.begin()->second;
  now_ = t + 10 * kMin;
  ASSERT_FALSE(store_->Rollup(ctx_));
  const int64_t cursor = now_ - now_ % kMin;
  ASSERT_EQ(Cursor("1m", id), cursor);
  Ingest({M("probe.icmp.rtt_ms", "t", 2, now_ - 1)});  // live: no rewind
  EXPECT_EQ(Cursor("1m", id), cursor);
  Ingest({M("probe.icmp.rtt_ms", "t", 3, cursor - 300)});
  EXPECT_EQ(Cursor("1m", id), cursor - 300);
}

TEST_F(MetricsTest, PurgeWindowMakesTheCacheRereadForThirtySeconds) {
  const int64_t t = now_;
  SeriesIDs ids = Ingest({M("host.cpu.pct", "host", 1, t - 100), M("host.cpu.pct", "host", 2, t - 50)});
  const int64_t id = ids.begin()->second;
  PurgeCounts pc;
  ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, t - 60, t, pc));
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->Value, 1);  // the newest that remains

  // Inside the window a sample in the purged range makes the cache read the table's newest
  // row (here one written behind the cache's back) instead of taking the sample's value.
  now_ += 30;
  Exec("INSERT INTO samples(series_id, ts, value) VALUES(?, ?, 42)", {id, t - 45});
  Ingest({M("host.cpu.pct", "host", 8, t - 58)});
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->Value, 42);

  // Once the window has expired the normal rule applies: an older sample changes nothing.
  now_ += 1;
  Exec("INSERT INTO samples(series_id, ts, value) VALUES(?, ?, 43)", {id, t - 35});
  Ingest({M("host.cpu.pct", "host", 9, t - 57)});
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->Value, 42);
  Ingest({M("host.cpu.pct", "host", 10, t - 30)});
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->Value, 10);
}

TEST_F(MetricsTest, IngestTransactionNeverWaitsForAPurgeThatWaitsForIt) {
  const int64_t t = now_;
  std::vector<Metric> packet = {M("host.cpu.pct", "host", 1, t)};
  SeriesIDs ids = Ingest({M("host.cpu.pct", "host", 0, t - 60)});
  const int64_t id = ids.begin()->second;
  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  // The purge takes the store's mutex and then waits for the writer that tx holds; a deadline
  // turns a lock-order fault into a failure instead of a hang.
  Error purgeErr;
  std::thread purge([&] {
    auto [ctx, cancel] = base::context::WithTimeout(Context(), base::time::Second * 10);
    PurgeCounts pc;
    purgeErr = store_->PurgeRange(ctx, {{id}}, t - 120, t - 30, pc);
    cancel();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the purge queue up first
  ASSERT_FALSE(store_->InsertSamples(ctx_, *tx, "agent_a", ids, packet));
  ASSERT_FALSE(tx->Commit());
  purge.join();
  EXPECT_FALSE(purgeErr) << purgeErr.text();
  store_->UpdateLatest("agent_a", ids, packet);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples"), 1);
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->TS, t);
}

TEST_F(MetricsTest, WarmingLoadsStoredSeriesAndNewestSamples) {
  const int64_t t = now_;
  Ingest({M("host.cpu.pct", "host", 3, t - 10), M("host.cpu.pct", "host", 4, t - 5), M("host.mem.pct", "host", 5, t)});
  Ingest({M("host.cpu.pct", "host", 6, t)}, "agent_b");
  Reopen();
  Result<std::vector<Point>> snap = store_->LatestSnapshot(ctx_, "agent_a", 0);
  ASSERT_TRUE(snap) << snap.error().text();
  std::vector<std::string> got;
  for (const Point& p : *snap) got.push_back(p.Kind + "=" + std::to_string(static_cast<int>(p.Value)));
  EXPECT_THAT(got, ElementsAre("host.cpu.pct=4", "host.mem.pct=5"));
  Result<std::vector<Point>> none = store_->LatestSnapshot(ctx_, "agent_unknown", 0);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(MetricsTest, LatestOfMonitorsReadsTheMonitorSeriesOfTheKindsAsked) {
  const int64_t t = now_;
  SeriesIDs first = Ingest({
      M("probe.icmp.loss_pct", "1.1.1.1", 0, t - 10, "m1", 1),
      M("probe.icmp.sent", "1.1.1.1", 4, t - 10, "m1", 1),
      M("probe.icmp.rtt_ms", "1.1.1.1", 12, t - 10, "m1", 1),  // a kind not asked for
      M("probe.icmp.loss_pct", "host", 50, t - 10),              // no monitor
      M("probe.dns.ok", "example.org", 1, t - 5, "m2", 3),
  });
  Ingest({M("probe.icmp.loss_pct", "1.1.1.1", 25, t - 4, "m1", 2)});  // the monitor's next serial
  Ingest({M("probe.dns.ok", "example.org", 0, t, "m2", 3)}, "agent_b");
  Ingest({M("probe.dns.ok", "example.org", 1, t, "m2", 3)}, "agent_c");  // not asked for

  const std::vector<std::string> agents = {"agent_a", "agent_b", "agent_unknown"};
  const std::string_view kinds[] = {"probe.icmp.loss_pct", "probe.icmp.sent", "probe.dns.ok", "probe.icmp.loss_pct"};
  auto read = [&] {
    std::vector<std::string> got;
    Result<std::vector<MonitorLatest>> r = store_->LatestOfMonitors(ctx_, agents, kinds);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return got;
    for (const MonitorLatest& l : *r)
      got.push_back(l.AgentID + " " + l.MonitorID + " " + l.Kind + " #" + std::to_string(l.ConfigSerial) + " " +
                    std::to_string(static_cast<int>(l.Value)) + " @" + std::to_string(l.TS - t));
    return got;
  };
  const std::vector<std::string> all = {
      "agent_a m1 probe.icmp.loss_pct #1 0 @-10", "agent_a m1 probe.icmp.sent #1 4 @-10",
      "agent_a m1 probe.icmp.loss_pct #2 25 @-4", "agent_a m2 probe.dns.ok #3 1 @-5",
      "agent_b m2 probe.dns.ok #3 0 @0"};
  EXPECT_THAT(read(), ::testing::UnorderedElementsAreArray(all));
  // Of two series of one monitor and kind, the later made comes after the earlier.
  std::vector<std::string> got = read();
  auto s1 = std::find(got.begin(), got.end(), all[0]), s2 = std::find(got.begin(), got.end(), all[2]);
  EXPECT_LT(s1, s2);

  Reopen();  // the same from the file, read when first asked
  EXPECT_THAT(read(), ::testing::UnorderedElementsAreArray(all));

  // A deleted series and a deleted agent's series are no longer read; a series made again is.
  PurgeCounts pc;
  const int64_t serial1 = IdOf(first, M("probe.icmp.loss_pct", "1.1.1.1", 0, 0, "m1", 1));
  ASSERT_FALSE(store_->PurgeSeriesIDs(ctx_, std::vector<int64_t>{serial1}, pc));
  Result<int64_t> gone = store_->PurgeAgent(ctx_, "agent_b");
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_THAT(read(), ::testing::UnorderedElementsAre("agent_a m1 probe.icmp.sent #1 4 @-10",
                                                      "agent_a m1 probe.icmp.loss_pct #2 25 @-4",
                                                      "agent_a m2 probe.dns.ok #3 1 @-5"));
  Ingest({M("probe.dns.ok", "example.org", 1, t + 1, "m2", 3)}, "agent_b");
  EXPECT_THAT(read(), ::testing::UnorderedElementsAre(
                          "agent_a m1 probe.icmp.sent #1 4 @-10", "agent_a m1 probe.icmp.loss_pct #2 25 @-4",
                          "agent_a m2 probe.dns.ok #3 1 @-5", "agent_b m2 probe.dns.ok #3 1 @1"));
}

}  // namespace
}  // namespace quorvin::servercore::metrics
