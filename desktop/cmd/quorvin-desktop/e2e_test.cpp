// The real executable end to end: fresh XDG directories, no session bus and no display, so it
// runs without an icon and prints its one-time login links. As root it listens on the product's
// port in a network namespace of the test's own, beside any Quorvin the machine runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/platform/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPort = 12450;
constexpr char kLinkMark[] = "Open Quorvin (one-time link): ";
const std::string kIncident = "inc_3f2a1c9e-8b7d-4e6f-a5c4-1d2e3f4a5b6c";

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One HTTP/1.1 request to the executable's loopback listener.
Reply httpGet(const std::string& target, const std::string& cookie = "") {
  Reply r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return r;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                    "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, n);
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(all.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  r.body = all.substr(end + 4);
  return r;
}

// One request with a JSON body; the same origin the console would send.
Reply httpSend(const std::string& method, const std::string& target, const std::string& cookie,
               const std::string& body) {
  Reply r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return r;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(kPort);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                    "\r\nOrigin: " + origin + "\r\nConnection: close\r\nCookie: " + cookie +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, n);
  close(fd);
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  const size_t end = all.find("\r\n\r\n");
  if (end != std::string::npos) r.body = all.substr(end + 4);
  return r;
}

// The path and query of an http URL on the listener.
std::string pathOf(const std::string& url) {
  const size_t host = url.find("//");
  const size_t slash = url.find('/', host + 2);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

bool portFree() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// A run of the executable with its standard output read line by line.
class Desktop {
 public:
  Desktop(const fs::path& home, std::vector<std::string> args = {}) {
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
        "QUORVIN_UPDATE_BASE_URL=off",
        "PATH=/usr/bin:/bin",
    };
    // The sanitizers' settings reach the executable, which is built with them.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {QUORVIN_DESKTOP_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, QUORVIN_DESKTOP_EXE, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    reader_ = std::jthread([this, fd = out[0]] {
      std::string line;
      char c;
      while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard l(mu_);
        lines_.push_back(line);
        line.clear();
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard l(mu_);
      eof_ = true;  // the process ended (or closed its output)
      cv_.notify_all();
    });
  }
  ~Desktop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
  }

  // The next one-time link printed after the n-th one; empty when the process ended first. The
  // waits here are for what the process does, however long a loaded machine takes to do it.
  std::string Link(size_t n) {
    std::unique_lock l(mu_);
    std::string found;
    cv_.wait(l, [&] {
      size_t seen = 0;
      for (const auto& line : lines_) {
        const size_t at = line.find(kLinkMark);
        if (at == std::string::npos) continue;
        if (seen++ == n) {
          found = line.substr(at + sizeof kLinkMark - 1);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Whether the process has ended (or closed its output), so that nothing more will come of it.
  bool Ended() {
    std::lock_guard l(mu_);
    return eof_;
  }

  // The exit code once it ended, or -1 when a signal ended it.
  int Wait() {
    if (pid_ <= 0) return -1;
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return r > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::jthread reader_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Samples the server stored for monitors of a probe kind ("tcp", "icmp"), read from its database
// beside the running server.
int64_t storedSamples(const fs::path& db, const std::string& kind) {
  sqlite3* conn = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* st = nullptr;
    const char* q =
        "SELECT count(*) FROM (SELECT series_id FROM samples UNION ALL SELECT series_id FROM recent_samples) x "
        "JOIN series ON series.id = x.series_id "
        "WHERE series.monitor_id != '' AND series.kind LIKE ?";
    if (sqlite3_prepare_v2(conn, q, -1, &st, nullptr) == SQLITE_OK) {
      const std::string like = "probe." + kind + ".%";
      sqlite3_bind_text(st, 1, like.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return n;
}

// A login link logs the browser in: a redirect with a session cookie that the API accepts.
std::string login(const std::string& link, std::string* landing = nullptr) {
  Reply r = httpGet(pathOf(link));
  EXPECT_GE(r.status, 300) << r.body;
  EXPECT_LT(r.status, 400) << r.body;
  if (landing) *landing = r.headers["location"];
  std::string cookie = r.headers["set-cookie"];
  cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_FALSE(cookie.empty());
  EXPECT_EQ(httpGet("/api/v1/auth/me", cookie).status, 200);
  return cookie;
}

TEST(Desktop, RunsHeadlessHandsOverSurvivesAKillAndExitsOnSigterm) {
  // The executables started from here and this thread's connections share the namespace.
  quorvin::agent::platform::testing::PrivateNet net;
  // Without one (not root) it is the machine's, where the port must be free.
  if (!net.error().empty() && !portFree())
    GTEST_SKIP() << "port " << kPort << " is in use by another program, and no network namespace of the test's own: "
                 << net.error();
  char tmpl[] = "/tmp/quorvin-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  struct RemoveAtEnd {
    fs::path dir;
    ~RemoveAtEnd() { fs::remove_all(dir); }
  } removeHome{home};
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);

  auto first = std::make_unique<Desktop>(home);
  const std::string link = first->Link(0);
  ASSERT_FALSE(link.empty()) << "no login link; log:\n" << slurp(home / "data/quorvin/logs/desktop.log");
  const std::string first_cookie = login(link);

  // The built-in agent enrols with the built-in server and keeps its credential.
  const fs::path cred = home / "data/quorvin/agent/agent.json";
  while (!fs::exists(cred) && !first->Ended()) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(cred)) << "the built-in agent did not enrol";
  const std::string identity = slurp(cred);

  // Loopback monitors through the API; the built-in agent measures them and ships the results.
  const std::string targets =
      R"({"targets":[{"kind":"tcp","name":"console port","target":"127.0.0.1","params":{"port":12450,"interval_seconds":2},"enabled":true},)"
      R"({"kind":"icmp","name":"loopback","target":"127.0.0.1","params":{"interval_seconds":2},"enabled":true}]})";
  Reply put = httpSend("PUT", "/api/v1/sites/site_default/targets", first_cookie, targets);
  ASSERT_EQ(put.status, 200) << put.body;
  const fs::path log = home / "data/quorvin/logs/desktop.log";
  bool measured = false;
  while (!measured && !first->Ended()) {
    const std::string text = slurp(log);
    measured = text.find("2 probe targets (2 runnable)") != std::string::npos;
    if (!measured) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(measured) << "the agent never took the monitors:\n" << slurp(log);
  // What it measured reaches the server's store (the first upload within the 30 s interval).
  const fs::path db = home / "data/quorvin/server/quorvin.db";
  bool stored = false;
  while (!stored && !first->Ended()) {
    // ICMP needs echo sockets this user may open; TCP needs nothing but the loopback listener.
    stored = storedSamples(db, "tcp") > 0;
    if (!stored) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stored) << "tcp samples " << storedSamples(db, "tcp") << ", icmp samples "
                      << storedSamples(db, "icmp") << "\n" << slurp(log);
  // And the console's API shows them as the agent's latest values.
  Reply list = httpGet("/api/v1/agents", first_cookie);
  ASSERT_EQ(list.status, 200) << list.body;
  const std::string mark = "\"id\":\"";
  const size_t id_at = list.body.find(mark + "agent_");
  ASSERT_NE(id_at, std::string::npos) << list.body;
  const size_t id_from = id_at + mark.size();
  const std::string agent_id = list.body.substr(id_from, list.body.find('"', id_from) - id_from);
  Reply latest = httpGet("/api/v1/agents/" + agent_id + "/latest", first_cookie);
  EXPECT_EQ(latest.status, 200) << latest.body;
  EXPECT_NE(latest.body.find("probe.tcp."), std::string::npos) << latest.body;

  // A second start with an incident link hands it over and ends with 0; the first opens it.
  Desktop second(home, {"quorvin://incident/" + kIncident});
  EXPECT_EQ(second.Wait(), 0);
  const std::string incident_link = first->Link(1);
  ASSERT_FALSE(incident_link.empty());
  std::string landing;
  (void)login(incident_link, &landing);
  EXPECT_EQ(landing, "/incidents?incident=" + kIncident);

  // Killed outright and started again: what was stored stays, the same agent goes on measuring,
  // nothing is enrolled anew.
  const int64_t before = storedSamples(db, "tcp");
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), -1);  // ended by the signal, not by an exit
  first.reset();
  first = std::make_unique<Desktop>(home);
  const std::string again = first->Link(0);
  ASSERT_FALSE(again.empty());
  const std::string cookie = login(again);
  EXPECT_GE(storedSamples(db, "tcp"), before);
  bool more = false;
  while (!more && !first->Ended()) {
    more = storedSamples(db, "tcp") > before;
    if (!more) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(more) << "no new samples after the restart";
  EXPECT_EQ(slurp(cred), identity);
  // The server knows exactly one agent (where this build lists agents).
  Reply agents = httpGet("/api/v1/agents", cookie);
  if (agents.status == 200) {
    size_t count = 0;
    for (size_t at = 0; (at = agents.body.find("\"id\":\"agent_", at)) != std::string::npos; at++) count++;
    EXPECT_EQ(count, 1u) << agents.body;
  }

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

}  // namespace
