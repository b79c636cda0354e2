// The running per-hour totals of the round results against a computation from scratch over the
// same file: the totals table against the raw samples it describes, and a site's recent
// availability read from the totals against the samples and, once rolled up, against the rule
// over minute rows and samples, through late, repeated, folded, purged and expired samples.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server-core/metrics/availability_internal.h"
#include "server-core/metrics/fixture_test.h"
#include "server-core/store/collect.h"
#include "server-core/store/migrate.h"

namespace quorvin::servercore::metrics {
namespace {

using ::testing::IsEmpty;

// (site, hour, series) -> (rounds, ok)
using HourRows = std::map<std::tuple<std::string, int64_t, int64_t>, std::pair<int64_t, double>>;

HourRows ReadHours(store::DB& db, const Context& ctx, std::string_view sql) {
  HourRows out;
  Error err = store::ForEachRow(db.Query(ctx, sql), [&](store::Rows& r) -> Error {
    std::string site;
    int64_t hour = 0, id = 0, rounds = 0;
    double ok = 0;
    if (Error e = r.Scan(site, hour, id, rounds, ok)) return e;
    out[{site, hour, id}] = {rounds, ok};
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
  return out;
}

// The hourly totals (width 3600) or the six-hour block totals (21600).
HourRows StoredTotals(store::DB& db, const Context& ctx, int64_t width = 3600) {
  return ReadHours(db, ctx,
                   width == 3600 ? "SELECT site_id, hour, series_id, rounds, ok FROM round_hours"
                                 : "SELECT site_id, block, series_id, rounds, ok FROM round_blocks");
}

// The totals as the raw samples of every round-result series give them.
HourRows TotalsFromSamples(store::DB& db, const Context& ctx, int64_t width = 3600) {
  const std::string w = std::to_string(width);
  return ReadHours(db, ctx,
                   "SELECT s.site_id, x.ts - ((x.ts % " + w + ") + " + w + ") % " + w +
                       " AS h, s.id, COUNT(*), SUM(x.value) FROM series s "
                       "JOIN all_samples x ON x.series_id = s.id WHERE s.kind = 'probe.round.ok' GROUP BY s.id, h");
}

// Per monitor and agent: the raw round results of the site stamped in [from, to).
std::map<std::string, std::map<std::string, AvailabilityRatio>> FromSamples(store::DB& db, const Context& ctx,
                                                                             const std::string& site, int64_t from,
                                                                             int64_t to) {
  std::map<std::string, std::map<std::string, AvailabilityRatio>> out;
  Error err = store::ForEachRow(
      db.Query(ctx,
               "SELECT s.monitor_id, s.agent_id, COUNT(*), SUM(x.value) FROM series s JOIN all_samples x "
               "ON x.series_id = s.id WHERE s.site_id = ? AND s.kind = 'probe.round.ok' AND x.ts >= ? "
               "AND x.ts < ? GROUP BY s.monitor_id, s.agent_id",
               {site, from, to}),
      [&](store::Rows& r) -> Error {
        AvailabilityRatio a;
        double ok = 0;
        if (Error e = r.Scan(a.MonitorID, a.AgentID, a.Rounds, ok)) return e;
        a.OKRounds = static_cast<int64_t>(std::floor(ok + 0.5));
        out[a.MonitorID][a.AgentID] = a.withRatio();
        return Error();
      });
  EXPECT_FALSE(err) << err.text();
  return out;
}

class RoundHoursTest : public MetricsTest {
 protected:
  int64_t Horizon() const { return rawHorizon(kDefaultRetention, now_); }
  int64_t rawKeep_ = kDefaultRetention.RawSeconds;

  // Rounds every 30 s for 30 hours before now on three pairs: (probe_1, agent_a) over two
  // configuration generations, (probe_1, agent_b) and (probe_2, agent_a); a round result of
  // another site, another metric of the same monitor, and a few rounds two days old.
  void Fill() {
    std::vector<Metric> a, b, other;
    const int64_t start = alignDown(now_ - 30 * kHour, kMin);
    for (int64_t ts = start; ts < now_; ts += 30) {
      if (ts >= now_ - 6 * kHour && ts < now_ - 5 * kHour) continue;  // a gap filled late below
      const int64_t serial = ts < now_ - 12 * kHour ? 1 : 2;
      a.push_back(M("probe.round.ok", "t", (ts / 30) % 7 == 0 ? 0 : 1, ts, "probe_1", serial));
      a.push_back(M("probe.round.ok", "u", (ts / 30) % 5 == 0 ? 0 : 1, ts, "probe_2", 1));
      a.push_back(M("probe.icmp.rtt_ms", "t", 12.5, ts, "probe_1", serial));
      b.push_back(M("probe.round.ok", "t", (ts / 30) % 3 == 0 ? 0 : 1, ts, "probe_1", 1));
      other.push_back(M("probe.round.ok", "x", 1, ts, "probe_9", 1));
    }
    // Rounds from the raw tier's horizon on, two days back.
    for (int64_t ts = Horizon(); ts < Horizon() + 10 * kMin; ts += 30)
      b.push_back(M("probe.round.ok", "t", 1, ts, "probe_1", 1));
    Ingest(a, "agent_a");
    Ingest(b, "agent_b");
    Ingest(other, "agent_c", "site_other");
  }

  int64_t SeriesOf(const std::string& agent, const std::string& monitor, int64_t serial) {
    return QueryInt("SELECT id FROM series WHERE agent_id = ? AND monitor_id = ? AND kind = 'probe.round.ok' "
                    "AND config_serial = ?",
                    {agent, monitor, serial});
  }

  // The totals equal their samples; the site's recent availability read from them equals the
  // samples of its window and, once rolled up, the rule over minute rows and samples for the
  // same whole hours.
  void Compare() {
    EXPECT_EQ(StoredTotals(*db_, ctx_), TotalsFromSamples(*db_, ctx_));
    EXPECT_EQ(StoredTotals(*db_, ctx_, 21600), TotalsFromSamples(*db_, ctx_, 21600));
    // Views taken at now and earlier: windows that start and end inside six-hour blocks, and not.
    for (const int64_t at : {now_.load(), now_.load() - 2 * kHour - 10 * kMin, now_.load() - 5 * kHour}) {
      const int64_t last = alignDown(at, kHour);
      const int64_t from = last - 23 * kHour, to = last + kHour;
      // A view of the past whose day the raw tier no longer holds whole.
      if (from < now_ - rawKeep_) continue;
      for (const std::string site : {"site_default", "site_other"}) {
        SCOPED_TRACE(testing::Message() << site << " at " << at);
        Result<store::Tx> tx = db_->Read().Begin(ctx_);
        ASSERT_TRUE(tx) << tx.error().text();
        Result<SiteAvailability> got = store_->RecentAvailability(ctx_, *tx, site, at, 24);
        ASSERT_TRUE(got) << got.error().text();
        auto want = FromSamples(*db_, ctx_, site, from, to);
        EXPECT_EQ(got->byAgent, want);
        for (const auto& [monitor, agents] : want) {
          int64_t rounds = 0, ok = 0;
          for (const auto& [agent, r] : agents) {
            rounds += r.Rounds;
            ok += r.OKRounds;
          }
          EXPECT_EQ(got->byMonitor[monitor],
                    (AvailabilityRatio{.MonitorID = monitor, .Rounds = rounds, .OKRounds = ok}.withRatio()));
        }
        EXPECT_EQ(got->byMonitor.size(), want.size());
        EXPECT_FALSE(tx->Rollback());

        ASSERT_FALSE(store_->Rollup(ctx_));
        Result<SiteAvailability> rule = store_->AvailabilityForSiteWithAgents(ctx_, site, from, to);
        ASSERT_TRUE(rule) << rule.error().text();
        EXPECT_EQ(rule->byAgent, got->byAgent);
        EXPECT_EQ(rule->byMonitor, got->byMonitor);
      }
    }
  }
};

TEST_F(RoundHoursTest, TotalsFollowEveryWayRoundsArriveAndGo) {
  now_ = kDay + 3 * 86400 + 15 * kHour + 23 * kMin + 17;
  const int64_t now = now_;
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"ingested", [&] { Fill(); }},
      {"the same packet again",
       [&] {
         std::vector<Metric> again;
         for (int64_t ts = alignDown(now - 2 * kHour, kMin); ts < now; ts += 30)
           again.push_back(M("probe.round.ok", "t", 0, ts, "probe_1", 1));
         Ingest(again, "agent_b");
       }},
      {"late rounds into the gap, two of one second in one packet",
       [&] {
         std::vector<Metric> late;
         for (int64_t ts = now - 6 * kHour; ts < now - 5 * kHour; ts += 30) {
           late.push_back(M("probe.round.ok", "t", 0, ts, "probe_1", 2));
           late.push_back(M("probe.round.ok", "t", 1, ts, "probe_1", 2));
         }
         Ingest(late, "agent_a");
       }},
      {"a round 100 s behind the minute cursor, without a rewind",
       [&] {
         ASSERT_FALSE(store_->Rollup(ctx_));
         Ingest({M("probe.round.ok", "t", 0, alignDown(now, kMin) - 100 + 15, "probe_1", 1)}, "agent_b");
       }},
      {"a minute later, rounds too old for the raw tier: folded, into raw only where it holds their minute",
       [&] {
         // The horizon moves past the minute whose rounds Fill sent raw.
         const int64_t edge = Horizon();
         now_ += kMin;
         const int64_t h = Horizon();
         ASSERT_EQ(h, edge + kMin);
         Ingest({M("probe.round.ok", "t", 0, edge + 15, "probe_1", 1),
                 M("probe.round.ok", "t", 0, h - 5 * kHour, "probe_1", 1)},
                "agent_b");
         EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE ts = ?", {edge + 15}), 1);
         EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE ts = ?", {h - 5 * kHour}), 0);
       }},
      {"a range purge across hours",
       [&] {
         PurgeCounts c;
         const int64_t id = SeriesOf("agent_b", "probe_1", 1);
         ASSERT_FALSE(store_->PurgeRange(ctx_, std::vector<int64_t>{id}, now - 10 * kHour + 30 * kMin + 15,
                                         now - 8 * kHour + 10 * kMin, c));
         EXPECT_GT(c.Samples, 0);
       }},
      {"retention of 26 hours of samples",
       [&] {
         RetentionConfig rc = kDefaultRetention;
         rc.RawSeconds = rawKeep_ = 26 * kHour;
         ASSERT_FALSE(store_->Retention(ctx_, rc));
         EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM round_hours WHERE hour < ?", {alignDown(now - 27 * kHour, kHour)}), 0);
       }},
      {"the older generation's series purged",
       [&] {
         PurgeCounts c;
         ASSERT_FALSE(store_->PurgeSeriesIDs(ctx_, std::vector<int64_t>{SeriesOf("agent_a", "probe_1", 1)}, c));
         EXPECT_EQ(c.Series, 1);
       }},
      {"an agent purged", [&] { ASSERT_TRUE(store_->PurgeAgent(ctx_, "agent_b")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Compare();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(QueryInt("SELECT COUNT(*) FROM round_hours"), 0);
  // Other metrics have no totals.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM round_hours r JOIN series s ON s.id = r.series_id "
                     "WHERE s.kind <> 'probe.round.ok'"),
            0);
}

// Where the raw tier is kept for less than the window, the window is read from the rollups by the
// rule over minute rows and samples.
TEST_F(RoundHoursTest, ShortRawRetentionReadsTheRollups) {
  now_ = kDay + 3 * 86400 + 17 * kHour + 23 * kMin + 17;
  Fill();
  ASSERT_FALSE(store_->Rollup(ctx_));
  RetentionConfig rc = kDefaultRetention;
  rc.RawSeconds = 12 * kHour;
  store_->SetRetention(rc);
  ASSERT_FALSE(store_->Retention(ctx_, rc));
  Result<store::Tx> tx = db_->Read().Begin(ctx_);
  ASSERT_TRUE(tx);
  Result<SiteAvailability> got = store_->RecentAvailability(ctx_, *tx, "site_default", now_, 24);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(tx->Rollback());
  Result<SiteAvailability> rule =
      store_->AvailabilityForSiteWithAgents(ctx_, "site_default", now_ - 24 * kHour, now_);
  ASSERT_TRUE(rule);
  EXPECT_EQ(got->byAgent, rule->byAgent);
  EXPECT_GT(got->byMonitor.at("probe_1").Rounds, 24 * 60 * 2);  // more than the samples left
}

// The migration that adds the totals fills them from the samples already stored.
TEST(RoundHoursMigrationTest, FillsTheTotalsFromExistingSamples) {
  store::testing::TempDir dir;
  const std::string path = dir.Path("quorvin.db");
  const std::vector<store::MigrationFile>& all = store::BuiltinMigrations();
  ASSERT_GE(all.size(), 3u);
  ASSERT_EQ(all[1].name, "0002_round_hours.sql");
  ASSERT_EQ(all[2].name, "0003_round_blocks.sql");
  Context ctx;
  // Every sample written or deleted looks its series up once, whatever the number of totals.
  auto triggers = [&](store::DB& db) {
    return store::testing::QueryInt(db, ctx,
                                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'samples'");
  };
  {
    auto db = store::Open(path, store::OpenOptions{std::vector<store::MigrationFile>{all[0]}, {}});
    ASSERT_TRUE(db) << db.error().text();
    auto exec = [&](std::string_view sql, std::initializer_list<store::Arg> args = {}) {
      auto r = (*db)->Exec(ctx, sql, args);
      ASSERT_TRUE(r) << r.error().text();
    };
    exec("INSERT INTO series (agent_id, site_id, monitor_id, kind, config_serial) VALUES "
         "('a1', 's1', 'm1', 'probe.round.ok', 1), ('a1', 's1', 'm1', 'probe.round.ok', 2), "
         "('a2', 's2', 'm2', 'probe.round.ok', 1), ('a1', 's1', 'm1', 'probe.icmp.rtt_ms', 1)");
    // Every 45 s for 5 hours, and a few before 1970.
    exec("WITH RECURSIVE r(ts) AS (SELECT ? UNION ALL SELECT ts + 45 FROM r WHERE ts + 45 < ?) "
         "INSERT INTO samples (series_id, ts, value) SELECT s.id, r.ts, (r.ts / 45 + s.id) % 4 <> 0 FROM series s, r",
         {kDay - 1000, kDay + 5 * kHour});
    exec("INSERT INTO samples (series_id, ts, value) VALUES (1, -1, 1), (1, -3600, 0), (1, -3601, 1)");
    ASSERT_FALSE((*db)->Close());
  }
  auto db = store::Open(path, store::OpenOptions{all, {}});
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->Exec(ctx, "CREATE VIEW all_samples AS SELECT series_id, ts, value FROM samples "
                               "UNION ALL SELECT series_id, ts, value FROM recent_samples"));
  EXPECT_EQ(triggers(**db), 2);
  HourRows stored = StoredTotals(**db, ctx);
  EXPECT_EQ(stored, TotalsFromSamples(**db, ctx));
  EXPECT_EQ(StoredTotals(**db, ctx, 21600), TotalsFromSamples(**db, ctx, 21600));
  EXPECT_EQ(StoredTotals(**db, ctx, 21600).size(), 3u * 2u + 1u);  // blocks from 18:00 and 00:00; one before 1970
  EXPECT_EQ(stored.size(), 3u * 6u + 2u);  // 5 h plus the hour before, per series; two before 1970
  EXPECT_EQ((stored[{"s1", -3600, 1}]), (std::pair<int64_t, double>{2, 1}));
  EXPECT_EQ((stored[{"s1", -7200, 1}]), (std::pair<int64_t, double>{1, 1}));
  // And from here on the triggers keep them.
  auto r = (*db)->Exec(ctx, "DELETE FROM samples WHERE series_id = 1 AND ts < 0");
  ASSERT_TRUE(r);
  EXPECT_EQ(StoredTotals(**db, ctx), TotalsFromSamples(**db, ctx));
  EXPECT_EQ(StoredTotals(**db, ctx, 21600), TotalsFromSamples(**db, ctx, 21600));
  ASSERT_FALSE((*db)->Close());
}

// The recent read is one range of the totals table, whatever the statistics say.
TEST_F(RoundHoursTest, RecentReadIsOneRangeOfTheTotals) {
  now_ = kDay + 3 * 86400 + 17 * kHour + 23 * kMin + 17;
  Fill();
  Exec("ANALYZE");
  std::string plan;
  const int64_t now = now_.load();
  Error err = ReadPlan(*db_, ctx_, detail::kRecentRoundTotals,
                       {"site_default", now - 24 * kHour, now - 20 * kHour, now - 20 * kHour, now - 2 * kHour,
                        now - 2 * kHour, now, now - 26 * kHour, now - 24 * kHour, now, now + 4 * kHour},
                       plan);
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(TableScans(plan), IsEmpty()) << plan;
  EXPECT_NE(plan.find("SEARCH round_hours USING PRIMARY KEY (site_id=? AND hour>? AND hour<?)"), std::string::npos)
      << plan;
  EXPECT_NE(plan.find("SEARCH round_blocks USING PRIMARY KEY (site_id=? AND block>? AND block<?)"),
            std::string::npos)
      << plan;
  plan.clear();
  err = ReadPlan(*db_, ctx_, detail::kSiteRoundSeries, {"site_default"}, plan);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(plan, "SEARCH series USING INDEX idx_series_site_kind (site_id=? AND kind=?)\n");
}

}  // namespace
}  // namespace quorvin::servercore::metrics
