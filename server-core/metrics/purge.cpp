#include <algorithm>
#include <limits>
#include <optional>

#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::metrics {

namespace errors = base::errors;

namespace {

constexpr std::string_view kAgentSeriesIDs = "SELECT id FROM series WHERE agent_id = ? ORDER BY id";
constexpr std::string_view kResolve =
    "SELECT id FROM series WHERE site_id = ? AND agent_id = ? AND monitor_id = ? AND kind = ? AND target = ? "
    "ORDER BY id";
constexpr std::string_view kIdentity =
    "SELECT agent_id, monitor_id, kind, target, config_serial FROM series WHERE id = ?";
// Raw samples are in samples or, until moved, in recent_samples: both are read and deleted.
constexpr std::string_view kDeleteRecentRows = "DELETE FROM recent_samples WHERE series_id = ?";
constexpr std::string_view kDeleteSeriesRows[] = {
    "DELETE FROM samples WHERE series_id = ?",   "DELETE FROM rollup_1m WHERE series_id = ?",
    "DELETE FROM rollup_1h WHERE series_id = ?", "DELETE FROM rollup_1d WHERE series_id = ?",
    "DELETE FROM rollup_state WHERE series_id = ?", "DELETE FROM series WHERE id = ?",
};
constexpr std::string_view kVacuum = "PRAGMA incremental_vacuum(2000)";
constexpr std::string_view kInventory =
    "SELECT id, agent_id, monitor_id, kind, target, layer, unit FROM series WHERE site_id = ? "
    "ORDER BY agent_id, monitor_id, kind, target, config_serial";
constexpr std::string_view kEntryStats =
    "SELECT (SELECT MIN(ts) FROM (SELECT MIN(ts) AS ts FROM samples WHERE series_id = ?1 UNION ALL "
    "SELECT MIN(ts) FROM recent_samples WHERE series_id = ?1)), "
    "(SELECT MAX(ts) FROM (SELECT MAX(ts) AS ts FROM samples WHERE series_id = ?1 UNION ALL "
    "SELECT MAX(ts) FROM recent_samples WHERE series_id = ?1)), "
    "(SELECT MIN(ts) FROM rollup_1d WHERE series_id = ?1), (SELECT MAX(ts) FROM rollup_1d WHERE series_id = ?1), "
    "(SELECT COALESCE(SUM(cnt), 0) FROM rollup_1d WHERE series_id = ?1), "
    "(SELECT COALESCE(SUM(cnt), 0) FROM rollup_1m WHERE series_id = ?1)";

// Per table: the rows of a series, those in [from, to), and deleting those.
struct RangeSQL {
  std::string_view countAll;
  std::string_view countIn;  // series, from, to
  std::string_view deleteIn;
};
constexpr RangeSQL kRaw = {
    "SELECT (SELECT COUNT(*) FROM samples WHERE series_id = ?1) + "
    "(SELECT COUNT(*) FROM recent_samples WHERE series_id = ?1)",
    "SELECT (SELECT COUNT(*) FROM samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3) + "
    "(SELECT COUNT(*) FROM recent_samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3)",
    "DELETE FROM samples WHERE series_id = ? AND ts >= ? AND ts < ?",
};
constexpr std::string_view kDeleteRecentIn = "DELETE FROM recent_samples WHERE series_id = ? AND ts >= ? AND ts < ?";
constexpr RangeSQL kTierRange[] = {
    {"SELECT COUNT(*) FROM rollup_1m WHERE series_id = ?",
     "SELECT COUNT(*) FROM rollup_1m WHERE series_id = ? AND ts >= ? AND ts < ?",
     "DELETE FROM rollup_1m WHERE series_id = ? AND ts >= ? AND ts < ?"},
    {"SELECT COUNT(*) FROM rollup_1h WHERE series_id = ?",
     "SELECT COUNT(*) FROM rollup_1h WHERE series_id = ? AND ts >= ? AND ts < ?",
     "DELETE FROM rollup_1h WHERE series_id = ? AND ts >= ? AND ts < ?"},
    {"SELECT COUNT(*) FROM rollup_1d WHERE series_id = ?",
     "SELECT COUNT(*) FROM rollup_1d WHERE series_id = ? AND ts >= ? AND ts < ?",
     "DELETE FROM rollup_1d WHERE series_id = ? AND ts >= ? AND ts < ?"},
};
constexpr int64_t kNoBucket = std::numeric_limits<int64_t>::min();

// Per rollup tier: one bucket's row; the aggregate of its source (the finer tier) over a span;
// how many samples the source counts in a span; writing the bucket.
struct BucketSQL {
  std::string_view row;        // series, ts: cnt, total, vmin, vmax
  std::string_view sourceAgg;  // series, start, end: rows, cnt, total, vmin, vmax
  std::string_view sourceCnt;  // series, start, end
  std::string_view insert;     // series, ts, cnt, total, vmin, vmax
};
constexpr BucketSQL kBucketSQL[] = {
    {"SELECT cnt, total, vmin, vmax FROM rollup_1m WHERE series_id = ? AND ts = ?",
     "SELECT COUNT(*), COUNT(*), SUM(value), MIN(value), MAX(value) FROM "
     "(SELECT value FROM samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3 UNION ALL "
     "SELECT value FROM recent_samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3)",
     kRaw.countIn, "INSERT INTO rollup_1m(series_id, ts, cnt, total, vmin, vmax) VALUES(?, ?, ?, ?, ?, ?)"},
    {"SELECT cnt, total, vmin, vmax FROM rollup_1h WHERE series_id = ? AND ts = ?",
     "SELECT COUNT(*), COALESCE(SUM(cnt), 0), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1m "
     "WHERE series_id = ? AND ts >= ? AND ts < ?",
     "SELECT COALESCE(SUM(cnt), 0) FROM rollup_1m WHERE series_id = ? AND ts >= ? AND ts < ?",
     "INSERT INTO rollup_1h(series_id, ts, cnt, total, vmin, vmax) VALUES(?, ?, ?, ?, ?, ?)"},
    {"SELECT cnt, total, vmin, vmax FROM rollup_1d WHERE series_id = ? AND ts = ?",
     "SELECT COUNT(*), COALESCE(SUM(cnt), 0), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1h "
     "WHERE series_id = ? AND ts >= ? AND ts < ?",
     "SELECT COALESCE(SUM(cnt), 0) FROM rollup_1h WHERE series_id = ? AND ts >= ? AND ts < ?",
     "INSERT INTO rollup_1d(series_id, ts, cnt, total, vmin, vmax) VALUES(?, ?, ?, ?, ?, ?)"},
};
constexpr std::string_view kRewindCursor =
    "UPDATE rollup_state SET last_ts = ?1 WHERE resolution = ?2 AND series_id = ?3 AND last_ts > ?1";

struct sk {
  int64_t id = 0;
  std::string agent, monitor, kind, target;
  int64_t configSerial = 0;
};

struct rowAgg {
  int64_t cnt = 0;
  double total = 0, vmin = 0, vmax = 0;
};

// A bucket that only overlaps the range [from, to), and so keeps what it counts outside it.
// Where its source holds everything it counts (the usual case, and a bucket a pass has yet to
// grow), it is rebuilt from what the source keeps after the purge, exact minimum and maximum
// included. Where it counts more than its source holds (late samples folded into it after
// retention took their source, or its source gone altogether), it loses what its source lost:
// its count and sum go down by that, and its minimum and maximum stay, still bounds of what it
// counts, since what set them may be a sample nothing finer holds.
struct partialBucket {
  int64_t ts = kNoBucket;  // kNoBucket: no such bucket, or no row for it
  rowAgg row;
  int64_t sourceCnt = 0;  // what the source counts of the bucket before the purge
  double sourceTotal = 0;
  int64_t newCnt = 0;  // what the bucket counts after it; 0 deletes the row
  bool complete() const { return sourceCnt >= row.cnt; }
};

// What a purge of [from, to) does to one tier of one series: every row in [lo, to), where lo is
// from rounded down to the tier's width, is deleted, and the (at most two) partial buckets are
// written back unless they count nothing any more. It all happens in one transaction, tier by
// tier from the finest, so that no pass has to run first and retention cannot take a source in
// between; the rewound cursors make the next pass check the buckets again. rows is what the purge
// deletes from the tier and nothing else: its preview and its count.
struct tierPlan {
  int64_t lo = 0;
  int64_t rows = 0;
  partialBucket partial[2];
};

struct rangePlan {
  int64_t samples = 0;
  tierPlan tiers[3];
};

Result<int64_t> countOf(const Context& ctx, store::Querier& q, std::string_view sql,
                        std::initializer_list<store::Arg> args) {
  int64_t n = 0;
  if (Error e = q.QueryRow(ctx, sql, args).Scan(n)) return e;
  return n;
}

// How much of what a bucket of tier `tier` spanning [b, e) counts its source loses to the
// purge, by the plan of the finer tiers.
Result<int64_t> sourceLoss(const Context& ctx, store::Querier& q, const rangePlan& plan, size_t tier, int64_t id,
                           int64_t b, int64_t e, int64_t from, int64_t to) {
  if (tier == 0) return countOf(ctx, q, kBucketSQL[0].sourceCnt, {id, std::max(b, from), std::min(e, to)});
  const tierPlan& finer = plan.tiers[tier - 1];
  Result<int64_t> n = countOf(ctx, q, kBucketSQL[tier].sourceCnt, {id, std::max(b, finer.lo), std::min(e, to)});
  if (!n) return n;
  int64_t loss = *n;
  for (const partialBucket& p : finer.partial)
    if (p.ts != kNoBucket && p.ts >= b && p.ts < e) loss -= std::max<int64_t>(0, p.newCnt);
  return loss;
}

// Reads what a purge of [from, to) will do to series id, before anything is deleted; the one
// rule for both PurgeRange and CountRange. The plan depends only on what the tiers hold, so a
// purge run again after an interruption, or a count taken beforehand, finds the same buckets.
Result<rangePlan> planRange(const Context& ctx, store::Querier& q, int64_t id, int64_t from, int64_t to) {
  rangePlan plan;
  Result<int64_t> n = countOf(ctx, q, kRaw.countIn, {id, from, to});
  if (!n) return n.error();
  plan.samples = *n;
  for (size_t i = 0; i < kRollupTiers.size(); ++i) {
    const int64_t w = kRollupTiers[i].width;
    tierPlan& tp = plan.tiers[i];
    tp.lo = alignDown(from, w);
    n = countOf(ctx, q, kTierRange[i].countIn, {id, tp.lo, to});
    if (!n) return n.error();
    tp.rows = *n;
    // The buckets that only overlap the range: the one holding from, and the one holding to.
    int64_t partial[2] = {kNoBucket, kNoBucket};
    if (from != tp.lo) partial[0] = tp.lo;
    if (to % w != 0 && alignDown(to, w) != partial[0]) partial[1] = alignDown(to, w);
    for (size_t k = 0; k < 2; ++k) {
      const int64_t b = partial[k];
      if (b == kNoBucket) continue;
      partialBucket& pb = tp.partial[k];
      Error e = q.QueryRow(ctx, kBucketSQL[i].row, {id, b}).Scan(pb.row.cnt, pb.row.total, pb.row.vmin, pb.row.vmax);
      if (errors::Is(e, store::ErrNoRows())) continue;  // not materialised yet: the next pass makes it
      if (e) return e;
      int64_t rows = 0;
      std::optional<double> total, vmin, vmax;
      if (Error se = q.QueryRow(ctx, kBucketSQL[i].sourceAgg, {id, b, b + w}).Scan(rows, pb.sourceCnt, total, vmin, vmax))
        return se;
      pb.sourceTotal = total.value_or(0);
      Result<int64_t> loss = sourceLoss(ctx, q, plan, i, id, b, b + w, from, to);
      if (!loss) return loss.error();
      pb.ts = b;
      pb.newCnt = (pb.complete() ? pb.sourceCnt : pb.row.cnt) - *loss;
      if (pb.newCnt > 0) --tp.rows;
    }
  }
  return plan;
}

}  // namespace

Result<int64_t> Store::PurgeAgent(const Context& ctx, std::string_view agentID) {
  Result<std::vector<int64_t>> ids = seriesIDsBy(ctx, kAgentSeriesIDs, {agentID});
  if (!ids) return ids.error();
  PurgeCounts counts;
  if (Error e = PurgeSeriesIDs(ctx, *ids, counts)) return e;
  return counts.Series;
}

Result<std::vector<int64_t>> Store::ResolveSeriesIDs(const Context& ctx, std::string_view siteID,
                                                     std::string_view agentID, std::string_view monitorID,
                                                     std::string_view kind, std::string_view target) {
  return seriesIDsBy(ctx, kResolve, {siteID, agentID, monitorID, kind, target});
}

Error Store::PurgeSeriesIDs(const Context& ctx, std::span<const int64_t> ids, PurgeCounts& out) {
  out = PurgeCounts{};
  if (ids.empty()) return Error();
  base::MutexLock lk(mu_);
  std::vector<sk> found;
  for (int64_t id : ids) {
    sk s;
    s.id = id;
    Error e = db_->QueryRow(ctx, kIdentity, {id}).Scan(s.agent, s.monitor, s.kind, s.target, s.configSerial);
    if (errors::Is(e, store::ErrNoRows())) continue;
    if (e) return e;
    found.push_back(std::move(s));
  }
  for (const sk& s : found) {
    // One transaction per series: a series goes with all of its rows or not at all, and an ingest
    // transaction sees it either whole or gone (see markGone).
    PurgeCounts one;
    Result<store::Tx> tx = db_->Begin(ctx);
    if (!tx) return tx.error();
    Result<store::ExecResult> recent = tx->Exec(ctx, kDeleteRecentRows, {s.id});
    if (!recent) return recent.error();
    one.Samples += recent->rows_affected;
    for (size_t i = 0; i < std::size(kDeleteSeriesRows); ++i) {
      Result<store::ExecResult> r = tx->Exec(ctx, kDeleteSeriesRows[i], {s.id});
      if (!r) return r.error();
      if (i == 0) one.Samples += r->rows_affected;
      if (i >= 1 && i <= 3) one.Rollups += r->rows_affected;
    }
    markGone(s.id, true);
    if (Error e = tx->Commit()) {
      markGone(s.id, false);
      return e;
    }
    evictLocked(s.agent, seriesIdent{s.id, s.monitor, s.kind, s.target, "", "", s.configSerial});
    out.Samples += one.Samples;
    out.Rollups += one.Rollups;
    ++out.Series;
  }
  if (!found.empty()) (void)db_->Exec(ctx, kVacuum);
  return Error();
}

Error Store::PurgeRange(const Context& ctx, std::span<const int64_t> ids, int64_t from, int64_t to,
                        PurgeCounts& out) {
  out = PurgeCounts{};
  if (ids.empty() || from >= to) return Error();
  base::MutexLock lk(mu_);
  std::vector<int64_t> noted;
  for (int64_t id : ids) {
    // The plan, the deletes and the rewound cursors of a series commit together: a purge cut
    // short leaves the series as it was, and a rollup pass sees it before or after, never between.
    Result<store::Tx> tx = db_->Begin(ctx);
    if (!tx) return tx.error();
    Result<rangePlan> plan = planRange(ctx, *tx, id, from, to);
    if (!plan) return plan.error();
    if (purgeHook_) purgeHook_();
    PurgeCounts one;
    Result<store::ExecResult> r = tx->Exec(ctx, kRaw.deleteIn, {id, from, to});
    if (!r) return r.error();
    one.Samples = r->rows_affected;
    r = tx->Exec(ctx, kDeleteRecentIn, {id, from, to});
    if (!r) return r.error();
    one.Samples += r->rows_affected;
    for (size_t i = 0; i < kRollupTiers.size(); ++i) {
      const tierPlan& tp = plan->tiers[i];
      r = tx->Exec(ctx, kTierRange[i].deleteIn, {id, tp.lo, to});
      if (!r) return r.error();
      one.Rollups += r->rows_affected;
      // The finer tier is final for this series by now. A bucket written back was rewritten, not
      // deleted.
      const int64_t w = kRollupTiers[i].width;
      for (const partialBucket& pb : tp.partial) {
        if (pb.ts == kNoBucket) continue;
        int64_t rows = 0, cnt = 0;
        std::optional<double> tot, vmin, vmax;
        if (Error e = tx->QueryRow(ctx, kBucketSQL[i].sourceAgg, {id, pb.ts, pb.ts + w}).Scan(rows, cnt, tot, vmin, vmax))
          return e;
        rowAgg next;
        if (pb.complete()) {
          next = rowAgg{cnt, tot.value_or(0), vmin.value_or(0), vmax.value_or(0)};
        } else {
          next = pb.row;
          next.cnt -= pb.sourceCnt - cnt;
          next.total -= pb.sourceTotal - tot.value_or(0);
        }
        if (next.cnt <= 0) continue;
        r = tx->Exec(ctx, kBucketSQL[i].insert, {id, pb.ts, next.cnt, next.total, next.vmin, next.vmax});
        if (!r) return r.error();
        one.Rollups -= r->rows_affected;
      }
      r = tx->Exec(ctx, kRewindCursor, {tp.lo, kRollupTiers[i].resolution, id});
      if (!r) return r.error();
    }
    if (Error e = tx->Commit()) return e;
    out.Samples += one.Samples;
    out.Rollups += one.Rollups;
    noted.push_back(id);
    if (auto lv = latest_.find(id); lv != latest_.end() && lv->second.ts >= from && lv->second.ts < to) {
      if (Error e = refreshLatestLocked(ctx, id)) return e;
    }
  }
  (void)db_->Exec(ctx, kVacuum);
  const int64_t now = nowSec();
  std::erase_if(purged_, [now](const auto& kv) { return kv.second.until < now; });
  for (int64_t id : noted) {
    purgeWindow w{from, to, now + 30};
    if (auto old = purged_.find(id); old != purged_.end()) {
      w.from = std::min(w.from, old->second.from);
      w.to = std::max(w.to, old->second.to);
    }
    purged_.insert_or_assign(id, w);
  }
  return Error();
}

Error Store::CountRange(const Context& ctx, std::span<const int64_t> ids, int64_t from, int64_t to,
                        RangeCounts& out) {
  out = RangeCounts{};
  const bool ranged = from != 0 || to != 0;
  int64_t* tiers[] = {&out.Rollup1m, &out.Rollup1h, &out.Rollup1d};
  store::Pool& q = db_->Read();
  for (int64_t id : ids) {
    if (!ranged) {
      Result<int64_t> n = countOf(ctx, q, kRaw.countAll, {id});
      if (!n) return n.error();
      out.Samples += *n;
      for (size_t i = 0; i < kRollupTiers.size(); ++i) {
        n = countOf(ctx, q, kTierRange[i].countAll, {id});
        if (!n) return n.error();
        *tiers[i] += *n;
      }
      continue;
    }
    if (from >= to) continue;  // PurgeRange deletes nothing
    Result<rangePlan> plan = planRange(ctx, q, id, from, to);
    if (!plan) return plan.error();
    out.Samples += plan->samples;
    for (size_t i = 0; i < kRollupTiers.size(); ++i) *tiers[i] += plan->tiers[i].rows;
  }
  return Error();
}

Error Store::fillEntryStats(const Context& ctx, InventoryEntry& e) {
  std::optional<int64_t> firstSample, lastSample, firstDay, lastDay;
  int64_t daySum = 0, minuteSum = 0;
  if (Error err = db_->Read()
                      .QueryRow(ctx, kEntryStats, {e.SeriesID})
                      .Scan(firstSample, lastSample, firstDay, lastDay, daySum, minuteSum))
    return err;
  e.Earliest = minNonZero(firstSample.value_or(0), firstDay.value_or(0));
  e.Latest = lastSample.value_or(0);
  if (lastDay && *lastDay + 86400 > e.Latest) e.Latest = *lastDay + 86400;
  if (daySum > 0) {
    e.EstSamples = daySum;
  } else if (minuteSum > 0) {
    e.EstSamples = minuteSum;
  } else if (firstSample) {
    int64_t n = 0;
    if (!db_->Read().QueryRow(ctx, kRaw.countAll, {e.SeriesID}).Scan(n)) e.EstSamples = n;
  }
  return Error();
}

Result<std::vector<InventoryEntry>> Store::CleanupInventory(const Context& ctx, std::string_view siteID) {
  Result<std::vector<InventoryEntry>> out = store::CollectRows<InventoryEntry>(
      db_->Read().Query(ctx, kInventory, {siteID}), [](store::Rows& r, InventoryEntry& e) {
        return r.Scan(e.SeriesID, e.AgentID, e.MonitorID, e.Kind, e.Target, e.Layer, e.Unit);
      });
  if (!out) return out.error();
  for (InventoryEntry& e : *out) {
    if (Error err = fillEntryStats(ctx, e)) return err;
  }
  return out;
}

}  // namespace quorvin::servercore::metrics
