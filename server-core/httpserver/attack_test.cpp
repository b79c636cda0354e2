// Clients that hold the listener's resources: thousands of connections that trickle a body, and
// rounds of connections with huge unfinished headers. The server runs in a child process with a
// low open-file limit (so that the attack is cheap), and the test reads the child's threads and
// resident memory from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server-core/httpserver/httpserver.h"

namespace quorvin::servercore::httpserver {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVIN_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QUORVIN_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kServerFiles = 256;  // the child's open-file limit
constexpr int kStalled = 3000;

// The server process: started with a low open-file limit and default options, it answers every
// request like a health check until the test closes the pipe.
pid_t StartServerChild(uint16_t* port) {
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    ::close(stop[0]);
    uint16_t p = 0;
    if (pid < 0 || ::read(ready[0], &p, sizeof p) != sizeof p) p = 0;
    ::close(ready[0]);
    *port = p;
    // stop[1] stays open in the parent until the process ends; the child sees its end then.
    return pid;
  }
  ::close(ready[0]);
  ::close(stop[1]);
  rlimit rl{kServerFiles, kServerFiles};
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
  auto s = Server::Start(Options{}, [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{\"status\":\"ok\"}\n");
  });
  if (!s) ::_exit(4);
  std::string addr = (*s)->Addr();
  uint16_t p = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  if (::write(ready[1], &p, sizeof p) != sizeof p) ::_exit(5);
  char c;
  while (::read(stop[0], &c, 1) > 0) {
  }
  ::_exit(0);
}

struct ProcStatus {
  long rss_kb = -1;
  long threads = -1;
};

ProcStatus Status(pid_t pid) {
  ProcStatus out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) out.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
  }
  return out;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// One health check on a fresh connection: the status, or 0 when none came within two minutes
// (a loaded machine may be slow; only a server that stopped answering takes that long).
int Probe(uint16_t port, double* seconds) {
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa = Loopback(port);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "GET /api/v1/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string in;
      char buf[1024];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
      if (in.starts_with("HTTP/1.1 ")) status = std::stoi(in.substr(9, 3));
    }
  }
  ::close(fd);
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return status;
}

// How many connections wait in the listen queue of 127.0.0.1:port for the server to take them
// in, or -1 when no such listener is found. /proc/net/tcp gives a listening socket's accept
// backlog as its receive queue.
long ListenQueue(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, addr, remote, state, queues;
    f >> slot >> addr >> remote >> state >> queues;
    if (addr == local && state == "0A") return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// The kernel hands connections to the server in the order they came, so a health check made
// while thousands wait in the listen queue waits until all of them are taken in, however the
// server treats them once it has them; how long that takes is the machine's speed. The checks
// begin once the queue is empty. A server that stopped taking connections fails here.
bool TakenIn(uint16_t port) {
  auto until = Clock::now() + std::chrono::minutes(8);
  while (ListenQueue(port) > 0) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Opens n non-blocking connections and sends each head once it is connected (what does not fit
// into the socket at once is dropped). Returns the descriptors.
std::vector<int> OpenAndSend(uint16_t port, int n, const std::string& head) {
  std::vector<int> fds;
  sockaddr_in sa = Loopback(port);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fds.push_back(fd);
  }
  std::vector<bool> sent(fds.size(), false);
  auto until = Clock::now() + std::chrono::seconds(20);
  for (size_t left = fds.size(); left > 0 && Clock::now() < until;) {
    std::vector<pollfd> ps;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!sent[i]) {
        ps.push_back({fds[i], POLLOUT, 0});
        which.push_back(i);
      }
    if (::poll(ps.data(), ps.size(), 200) <= 0) continue;
    for (size_t k = 0; k < ps.size(); ++k) {
      if (!ps[k].revents) continue;
      if (ps[k].revents & POLLOUT) (void)::send(fds[which[k]], head.data(), head.size(), MSG_NOSIGNAL);
      sent[which[k]] = true;
      --left;
    }
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

TEST(Attack, StalledClientsCannotStarveTheListener) {
  // The attacking side needs a descriptor per client.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < kStalled + 200) GTEST_SKIP() << "needs an open-file hard limit of " << kStalled + 200;
  rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  uint16_t port = 0;
  pid_t pid = StartServerChild(&port);
  ASSERT_GT(pid, 0);
  ASSERT_NE(port, 0) << "the server did not start";
  double took = 0;
  ASSERT_EQ(Probe(port, &took), 200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcStatus base = Status(pid);

  // Headers, then one body byte at a time, every 5 s.
  std::vector<int> stalled = OpenAndSend(
      port, kStalled, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nx");
  EXPECT_EQ(stalled.size(), static_cast<size_t>(kStalled));
  // The attack holds (a byte on every connection each 5 s) while health checks go in.
  std::atomic<bool> attacking{true};
  std::thread trickle([&] {
    while (attacking) {
      for (int i = 0; i < 50 && attacking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int fd : stalled) (void)::send(fd, "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  EXPECT_TRUE(TakenIn(port)) << "the server stopped taking in connections";
  std::vector<double> latencies;
  int answered = 0;
  auto start = Clock::now();
  while (latencies.size() < 8 || Clock::now() - start < std::chrono::seconds(12)) {
    double s = 0;
    if (Probe(port, &s) == 200) ++answered;
    latencies.push_back(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Every health check was answered while the attack held.
  EXPECT_EQ(answered, static_cast<int>(latencies.size()));
  size_t cut = 0;
  for (int fd : stalled) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++cut;
  }
  const ProcStatus during = Status(pid);
  attacking = false;
  trickle.join();
  CloseAll(stalled);

  // Ten rounds of 300 connections, each sending far more header than the listener takes, and
  // never its end.
  const std::string huge = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(256 << 10, 'a');
  long peak_kb = during.rss_kb;
  for (int round = 0; round < 10; ++round) {
    std::vector<int> fds = OpenAndSend(port, 300, huge);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peak_kb = std::max(peak_kb, Status(pid).rss_kb);
    CloseAll(fds);
  }
  EXPECT_TRUE(TakenIn(port)) << "the server stopped taking in connections";
  EXPECT_EQ(Probe(port, &took), 200);

  std::this_thread::sleep_for(std::chrono::seconds(31));
  const ProcStatus after = Status(pid);
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "attack: %zu health checks, all answered=%d, latency median %.3f s, max %.3f s; %zu of %d stalled "
      "clients cut off by the server\n"
      "server: threads %ld before, %ld during, %ld 31 s after; resident %ld kB before, %ld kB during, peak %ld kB "
      "in the header rounds, %ld kB 31 s after\n",
      latencies.size(), answered == static_cast<int>(latencies.size()), latencies[latencies.size() / 2],
      latencies.back(), cut, kStalled, base.threads, during.threads, after.threads, base.rss_kb, during.rss_kb,
      peak_kb, after.rss_kb);
  // Idle workers are gone again; the bound is loose so that a pool's own spare threads fit.
  EXPECT_LE(after.threads, base.threads + 8);
  // (A sanitizer keeps freed memory in quarantine or in its allocator's caches, and counts its
  // shadow memory as resident, so this says nothing there.)
  if (!kSanitized) EXPECT_LE(after.rss_kb, base.rss_kb + 64 * 1024);

  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace quorvin::servercore::httpserver
