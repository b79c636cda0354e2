// ICMP echo round-trip time to 127.0.0.1 through the platform, next to fping's in the same run
// (fping_median_ms; absent when fping is not installed), and the CPU time of one ICMP cycle of
// five echoes (cpu_us_per_cycle, pauses skipped). Counters: median_ms of our echoes.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/internal/collector/icmp_internal.h"
#include "agent/internal/platform/platform.h"

namespace quorvin::agent::collector {
namespace {

using base::time::Second;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// fping's per-echo times in ms; empty when it cannot run.
std::vector<double> fpingTimes(int count) {
  std::vector<double> out;
  std::string cmd = "fping -C " + std::to_string(count) + " -q -p 10 127.0.0.1 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  std::string text;
  while (size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  pclose(f);
  auto colon = text.find(':');
  if (colon == std::string::npos) return out;
  std::istringstream in(text.substr(colon + 1));
  std::string w;
  while (in >> w)
    if (w != "-") out.push_back(std::stod(w));
  return out;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_PingLoopback(benchmark::State& state) {
  auto p = platform::NewLinux();
  std::vector<double> ours;
  for (auto _ : state) {
    auto r = p->Ping(Context(), "127.0.0.1", {.Timeout = Second});
    if (!r || !r->Received) {
      state.SkipWithError("no echo from 127.0.0.1");
      return;
    }
    ours.push_back(r->RTT.Milliseconds() + double(r->RTT.count() % 1000) / 1e6);
  }
  state.counters["median_ms"] = median(ours);
  std::vector<double> theirs = fpingTimes(200);
  if (!theirs.empty()) state.counters["fping_median_ms"] = median(theirs);
}
BENCHMARK(BM_PingLoopback)->Iterations(2000);

void BM_ICMPCycle(benchmark::State& state) {
  auto p = platform::NewLinux();
  ProbeGate gate(16);
  pingTime t{{}, [](const Context&, Duration) { return true; }};
  config::ProbeParams params;  // 5 echoes
  const double cpu0 = cpuSeconds();
  int64_t cycles = 0;
  for (auto _ : state) {
    pingCycleStats s = pingLoop(Context(), base::time::Now().Add(Second), gate, pingCycle(*p, "127.0.0.1", params),
                                params, t);
    benchmark::DoNotOptimize(s);
    ++cycles;
  }
  state.counters["cpu_us_per_cycle"] = (cpuSeconds() - cpu0) * 1e6 / double(std::max<int64_t>(cycles, 1));
}
BENCHMARK(BM_ICMPCycle);

}  // namespace
}  // namespace quorvin::agent::collector
