// The API's request path side by side with nginx (Debian's nginx-light, started here) serving the
// same bytes: a small GET of the API (/api/v1/agents with a session cookie, through the session
// gate, the router, a handler and the store) and nginx answering the same body from a file, over
// keep-alive connections on 127.0.0.1 at 1, 16 and 64 clients (one thread each, one request in
// flight). Reports requests/s, p50 and p99 of each and the ratio of their rates. Goals: at 16
// clients at least 0.5x nginx's requests/s; at one client a p50 of at most 0.2 ms.
// QUORVIN_API_BENCH_SECONDS sets the time per run (default 3).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "server/server.h"
#include "server/testing_http.h"

namespace {

namespace server = quorvin::server;
namespace fs = std::filesystem;
using quorvin::base::Context;

// QUORVIN_API_BENCH_PATH asks another small GET (e.g. /api/v1/healthz, /api/v1/sites).
std::string path() {
  const char* p = std::getenv("QUORVIN_API_BENCH_PATH");
  return p && *p == '/' ? p : "/api/v1/agents";
}

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
};
// Keyed by server name ("api" or "nginx") and client count. Each Run stores one entry and
// BM_Compare reads all six. BM_Compare uses operator[], so a missing entry reads as all zeros.
std::map<std::pair<std::string, int>, Figures> g_figures;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::abort();
}

int seconds() {
  const char* s = std::getenv("QUORVIN_API_BENCH_SECONDS");
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all become 1 second; an
  // unset variable gives 3.
  return s ? std::max(1, std::atoi(s)) : 3;
}

// A bind to port 0 makes the kernel pick an unused loopback port. getsockname reads that port
// back, and the socket is closed before nginx binds the same number.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    die("free port");
  ::close(fd);
  return ntohs(sa.sin_port);
}

// One keep-alive connection sending the same request again and again.
class Client {
 public:
  // Connecting happens in the constructor and a failure aborts. TCP_NODELAY sends each small
  // request at once instead of holding it back for coalescing.
  Client(uint16_t port, std::string request) : req_(std::move(request)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  // One request and its whole reply; the body's size, or -1 on a failure or a status other than 200.
  long Once() {
    // A partial send counts as a failure, just like an error.
    if (::send(fd_, req_.data(), req_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req_.size())) return -1;
    // Only one request is ever in flight, so the buffer holds nothing useful from the previous
    // reply.
    buf_.clear();
    size_t head_end = std::string::npos;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return -1;
    // Only a reply starting with exactly "HTTP/1.1 200" passes; any other version or status fails.
    if (buf_.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
    size_t cl = FindLength(head_end);
    // A reply without Content-Length, such as a chunked one, fails here.
    if (cl == std::string::npos) return -1;
    // Reads on until the header, its blank line and the body have all arrived. For example,
    // head_end 120 and cl 500 need 624 bytes. Only the length reaches the caller; the body bytes
    // are not compared.
    while (buf_.size() < head_end + 4 + cl)
      if (!Fill()) return -1;
    return static_cast<long>(cl);
  }

 private:
  // One recv of up to 16 KiB. A return of 0 (peer closed) or an error gives false, and Once turns
  // that into -1.
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Works on a lowercased copy so the header name matches in any case. Searching with the leading
  // "\r\n" means the match must start a line past the status line. The 17 is the length of
  // "\r\ncontent-length:", and strtoul skips the space after the colon.
  size_t FindLength(size_t head_end) const {
    std::string head = buf_.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return std::string::npos;
    return std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }

  int fd_ = -1;
  std::string req_;
  std::string buf_;
};

// clients threads, each on its own connection, for the given time; fills the figures.
Figures Load(uint16_t port, const std::string& request, int clients, int secs, size_t want_len) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  // One latency vector per thread, so no sample is shared while timing. They are merged only after
  // every thread has joined.
  std::vector<std::vector<float>> lat(clients);
  std::vector<std::thread> ts;
  // Barrier: each thread connects and sends one warm-up request before counting. Connection setup
  // therefore stays outside the timed window.
  std::atomic<int> ready{0};
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      Client c(port, request);
      // Room for 262,144 samples, so the vector rarely grows while timing. Going past that only
      // reallocates.
      lat[i].reserve(1 << 18);
      // A warm-up failure does not stop the thread; the failed flag is checked after join.
      if (c.Once() != static_cast<long>(want_len)) failed = true;  // warm the connection
      ++ready;
      while (ready.load() < clients) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = std::chrono::steady_clock::now();
        // A failing thread stops early while the others run on until stop. The whole run then
        // aborts after the join.
        if (c.Once() != static_cast<long>(want_len)) {
          failed = true;
          return;
        }
        lat[i].push_back(std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop = true;
  for (auto& t : ts) t.join();
  // Wall time runs from start to after the joins, so it covers the last in-flight requests. The
  // rate is samples divided by this time.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) die("a request failed or its reply differed");
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  // For example, 300,000 samples over 3.0 s gives 100,000 req/s.
  f.rps = static_cast<double>(all.size()) / wall;
  if (!all.empty()) {
    // Percentiles come from the sorted samples: with 1,000 samples, p50 is index 500 and p99 is
    // index 990. With 50 samples, p99 is index 49, clamped to the last.
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// The API server, its session cookie and the reply's body; then nginx serving that body.
struct Peers {
  // Temporary root for the API's database, nginx's www, logs, pid file and config; removed by the
  // destructor.
  std::string dir;
  std::unique_ptr<server::Server> api;
  uint16_t api_port = 0;
  std::string cookie;
  std::string body;
  pid_t nginx = -1;
  uint16_t nginx_port = 0;

  // Setup order matters: start the API, log in, fetch the reply body, then start nginx serving
  // exactly those bytes.
  Peers() {
    ::setenv("QUORVIN_UPDATE_BASE_URL", "off", 1);
    std::string tmpl = (fs::temp_directory_path() / "quorvin-api-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place.
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);  // nginx's workers read the body file

    server::Config c;
    // Port 0 lets the API choose its port, which is read back from BaseURL below.
    c.Addr = "127.0.0.1:0";
    c.DBPath = dir + "/db/quorvin.db";
    c.AdminUser = "admin";
    c.AdminPass = "bench-password-123";
    c.MaxAgents = 50;
    c.Desktop = server::DesktopConfig{};
    auto s = server::Start(Context(), c);
    if (!s) die("start: " + s.error().text());
    api = std::move(*s);
    std::string hp = api->BaseURL().substr(7);
    api_port = static_cast<uint16_t>(std::stoi(hp.substr(hp.rfind(':') + 1)));
    auto login = server::testhttp::Do(hp, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                                      "{\"username\":\"admin\",\"password\":\"bench-password-123\"}");
    if (login.status != 200) die("login: " + std::to_string(login.status));
    std::string set = login.header("Set-Cookie");
    // Keeps only name=value, cutting the attributes after the first ';'.
    cookie = set.substr(0, set.find(';'));
    // This one GET through the session gate fixes the expected body. Its size is what every Load
    // reply must match, for both servers.
    auto got = server::testhttp::Do(hp, "GET", path(), {{"Cookie", cookie}});
    if (got.status != 200) die("GET " + path() + ": " + std::to_string(got.status));
    body = got.body;

    StartNginx();
  }

  void StartNginx() {
    // The file mirrors the request path under www, so nginx's root answers the same URL. For
    // example, /api/v1/agents becomes dir/www/api/v1/agents.
    fs::path file = fs::path(dir + "/www") / path().substr(1);
    fs::create_directories(file.parent_path());
    fs::create_directories(dir + "/logs");
    std::ofstream(file, std::ios::binary) << body;
    for (fs::path d = file.parent_path(); d.string().size() >= (dir + "/www").size(); d = d.parent_path())
      ::chmod(d.c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    // The port is chosen before the config is written. The config's very large keepalive_requests
    // stops nginx from closing a connection mid-run; Client never reconnects, so a close would end
    // in die.
    nginx_port = freePort();
    // Two worker processes, as many as the API's I/O threads.
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 2;\n"
        << "pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/logs/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << dir << "/logs;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << nginx_port << ";\n"
        << "    keepalive_requests 100000000;\n"
        << "    root " << dir << "/www;\n"
        << "    default_type application/json;\n"
        << "  }\n"
        << "}\n";
    std::string conf = dir + "/nginx.conf";
    std::string prefix = dir + "/";
    std::string err = dir + "/logs/error.log";
    // The child runs nginx with its prefix, error log and config all in the temp directory.
    // "daemon off;" keeps nginx as this direct child, so this pid is what SIGTERM and waitpid
    // reach.
    nginx = ::fork();
    if (nginx == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-e", err.c_str(), "-c", conf.c_str(), "-g",
              "daemon off;", static_cast<char*>(nullptr));
      // Reached only if execl fails. _Exit skips the parent's static destructors and atexit
      // handlers in the child.
      std::_Exit(127);
    }
    if (nginx < 0) die("fork");
    // Up to 500 polls 10 ms apart, a bit over 5 s in all, before giving up.
    for (int i = 0; i < 500; ++i) {
      auto r = server::testhttp::Do("127.0.0.1:" + std::to_string(nginx_port), "GET", path());
      if (r.status == 200) {
        if (r.body != body) die("nginx serves other bytes");
        return;
      }
      int st = 0;
      // WNOHANG reaps nginx if it already ended, so a bad start fails fast instead of polling on.
      if (::waitpid(nginx, &st, WNOHANG) == nginx) die("nginx ended at start (is nginx-light installed?)");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("nginx did not answer");
  }

  // Stops nginx's master and waits for it, shuts the API down, then deletes the temp tree.
  ~Peers() {
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      int st = 0;
      ::waitpid(nginx, &st, 0);
    }
    if (api) (void)api->Shutdown(Context());
    api.reset();
    fs::remove_all(dir);
  }
};

Peers& peers() {
  // Built once, on the first call from Run or BM_Compare, and destroyed at program exit.
  static Peers p;
  return p;
}

// No Connection header: HTTP/1.1 defaults to keep-alive. Only the API request carries the cookie.
std::string Request(uint16_t port, const std::string& cookie) {
  std::string r = "GET " + path() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  return r + "\r\n";
}

void Run(benchmark::State& state, const std::string& who) {
  Peers& p = peers();
  const int clients = static_cast<int>(state.range(0));
  const bool api = who == "api";
  const uint16_t port = api ? p.api_port : p.nginx_port;
  Figures f;
  // Registered with Iterations(1), so the loop runs once and Load itself lasts seconds().
  for (auto _ : state) f = Load(port, Request(port, api ? p.cookie : ""), clients, seconds(), p.body.size());
  g_figures[{who, clients}] = f;
  state.counters["req_per_s"] = f.rps;
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
}

void BM_API(benchmark::State& state) { Run(state, "api"); }
void BM_Nginx(benchmark::State& state) { Run(state, "nginx"); }

void BM_Compare(benchmark::State& state) {
  // The loop body does nothing; the table is printed from figures the six earlier benchmarks
  // stored.
  for (auto _ : state) benchmark::DoNotOptimize(g_figures.size());
  std::printf("\nGET %s (%zu bytes), %d s per run\n", path().c_str(), peers().body.size(), seconds());
  std::printf("%8s %14s %14s %7s %10s %10s %10s %10s\n", "clients", "api req/s", "nginx req/s", "ratio",
              "api p50", "nginx p50", "api p99", "nginx p99");
  // These counts must match the Args registered below, or rows print as zeros.
  for (int c : {1, 16, 64}) {
    const Figures& a = g_figures[{"api", c}];
    const Figures& n = g_figures[{"nginx", c}];
    // The ratio is api/nginx; for example, 40,000 against 80,000 prints 0.50, and 0 when nginx has
    // no rate.
    std::printf("%8d %14.0f %14.0f %7.2f %8.1fus %8.1fus %8.1fus %8.1fus\n", c, a.rps, n.rps,
                n.rps > 0 ? a.rps / n.rps : 0, a.p50_us, n.p50_us, a.p99_us, n.p99_us);
  }
  std::printf("goals: ratio >= 0.5 at 16 clients; api p50 <= 200us at 1 client\n\n");
}

// Side by side: each client count against both servers before the next.
BENCHMARK(BM_API)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_API)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_API)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// Benchmarks run in registration order, so this table comes after all six measured runs.
BENCHMARK(BM_Compare)->Iterations(1);

}  // namespace
