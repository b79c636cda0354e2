/*
 * Checks an agent's permissions, then writes one packet's game runs, frame buckets, gaps and
 * machine seconds into the caller's transaction. Apply upserts runs first and then asks which
 * bucket run ids the agent owns, so buckets may name runs from the same packet. Each newly stored
 * bucket is folded into a runDelta per run, and after all buckets are in, the deltas are added
 * onto the run row's totals and 24-bin histogram. Gaps get their own ownership check, and machine
 * seconds are stored per agent and site with no run. Graphics readings are removed when the agent
 * lacks the GPU permission.
 */
#include "server-core/gamedata/apply.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_set>

#include "base/json/json.h"
#include "base/log/log.h"
#include "protocol/gamesense/histogram.h"
#include "protocol/permission/permission.h"
#include "server-core/gamedata/apply_internal.h"
#include "server-core/store/collect.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::gamedata {

namespace gs = protocol::gamesense;
using store::Arg;

// On overflow the sum is held at the bound in b's direction, since only a positive b can pass the
// maximum and only a negative b the minimum. For example, satAdd(INT64_MAX, 1) gives INT64_MAX and
// satAdd(INT64_MIN, -1) gives INT64_MIN.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Unsigned sums can only overflow upward, so any overflow gives UINT32_MAX; 4294967295 + 1 stays
// 4294967295.
uint32_t satAdd32(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<uint32_t>::max();
  return r;
}

// Presented frames always count. Displayed, dropped and stutter readings are added only when the
// bucket carries them, and the saw flags record this so that writeAggregates leaves a stored null
// in place when no bucket of the call had the reading. Stutter excess is a plain double sum.
void fold(runDelta& d, const gs::Bucket& b) {
  const gs::Sample& s = b.Sample;
  d.presented = satAdd(d.presented, s.Frames.Presented);
  if (s.Frames.Displayed) {
    d.displayed = satAdd(d.displayed, *s.Frames.Displayed);
    d.sawDisplayed = true;
  }
  if (s.Frames.Dropped) {
    d.dropped = satAdd(d.dropped, *s.Frames.Dropped);
    d.sawDropped = true;
  }
  if (s.Stutter) {
    d.stutterCount = satAdd(d.stutterCount, s.Stutter->Count);
    d.stutterExcess += s.Stutter->ExcessMs;
    d.sawStutter = true;
  }
  // Histogram counts are added only when their length equals the delta's; Apply has already
  // required the known 24-bin layout.
  if (s.Hist.Counts && s.Hist.Counts->size() == d.hist.size()) {
    for (size_t i = 0; i < d.hist.size(); ++i) d.hist[i] = satAdd32(d.hist[i], (*s.Hist.Counts)[i]);
  }
}

// Apply rejects buckets that fail this test, which lets insertBucket and fold read the counts
// without checking them again.
bool knownLayout(const gs::Histogram& h) {
  return h.Layout == gs::kLayoutLog24V1 && h.Counts && h.Counts->size() == gs::kLog24Bins;
}

// Each count becomes four bytes, low byte first: 258 (0x102) is written as 02 01 00 00, so 24
// counts make a 96-byte blob.
std::string encodeHist(const std::vector<uint32_t>& counts) {
  std::string out;
  out.reserve(counts.size() * 4);
  for (uint32_t c : counts) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((c >> (8 * k)) & 0xff));
  }
  return out;
}

// Reverses encodeHist. Each byte is cast to uint8_t before widening, so a char with its top bit
// set does not sign-extend into the higher bytes.
std::optional<std::vector<uint32_t>> decodeHist(std::string_view blob) {
  if (blob.empty() || blob.size() % 4 != 0) return std::nullopt;
  std::vector<uint32_t> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(static_cast<uint8_t>(blob[i * 4 + k])) << (8 * k);
    out[i] = v;
  }
  return out;
}

std::optional<std::string> encodeStrings(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  Result<std::string> s = base::json::Marshal(list);
  if (!s) return std::nullopt;
  return *s;
}

std::string mustJSON(const std::vector<std::string>& list) {
  std::optional<std::string> s = encodeStrings(list);
  return s ? *s : "[]";
}

// Unmarshal returns an error value; when it is set, the partly filled list is discarded and an
// empty one is returned.
std::vector<std::string> decodeStrings(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (base::json::Unmarshal(text, out)) return {};
  return out;
}

// placeholders(3) gives "?,?,?", with a comma placed before every mark except the first.
std::string placeholders(int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

namespace {

int64_t unixSec(const base::time::Time& t) { return t.UnixSec(); }

// The agent's effective permissions; no row or an unreadable list is an empty set.
Result<protocol::permission::Set> agentPermissions(const Context& ctx, store::Tx& tx,
                                                   std::string_view agent_id) {
  // COALESCE turns a null list into "[]". A missing agent row gives an empty set rather than an
  // error, so Apply then drops the packet as lacking permission.
  std::string text;
  Error err = tx.QueryRow(ctx, "SELECT COALESCE(perm_effective,'[]') FROM agents WHERE id=?",
                          {agent_id})
                  .Scan(text);
  if (base::errors::Is(err, store::ErrNoRows())) return protocol::permission::Set();
  if (err) return base::errors::Wrap(err, "gamedata: read permissions");
  return protocol::permission::FromStrings(decodeStrings(text));
}

// Writes or refreshes a run the agent owns; a run id held by another agent is left untouched.
// Returns whether a row changed.
Result<bool> upsertRun(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                       std::string_view site_id, const gs::Run& r) {
  // An empty profile id and a missing end time are bound as SQL null.
  std::optional<std::string> profile;
  if (!r.ProfileID.empty()) profile = r.ProfileID;
  std::optional<int64_t> ended;
  if (r.EndedAt) ended = unixSec(*r.EndedAt);
  // Caps are stored as a JSON array, written as "[]" when the list is empty.
  std::string caps = mustJSON(r.Caps);
  // Every right-hand side sees the stored row as it was, so the tie test is the same for all.
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "INSERT INTO game_runs(id, agent_id, site_id, proc, title, profile_id, started_at, "
      "last_seen_at, ended_at, source, caps) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET "
      "proc = CASE WHEN excluded.last_seen_at >= game_runs.last_seen_at THEN excluded.proc "
      "ELSE game_runs.proc END, "
      "title = CASE WHEN excluded.last_seen_at >= game_runs.last_seen_at THEN excluded.title "
      "ELSE game_runs.title END, "
      "profile_id = CASE WHEN excluded.last_seen_at >= game_runs.last_seen_at "
      "THEN excluded.profile_id ELSE game_runs.profile_id END, "
      "ended_at = CASE WHEN excluded.last_seen_at >= game_runs.last_seen_at "
      "THEN excluded.ended_at ELSE game_runs.ended_at END, "
      "last_seen_at = MAX(game_runs.last_seen_at, excluded.last_seen_at) "
      "WHERE game_runs.agent_id = excluded.agent_id",
      {r.ID, agent_id, site_id, r.Proc, r.Title, profile, unixSec(r.StartedAt),
       unixSec(r.LastSeenAt), ended, r.Source, caps});
  if (!res) return base::errors::Wrap(res.error(), "gamedata: upsert run");
  // rows_affected is zero when the id belongs to another agent, because the WHERE clause of the
  // upsert then skips the update.
  return res->rows_affected > 0;
}

// Which of ids are runs of the agent; one query per chunk of kInChunk ids.
Result<std::unordered_set<std::string>> ownedRuns(const Context& ctx, store::Tx& tx,
                                                  std::string_view agent_id,
                                                  const std::vector<std::string>& ids) {
  std::unordered_set<std::string> owned;
  // With 1200 ids the loop runs three queries of 500, 500 and 200 ids, each with agent_id as the
  // first parameter. An empty list runs no query and returns an empty set.
  for (size_t start = 0; start < ids.size(); start += kInChunk) {
    size_t n = std::min(kInChunk, ids.size() - start);
    std::vector<Arg> args;
    args.reserve(n + 1);
    args.emplace_back(agent_id);
    for (size_t i = start; i < start + n; ++i) args.emplace_back(ids[i]);
    std::string sql = "SELECT id FROM game_runs WHERE agent_id=? AND id IN (" +
                      placeholders(static_cast<int64_t>(n)) + ")";
    // Only ids of runs the agent owns come back; ids of another agent's runs or of unknown runs
    // are simply absent.
    Error err = store::ForEachRow(tx.Query(ctx, sql, args), [&](store::Rows& r) -> Error {
      std::string id;
      if (Error e = r.Scan(id)) return e;
      owned.insert(std::move(id));
      return Error();
    });
    if (err) return base::errors::Wrap(err, "gamedata: owned runs");
  }
  return owned;
}

// Gives the run ids of the list in first-seen order, each once. Empty ids are skipped, so records
// without a run id are never found owned and Apply rejects them.
template <class T>
std::vector<std::string> distinctRunIDs(const std::vector<T>& list) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const T& x : list) {
    if (!x.RunID.empty() && seen.insert(x.RunID).second) ids.push_back(x.RunID);
  }
  return ids;
}

// Writes one bucket as a row of 45 columns. It dereferences the histogram counts, so it must only
// receive buckets that passed knownLayout. It returns false when INSERT OR IGNORE skipped the row.
Result<bool> insertBucket(const Context& ctx, store::Tx& tx, const gs::Bucket& b) {
  const gs::Sample& s = b.Sample;
  std::string hist = encodeHist(*s.Hist.Counts);
  std::optional<std::string> quality = encodeStrings(s.Quality);
  std::optional<int64_t> sync, tearing, changed;
  std::optional<std::string> mode, api;
  // An absent present, process or VRAM group leaves all its columns null. Inside present, an empty
  // mode or API is stored as null, tearing stays null when unknown and is otherwise 1 or 0, and
  // changed is always 1 or 0.
  if (s.Present) {
    if (!s.Present->Mode.empty()) mode = s.Present->Mode;
    if (!s.Present->API.empty()) api = s.Present->API;
    sync = s.Present->Sync;
    if (s.Present->Tearing) tearing = *s.Present->Tearing ? 1 : 0;
    changed = s.Present->Changed ? 1 : 0;
  }
  std::optional<double> procCPU;
  std::optional<uint64_t> ws, priv;
  if (s.ProcRes) {
    procCPU = s.ProcRes->CPUPct;
    ws = s.ProcRes->WSBytes;
    priv = s.ProcRes->PrivBytes;
  }
  std::optional<uint64_t> vramUsed, vramBudget;
  if (s.ProcVRAM) {
    vramUsed = s.ProcVRAM->Used;
    vramBudget = s.ProcVRAM->Budget;
  }
  // Each helper takes a pointer to a field of its split group and binds that field, or binds null
  // for every field when the group is absent.
  auto cpu = [&](double gs::CPUSplit::*m) -> Arg { return s.CPUSplit ? Arg((*s.CPUSplit).*m) : Arg(nullptr); };
  auto gpu = [&](double gs::GPUSplit::*m) -> Arg { return s.GPUSplit ? Arg((*s.GPUSplit).*m) : Arg(nullptr); };
  auto lat = [&](double gs::Latency::*m) -> Arg { return s.Latency ? Arg((*s.Latency).*m) : Arg(nullptr); };
  const Arg args[] = {
      b.RunID, unixSec(b.TS), s.Frames.Presented, s.Frames.Displayed, s.Frames.Dropped,
      s.Frames.App, s.Frames.Generated, s.FT.Avg, s.FT.P50, s.FT.P95, s.FT.P99, s.FT.Max, s.FT.SD,
      s.Hist.Layout, store::Blob{hist},
      s.DispFT ? Arg(s.DispFT->Avg) : Arg(nullptr), s.DispFT ? Arg(s.DispFT->P95) : Arg(nullptr),
      mode, sync, tearing, api, changed,
      s.Stutter ? Arg(s.Stutter->Count) : Arg(nullptr),
      s.Stutter ? Arg(s.Stutter->ExcessMs) : Arg(nullptr),
      procCPU, ws, priv,
      cpu(&gs::CPUSplit::BusyAvg), cpu(&gs::CPUSplit::BusyP95), cpu(&gs::CPUSplit::WaitAvg),
      cpu(&gs::CPUSplit::WaitP95),
      gpu(&gs::GPUSplit::LatencyAvg), gpu(&gs::GPUSplit::TimeAvg), gpu(&gs::GPUSplit::TimeP95),
      gpu(&gs::GPUSplit::BusyAvg), gpu(&gs::GPUSplit::BusyP95), gpu(&gs::GPUSplit::WaitAvg),
      gpu(&gs::GPUSplit::InPresentAvg), gpu(&gs::GPUSplit::RenderLatencyAvg),
      lat(&gs::Latency::DisplayAvg), lat(&gs::Latency::AnimErrAvg), lat(&gs::Latency::AnimErrP95),
      vramUsed, vramBudget, quality};
  // Ties the argument count to the 45 column names and to placeholders(45); adding a column means
  // changing all three.
  static_assert(sizeof(args) / sizeof(args[0]) == 45);
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "INSERT OR IGNORE INTO game_buckets(run_id, ts, presented, displayed, dropped, app_frames, "
      "generated_frames, ft_avg, ft_p50, ft_p95, ft_p99, ft_max, ft_sd, hist_layout, hist, "
      "disp_ft_avg, disp_ft_p95, present_mode, sync_interval, tearing, api, present_changed, "
      "stutter_count, stutter_excess_ms, proc_cpu_pct, proc_ws_bytes, proc_priv_bytes, "
      "cpu_busy_avg, cpu_busy_p95, cpu_wait_avg, cpu_wait_p95, gpu_latency_avg, gpu_time_avg, "
      "gpu_time_p95, gpu_busy_avg, gpu_busy_p95, gpu_wait_avg, gpu_in_present_avg, "
      "gpu_render_latency_avg, lat_display_avg, lat_anim_err_avg, lat_anim_err_p95, "
      "proc_vram_used, proc_vram_budget, quality) VALUES(" +
          placeholders(45) + ")",
      std::span<const Arg>(args));
  if (!res) return base::errors::Wrap(res.error(), "gamedata: insert bucket");
  return res->rows_affected > 0;
}

// Adds the deltas onto the stored totals of one run.
Error writeAggregates(const Context& ctx, store::Tx& tx, const std::string& run_id,
                      const runDelta& d) {
  // Reads the run's stored totals. The row exists because Apply only folds buckets of runs it
  // found owned.
  int64_t presented = 0;
  std::optional<int64_t> displayed, dropped, stutterCount;
  std::optional<double> stutterExcess;
  std::optional<std::string> layout;
  std::optional<std::vector<uint8_t>> blob;
  Error err = tx.QueryRow(ctx,
                          "SELECT presented, displayed, dropped, stutter_count, stutter_excess_ms, "
                          "hist_layout, hist FROM game_runs WHERE id=?",
                          {run_id})
                  .Scan(presented, displayed, dropped, stutterCount, stutterExcess, layout, blob);
  if (err) return base::errors::Wrap(err, "gamedata: read run totals");

  // A stored histogram is kept only when its layout is log24_v1 and its blob decodes to 24 counts.
  // Otherwise the sum starts from zeros, and the row is rewritten with this call's counts alone.
  std::vector<uint32_t> hist(gs::kLog24Bins, 0);
  if (layout && *layout == gs::kLayoutLog24V1 && blob) {
    std::optional<std::vector<uint32_t>> stored = decodeHist(
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    if (stored && stored->size() == gs::kLog24Bins) hist = *stored;
  }
  for (size_t i = 0; i < hist.size(); ++i) hist[i] = satAdd32(hist[i], d.hist[i]);

  presented = satAdd(presented, d.presented);
  // A nullable total changes only when some folded bucket carried the reading. A stored null then
  // counts as 0, so null plus 7 displayed frames becomes 7.
  if (d.sawDisplayed) displayed = satAdd(displayed.value_or(0), d.displayed);
  if (d.sawDropped) dropped = satAdd(dropped.value_or(0), d.dropped);
  if (d.sawStutter) {
    stutterCount = satAdd(stutterCount.value_or(0), d.stutterCount);
    stutterExcess = stutterExcess.value_or(0) + d.stutterExcess;
  }
  // The update always writes the layout as log24_v1 together with the summed blob.
  std::string enc = encodeHist(hist);
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "UPDATE game_runs SET presented=?, displayed=?, dropped=?, stutter_count=?, "
      "stutter_excess_ms=?, hist_layout=?, hist=? WHERE id=?",
      {presented, displayed, dropped, stutterCount, stutterExcess, gs::kLayoutLog24V1,
       store::Blob{enc}, run_id});
  if (!res) return base::errors::Wrap(res.error(), "gamedata: write run totals");
  return Error();
}

// Inserts a gap, or for an id already stored under the same run, moves its end to the later of the
// two times; start and reason keep their first values. An id held by another run is left alone
// with zero rows affected.
Result<bool> upsertGap(const Context& ctx, store::Tx& tx, const gs::Gap& g) {
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "INSERT INTO game_run_gaps(id, run_id, reason, started_at, ended_at) VALUES(?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET ended_at = MAX(game_run_gaps.ended_at, excluded.ended_at) "
      "WHERE game_run_gaps.run_id = excluded.run_id",
      {g.ID, g.RunID, g.Reason, unixSec(g.StartedAt), unixSec(g.EndedAt)});
  if (!res) return base::errors::Wrap(res.error(), "gamedata: upsert gap");
  return res->rows_affected > 0;
}

// Stores one machine second for the agent and site. Absent CPU, clock, memory and GPU groups bind
// null. Returns false when INSERT OR IGNORE skipped the row.
Result<bool> insertHostSecond(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                              std::string_view site_id, const gs::HostSecond& h) {
  const gs::HostSample& s = h.HostSample;
  std::optional<double> util, coreMHz, memMHz;
  std::optional<uint64_t> memUsed, memSize;
  if (s.GPU) {
    util = s.GPU->UtilPct;
    memUsed = s.GPU->MemUsed;
    memSize = s.GPU->MemSize;
    coreMHz = s.GPU->CoreMHz;
    memMHz = s.GPU->MemMHz;
  }
  std::optional<std::string> quality = encodeStrings(s.Quality);
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "INSERT OR IGNORE INTO game_host_seconds(agent_id, site_id, ts, cpu_total_pct, "
      "cpu_busiest_pct, cpu_mhz, cpu_max_mhz, mem_used, mem_total, gpu_util_pct, gpu_mem_used, "
      "gpu_mem_size, gpu_core_mhz, gpu_mem_mhz, quality) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {agent_id, site_id, unixSec(h.TS), s.CPU ? Arg(s.CPU->TotalPct) : Arg(nullptr),
       s.CPU ? Arg(s.CPU->BusiestPct) : Arg(nullptr),
       s.CPUClock ? Arg(s.CPUClock->CurrentMHz) : Arg(nullptr),
       s.CPUClock ? Arg(s.CPUClock->MaxMHz) : Arg(nullptr), s.Mem ? Arg(s.Mem->Used) : Arg(nullptr),
       s.Mem ? Arg(s.Mem->Total) : Arg(nullptr), util, memUsed, memSize, coreMHz, memMHz, quality});
  if (!res) return base::errors::Wrap(res.error(), "gamedata: insert machine second");
  return res->rows_affected > 0;
}

}  // namespace

Result<ApplyCounts> Apply(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                          std::string_view site_id, const std::vector<gs::Run>& runs,
                          const std::vector<gs::Bucket>& buckets, const std::vector<gs::Gap>& gaps,
                          const std::vector<gs::HostSecond>& host_seconds) {
  ApplyCounts c;
  // An empty packet returns zero counts without reading permissions.
  if (runs.empty() && buckets.empty() && gaps.empty() && host_seconds.empty()) return c;

  Result<protocol::permission::Set> perms = agentPermissions(ctx, tx, agent_id);
  if (!perms) return perms.error();
  // Without game.performance.read nothing in the packet is written. The list sizes are logged and
  // Dropped is set; this is a result, not an error.
  if (!perms->Has(kPermGamePerformance)) {
    base::log::Printf(
        "gamedata: dropped {} run(s), {} bucket(s), {} gap(s) and {} machine second(s) from agent "
        "{} without {}",
        runs.size(), buckets.size(), gaps.size(), host_seconds.size(), agent_id,
        kPermGamePerformance);
    c.Dropped = true;
    return c;
  }
  const bool gpu = perms->Has(kPermGameGPU);

  // Runs go first so that the ownership queries below see runs this packet creates. A run without
  // an id is skipped and is not counted as rejected.
  for (const gs::Run& r : runs) {
    if (r.ID.empty()) continue;
    Result<bool> w = upsertRun(ctx, tx, agent_id, site_id, r);
    if (!w) return w.error();
    if (*w) ++c.Runs;
  }

  // This single query covers the distinct run ids of all buckets, and it runs before any bucket is
  // inserted.
  Result<std::unordered_set<std::string>> owned = ownedRuns(ctx, tx, agent_id, distinctRunIDs(buckets));
  if (!owned) return owned.error();
  std::map<std::string, runDelta> deltas;
  int64_t rejected = 0;
  int64_t stripped = 0;
  for (const gs::Bucket& in : buckets) {
    // A bucket of a run the agent does not own, or with a histogram other than the 24-bin layout,
    // is counted as rejected and not stored.
    if (!owned->count(in.RunID) || !knownLayout(in.Sample.Hist)) {
      ++rejected;
      continue;
    }
    // b points at the incoming bucket and is redirected to a copy only when VRAM readings must be
    // removed, so most buckets are never copied.
    const gs::Bucket* b = &in;
    gs::Bucket copy;
    if (!gpu && in.Sample.ProcVRAM) {
      copy = in;
      copy.Sample.ProcVRAM.reset();
      b = &copy;
      ++stripped;
    }
    Result<bool> ins = insertBucket(ctx, tx, *b);
    if (!ins) return ins.error();
    if (!*ins) continue;  // that second is stored already and counted in the run's totals
    // deltas creates a zero delta for a run on first use. Its map order makes the run rows update
    // in run id order.
    fold(deltas[b->RunID], *b);
    ++c.Buckets;
  }
  // Totals are written once per run after all buckets are in, costing one read and one update per
  // run rather than per bucket.
  for (const auto& [id, d] : deltas) {
    if (Error err = writeAggregates(ctx, tx, id, d)) return err;
  }

  // Gaps get their own ownership query because their run ids can differ from those of the buckets.
  Result<std::unordered_set<std::string>> gapOwned = ownedRuns(ctx, tx, agent_id, distinctRunIDs(gaps));
  if (!gapOwned) return gapOwned.error();
  for (const gs::Gap& g : gaps) {
    // A gap without an id, or of a run the agent does not own, counts as rejected.
    if (g.ID.empty() || !gapOwned->count(g.RunID)) {
      ++rejected;
      continue;
    }
    Result<bool> w = upsertGap(ctx, tx, g);
    if (!w) return w.error();
    if (*w) ++c.Gaps;
  }

  // Machine seconds carry no run, so no ownership check applies. Without game.gpu.read, only the
  // GPU group is removed.
  for (const gs::HostSecond& in : host_seconds) {
    const gs::HostSecond* h = &in;
    gs::HostSecond copy;
    if (!gpu && in.HostSample.GPU) {
      copy = in;
      copy.HostSample.GPU.reset();
      h = &copy;
      ++stripped;
    }
    // The check follows the strip, so a second that Empty reports after its GPU group is removed
    // is not stored, though it was already counted as stripped.
    if (h->HostSample.Empty()) continue;
    Result<bool> ins = insertHostSecond(ctx, tx, agent_id, site_id, *h);
    if (!ins) return ins.error();
    if (*ins) ++c.HostSeconds;
  }

  // Refusals are logged once per call as totals, not once per record.
  if (rejected > 0) {
    base::log::Printf("gamedata: rejected {} record(s) from agent {} (unknown run or histogram layout)",
                      rejected, agent_id);
  }
  if (stripped > 0) {
    base::log::Printf("gamedata: stripped GPU readings from {} record(s) of agent {} without {}",
                      stripped, agent_id, kPermGameGPU);
  }
  c.Rejected = rejected;
  c.Stripped = stripped;
  return c;
}

}  // namespace quorvin::servercore::gamedata
