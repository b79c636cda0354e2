// The executable as a user meets it: its command line, its start-up failure messages, and the
// README's curl examples run word for word against a running instance. Fresh XDG directories, no
// session bus and no display. As root the product's port is taken or served in a network
// namespace of the test's own, beside any Quorvin the machine runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/platform/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPort = 12450;
constexpr char kLinkMark[] = "Open Quorvin (one-time link): ";
const std::string kIncident = "inc_3f2a1c9e-8b7d-4e6f-a5c4-1d2e3f4a5b6c";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A listening socket on 127.0.0.1:port (0: any free port), or -1.
int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool portFree() {
  int fd = listenOn(kPort);
  if (fd < 0) return false;
  close(fd);
  return true;
}

using quorvin::agent::platform::testing::PrivateNet;

// Why the product's port cannot be had, or empty. Without a namespace of its own (not root) the
// test uses the machine's, and the port is only had when nothing listens there.
std::string portUnavailable(const PrivateNet& net) {
  if (net.error().empty() || portFree()) return "";
  return "port " + std::to_string(kPort) + " is in use by another program, and no network namespace of the test's own: " +
         net.error();
}

// A temporary home with the XDG directories under it, as a fresh user account has them.
struct Home {
  fs::path dir;
  Home() {
    char tmpl[] = "/tmp/quorvin-usage-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Home() { fs::remove_all(dir); }
  fs::path Logs() const { return dir / "data/quorvin/logs"; }
  std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = {
        "HOME=" + dir.string(),
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "XDG_DATA_HOME=" + (dir / "data").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
        "QUORVIN_UPDATE_BASE_URL=off",
        "PATH=/usr/bin:/bin",
    };
    // The sanitizers' settings reach the executable, which is built with them.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
};

// A process in a process group of its own, its standard output and error collected.
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& cwd = {}) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    readers_[0] = std::jthread([this, fd = out[0]] { collect(fd, out_); });
    readers_[1] = std::jthread([this, fd = err[0]] { collect(fd, err_); });
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      (void)Wait();
    }
  }

  // Signals the process, or its whole group (a shell and what it started).
  void Signal(int sig) { kill(pid_, sig); }
  void SignalGroup(int sig) { kill(-pid_, sig); }

  // The waits below are for what the process does, however long a loaded machine takes to do
  // it, and end when it has ended.

  // The exit code once the process ended and its output was read; -1 when a signal ended it.
  int Wait() {
    int code = -1;
    if (pid_ > 0) {
      int st = 0;
      pid_t r;
      while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      if (r > 0 && WIFEXITED(st)) code = WEXITSTATUS(st);
    }
    // A program it started may still hold its output; what it wrote itself is there by now.
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return eofs_ == 2; });
    return code;
  }

  // Waits until standard output holds text; false when the output ended first.
  bool WaitOut(const std::string& text) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return contains(out_, text) || eofs_ == 2; });
    return contains(out_, text);
  }

  // The n-th one-time link printed (from 0), waiting for it; empty when the output ended first.
  std::string Link(size_t n) {
    std::unique_lock l(mu_);
    std::string found;
    cv_.wait(l, [&] {
      size_t seen = 0;
      for (size_t at = out_.find(kLinkMark); at != std::string::npos; at = out_.find(kLinkMark, at + 1)) {
        if (seen++ < n) continue;
        const size_t from = at + sizeof kLinkMark - 1, eol = out_.find('\n', from);
        if (eol == std::string::npos) return false;
        found = out_.substr(from, eol - from);
        return true;
      }
      return eofs_ == 2;
    });
    return found;
  }

  // Whether the process has ended (or closed its output), so that nothing more will come of it.
  bool Ended() {
    std::lock_guard l(mu_);
    return eofs_ == 2;
  }

  std::string Out() {
    std::lock_guard l(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  void collect(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard l(mu_);
      into.append(buf, n);
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard l(mu_);
    eofs_++;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int eofs_ = 0;
  std::jthread readers_[2];
};

// A webhook receiver on 127.0.0.1: answers every request with 200 and keeps what came.
class HookReceiver {
 public:
  HookReceiver() {
    fd_ = listenOn(0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~HookReceiver() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      size_t head_end = std::string::npos, want = 0;
      bool continued = false;
      while ((n = read(c, buf, sizeof buf)) > 0) {
        req.append(buf, n);
        if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
          std::string head = req.substr(0, head_end);
          for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const size_t cl = head.find("content-length:");
          if (cl != std::string::npos) want = std::stoul(head.substr(cl + 15));
          if (!continued && contains(head, "expect: 100-continue")) {
            const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!write(c, cont.data(), cont.size());
            continued = true;
          }
        }
        if (head_end != std::string::npos && req.size() >= head_end + 4 + want) break;
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, ok.data(), ok.size());
      close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// The fenced `sh` blocks of the README's "Using it" section, in order.
std::vector<std::string> readmeExamples() {
  const std::string text = slurp(QUORVIN_README);
  const size_t from = text.find("\n## Using it\n");
  if (from == std::string::npos) return {};
  const size_t to = text.find("\n## ", from + 1);
  const std::string section = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
  std::vector<std::string> blocks;
  const std::string open = "\n```sh\n", close = "\n```\n";
  for (size_t at = section.find(open); at != std::string::npos; at = section.find(open, at + 1)) {
    const size_t body = at + open.size();
    const size_t end = section.find(close, body - 1);
    if (end == std::string::npos) break;
    blocks.push_back(section.substr(body, end + 1 - body));
  }
  return blocks;
}

TEST(CommandLine, AnswersWithoutStartingAnything) {
  const std::string usage = "Usage: quorvin-desktop ";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // what the stream begins with (the whole of it when exact)
    bool exact;
  } cases[] = {
      {{"--help"}, 0, usage, "", false},
      {{"--autostart", "--help"}, 0, usage, "", false},
      {{"--version"}, 0, "quorvin-desktop v0.5.0\n", "", true},
      {{"--bogus"}, 2, "", "quorvin-desktop: unknown argument \"--bogus\"\n\n" + usage, false},
      {{"-h"}, 2, "", "quorvin-desktop: unknown argument \"-h\"\n\n" + usage, false},
      {{"--help", "--bogus"}, 2, "", "quorvin-desktop: unknown argument \"--bogus\"\n\n" + usage, false},
      {{"quorvin://incident/" + kIncident, "extra"}, 2, "", "quorvin-desktop: unknown argument \"extra\"\n\n" + usage,
       false},
      {{""}, 2, "", "quorvin-desktop: unknown argument \"\"\n\n" + usage, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    Home home;
    std::vector<std::string> argv = {QUORVIN_DESKTOP_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Proc p(argv, home.Env());
    EXPECT_EQ(p.Wait(), c.code) << name;
    const std::string out = p.Out(), err = p.Err();
    if (c.exact) {
      EXPECT_EQ(out, c.out) << name;
    } else {
      EXPECT_TRUE(out.starts_with(c.out)) << name << ": " << out;
      EXPECT_EQ(out.empty(), c.out.empty()) << name << ": " << out;
    }
    EXPECT_TRUE(err.starts_with(c.err)) << name << ": " << err;
    EXPECT_EQ(err.empty(), c.err.empty()) << name << ": " << err;
    // Nothing started: no data directory, no lock or hand-over socket, no scheme handler.
    EXPECT_FALSE(fs::exists(home.dir / "data")) << name;
    EXPECT_FALSE(fs::exists(home.dir / "config")) << name;
    EXPECT_TRUE(fs::is_empty(home.dir / "run")) << name;
  }
}

// A start that fails says where its log is: the real logs directory (XDG_DATA_HOME moves it), or
// standard error when the data directory is unusable and no log file exists.
TEST(Desktop, StartFailuresNameTheLogOrStandardError) {
  {
    Home home;
    std::ofstream(home.dir / "data") << "a file where the data directory should be";
    Proc p({QUORVIN_DESKTOP_EXE}, home.Env());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_TRUE(contains(p.Err(), "Quorvin could not start: ")) << p.Err();
    EXPECT_TRUE(contains(p.Err(), "\nSee the log in standard error.\n")) << p.Err();
  }
  {
    // The executable started from here shares this thread's namespace.
    PrivateNet net;
    if (std::string why = portUnavailable(net); !why.empty()) GTEST_SKIP() << why;
    const int taken = listenOn(kPort);
    ASSERT_GE(taken, 0);
    Home home;
    Proc p({QUORVIN_DESKTOP_EXE}, home.Env());
    EXPECT_EQ(p.Wait(), 1);
    close(taken);
    EXPECT_TRUE(contains(p.Err(), "another program is using it")) << p.Err();
    EXPECT_TRUE(contains(p.Err(), "See the log in " + home.Logs().string() + ".\n")) << p.Err();
    EXPECT_TRUE(contains(slurp(home.Logs() / "desktop.log"), "server start failed: ")) << p.Err();
  }
}

// Every fenced example of "Using it" runs as written, in order, with LINK and HOOK set as the
// README asks; the variables one block sets are there for the next.
TEST(Desktop, ReadmeExamplesWorkAsWritten) {
  // The executable, curl and the webhook receiver share this thread's namespace.
  PrivateNet net;
  if (std::string why = portUnavailable(net); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "needs curl";
  const std::vector<std::string> blocks = readmeExamples();
  ASSERT_GE(blocks.size(), 8u) << "the README's examples are missing";

  Home home;
  HookReceiver hook;
  Proc desktop({QUORVIN_DESKTOP_EXE}, home.Env());
  const std::string link = desktop.Link(0);
  ASSERT_FALSE(link.empty()) << desktop.Err() << slurp(home.Logs() / "desktop.log");
  // The examples start with the agent list: the built-in agent has enrolled by then.
  const fs::path cred = home.dir / "data/quorvin/agent/agent.json";
  while (!fs::exists(cred) && !desktop.Ended()) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(cred)) << "the built-in agent did not enrol";

  const std::vector<std::string> env = home.Env({"LINK=" + link, "HOOK=" + hook.URL()});
  const std::string state = (home.dir / ".example-state").string();
  auto script = [&](const std::string& block) {
    return "set -euo pipefail\n[ ! -f " + state + " ] || . " + state + "\nset -a\n" + block +
           "set +a\nexport -p > " + state + "\n";
  };
  std::string all;
  for (const std::string& block : blocks) {
    if (contains(block, "/api/v1/events")) {
      // It follows the stream until Ctrl-C: the first event is enough, then Ctrl-C.
      Proc p({"/bin/bash", "-c", script(block)}, env, home.dir);
      EXPECT_TRUE(p.WaitOut("event: issues\ndata: {\"issues\":")) << block << p.Out() << p.Err();
      p.SignalGroup(SIGINT);
      (void)p.Wait();
      continue;
    }
    std::string out;
    // The latest values come with the agent's first upload: the block is run again until then
    // (or until the executable has ended).
    for (;;) {
      Proc p({"/bin/bash", "-c", script(block)}, env, home.dir);
      ASSERT_EQ(p.Wait(), 0) << block << "\nout: " << p.Out() << "\nerr: " << p.Err();
      out = p.Out();
      if (!contains(block, "/latest") || contains(out, "\"kind\":\"probe.") || desktop.Ended()) break;
      std::this_thread::sleep_for(1s);
    }
    if (contains(block, "/auth/me")) {
      EXPECT_TRUE(contains(out, "\"username\":\"admin\"")) << out;
    }
    if (contains(block, "/targets")) {
      EXPECT_TRUE(contains(out, "\"ok\":true")) << out;
    }
    if (contains(block, "/latest")) {
      EXPECT_TRUE(contains(out, "\"kind\":\"probe.")) << out;
    }
    if (contains(block, "/target-statuses")) {
      EXPECT_TRUE(contains(out, "\"site_id\":\"site_default\"")) << out;
    }
    if (contains(block, "/channels/test")) {
      EXPECT_TRUE(contains(out, "\"ok\":true,\"status_code\":200")) << out;
    }
    if (contains(block, "/auth/logout")) {
      EXPECT_TRUE(contains(out, "{\"ok\":true}")) << out;
    }
    all += out;
  }
  EXPECT_TRUE(contains(slurp(state), "AGENT=\"agent_")) << slurp(state);
  EXPECT_TRUE(contains(all, "\"items\":[")) << "no incident list:\n" << all;
  // The channel's test notice; a real one may follow when a monitor fails long enough.
  const std::vector<std::string> received = hook.Requests();
  ASSERT_GE(received.size(), 1u);
  for (const std::string& r : received) EXPECT_TRUE(r.starts_with("POST /hook ")) << r;
  EXPECT_FALSE(fs::exists(home.dir / ".quorvin-cookies"));

  // Started again without a display: the running instance prints a new link, and the second
  // start says so on its own output.
  Proc second({QUORVIN_DESKTOP_EXE}, home.Env());
  EXPECT_EQ(second.Wait(), 0) << second.Err();
  EXPECT_EQ(second.Out(), "Quorvin is already running: the running instance printed a new one-time link.\n");
  EXPECT_FALSE(desktop.Link(1).empty());

  // A clean SIGTERM: nothing reads the closed database on the way out.
  desktop.Signal(SIGTERM);
  EXPECT_EQ(desktop.Wait(), 0);
  const std::string log = slurp(home.Logs() / "desktop.log");
  EXPECT_FALSE(contains(log, "open incident count")) << log;
  EXPECT_FALSE(contains(log, "database is closed")) << log;
  EXPECT_TRUE(contains(log, "[local] connected to in-process pipe (agent agent_")) << log;
}

}  // namespace
