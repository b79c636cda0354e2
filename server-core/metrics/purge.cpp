#include <algorithm>
#include <optional>

#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"

namespace quorvin::servercore::metrics {

namespace errors = base::errors;

namespace {

constexpr std::string_view kAgentSeriesIDs = "SELECT id FROM series WHERE agent_id = ? ORDER BY id";
constexpr std::string_view kResolve =
    "SELECT id FROM series WHERE site_id = ? AND agent_id = ? AND monitor_id = ? AND kind = ? AND target = ? "
    "ORDER BY id";
constexpr std::string_view kIdentity =
    "SELECT agent_id, monitor_id, kind, target, config_serial FROM series WHERE id = ?";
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
    "SELECT (SELECT MIN(ts) FROM samples WHERE series_id = ?1), (SELECT MAX(ts) FROM samples WHERE series_id = ?1), "
    "(SELECT MIN(ts) FROM rollup_1d WHERE series_id = ?1), (SELECT MAX(ts) FROM rollup_1d WHERE series_id = ?1), "
    "(SELECT COALESCE(SUM(cnt), 0) FROM rollup_1d WHERE series_id = ?1), "
    "(SELECT COALESCE(SUM(cnt), 0) FROM rollup_1m WHERE series_id = ?1)";

// Per table: the rows of a series, those in [from, to), and deleting those.
struct RangeSQL {
  std::string_view countAll;
  std::string_view countIn;   // series, from, to
  std::string_view deleteIn;  // series, from, to
};
constexpr RangeSQL kRaw = {
    "SELECT COUNT(*) FROM samples WHERE series_id = ?",
    "SELECT COUNT(*) FROM samples WHERE series_id = ? AND ts >= ? AND ts < ?",
    "DELETE FROM samples WHERE series_id = ? AND ts >= ? AND ts < ?",
};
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

// Per rollup tier: one bucket's stored count; its source's aggregate over [b, b + width)
// (source row weight, total, min, max); the source rows of [b, b + width) outside [from, to);
// writing and deleting one bucket.
struct BucketSQL {
  std::string_view cnt;
  std::string_view sourceAgg;       // series, b, b + width
  std::string_view sourceOutside;   // series, b, b + width, lo, hi: rows not in [lo, hi)
  std::string_view rewrite;         // cnt, total, vmin, vmax, series, ts
  std::string_view remove;          // series, ts
};
constexpr BucketSQL kBucketSQL[] = {
    {"SELECT cnt FROM rollup_1m WHERE series_id = ? AND ts = ?",
     "SELECT COUNT(*), SUM(value), MIN(value), MAX(value) FROM samples WHERE series_id = ? AND ts >= ? AND ts < ?",
     "SELECT COUNT(*) FROM samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3 AND (ts < ?4 OR ts >= ?5)",
     "UPDATE rollup_1m SET cnt = ?, total = ?, vmin = ?, vmax = ? WHERE series_id = ? AND ts = ?",
     "DELETE FROM rollup_1m WHERE series_id = ? AND ts = ?"},
    {"SELECT cnt FROM rollup_1h WHERE series_id = ? AND ts = ?",
     "SELECT COALESCE(SUM(cnt), 0), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1m "
     "WHERE series_id = ? AND ts >= ? AND ts < ?",
     "SELECT COUNT(*) FROM rollup_1m WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3 AND (ts < ?4 OR ts >= ?5)",
     "UPDATE rollup_1h SET cnt = ?, total = ?, vmin = ?, vmax = ? WHERE series_id = ? AND ts = ?",
     "DELETE FROM rollup_1h WHERE series_id = ? AND ts = ?"},
    {"SELECT cnt FROM rollup_1d WHERE series_id = ? AND ts = ?",
     "SELECT COALESCE(SUM(cnt), 0), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1h "
     "WHERE series_id = ? AND ts >= ? AND ts < ?",
     "SELECT COUNT(*) FROM rollup_1h WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3 AND (ts < ?4 OR ts >= ?5)",
     "UPDATE rollup_1d SET cnt = ?, total = ?, vmin = ?, vmax = ? WHERE series_id = ? AND ts = ?",
     "DELETE FROM rollup_1d WHERE series_id = ? AND ts = ?"},
};
constexpr std::string_view kRewindCursor =
    "UPDATE rollup_state SET last_ts = ?1 WHERE resolution = ?2 AND series_id = ?3 AND last_ts > ?1";

struct sk {
  int64_t id = 0;
  std::string agent, monitor, kind, target;
  int64_t configSerial = 0;
};

// A bucket that only overlaps the purged range.
struct partialBucket {
  int64_t ts = 0;
  bool exists = false;
  bool covered = false;     // the finer tier holds every row behind it, so it can be rebuilt
  bool emptyAfter = false;  // nothing of the finer tier remains in it once the range is gone
  bool deleted() const { return exists && covered && emptyAfter; }
};

// What a purge of [from, to) does to one series' tier: buckets wholly inside [lo, hi) go; the
// (at most two) buckets that only overlap the range are rebuilt or kept.
struct tierPlan {
  int64_t lo = 0, hi = 0;
  int64_t inside = 0;
  std::vector<partialBucket> partials;
  int64_t deletedRows() const {
    int64_t n = inside;
    for (const partialBucket& p : partials) n += p.deleted() ? 1 : 0;
    return n;
  }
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

// Reads, before anything is deleted, what a purge of [from, to) will delete from series id.
Result<rangePlan> planRange(const Context& ctx, store::Querier& q, int64_t id, int64_t from, int64_t to) {
  rangePlan plan;
  Result<int64_t> n = countOf(ctx, q, kRaw.countIn, {id, from, to});
  if (!n) return n.error();
  plan.samples = *n;
  for (size_t i = 0; i < kRollupTiers.size(); ++i) {
    const int64_t w = kRollupTiers[i].width;
    tierPlan& tp = plan.tiers[i];
    tp.lo = alignUp(from, w);
    tp.hi = alignDown(to, w);
    if (tp.lo < tp.hi) {
      n = countOf(ctx, q, kTierRange[i].countIn, {id, tp.lo, tp.hi});
      if (!n) return n.error();
      tp.inside = *n;
    }
    std::vector<int64_t> starts;
    if (from % w != 0) starts.push_back(alignDown(from, w));
    if (to % w != 0 && (starts.empty() || starts[0] != alignDown(to, w))) starts.push_back(alignDown(to, w));
    const BucketSQL& sql = kBucketSQL[i];
    for (int64_t b : starts) {
      partialBucket p;
      p.ts = b;
      int64_t cnt = 0;
      Error e = q.QueryRow(ctx, sql.cnt, {id, b}).Scan(cnt);
      if (e && !errors::Is(e, store::ErrNoRows())) return e;
      p.exists = !e;
      if (p.exists) {
        int64_t source = 0;
        std::optional<double> tot, vmin, vmax;
        if (Error e2 = q.QueryRow(ctx, sql.sourceAgg, {id, b, b + w}).Scan(source, tot, vmin, vmax)) return e2;
        p.covered = source >= cnt;
        // What of the source survives: raw rows outside the range, or finer buckets that are
        // neither wholly inside the range nor deleted as empty partials themselves.
        int64_t lo = i == 0 ? from : plan.tiers[i - 1].lo;
        int64_t hi = i == 0 ? to : plan.tiers[i - 1].hi;
        if (lo >= hi) lo = hi = b;  // no finer bucket is wholly inside
        n = countOf(ctx, q, sql.sourceOutside, {id, b, b + w, lo, hi});
        if (!n) return n.error();
        int64_t remaining = *n;
        if (i > 0) {
          for (const partialBucket& fp : plan.tiers[i - 1].partials) {
            if (fp.deleted() && fp.ts >= b && fp.ts < b + w) --remaining;
          }
        }
        p.emptyAfter = remaining <= 0;
      }
      tp.partials.push_back(p);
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
  std::lock_guard lk(mu_);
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
    for (size_t i = 0; i < std::size(kDeleteSeriesRows); ++i) {
      Result<store::ExecResult> r = db_->Exec(ctx, kDeleteSeriesRows[i], {s.id});
      if (!r) return r.error();
      if (i == 0) out.Samples += r->rows_affected;
      if (i >= 1 && i <= 3) out.Rollups += r->rows_affected;
    }
    evictLocked(s.agent, seriesIdent{s.id, s.monitor, s.kind, s.target, "", "", s.configSerial});
    ++out.Series;
  }
  if (!found.empty()) (void)db_->Exec(ctx, kVacuum);
  return Error();
}

Error Store::PurgeRange(const Context& ctx, std::span<const int64_t> ids, int64_t from, int64_t to,
                        PurgeCounts& out) {
  out = PurgeCounts{};
  if (ids.empty() || from >= to) return Error();
  std::lock_guard lk(mu_);
  std::vector<int64_t> noted;
  for (int64_t id : ids) {
    Result<rangePlan> plan = planRange(ctx, *db_, id, from, to);
    if (!plan) return plan.error();
    Result<store::ExecResult> r = db_->Exec(ctx, kRaw.deleteIn, {id, from, to});
    if (!r) return r.error();
    out.Samples += r->rows_affected;
    for (size_t i = 0; i < kRollupTiers.size(); ++i) {
      const RollupTier& t = kRollupTiers[i];
      const tierPlan& tp = plan->tiers[i];
      const BucketSQL& sql = kBucketSQL[i];
      if (tp.lo < tp.hi) {
        r = db_->Exec(ctx, kTierRange[i].deleteIn, {id, tp.lo, tp.hi});
        if (!r) return r.error();
        out.Rollups += r->rows_affected;
      }
      // Finer tiers are final for this series by now, so a rebuild sees what remains.
      for (const partialBucket& p : tp.partials) {
        if (!p.exists || !p.covered) continue;
        int64_t cnt = 0;
        std::optional<double> tot, vmin, vmax;
        if (Error e = db_->QueryRow(ctx, sql.sourceAgg, {id, p.ts, p.ts + t.width}).Scan(cnt, tot, vmin, vmax))
          return e;
        if (cnt == 0) {
          r = db_->Exec(ctx, sql.remove, {id, p.ts});
          if (!r) return r.error();
          out.Rollups += r->rows_affected;
        } else {
          r = db_->Exec(ctx, sql.rewrite, {cnt, tot.value_or(0), vmin.value_or(0), vmax.value_or(0), id, p.ts});
          if (!r) return r.error();
        }
      }
      // The next pass revisits the purged span; it never shrinks a bucket kept above.
      r = db_->Exec(ctx, kRewindCursor, {alignDown(from, t.width), t.resolution, id});
      if (!r) return r.error();
    }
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
    for (size_t i = 0; i < kRollupTiers.size(); ++i) *tiers[i] += plan->tiers[i].deletedRows();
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
  std::vector<InventoryEntry> out;
  {
    Result<store::Rows> rows = db_->Read().Query(ctx, kInventory, {siteID});
    if (!rows) return rows.error();
    while (rows->Next()) {
      InventoryEntry e;
      if (Error err = rows->Scan(e.SeriesID, e.AgentID, e.MonitorID, e.Kind, e.Target, e.Layer, e.Unit)) return err;
      out.push_back(std::move(e));
    }
    if (Error err = rows->Err()) return err;
  }
  for (InventoryEntry& e : out) {
    if (Error err = fillEntryStats(ctx, e)) return err;
  }
  return out;
}

}  // namespace quorvin::servercore::metrics
