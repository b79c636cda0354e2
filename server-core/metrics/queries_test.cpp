/*
 * Tests the metrics store's read paths against the MetricsTest fixture. The fixture ingests
 * metrics, writes rollup rows directly and fixes the clock through now_. Range queries are checked
 * for which tier serves them and how a limit trims them. Summaries are checked for windows and
 * reduce modes, and latest-value and series listings for which series generations and kinds count
 * as current. Availability results are compared with a reference SQL definition (minute rows below
 * each series' cursor, raw samples at or above it) before and after Rollup. Query plans are
 * checked so that availability stays keyed per series on a large analyzed dataset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "server-core/metrics/availability_internal.h"
#include "server-core/metrics/fixture_test.h"
#include "server-core/metrics/store.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the returned order, so ElementsAre can assert both which points survived and their
// sequence.
std::vector<int64_t> Times(const std::vector<Point>& ps) {
  std::vector<int64_t> out;
  for (const Point& p : ps) out.push_back(p.TS.UnixSec());
  return out;
}

TEST_F(MetricsTest, QueryChoosesTierAndKeepsTheNewestPointsUnderALimit) {
  const int64_t now = now_;
  std::vector<Metric> packet;
  // Ten samples of one series, a minute apart, from now-600 through now-60.
  for (int i = 0; i < 10; ++i) packet.push_back(M("probe.icmp.rtt_ms", "1.1.1.1", i, now - 600 + i * 60, "p1", 1));
  packet.push_back(M("probe.icmp.rtt_ms", "1.1.1.1", 100, now - 3 * kHour, "p1", 1));  // outside two hours
  packet.push_back(M("probe.icmp.rtt_ms", "8.8.8.8", 50, now - 100, "p2", 1));
  SeriesIDs ids = Ingest(packet);
  const int64_t id = IdOf(ids, packet[0]);

  // from 0: the last two hours of raw samples; the end is open, so a future `to` changes nothing.
  for (int64_t to : {int64_t{0}, now + 3600}) {
    Result<std::vector<Point>> all = store_->Query(ctx_, "agent_a", "probe.icmp.rtt_ms", "", "", 0, to, 0);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), 11u);
    EXPECT_EQ(all->front().Target, "1.1.1.1");
    EXPECT_EQ(all->back().Target, "8.8.8.8");
  }

  // A limit keeps the end of the window, in time order.
  Result<std::vector<Point>> limited =
      store_->Query(ctx_, "agent_a", "probe.icmp.rtt_ms", "1.1.1.1", "p1", now - 3600, 0, 3);
  ASSERT_TRUE(limited);
  // Over samples now-600 through now-60, a limit of 3 keeps now-180, now-120 and now-60.
  EXPECT_THAT(Times(*limited), ElementsAre(now - 180, now - 120, now - 60));
  // An end that lies in the past is inclusive.
  limited = store_->Query(ctx_, "agent_a", "probe.icmp.rtt_ms", "", "p1", now - 3600, now - 540, 0);
  ASSERT_TRUE(limited);
  EXPECT_THAT(Times(*limited), ElementsAre(now - 600, now - 540));

  // A day-long range is served from minute rows as bucket averages.
  PutRow("rollup_1m", id, now - 20 * kHour, {4, 10, 1, 4});
  Result<std::vector<Point>> day = store_->Query(ctx_, "agent_a", "probe.icmp.rtt_ms", "1.1.1.1", "", now - 86400, 0, 0);
  ASSERT_TRUE(day);
  // Only the minute row comes back: the recent raw samples are not added to the day-long result.
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ(day->front().Value, 2.5);
  // The marshalled point carries the bucket time as a UTC timestamp, plus the series' layer, unit
  // and monitor_id.
  EXPECT_EQ(*json::Marshal(day->front()),
            R"({"ts":"2024-04-30T16:00:00Z","kind":"probe.icmp.rtt_ms","target":"1.1.1.1","layer":"internet",)"
            R"("value":2.5,"unit":"ms","monitor_id":"p1"})");
}

TEST_F(MetricsTest, SummarizeWindowsAndReduceModes) {
  const int64_t now = now_;
  std::vector<Metric> packet;
  // Target a gets values 1 to 20 at now-99 through now-80.
  for (int i = 1; i <= 20; ++i) packet.push_back(M("probe.http.ms", "a", i, now - 100 + i));
  packet.push_back(M("probe.http.ms", "b", 50, now - 99));  // same second as a's value 1
  packet.push_back(M("probe.http.ms", "c", 1000, now - 10));
  packet.push_back(M("probe.http.ms", "a", 7, now - 8000));  // outside the default window
  Ingest(packet);
  const std::vector<std::string> kinds = {"probe.http.ms", "probe.dns.ms"};
  const std::vector<std::string> excluded = {"c"};

  Result<std::map<std::string, KindSummary>> got =
      store_->Summarize(ctx_, "agent_a", kinds, "", "a", {}, "", 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("probe.http.ms").Count, 20);
  // For values 1 to 20 the expected 95th percentile is 19, the 19th of the twenty sorted values.
  EXPECT_EQ(got->at("probe.http.ms").P95, 19);
  // A requested kind with no samples still gets an entry, equal to a default KindSummary.
  EXPECT_EQ(got->at("probe.dns.ms"), KindSummary{});

  got = store_->Summarize(ctx_, "agent_a", kinds, "", "", excluded, "worst", 0);
  ASSERT_TRUE(got);
  const KindSummary& worst = got->at("probe.http.ms");
  EXPECT_EQ(worst.Count, 20);  // b's 50 replaces a's 1 at the same second
  // The worst values per second are 2 to 20 plus 50, so the 19th sorted value is now 20.
  EXPECT_EQ(worst.P95, 20);
  // The sum 1 + ... + 20 is 210. Swapping a's 1 for b's 50 gives 259, and 259 / 20 = 12.95.
  EXPECT_EQ(worst.Avg, (210.0 - 1 + 50) / 20);
  // Latest is a's point at now-80 with value 20; b's 50 at now-99 is older.
  EXPECT_EQ(worst.Latest->Value, 20);

  got = store_->Summarize(ctx_, "agent_a", kinds, "", "", excluded, "", 8100);
  ASSERT_TRUE(got);
  // 22 = a's twenty recent samples + b's 50 + a's sample at now-8000. Without "worst", b's point
  // is counted separately, and c stays excluded.
  EXPECT_EQ(got->at("probe.http.ms").Count, 22);

  struct Case {
    int64_t window;
    const char* reduce;
    const Error* want;  // nullptr: success
  };
  // Windows up to 172800 seconds pass while negative ones fail. Reduce names match
  // case-sensitively, so "Worst" is rejected.
  const Case cases[] = {
      {172800, "", nullptr},
      {172801, "", &ErrSummaryWindow()},
      {-1, "", &ErrSummaryWindow()},
      {172801, "bogus", &ErrSummaryWindow()},  // the window is checked first
      {3600, "bogus", &ErrUnknownReduce()},
      {3600, "Worst", &ErrUnknownReduce()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + " " + c.reduce);
    Result<std::map<std::string, KindSummary>> r = store_->Summarize(ctx_, "agent_a", kinds, "", "", {}, c.reduce, c.window);
    if (!c.want) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::errors::Is(r.error(), *c.want));
    }
  }
}

TEST_F(MetricsTest, LatestSnapshotShowsOnlyCurrentSeries) {
  const int64_t t = now_;
  // Registers probe_live at serial 5, which makes the serial-4 rows below a stale generation.
  AddProbe("probe_live", "icmp", 5);
  Ingest({
      M("probe.icmp.rtt_ms", "1.1.1.1", 10, t, "probe_live", 5),
      M("probe.icmp.rtt_ms", "1.1.1.1", 11, t, "probe_live", 4),  // older generation
      M("probe.icmp.rtt_ms", "9.9.9.9", 12, t, "probe_deleted", 1),
      M("probe.round.ok", "1.1.1.1", 1, t, "probe_live", 5),
      M("wifi.rssi_dbm", "wlan0", -50, t),
      M("host.cpu.pct", "host", 30, t - 100),
      M("host.disk.pct", "disk:/", 70, t),
      M("host.disk.pct", "disk:/home", 71, t),
      M("host.cpu.cores", "host", 8, t),
  });
  // Expected to drop the stale generation and the never-registered probe_deleted. Also dropped are
  // probe.round.ok, wifi.rssi_dbm, and host.cpu.pct at t-100, which is older than t-10. What
  // remains comes sorted by kind, then target.
  Result<std::vector<Point>> snap = store_->LatestSnapshot(ctx_, "agent_a", t - 10);
  ASSERT_TRUE(snap) << snap.error().text();
  std::vector<std::string> got;
  for (const Point& p : *snap) got.push_back(p.Kind + "/" + p.Target);
  EXPECT_THAT(got, ElementsAre("host.cpu.cores/host", "host.disk.pct/disk:/", "host.disk.pct/disk:/home",
                               "probe.icmp.rtt_ms/1.1.1.1"));

  struct Case {
    const char* kind;
    const char* pattern;
    int64_t after;
    std::vector<std::string> want;
  };
  // "disk:*" matches both disk targets, while "disk:/" matches only the exact target.
  const Case cases[] = {
      {"host.cpu.cores", "host", 0, {"host"}},
      {"host.cpu.cores", "host", t, {}},  // strictly later than after
      {"host.disk.pct", "disk:*", 0, {"disk:/", "disk:/home"}},
      {"host.disk.pct", "disk:/", 0, {"disk:/"}},
      {"probe.icmp.rtt_ms", "*", 0, {}},  // monitor series are not host-wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Result<std::vector<TargetValue>> v = store_->LatestPerSeries(ctx_, "agent_a", c.kind, c.pattern, c.after);
    ASSERT_TRUE(v);
    std::vector<std::string> targets;
    for (const TargetValue& tv : *v) targets.push_back(tv.Target);
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, c.want);
  }
}

TEST_F(MetricsTest, ListSeriesCollapsesGenerationsAndDropsForeignMetrics) {
  const int64_t t = now_;
  // probe_dns is registered as a dns probe at serial 2.
  AddProbe("probe_dns", "dns", 2);
  Ingest({
      M("probe.dns.ms", "example.com", 1, t, "probe_dns", 1),
      M("probe.dns.ms", "example.com", 1, t, "probe_dns", 2),
      M("probe.icmp.rtt_ms", "example.com", 1, t, "probe_dns", 2),  // not a dns metric
      M("probe.icmp.rtt_ms", "1.1.1.1", 1, t, "probe_gone", 1),
      M("host.cpu.pct", "host", 1, t),
  });
  // Serials 1 and 2 of example.com collapse into one entry. The icmp metric under the dns probe
  // and probe_gone's series are dropped, leaving two entries sorted by kind.
  Result<std::vector<SeriesInfo>> got = store_->ListSeries(ctx_, "agent_a");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(*json::Marshal(*got),
            R"([{"kind":"host.cpu.pct","target":"host","layer":"internet","unit":"ms"},)"
            R"({"kind":"probe.dns.ms","target":"example.com","layer":"internet","unit":"ms","monitor_id":"probe_dns"}])");
  Result<std::vector<SeriesInfo>> none = store_->ListSeries(ctx_, "agent_none");
  ASSERT_TRUE(none);
  // An agent with no series yields an empty list, not an error.
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(MetricsTest, AvailabilitySplitsAtTheMinuteCursor) {
  // Rounds every 20 s over ten minutes from 11:50: agent a passes two of three, agent b all.
  const int64_t start = kDay + 11 * kHour + 50 * kMin;
  now_ = start + 10 * kMin + 30;
  std::vector<Metric> a, b;
  for (int64_t ts = start; ts < start + 10 * kMin; ts += 20) {
    // start is a multiple of 60, so each minute's three rounds hit residues 0, 1 and 2 once. Agent
    // a therefore fails exactly one round per minute, passing 20 of 30.
    a.push_back(M("probe.round.ok", "1.1.1.1", (ts / 20) % 3 == 0 ? 0 : 1, ts, "probe_1"));
    b.push_back(M("probe.round.ok", "1.1.1.1", 1, ts, "probe_1"));
  }
  Ingest(a, "agent_a");
  Ingest(b, "agent_b");
  // A round on another site and monitor; byMonitor must still hold only probe_1.
  Ingest({M("probe.round.ok", "x", 1, start, "probe_other")}, "agent_a", "site_other");

  auto check = [&](int64_t from, int64_t to, int64_t rounds, int64_t ok) {
    Result<SiteAvailability> site = store_->AvailabilityForSiteWithAgents(ctx_, "site_default", from, to);
    ASSERT_TRUE(site) << site.error().text();
    ASSERT_EQ(site->byMonitor.size(), 1u);
    const AvailabilityRatio& total = site->byMonitor.at("probe_1");
    EXPECT_EQ(total.Rounds, rounds);
    EXPECT_EQ(total.OKRounds, ok);
    EXPECT_EQ(total.Ratio, static_cast<double>(ok) / static_cast<double>(rounds));
    // Both agents run the same schedule, so agent_b holds exactly half the rounds.
    EXPECT_EQ(site->byAgent.at("probe_1").at("agent_b").Rounds, rounds / 2);
    Result<TargetAvailability> target = store_->AvailabilityForTarget(ctx_, "probe_1", from, to);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->total.Rounds, rounds);
    EXPECT_EQ(target->total.OKRounds, ok);
    ASSERT_EQ(target->perAgent.size(), 2u);
    // perAgent is expected in agent order, agent_a first.
    EXPECT_EQ(target->perAgent[0].AgentID, "agent_a");
  };
  // No cursor yet: every raw sample counts.
  check(start, start + 10 * kMin, 60, 50);
  // Rollup returns an Error that is false on success; the totals must not change once minute rows
  // exist.
  ASSERT_FALSE(store_->Rollup(ctx_));
  // Minute boundaries: the same totals from minute rows.
  check(start, start + 10 * kMin, 60, 50);
  // Otherwise the rolled-up minute holding `from` is left out and the one holding `to` counts whole.
  check(start + 30, start + 5 * kMin + 30, 30, 25);

  Result<std::map<std::string, AvailabilityRatio>> none = store_->AvailabilityForSite(ctx_, "site_default", 0, start);
  ASSERT_TRUE(none);
  // [0, start) ends before the first round; the result is an empty map, not monitors with zero
  // rounds.
  EXPECT_THAT(*none, IsEmpty());
}

// Availability by its plain definition: minute rows below each series' minute cursor, raw
// samples at or above it, summed per monitor and agent.
std::map<std::string, std::map<std::string, AvailabilityRatio>> ReferenceAvailability(store::DB& db,
                                                                                      const Context& ctx,
                                                                                      int64_t from, int64_t to) {
  std::map<std::string, std::map<std::string, AvailabilityRatio>> out;
  // COALESCE to 0 lets a series without a minute cursor count only raw samples. The bounds apply
  // to row start times, half-open, so a minute row starting before from is left out and one
  // starting before to counts whole.
  Result<store::Rows> rows = db.Query(
      ctx,
      "WITH sel AS (SELECT s.id, s.monitor_id, s.agent_id, COALESCE(c.last_ts, 0) AS cur FROM series s "
      "LEFT JOIN rollup_state c ON c.resolution = '1m' AND c.series_id = s.id "
      "WHERE s.kind = 'probe.round.ok' AND s.site_id = 'site_default'), "
      "parts AS (SELECT sel.monitor_id AS monitor_id, sel.agent_id AS agent_id, r.cnt AS rounds, "
      "r.total AS ok FROM sel JOIN rollup_1m r ON r.series_id = sel.id "
      "WHERE r.ts >= ?1 AND r.ts < ?2 AND r.ts < sel.cur UNION ALL "
      "SELECT sel.monitor_id, sel.agent_id, 1, x.value FROM sel JOIN all_samples x ON x.series_id = sel.id "
      "WHERE x.ts >= ?1 AND x.ts < ?2 AND x.ts >= sel.cur) "
      "SELECT monitor_id, agent_id, SUM(rounds), SUM(ok) FROM parts GROUP BY monitor_id, agent_id",
      {from, to});
  EXPECT_TRUE(rows) << rows.error().text();
  if (!rows) return out;
  while (rows->Next()) {
    AvailabilityRatio r;
    double ok = 0;
    EXPECT_FALSE(rows->Scan(r.MonitorID, r.AgentID, r.Rounds, ok));
    // SUM over sample values yields a double; rounding to the nearest integer turns it into whole
    // passing rounds.
    r.OKRounds = static_cast<int64_t>(std::floor(ok + 0.5));
    out[r.MonitorID][r.AgentID] = r.withRatio();
  }
  EXPECT_FALSE(rows->Err());
  return out;
}

TEST_F(MetricsTest, AvailabilityFromHourRowsMatchesTheMinuteDefinition) {
  // Rounds at :07 and :37 of every minute from 10:00 to 15:20 on two agents; agent a's monitor
  // was edited at 12:00 (a second series). Rolled up at 15:20:30: minute cursor 15:20, hour
  // cursor 15:00.
  now_ = kDay + 15 * kHour + 20 * kMin + 30;
  std::vector<Metric> a, b;
  // Two rounds a minute, at :07 and :37. Only agent a switches to serial 2 at 12:00.
  for (int64_t ts = kDay + 10 * kHour + 7; ts < kDay + 15 * kHour + 20 * kMin; ts += 30) {
    const int64_t serial = ts < kDay + 12 * kHour ? 1 : 2;
    // The failure cycles differ (every seventh round for a, every third for b), so the per-agent
    // ratios differ.
    a.push_back(M("probe.round.ok", "t", (ts / 30) % 7 == 0 ? 0 : 1, ts, "probe_1", serial));
    b.push_back(M("probe.round.ok", "t", (ts / 30) % 3 == 0 ? 0 : 1, ts, "probe_1", 1));
  }
  Ingest(a, "agent_a");
  Ingest(b, "agent_b");
  ASSERT_FALSE(store_->Rollup(ctx_));
  ASSERT_EQ(QueryInt("SELECT MIN(last_ts) FROM rollup_state WHERE resolution = '1h'"), kDay + 15 * kHour);
  ASSERT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1h"), 5 + 2 + 3);  // b: 10-14; a: 10-11 and 12-14

  const int64_t h = kDay;  // offsets below are from midnight
  const std::pair<int64_t, int64_t> windows[] = {
      {h + 10 * kHour + 17 * kMin + 13, h + 14 * kHour + 42 * kMin + 5},  // partial hours at both ends
      {h + 10 * kHour, h + 14 * kHour},                                     // whole hours only
      {h + 10 * kHour + 59 * kMin + 59, h + 13 * kHour + 1},                // a second past each edge
      {h + 11 * kHour + 5 * kMin, h + 11 * kHour + 55 * kMin},              // inside one hour
      {h + 12 * kHour + 30 * kMin + 30, h + 15 * kHour + 20 * kMin + 30},   // into the raw tail
      {h + 9 * kHour, h + 16 * kHour},                                      // beyond the data
      {h + 15 * kHour + 20 * kMin, h + 9 * kHour},                          // empty
  };
  auto compare = [&](const char* stage) {
    for (const auto& [from, to] : windows) {
      SCOPED_TRACE(testing::Message() << stage << ": [" << from - h << ", " << to - h << ")");
      // The reference is recomputed in each stage because Rollup and late rounds move the cursors.
      auto want = ReferenceAvailability(*db_, ctx_, from, to);
      Result<SiteAvailability> got = store_->AvailabilityForSiteWithAgents(ctx_, "site_default", from, to);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->byAgent, want);
      Result<TargetAvailability> target = store_->AvailabilityForTarget(ctx_, "probe_1", from, to);
      ASSERT_TRUE(target) << target.error().text();
      int64_t rounds = 0;
      for (const AvailabilityRatio& r : target->perAgent) {
        // operator[] inserts an empty ratio for an agent the reference lacks, so an extra agent
        // from the store fails this comparison.
        EXPECT_EQ(r, want["probe_1"][r.AgentID]);
        rounds += r.Rounds;
      }
      // The target total must equal the sum of its per-agent rounds.
      EXPECT_EQ(target->total.Rounds, rounds);
    }
  };
  compare("rolled up");
  // A late round in an hour already rolled up rewinds the minute cursor only.
  Ingest({M("probe.round.ok", "t", 0, h + 11 * kHour + 31 * kMin + 50, "probe_1", 1)}, "agent_b");
  compare("late round");
  ASSERT_FALSE(store_->Rollup(ctx_));
  compare("rolled up again");
}

// A site's availability reads each of its round-result series through the series index and each
// series' rows by key, also once statistics describe a large site, where walking a whole rollup
// table would otherwise look cheaper to the planner.
TEST_F(MetricsTest, AvailabilityReadsEachSeriesByKeyWhateverTheStatistics) {
  const int64_t now = kDay + 3 * 86400, cursor = now - 86400;
  // 400 monitors with a round every 5 minutes: two days of samples, minute rows of the
  // first day, hour rows of its whole hours, cursors at the end of the rolled-up part.
  Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399) "
       "INSERT INTO series (agent_id, site_id, monitor_id, kind, config_serial) "
       "SELECT printf('agent_%d', i / 20), 'site_default', printf('probe_%d', i), k.kind, 1 FROM n, "
       "(SELECT 'probe.round.ok' AS kind UNION ALL SELECT 'probe.icmp.loss_pct') k");
  // A sample every 300 s with value 1, for two days, in all 800 series.
  Exec("WITH RECURSIVE r(ts) AS (SELECT ? UNION ALL SELECT ts + 300 FROM r WHERE ts + 300 < ?) "
       "INSERT INTO samples (series_id, ts, value) SELECT s.id, r.ts, 1 FROM series s, r",
       {now - 2 * 86400, now});
  // Minute rows for round-result series only, covering the first day up to the cursor.
  Exec("WITH RECURSIVE r(ts) AS (SELECT ? UNION ALL SELECT ts + 300 FROM r WHERE ts + 300 < ?) "
       "INSERT INTO rollup_1m (series_id, ts, cnt, total, vmin, vmax) SELECT s.id, r.ts, 1, 1, 1, 1 "
       "FROM series s, r WHERE s.kind = 'probe.round.ok'",
       {now - 2 * 86400, cursor});
  // Hour rows sum each series' minute rows per hour.
  Exec("INSERT INTO rollup_1h (series_id, ts, cnt, total, vmin, vmax) SELECT series_id, ts / 3600 * 3600, "
       "SUM(cnt), SUM(total), 1, 1 FROM rollup_1m GROUP BY series_id, ts / 3600");
  // Both the minute and hour cursors sit at cursor for every round-result series.
  Exec("INSERT INTO rollup_state (resolution, series_id, last_ts) SELECT r.res, s.id, ? FROM series s, "
       "(SELECT '1m' AS res UNION ALL SELECT '1h') r WHERE s.kind = 'probe.round.ok'",
       {cursor});
  // ANALYZE stores the planner statistics that make the large site visible to the plan.
  Exec("ANALYZE");

  // Neither end lies on an hour boundary, so both ends fall in partial hours.
  const int64_t from = now - 2 * 86400 + 1234, to = now - 77;
  struct Case {
    std::string_view sql;
    std::string scope;
    const char* index;
  };
  const Case cases[] = {
      {detail::kAvailabilityBySite, "site_default", "USING INDEX idx_series_site_kind (site_id=? AND kind=?)"},
      {detail::kAvailabilityByMonitor, "probe_7", "USING INDEX idx_series_monitor (monitor_id=?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    std::string plan;
    // The parameters are the kind, the site or monitor, the range, and the range narrowed to whole
    // hours.
    Error err = ReadPlan(*db_, ctx_, c.sql,
                         {"probe.round.ok", c.scope, from, to, alignUp(from, kHour), alignDown(to, kHour)}, plan);
    EXPECT_FALSE(err) << err.text();
    EXPECT_THAT(TableScans(plan), IsEmpty()) << plan;
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
    // Rows of each series are found by primary key with time bounds, not by walking the table.
    EXPECT_NE(plan.find("SEARCH r USING PRIMARY KEY (series_id=? AND ts>? AND ts<?)"), std::string::npos) << plan;
    EXPECT_NE(plan.find("SEARCH x USING PRIMARY KEY (series_id=? AND ts>? AND ts<?)"), std::string::npos) << plan;
  }
  // And the figures are those of the rows: the rolled-up day from minute (and hour) rows, the
  // rest from raw samples.
  Result<SiteAvailability> got = store_->AvailabilityForSiteWithAgents(ctx_, "site_default", from, to);
  ASSERT_TRUE(got) << got.error().text();
  // All 400 monitors appear, though each also has a loss series under the same monitor id.
  EXPECT_EQ(got->byMonitor.size(), 400u);
  Result<TargetAvailability> one = store_->AvailabilityForTarget(ctx_, "probe_7", from, to);
  ASSERT_TRUE(one) << one.error().text();
  // Expected rounds: probe_7's minute rows from from onward (all lie below cursor) plus its raw
  // samples in [cursor, to).
  EXPECT_EQ(one->total.Rounds, QueryInt("SELECT (SELECT COUNT(*) FROM rollup_1m r JOIN series s ON s.id = r.series_id "
                                        "WHERE s.monitor_id = 'probe_7' AND s.kind = 'probe.round.ok' AND r.ts >= ?1) + "
                                        "(SELECT COUNT(*) FROM all_samples x JOIN series s ON s.id = x.series_id "
                                        "WHERE s.monitor_id = 'probe_7' AND s.kind = 'probe.round.ok' AND x.ts >= ?2 "
                                        "AND x.ts < ?3)",
                                        {from, cursor, to}));
  // Every round was written with value 1, so the ratio is exactly 1.
  EXPECT_EQ(one->total.Ratio, 1.0);
}

TEST_F(MetricsTest, StatsCountsEveryTable) {
  SeriesIDs ids = Ingest({M("a", "", 1, now_), M("b", "", 1, now_), M("b", "", 2, now_ - 1)});
  PutRow("rollup_1h", ids.begin()->second, kDay, {1, 1, 1, 1});
  metrics::Stats st;
  ASSERT_FALSE(store_->Stats(ctx_, st));
  // The expected counts follow from two series (kinds a and b), three samples and the single hour
  // row, with the other two counts zero.
  EXPECT_EQ(st, (metrics::Stats{2, 3, 0, 1, 0}));
}

}  // namespace
}  // namespace quorvin::servercore::metrics
