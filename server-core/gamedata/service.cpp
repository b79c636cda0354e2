/*
 * Answers the console's questions about stored game runs and keeps those tables in bounds.
 * Listings build a WHERE clause from fixed fragments with every value bound, read the run row
 * joined to its profile, and scanRun turns the stored totals into a Summary through runAggregate
 * without touching buckets. Bucket and machine-second reads turn nullable columns back into the
 * protocol's optional blocks, the inverse of what Apply writes. Reads go through the store's
 * reader, while deletion, the abandoned-run reaper and the retention sweeps write through the DB,
 * with cutoffs taken from the injected clock.
 */
#include "server-core/gamedata/service.h"

#include <limits>
#include <utility>

#include "protocol/gamesense/histogram.h"
#include "server-core/gamedata/apply_internal.h"
#include "server-core/gamedata/service_internal.h"
#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::gamedata {

namespace gs = protocol::gamesense;
using store::Arg;

// A single function-local static, so every return hands out the same Error that callers test for
// with Is; GetRun and DeleteRun return it unwrapped.
const Error& ErrRunNotFound() {
  static const Error err = base::errors::New("game run not found");
  return err;
}

namespace {

constexpr int64_t kRunPageDefault = 50;
constexpr int64_t kRunPageMax = 200;
constexpr int64_t kSecondsDefault = 3600;
constexpr int64_t kSecondsMax = 86400;

// The quiet bound is four upload intervals, held between these.
constexpr int64_t kQuietMinSeconds = 600;
constexpr int64_t kQuietMaxSeconds = 21600;
// An agent that is not online counts as gone once it has been silent this long.
constexpr base::time::Duration kAgentGone = base::time::Second * 120;

// Out-of-range requests take the default rather than the nearest bound: limit 500 with max 200
// gives 50, and 0 or -1 also gives 50.
int64_t pageLimit(int64_t limit, int64_t max, int64_t def) {
  return limit >= 1 && limit <= max ? limit : def;
}

// The listing condition, assembled only from fixed fragments; every value is bound.
std::string runCondition(const RunFilter& f, std::vector<Arg>& args) {
  // Each fragment pushes its value onto args in the order of its placeholder, so args must hold
  // nothing that precedes cond's placeholders. An empty filter yields an empty string, and callers
  // then leave out WHERE.
  std::string cond;
  auto add = [&](const char* part) {
    if (!cond.empty()) cond += " AND ";
    cond += part;
  };
  if (!f.AgentID.empty()) {
    add("r.agent_id=?");
    args.emplace_back(f.AgentID);
  }
  if (!f.SiteID.empty()) {
    add("r.site_id=?");
    args.emplace_back(f.SiteID);
  }
  // A run overlaps [Since, Until) when it was last seen at or after Since and started before
  // Until; Since 100 keeps a run from 50 to 120 and drops one last seen at 90.
  if (f.Since > 0) {
    add("r.last_seen_at >= ?");
    args.emplace_back(f.Since);
  }
  if (f.Until > 0) {
    add("r.started_at < ?");
    args.emplace_back(f.Until);
  }
  // Any other ProfileClass value, including empty, adds no condition.
  if (f.ProfileClass == "other") {
    add("r.profile_id IS NULL");
  } else if (f.ProfileClass == "profiled") {
    add("r.profile_id IS NOT NULL");
  }
  return cond;
}

// An absent blob becomes an empty view instead of dereferencing the optional.
std::string_view blobView(const std::optional<std::vector<uint8_t>>& b) {
  if (!b) return {};
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

// What a run's summary is computed from.
struct runAggregate {
  int64_t presented = 0;
  std::optional<int64_t> displayed, dropped;
  std::string layout;
  std::optional<std::vector<uint32_t>> counts;  // only for a readable "log24_v1" blob
  int64_t started = 0, lastSeen = 0;
  std::optional<int64_t> ended;

  // A run row carrying a histogram layout counts as recorded, which adds one second to its
  // duration.
  bool recorded() const { return !layout.empty(); }

  int64_t duration() const {
    // Uses the end when set, else the last second seen. An overflowing difference becomes int64
    // max when the end is later and 0 otherwise, and a negative span clamps to 0. A recorded run
    // counts both its first and last second: started 100, last seen 110 gives 11, or 10 when not
    // recorded.
    int64_t end = ended.value_or(lastSeen);
    int64_t d = 0;
    if (__builtin_sub_overflow(end, started, &d)) d = end > started ? std::numeric_limits<int64_t>::max() : 0;
    if (d < 0) d = 0;
    if (recorded()) d = satAdd(d, 1);
    return d;
  }

  Summary summary() const {
    Summary s;
    s.DurationSeconds = duration();
    // The FPS figures come only from a decoded log24_v1 histogram; with none they stay absent
    // rather than 0. The two low figures use fractions 0.01 and 0.001 of the frames.
    if (counts) {
      s.MeanFPS = gs::HistMeanFPS(*counts);
      s.Low1PctFPS = gs::HistLowFPS(*counts, 0.01);
      s.Low01PctFPS = gs::HistLowFPS(*counts, 0.001);
    }
    s.Presented = presented;
    s.Displayed = displayed;
    s.Dropped = dropped;
    return s;
  }
};

// Column order must match the Scan in scanRun. The LEFT JOIN also requires the profile's site to
// be the run's, so ProfileName is null when the profile is gone or belongs to another site while
// ProfileID still shows.
constexpr char kRunColumns[] =
    "SELECT r.id, r.agent_id, r.site_id, r.proc, r.title, r.profile_id, p.name, r.started_at, "
    "r.last_seen_at, r.ended_at, r.source, r.caps, r.presented, r.displayed, r.dropped, "
    "r.hist_layout, r.hist, r.stutter_count, r.stutter_excess_ms "
    "FROM game_runs r LEFT JOIN game_profiles p ON p.id = r.profile_id AND p.site_id = r.site_id";

Error scanRun(store::Rows& rows, Run& run) {
  runAggregate agg;
  std::string caps;
  std::optional<std::string> layout;
  std::optional<std::vector<uint8_t>> hist;
  if (Error err = rows.Scan(run.ID, run.AgentID, run.SiteID, run.Proc, run.Title, run.ProfileID,
                            run.ProfileName, agg.started, agg.lastSeen, agg.ended, run.Source, caps,
                            agg.presented, agg.displayed, agg.dropped, layout, hist,
                            run.StutterCount, run.StutterExcessMs)) {
    return base::errors::Wrap(err, "gamedata: scan run");
  }
  run.StartedAt = Time::Unix(agg.started);
  run.LastSeenAt = Time::Unix(agg.lastSeen);
  if (agg.ended) run.EndedAt = Time::Unix(*agg.ended);
  // caps is stored as text and decoded into the list.
  run.Caps = decodeStrings(caps);
  agg.layout = layout.value_or("");
  // A null layout reads as empty, and only log24_v1 is decoded; other layouts, or a blob
  // decodeHist cannot read, leave counts empty and the FPS figures absent.
  if (agg.layout == gs::kLayoutLog24V1) agg.counts = decodeHist(blobView(hist));
  run.Summary = agg.summary();
  return Error();
}

// The bucket columns after run_id, in the order of the table.
constexpr char kBucketColumns[] =
    "ts, presented, displayed, dropped, app_frames, generated_frames, ft_avg, ft_p50, ft_p95, "
    "ft_p99, ft_max, ft_sd, hist_layout, hist, disp_ft_avg, disp_ft_p95, present_mode, "
    "sync_interval, tearing, api, present_changed, stutter_count, stutter_excess_ms, "
    "proc_cpu_pct, proc_ws_bytes, proc_priv_bytes, cpu_busy_avg, cpu_busy_p95, cpu_wait_avg, "
    "cpu_wait_p95, gpu_latency_avg, gpu_time_avg, gpu_time_p95, gpu_busy_avg, gpu_busy_p95, "
    "gpu_wait_avg, gpu_in_present_avg, gpu_render_latency_avg, lat_display_avg, "
    "lat_anim_err_avg, lat_anim_err_p95, proc_vram_used, proc_vram_budget, quality";

using optD = std::optional<double>;
using optI = std::optional<int64_t>;
using optU = std::optional<uint64_t>;
using optS = std::optional<std::string>;

// The inverse of the bucket's column mapping in Apply.
Error scanBucket(store::Rows& rows, std::string_view run_id, gs::Bucket& b) {
  int64_t ts = 0;
  gs::Sample& s = b.Sample;
  std::vector<uint8_t> hist;
  optD dispAvg, dispP95, stExcess, procCPU;
  optS mode, api, quality;
  optI sync, tearing, changed, stCount;
  optU ws, priv, vramUsed, vramBudget;
  // The split columns in table order: four CPU, eight GPU and three latency values.
  optD cpu[4], gpu[8], lat[3];
  // Arguments follow kBucketColumns exactly; reordering either breaks every bucket read.
  Error err = rows.Scan(ts, s.Frames.Presented, s.Frames.Displayed, s.Frames.Dropped, s.Frames.App,
                        s.Frames.Generated, s.FT.Avg, s.FT.P50, s.FT.P95, s.FT.P99, s.FT.Max, s.FT.SD,
                        s.Hist.Layout, hist, dispAvg, dispP95, mode, sync, tearing, api, changed,
                        stCount, stExcess, procCPU, ws, priv, cpu[0], cpu[1], cpu[2], cpu[3], gpu[0],
                        gpu[1], gpu[2], gpu[3], gpu[4], gpu[5], gpu[6], gpu[7], lat[0], lat[1], lat[2],
                        vramUsed, vramBudget, quality);
  if (err) return base::errors::Wrap(err, "gamedata: scan bucket");
  b.RunID = std::string(run_id);
  b.TS = Time::Unix(ts);
  std::string_view blob(reinterpret_cast<const char*>(hist.data()), hist.size());
  s.Hist.Counts = decodeHist(blob);
  // Display frame times come back when either column was stored, the missing one as 0.
  if (dispAvg || dispP95) s.DispFT = gs::DispFT{dispAvg.value_or(0), dispP95.value_or(0)};
  // present_changed decides whether a Present block existed; mode and API read as empty strings,
  // tearing stays unset when null, and any nonzero integer means true.
  if (changed) {
    gs::Present p;
    p.Mode = mode.value_or("");
    p.API = api.value_or("");
    p.Sync = sync;
    if (tearing) p.Tearing = *tearing != 0;
    p.Changed = *changed != 0;
    s.Present = p;
  }
  if (stCount) s.Stutter = gs::Stutter{*stCount, stExcess.value_or(0)};
  // Process resources keep each member optional, so the block exists if any one was stored.
  if (procCPU || ws || priv) s.ProcRes = gs::ProcRes{procCPU, ws, priv};
  // Each split block is rebuilt only when its first column is non-null, with its other members
  // read as 0 when null.
  if (cpu[0]) {
    s.CPUSplit = gs::CPUSplit{*cpu[0], cpu[1].value_or(0), cpu[2].value_or(0), cpu[3].value_or(0)};
  }
  if (gpu[0]) {
    s.GPUSplit = gs::GPUSplit{*gpu[0],           gpu[1].value_or(0), gpu[2].value_or(0),
                              gpu[3].value_or(0), gpu[4].value_or(0), gpu[5].value_or(0),
                              gpu[6].value_or(0), gpu[7].value_or(0)};
  }
  if (lat[0]) s.Latency = gs::Latency{*lat[0], lat[1].value_or(0), lat[2].value_or(0)};
  // VRAM needs the used figure; the budget stays null when it was not reported.
  if (vramUsed) s.ProcVRAM = gs::ProcVRAM{*vramUsed, vramBudget};
  // quality is stored as text and decoded into the list.
  if (quality) s.Quality = decodeStrings(*quality);
  return Error();
}

Error scanHostSecond(store::Rows& rows, HostSecond& h) {
  int64_t ts = 0;
  optD cpuTotal, cpuBusiest, cpuMHz, cpuMaxMHz, gpuUtil, gpuCore, gpuMemMHz;
  optU memUsed, memTotal, gpuMemUsed, gpuMemSize;
  optS quality;
  Error err = rows.Scan(ts, cpuTotal, cpuBusiest, cpuMHz, cpuMaxMHz, memUsed, memTotal, gpuUtil,
                        gpuMemUsed, gpuMemSize, gpuCore, gpuMemMHz, quality);
  if (err) return base::errors::Wrap(err, "gamedata: scan machine second");
  h.TS = Time::Unix(ts);
  // The CPU, clock and memory blocks need their first column and fill the second with 0.
  if (cpuTotal) h.CPU = gs::HostCPU{*cpuTotal, cpuBusiest.value_or(0)};
  if (cpuMHz) h.CPUClock = gs::HostCPUClock{*cpuMHz, cpuMaxMHz.value_or(0)};
  if (memUsed) h.Mem = gs::HostMem{*memUsed, memTotal.value_or(0)};
  // The GPU block keeps every member optional and exists when any of its five columns is non-null.
  if (gpuUtil || gpuMemUsed || gpuMemSize || gpuCore || gpuMemMHz) {
    h.GPU = gs::GPUTel{gpuUtil, gpuMemUsed, gpuMemSize, gpuCore, gpuMemMHz};
  }
  if (quality) h.Quality = decodeStrings(*quality);
  return Error();
}

// " AND ts >= ?" and " AND ts < ?" for the bounds that are set.
void addTimeBounds(std::string& sql, std::vector<Arg>& args, int64_t since, int64_t until) {
  // Half-open: since is inclusive and until exclusive, and a bound at or below 0 adds nothing.
  if (since > 0) {
    sql += " AND ts >= ?";
    args.emplace_back(since);
  }
  if (until > 0) {
    sql += " AND ts < ?";
    args.emplace_back(until);
  }
}

}  // namespace

int64_t Service::IntSetting(const Context& ctx, std::string_view key) const {
  // With a settings service the value comes from it; without one the key's registered default is
  // used, and a key with no bounds reads 0, which Retention treats as switched off.
  if (settings_ != nullptr) return settings_->Int(ctx, key).first;
  std::optional<settings::IntBounds> b = settings::BoundsOf(key);
  return b ? b->Default : 0;
}

Result<std::vector<Run>> Service::QueryRuns(const Context& ctx, std::string_view cond,
                                            const std::vector<Arg>& args, int64_t limit) const {
  std::string sql = kRunColumns;
  // cond is pasted into the SQL as is, so only fixed fragments such as those from runCondition or
  // r.id=? may be passed; their values travel in args.
  if (!cond.empty()) {
    sql += " WHERE ";
    sql += cond;
  }
  // The id tie-break gives a total order, so runs sharing a start time keep the same order across
  // requests; LIMIT's value is bound after cond's arguments to match placeholder order.
  sql += " ORDER BY r.started_at DESC, r.id DESC LIMIT ?";
  std::vector<Arg> all = args;
  all.emplace_back(limit);
  return store::CollectRows<Run>(db_->Read().Query(ctx, sql, all), scanRun);
}

Result<RunPage> Service::ListRuns(const Context& ctx, const RunFilter& f) const {
  std::vector<Arg> args;
  std::string cond = runCondition(f, args);
  // The count uses the same alias r so cond applies unchanged, but skips the profile join since it
  // only counts runs.
  std::string count = "SELECT COUNT(*) FROM game_runs r";
  if (!cond.empty()) count += " WHERE " + cond;
  RunPage page;
  // Total covers every match, independent of the page limit.
  if (Error err = db_->Read().QueryRow(ctx, count, args).Scan(page.Total)) {
    return base::errors::Wrap(err, "gamedata: count runs");
  }
  Result<std::vector<Run>> items =
      QueryRuns(ctx, cond, args, pageLimit(f.Limit, kRunPageMax, kRunPageDefault));
  if (!items) return base::errors::Wrap(items.error(), "gamedata: list runs");
  page.Items = std::move(*items);
  return page;
}

Result<Run> Service::GetRun(const Context& ctx, std::string_view id) const {
  // Asks for at most one row; an empty result becomes the bare ErrRunNotFound so callers can test
  // it with Is.
  Result<std::vector<Run>> runs = QueryRuns(ctx, "r.id=?", {Arg(id)}, 1);
  if (!runs) return base::errors::Wrap(runs.error(), "gamedata: get run");
  if (runs->empty()) return ErrRunNotFound();
  return std::move(runs->front());
}

Error Service::DeleteRun(const Context& ctx, std::string_view id) const {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return base::errors::Wrap(tx.error(), "gamedata: delete run");
  // Buckets and gaps go first in the same transaction, so the run and its rows vanish together; a
  // failure at any step returns before Commit.
  for (const char* sql : {"DELETE FROM game_buckets WHERE run_id=?",
                          "DELETE FROM game_run_gaps WHERE run_id=?"}) {
    Result<store::ExecResult> res = tx->Exec(ctx, sql, {id});
    if (!res) return base::errors::Wrap(res.error(), "gamedata: delete run");
  }
  Result<store::ExecResult> res = tx->Exec(ctx, "DELETE FROM game_runs WHERE id=?", {id});
  if (!res) return base::errors::Wrap(res.error(), "gamedata: delete run");
  if (res->rows_affected == 0) return ErrRunNotFound();  // the dropped Tx rolls back
  if (Error err = tx->Commit()) return base::errors::Wrap(err, "gamedata: delete run");
  return Error();
}

Result<std::vector<gs::Bucket>> Service::ListBuckets(const Context& ctx, std::string_view run_id,
                                                     int64_t since, int64_t until,
                                                     int64_t limit) const {
  std::string sql = std::string("SELECT ") + kBucketColumns + " FROM game_buckets WHERE run_id=?";
  std::vector<Arg> args{Arg(run_id)};
  addTimeBounds(sql, args, since, until);
  sql += " ORDER BY ts LIMIT ?";
  // Limit defaults to 3600 and may reach 86400.
  args.emplace_back(pageLimit(limit, kSecondsMax, kSecondsDefault));
  Result<std::vector<gs::Bucket>> out = store::CollectRows<gs::Bucket>(
      db_->Read().Query(ctx, sql, args),
      [&](store::Rows& r, gs::Bucket& b) { return scanBucket(r, run_id, b); });
  if (!out) return base::errors::Wrap(out.error(), "gamedata: list buckets");
  return out;
}

Result<std::vector<Gap>> Service::ListGaps(const Context& ctx, std::string_view run_id) const {
  Result<std::vector<Gap>> out = store::CollectRows<Gap>(
      db_->Read().Query(ctx,
                        "SELECT id, reason, started_at, ended_at FROM game_run_gaps WHERE run_id=? "
                        "ORDER BY started_at",
                        {run_id}),
      [&](store::Rows& r, Gap& g) -> Error {
        int64_t started = 0, ended = 0;
        // Start and end are scanned as plain integers, and RunID is filled from the argument
        // rather than read back.
        if (Error err = r.Scan(g.ID, g.Reason, started, ended)) return err;
        g.RunID = std::string(run_id);
        g.StartedAt = Time::Unix(started);
        g.EndedAt = Time::Unix(ended);
        return Error();
      });
  if (!out) return base::errors::Wrap(out.error(), "gamedata: list gaps");
  return out;
}

Result<std::vector<HostSecond>> Service::ListHostSeconds(const Context& ctx,
                                                         std::string_view agent_id,
                                                         std::string_view site_id, int64_t since,
                                                         int64_t until, int64_t limit) const {
  std::string sql =
      "SELECT ts, cpu_total_pct, cpu_busiest_pct, cpu_mhz, cpu_max_mhz, mem_used, mem_total, "
      "gpu_util_pct, gpu_mem_used, gpu_mem_size, gpu_core_mhz, gpu_mem_mhz, quality "
      "FROM game_host_seconds WHERE agent_id=? AND site_id=?";
  // Rows are matched on both agent and site; the column list must match scanHostSecond's Scan
  // order.
  std::vector<Arg> args{Arg(agent_id), Arg(site_id)};
  addTimeBounds(sql, args, since, until);
  sql += " ORDER BY ts LIMIT ?";
  args.emplace_back(pageLimit(limit, kSecondsMax, kSecondsDefault));
  Result<std::vector<HostSecond>> out =
      store::CollectRows<HostSecond>(db_->Read().Query(ctx, sql, args), scanHostSecond);
  if (!out) return base::errors::Wrap(out.error(), "gamedata: list machine seconds");
  return out;
}

Result<int64_t> Service::CloseAbandonedRuns(const Context& ctx) const {
  // The reference time comes from the injected clock, so tests can fix it.
  const Time now = base::time::NowFrom(clock_).UTC();
  // Arguments bind in the placeholder order of kCloseAbandonedSQL: the current second, the upper
  // and lower quiet bounds, and the moment before which a silent agent counts as gone.
  Result<store::ExecResult> res = db_->Exec(
      ctx, kCloseAbandonedSQL,
      {now.UnixSec(), kQuietMaxSeconds, kQuietMinSeconds, now.Add(-kAgentGone)});
  if (!res) return base::errors::Wrap(res.error(), "gamedata: close abandoned runs");
  return res->rows_affected;
}

RetentionCounts Service::Retention(const Context& ctx) const {
  RetentionCounts out;
  const Time now = base::time::NowFrom(clock_).UTC();
  // Calendar days back from now, in UTC.
  auto cutoff = [&](int64_t days) { return now.AddDate(0, 0, -static_cast<int>(days)).UnixSec(); };
  // Runs one sweep statement, adds its affected rows to count when one is given, and on failure
  // stores the wrapped error in out.Err and returns false so the caller stops at once with the
  // counts so far.
  auto run = [&](const char* sql, int64_t at, int64_t* count) -> bool {
    Result<store::ExecResult> res = db_->Exec(ctx, sql, {at});
    if (!res) {
      out.Err = base::errors::Wrap(res.error(), "gamedata: retention");
      return false;
    }
    if (count != nullptr) *count += res->rows_affected;
    return true;
  };

  // The bucket and machine-second sweeps share one cutoff and both add to Seconds; days at or
  // below 0 skip them.
  if (int64_t days = IntSetting(ctx, settings::kGameBucketRetentionDays); days > 0) {
    int64_t at = cutoff(days);
    if (!run(kSweepBucketsSQL, at, &out.Seconds)) return out;
    if (!run(kSweepHostSecondsSQL, at, &out.Seconds)) return out;
  }
  // Old runs lose their buckets and gaps before the run rows themselves; gap deletions are not
  // counted, bucket deletions add to Seconds and run deletions to Runs.
  if (int64_t days = IntSetting(ctx, settings::kGameRunRetentionDays); days > 0) {
    int64_t at = cutoff(days);
    if (!run(kSweepOldRunBucketsSQL, at, &out.Seconds)) return out;
    if (!run(kSweepOldRunGapsSQL, at, nullptr)) return out;
    if (!run(kSweepOldRunsSQL, at, &out.Runs)) return out;
  }
  return out;
}

}  // namespace quorvin::servercore::gamedata
