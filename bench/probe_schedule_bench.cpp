// Whether probes keep their schedule under load: the agent's real probe collectors (public ping,
// TCP with TLS, HTTPS, DNS over UDP) against local peers (127.0.0.1 for ICMP, nginx for TCP+TLS
// and HTTPS, dnsmasq for DNS), an equal share of the monitors per kind, all at one interval,
// behind the process-wide gate of 16 slots, collected once a second as the agent's scheduler does.
// Reports runs configured, run and turned away, and the mean, p95 and largest gap between runs of
// one monitor, per kind. Goals: 20 monitors at 5 s for 10 minutes: nothing turned away, mean gap
// within 2 % of 5 s; 64 monitors: nothing turned away while the probes' own time fits the slots.
//
//   probe_schedule_bench [monitors=20] [seconds=600] [interval=5]
//
// Needs root (or ICMP datagram sockets), nginx and dnsmasq.
#include <fcntl.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/collector/dns.h"
#include "agent/internal/collector/http.h"
#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/collector/tcp.h"
#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_tls.h"
#include "agent/internal/platform/platform.h"

// Passed to posix_spawn so each peer inherits this process's environment.
extern char** environ;

namespace quorvin::agent {
namespace {

namespace config = protocol::config;
using base::Context;
using base::time::Second;
using base::time::Time;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "probe_schedule_bench: %s\n", why.c_str());
  std::exit(1);
}

// A peer program, killed when the bench ends.
struct Peer {
  // posix_spawn does not search PATH, so args[0] must be a full path; the child's stdout and
  // stderr both append to log, and the destructor sends SIGTERM and waits for the child to exit.
  pid_t pid = 0;
  Peer(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    // argv points into the strings of args, which outlives the posix_spawn call.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Peer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// Writes the certificate's private key unencrypted as PEM into a memory BIO; the bytes are copied
// into the string before BIO_free because p points into the BIO's own buffer.
std::string keyPem(const netio::testing::Cert& c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// CPU time of the whole process, all threads, in seconds.
double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One row of the report: name is the printed label, only metrics of kind runMetric count as a run,
// and runs keeps each monitor's run times.
struct Kind {
  const char* name;
  const char* runMetric;  // one per delivered run
  std::map<std::string, std::vector<Time>> runs;  // by monitor
};

}  // namespace
}  // namespace quorvin::agent

int main(int argc, char** argv) {
  using namespace quorvin::agent;
  namespace collector = quorvin::agent::collector;
  const int monitors = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  const int interval = argc > 3 ? std::atoi(argv[3]) : 5;
  // monitors ≥ 4 makes the i % 4 split below give every kind at least one monitor, and seconds ≥
  // interval allows at least one configured run.
  if (monitors < 4 || seconds < interval || interval < 1) die("usage: probe_schedule_bench [monitors] [seconds] [interval]");
  if (::access("/usr/sbin/nginx", X_OK) != 0) die("needs nginx");
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) die("needs dnsmasq");
  ::signal(SIGPIPE, SIG_IGN);

  std::string dir = (std::filesystem::temp_directory_path() / "quorvin-schedXXXXXX").string();
  if (!::mkdtemp(dir.data())) die("mkdtemp");
  const netio::testing::Cert cert = netio::testing::MakeCert({.cn = "127.0.0.1", .san = "IP:127.0.0.1"});
  std::ofstream(dir + "/cert.pem") << cert.Pem();
  std::ofstream(dir + "/key.pem") << keyPem(cert);
  const uint16_t httpsPort = netio::testing::UnusedPort(), dnsPort = netio::testing::UnusedPort();
  // nginx runs in the foreground as a single process with its pid, logs and temp paths all under
  // dir, serving 200 "ok" over TLS; the long keepalive and request limit let connections stay open
  // across runs.
  std::ofstream(dir + "/nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
      << "/nginx.err;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  client_body_temp_path " << dir
      << ";\n  proxy_temp_path " << dir << ";\n  fastcgi_temp_path " << dir << ";\n  uwsgi_temp_path " << dir
      << ";\n  scgi_temp_path " << dir << ";\n  keepalive_timeout 120s;\n  keepalive_requests 100000;\n"
      << "  server {\n    listen 127.0.0.1:" << httpsPort << " ssl;\n    ssl_certificate " << dir
      << "/cert.pem;\n    ssl_certificate_key " << dir << "/key.pem;\n    location / { return 200 \"ok\\n\"; }\n  }\n}\n";
  Peer nginx({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.log");
  Peer dnsmasq({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(dnsPort),
                "--address=/probe.test/192.0.2.7", "--user=root", "--pid-file=" + dir + "/dnsmasq.pid"},
               dir + "/dnsmasq.log");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // both peers listening

  // One guard and one gate of 16 slots are shared by all four collectors, so every kind competes
  // for the same slots.
  auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  std::shared_ptr<collector::ProbeGate> gate = collector::NewProbeGate(16);
  collector::PublicPingCollector icmp(platform::NewLinux(), guard, nullptr, gate);
  collector::TCPCollector tcp(guard, nullptr, gate, cert.Pem());
  collector::HTTPCollector http(guard, nullptr, gate, true, cert.Pem());
  collector::DNSCollector dns(guard, nullptr, gate, {}, collector::DNSOptions{});

  std::vector<config::ProbeTarget> targets;
  for (int i = 0; i < monitors; ++i) {
    config::ProbeTarget t{.MonitorID = "mon_" + std::to_string(i), .Name = "m", .ConfigSerial = 1};
    t.Params.IntervalSeconds = interval;
    // Monitor i gets kind i % 4, e.g. 20 monitors give 5 per kind; with 22, icmp and tcp get 6 and
    // http and dns 5.
    switch (i % 4) {
      case 0:
        t.Kind = "icmp";
        t.Target = "127.0.0.1";
        break;
      case 1:
        t.Kind = "tcp";
        t.Target = "127.0.0.1";
        t.Params.Port = httpsPort;
        t.Params.TLS = true;
        break;
      case 2:
        t.Kind = "http";
        t.Target = "https://127.0.0.1:" + std::to_string(httpsPort) + "/";
        break;
      case 3:
        t.Kind = "dns";
        t.Target = "a.probe.test";
        t.Params.ResolverServer = "127.0.0.1";
        t.Params.ResolverPort = dnsPort;
        t.Params.ResolverProtocol = "udp";
        break;
    }
    targets.push_back(std::move(t));
  }
  std::vector<collector::Collector*> all = {&icmp, &tcp, &http, &dns};
  // Every collector is given the same full target list.
  icmp.SetTargets(targets);
  tcp.SetTargets(targets);
  http.SetTargets(targets);
  dns.SetTargets(targets);
  icmp.SetMinInterval(Second);
  tcp.SetMinInterval(Second);
  http.SetMinInterval(Second);
  dns.SetMinInterval(Second);

  // ICMP counts a run by its loss-percentage metric, the other kinds by their ok metric.
  std::map<std::string, Kind> kinds = {
      {"icmp", {"icmp", collector::kICMPLossPct, {}}},
      {"tcp", {"tcp+tls", collector::kTCPOk, {}}},
      {"http", {"https", collector::kHTTPOk, {}}},
      {"dns", {"dns", collector::kDNSOk, {}}},
  };
  std::map<std::string, std::string> kindOf;
  for (const auto& t : targets) kindOf[t.MonitorID] = t.Kind;
  int64_t turnedAway = 0, failed = 0;
  // Each run contributes one timestamp, taken from its run metric; it counts as failed when ICMP
  // loss is not 0 or an ok value is not 1.
  auto take = [&](const collector::Result& r) {
    for (const auto& m : r.Metrics) {
      Kind& k = kinds.at(kindOf.at(m.MonitorID));
      if (m.Kind != k.runMetric) continue;
      k.runs[m.MonitorID].push_back(m.TS);
      if ((m.Kind == collector::kICMPLossPct && m.Value != 0) || (m.Kind != collector::kICMPLossPct && m.Value != 1))
        ++failed;
    }
  };

  std::printf("probe_schedule_bench: %d monitors (%d per kind) at %d s for %d s, gate of 16 slots\n", monitors,
              monitors / 4, interval, seconds);
  std::fflush(stdout);
  const Context ctx;
  const double cpu0 = processCPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  // Each second every collector is collected, the gate's overload count is drained, and the loop
  // sleeps to an absolute deadline, so collection time does not add up: if tick 3 spends 0.2 s
  // collecting, it still wakes at start + 4 s.
  for (int tick = 0; tick < seconds; ++tick) {
    for (auto* c : all) {
      auto r = c->Collect(ctx);
      if (r) take(*r);
    }
    turnedAway += gate->TakeOverload();
    std::this_thread::sleep_until(start + std::chrono::seconds(tick + 1));
  }
  // After the last tick, WaitIdle on each collector, then one more Collect and overload drain pick
  // up runs that were still in flight.
  icmp.WaitIdle();
  tcp.WaitIdle();
  http.WaitIdle();
  dns.WaitIdle();
  for (auto* c : all) {
    auto r = c->Collect(ctx);
    if (r) take(*r);
  }
  turnedAway += gate->TakeOverload();
  const double cpu = processCPUSeconds() - cpu0;

  int64_t ran = 0;
  std::printf("%-8s %10s %6s %10s %10s %10s\n", "kind", "configured", "run", "mean gap", "p95 gap", "max gap");
  for (auto& [_, k] : kinds) {
    std::vector<double> gaps;
    int64_t n = 0;
    for (auto& [id, ts] : k.runs) {
      // Sorting each monitor's times makes every gap the difference between consecutive runs of
      // that monitor, whatever order the results arrived in.
      std::sort(ts.begin(), ts.end(), [](const Time& a, const Time& b) { return a.Before(b); });
      n += static_cast<int64_t>(ts.size());
      for (size_t i = 1; i < ts.size(); ++i) gaps.push_back(ts[i].Sub(ts[i - 1]).Seconds());
    }
    ran += n;
    std::sort(gaps.begin(), gaps.end());
    double mean = 0;
    for (double g : gaps) mean += g;
    mean = gaps.empty() ? 0 : mean / double(gaps.size());
    // The p95 index is floor(0.95 × count), capped at the last element, e.g. 40 gaps give index
    // 38.
    const double p95 = gaps.empty() ? 0 : gaps[std::min(gaps.size() - 1, size_t(double(gaps.size()) * 0.95))];
    const double max = gaps.empty() ? 0 : gaps.back();
    // Configured runs per kind evaluate left to right as (monitors / 4) × seconds / interval, e.g.
    // 20, 600, 5 give 5 × 600 / 5 = 600.
    std::printf("%-8s %10d %6lld %9.3fs %9.3fs %9.3fs\n", k.name, monitors / 4 * seconds / interval,
                static_cast<long long>(n), mean, p95, max);
  }
  // With the defaults, 20 × 600 / 5 = 2400 runs are configured; CPU per 1,000 runs is printed as 0
  // when nothing ran.
  std::printf("total: configured %d, run %lld, turned away %lld, failed runs %lld, CPU %.2f s (%.2f s per 1,000 runs)\n",
              monitors * seconds / interval, static_cast<long long>(ran), static_cast<long long>(turnedAway),
              static_cast<long long>(failed), cpu, ran ? cpu / double(ran) * 1000 : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
