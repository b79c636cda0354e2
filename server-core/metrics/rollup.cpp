#include <algorithm>

#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::metrics {

namespace {

constexpr size_t kBatch = 64;

struct TierSQL {
  std::string_view buckets;  // per bucket of one series in [start, end): start, cnt, total, min, max
  std::string_view upsert;
  std::string_view deleteBefore;
};

// A pass rewrites a bucket whenever its values differ from what the finer tier yields, so any
// later pass repairs whatever an interrupted one left. One exception (?7 = 1): a bucket that
// starts before the finer tier's retention horizon may have lost part of its source to retention
// (or soon will), and a sample let in there must not replace the complete bucket with a smaller
// one; such a bucket only grows.
#define QV_UPSERT(table)                                                                             \
  "INSERT INTO " table "(series_id, ts, cnt, total, vmin, vmax) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "     \
  "ON CONFLICT(series_id, ts) DO UPDATE SET cnt = excluded.cnt, total = excluded.total, "            \
  "vmin = excluded.vmin, vmax = excluded.vmax "                                                      \
  "WHERE (?7 = 0 OR excluded.cnt >= cnt) AND (cnt <> excluded.cnt OR total <> excluded.total "       \
  "OR vmin <> excluded.vmin OR vmax <> excluded.vmax)"

constexpr TierSQL kTierSQL[] = {
    {"SELECT (ts / 60) * 60 AS b, COUNT(*), SUM(value), MIN(value), MAX(value) FROM "
     "(SELECT ts, value FROM samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3 UNION ALL "
     "SELECT ts, value FROM recent_samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3) "
     "GROUP BY b ORDER BY b",
     QV_UPSERT("rollup_1m"), "DELETE FROM rollup_1m WHERE series_id = ? AND ts < ?"},
    {"SELECT (ts / 3600) * 3600 AS b, SUM(cnt), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1m "
     "WHERE series_id = ? AND ts >= ? AND ts < ? GROUP BY b ORDER BY b",
     QV_UPSERT("rollup_1h"), "DELETE FROM rollup_1h WHERE series_id = ? AND ts < ?"},
    {"SELECT (ts / 86400) * 86400 AS b, SUM(cnt), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1h "
     "WHERE series_id = ? AND ts >= ? AND ts < ? GROUP BY b ORDER BY b",
     QV_UPSERT("rollup_1d"), "DELETE FROM rollup_1d WHERE series_id = ? AND ts < ?"},
};
#undef QV_UPSERT

constexpr std::string_view kDeleteSamplesBefore = "DELETE FROM samples WHERE series_id = ? AND ts < ?";
constexpr std::string_view kDeleteRecentBefore = "DELETE FROM recent_samples WHERE series_id = ? AND ts < ?";
constexpr std::string_view kAllSeries = "SELECT id FROM series ORDER BY id";
constexpr std::string_view kCursors = "SELECT series_id, last_ts FROM rollup_state WHERE resolution = ?";
// Only if no rewind (ingest, a range purge) moved the cursor since the pass read it, and only
// for a series that still exists (a purge may have deleted it since the pass listed it).
constexpr std::string_view kMoveCursor =
    "INSERT INTO rollup_state(resolution, series_id, last_ts) "
    "SELECT ?1, ?2, ?3 WHERE EXISTS(SELECT 1 FROM series WHERE id = ?2) "
    "ON CONFLICT(resolution, series_id) DO UPDATE SET last_ts = excluded.last_ts "
    "WHERE rollup_state.last_ts = ?4";
constexpr std::string_view kRewindCursor =
    "UPDATE rollup_state SET last_ts = ?1 WHERE resolution = ?2 AND series_id = ?3 AND last_ts > ?1";

struct bucketAgg {
  int64_t ts = 0;
  int64_t cnt = 0;
  double tot = 0, vmin = 0, vmax = 0;
};

}  // namespace

Result<std::vector<int64_t>> Store::seriesIDsBy(const Context& ctx, std::string_view sql,
                                                std::initializer_list<store::Arg> args) {
  return store::CollectRows<int64_t>(
      db_->Read().Query(ctx, sql, std::span<const store::Arg>(args.begin(), args.size())));
}

Result<std::vector<int64_t>> Store::allSeriesIDs(const Context& ctx) { return seriesIDsBy(ctx, kAllSeries, {}); }

Error Store::Rollup(const Context& ctx) {
  const int64_t now = nowSec();
  Result<std::vector<int64_t>> ids = allSeriesIDs(ctx);
  if (!ids) return ids.error();
  if (ids->empty()) return Error();
  for (size_t tier = 0; tier < kRollupTiers.size(); ++tier) {
    if (Error e = rollupTier(ctx, *ids, tier, now)) return e;
  }
  return Error();
}

Error Store::rollupTier(const Context& ctx, std::span<const int64_t> ids, size_t tier, int64_t now) {
  const RollupTier& t = kRollupTiers[tier];
  const int64_t boundary = alignDown(now, t.width);
  if (boundary <= 0) return Error();
  std::unordered_map<int64_t, int64_t> cursors;
  if (Error e = store::ForEachRow(db_->Read().Query(ctx, kCursors, {t.resolution}), [&](store::Rows& r) {
        int64_t id = 0, last = 0;
        if (Error se = r.Scan(id, last)) return se;
        cursors[id] = last;
        return Error();
      }))
    return e;
  const int64_t horizon = sourceHorizon(retentionCfg(), tier, now);
  for (size_t i = 0; i < ids.size(); i += kBatch) {
    if (Error e = rollupBatch(ctx, ids.subspan(i, std::min(kBatch, ids.size() - i)), cursors, tier, boundary,
                              horizon))
      return e;
  }
  return Error();
}

Error Store::rollupBatch(const Context& ctx, std::span<const int64_t> ids,
                         const std::unordered_map<int64_t, int64_t>& cursors, size_t tier, int64_t boundary,
                         int64_t horizon) {
  const RollupTier& t = kRollupTiers[tier];
  const TierSQL& sql = kTierSQL[tier];
  const RollupTier* next = tier + 1 < kRollupTiers.size() ? &kRollupTiers[tier + 1] : nullptr;
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  // Before any minute cursor moves, and while this transaction holds the writer.
  if (tier == 0) raiseMinuteBound(boundary);
  std::vector<bucketAgg> buckets;
  for (int64_t id : ids) {
    auto cur = cursors.find(id);
    const int64_t c = cur == cursors.end() ? 0 : cur->second;
    // Every pass re-reads at least the last 120 s before the cursor.
    const int64_t start = std::max<int64_t>(0, alignDown(c - 120, t.width));
    if (start >= boundary) continue;
    buckets.clear();
    if (Error e = store::ForEachRow(tx->Query(ctx, sql.buckets, {id, start, boundary}), [&](store::Rows& r) {
          bucketAgg b;
          if (Error se = r.Scan(b.ts, b.cnt, b.tot, b.vmin, b.vmax)) return se;
          buckets.push_back(b);
          return Error();
        }))
      return e;
    bool changed = false;
    int64_t earliest = 0;
    for (const bucketAgg& b : buckets) {
      Result<store::ExecResult> r =
          tx->Exec(ctx, sql.upsert, {id, b.ts, b.cnt, b.tot, b.vmin, b.vmax, b.ts < horizon ? 1 : 0});
      if (!r) return r.error();
      if (r->rows_affected > 0 && !changed) {
        changed = true;
        earliest = b.ts;
      }
    }
    if (next && changed) {
      Result<store::ExecResult> r =
          tx->Exec(ctx, kRewindCursor, {alignDown(earliest, next->width), next->resolution, id});
      if (!r) return r.error();
    }
    // An idle series has its cursor written at most once an hour.
    if (!buckets.empty() || boundary >= c + 3600) {
      Result<store::ExecResult> r = tx->Exec(ctx, kMoveCursor, {t.resolution, id, boundary, c});
      if (!r) return r.error();
    }
  }
  return tx->Commit();
}

Error Store::Retention(const Context& ctx, const RetentionConfig& rc) {
  const int64_t now = nowSec();
  Result<std::vector<int64_t>> ids = allSeriesIDs(ctx);
  if (!ids) return ids.error();
  const int64_t keeps[] = {rc.RawSeconds, rc.M1Seconds, rc.H1Seconds, rc.D1Seconds};
  for (size_t tier = 0; tier < std::size(keeps); ++tier) {
    if (keeps[tier] <= 0) continue;
    const std::string_view sql = tier == 0 ? kDeleteSamplesBefore : kTierSQL[tier - 1].deleteBefore;
    const int64_t cut = retentionCut(tier, keeps[tier], now);
    for (size_t i = 0; i < ids->size(); i += kBatch) {
      Result<store::Tx> tx = db_->Begin(ctx);
      if (!tx) return tx.error();
      for (size_t j = i; j < std::min(ids->size(), i + kBatch); ++j) {
        Result<store::ExecResult> r = tx->Exec(ctx, sql, {(*ids)[j], cut});
        if (!r) return r.error();
        if (tier == 0) {
          r = tx->Exec(ctx, kDeleteRecentBefore, {(*ids)[j], cut});
          if (!r) return r.error();
        }
      }
      if (Error e = tx->Commit()) return e;
    }
  }
  return Error();
}

}  // namespace quorvin::servercore::metrics
