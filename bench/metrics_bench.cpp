// The metric store's ingest path against the limit of this machine: packets of 500 samples over
// 100 series through EnsureSeries + InsertSamples in one transaction + UpdateLatest, next to plain
// prepared-statement inserts of the same rows into the same samples table in one transaction on
// a connection set up like the store's writer. BM_IngestRatio prints the ratio of the two rates
// (goal: >= 0.9).
// BM_RollupDay times one rollup pass over a day of samples (one every 10 s) for 100 series.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/time/time.h"
#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"
#include "server-core/store/db.h"

namespace {

namespace metrics = quorvin::servercore::metrics;
namespace store = quorvin::servercore::store;
namespace qtime = quorvin::base::time;
using quorvin::base::Context;

// Each packet is kSeries × kPerSeries = 100 × 5 = 500 samples, and both ingest benchmarks count
// their rate in these units.
constexpr int kSeries = 100;
constexpr int kPerSeries = 5;
constexpr int kPacket = kSeries * kPerSeries;

// Written only at the end of BM_IngestStore and BM_IngestPlain and read by BM_IngestRatio, so the
// ratio depends on the two ingest benchmarks having run first, in registration order; if the plain
// rate stays 0 the ratio is reported as 0.
double g_storeRate = 0;
double g_plainRate = 0;

// Owns a fresh database per benchmark: mkdtemp replaces the XXXXXX of the template in place (hence
// tmpl.data()), the store is opened at quorvin.db inside it, and any failure aborts the process;
// the destructor closes the handle and then removes the whole directory.
struct TempDB {
  std::string dir;
  std::unique_ptr<store::DB> db;
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "metrics-benchXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto r = store::Open(dir + "/quorvin.db");
    if (!r) {
      std::fprintf(stderr, "open: %s\n", r.error().text().c_str());
      std::abort();
    }
    db = std::move(*r);
  }
  ~TempDB() {
    (void)db->Close();  // the directory goes anyway
    std::filesystem::remove_all(dir);
  }
};

// 100 series (20 kinds x 5 targets), five samples each, in agent order: series by series.
std::vector<metrics::Metric> Packet(int64_t base) {
  // Series s gets kind metric_(s/5) and target service-(s%5), so e.g. s = 23 gives metric_4 on
  // service-3 with monitor suffix 3 (s%10); its five samples sit at indexes 5s..5s+4, which Retime
  // relies on.
  std::vector<metrics::Metric> out;
  out.reserve(kPacket);
  for (int s = 0; s < kSeries; ++s) {
    for (int k = 0; k < kPerSeries; ++k) {
      metrics::Metric m;
      m.TS = qtime::Time::Unix(base + k);
      m.Kind = "probe.http.metric_" + std::to_string(s / 5);
      m.Target = "https://service-" + std::to_string(s % 5) + ".example.com/health";
      m.Layer = "service";
      m.Unit = "ms";
      m.Value = 10.5 + s + k;
      m.MonitorID = "probe_0f8e7c6a-5b4c-4d3e-9f2a-1b0c9d8e7f6" + std::to_string(s % 10);
      m.ConfigSerial = 42;
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Gives sample i the time base + i % kPerSeries, matching Packet's layout, e.g. i = 7 (series 1, k
// = 2) gets base + 2; callers then advance base by kPerSeries so each packet carries new (series,
// ts) pairs rather than repeating the last one.
void Retime(std::vector<metrics::Metric>& packet, int64_t base) {
  for (size_t i = 0; i < packet.size(); ++i) packet[i].TS = qtime::Time::Unix(base + static_cast<int64_t>(i % kPerSeries));
}

// One iteration is the store's full ingest of a packet: EnsureSeries maps the packet to series
// ids, InsertSamples writes them inside one transaction, the commit follows, and only then
// UpdateLatest runs with the same ids.
void BM_IngestStore(benchmark::State& state) {
  TempDB t;
  metrics::Store st(t.db.get());
  Context ctx;
  int64_t base = qtime::Now().UnixSec();
  std::vector<metrics::Metric> packet = Packet(base);
  int64_t packets = 0;
  // The rate is timed with a separate steady clock around the whole loop, so g_storeRate is
  // samples written per wall second excluding the setup above, comparable with the plain run
  // measured the same way.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Retime(packet, base);
    base += kPerSeries;
    auto ids = st.EnsureSeries(ctx, "agent_bench", "site_default", packet);
    auto tx = t.db->Begin(ctx);
    if (!ids || !tx) std::abort();
    // InsertSamples and Commit are treated as failed when their result is true; either aborts the
    // whole benchmark run.
    if (st.InsertSamples(ctx, *tx, "agent_bench", *ids, packet)) std::abort();
    if (tx->Commit()) std::abort();
    st.UpdateLatest("agent_bench", *ids, packet);
    ++packets;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_storeRate = static_cast<double>(packets * kPacket) / secs;
  // kIsRate makes the library divide this count by its own measured time, giving the samples/s
  // column next to g_storeRate.
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(packets * kPacket), benchmark::Counter::kIsRate);
}

void BM_IngestPlain(benchmark::State& state) {
  TempDB t;
  Context ctx;
  int64_t base = qtime::Now().UnixSec();
  std::vector<metrics::Metric> packet = Packet(base);
  // The same series rows, so that ids and table shape match the store's run.
  std::vector<int64_t> ids;
  {
    // The Store lives only in this block, so its work on the file is done before the second
    // connection below is opened.
    metrics::Store st(t.db.get());
    auto keys = st.EnsureSeries(ctx, "agent_bench", "site_default", packet);
    if (!keys) std::abort();
    // ids[i] is looked up by the same series key for packet[i], so the plain inserts target
    // exactly the rows the store path would.
    for (const auto& m : packet)
      ids.push_back(keys->at(metrics::seriesKey("agent_bench", m.MonitorID, m.Kind, m.Target, m.ConfigSerial)));
  }
  // A connection of its own to the same file, set up as the store sets up its writer.
  sqlite3* h = nullptr;
  if (sqlite3_open((t.dir + "/quorvin.db").c_str(), &h) != SQLITE_OK) std::abort();
  for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA cache_size = -65536",
                             "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                             "PRAGMA mmap_size = 268435456", "PRAGMA synchronous = NORMAL",
                             "PRAGMA temp_store = MEMORY", "PRAGMA wal_autocheckpoint = 8192"})
    if (sqlite3_exec(h, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* ins = nullptr;
  // Prepared once outside the loop and reused for every row; ON CONFLICT DO NOTHING skips a row
  // whose (series, ts) already exists instead of failing the step.
  if (sqlite3_prepare_v2(h, "INSERT INTO samples(series_id, ts, value) VALUES(?, ?, ?) ON CONFLICT DO NOTHING", -1,
                         &ins, nullptr) != SQLITE_OK)
    std::abort();
  int64_t packets = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Retime(packet, base);
    base += kPerSeries;
    // An explicit BEGIN/COMMIT per packet makes all 500 rows share one commit, as the store path
    // does with its transaction.
    if (sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    for (size_t i = 0; i < packet.size(); ++i) {
      sqlite3_bind_int64(ins, 1, ids[i]);
      sqlite3_bind_int64(ins, 2, packet[i].TS.UnixSec());
      sqlite3_bind_double(ins, 3, packet[i].Value);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      // Reset lets the statement be stepped again; its bindings stay and are overwritten for the
      // next row.
      sqlite3_reset(ins);
    }
    if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    ++packets;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate is taken before finalize and close so that teardown is not counted.
  g_plainRate = static_cast<double>(packets * kPacket) / secs;
  sqlite3_finalize(ins);
  sqlite3_close(h);
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(packets * kPacket), benchmark::Counter::kIsRate);
}

// Runs once, as registered below; the loop exists only because the library requires one, and the
// numbers are reported as counters and printed.
void BM_IngestRatio(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_storeRate);
  state.counters["store_samples_per_s"] = g_storeRate;
  state.counters["plain_samples_per_s"] = g_plainRate;
  state.counters["ratio"] = g_plainRate > 0 ? g_storeRate / g_plainRate : 0;
  std::printf("ingest: store %.0f samples/s, plain %.0f samples/s, ratio %.3f (goal >= 0.9)\n", g_storeRate,
              g_plainRate, g_plainRate > 0 ? g_storeRate / g_plainRate : 0);
}

void BM_RollupDay(benchmark::State& state) {
  TempDB t;
  Context ctx;
  constexpr int64_t day = 1714521600;  // a day start
  // The store's clock is fixed at ten minutes past the end of the day loaded below, so every
  // sample lies in the past for the rollup.
  metrics::Store st(t.db.get(), [] { return qtime::Time::Unix(day + 86400 + 600); });
  // 100 series, one sample every 10 s over the day, written directly.
  {
    auto tx = t.db->Begin(ctx);
    if (!tx) std::abort();
    for (int s = 0; s < kSeries; ++s) {
      // Each series row has target s, and its last_insert_id becomes the series_id of its samples.
      auto r = tx->Exec(ctx, "INSERT INTO series(agent_id, site_id, kind, target) VALUES('a', 's', 'k', ?)", {std::to_string(s)});
      if (!r) std::abort();
      // One sample every 10 s gives 86400 / 10 = 8640 rows per series, with value ts % 97.
      for (int64_t ts = day; ts < day + 86400; ts += 10) {
        if (!tx->Exec(ctx, "INSERT INTO samples(series_id, ts, value) VALUES(?, ?, ?)", {r->last_insert_id, ts, double(ts % 97)}))
          std::abort();
      }
    }
    if (tx->Commit()) std::abort();
  }
  for (auto _ : state) {
    // Timing pauses while the rollup tables and rollup_state are emptied, so each timed pass
    // starts from nothing rather than from the state the previous pass left.
    state.PauseTiming();
    for (const char* sql : {"DELETE FROM rollup_1m", "DELETE FROM rollup_1h", "DELETE FROM rollup_1d", "DELETE FROM rollup_state"})
      if (!t.db->Exec(ctx, sql)) std::abort();
    state.ResumeTiming();
    if (auto e = st.Rollup(ctx)) {
      std::fprintf(stderr, "rollup: %s\n", e.text().c_str());
      std::abort();
    }
  }
  // 100 series × 8640 samples = 864,000 samples per pass.
  state.counters["samples"] = kSeries * 8640;
}

// Registration order is run order: both ingest benchmarks, each for at least 3 s, come before
// BM_IngestRatio reads their rates.
BENCHMARK(BM_IngestStore)->Unit(benchmark::kMicrosecond)->MinTime(3);
BENCHMARK(BM_IngestPlain)->Unit(benchmark::kMicrosecond)->MinTime(3);
BENCHMARK(BM_IngestRatio)->Iterations(1);
// Three full rollup passes over the same loaded day.
BENCHMARK(BM_RollupDay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
