// The probe runner's own overhead: 1,000 monitors whose runs do nothing, each cycle claiming every
// monitor, starting a task per run, and draining their results in the next collection. The
// cpu_us_per_run counter is the process CPU time of a cycle divided by its runs.
#include <time.h>

#include <benchmark/benchmark.h>

#include "agent/internal/collector/runner_internal.h"

namespace quorvin::agent::collector {
namespace {

using base::time::Second;

double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_RunnerCycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Time now = Time::Unix(1'700'000'000);
  probeRunner runner(Second * 10, NewProbeGate(16), [&] { return now; });
  std::vector<config::ProbeTarget> targets;
  for (int i = 0; i < n; ++i) {
    config::ProbeTarget t{.MonitorID = "mon_" + std::to_string(i), .Kind = "tcp",
                          .Target = "203.0.113." + std::to_string(i % 250) + ":443", .ConfigSerial = 1};
    t.Params.IntervalSeconds = 1;
    t.Params.TimeoutMs = 2000;
    targets.push_back(std::move(t));
  }
  runner.setTargets(targets);
  const runFunc noop = [](const Context&, const scheduledProbe& p) {
    RunOutput out;
    out.result.Metrics.push_back({.Kind = "probe.tcp.ok", .Value = 1, .MonitorID = p.Target.MonitorID});
    return out;
  };
  size_t delivered = 0;
  const double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) {
    collector::Result r = runner.collect(Context(), noop);
    runner.WaitIdle();
    delivered += r.Metrics.size();
    now = now.Add(Second);
  }
  const double cpu = ProcessCPUSeconds() - cpu0;
  const double runs = double(state.iterations()) * n;
  state.counters["cpu_us_per_run"] = cpu / runs * 1e6;
  state.counters["delivered"] = double(delivered);
  state.SetItemsProcessed(static_cast<int64_t>(runs));
}
BENCHMARK(BM_RunnerCycle)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Claiming alone (the schedule state's part of a cycle), without tasks.
void BM_Claim(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  schedState s(Second * 10);
  std::vector<config::ProbeTarget> targets;
  for (int i = 0; i < n; ++i)
    targets.push_back({.MonitorID = "mon_" + std::to_string(i), .Kind = "icmp", .Target = "203.0.113.1",
                       .ConfigSerial = 1});
  s.set(targets);
  Time now = Time::Unix(1'700'000'000);
  for (auto _ : state) {
    std::vector<scheduledProbe> claimed = s.claim(now);
    for (const scheduledProbe& p : claimed) s.finish(true, p);
    benchmark::DoNotOptimize(claimed);
    now = now.Add(Second * 10);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Claim)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvin::agent::collector
