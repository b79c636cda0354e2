// The console's two status views over a grown site: 1,000 monitors in 50 groups of 20, each group
// run by one of 50 agents (1,000 monitor-agent pairs), rounds every 5 minutes for a week (raw
// samples for the raw tier's 2 days, minute and hour rollups of the round results for the whole
// week), a reported status and a detector streak for every pair, and a firing fault and a
// fluctuation on every tenth. BM_SiteStatuses times the target status view with the metric store's 24-hour
// availability (goal: p99 <= 10 ms), BM_SiteStatusesNoMetrics the same without it, and
// BM_SiteAvailability24h the metric store's part alone, BM_SiteAgentStatuses the agent status
// view; each reports the median and p99 of a call.
// QUORVIN_BENCH_KEEP=1 keeps the database file (its path is printed) for EXPLAIN QUERY PLAN.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/time/time.h"
#include "server-core/agentstatus/service.h"
#include "server-core/metrics/store.h"
#include "server-core/settings/service.h"
#include "server-core/store/db.h"
#include "server-core/targetstatus/service.h"

namespace {

namespace store = quorvin::servercore::store;
namespace metrics = quorvin::servercore::metrics;
namespace qtime = quorvin::base::time;
using quorvin::base::Context;

constexpr int kAgents = 50;
constexpr int kPerAgent = 20;
constexpr int64_t kStep = 300;            // seconds between rounds
constexpr int64_t kWeek = 7 * 86400;
constexpr int64_t kRawSpan = 2 * 86400;   // the raw tier's retention
const int64_t kNow = 1'780'000'000;

void Must(const quorvin::base::Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
    std::abort();
  }
}

struct Site {
  std::string dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<metrics::Store> metrics;
  std::unique_ptr<quorvin::servercore::settings::Service> settings;

  Site() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "statusview-benchXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto r = store::Open(dir + "/quorvin.db");
    if (!r) Must(r.error(), "open");
    db = std::move(*r);
    Fill();
    metrics = std::make_unique<metrics::Store>(db.get(), [] { return qtime::Time::Unix(kNow); });
    settings = std::make_unique<quorvin::servercore::settings::Service>(db.get());
  }
  ~Site() {
    (void)db->Close();
    if (getenv("QUORVIN_BENCH_KEEP")) {
      std::fprintf(stderr, "kept %s/quorvin.db\n", dir.c_str());
      return;
    }
    std::filesystem::remove_all(dir);
  }

  void Exec(store::Querier& q, const std::string& sql, std::initializer_list<store::Arg> args = {}) {
    auto r = q.Exec(Context(), sql, args);
    if (!r) Must(r.error(), sql.c_str());
  }

  // Generated in SQL: counters from recursive CTEs, so the week of rows is written in seconds.
  void Fill() {
    Context ctx;
    auto tx = db->Begin(ctx);
    if (!tx) Must(tx.error(), "begin");
    store::Tx& t = *tx;
    qtime::Time now = qtime::Time::Unix(kNow);
    Exec(t, "INSERT INTO sites (id, name) VALUES ('s1', 'Home')");
    const std::string agents =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kAgents - 1) + ") ";
    const std::string monitors =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kAgents * kPerAgent - 1) + ") ";
    Exec(t, agents + "INSERT INTO agents (id, site_id, public_key, token_hash, hostname, status, "
                     "first_connected_at, created_at) SELECT printf('agent_%03d', i), 's1', x'00', "
                     "printf('h%d', i), printf('host-%03d', i), 'online', ?, ? FROM n",
         {now, now});
    Exec(t, agents + "INSERT INTO agent_groups (id, site_id, name) "
                     "SELECT printf('ag_%03d', i), 's1', printf('Agents %03d', i) FROM n");
    Exec(t, agents + "INSERT INTO agent_group_members (group_id, agent_id) "
                     "SELECT printf('ag_%03d', i), printf('agent_%03d', i) FROM n");
    Exec(t, agents + "INSERT INTO monitor_groups (id, site_id, name, is_default, all_agents) "
                     "SELECT printf('mg_%03d', i), 's1', printf('Group %03d', i), i = 0, 0 FROM n");
    Exec(t, agents + "INSERT INTO monitor_group_agent_groups (monitor_group_id, agent_group_id) "
                     "SELECT printf('mg_%03d', i), printf('ag_%03d', i) FROM n");
    Exec(t, monitors + "INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name, "
                       "params, config_serial) SELECT printf('mon_%04d', i), 's1', "
                       "printf('mg_%03d', i / " + std::to_string(kPerAgent) + "), 'icmp', "
                       "printf('10.0.%d.%d', i / 250, i % 250), printf('Monitor %04d', i), "
                       "'{\"interval_seconds\":300,\"packet_count\":5}', 1 FROM n");
    // One pair per monitor: the monitor's group's agent.
    const std::string pair = "printf('agent_%03d', i / " + std::to_string(kPerAgent) + ")";
    Exec(t, monitors + "INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, "
                       "updated_at, target_config_serial, effective_interval_seconds, "
                       "cycle_deadline_ms) SELECT " + pair + ", printf('mon_%04d', i), 'active', "
                       "1, ?, 1, 300, 5000 FROM n",
         {now});
    for (const char* kind : {"probe.icmp.loss_pct", "probe.icmp.sent", "probe.round.ok",
                             "probe.icmp.rtt_ms"}) {
      Exec(t, monitors + "INSERT INTO series (agent_id, site_id, monitor_id, kind, unit, "
                         "config_serial) SELECT " + pair + ", 's1', printf('mon_%04d', i), ?, '', "
                         "1 FROM n",
           {kind});
    }
    // Raw rounds of the last two days for every series; minute rollups of the round results
    // for the whole week before the rollup cursor.
    int64_t rawFrom = kNow - kRawSpan;
    int64_t cursor = kNow - 600;
    Exec(t, "WITH RECURSIVE r(ts) AS (SELECT ? UNION ALL SELECT ts + ? FROM r WHERE ts + ? <= ?) "
            "INSERT INTO samples (series_id, ts, value) SELECT s.id, r.ts, CASE s.kind "
            "WHEN 'probe.icmp.sent' THEN 5 WHEN 'probe.round.ok' THEN (r.ts / 300 + s.id) % 50 <> 0 "
            "WHEN 'probe.icmp.rtt_ms' THEN 12.5 ELSE ((r.ts / 300 + s.id) % 50 = 0) * 100 END "
            "FROM series s, r",
         {rawFrom, kStep, kStep, kNow});
    Exec(t, "WITH RECURSIVE r(ts) AS (SELECT ? UNION ALL SELECT ts + ? FROM r WHERE ts + ? < ?) "
            "INSERT INTO rollup_1m (series_id, ts, cnt, total, vmin, vmax) SELECT s.id, r.ts, 1, "
            "(r.ts / 300 + s.id) % 50 <> 0, 0, 1 FROM series s, r WHERE s.kind = 'probe.round.ok'",
         {kNow - kWeek, kStep, kStep, cursor});
    Exec(t, "INSERT INTO rollup_state (resolution, series_id, last_ts) SELECT '1m', id, ? "
            "FROM series WHERE kind = 'probe.round.ok'",
         {cursor});
    // Hour rollups of those minutes, as the rollup worker leaves them: every hour the minute
    // cursor has passed, with the hour cursor on the last whole hour.
    const int64_t hourCursor = cursor / 3600 * 3600;
    Exec(t, "INSERT INTO rollup_1h (series_id, ts, cnt, total, vmin, vmax) SELECT series_id, "
            "ts / 3600 * 3600, SUM(cnt), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1m WHERE ts < ? "
            "GROUP BY series_id, ts / 3600",
         {hourCursor});
    Exec(t, "INSERT INTO rollup_state (resolution, series_id, last_ts) SELECT '1h', id, ? "
            "FROM series WHERE kind = 'probe.round.ok'",
         {hourCursor});
    // Streaks on every pair; a firing fault and a fluctuation on every tenth.
    Exec(t, monitors + "INSERT INTO detector_state (target_id, agent_id, fail_rounds, "
                       "first_fail_ts, updated_at) SELECT printf('mon_%04d', i), " + pair +
                       ", i % 3, ?, ? FROM n",
         {kNow - 600, now});
    Exec(t, monitors + "INSERT INTO incidents (id, site_id, group_id, open_key, opened_at, "
                       "attribution, attribution_evidence) SELECT printf('inc_%04d', i), 's1', "
                       "printf('mg_%03d', i / " + std::to_string(kPerAgent) + "), "
                       "printf('sig:%d', i), ?, 'router', '[{\"kind\":\"gateway_down\"}]' FROM n "
                       "WHERE i % 10 = 0",
         {now});
    Exec(t, monitors + "INSERT INTO fault_signals (id, site_id, agent_id, target_id, "
                       "detector_key, probe_kind, target_name, target_addr, agent_name, "
                       "severity, state, observed_at, confirmed_at, incident_id) SELECT "
                       "printf('sig_%04d', i), 's1', " + pair + ", printf('mon_%04d', i), "
                       "'availability', 'icmp', printf('Monitor %04d', i), '10.0.0.1', 'host', "
                       "'error', 'firing', ?, ?, printf('inc_%04d', i) FROM n WHERE i % 10 = 0",
         {now, now});
    Exec(t, monitors + "INSERT INTO fluctuations (id, site_id, agent_id, target_id, fail_rounds, "
                       "fail_threshold, started_at, ended_at) SELECT printf('fl_%04d', i), 's1', " +
                       pair + ", printf('mon_%04d', i), 1, 3, ?, ? FROM n WHERE i % 10 = 5",
         {qtime::Time::Unix(kNow - 3600), qtime::Time::Unix(kNow - 3300)});
    Must(t.Commit(), "commit");
    Exec(*db, "ANALYZE");
  }
};

Site& TheSite() {
  static Site site;  // shared by the benchmarks, removed at exit
  return site;
}

// Runs f once per iteration and reports the median and p99 of a call in milliseconds.
template <class F>
void Timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_SiteStatuses(benchmark::State& state) {
  Site& s = TheSite();
  quorvin::servercore::targetstatus::Service svc(s.db.get(), s.metrics.get(),
                                                 [] { return qtime::Time::Unix(kNow); });
  Timed(state, [&] {
    auto r = svc.SiteStatuses(Context(), "s1");
    if (!r || r->Targets.size() != kAgents * kPerAgent) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteStatuses)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_SiteStatusesNoMetrics(benchmark::State& state) {
  Site& s = TheSite();
  quorvin::servercore::targetstatus::Service svc(s.db.get(), nullptr,
                                                 [] { return qtime::Time::Unix(kNow); });
  Timed(state, [&] {
    auto r = svc.SiteStatuses(Context(), "s1");
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteStatusesNoMetrics)->Unit(benchmark::kMillisecond)->Iterations(200);

// The metric store's part of BM_SiteStatuses alone.
void BM_SiteAvailability24h(benchmark::State& state) {
  Site& s = TheSite();
  Timed(state, [&] {
    auto r = s.metrics->AvailabilityForSiteWithAgents(Context(), "s1", kNow - 86400, kNow);
    if (!r || r->byMonitor.size() != kAgents * kPerAgent) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteAvailability24h)->Unit(benchmark::kMillisecond)->Iterations(200);

struct StoreSource final : quorvin::servercore::agentstatus::MetricsSource {
  metrics::Store* store;
  explicit StoreSource(metrics::Store* s) : store(s) {}
  quorvin::base::Result<std::vector<metrics::Point>> LatestSnapshot(const Context& ctx,
                                                                    std::string_view agent,
                                                                    int64_t since) override {
    return store->LatestSnapshot(ctx, agent, since);
  }
};

void BM_SiteAgentStatuses(benchmark::State& state) {
  Site& s = TheSite();
  StoreSource source(s.metrics.get());
  quorvin::servercore::agentstatus::Service svc(s.db.get(), &source, s.settings.get(),
                                                [] { return qtime::Time::Unix(kNow); });
  Timed(state, [&] {
    auto r = svc.SiteAgentStatuses(Context(), "s1");
    if (!r || r->Agents.size() != kAgents) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteAgentStatuses)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
