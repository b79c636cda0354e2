// Recent samples are written to a table of their own and moved into samples in batches: a sample
// is readable the moment its packet has committed, wherever it lies, a move changes nothing any
// reader sees, a repeat of a second already moved is ignored, and a restart loses nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server-core/metrics/fixture_test.h"
#include "server-core/store/migrate.h"

namespace quorvin::servercore::metrics {
namespace {

// The cached latest value of agent_a's host-wide series of kind.
std::optional<TargetValue> LatestOf(Store& s, const std::string& kind, const std::string& target) {
  Result<std::vector<TargetValue>> v = s.LatestPerSeries(Context(), "agent_a", kind, target, 0);
  EXPECT_TRUE(v) << v.error().text();
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

class RecentTest : public MetricsTest {
 protected:
  // Everything the store answers about the samples, as text.
  std::string Seen() {
    std::ostringstream out;
    for (const char* agent : {"agent_a", "agent_b"}) {
      for (const char* kind : {"probe.round.ok", "host.cpu.pct"}) {
        Result<std::vector<Point>> pts = store_->Query(ctx_, agent, kind, "", "", now_ - 3600, 0, 0);
        EXPECT_TRUE(pts) << pts.error().text();
        if (!pts) continue;
        out << agent << " " << kind << ":";
        for (const Point& p : *pts) out << " " << p.TS.UnixSec() << "=" << p.Value;
        out << "\n";
      }
      std::vector<std::string> kinds = {"host.cpu.pct"};
      auto sum = store_->Summarize(ctx_, agent, kinds, "", "", {}, "", 3600);
      EXPECT_TRUE(sum) << sum.error().text();
      if (sum) {
        for (const auto& [k, s] : *sum)
          out << "summary " << k << " " << (s.Latest ? s.Latest->Value : -1) << " " << s.P95.value_or(-1) << "\n";
      }
    }
    auto avail = store_->AvailabilityForSite(ctx_, "site_default", now_ - 3600, now_ + 1);
    EXPECT_TRUE(avail) << avail.error().text();
    if (avail)
      for (const auto& [m, r] : *avail) out << "availability " << m << " " << r.Rounds << " " << r.OKRounds << "\n";
    Stats st;
    EXPECT_FALSE(store_->Stats(ctx_, st));
    out << "stats " << st.Series << " " << st.Samples << "\n";
    Result<std::vector<int64_t>> ids = store_->ResolveSeriesIDs(ctx_, "site_default", "agent_a", "", "host.cpu.pct", "host");
    EXPECT_TRUE(ids);
    if (ids) {
      RangeCounts rc;
      EXPECT_FALSE(store_->CountRange(ctx_, *ids, now_ - 100, now_ - 20, rc));
      out << "range " << rc.Samples << "\n";
    }
    auto inv = store_->CleanupInventory(ctx_, "site_default");
    EXPECT_TRUE(inv);
    if (inv)
      for (const InventoryEntry& e : *inv) out << "inventory " << e.Kind << " " << e.Earliest << " " << e.Latest << " " << e.EstSamples << "\n";
    for (const auto& row : Rows("SELECT hour, series_id, rounds, ok FROM round_hours ORDER BY hour, series_id")) out << "hour " << row << "\n";
    for (const auto& row : Rows("SELECT block, series_id, rounds, ok FROM round_blocks ORDER BY block, series_id")) out << "block " << row << "\n";
    return out.str();
  }
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    Result<store::Rows> rows = db_->Query(ctx_, sql);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return out;
    while (rows->Next()) {
      int64_t a = 0, b = 0, c = 0;
      double d = 0;
      EXPECT_FALSE(rows->Scan(a, b, c, d));
      out.push_back(std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
    }
    return out;
  }
  // Two agents, a round result and a host figure every 10 s over the last 200 s.
  void Fill() {
    for (int64_t t = now_ - 200; t <= now_; t += 10) {
      for (const char* agent : {"agent_a", "agent_b"})
        Ingest({M("probe.round.ok", "t", (t / 10) % 3 != 0, t, "probe_1", 1), M("host.cpu.pct", "host", double(t % 97), t)},
               agent);
    }
  }
  int64_t InTable(const char* table) { return QueryInt(std::string("SELECT COUNT(*) FROM ") + table); }
};

TEST_F(RecentTest, AMoveChangesNothingAReaderSees) {
  AddProbe("probe_1", "tcp", 1);
  Fill();
  ASSERT_EQ(InTable("samples"), 0);  // written where a packet's samples share pages
  const std::string before = Seen();
  // Part of them, then the rest, then a rollup pass over either table.
  ASSERT_FALSE(store_->MoveAllRecentForTest(ctx_, now_ - 95));
  EXPECT_GT(InTable("samples"), 0);
  EXPECT_GT(InTable("recent_samples"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM samples WHERE ts >= ?", {now_ - 95}), 0);
  EXPECT_EQ(Seen(), before);
  ASSERT_FALSE(store_->MoveAllRecentForTest(ctx_, now_ + 1));
  EXPECT_EQ(InTable("recent_samples"), 0);
  EXPECT_EQ(Seen(), before);
  ASSERT_FALSE(store_->Rollup(ctx_));
  const std::string rolled = Seen();
  Fill();  // repeats of every second: nothing changes
  EXPECT_EQ(InTable("recent_samples"), 0);
  EXPECT_EQ(Seen(), rolled);
}

TEST_F(RecentTest, ASecondAlreadyMovedKeepsItsFirstValue) {
  const int64_t t = now_ - 30;
  SeriesIDs ids = Ingest({M("probe.round.ok", "t", 1, t, "probe_1", 1), M("host.cpu.pct", "host", 10, t)});
  ASSERT_FALSE(store_->MoveAllRecentForTest(ctx_, now_));
  // A later packet with the same seconds, and one with a new second behind the mark.
  Ingest({M("probe.round.ok", "t", 0, t, "probe_1", 1), M("host.cpu.pct", "host", 99, t),
          M("host.cpu.pct", "host", 7, t - 1)});
  const int64_t cpu = IdOf(ids, M("host.cpu.pct", "host", 0, t));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE series_id = ? AND ts = ?", {cpu, t}), 1);
  EXPECT_EQ(QueryInt("SELECT CAST(value AS INTEGER) FROM all_samples WHERE series_id = ? AND ts = ?", {cpu, t}), 10);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE series_id = ?", {cpu}), 2);
  EXPECT_EQ(QueryInt("SELECT SUM(rounds) FROM round_hours"), 1);
  EXPECT_EQ(QueryInt("SELECT CAST(SUM(ok) AS INTEGER) FROM round_hours"), 1);
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->Value, 10);
}

TEST_F(RecentTest, ARoundBehindTheMarkCountsOnceAndMovedRoundsNotAgain) {
  AddProbe("probe_1", "tcp", 1);
  const int64_t t = now_ - 30;
  Ingest({M("probe.round.ok", "t", 1, t, "probe_1", 1), M("probe.round.ok", "t", 0, t + 10, "probe_1", 1)});
  auto totals = [&] {
    return std::to_string(QueryInt("SELECT SUM(rounds) FROM round_hours")) + " " +
           std::to_string(QueryInt("SELECT CAST(SUM(ok) AS INTEGER) FROM round_hours")) + " " +
           std::to_string(QueryInt("SELECT SUM(rounds) FROM round_blocks")) + " " +
           std::to_string(QueryInt("SELECT CAST(SUM(ok) AS INTEGER) FROM round_blocks"));
  };
  EXPECT_EQ(totals(), "2 1 2 1");
  ASSERT_FALSE(store_->MoveAllRecentForTest(ctx_, t + 5));  // the first round moves, the second stays
  EXPECT_EQ(InTable("samples"), 1);
  EXPECT_EQ(totals(), "2 1 2 1");
  // A new second behind the mark is stored and counts; its repeat does not.
  for (int i = 0; i < 2; ++i) Ingest({M("probe.round.ok", "t", 1, t - 10, "probe_1", 1)});
  EXPECT_EQ(InTable("all_samples"), 3);
  EXPECT_EQ(totals(), "3 2 3 2");
  ASSERT_FALSE(store_->MoveAllRecentForTest(ctx_, now_ + 1));
  EXPECT_EQ(InTable("recent_samples"), 0);
  EXPECT_EQ(totals(), "3 2 3 2");
  // Nothing is left marked as moving once a move has committed.
  EXPECT_EQ(QueryInt("SELECT moving FROM recent_samples_mark"), 0);
}

TEST_F(RecentTest, RecentSamplesSurviveARestartAndMoveAfterIt) {
  AddProbe("probe_1", "tcp", 1);
  Fill();
  const std::string before = Seen();
  Reopen();
  EXPECT_EQ(Seen(), before);
  EXPECT_EQ(LatestOf(*store_, "host.cpu.pct", "host")->TS, now_);
  // The writer's steps: a round raises the mark to five seconds ago and moves series by series;
  // the next round waits its period.
  for (int i = 0; i < 100 && InTable("samples") < 4 * 20; ++i) ASSERT_FALSE(store_->MoveRecent(ctx_));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM recent_samples WHERE ts < ?", {now_ - Store::kMovePeriod + 5}), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM samples WHERE ts >= ?", {now_ - Store::kMoveMargin}), 0);
  EXPECT_EQ(Seen(), before);
}

// A file written before recent samples had a table of their own: its samples stay where they are,
// and nothing stored later goes behind them.
TEST(RecentMigrationTest, ExistingSamplesStayAndNewOnesGoAfterThem) {
  store::testing::TempDir dir("recent");
  const std::string path = dir.Path("quorvin.db");
  const std::vector<store::MigrationFile>& all = store::BuiltinMigrations();
  ASSERT_GE(all.size(), 5u);
  Context ctx;
  {
    auto db = store::Open(path, store::OpenOptions{std::vector<store::MigrationFile>(all.begin(), all.begin() + 4), {}});
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO series (agent_id, site_id, kind, target) VALUES ('a', 's', 'host.cpu.pct', 'host')"));
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO samples (series_id, ts, value) VALUES (1, 1000, 1), (1, 2000, 2)"));
    ASSERT_FALSE((*db)->Close());
  }
  auto db = store::Open(path);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(store::testing::QueryInt(**db, ctx, "SELECT mark FROM recent_samples_mark"), 2001);
  EXPECT_EQ(store::testing::QueryInt(**db, ctx, "SELECT COUNT(*) FROM samples"), 2);
  Store s(db->get(), [] { return base::time::Time::Unix(3000); });
  Metric m;
  m.Kind = "host.cpu.pct";
  m.Target = "host";
  m.Value = 9;
  std::vector<Metric> ms;
  for (int64_t t : {2000, 2500}) {
    m.TS = base::time::Time::Unix(t);
    ms.push_back(m);
  }
  auto ids = s.EnsureSeries(ctx, "a", "s", ms);
  ASSERT_TRUE(ids) << ids.error().text();
  auto tx = (*db)->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(s.InsertSamples(ctx, *tx, "a", *ids, ms));
  ASSERT_FALSE(tx->Commit());
  // 2000 was stored before: its first value stays; 2500 is new.
  EXPECT_EQ(store::testing::QueryInt(**db, ctx, "SELECT CAST(value AS INTEGER) FROM samples WHERE ts = 2000"), 2);
  EXPECT_EQ(store::testing::QueryInt(**db, ctx, "SELECT COUNT(*) FROM recent_samples"), 1);
  auto pts = s.Query(ctx, "a", "host.cpu.pct", "host", "", 1, 0, 0);
  ASSERT_TRUE(pts) << pts.error().text();
  EXPECT_EQ(pts->size(), 3u);
}

}  // namespace
}  // namespace quorvin::servercore::metrics
