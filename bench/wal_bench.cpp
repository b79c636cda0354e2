// The agent's outbox: Append of 10-metric groups from 4 threads (goal: at least 1 million rows/s,
// spills included), one spill of 20,000 rows with its two fsyncs (segment, then state) timed
// apart (goal: at most 100 ms on the CI disk), and a 500-row batch read back from disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/wal/store.h"

namespace {

namespace wal = quorvin::agent::wal;
using quorvin::base::time::Time;
using Clock = std::chrono::steady_clock;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wal-benchXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::unique_ptr<wal::Store> OpenStore(const std::string& dir, wal::Options opts = {}) {
  auto s = wal::Store::Open(dir + "/wal", {"local", "ext"}, true, {}, std::move(opts));
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
    std::abort();
  }
  return std::move(*s);
}

// A group as a probe round produces it: ten metrics with labels and a monitor.
wal::Records Group(int64_t i) {
  wal::Records r;
  r.Metrics.reserve(10);
  for (int k = 0; k < 10; ++k)
    r.Metrics.push_back({.TS = Time::Unix(1765000000 + i, 123456789),
                         .Kind = "probe.icmp.rtt_ms",
                         .Target = "192.0.2.1",
                         .Value = 12.5 + k,
                         .Unit = "ms",
                         .Labels = {{"resolver", "192.0.2.53:53"}},
                         .MonitorID = "probe_3f2c0d6e-1b7a-4c55-9d1e-0a8b7c6d5e4f",
                         .ConfigSerial = 7});
  return r;
}

TempDir* g_appendDir = nullptr;
std::unique_ptr<wal::Store> g_appendStore;

void BM_Append4Threads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_appendDir = new TempDir();
    g_appendStore = OpenStore(g_appendDir->path);
  }
  const std::string server = state.thread_index() % 2 ? "ext" : "local";
  // The groups are built outside the timed part, as a producer builds them before appending.
  std::vector<wal::Records> ready;
  size_t next = 0;
  for (auto _ : state) {
    if (next == ready.size()) {
      state.PauseTiming();
      ready.assign(256, Group(state.thread_index()));
      next = 0;
      state.ResumeTiming();
    }
    auto r = g_appendStore->Append(server, std::move(ready[next++]));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 10);
  if (state.thread_index() == 0) {
    g_appendStore.reset();
    delete g_appendDir;
  }
}
BENCHMARK(BM_Append4Threads)->Threads(4)->UseRealTime();

void BM_Spill20000(benchmark::State& state) {
  TempDir dir;
  std::vector<double> fsync_ms;
  wal::Options opts;
  opts.files.fsync = [&](int fd, const std::string& path) {
    auto t0 = Clock::now();
    auto err = wal::RealFsync(fd, path);
    fsync_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return err;
  };
  auto s = OpenStore(dir.path, opts);
  double seg_ms = 0, state_ms = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < 1999; ++i) (void)s->Append(i % 2 ? "ext" : "local", Group(i));
    fsync_ms.clear();
    state.ResumeTiming();
    (void)s->Append("local", Group(1999));  // the 20,000th row spills
    state.PauseTiming();
    if (fsync_ms.size() != 2) std::abort();
    seg_ms += fsync_ms[0];
    state_ms += fsync_ms[1];
    ++runs;
    // Acknowledge everything so the next run starts from an empty outbox.
    for (const char* name : {"local", "ext"})
      for (;;) {
        auto b = s->NextBatch(name, 100000);
        if (!b || !*b) break;
        (void)s->FastForward(0);
        (void)s->Ack(name, (*b)->Seq);
      }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 20000);
  state.counters["segment_fsync_ms"] = seg_ms / runs;
  state.counters["state_fsync_ms"] = state_ms / runs;
}
BENCHMARK(BM_Spill20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_NextBatchFromDisk500(benchmark::State& state) {
  TempDir dir;
  {
    auto s = OpenStore(dir.path);
    for (int64_t i = 0; i < 2000; ++i) (void)s->Append("local", Group(i));
    (void)s->Flush();
  }
  auto s = OpenStore(dir.path);
  // The first batch of a fresh outbox is the empty one that takes over the server's watermark.
  auto first = s->NextBatch("local", 500);
  (void)s->FastForward(0);
  (void)s->Ack("local", (*first)->Seq);
  for (auto _ : state) {
    auto b = s->NextBatch("local", 500);  // the claimed batch, read again from its segment
    if (!b || !*b || (*b)->Records.Metrics.size() != 500) std::abort();
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_NextBatchFromDisk500)->Unit(benchmark::kMicrosecond);

}  // namespace
