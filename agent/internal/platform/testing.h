// Test helpers for code that meets real kernels: network namespaces made and removed by a test,
// commands run inside them, functions run on a thread that has joined one, and a namespace of its
// own for the calling thread. Header-only; for tests. Each Netns is owned by one test; in runs its
// function on a thread of its own. A PrivateNet belongs to the thread that made it.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// A named network namespace, removed with this object. Its name (prefix, process id, a count)
// is claimed by creating it: ip refuses a name whose file exists, so a name another test
// process holds, or one a killed run left behind, is passed over for the next count.
class Netns {
 public:
  explicit Netns(const std::string& prefix) {
    static std::atomic<int> n{0};
    for (int tries = 0; tries < 100; ++tries) {
      name = fmt::format("{}{}x{}", prefix, getpid(), n++);
      if (Sh("ip netns add " + name)) {
        made_ = true;
        return;
      }
      // A failure for any other reason than a taken name fails every try alike.
      if (access(("/var/run/netns/" + name).c_str(), F_OK) != 0) return;
    }
  }
  ~Netns() {
    if (made_) Sh("ip netns del " + name);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Whether the namespace was made (the name is this object's own).
  bool made() const { return made_; }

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

 private:
  bool made_ = false;
};

// Why namespaces cannot be had here, or empty when they can.
inline std::string NetnsUnavailable() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  static const bool ok = Netns("qvprobe").made();
  return ok ? "" : "ip netns add failed (no iproute2 or no namespace support)";
}

// The calling thread moved into a new network namespace holding only a loopback device (up),
// until this object ends and the thread goes back where it was. The threads and processes the
// thread starts meanwhile live there too, so the addresses, ports and interface names a test
// uses through them are its own: nothing else on the machine, another run of the same test
// included, can take them or be disturbed by them. The namespace has no name and goes away
// with the last socket or process in it. Made and ended on the same thread; needs root.
class PrivateNet {
 public:
  PrivateNet() {
    prev_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (prev_ < 0) {
      error_ = fmt::format("open /proc/thread-self/ns/net: {}", std::strerror(errno));
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = fmt::format("unshare a network namespace: {}", std::strerror(errno));
      close(prev_);
      prev_ = -1;
      return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", sizeof lo.ifr_name - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    const int err = errno;
    if (fd >= 0) close(fd);
    if (!up) {
      error_ = fmt::format("bring lo up: {}", std::strerror(err));
      if (setns(prev_, CLONE_NEWNET) != 0) ADD_FAILURE() << "back to the network namespace: " << std::strerror(errno);
      close(prev_);
      prev_ = -1;
    }
  }
  ~PrivateNet() {
    if (prev_ < 0) return;
    if (setns(prev_, CLONE_NEWNET) != 0) ADD_FAILURE() << "back to the network namespace: " << std::strerror(errno);
    close(prev_);
  }
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

  // Why the thread could not have a namespace of its own (it stays where it was); empty when
  // it has one.
  const std::string& error() const { return error_; }

 private:
  int prev_ = -1;
  std::string error_;
};

}  // namespace quorvin::agent::platform::testing
