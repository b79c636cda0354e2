// The real desktop executable, headless (no session bus, no display) in fresh XDG directories:
// cold start until the API answers, and its resident memory and processor use once idle, without
// monitors and with 20 loopback monitors set through the API.
// Needs port 12450 free; a benchmark whose executable cannot start reports the reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int healthz() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(12450);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET /api/v1/healthz HTTP/1.1\r\nHost: 127.0.0.1:12450\r\nConnection: close\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[64] = {};
    if (read(fd, buf, sizeof buf - 1) > 12) status = std::atoi(buf + 9);
  }
  close(fd);
  return status;
}

class Desktop {
 public:
  explicit Desktop(const fs::path& home) : home_(home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
        "QUORVIN_UPDATE_BASE_URL=off",
        "PATH=/usr/bin:/bin",
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = QUORVIN_DESKTOP_EXE;
    char* argv[] = {exe.data(), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
  }
  // The first one-time login link the executable prints; empty when none comes.
  std::string Link() {
    const std::string mark = "Open Quorvin (one-time link): ";
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind(mark, 0) == 0) return line.substr(mark.size());
      line.clear();
    }
    return "";
  }
  ~Desktop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
    fs::remove_all(home_);
  }
  // Polls until the API answers; false when the process ended or 30 s passed.
  bool WaitReady() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (healthz() == 200) return true;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// One HTTP/1.1 exchange with the listener; gives the whole reply.
std::string exchange(const std::string& req) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(12450);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    (void)!write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, n);
  }
  close(fd);
  return all;
}

// Logs in through the link and sets n loopback monitors (ICMP and TCP to the console port, 10 s
// apart each); false when either step fails.
bool addMonitors(const std::string& link, int n) {
  const std::string path = link.substr(link.find('/', link.find("//") + 2));
  const std::string reply = exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:12450\r\nConnection: close\r\n\r\n");
  const size_t at = reply.find("\r\nSet-Cookie: ");
  if (at == std::string::npos) return false;
  const size_t from = at + 14;
  const std::string cookie = reply.substr(from, reply.find_first_of(";\r", from) - from);
  std::string body = R"({"targets":[)";
  for (int i = 0; i < n; i++) {
    if (i > 0) body += ",";
    body += i % 2 == 0 ? R"({"kind":"icmp","name":"loop )" + std::to_string(i) + R"(","target":"127.0.0.1","params":{"interval_seconds":10},"enabled":true})"
                       : R"({"kind":"tcp","name":"port )" + std::to_string(i) + R"(","target":"127.0.0.1","params":{"port":12450,"interval_seconds":10},"enabled":true})";
  }
  body += "]}";
  const std::string put = exchange(
      "PUT /api/v1/sites/site_default/targets HTTP/1.1\r\nHost: 127.0.0.1:12450\r\nOrigin: http://127.0.0.1:12450\r\n"
      "Connection: close\r\nCookie: " + cookie + "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return put.rfind("HTTP/1.1 200", 0) == 0;
}

fs::path freshHome() {
  static int n = 0;
  return fs::temp_directory_path() / ("quorvin-bench-" + std::to_string(getpid()) + "-" + std::to_string(n++));
}

// Processor ticks (user + system) of a process.
long ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// From spawn to the first 200 of /api/v1/healthz, each start with a fresh data directory.
void BM_ColdStartToAPIReady(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Desktop d(freshHome());
    if (!d.WaitReady()) {
      state.SkipWithError("the executable did not become ready (is port 12450 taken?)");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_ColdStartToAPIReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Resident memory and processor use over 30 s once the server is up, the given number of
// loopback monitors is set and the built-in agent has had 20 s to settle.
void BM_IdleFootprint(benchmark::State& state) {
  for (auto _ : state) {
    Desktop d(freshHome());
    if (!d.WaitReady()) {
      state.SkipWithError("the executable did not become ready (is port 12450 taken?)");
      return;
    }
    if (state.range(0) > 0 && !addMonitors(d.Link(), static_cast<int>(state.range(0)))) {
      state.SkipWithError("the monitors could not be set through the API");
      return;
    }
    std::this_thread::sleep_for(20s);
    const long t0 = ticks(d.pid());
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    const long t1 = ticks(d.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    state.counters["rss_MiB"] = rssKiB(d.pid()) / 1024.0;
    state.counters["cpu_pct_of_core"] = 100.0 * (t1 - t0) / sysconf(_SC_CLK_TCK) / wall;
  }
}
BENCHMARK(BM_IdleFootprint)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
