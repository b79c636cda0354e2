// CPU of the agent process per HTTPS probe run against nginx on 127.0.0.1, over HTTP/2 (nginx's
// http2 on TLS) and over HTTP/1.1 (a server block without it), with the probe's pooled client:
// one monitor at a time, and eight monitors at once (one shared HTTP/2 connection against a
// keep-alive connection each). The counter cpu_us_per_run is the process's CPU time (every
// thread) divided by the runs; nginx's own CPU is not counted. Needs nginx and openssl.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/internal/collector/http.h"
#include "agent/internal/netio/testing.h"

extern char** environ;

namespace quorvin::agent {
namespace {

namespace config = protocol::config;

double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// nginx with an h2 server block and an HTTP/1.1-only one, both answering "ok" on TLS.
struct Nginx {
  std::string dir, ca;
  uint16_t h2 = netio::testing::UnusedPort(), h1 = netio::testing::UnusedPort();
  pid_t pid = 0;

  Nginx() {
    dir = (std::filesystem::temp_directory_path() / "quorvin-h2benchXXXXXX").string();
    if (!::mkdtemp(dir.data())) return;
    const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                            "-subj /CN=bench.test -addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " +
                            dir + "/cert.pem >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    std::ifstream pem(dir + "/cert.pem");
    std::stringstream s;
    s << pem.rdbuf();
    ca = s.str();
    auto server = [&](uint16_t port, const char* listen) {
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " " + listen + ";\n    ssl_certificate " + dir +
             "/cert.pem;\n    ssl_certificate_key " + dir + "/key.pem;\n    location / { return 200 \"ok\\n\"; }\n  }\n";
    };
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
        << "/nginx.err;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  client_body_temp_path " << dir
        << ";\n  proxy_temp_path " << dir << ";\n  fastcgi_temp_path " << dir << ";\n  uwsgi_temp_path " << dir
        << ";\n  scgi_temp_path " << dir << ";\n  keepalive_timeout 120s;\n  keepalive_requests 1000000;\n"
        << server(h2, "ssl http2") << server(h1, "ssl") << "}\n";
    std::string exe = "/usr/sbin/nginx", p = "-p", c = "-c", conf = dir + "/nginx.conf";
    char* argv[] = {exe.data(), p.data(), dir.data(), c.data(), conf.data(), nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) pid = 0;
    for (int i = 0; i < 100 && pid > 0; ++i) {
      if (netio::Dial(base::Context(), "tcp", std::vector{netio::testing::Loopback(h1)})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

Nginx& peer() {
  static Nginx n;
  return n;
}

void httpsProbe(benchmark::State& st, bool h2) {
  static std::unique_ptr<collector::HTTPCollector> c;
  static double cpu0 = 0;
  Nginx& n = peer();
  if (st.thread_index() == 0) {
    if (n.pid <= 0 || n.ca.empty()) {
      st.SkipWithError("needs nginx and openssl");
    }
    auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
    c = std::make_unique<collector::HTTPCollector>(guard, nullptr, nullptr, true, n.ca);
  }
  config::ProbeTarget m{.MonitorID = "m" + std::to_string(st.thread_index()), .Kind = "http",
                        .Target = "https://127.0.0.1:" + std::to_string(h2 ? n.h2 : n.h1) + "/", .ConfigSerial = 1};
  const collector::scheduledProbe run{.Target = m, .Key = m.MonitorID,
                                      .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
  bool first = true;
  for (auto _ : st) {
    if (first) {  // the connection is made outside the measured runs, as a monitor's later runs find it
      first = false;
      st.PauseTiming();
      benchmark::DoNotOptimize(c->runTarget(base::Context(), run));
      if (st.thread_index() == 0) cpu0 = processCPUSeconds();
      st.ResumeTiming();
    }
    collector::RunOutput out = c->runTarget(base::Context(), run);
    if (out.result.Metrics.size() < 3 || out.result.Metrics[2].Value != 1) st.SkipWithError("probe run failed");
  }
  if (st.thread_index() == 0) {
    const double runs = static_cast<double>(st.iterations()) * st.threads();
    st.counters["cpu_us_per_run"] = (processCPUSeconds() - cpu0) * 1e6 / runs;
  }
}

void BM_HTTPSProbeH2(benchmark::State& st) { httpsProbe(st, true); }
void BM_HTTPSProbeH1(benchmark::State& st) { httpsProbe(st, false); }
BENCHMARK(BM_HTTPSProbeH2)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_HTTPSProbeH1)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
}  // namespace quorvin::agent

BENCHMARK_MAIN();
