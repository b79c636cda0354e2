// The console's two status views over a grown site of 100, 1,000 or 3,000 monitors (the argument)
// in groups of 20, each group run by an agent of its own (one monitor-agent pair per monitor),
// rounds every 5 minutes for a week (raw samples for the raw tier's 2 days, minute and hour
// rollups of the round results for the whole week), a reported status and a detector streak for
// every pair, and a firing fault and a fluctuation on every tenth. BM_SiteStatuses times the
// target status view with the metric store's 24-hour availability (goal: p99 <= 10 ms at 1,000,
// growing no faster than the site), BM_SiteStatusesJSON the same with its JSON as the API sends
// it, BM_SiteStatusesNoMetrics the same without the metric store (newest samples from the tables),
// BM_SiteRecentAvailability the metric store's part alone (the running hourly totals the view
// reads), BM_SiteAvailability24h the exact 24-hour window over the rollups and samples that the
// API's availability endpoints read, and BM_SiteAgentStatuses the agent status view; each reports
// the median and p99 of a call.
// QUORVIN_BENCH_KEEP=1 keeps the database file (its path is printed) for EXPLAIN QUERY PLAN.
// QUORVIN_BENCH_SITES=<dir> keeps each size's site in <dir>/site-<monitors>.db and reads it from
// there on later runs without filling it again, so that builds can be compared on the same files
// in quick turns.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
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
#include "statusview_site.h"

namespace {

namespace store = quorvin::servercore::store;
namespace metrics = quorvin::servercore::metrics;
namespace qtime = quorvin::base::time;
using quorvin::base::Context;

using statusview::kPerAgent;
using statusview::Must;
const int64_t kNow = 1'780'000'000;

struct Site {
  const int kAgents;  // one per group of kPerAgent monitors
  std::string dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<metrics::Store> metrics;
  std::unique_ptr<quorvin::servercore::settings::Service> settings;

  explicit Site(int monitors) : kAgents(monitors / kPerAgent) {
    std::string file;
    bool filled = false;
    if (const char* kept = getenv("QUORVIN_BENCH_SITES")) {
      file = std::string(kept) + "/site-" + std::to_string(monitors) + ".db";
      filled = std::filesystem::exists(file);
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "statusview-benchXXXXXX").string();
      if (!::mkdtemp(tmpl.data())) std::abort();
      dir = tmpl;
      file = dir + "/quorvin.db";
    }
    auto r = store::Open(file);
    if (!r) Must(r.error(), "open");
    db = std::move(*r);
    if (!filled) Fill();
    metrics = std::make_unique<metrics::Store>(db.get(), [] { return qtime::Time::Unix(kNow); });
    settings = std::make_unique<quorvin::servercore::settings::Service>(db.get());
  }
  ~Site() {
    (void)db->Close();
    if (dir.empty()) return;  // a kept site
    if (getenv("QUORVIN_BENCH_KEEP")) {
      std::fprintf(stderr, "kept %s/quorvin.db\n", dir.c_str());
      return;
    }
    std::filesystem::remove_all(dir);
  }

  void Fill() { statusview::FillSite(*db, "s1", kAgents * kPerAgent, kNow); }
};

// One site per size, shared by the benchmarks and removed at exit.
Site& TheSite(int monitors) {
  static std::map<int, std::unique_ptr<Site>> sites;
  std::unique_ptr<Site>& s = sites[monitors];
  if (!s) s = std::make_unique<Site>(monitors);
  return *s;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(200);
}

long minorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Runs f once per iteration and reports the median and p99 of a call in milliseconds, the
// fastest call, which other work on a loaded machine disturbs least, and the page faults of a
// call (memory that malloc gave back to the kernel and takes again).
template <class F>
void Timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  const long faults = minorFaults();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["min_ms"] = ms.front();
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["faults"] = double(minorFaults() - faults) / double(ms.size());
}

void BM_SiteStatuses(benchmark::State& state) {
  Site& s = TheSite(static_cast<int>(state.range(0)));
  quorvin::servercore::targetstatus::Service svc(s.db.get(), s.metrics.get(),
                                                 [] { return qtime::Time::Unix(kNow); });
  Timed(state, [&] {
    auto r = svc.SiteStatuses(Context(), "s1");
    if (!r || r->Targets.size() != static_cast<size_t>(state.range(0))) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteStatuses)->Apply(Sizes);

// The view and its JSON, as the API answers it.
void BM_SiteStatusesJSON(benchmark::State& state) {
  Site& s = TheSite(static_cast<int>(state.range(0)));
  quorvin::servercore::targetstatus::Service svc(s.db.get(), s.metrics.get(),
                                                 [] { return qtime::Time::Unix(kNow); });
  Timed(state, [&] {
    auto r = svc.SiteStatuses(Context(), "s1");
    if (!r) std::abort();
    auto body = quorvin::base::json::Marshal(*r);
    if (!body) std::abort();
    benchmark::DoNotOptimize(body);
  });
}
BENCHMARK(BM_SiteStatusesJSON)->Apply(Sizes);

void BM_SiteStatusesNoMetrics(benchmark::State& state) {
  Site& s = TheSite(static_cast<int>(state.range(0)));
  quorvin::servercore::targetstatus::Service svc(s.db.get(), nullptr,
                                                 [] { return qtime::Time::Unix(kNow); });
  Timed(state, [&] {
    auto r = svc.SiteStatuses(Context(), "s1");
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteStatusesNoMetrics)->Apply(Sizes);

// The metric store's part of BM_SiteStatuses alone.
void BM_SiteAvailability24h(benchmark::State& state) {
  Site& s = TheSite(static_cast<int>(state.range(0)));
  Timed(state, [&] {
    auto r = s.metrics->AvailabilityForSiteWithAgents(Context(), "s1", kNow - 86400, kNow);
    if (!r || r->byMonitor.size() != static_cast<size_t>(state.range(0))) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteAvailability24h)->Apply(Sizes);

// The same from the running per-hour totals, as the target status view reads it.
void BM_SiteRecentAvailability(benchmark::State& state) {
  Site& s = TheSite(static_cast<int>(state.range(0)));
  Timed(state, [&] {
    auto tx = s.db->Read().Begin(Context());
    if (!tx) std::abort();
    auto r = s.metrics->RecentAvailability(Context(), *tx, "s1", kNow, 24);
    if (!r || r->byMonitor.size() != static_cast<size_t>(state.range(0))) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteRecentAvailability)->Apply(Sizes);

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
  Site& s = TheSite(static_cast<int>(state.range(0)));
  StoreSource source(s.metrics.get());
  quorvin::servercore::agentstatus::Service svc(s.db.get(), &source, s.settings.get(),
                                                [] { return qtime::Time::Unix(kNow); });
  Timed(state, [&] {
    auto r = svc.SiteAgentStatuses(Context(), "s1");
    if (!r || r->Agents.size() != static_cast<size_t>(s.kAgents)) std::abort();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SiteAgentStatuses)->Apply(Sizes);

}  // namespace
