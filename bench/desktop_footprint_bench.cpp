// Footprint of the desktop's two programs in one process: the embedded server and the agent
// runtime reporting to it over the in-process pipe, with 20 monitors on 127.0.0.1 every 2 s
// pushed by the server (7 ICMP, 7 TCP and 6 HTTP, to listeners of the benchmark). Counters: threads and rss_mb, the largest seen over 20 s after the agent
// connected, and baseline_threads/baseline_rss_mb with the server alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/agentrt/agentrt.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace quorvin::server {

// Hands the benchmark the server's Impl, so monitors are set straight through its config store
// rather than through HTTP.
struct ServerTestPeer {
  static Server::Impl& impl(Server& s) { return *s.impl_; }
};

namespace {

using base::time::Second;

// Threads and VmRSS (in KiB) of this process from /proc/self/status. A field that is missing stays
// 0.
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

// Same port-0 trick as a free port: the kernel picks, the number is read back and the socket
// closed. Errors are ignored.
std::string freeAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

void BM_DesktopFootprint(benchmark::State& state) {
  // One temp directory holds the server database and the agent's data dir, and is removed after
  // all iterations.
  char tmpl[] = "/tmp/desktop-footprint-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (auto _ : state) {
    Config sc;
    sc.Addr = freeAddr();
    sc.DBPath = dir + "/server.db";
    sc.AdminPass = "footprint-admin-password";
    auto srv = Start(Context(), sc);
    // On a failed start, the error is reported and the loop ends; nothing else has been started
    // yet.
    if (!srv) {
      state.SkipWithError(srv.error().text().c_str());
      break;
    }
    Server* s = srv->get();
    // One listener serves both the TCP connects and the HTTP requests.
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    (void)::listen(lfd, 64);
    socklen_t len = sizeof sa;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    const int port = ntohs(sa.sin_port);
    // Accepts until accept fails, which happens once the listener is shut down at the end. Each
    // connection waits at most 200 ms for bytes and answers only if some arrived. A bare TCP
    // connect probe sends nothing, so it is just closed after the timeout.
    std::thread serve([lfd] {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      for (int c; (c = ::accept(lfd, nullptr, nullptr)) >= 0; ::close(c)) {
        char buf[2048];
        struct timeval tv{0, 200000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::recv(c, buf, sizeof buf, 0) > 0) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
    std::vector<servercore::config::ProbeTarget> targets;
    for (int i = 0; i < 20; i++) {
      servercore::config::ProbeTarget t;
      t.Name = "monitor " + std::to_string(i);
      t.Params.IntervalSeconds = 2;
      t.Enabled = true;
      if (i < 7) {
        t.Kind = "icmp";
        t.Target = "127.0.0." + std::to_string(i + 1);
        t.Params.PacketCount = 3;
      } else if (i < 14) {
        t.Kind = "tcp";
        t.Target = "127.0.0.1";
        t.Params.Port = port;
      } else {
        t.Kind = "http";
        t.Target = "http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(i);
      }
      targets.push_back(t);
    }
    (void)ServerTestPeer::impl(*s).config->SetSiteTargets(Context(), "site_default", targets);
    // Two seconds with the server alone before the baseline sample, taken before any agent exists.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto before = footprint();

    // Set from the agent's event callback on its own thread, so it is atomic.
    std::atomic<bool> connected{false};
    agent::agentrt::Config cfg;
    cfg.DataDir = dir + "/agent";
    cfg.Policy = protocol::permission::FullAccess();
    cfg.OnEvent = [&](const agent::agentrt::Event& e) {
      if (e.Kind == agent::agentrt::EventKind::Connected) connected = true;
    };
    agent::agentrt::ServerConfig local;
    local.Name = "local";
    // All three hooks call the Server object directly, so enrollment and the connection stay
    // in-process.
    local.TokenSource = [s](const Context& ctx) { return s->MintEnrollmentToken(ctx, "built-in agent"); };
    local.Enroller = [s](const Context& ctx, const protocol::enroll::EnrollRequest& r) {
      return s->EnrollAgent(ctx, r);
    };
    local.Dialer = [s](const Context& ctx, const std::string& token) { return s->DialAgent(ctx, token); };
    cfg.Servers.push_back(local);
    base::context::CancelGuard scope = base::context::WithCancel(Context());
    std::thread run([&, c = scope.ctx] { (void)agent::agentrt::Run(c, cfg); });
    while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t threads = 0, rss = 0;
    // Twenty samples one second apart; each counter keeps the largest value seen.
    for (int i = 0; i < 20; i++) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto [t, r] = footprint();
      threads = std::max(threads, t);
      rss = std::max(rss, r);
    }
    // The agent is cancelled and joined before the server shuts down. Then shutting down the
    // listener wakes the blocked accept, so the serve thread can be joined.
    scope.cancel();
    run.join();
    (void)s->Shutdown(Context());
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    serve.join();
    state.counters["threads"] = static_cast<double>(threads);
    // VmRSS is in KiB, so dividing by 1024 gives MiB.
    state.counters["rss_mb"] = static_cast<double>(rss) / 1024;
    state.counters["baseline_threads"] = static_cast<double>(before.first);
    state.counters["baseline_rss_mb"] = static_cast<double>(before.second) / 1024;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DesktopFootprint)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvin::server
