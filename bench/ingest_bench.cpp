// Telemetry ingest against the limit of this machine: packets of 500 metrics (tcp probe rounds
// of 40 monitors, host, interface and Wi-Fi metrics, and an unchanged interface snapshot) through
// the whole Ingest with the real fault service evaluating every round, next to plain prepared
// inserts of the same 700 sample rows (the 500 metrics and the 200 availability samples of their
// rounds) in one transaction on a connection set up like the store's writer. BM_IngestRatio prints both rates and their
// ratio (goal: >= 0.5).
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
#include "server-core/eventbus/bus.h"
#include "server-core/fault/signals.h"
#include "server-core/ingest/adapters.h"
#include "server-core/metrics/store.h"
#include "server-core/store/db.h"

namespace {

namespace ingest = quorvin::servercore::ingest;
namespace fault = quorvin::servercore::fault;
namespace metrics = quorvin::servercore::metrics;
namespace store = quorvin::servercore::store;
namespace eventbus = quorvin::servercore::eventbus;
namespace tel = quorvin::protocol::telemetry;
namespace qtime = quorvin::base::time;
using quorvin::base::Context;
using quorvin::base::Error;
using quorvin::base::Result;

// Each of the 40 tcp monitors contributes two metrics (probe.tcp.ok and probe.tcp.connect_ms) per
// round, so 40 × 5 × 2 = 400 of the packet's 500 metrics come from monitors.
constexpr int kMonitors = 40;
constexpr int kRounds = 5;  // per monitor and packet, 30 s apart
constexpr int kStep = 30;
// The 400 monitor metrics plus 20 monitorless ones per round (6 host, 8 disk, 2 interface, 4
// Wi-Fi) × 5 rounds = 100 make 500; Packet aborts if the count differs.
constexpr int kMetrics = 500;
// 500 + 40 × 5 = 700 rows per packet; BM_Ingest aborts unless exactly this many rows per packet
// end up stored, and BM_Plain writes exactly this many.
constexpr int kRows = kMetrics + kMonitors * kRounds;  // with one availability sample per round
constexpr char kAgent[] = "agent_bench";
constexpr char kSite[] = "site_default";

// Written by BM_Ingest and BM_Plain and read by BM_IngestRatio; a rate stays 0 if its benchmark
// did not run, and a zero plain rate makes the ratio 0.
double g_ingestRate = 0;
double g_plainRate = 0;

// Setup or check failures abort the whole process instead of skipping one benchmark, so a broken
// rig never yields a rate.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ingest_bench: %s failed\n", what);
    std::abort();
  }
}

struct TempDB {
  std::string dir;
  std::unique_ptr<store::DB> db;
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ingest-benchXXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's buffer, so dir receives the created path.
    must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
    auto r = store::Open(dir + "/quorvin.db");
    must(bool(r), "open");
    db = std::move(*r);
    Context ctx;
    auto t0 = qtime::Time::Unix(0);
    must(bool(db->Exec(ctx, "INSERT INTO sites(id, name, created_at) VALUES('site_default','Default',?)", {t0})), "site");
    must(bool(db->Exec(ctx, "INSERT INTO agents(id, site_id, token_hash, public_key, created_at) "
                            "VALUES(?, 'site_default', 'h', x'00', ?)", {kAgent, t0})), "agent");
    must(bool(db->Exec(ctx, "INSERT INTO monitor_groups(id, site_id, name) VALUES('mgrp_b','site_default','b')")), "group");
    for (int m = 0; m < kMonitors; ++m) {
      must(bool(db->Exec(ctx, "INSERT INTO probe_tasks(id, site_id, group_id, kind, target, config_serial) "
                              "VALUES(?, 'site_default', 'mgrp_b', 'tcp', ?, 3)",
                         {"probe_" + std::to_string(m), "service-" + std::to_string(m) + ".example.com"})),
           "monitor");
    }
    // A host probe task in the same group, with no target column set.
    must(bool(db->Exec(ctx, "INSERT INTO probe_tasks(id, site_id, group_id, kind, config_serial) "
                            "VALUES('host_1', 'site_default', 'mgrp_b', 'host', 3)")), "host monitor");
  }
  ~TempDB() {
    (void)db->Close();  // the directory goes anyway
    std::filesystem::remove_all(dir);
  }
};

// Monitorless metrics get ConfigSerial 0; monitor metrics get 3, the config_serial seeded for
// every probe task.
tel::Metric metric(const std::string& kind, double v, int64_t ts, const std::string& monitor = "",
                   const std::string& target = "") {
  tel::Metric m;
  m.TS = qtime::Time::Unix(ts);
  m.Kind = kind;
  m.Value = v;
  m.MonitorID = monitor;
  m.ConfigSerial = monitor.empty() ? 0 : 3;
  m.Target = target;
  return m;
}

// Rounds are stamped base, base+30, …, base+120; the same seq and base always give the same 500
// metrics in the same order, which BM_Plain relies on for its per-row series ids.
tel::Packet Packet(uint64_t seq, int64_t base) {
  tel::Packet p;
  p.SchemaVersion = 5;
  p.Sequence = seq;
  p.SentAt = qtime::Time::Unix(base);
  for (int m = 0; m < kMonitors; ++m) {
    std::string id = "probe_" + std::to_string(m);
    std::string target = "service-" + std::to_string(m) + ".example.com";
    for (int r = 0; r < kRounds; ++r) {
      p.Metrics.push_back(metric("probe.tcp.ok", 1, base + r * kStep, id, target));
      p.Metrics.push_back(metric("probe.tcp.connect_ms", 12.5 + r, base + r * kStep, id, target));
    }
  }
  for (int r = 0; r < kRounds; ++r) {
    int64_t ts = base + r * kStep;
    // Six host-wide metrics per round, all with target "host" and no monitor.
    for (const char* k : {"host.cpu.pct", "host.mem.pct", "host.load.1m", "host.net.rx_bps",
                          "host.net.tx_bps", "agent.cpu_pct"})
      p.Metrics.push_back(metric(k, 20 + r, ts, "", "host"));
    for (int d = 0; d < 8; ++d) p.Metrics.push_back(metric("host.disk.pct", 40 + d, ts, "", "/mnt/d" + std::to_string(d)));
    for (const char* i : {"eth0", "wlan0"}) p.Metrics.push_back(metric("iface.up", 1, ts, "", i));
    for (const char* k : {"wifi.signal_dbm", "wifi.quality_pct", "wifi.link_rx_mbps", "wifi.link_tx_mbps"})
      p.Metrics.push_back(metric(k, -60.5, ts, "", "wlan0"));
  }
  must(p.Metrics.size() == kMetrics, "packet size");
  // One interface snapshot per packet, sampled at the last round (base+120) and identical across
  // packets apart from that time.
  tel::InterfaceSnapshot s;
  s.SampledAt = qtime::Time::Unix(base + (kRounds - 1) * kStep);
  s.WiFiState = "ok";
  s.Interfaces = std::vector<tel::InterfaceState>{
      tel::InterfaceState{.Name = "eth0", .Addrs = {"10.0.0.2/24"}, .Gateway = "10.0.0.1", .Up = true},
      tel::InterfaceState{.Name = "wlan0", .Up = true, .IsWireless = true,
                          .WiFi = tel::WiFiInfo{.State = "connected", .SSID = "home", .Channel = 36}}};
  p.InterfaceSnapshots = {s};
  return p;
}

// Every planner hook returns an empty Error without touching the transaction, so incident planning
// adds no work to the measured ingest.
struct NopPlanner final : fault::Planner {
  Error EscalateTx(const Context&, store::Tx&, const fault::IncidentScope&, qtime::Time) override { return {}; }
  Error PlanOpenTx(const Context&, store::Tx&, const fault::IncidentScope&, qtime::Time) override { return {}; }
  Error RecomputeTx(const Context&, store::Tx&, std::string_view, qtime::Time) override { return {}; }
  Error ResolveTx(const Context&, store::Tx&, std::string_view, std::string_view, qtime::Time) override { return {}; }
};
struct NopSnapshots final : fault::SnapshotWriter {
  Error WriteIncidentBase(const Context&, store::Tx&, std::string_view, qtime::Time) override { return {}; }
};

// Members are built in declaration order and later ones take references to earlier ones (db, bus,
// planner, snapshots, metrics, faults, eval); reordering them would hand out unconstructed
// objects, and destruction runs in reverse so svc goes before the database.
struct Rig {
  TempDB t;
  eventbus::Bus bus;
  NopPlanner planner;
  NopSnapshots snapshots;
  metrics::Store metrics{t.db.get()};
  fault::Service faults{fault::Deps{.db = *t.db, .bus = bus, .planner = planner, .snapshots = snapshots}};
  ingest::FaultEvaluator eval{faults};
  ingest::Service svc{ingest::Deps{.db = *t.db, .bus = &bus, .metrics = metrics, .fault = &eval}};
};

void BM_Ingest(benchmark::State& state) {
  Rig rig;
  Context ctx;
  // One hour back, and each packet advances 150 s, so no two packets share timestamps; after 24
  // packets the stamps reach the present and then run into the future.
  int64_t base = qtime::Now().UnixSec() - 3600;
  uint64_t seq = 0;
  int64_t packets = 0;
  double secs = 0;
  for (auto _ : state) {
    // Building the packet is excluded from the benchmark's time, and secs times only the Ingest
    // call itself.
    state.PauseTiming();
    tel::Packet p = Packet(++seq, base);
    base += kRounds * kStep;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto r = rig.svc.Ingest(ctx, kAgent, kSite, p);
    // secs sums only the Ingest calls, so samples/s is rows over pure ingest time, e.g. 100
    // packets in 0.5 s gives 70000 × 2 = 140000 samples/s.
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "ingest: %s\n", r.error().text().c_str());
      std::abort();
    }
    ++packets;
  }
  int64_t stored = 0;
  // Until moved into samples, a packet's samples are in recent_samples.
  must(!rig.t.db->QueryRow(ctx, "SELECT (SELECT COUNT(*) FROM samples) + (SELECT COUNT(*) FROM recent_samples)")
            .Scan(stored),
       "count");
  // For example, 10 packets must leave 7000 rows across samples and recent_samples; any dropped or
  // extra row aborts.
  must(stored == packets * kRows, "every sample stored");
  g_ingestRate = static_cast<double>(packets * kRows) / secs;
  state.counters["samples/s"] = g_ingestRate;
}

void BM_Plain(benchmark::State& state) {
  Rig rig;
  Context ctx;
  int64_t base = qtime::Now().UnixSec() - 3600;
  // One ingest creates the same series; the plain run then writes the same rows into them.
  tel::Packet p = Packet(1, base);
  must(bool(rig.svc.Ingest(ctx, kAgent, kSite, p)), "first ingest");
  std::vector<int64_t> ids;
  // ids ends up with 700 entries in the row loop's order: one per metric in packet order, then
  // five copies of each monitor's round series.
  for (const tel::Metric& m : p.Metrics) {
    int64_t id = 0;
    must(!rig.t.db->QueryRow(ctx, "SELECT id FROM series WHERE agent_id=? AND monitor_id=? AND kind=? AND target=? AND config_serial=?",
                             {kAgent, m.MonitorID, m.Kind, m.Target, m.ConfigSerial}).Scan(id), "series id");
    ids.push_back(id);
  }
  for (int m = 0; m < kMonitors; ++m) {
    int64_t id = 0;
    // Aborts if Ingest did not create a probe.round.ok series for this monitor.
    must(!rig.t.db->QueryRow(ctx, "SELECT id FROM series WHERE monitor_id=? AND kind='probe.round.ok'",
                             {"probe_" + std::to_string(m)}).Scan(id), "round series id");
    for (int r = 0; r < kRounds; ++r) ids.push_back(id);
  }
  // A connection of its own to the same file, set up as the store sets up its writer.
  sqlite3* h = nullptr;
  must(sqlite3_open((rig.t.dir + "/quorvin.db").c_str(), &h) == SQLITE_OK, "open plain");
  for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA cache_size = -65536",
                             "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                             "PRAGMA mmap_size = 268435456", "PRAGMA synchronous = NORMAL",
                             "PRAGMA temp_store = MEMORY", "PRAGMA wal_autocheckpoint = 8192"})
    must(sqlite3_exec(h, pragma, nullptr, nullptr, nullptr) == SQLITE_OK, pragma);
  sqlite3_stmt* ins = nullptr;
  // Prepared once and reused for every row; duplicates of an existing row are ignored rather than
  // failing.
  must(sqlite3_prepare_v2(h, "INSERT INTO samples(series_id, ts, value) VALUES(?, ?, ?) ON CONFLICT DO NOTHING", -1,
                          &ins, nullptr) == SQLITE_OK, "prepare");
  int64_t packets = 0;
  double secs = 0;
  for (auto _ : state) {
    // Advanced before the first timed packet, so the plain rows start 150 s after the setup
    // ingest's rows and never collide with them.
    base += kRounds * kStep;
    auto start = std::chrono::steady_clock::now();
    must(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    for (int i = 0; i < kRows; ++i) {
      // Metric rows keep their round offset: Metrics[i].TS minus Metrics[0].TS is r × 30.
      // Availability row i maps to round (i − 500) % 5, e.g. i = 507 is monitor 1, round 2, at
      // base + 60.
      int64_t ts = i < kMetrics ? p.Metrics[i].TS.UnixSec() - p.Metrics[0].TS.UnixSec() + base
                                : base + ((i - kMetrics) % kRounds) * kStep;
      sqlite3_bind_int64(ins, 1, ids[i]);
      sqlite3_bind_int64(ins, 2, ts);
      sqlite3_bind_double(ins, 3, i < kMetrics ? p.Metrics[i].Value : 1.0);
      must(sqlite3_step(ins) == SQLITE_DONE, "step");
      // Reset makes the statement reusable; the next row's binds overwrite all three parameters.
      sqlite3_reset(ins);
    }
    // One transaction per packet, as Ingest commits each packet in one call.
    must(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++packets;
  }
  sqlite3_finalize(ins);
  sqlite3_close(h);
  // Same formula as the ingest rate, over the same 700 rows per packet.
  g_plainRate = static_cast<double>(packets * kRows) / secs;
  state.counters["samples/s"] = g_plainRate;
}

// Reads rates set by the two benchmarks before it; run on its own it reports zeros.
void BM_IngestRatio(benchmark::State& state) {
  // The loop only satisfies the framework; the counters are computed once afterwards.
  for (auto _ : state) benchmark::DoNotOptimize(g_ingestRate);
  double ratio = g_plainRate > 0 ? g_ingestRate / g_plainRate : 0;
  state.counters["ingest_samples_per_s"] = g_ingestRate;
  state.counters["plain_samples_per_s"] = g_plainRate;
  state.counters["ratio"] = ratio;
  std::printf("ingest: Ingest %.0f samples/s, plain inserts %.0f samples/s, ratio %.3f (goal >= 0.5)\n",
              g_ingestRate, g_plainRate, ratio);
}

// At least three seconds each, so the rates average over many packets.
BENCHMARK(BM_Ingest)->Unit(benchmark::kMicrosecond)->MinTime(3);
BENCHMARK(BM_Plain)->Unit(benchmark::kMicrosecond)->MinTime(3);
// Registered last so that, in registration order, both rates are already set when it runs.
BENCHMARK(BM_IngestRatio)->Iterations(1);

}  // namespace
