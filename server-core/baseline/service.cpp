/*
 * Folds raw samples into baseline_daily rows, one per series key, local date and daypart, each
 * holding a count, p50 and p95, and reads those rows back as bands. Fold lists the eligible series
 * and folds them in transactions of kFoldBatch series. For each series it finds the new samples
 * after the watermark kept in baseline_state, rereads and requantiles each bucket they touch (at
 * most kMaxBuckets per run), upserts the daily rows and moves the watermark, all in the same
 * transaction. Prune trims rows outside the kept window. Bands and TargetBaseline group recent
 * rows and pass each group through aggregate.
 */
#include "server-core/baseline/service.h"

#include <algorithm>
#include <optional>
#include <set>

namespace quorvin::servercore::baseline {

using base::time::Time;

namespace {

// Selects series whose monitor is set and enabled and whose config serial matches the task's
// current one. The six placeholders are bound to BaselineKinds in order. A series that has never
// been folded has no state row, so its last_ts reads as 0.
constexpr std::string_view kEligibleSeries =
    "SELECT s.id, s.monitor_id, s.agent_id, s.kind, s.config_serial, COALESCE(b.last_ts, 0) "
    "FROM series s "
    "JOIN probe_tasks p ON p.id = s.monitor_id "
    "LEFT JOIN baseline_state b ON b.series_id = s.id "
    "WHERE s.monitor_id <> '' AND p.enabled = 1 AND p.config_serial = s.config_serial "
    "AND s.kind IN (?, ?, ?, ?, ?, ?) "
    "ORDER BY s.id";

// Raw samples are in samples or, until the metric store moves them, in recent_samples.
constexpr std::string_view kSampleSpan =
    "SELECT MIN(ts), MAX(ts) FROM (SELECT ts FROM samples WHERE series_id = ?1 AND ts > ?2 AND ts <= ?3 "
    "UNION ALL SELECT ts FROM recent_samples WHERE series_id = ?1 AND ts > ?2 AND ts <= ?3)";

// Half-open [start, end), matching Range, so adjacent buckets never share a sample. The numbered
// parameters bind the same three values in both halves of the UNION.
constexpr std::string_view kBucketValues =
    "SELECT value FROM samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3 "
    "UNION ALL SELECT value FROM recent_samples WHERE series_id = ?1 AND ts >= ?2 AND ts < ?3";

// The conflict key has no weekend or config_serial, so refolding a bucket replaces its row and
// overwrites those two columns rather than adding a row.
constexpr std::string_view kUpsertDaily =
    "INSERT INTO baseline_daily (target_id, agent_id, metric_kind, day, daypart, weekend, config_serial, "
    "cnt, p50, p95, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (target_id, agent_id, metric_kind, day, daypart) DO UPDATE SET "
    "weekend = excluded.weekend, config_serial = excluded.config_serial, cnt = excluded.cnt, "
    "p50 = excluded.p50, p95 = excluded.p95, updated_at = excluded.updated_at";

constexpr std::string_view kUpsertState =
    "INSERT INTO baseline_state (series_id, last_ts) VALUES (?, ?) "
    "ON CONFLICT (series_id) DO UPDATE SET last_ts = excluded.last_ts";

}  // namespace

// "gateway" probes share the ICMP round-trip metric. Any other unknown kind gives "", which
// TargetBaseline treats as having no metric.
std::string_view DefaultMetricKind(std::string_view probeKind) {
  if (probeKind == "icmp" || probeKind == "gateway") return "probe.icmp.rtt_ms";
  if (probeKind == "dns") return "probe.dns.resolve_ms";
  if (probeKind == "http") return "probe.http.latency_ms";
  if (probeKind == "tcp") return "probe.tcp.connect_ms";
  return "";
}

// ---- Fold

Error Service::Fold(const Context& ctx) {
  Result<std::vector<foldSeries>> series = eligibleSeries(ctx);
  if (!series) return series.error();
  // now is read once, so every batch folds up to the same instant and stamps the same updated_at.
  const Time now = base::time::NowFrom(clock_).UTC();
  std::span<const foldSeries> all(*series);
  // Each batch commits on its own. An error stops the run, but batches already committed stay.
  // With a batch size of 100, 250 series would fold as 100, 100 and 50.
  for (size_t i = 0; i < all.size(); i += kFoldBatch) {
    if (Error err = foldBatch(ctx, all.subspan(i, std::min(kFoldBatch, all.size() - i)), now)) return err;
  }
  return Error();
}

Result<std::vector<Service::foldSeries>> Service::eligibleSeries(const Context& ctx) {
  Result<store::Rows> rows =
      db_->Read().Query(ctx, kEligibleSeries,
                        {BaselineKinds[0], BaselineKinds[1], BaselineKinds[2], BaselineKinds[3],
                         BaselineKinds[4], BaselineKinds[5]});
  if (!rows) return rows.error();
  std::vector<foldSeries> out;
  while (rows->Next()) {
    foldSeries s;
    if (Error err = rows->Scan(s.seriesID, s.targetID, s.agentID, s.metricKind, s.configSerial, s.lastTS))
      return err;
    out.push_back(std::move(s));
  }
  if (Error err = rows->Err()) return err;
  return out;
}

Error Service::foldBatch(const Context& ctx, std::span<const foldSeries> batch, Time now) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  for (const foldSeries& s : batch) {
    if (Error err = foldOne(ctx, *tx, s, now)) return err;  // the dropped Tx rolls back
  }
  return tx->Commit();
}

Error Service::foldOne(const Context& ctx, store::Tx& tx, const foldSeries& s, Time now) {
  std::optional<int64_t> earliest, latest;
  // Looks only at samples with lastTS < ts <= now. MIN and MAX give NULL over no rows, which
  // leaves both optionals empty.
  if (Error err = tx.QueryRow(ctx, kSampleSpan, {s.seriesID, s.lastTS, now.UnixSec()}).Scan(earliest, latest))
    return err;
  // No new samples: no bucket is folded and the state row is left as it was.
  if (!earliest || !latest) return Error();

  // By default the next run starts after the latest sample seen now.
  int64_t watermark = *latest;
  int64_t at = *earliest;
  for (int n = 1; n <= kMaxBuckets; ++n) {
    const Range r = bucketRange(at);
    // Stops on an empty or inverted range, so the walk cannot repeat the same instant.
    if (r.end <= r.start) break;
    if (Error err = foldBucket(ctx, tx, s, r, now)) return err;
    // Stops once the bucket reaches past the latest sample. For example, with new samples from
    // 10:00 to 13:30 local time, the buckets 06-12 and 12-18 are folded, and the second one ends
    // the walk.
    if (r.end > *latest) break;
    // Out of buckets for this run: the next one goes on from the end of the last bucket folded.
    if (n == kMaxBuckets) watermark = r.end - 1;
    at = r.end;
  }
  // The watermark is written in the same transaction as the daily rows, so they commit or roll
  // back together.
  return tx.Exec(ctx, kUpsertState, {s.seriesID, watermark}).error();
}

Error Service::foldBucket(const Context& ctx, store::Tx& tx, const foldSeries& s, Range r, Time now) {
  // Quantiles cannot be updated incrementally, so the whole bucket is read again, folded or not.
  Result<store::Rows> rows = tx.Query(ctx, kBucketValues, {s.seriesID, r.start, r.end});
  if (!rows) return rows.error();
  std::vector<double> values;
  while (rows->Next()) {
    double v = 0;
    if (Error err = rows->Scan(v)) return err;
    values.push_back(v);
  }
  if (Error err = rows->Err()) return err;
  // Ends the read before the upsert runs on the same Tx.
  rows->Close();
  // A bucket without samples writes no row.
  if (values.empty()) return Error();

  std::sort(values.begin(), values.end());
  // With 20 sorted values, p50 is values[9] and p95 is values[18].
  const double p50 = values[quantileIndex(0.5, values.size())];
  const double p95 = values[quantileIndex(0.95, values.size())];
  // BucketOf(r.start) lands in the same bucket as every time in r, even on clock-change days.
  const Bucket b = BucketOf(r.start);
  return tx
      .Exec(ctx, kUpsertDaily,
            {s.targetID, s.agentID, s.metricKind, b.Day, b.Daypart, b.Weekend, s.configSerial,
             static_cast<int64_t>(values.size()), p50, p95, now})
      .error();
}

// ---- Prune

Error Service::Prune(const Context& ctx, int days) {
  // A days value of zero or less falls back to kKeepDays.
  if (days <= 0) days = kKeepDays;
  const Time now = base::time::NowFrom(clock_);
  // Rows strictly before this date are deleted and the date itself is kept. In Berlin at noon on
  // 2026-03-29, with days = 14, rows from 20260315 onward stay.
  const int64_t oldest = dayCutoff(now, days);
  const int64_t newest = dayCutoff(now, -1);  // tomorrow's rows stay; later ones came from a clock ahead
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = tx->Exec(ctx, "DELETE FROM baseline_daily WHERE day < ?", {oldest}).error()) return err;
  if (Error err = tx->Exec(ctx, "DELETE FROM baseline_daily WHERE day > ?", {newest}).error()) return err;
  // Removes watermarks of series that no longer exist.
  if (Error err =
          tx->Exec(ctx, "DELETE FROM baseline_state WHERE series_id NOT IN (SELECT id FROM series)").error())
    return err;
  return tx->Commit();
}

// ---- Reads

Result<std::vector<dailyRow>> Service::queryDaily(const Context& ctx, std::string_view agentID,
                                                  const std::vector<std::string>& targetIDs, int64_t first,
                                                  int64_t last) {
  std::vector<dailyRow> out;
  // With no targets there is nothing to match, and no query is run.
  if (targetIDs.empty()) return out;
  const std::string sql =
      "SELECT target_id, metric_kind, day, daypart, weekend, config_serial, cnt, p50, p95 "
      "FROM baseline_daily WHERE agent_id = ? AND target_id IN (" +
      placeholders(static_cast<int>(targetIDs.size())) + ") AND day >= ? AND day <= ?";
  // The binding order follows the SQL: agentID, then one id per placeholder, then the first and
  // last days.
  std::vector<store::Arg> args;
  args.reserve(targetIDs.size() + 3);
  args.emplace_back(agentID);
  for (const std::string& id : targetIDs) args.emplace_back(id);
  args.emplace_back(first);
  args.emplace_back(last);

  Result<store::Rows> rows = db_->Read().Query(ctx, sql, std::span<const store::Arg>(args));
  if (!rows) return rows.error();
  while (rows->Next()) {
    dailyRow r;
    if (Error err = rows->Scan(r.targetID, r.metricKind, r.day, r.daypart, r.weekend, r.configSerial, r.cnt,
                               r.p50, r.p95))
      return err;
    out.push_back(std::move(r));
  }
  if (Error err = rows->Err()) return err;
  return out;
}

Result<std::map<BandKey, Band>> Service::Bands(const Context& ctx, std::string_view agentID,
                                               const std::map<BandKey, int64_t>& want) {
  std::map<BandKey, Band> out;
  if (want.empty()) return out;
  std::set<std::string> distinct;
  // The targets are deduplicated, since the keys differ by metric, daypart and weekend and many
  // keys can share a target.
  for (const auto& [key, serial] : want) distinct.insert(key.TargetID);
  const std::vector<std::string> targets(distinct.begin(), distinct.end());

  const Time now = base::time::NowFrom(clock_);
  Result<std::vector<dailyRow>> rows =
      queryDaily(ctx, agentID, targets, dayCutoff(now, kBandDays), dayCutoff(now, 0));
  if (!rows) return rows.error();

  std::map<BandKey, std::vector<dailyRow>> groups;
  for (dailyRow& r : *rows) {
    BandKey key{r.targetID, r.metricKind, r.daypart, r.weekend};
    auto it = want.find(key);
    // Skips rows no one asked for and rows of a config serial other than the wanted one, so bands
    // from an old configuration do not mix with the current one.
    if (it == want.end() || it->second != r.configSerial) continue;
    groups[std::move(key)].push_back(std::move(r));
  }
  for (const auto& [key, group] : groups) {
    const Aggregate a = aggregate(group);
    // A key whose rows fall short of kMinDays or kMinSamples gets no entry in out.
    if (a.ok) out.emplace(key, Band{a.p50, a.p95, a.days, a.samples});
  }
  return out;
}

Result<TargetBaselineView> Service::TargetBaseline(const Context& ctx, std::string_view monitorID,
                                                   std::string_view agentID, std::string_view metricKind) {
  std::string probeKind;
  int64_t serial = 0;
  // An error here, such as a missing task, is returned unchanged.
  if (Error err = db_->Read()
                      .QueryRow(ctx, "SELECT kind, config_serial FROM probe_tasks WHERE id = ?", {monitorID})
                      .Scan(probeKind, serial))
    return err;

  TargetBaselineView view;
  view.TargetID = monitorID;
  view.AgentID = agentID;
  // An empty metricKind takes the probe's default. For a probe kind with no default, the view is
  // returned without reading any rows.
  view.MetricKind = metricKind.empty() ? DefaultMetricKind(probeKind) : metricKind;
  if (view.MetricKind.empty()) return view;

  const Time now = base::time::NowFrom(clock_);
  Result<std::vector<dailyRow>> rows =
      queryDaily(ctx, agentID, {std::string(monitorID)}, dayCutoff(now, kBandDays), dayCutoff(now, 0));
  if (!rows) return rows.error();

  std::set<int64_t> days;
  // Weekday bands first, each side by daypart: the order of (weekend, daypart).
  std::map<std::pair<bool, int64_t>, std::vector<dailyRow>> groups;
  for (dailyRow& r : *rows) {
    if (r.metricKind != view.MetricKind || r.configSerial != serial) continue;
    // ObservedDays counts distinct days among matching rows, including days from groups that
    // produce no band.
    days.insert(r.day);
    groups[{r.weekend, r.daypart}].push_back(std::move(r));
  }
  view.ObservedDays = static_cast<int64_t>(days.size());
  for (const auto& [key, group] : groups) {
    const Aggregate a = aggregate(group);
    if (!a.ok) continue;
    view.Bands.push_back(DaypartBand{key.first, key.second, a.p50, a.p95, a.days, a.samples});
    // Learning is set false as soon as any group yields a band.
    view.Learning = false;
  }
  return view;
}

}  // namespace quorvin::servercore::baseline
