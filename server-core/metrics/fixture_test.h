// Test fixture of the metric store: the store's test kit (a real database file in a temporary
// directory), a store on a hand-moved clock, and helpers that ingest packets the way ingest does
// and peek at the tables.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"
#include "server-core/store/testing/plan.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::metrics {

// 2024-05-01 00:00:00 UTC, the start of a day.
inline constexpr int64_t kDay = 1714521600;
inline constexpr int64_t kHour = 3600;
inline constexpr int64_t kMin = 60;

struct Bucket {
  int64_t cnt = 0;
  double total = 0, vmin = 0, vmax = 0;
  bool operator==(const Bucket&) const = default;
};

inline void PrintTo(const Bucket& b, std::ostream* os) {
  *os << "{cnt " << b.cnt << ", total " << b.total << ", min " << b.vmin << ", max " << b.vmax << "}";
}

// The plan readers of the store's test kit, as the plan tests here use them.
using store::testing::ReadPlan;
using store::testing::TableScans;

class MetricsTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    NewStore();
  }
  void TearDown() override { store_.reset(); }

  // A fresh process: the same file, a new handle and an empty store.
  void Reopen() {
    store_.reset();
    ASSERT_FALSE(db_.Reopen());
    NewStore();
  }
  void NewStore() {
    store_ = std::make_unique<Store>(db_.get(), [this] { return base::time::Time::Unix(now_.load()); });
  }

  static Metric M(std::string kind, std::string target, double value, int64_t ts, std::string monitor = "",
                  int64_t serial = 0) {
    Metric m;
    m.TS = base::time::Time::Unix(ts);
    m.Kind = std::move(kind);
    m.Target = std::move(target);
    m.Value = value;
    m.MonitorID = std::move(monitor);
    m.ConfigSerial = serial;
    m.Layer = "internet";
    m.Unit = "ms";
    return m;
  }

  // Registers, inserts in one transaction and updates latest values, as ingest does a packet.
  SeriesIDs Ingest(const std::vector<Metric>& ms, const std::string& agent = "agent_a",
                   const std::string& site = "site_default") {
    Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, agent, site, ms);
    EXPECT_TRUE(ids) << ids.error().text();
    if (!ids) return {};
    Result<store::Tx> tx = db_->Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error().text();
    if (Error e = store_->InsertSamples(ctx_, *tx, agent, *ids, ms)) {
      ADD_FAILURE() << e.text();
      return {};
    }
    EXPECT_FALSE(tx->Commit());
    store_->UpdateLatest(agent, *ids, ms);
    return *ids;
  }

  int64_t IdOf(const SeriesIDs& ids, const Metric& m, const std::string& agent = "agent_a") {
    auto it = ids.find(seriesKey(agent, m.MonitorID, m.Kind, m.Target, m.ConfigSerial));
    EXPECT_NE(it, ids.end()) << m.Kind;
    return it == ids.end() ? 0 : it->second;
  }

  // The cursor of a tier; nullopt without a row.
  std::optional<int64_t> Cursor(std::string_view resolution, int64_t id) {
    int64_t v = 0;
    Error e = db_->QueryRow(ctx_, "SELECT last_ts FROM rollup_state WHERE resolution = ? AND series_id = ?",
                            {resolution, id})
                  .Scan(v);
    if (e) return std::nullopt;
    return v;
  }
  void SetCursor(std::string_view resolution, int64_t id, int64_t v) {
    Exec("INSERT OR REPLACE INTO rollup_state(resolution, series_id, last_ts) VALUES(?, ?, ?)", {resolution, id, v});
    store_->ForgetCursorBoundForTest();
  }
  std::optional<Bucket> Row(const std::string& table, int64_t id, int64_t ts) {
    Bucket b;
    std::string sql = "SELECT cnt, total, vmin, vmax FROM " + table + " WHERE series_id = ? AND ts = ?";
    Error e = db_->QueryRow(ctx_, sql, {id, ts}).Scan(b.cnt, b.total, b.vmin, b.vmax);
    if (e) return std::nullopt;
    return b;
  }
  void PutRow(const std::string& table, int64_t id, int64_t ts, Bucket b) {
    std::string sql = "INSERT OR REPLACE INTO " + table + "(series_id, ts, cnt, total, vmin, vmax) VALUES(?, ?, ?, ?, ?, ?)";
    Exec(sql, {id, ts, b.cnt, b.total, b.vmin, b.vmax});
  }
  // A monitor of the default site with its group.
  void AddProbe(const std::string& id, const std::string& kind, int64_t serial) {
    if (QueryInt("SELECT COUNT(*) FROM monitor_groups WHERE id = 'mg_1'") == 0) {
      AddSite({});
      AddMonitorGroup({.id = "mg_1", .name = "g", .is_default = true});
    }
    AddMonitor({.id = id, .group_id = "mg_1", .kind = kind, .target = "t", .config_serial = serial});
  }

  // Every rollup row of the series as text, tier by tier, for comparing two runs.
  std::string Tiers(int64_t id) {
    std::ostringstream out;
    for (const char* t : {"rollup_1m", "rollup_1h", "rollup_1d"}) {
      Result<store::Rows> rows = db_->Query(
          ctx_, std::string("SELECT ts, cnt, total, vmin, vmax FROM ") + t + " WHERE series_id = ? ORDER BY ts", {id});
      EXPECT_TRUE(rows) << rows.error().text();
      if (!rows) return "";
      while (rows->Next()) {
        int64_t ts = 0, cnt = 0;
        double total = 0, vmin = 0, vmax = 0;
        EXPECT_FALSE(rows->Scan(ts, cnt, total, vmin, vmax));
        out << t << " " << ts << ": " << cnt << " " << total << " " << vmin << " " << vmax << "\n";
      }
    }
    return out.str();
  }

  // Coarse buckets complete at now (ending at or before now rounded down to their width) that
  // differ from the aggregate of their finer rows, or are missing while finer rows exist; a
  // bucket whose finer rows are all gone is not judged.
  std::vector<std::string> Inconsistent(int64_t now) {
    struct Pair {
      const char* coarse;
      const char* finer;  // a query of (series_id, b, cnt, total, vmin, vmax) per coarse bucket
      int64_t width;
    };
    const Pair pairs[] = {
        {"rollup_1m", "SELECT series_id, (ts / 60) * 60 AS b, COUNT(*), SUM(value), MIN(value), MAX(value) FROM all_samples GROUP BY series_id, b", 60},
        {"rollup_1h", "SELECT series_id, (ts / 3600) * 3600 AS b, SUM(cnt), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1m GROUP BY series_id, b", 3600},
        {"rollup_1d", "SELECT series_id, (ts / 86400) * 86400 AS b, SUM(cnt), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1h GROUP BY series_id, b", 86400},
    };
    std::vector<std::string> out;
    for (const Pair& p : pairs) {
      std::string sql = std::string("WITH f(series_id, b, c, s, lo, hi) AS (") + p.finer +
                        ") SELECT f.series_id, f.b, f.c, f.s, f.lo, f.hi, r.cnt, r.total, r.vmin, r.vmax FROM f LEFT JOIN " +
                        p.coarse +
                        " r ON r.series_id = f.series_id AND r.ts = f.b WHERE f.b + ? <= ? AND (r.cnt IS NULL OR "
                        "r.cnt <> f.c OR abs(r.total - f.s) > 1e-6 * (1 + abs(f.s)) OR r.vmin <> f.lo OR r.vmax <> f.hi)";
      Result<store::Rows> rows = db_->Query(ctx_, sql, {p.width, alignDown(now, p.width)});
      EXPECT_TRUE(rows) << rows.error().text();
      if (!rows) return out;
      while (rows->Next()) {
        int64_t id = 0, b = 0, c = 0;
        double s = 0, lo = 0, hi = 0;
        std::optional<int64_t> rc;
        std::optional<double> rs, rlo, rhi;
        EXPECT_FALSE(rows->Scan(id, b, c, s, lo, hi, rc, rs, rlo, rhi));
        std::ostringstream line;
        line << p.coarse << " series " << id << " at " << b << ": finer " << c << " " << s << " " << lo << " " << hi
             << ", stored ";
        if (rc) line << *rc << " " << *rs << " " << *rlo << " " << *rhi; else line << "none";
        out.push_back(line.str());
      }
    }
    return out;
  }

  // Rows of samples, rollups and cursors whose series no longer exists.
  int64_t Orphans() {
    int64_t n = 0;
    for (const char* t : {"samples", "recent_samples", "rollup_1m", "rollup_1h", "rollup_1d", "rollup_state"})
      n += QueryInt(std::string("SELECT COUNT(*) FROM ") + t + " WHERE series_id NOT IN (SELECT id FROM series)");
    return n;
  }

  std::atomic<int64_t> now_{kDay + 12 * kHour};
  std::unique_ptr<Store> store_;
};

}  // namespace quorvin::servercore::metrics
