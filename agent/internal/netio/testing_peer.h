// Test helpers for peers the tests start themselves: a program (a Debian daemon, a python3
// script) run in a process group of its own and killed with everything it forked when the test
// ends, and a temporary directory with a self-signed certificate made by openssl. For tests only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvin::agent::netio::testing {

// Whether something on 127.0.0.1:port accepts a TCP connection now.
inline bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return up;
}

struct PeerOptions {
  // When not 0, the peer is ready once 127.0.0.1:port accepts, asked tries times 50 ms apart.
  uint16_t port = 0;
  int tries = 100;
  // Standard output always goes nowhere, standard error too unless kept: a child left behind
  // holding the test's output would keep ctest waiting. Kept, a script's errors show in the log.
  bool keep_stderr = false;
  int stop_signal = SIGKILL;
};

// A program run by the test, argv[0] a path or a name looked up in PATH.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv, PeerOptions o = {}) : stop_signal_(o.stop_signal) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!o.keep_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = 0;
    spawned_ = pid_ > 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // A peer that stopped (its port was taken, its configuration refused) is never ready, even
    // when something else accepts on that port.
    for (int i = 0; o.port != 0 && i < o.tries && pid_ > 0 && !ready_ && !exited(); ++i) {
      ready_ = Accepts(o.port) && !exited();
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return spawned_; }
  // Whether it has ended by itself; it is reaped then, and Stop has nothing left to do.
  bool exited() {
    siginfo_t info{};
    // Looked at without reaping, so its group id still names its own children when they are killed.
    if (pid_ > 0 && ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      Stop();
      ended_ = true;
    }
    return ended_;
  }
  // Whether its port accepted within the tries.
  bool ready() const { return ready_; }
  // Ends it now rather than with this object.
  void Stop() {
    if (pid_ > 0) {
      ::kill(-pid_, stop_signal_);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  int stop_signal_;
  pid_t pid_ = 0;
  bool spawned_ = false;
  bool ready_ = false;
  bool ended_ = false;
};

struct CertDirOptions {
  std::string cn;
  bool ip_san = true;  // subjectAltName IP:127.0.0.1
  std::string newkey = "rsa:2048";  // openssl req -newkey, e.g. "ec -pkeyopt ec_paramgen_curve:P-256"
};

// A temporary directory (removed at the end) holding cert.pem and key.pem, a self-signed
// certificate; pem is the certificate's text, empty when openssl failed.
struct CertDir {
  std::string dir, pem;

  CertDir(const std::string& prefix, const CertDirOptions& opts) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    const std::string gen = "openssl req -x509 -newkey " + opts.newkey + " -nodes -days 1 -subj /CN=" + opts.cn +
                            (opts.ip_san ? " -addext subjectAltName=IP:127.0.0.1" : "") + " -keyout " + key() +
                            " -out " + cert() + " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    std::ifstream f(cert());
    pem.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ~CertDir() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;

  std::string cert() const { return dir + "/cert.pem"; }
  std::string key() const { return dir + "/key.pem"; }
};

}  // namespace quorvin::agent::netio::testing
