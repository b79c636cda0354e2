// Test helpers for code that meets real kernels: network namespaces made and removed by a test,
// commands run inside them, and functions run on a thread that has joined one. Header-only; for
// tests. Each Netns is owned by one test; in runs its function on a thread of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvin::agent::platform::testing {

inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Why namespaces cannot be had here, or empty when they can.
inline std::string NetnsUnavailable() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  static const bool ok = [] {
    std::string n = fmt::format("qvprobe{}", getpid());
    bool made = Sh("ip netns add " + n);
    if (made) Sh("ip netns del " + n);
    return made;
  }();
  return ok ? "" : "ip netns add failed (no iproute2 or no namespace support)";
}

class Netns {
 public:
  explicit Netns(const std::string& prefix) {
    static std::atomic<int> n{0};
    name = fmt::format("{}{}x{}", prefix, getpid(), n++);
    Sh("ip netns add " + name);
  }
  ~Netns() { Sh("ip netns del " + name); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // A shell command inside the namespace.
  bool run(const std::string& cmd) const { return Sh(fmt::format("ip netns exec {} sh -c \"{}\"", name, cmd)); }
  // f on a thread that joined the namespace (sockets it opens live there). When the thread cannot
  // join it, f does not run and the calling test fails; the other tests of the binary go on.
  // Returns whether f ran.
  bool in(const std::function<void()>& f) const {
    std::string failed;
    std::thread t([&] {
      const std::string path = "/var/run/netns/" + name;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failed = fmt::format("open {}: {}", path, std::strerror(errno));
        return;
      }
      int rc = setns(fd, CLONE_NEWNET);
      int err = errno;
      close(fd);
      if (rc != 0) {
        failed = fmt::format("setns into {}: {}", name, std::strerror(err));
        return;
      }
      f();
    });
    t.join();
    if (!failed.empty()) ADD_FAILURE() << failed;
    return failed.empty();
  }

  std::string name;
};

}  // namespace quorvin::agent::platform::testing
