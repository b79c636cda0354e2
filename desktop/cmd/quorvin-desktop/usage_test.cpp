// The executable as a user meets it: its command line and its start-up failure messages. Fresh
// XDG directories, no session bus and no display; ctest holds the port's lock.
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
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPort = 12450;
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
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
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
      (void)Wait(10s);
    }
  }

  // Signals the process, or its whole group (a shell and what it started).
  void Signal(int sig) { kill(pid_, sig); }
  void SignalGroup(int sig) { kill(-pid_, sig); }

  // The exit code once the process ended and its output was read; -1 when it did not end in
  // time or was ended by a signal.
  int Wait(std::chrono::seconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    int code = -1;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ > 0) return -1;
    std::unique_lock l(mu_);
    cv_.wait_until(l, end + 10s, [&] { return eofs_ == 2; });
    return code;
  }

  // Waits until standard output holds text; false when the output ended or time ran out first.
  bool WaitOut(const std::string& text, std::chrono::seconds patience) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, patience, [&] { return contains(out_, text) || eofs_ == 2; });
    return contains(out_, text);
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
    EXPECT_EQ(p.Wait(60s), c.code) << name;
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
    EXPECT_EQ(p.Wait(60s), 1);
    EXPECT_TRUE(contains(p.Err(), "Quorvin could not start: ")) << p.Err();
    EXPECT_TRUE(contains(p.Err(), "\nSee the log in standard error.\n")) << p.Err();
  }
  {
    if (!portFree()) GTEST_SKIP() << "port " << kPort << " is in use by another program";
    const int taken = listenOn(kPort);
    ASSERT_GE(taken, 0);
    Home home;
    Proc p({QUORVIN_DESKTOP_EXE}, home.Env());
    EXPECT_EQ(p.Wait(60s), 1);
    close(taken);
    EXPECT_TRUE(contains(p.Err(), "another program is using it")) << p.Err();
    EXPECT_TRUE(contains(p.Err(), "See the log in " + home.Logs().string() + ".\n")) << p.Err();
    EXPECT_TRUE(contains(slurp(home.Logs() / "desktop.log"), "server start failed: ")) << p.Err();
  }
}

}  // namespace
