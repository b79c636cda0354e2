// Footprint of a running agent: the threads and resident memory of this process while the agent
// runtime runs one server with 20 ICMP monitors to 127.0.0.1 every 2 s (the worker applies the
// monitors as a push would, then waits; no session). Counters: threads and rss_mb, the largest
// seen over 20 s of running, and baseline_threads/baseline_rss_mb before Run started.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/agentrt/run_internal.h"

namespace quorvin::agent::agentrt {
namespace {

// Threads and VmRSS (kB) of this process.
std::pair<int64_t, int64_t> footprint() {
  std::ifstream in("/proc/self/status");
  std::string line;
  int64_t threads = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stoll(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stoll(line.substr(6));
  }
  return {threads, rss};
}

void BM_AgentFootprint(benchmark::State& state) {
  char tmpl[] = "/tmp/agent-footprint-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (auto _ : state) {
    auto before = footprint();
    Config cfg;
    cfg.DataDir = dir;
    cfg.Policy = protocol::permission::FullAccess();
    cfg.Servers.push_back(ServerConfig{.Name = "local", .URL = "http://127.0.0.1:1"});
    runSeams seams;
    seams.worker = [](const Context& ctx, serverRuntime& rt, const identity::Credential&, const runEnv&) {
      std::vector<config::ProbeTarget> targets;
      for (int i = 0; i < 20; i++) {
        config::ProbeTarget t;
        t.MonitorID = "probe_" + std::to_string(i);
        t.Kind = "icmp";
        t.Target = "127.0.0.1";
        t.Params.IntervalSeconds = 2;
        t.Params.PacketCount = 3;
        t.ConfigSerial = 1;
        targets.push_back(t);
      }
      auto applied = rt.tracker->ApplyDesired(1, targets);
      for (const auto& set : rt.configurables) set(applied.first);
      (void)ctx.Sleep(Duration(INT64_MAX));
      return Error();
    };
    base::context::CancelGuard scope = base::context::WithCancel(Context());
    std::thread run([&] { (void)runWith(scope.ctx, cfg, seams); });
    int64_t threads = 0, rss = 0;
    for (int i = 0; i < 20; i++) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto [t, r] = footprint();
      threads = std::max(threads, t);
      rss = std::max(rss, r);
    }
    scope.cancel();
    run.join();
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["rss_mb"] = static_cast<double>(rss) / 1024;
    state.counters["baseline_threads"] = static_cast<double>(before.first);
    state.counters["baseline_rss_mb"] = static_cast<double>(before.second) / 1024;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AgentFootprint)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvin::agent::agentrt
