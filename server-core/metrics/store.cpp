#include "server-core/metrics/store.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "base/log/log.h"

#include "server-core/metrics/rules.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::metrics {

namespace errors = base::errors;

namespace {

constexpr std::string_view kInsertSeries =
    "INSERT INTO series(agent_id, site_id, monitor_id, kind, target, layer, unit, config_serial) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(agent_id, monitor_id, kind, target, config_serial) DO NOTHING";
constexpr std::string_view kSeriesID =
    "SELECT id FROM series WHERE agent_id = ? AND monitor_id = ? AND kind = ? AND target = ? "
    "AND config_serial = ?";
// Samples go to recent_samples (migration 0005); a second older than the mark may already have
// been moved into samples, where it then stays the first value.
constexpr std::string_view kInsertSample =
    "INSERT INTO recent_samples(series_id, ts, value) VALUES(?, ?, ?) ON CONFLICT(series_id, ts) DO NOTHING";
constexpr std::string_view kInsertSampleBehindMark =
    "INSERT INTO recent_samples(series_id, ts, value) SELECT ?1, ?2, ?3 "
    "WHERE NOT EXISTS(SELECT 1 FROM samples WHERE series_id = ?1 AND ts = ?2) "
    "ON CONFLICT(series_id, ts) DO NOTHING";
constexpr std::string_view kRecentMark = "SELECT mark FROM recent_samples_mark";
// A sample within 120 s of the cursor needs no rewind: every pass re-reads that much.
constexpr std::string_view kRewindMinute =
    "UPDATE rollup_state SET last_ts = ?1 WHERE resolution = '1m' AND series_id = ?2 AND last_ts > ?1 + 120";
// The newest sample not stamped beyond the clock-skew tolerance: ?2 is now + tolerance.
constexpr std::string_view kNewestSample =
    "SELECT ts, value FROM (SELECT ts, value FROM recent_samples WHERE series_id = ?1 AND ts <= ?2 "
    "ORDER BY ts DESC LIMIT 1) UNION ALL SELECT ts, value FROM (SELECT ts, value FROM samples "
    "WHERE series_id = ?1 AND ts <= ?2 ORDER BY ts DESC LIMIT 1) ORDER BY ts DESC LIMIT 1";
constexpr std::string_view kMinuteHasSamples =
    "SELECT EXISTS(SELECT 1 FROM recent_samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3) "
    "OR EXISTS(SELECT 1 FROM samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3)";
// Adds a late sample's aggregate to a rollup row, or makes the row when its bucket has none.
#define QV_FOLD(table)                                                                  \
  "INSERT INTO " table "(series_id, ts, cnt, total, vmin, vmax) VALUES(?, ?, ?, ?, ?, ?) " \
  "ON CONFLICT(series_id, ts) DO UPDATE SET cnt = cnt + excluded.cnt, "                \
  "total = total + excluded.total, vmin = MIN(vmin, excluded.vmin), "                  \
  "vmax = MAX(vmax, excluded.vmax)"
constexpr std::string_view kFold[] = {QV_FOLD("rollup_1m"), QV_FOLD("rollup_1h"), QV_FOLD("rollup_1d")};
#undef QV_FOLD

// The aggregate of a packet's late samples in one bucket of one tier of one series.
struct foldAgg {
  int64_t cnt = 0;
  double total = 0, vmin = 0, vmax = 0;
  void add(double v) {
    vmin = cnt == 0 ? v : std::min(vmin, v);
    vmax = cnt == 0 ? v : std::max(vmax, v);
    total += v;
    ++cnt;
  }
};
// ?1 is now + the clock-skew tolerance, as for kNewestSample.
constexpr std::string_view kAgentSeriesNewest =
    "SELECT s.id, s.monitor_id, s.kind, s.target, s.layer, s.unit, s.config_serial, "
    "CASE WHEN x.ts IS NULL OR r.ts > x.ts THEN r.ts ELSE x.ts END, "
    "CASE WHEN x.ts IS NULL OR r.ts > x.ts THEN r.value ELSE x.value END "
    "FROM series s "
    "LEFT JOIN recent_samples r ON r.series_id = s.id AND r.ts = "
    "(SELECT MAX(ts) FROM recent_samples WHERE series_id = s.id AND ts <= ?1) "
    "LEFT JOIN samples x ON x.series_id = s.id AND x.ts = "
    "(SELECT MAX(ts) FROM samples WHERE series_id = s.id AND ts <= ?1) "
    "WHERE s.agent_id = ?2 ORDER BY s.id";

// The raw insert of 1, 2, 4, ... 64 samples in one statement, so a packet's live samples cost a
// few statements and a handful of texts in the statement cache.
constexpr size_t kMaxRowsAStatement = 64;
const std::string& insertSamplesSQL(size_t rows) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (size_t n = 1; n <= kMaxRowsAStatement; n *= 2) {
      std::string sql = "INSERT INTO recent_samples(series_id, ts, value) VALUES(?, ?, ?)";
      for (size_t i = 1; i < n; ++i) sql += ", (?, ?, ?)";
      out.push_back(sql + " ON CONFLICT(series_id, ts) DO NOTHING");
    }
    return out;
  }();
  size_t i = 0;
  while ((size_t{1} << (i + 1)) <= rows) ++i;
  return texts[i];
}

// Inserts the rows of args (three a row: series id, second, value) in order, and empties args.
// A row whose second the series holds already, or that an earlier row took, stores nothing.
Error insertRows(const Context& ctx, store::Tx& tx, std::vector<store::Arg>& args) {
  const size_t rows = args.size() / 3;
  for (size_t at = 0; at < rows;) {
    size_t n = kMaxRowsAStatement;
    while (n > rows - at) n /= 2;
    Result<store::ExecResult> r = tx.Exec(ctx, insertSamplesSQL(n), std::span<const store::Arg>(&args[3 * at], 3 * n));
    if (!r) return r.error();
    at += n;
  }
  args.clear();
  return Error();
}

constexpr std::string_view kMinuteBound = "SELECT MAX(last_ts) FROM rollup_state WHERE resolution = '1m'";

// Moves the minute cursor of each series back to its earliest new second when a pass has already
// gone more than 120 s past it. stored holds (series id, second) of every row inserted that may
// lie that far behind a cursor.
Error rewindRollups(const Context& ctx, store::Tx& tx, std::vector<std::pair<int64_t, int64_t>>& stored) {
  if (stored.empty()) return Error();
  std::sort(stored.begin(), stored.end());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i > 0 && stored[i].first == stored[i - 1].first) continue;
    Result<store::ExecResult> r = tx.Exec(ctx, kRewindMinute, {stored[i].second, stored[i].first});
    if (!r) return r.error();
  }
  return Error();
}

}  // namespace

const Error& ErrSummaryWindow() {
  static const Error e = errors::New("metrics: summary window exceeds raw retention (2d)");
  return e;
}

const Error& ErrUnknownReduce() {
  static const Error e = errors::New("metrics: unknown summary reduce mode");
  return e;
}

Store::Store(store::DB* db, base::time::Clock clock) : db_(db), clock_(std::move(clock)) {}

std::unique_ptr<Store> New(store::DB* db, base::time::Clock clock) {
  return std::make_unique<Store>(db, std::move(clock));
}

int64_t Store::nowSec() const { return base::time::NowFrom(clock_).UnixSec(); }

void Store::SetRetention(const RetentionConfig& rc) {
  base::MutexLock lk(retMu_);
  retention_ = rc;
}

RetentionConfig Store::retentionCfg() const {
  base::MutexLock lk(retMu_);
  return retention_;
}

DropCounts Store::Dropped() const {
  return DropCounts{droppedNonFinite_.load(), droppedTooOld_.load()};
}

Store::Door Store::door() const {
  Door d;
  d.rc = retentionCfg();
  d.now = nowSec();
  d.rawHorizon = metrics::rawHorizon(d.rc, d.now);
  return d;
}

// NaN and infinities cannot be stored (SQLite turns NaN into NULL) nor sent as JSON, so they stop
// here; so do samples that no tier's retention covers any more.
Store::Fate Store::fate(const Metric& m, const Door& d) {
  if (!std::isfinite(m.Value)) return Fate::kNonFinite;
  const int64_t t = m.TS.UnixSec();
  if (t >= d.rawHorizon) return Fate::kRaw;
  return anyTier(foldTiers(d.rc, t, d.now)) ? Fate::kFold : Fate::kTooOld;
}

Result<SeriesIDs> Store::EnsureSeries(const Context& ctx, std::string_view agentID, std::string_view siteID,
                                      std::span<const Metric> metrics) {
  const Door d = door();
  SeriesIDs out;
  std::string key;
  std::vector<std::pair<std::string, const Metric*>> missing;
  {
    base::MutexLock lk(mu_);
    for (const Metric& m : metrics) {
      if (Fate f = fate(m, d); f == Fate::kNonFinite || f == Fate::kTooOld) continue;
      appendSeriesKey(key, agentID, m.MonitorID, m.Kind, m.Target, m.ConfigSerial);
      if (out.find(key) != out.end()) continue;
      if (auto it = cache_.find(key); it != cache_.end()) {
        out.emplace(key, it->second);
        continue;
      }
      out.emplace(key, 0);  // made below
      missing.emplace_back(key, &m);
    }
  }
  if (missing.empty()) return out;
  // The missing series in one write transaction: an agent's first packet costs the single
  // writer one commit, not one per series. The cache's mutex is not held meanwhile, so agents
  // whose series are known never wait for the writer here; the new ids are cached once
  // committed.
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  std::vector<seriesIdent> made;
  made.reserve(missing.size());
  for (const auto& [k, mp] : missing) {
    const Metric& m = *mp;
    Result<store::ExecResult> ins =
        tx->Exec(ctx, kInsertSeries, {agentID, siteID, m.MonitorID, m.Kind, m.Target, m.Layer, m.Unit, m.ConfigSerial});
    if (!ins) return ins.error();
    int64_t id = ins->last_insert_id;
    if (ins->rows_affected == 0) {
      if (Error e = tx->QueryRow(ctx, kSeriesID, {agentID, m.MonitorID, m.Kind, m.Target, m.ConfigSerial}).Scan(id))
        return e;
    }
    out[k] = id;
    made.push_back(seriesIdent{id, m.MonitorID, m.Kind, m.Target, m.Layer, m.Unit, m.ConfigSerial});
  }
  if (Error e = tx->Commit()) return e;
  base::MutexLock lk(mu_);
  // A purge may have deleted a series between the commit and here: its id is not cached (the
  // packet's samples of it are dropped as those of any deleted series), so the next packet
  // makes the series anew.
  for (seriesIdent& s : made)
    if (!isGone(s.id)) registerLocked(agentID, std::move(s));
  return out;
}

Error Store::InsertSamples(const Context& ctx, store::Tx& tx, std::string_view agentID, const SeriesIDs& ids,
                           std::span<const Metric> metrics) {
  const Door d = door();
  std::vector<std::pair<int64_t, int64_t>> stored;
  stored.reserve(metrics.size());
  int64_t nonFinite = 0, tooOld = 0;
  bool anyGone = false;
  {
    base::MutexLock lk(goneMu_);
    anyGone = !gone_.empty();
  }
  // Late samples by (tier, series, bucket); a series and second folds once, as the raw tier
  // keeps only the first value of a second.
  std::map<std::tuple<size_t, int64_t, int64_t>, foldAgg> folds;
  std::set<std::pair<int64_t, int64_t>> folded;
  // Raw samples within 120 s of every minute cursor need no rewind: they are written together,
  // in order, before anything else reads or writes samples.
  int64_t bound = minuteBound_.load();
  if (bound == kBoundUnknown && !metrics.empty()) {
    std::optional<int64_t> most;
    if (Error e = tx.QueryRow(ctx, kMinuteBound).Scan(most)) return e;
    bound = most.value_or(kBoundUnknown + 1);  // no cursor yet: a pass raises it before making one
    int64_t unknown = kBoundUnknown;
    (void)minuteBound_.compare_exchange_strong(unknown, bound);
  }
  auto live = [bound](int64_t ts) { return bound < std::numeric_limits<int64_t>::min() + 120 || ts >= bound - 120; };
  int64_t mark = 0;
  if (!metrics.empty()) {
    if (Error e = tx.QueryRow(ctx, kRecentMark).Scan(mark)) return e;
  }
  // One sample, the first value of its series and second winning in whichever table holds it.
  auto insertOne = [&](int64_t id, int64_t ts, double value) {
    return tx.Exec(ctx, ts >= mark ? kInsertSample : kInsertSampleBehindMark, {id, ts, value});
  };
  std::vector<store::Arg> pending;
  pending.reserve(3 * metrics.size());
  std::string key;
  for (const Metric& m : metrics) {
    const Fate f = fate(m, d);
    switch (f) {
      case Fate::kNonFinite: ++nonFinite; continue;
      case Fate::kTooOld: ++tooOld; continue;
      case Fate::kRaw:
      case Fate::kFold: break;
    }
    appendSeriesKey(key, agentID, m.MonitorID, m.Kind, m.Target, m.ConfigSerial);
    auto it = ids.find(key);
    if (it == ids.end()) continue;
    // Deleted after EnsureSeries: the metric goes the way of the series' other samples.
    if (anyGone && isGone(it->second)) continue;
    const int64_t id = it->second;
    const int64_t ts = m.TS.UnixSec();
    if (f == Fate::kRaw && live(ts) && ts >= mark) {
      pending.insert(pending.end(), {id, ts, m.Value});
      continue;
    }
    if (Error e = insertRows(ctx, tx, pending)) return e;
    if (f == Fate::kRaw && live(ts)) {
      Result<store::ExecResult> r = insertOne(id, ts, m.Value);
      if (!r) return r.error();
      continue;
    }
    if (f == Fate::kRaw) {
      Result<store::ExecResult> r = insertOne(id, ts, m.Value);
      if (!r) return r.error();
      if (r->rows_affected > 0) stored.emplace_back(id, ts);
      continue;
    }
    if (!folded.emplace(id, ts).second) continue;
    // While retention has left other samples of its minute, the sample joins them too, so that
    // a minute rebuilt from its samples (a range purge, a rewound pass) still counts it; a second
    // already stored there is a repeat and changes nothing.
    const int64_t minute = alignDown(ts, kRollupTiers[0].width);
    int64_t inRaw = 0;
    if (Error e = tx.QueryRow(ctx, kMinuteHasSamples, {id, minute, minute + kRollupTiers[0].width}).Scan(inRaw))
      return e;
    if (inRaw != 0) {
      Result<store::ExecResult> r = insertOne(id, ts, m.Value);
      if (!r) return r.error();
      if (r->rows_affected == 0) continue;
    }
    const FoldTiers tiers = foldTiers(d.rc, ts, d.now);
    for (size_t i = 0; i < tiers.size(); ++i) {
      if (tiers[i]) folds[{i, id, alignDown(ts, kRollupTiers[i].width)}].add(m.Value);
    }
  }
  if (Error e = insertRows(ctx, tx, pending)) return e;
  if (Error e = rewindRollups(ctx, tx, stored)) return e;
  // Every covering tier gets the sample at once, rather than the coarser ones through rewound
  // cursors: retention may take the finer rows before the next pass would carry it upward. A
  // later pass that rebuilds a coarser bucket from finer rows that hold the sample finds the same
  // values.
  for (const auto& [where, agg] : folds) {
    const auto& [tier, id, bucket] = where;
    Result<store::ExecResult> r = tx.Exec(ctx, kFold[tier], {id, bucket, agg.cnt, agg.total, agg.vmin, agg.vmax});
    if (!r) return r.error();
  }
  if (nonFinite > 0 || tooOld > 0) {
    tx.AfterCommit([this, nonFinite, tooOld, agent = std::string(agentID)] {
      droppedNonFinite_ += nonFinite;
      droppedTooOld_ += tooOld;
      if (tooOld > 0)
        base::log::Printf("metrics: dropped {} samples of agent {} older than the retention of every tier",
                          tooOld, agent);
    });
  }
  return Error();
}

void Store::UpdateLatest(std::string_view agentID, const SeriesIDs& ids, std::span<const Metric> metrics) {
  const Door d = door();
  const int64_t now = d.now;
  base::MutexLock lk(mu_);
  bool anyGone = false;
  {
    base::MutexLock glk(goneMu_);
    anyGone = !gone_.empty();
  }
  std::string key;
  for (const Metric& m : metrics) {
    // Only raw samples: a folded one is no series' newest, and a re-read could not find it.
    if (fate(m, d) != Fate::kRaw) continue;
    const int64_t t = m.TS.UnixSec();
    if (t > now + kClockSkewTolerance) continue;
    appendSeriesKey(key, agentID, m.MonitorID, m.Kind, m.Target, m.ConfigSerial);
    auto it = ids.find(key);
    if (it == ids.end()) continue;
    const int64_t id = it->second;
    if (anyGone && isGone(id)) continue;
    if (auto pw = purged_.find(id); pw != purged_.end()) {
      if (pw->second.until < now) {
        purged_.erase(pw);
      } else if (pw->second.from <= t && t < pw->second.to) {
        if (refreshLatestLocked(Context::Background(), id)) latest_.erase(id);
        continue;
      }
    }
    // The stored row of a second is its first value (later ones are ignored on insert), so only a
    // strictly newer second replaces the cached value, or any second when the cached one lies
    // beyond the skew tolerance.
    auto [lv, inserted] = latest_.try_emplace(id, latestVal{t, m.Value});
    if (!inserted && (lv->second.ts < t || lv->second.ts > now + kClockSkewTolerance))
      lv->second = latestVal{t, m.Value};
  }
}

void Store::raiseMinuteBound(int64_t to) {
  int64_t cur = minuteBound_.load();
  while (cur != kBoundUnknown && cur < to && !minuteBound_.compare_exchange_weak(cur, to)) {
  }
}

void Store::registerLocked(std::string_view agentID, seriesIdent ident) {
  std::string key = seriesKey(agentID, ident.monitorID, ident.kind, ident.target, ident.configSerial);
  cache_.insert_or_assign(std::move(key), ident.id);
  auto agent = byAgent_.find(agentID);
  if (agent == byAgent_.end()) agent = byAgent_.emplace(std::string(agentID), AgentSeries{}).first;
  const int64_t id = ident.id;
  const seriesIdent& kept = agent->second.insert_or_assign(id, std::move(ident)).first->second;
  if (kept.monitorID.empty()) return;
  auto mon = monitorSeries_.find(agentID);
  if (mon == monitorSeries_.end()) mon = monitorSeries_.emplace(std::string(agentID), MonitorSeries{}).first;
  auto kind = mon->second.find(kept.kind);
  if (kind == mon->second.end()) kind = mon->second.emplace(kept.kind, IdentsByID{}).first;
  IdentsByID& ids = kind->second;
  auto at = std::lower_bound(ids.begin(), ids.end(), id, [](const auto& e, int64_t v) { return e.first < v; });
  if (at != ids.end() && at->first == id) {
    at->second = &kept;
  } else {
    ids.insert(at, {id, &kept});
  }
}

void Store::evictLocked(std::string_view agentID, const seriesIdent& ident) {
  cache_.erase(seriesKey(agentID, ident.monitorID, ident.kind, ident.target, ident.configSerial));
  latest_.erase(ident.id);
  purged_.erase(ident.id);
  if (auto mon = monitorSeries_.find(agentID); mon != monitorSeries_.end() && !ident.monitorID.empty()) {
    if (auto kind = mon->second.find(ident.kind); kind != mon->second.end()) {
      IdentsByID& ids = kind->second;
      auto at = std::lower_bound(ids.begin(), ids.end(), ident.id,
                                 [](const auto& e, int64_t v) { return e.first < v; });
      if (at != ids.end() && at->first == ident.id) ids.erase(at);
      if (ids.empty()) mon->second.erase(kind);
    }
    if (mon->second.empty()) monitorSeries_.erase(mon);
  }
  // ident may be the entry erased here: nothing reads it after.
  if (auto agent = byAgent_.find(agentID); agent != byAgent_.end()) agent->second.erase(ident.id);
}

void Store::markGone(int64_t seriesID, bool gone) {
  base::MutexLock lk(goneMu_);
  if (gone) {
    gone_.insert(seriesID);
  } else {
    gone_.erase(seriesID);
  }
}

bool Store::isGone(int64_t seriesID) const {
  base::MutexLock lk(goneMu_);
  return gone_.find(seriesID) != gone_.end();
}

Error Store::refreshLatestLocked(const Context& ctx, int64_t seriesID) {
  int64_t ts = 0;
  double value = 0;
  Error e = db_->Read().QueryRow(ctx, kNewestSample, {seriesID, nowSec() + kClockSkewTolerance}).Scan(ts, value);
  if (errors::Is(e, store::ErrNoRows())) {
    latest_.erase(seriesID);
    return Error();
  }
  if (e) return e;
  latest_.insert_or_assign(seriesID, latestVal{ts, value});
  return Error();
}

Error Store::warmAgentLocked(const Context& ctx, std::string_view agentID) {
  if (warmed_.find(agentID) != warmed_.end()) return Error();
  // Every series of the agent with its newest sample, in one query: this runs under the cache's
  // mutex, once per agent, and a burst of agents connecting waits for it in turn.
  struct row {
    seriesIdent s;
    std::optional<int64_t> ts;
    std::optional<double> value;
  };
  const int64_t ahead = nowSec() + kClockSkewTolerance;
  Result<std::vector<row>> rows = store::CollectRows<row>(
      db_->Read().Query(ctx, kAgentSeriesNewest, {ahead, agentID}), [](store::Rows& r, row& x) {
        return r.Scan(x.s.id, x.s.monitorID, x.s.kind, x.s.target, x.s.layer, x.s.unit, x.s.configSerial, x.ts,
                      x.value);
      });
  if (!rows) return rows.error();
  for (row& x : *rows) {
    if (x.ts && x.value) latest_.emplace(x.s.id, latestVal{*x.ts, *x.value});  // a newer cached value stays
    registerLocked(agentID, std::move(x.s));
  }
  warmed_.emplace(agentID);
  return Error();
}

}  // namespace quorvin::servercore::metrics
