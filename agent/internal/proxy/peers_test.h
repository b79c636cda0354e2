// Test peers for the proxy types: a scripted TCP server on 127.0.0.1 that serves one connection
// with a callback, and a Debian proxy daemon started from a config file in a temp directory.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/netio/testing.h"
#include "agent/internal/proxy/proxy.h"
#include "agent/probepolicy/probepolicy.h"

extern char** environ;

namespace quorvin::agent::proxy {

// Serves the next n connections, each with serve(fd) on its own thread; closes them after.
class Script {
 public:
  explicit Script(std::function<void(int fd)> serve, int n = 1) {
    t_ = std::thread([this, serve, n] {
      for (int i = 0; i < n; ++i) {
        int fd = l_.Accept();
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
      }
    });
  }
  ~Script() {
    ::shutdown(l_.fd(), SHUT_RDWR);
    t_.join();
  }
  uint16_t port() const { return l_.port(); }

 private:
  netio::testing::Listener l_;
  std::thread t_;
};

inline std::string ReadUntil(int fd, std::string_view end) {
  std::string in;
  char c;
  while (in.find(end) == std::string::npos && ::read(fd, &c, 1) == 1) in += c;
  return in;
}
inline std::string ReadN(int fd, size_t n) {
  std::string in(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, in.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  in.resize(got);
  return in;
}
inline void WriteAll(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// A daemon run in the foreground by the test, killed at the end with every process it forked
// (danted runs its work in children). Its output goes nowhere: a child left behind holding the
// test's output would keep ctest waiting.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, uint16_t port) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
      ::close(fd);
      if (up) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = 0;
  bool ready_ = false;
};

inline std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// A guard that lets the tests reach loopback peers.
inline guard::Guard LoopbackGuard() { return guard::Guard::New(probepolicy::Default(), true); }

inline config::ProxySpec Spec(std::string type, uint16_t port, std::string user = "", std::string pass = "") {
  return config::ProxySpec{.ID = "p1", .Type = std::move(type), .ConfigSerial = 1, .Host = "127.0.0.1",
                           .Port = port, .Username = std::move(user), .Password = std::move(pass),
                           .ConnectTimeoutMs = 2000};
}

}  // namespace quorvin::agent::proxy
