// The agent's machine facts: one host-metrics collection with every family (goal: at most 1 ms of
// CPU), and one host snapshot of this machine with every scope but the processor sample (whose
// 300 ms pause is not work) next to `ps -eo ...` plus `ss -tunap` listing the same (goal: no slower).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "agent/internal/collector/hostmetrics.h"
#include "agent/internal/hostsnap/hostsnap.h"

namespace {

namespace collector = quorvin::agent::collector;
namespace hostsnap = quorvin::agent::hostsnap;
using quorvin::base::Context;

void BM_HostCollection(benchmark::State& state) {
  collector::HostMetricsCollector c(true, true, true, true, true, true, true);
  for (auto _ : state) {
    auto r = c.Collect(Context::Background());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HostCollection)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  quorvin::protocol::permission::Set scopes;
  for (const char* id : {"host.process.basic.read", "host.process.owner.read", "host.process.io.read",
                         "host.connection.summary.read", "host.connection.local.read", "host.connection.remote.read",
                         "host.connection.owner.read"})
    scopes.Add(id);
  hostsnap::SystemFacts facts;
  for (auto _ : state) {
    auto s = hostsnap::Collect(Context::Background(), "bench", scopes, facts);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Snapshot)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PsPlusSs(benchmark::State& state) {
  for (auto _ : state) {
    int rc = std::system("ps -eo pid,user,stat,comm,rss,vsz,etimes >/dev/null && ss -tunap >/dev/null");
    if (rc != 0) {
      state.SkipWithError("ps or ss failed");
      break;
    }
  }
}
BENCHMARK(BM_PsPlusSs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
