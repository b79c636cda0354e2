// CPU per probe run of the DNS (UDP), HTTP (pooled) and TCP probes against loopback peers, and
// per proxied TCP dial through HTTP CONNECT and SOCKS5 next to a direct guarded dial. The peers
// are small servers on 127.0.0.1 in this process. Goals: HTTP probe ≤ 0.5 ms of CPU; a proxied
// dial ≤ 2× the direct one.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/internal/collector/dns.h"
#include "agent/internal/collector/http.h"
#include "agent/internal/collector/tcp.h"
#include "agent/internal/dnsmsg/dnsmsg.h"
#include "agent/internal/netio/testing.h"
#include "agent/internal/proxy/proxy.h"

namespace quorvin::agent {
namespace {

namespace net = base::net;
namespace config = protocol::config;
using collector::scheduledProbe;

// Default probe policy with the second argument true, shared by pointer as the collector
// constructors take it.
std::shared_ptr<const guard::Guard> openGuard() {
  return std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
}

// Wraps a target as a due probe with a fixed key and token, so the benchmarks can call runTarget
// directly, without a scheduler; the collectors below are built with nullptr in the argument where
// the schedule bench passes its gate.
scheduledProbe runOf(const config::ProbeTarget& m) {
  return scheduledProbe{.Target = m, .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
}

// Accepts connections and runs serve(fd) for each on its own thread. The accept queue is as deep
// as the system allows: the dials come faster than this loop starts threads, and a full queue
// drops the handshake, which the kernel retries only after a second.
class TCPPeer {
 public:
  // Members initialize in order l_, serve_, t_, so the accept thread starts only once the listener
  // and serve_ exist; the destructor's shutdown makes Accept return a negative fd, which ends the
  // loop before the join.
  explicit TCPPeer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    t_ = std::thread([this] {
      for (;;) {
        int fd = l_.Accept();
        if (fd < 0) return;
        std::thread([this, fd] {
          serve_(fd);
          ::close(fd);
        }).detach();
      }
    });
  }
  ~TCPPeer() {
    ::shutdown(l_.fd(), SHUT_RDWR);
    t_.join();
  }
  uint16_t port() const { return l_.port(); }

 private:
  netio::testing::Listener l_{SOMAXCONN};
  std::function<void(int)> serve_;
  std::thread t_;
};

void BM_TCPProbe(benchmark::State& st) {
  // Reads until the prober closes, so each probe sees a peer that accepts and stays open.
  TCPPeer peer([](int fd) {
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  });
  collector::TCPCollector c(openGuard(), nullptr, nullptr);
  config::ProbeTarget m{.MonitorID = "m", .Kind = "tcp", .Target = "127.0.0.1"};
  m.Params.Port = peer.port();
  for (auto _ : st) benchmark::DoNotOptimize(c.runTarget(base::Context(), runOf(m)));
}
BENCHMARK(BM_TCPProbe)->UseRealTime();

void BM_DNSProbeUDP(benchmark::State& st) {
  // The socket is bound to port 0 on loopback and getsockname reads back the port the kernel
  // chose, which becomes the resolver port.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  std::atomic<bool> stop{false};
  std::thread srv([&] {
    // A 50 ms poll timeout bounds how long the thread takes to see stop once the benchmark ends.
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A negative recvfrom result is clamped to an empty view; datagrams that do not decode are
      // dropped without a reply.
      auto q = dnsmsg::Decode(std::string_view(buf, n > 0 ? n : 0));
      if (!q) continue;
      // The reply is the query echoed back with the response flag and one A record for the first
      // question's name.
      dnsmsg::Message r = *q;
      r.header.response = true;
      r.answers.push_back({.name = q->questions[0].name, .type = dnsmsg::kTypeA, .addr = *net::ParseAddr("192.0.2.1")});
      std::string out = *dnsmsg::Encode(r);
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  collector::DNSCollector c(openGuard(), nullptr, nullptr, {});
  config::ProbeTarget m{.MonitorID = "m", .Kind = "dns", .Target = "www.test"};
  m.Params.ResolverServer = "127.0.0.1";
  m.Params.ResolverPort = ntohs(sin.sin_port);
  for (auto _ : st) benchmark::DoNotOptimize(c.runTarget(base::Context(), runOf(m)));
  stop = true;
  srv.join();
  ::close(fd);
}
BENCHMARK(BM_DNSProbeUDP)->UseRealTime();

void BM_HTTPProbePooled(benchmark::State& st) {
  TCPPeer peer([](int fd) {
    // Serves any number of requests on one connection: each read stops at the blank line, an empty
    // read means the client closed, and the Content-Length reply lets the client keep the
    // connection for the next probe.
    for (;;) {
      std::string in;
      char c;
      while (in.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) in += c;
      if (in.empty()) return;
      const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!::send(fd, resp, sizeof resp - 1, MSG_NOSIGNAL);
    }
  });
  collector::HTTPCollector c(openGuard(), nullptr, nullptr, true);
  config::ProbeTarget m{.MonitorID = "m", .Kind = "http",
                        .Target = "http://127.0.0.1:" + std::to_string(peer.port()) + "/"};
  for (auto _ : st) benchmark::DoNotOptimize(c.runTarget(base::Context(), runOf(m)));
}
BENCHMARK(BM_HTTPProbePooled)->UseRealTime();

// A target that accepts and holds; the proxies below relay to it.
void holdOpen(int fd) {
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
}

// The target holds connections open; the CONNECT proxy answers 200 once it has read the request
// headers, and the SOCKS5 proxy reads fixed-size messages and answers with fixed replies without
// parsing what the client sent; both then hold.
void dialBench(benchmark::State& st, const std::string& type) {
  TCPPeer target(holdOpen);
  TCPPeer connectProxy([](int fd) {
    std::string in;
    char c;
    while (in.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) in += c;
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
    holdOpen(fd);
  });
  TCPPeer socksProxy([](int fd) {
    char buf[300];
    (void)!::read(fd, buf, 3);
    const char method[] = {5, 0};
    (void)!::send(fd, method, 2, MSG_NOSIGNAL);
    (void)!::read(fd, buf, 10);
    const char rep[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
    (void)!::send(fd, rep, sizeof rep, MSG_NOSIGNAL);
    holdOpen(fd);
  });
  guard::Guard g = guard::Guard::New(probepolicy::Default(), true);
  const std::string addr = "127.0.0.1:" + std::to_string(target.port());
  // The direct case dials the target through the guard itself and returns before any proxy is
  // configured.
  if (type == "direct") {
    for (auto _ : st) {
      auto s = g.DialContext(base::Context(), "tcp", addr);
      if (s) (void)(*s)->Close();
    }
    return;
  }
  // A single proxy spec with ID "p" and type "http" or "socks5" points at the matching local
  // proxy, and every timed dial goes through the Dialer for "p" to the same target.
  proxy::Manager pm(g, proxy::DefaultRegistry());
  const uint16_t port = type == "http" ? connectProxy.port() : socksProxy.port();
  pm.Apply({config::ProxySpec{.ID = "p", .Type = type, .ConfigSerial = 1, .Host = "127.0.0.1", .Port = port}});
  auto d = pm.Dialer(base::Context(), "p");
  for (auto _ : st) {
    auto s = (*d)->DialContext(base::Context(), "tcp", addr);
    if (!s) st.SkipWithError(s.error().text().c_str());
    if (s) (void)(*s)->Close();
  }
}
void BM_DialDirect(benchmark::State& st) { dialBench(st, "direct"); }
void BM_DialHTTPConnect(benchmark::State& st) { dialBench(st, "http"); }
void BM_DialSOCKS5(benchmark::State& st) { dialBench(st, "socks5"); }
BENCHMARK(BM_DialDirect)->UseRealTime();
BENCHMARK(BM_DialHTTPConnect)->UseRealTime();
BENCHMARK(BM_DialSOCKS5)->UseRealTime();

}  // namespace
}  // namespace quorvin::agent

// Supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
