/*
 * Read paths of the metrics store: windowed reads from raw samples or a rollup tier, per-kind
 * summaries over a recent window, table counts, a listing of series, and views of the latest value
 * held in memory. Query and Summarize first read the matching series rows, then run one sample
 * query per series on the read connection. The latest-value methods lock mu_, call warmAgentLocked
 * for the agent, and then read byAgent_, monitorSeries_ and latest_. LatestSnapshot also compares
 * each monitor series' config serial with the current one in probe_tasks.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_set>

#include "protocol/telemetry/schema.h"
#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"

namespace quorvin::servercore::metrics {

namespace {

// Passing an empty string for ?3 or ?4 turns that filter off. Ordering by id fixes the order in
// which series are visited.
constexpr std::string_view kQuerySeries =
    "SELECT id, monitor_id, kind, target, layer, unit FROM series "
    "WHERE agent_id = ?1 AND kind = ?2 AND (?3 = '' OR target = ?3) AND (?4 = '' OR monitor_id = ?4) "
    "ORDER BY id";
constexpr std::string_view kSummarySeries =
    "SELECT id, monitor_id, target FROM series "
    "WHERE agent_id = ?1 AND kind = ?2 AND (?3 = '' OR target = ?3) AND (?4 = '' OR monitor_id = ?4) "
    "ORDER BY id";
// Raw samples are in samples or, until moved, in recent_samples (never in both).
constexpr std::string_view kSummarySamples =
    "SELECT ts, value FROM samples WHERE series_id = ?1 AND ts >= ?2 UNION ALL "
    "SELECT ts, value FROM recent_samples WHERE series_id = ?1 AND ts >= ?2 ORDER BY ts LIMIT ?3";

// Newest first, so that a limit keeps the end of the window; the caller reverses each series.
// Columns: time, total, count (1 for a raw sample).
constexpr std::string_view kTierRows[] = {
    "SELECT ts, value, 1 FROM samples WHERE series_id = ?1 AND ts >= ?2 AND ts <= ?3 UNION ALL "
    "SELECT ts, value, 1 FROM recent_samples WHERE series_id = ?1 AND ts >= ?2 AND ts <= ?3 "
    "ORDER BY ts DESC LIMIT ?4",
    "SELECT ts, total, cnt FROM rollup_1m WHERE series_id = ? AND ts >= ? AND ts <= ? ORDER BY ts DESC LIMIT ?",
    "SELECT ts, total, cnt FROM rollup_1h WHERE series_id = ? AND ts >= ? AND ts <= ? ORDER BY ts DESC LIMIT ?",
    "SELECT ts, total, cnt FROM rollup_1d WHERE series_id = ? AND ts >= ? AND ts <= ? ORDER BY ts DESC LIMIT ?",
};

// Entry i fills fields[i] in Stats, so this order must stay Series, Samples, 1m, 1h, 1d. The raw
// count adds both sample tables because a sample is in exactly one of them.
constexpr std::string_view kCounts[] = {
    "SELECT COUNT(*) FROM series",    "SELECT (SELECT COUNT(*) FROM samples) + (SELECT COUNT(*) FROM recent_samples)",   "SELECT COUNT(*) FROM rollup_1m",
    "SELECT COUNT(*) FROM rollup_1h", "SELECT COUNT(*) FROM rollup_1d",
};

// Generations of one series collapse into one entry; the monitor's probe kind decides whether a
// monitor's metric is still listed.
constexpr std::string_view kListSeries =
    "SELECT DISTINCT s.kind, s.target, s.layer, s.unit, s.monitor_id, COALESCE(p.kind, '') "
    "FROM series s LEFT JOIN probe_tasks p ON p.id = s.monitor_id WHERE s.agent_id = ? "
    "ORDER BY s.kind, s.target, s.monitor_id, s.layer, s.unit";

// Availability rounds are left out of LatestSnapshot, along with every kind that starts with
// "wifi.".
constexpr std::string_view kAvailabilityKind = "probe.round.ok";

// substr clamps to the length of s, so a shorter s compares unequal instead of throwing. For
// example, "wi" is not taken as starting with "wifi.".
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The limit applies to each series separately. pickTierFor chooses the tier from the span, the
// start and the retention config. The loop below then finds that tier's index in kQueryTiers,
// which must list the table and index in the same order as kTierRows.
Result<std::vector<Point>> Store::Query(const Context& ctx, std::string_view agentID, std::string_view kind,
                                        std::string_view target, std::string_view monitorID, int64_t from,
                                        int64_t to, int64_t limit) {
  const int64_t now = nowSec();
  // A `to` of zero or one in the future means "up to now". In that case the tier is chosen from
  // now - from, and the SQL bound becomes the largest int64.
  const bool toApplies = to > 0 && to < now;
  // A zero `from` means the last two hours. For example, now 100000 gives from 92800.
  if (from == 0) from = now - 7200;
  if (limit <= 0) limit = 1000;

  struct seriesMeta {
    int64_t id;
    std::string monitorID, kind, target, layer, unit;
  };
  std::vector<seriesMeta> series;
  {
    Result<store::Rows> rows = db_->Read().Query(ctx, kQuerySeries, {agentID, kind, target, monitorID});
    if (!rows) return rows.error();
    while (rows->Next()) {
      seriesMeta s;
      if (Error e = rows->Scan(s.id, s.monitorID, s.kind, s.target, s.layer, s.unit)) return e;
      series.push_back(std::move(s));
    }
    if (Error e = rows->Err()) return e;
  }

  const TierChoice tier = pickTierFor((toApplies ? to : now) - from, from, now, retentionCfg());
  size_t t = 0;
  while (kQueryTiers[t].table != tier.table) ++t;
  const int64_t end = toApplies ? to : std::numeric_limits<int64_t>::max();

  std::vector<Point> out;
  for (const seriesMeta& s : series) {
    Result<store::Rows> rows = db_->Read().Query(ctx, kTierRows[t], {s.id, from, end, limit});
    if (!rows) return rows.error();
    // Marks where this series' points begin in out, so the reverse touches only them.
    const size_t first = out.size();
    while (rows->Next()) {
      int64_t ts = 0, cnt = 0;
      double total = 0;
      if (Error e = rows->Scan(ts, total, cnt)) return e;
      // A raw row's total column is the sample value. A rollup row gives its mean, for example
      // total 180 over cnt 120 gives 1.5.
      double value = tier.raw ? total : total / static_cast<double>(cnt);
      out.push_back(Point{Time::Unix(ts), s.kind, s.target, s.layer, value, s.unit, s.monitorID});
    }
    if (Error e = rows->Err()) return e;
    // Rows arrive newest first, so the limit keeps the end of the window. Reversing puts this
    // series back in time order.
    std::reverse(out.begin() + static_cast<ptrdiff_t>(first), out.end());
  }
  // A stable sort keeps points that tie on all four keys in series-id order; this happens with
  // series that differ only in layer or unit.
  std::stable_sort(out.begin(), out.end(), [](const Point& a, const Point& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    if (a.Target != b.Target) return a.Target < b.Target;
    if (a.MonitorID != b.MonitorID) return a.MonitorID < b.MonitorID;
    return a.TS < b.TS;
  });
  return out;
}

// window defaults to 7200 s and may be at most 172800. reduce is either empty or "worst". Every
// kind asked for gets an entry in the result, including kinds with no series. A kind named twice
// overwrites its own entry.
Result<std::map<std::string, KindSummary>> Store::Summarize(const Context& ctx, std::string_view agentID,
                                                            std::span<const std::string> kinds,
                                                            std::string_view monitorID, std::string_view target,
                                                            std::span<const std::string> excludedTargets,
                                                            std::string_view reduce, int64_t window) {
  if (window == 0) window = 7200;
  // Compared unsigned, so a negative window fails too.
  if (static_cast<uint64_t>(window) > 172800) return ErrSummaryWindow();
  if (!reduce.empty() && reduce != "worst") return ErrUnknownReduce();
  const bool worst = !reduce.empty();
  const int64_t since = nowSec() - window;
  // Holds views into excludedTargets, which must outlive this call.
  std::unordered_set<std::string_view> excluded(excludedTargets.begin(), excludedTargets.end());

  struct seriesRef {
    int64_t id;
    std::string monitorID, target;
  };
  struct sample {
    int64_t ts;
    double value;
    const seriesRef* ref;
  };
  std::map<std::string, KindSummary> out;
  std::vector<seriesRef> refs;
  std::vector<sample> samples;
  std::vector<TimedValue> list;
  for (const std::string& kind : kinds) {
    refs.clear();
    samples.clear();
    list.clear();
    {
      Result<store::Rows> rows = db_->Read().Query(ctx, kSummarySeries, {agentID, kind, target, monitorID});
      if (!rows) return rows.error();
      while (rows->Next()) {
        seriesRef r;
        if (Error e = rows->Scan(r.id, r.monitorID, r.target)) return e;
        if (excluded.count(r.target) == 0) refs.push_back(std::move(r));
      }
      if (Error e = rows->Err()) return e;
    }
    for (const seriesRef& r : refs) {
      // The limit caps each series at window + 1 rows taken oldest first, for example 7201 for the
      // default window. Samples beyond that cap, the newest ones, are not read.
      Result<store::Rows> rows = db_->Read().Query(ctx, kSummarySamples, {r.id, since, window + 1});
      if (!rows) return rows.error();
      while (rows->Next()) {
        // The pointer targets an element of refs. refs is not resized again until the next kind
        // clears it, by which time samples has been consumed.
        sample s{0, 0, &r};
        if (Error e = rows->Scan(s.ts, s.value)) return e;
        samples.push_back(s);
      }
      if (Error e = rows->Err()) return e;
    }
    // With "worst", series are merged into one value per second, keeping the highest. For example,
    // two series at ts 100 with 3 and 5 give 5. The map yields the list in time order.
    if (worst) {
      std::map<int64_t, double> perSecond;
      for (const sample& s : samples) {
        auto [it, inserted] = perSecond.try_emplace(s.ts, s.value);
        if (!inserted && s.value > it->second) it->second = s.value;
      }
      for (const auto& [ts, v] : perSecond) list.push_back(TimedValue{ts, v});
    } else {
      // Without a reduce, series are concatenated, grouped by target and then monitor, each in
      // time order.
      std::stable_sort(samples.begin(), samples.end(), [](const sample& a, const sample& b) {
        if (a.ref->target != b.ref->target) return a.ref->target < b.ref->target;
        if (a.ref->monitorID != b.ref->monitorID) return a.ref->monitorID < b.ref->monitorID;
        return a.ts < b.ts;
      });
      for (const sample& s : samples) list.push_back(TimedValue{s.ts, s.value});
    }
    out[kind] = summarizeValues(list);
  }
  return out;
}

Error Store::Stats(const Context& ctx, metrics::Stats& out) {
  // Reset first, so a failure partway through leaves the counts not yet read at zero.
  out = metrics::Stats{};
  int64_t* fields[] = {&out.Series, &out.Samples, &out.Rollup1m, &out.Rollup1h, &out.Rollup1d};
  for (size_t i = 0; i < std::size(kCounts); ++i) {
    if (Error e = db_->Read().QueryRow(ctx, kCounts[i]).Scan(*fields[i])) return e;
  }
  return Error();
}

Result<std::vector<SeriesInfo>> Store::ListSeries(const Context& ctx, std::string_view agentID) {
  Result<store::Rows> rows = db_->Read().Query(ctx, kListSeries, {agentID});
  if (!rows) return rows.error();
  std::vector<SeriesInfo> out;
  while (rows->Next()) {
    SeriesInfo s;
    std::string probeKind;
    if (Error e = rows->Scan(s.Kind, s.Target, s.Layer, s.Unit, s.MonitorID, probeKind)) return e;
    // A monitor's series is listed only if its probe kind still allows the metric. When no
    // probe_tasks row exists, the joined kind is the empty string.
    if (!s.MonitorID.empty() && !protocol::telemetry::MetricAllowedForProbeKind(probeKind, s.Kind)) continue;
    out.push_back(std::move(s));
  }
  if (Error e = rows->Err()) return e;
  return out;
}

// One placeholder per monitor id. An empty set returns an empty map without querying. Ids with no
// probe_tasks row are simply absent from the map.
Result<std::unordered_map<std::string, int64_t>> Store::currentSerialsLocked(
    const Context& ctx, const std::unordered_set<std::string>& monitors) {
  std::unordered_map<std::string, int64_t> out;
  if (monitors.empty()) return out;
  std::string sql = "SELECT id, config_serial FROM probe_tasks WHERE id IN (";
  std::vector<store::Arg> args;
  args.reserve(monitors.size());
  for (const std::string& m : monitors) {
    sql += args.empty() ? "?" : ", ?";
    args.emplace_back(m);
  }
  sql += ")";
  Result<store::Rows> rows = db_->Read().Query(ctx, sql, std::span<const store::Arg>(args));
  if (!rows) return rows.error();
  while (rows->Next()) {
    std::string id;
    int64_t serial = 0;
    if (Error e = rows->Scan(id, serial)) return e;
    out.insert_or_assign(std::move(id), serial);
  }
  if (Error e = rows->Err()) return e;
  return out;
}

// Called with mu_ already held, which lets it read the agent's cache together with probe_tasks.
Result<std::vector<Point>> Store::LatestSnapshot(const Context& ctx, std::string_view agentID, int64_t since) {
  base::MutexLock lk(mu_);
  if (Error e = warmAgentLocked(ctx, agentID)) return e;
  std::vector<Point> out;
  auto agent = byAgent_.find(agentID);
  if (agent == byAgent_.end()) return out;
  std::unordered_set<std::string> monitors;
  for (const auto& [id, s] : agent->second) {
    if (!s.monitorID.empty()) monitors.insert(s.monitorID);
  }
  Result<std::unordered_map<std::string, int64_t>> serials = currentSerialsLocked(ctx, monitors);
  if (!serials) return serials.error();
  for (const auto& [id, s] : agent->second) {
    if (startsWith(s.kind, "wifi.") || s.kind == kAvailabilityKind) continue;
    if (!s.monitorID.empty()) {
      auto cur = serials->find(s.monitorID);
      // A monitor series is shown only while its config serial is the monitor's current one. A
      // monitor that no longer exists hides all of its series.
      if (cur == serials->end() || cur->second != s.configSerial) continue;
    }
    auto lv = latest_.find(id);
    // Points older than since are dropped. since 0 keeps all of them.
    if (lv == latest_.end() || lv->second.ts < since) continue;
    out.push_back(Point{Time::Unix(lv->second.ts), s.kind, s.target, s.layer, lv->second.value, s.unit, s.monitorID});
  }
  // This sort is not stable, so entries with the same kind and target come out in an unspecified
  // order.
  std::sort(out.begin(), out.end(), [](const Point& a, const Point& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.Target < b.Target;
  });
  return out;
}

// Copies each view into owning strings, because the views point into the cache and are only valid
// while mu_ is held.
Result<std::vector<MonitorLatest>> Store::LatestOfMonitors(const Context& ctx, std::span<const std::string> agentIDs,
                                                             std::span<const std::string_view> kinds) {
  std::vector<MonitorLatest> out;
  Error err = ForEachLatestOfMonitors(ctx, agentIDs, kinds, [&](const MonitorLatestRef& l) {
    out.push_back(MonitorLatest{std::string(l.MonitorID), std::string(l.AgentID), std::string(l.Kind),
                                std::string(l.Unit), l.ConfigSerial, l.TS, l.Value});
  });
  if (err) return err;
  return out;
}

// each runs under mu_ for every cached monitor series of the listed agents and kinds that has a
// latest value. Agents with no monitor series are skipped.
Error Store::ForEachLatestOfMonitors(const Context& ctx, std::span<const std::string> agentIDs,
                                     std::span<const std::string_view> kinds,
                                     const std::function<void(const MonitorLatestRef&)>& each) {
  base::MutexLock lk(mu_);
  for (const std::string& agentID : agentIDs) {
    if (Error e = warmAgentLocked(ctx, agentID)) return e;
    auto agent = monitorSeries_.find(agentID);
    if (agent == monitorSeries_.end()) continue;
    for (auto k = kinds.begin(); k != kinds.end(); ++k) {
      if (std::find(kinds.begin(), k, *k) != k) continue;  // a kind named twice is read once
      auto series = agent->second.find(*k);
      if (series == agent->second.end()) continue;
      for (const auto& [id, s] : series->second) {
        auto lv = latest_.find(id);
        if (lv == latest_.end()) continue;
        each(MonitorLatestRef{s->monitorID, agentID, s->kind, s->unit, s->configSerial, lv->second.ts,
                              lv->second.value});
      }
    }
  }
  return Error();
}

// Only series without a monitor, of exactly this kind, with a target matching pattern under
// globMatch, and newer than after (strictly) are returned. The order follows the cache, not any
// sort.
Result<std::vector<TargetValue>> Store::LatestPerSeries(const Context& ctx, std::string_view agentID,
                                                        std::string_view kind, std::string_view pattern,
                                                        int64_t after) {
  base::MutexLock lk(mu_);
  if (Error e = warmAgentLocked(ctx, agentID)) return e;
  std::vector<TargetValue> out;
  auto agent = byAgent_.find(agentID);
  if (agent == byAgent_.end()) return out;
  for (const auto& [id, s] : agent->second) {
    if (!s.monitorID.empty() || s.kind != kind || !globMatch(pattern, s.target)) continue;
    auto lv = latest_.find(id);
    if (lv == latest_.end() || lv->second.ts <= after) continue;
    out.push_back(TargetValue{s.target, lv->second.value, lv->second.ts});
  }
  return out;
}

}  // namespace quorvin::servercore::metrics
