// The embedded server's start and idle cost. BM_ColdStart measures Start to the first 200 from
// /api/v1/healthz on a fresh data directory and on one that already holds a database (goal: at
// most 1 s each). BM_Idle starts a server, lets it sit for 60 s with its periodic jobs running
// and reports the process's resident memory and the processor time it used over that minute as
// a share of one core (goal: at most 0.5 %).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "base/log/log.h"
#include "server/server.h"
#include "server/testing_http.h"

namespace {

namespace server = quorvin::server;
namespace fs = std::filesystem;
using quorvin::base::Context;

std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quorvin-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

server::Config config(const std::string& dir) {
  server::Config c;
  c.Addr = "127.0.0.1:0";
  c.DBPath = dir + "/quorvin.db";
  c.AdminUser = "admin";
  c.AdminPass = "bench-password-123";
  c.MaxAgents = 50;
  c.Desktop = server::DesktopConfig{};
  return c;
}

// Start, then poll /healthz until it answers 200; the seconds from Start to that answer.
double startToHealthy(const server::Config& cfg, std::unique_ptr<server::Server>& out) {
  auto t0 = std::chrono::steady_clock::now();
  auto s = server::Start(Context(), cfg);
  if (!s) {
    std::fprintf(stderr, "start: %s\n", s.error().text().c_str());
    std::abort();
  }
  std::string hp = (*s)->BaseURL().substr(7);
  while (server::testhttp::Do(hp, "GET", "/api/v1/healthz").status != 200) {
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out = std::move(*s);
  return secs;
}

void BM_ColdStart(benchmark::State& state) {
  const bool existing = state.range(0) == 1;
  ::setenv("QUORVIN_UPDATE_BASE_URL", "off", 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = tempDir();
    if (existing) {
      std::unique_ptr<server::Server> first;
      startToHealthy(config(dir), first);
      (void)first->Shutdown(Context());
    }
    state.ResumeTiming();
    std::unique_ptr<server::Server> s;
    double secs = startToHealthy(config(dir), s);
    state.SetIterationTime(secs);
    state.PauseTiming();
    (void)s->Shutdown(Context());
    s.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetLabel(existing ? "existing data directory" : "fresh data directory");
}
BENCHMARK(BM_ColdStart)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double rssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_Idle(benchmark::State& state) {
  ::setenv("QUORVIN_UPDATE_BASE_URL", "off", 1);
  const int seconds = std::getenv("QUORVIN_IDLE_SECONDS") ? std::atoi(std::getenv("QUORVIN_IDLE_SECONDS")) : 60;
  for (auto _ : state) {
    std::string dir = tempDir();
    std::unique_ptr<server::Server> s;
    startToHealthy(config(dir), s);
    // Past the jobs that run at once.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = rssMiB();
    (void)s->Shutdown(Context());
    s.reset();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
