// Test helpers for packages that dial through netio: a plain TCP listener on 127.0.0.1 that
// counts connections, loopback addresses and ports. For tests only.
#pragma once

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/net/net.h"

namespace quorvin::agent::netio::testing {

inline base::net::AddrPort Loopback(uint16_t port) {
  return {base::net::Addr::From4({127, 0, 0, 1}), port};
}

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, backlog);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  base::net::AddrPort addr() const { return Loopback(port_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Blocks for the next connection; returns its descriptor (the caller closes it).
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Whether a connection is waiting to be accepted, without blocking.
  bool Pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether 127.0.0.1:port can be bound now, for TCP and for UDP alike.
inline bool PortFree(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
              (type == SOCK_DGRAM || ::listen(fd, 1) == 0);
    if (fd >= 0) ::close(fd);
    if (!ok) return false;
  }
  return true;
}

// Claims a port number for this process until it ends, against every other test process on
// the machine that claims ports this way: a lock on a file named after the port, in a directory
// they share. The kernel drops the lock when the process ends, however it ends, so a killed run
// holds nothing. A number this process claimed already is refused too (a second lock on the
// same file from a new open conflicts with the first).
inline bool ClaimPort(uint16_t port) {
  const std::string dir = "/tmp/quorvin-test-ports";
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);  // every user's runs share it
  const std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: it is the claim
}

// A loopback port with nothing on it, for a peer the test starts that binds it later (or for
// a dial that must be refused). It lies below the kernel's ephemeral range: every outgoing
// connection and every bind to port 0 of the tests running alongside draws from that range, so
// a port from there could be taken before the peer binds it. Ports below it are only bound when
// asked for by number. The number is claimed (ClaimPort), so no other test process, another
// copy of this one included, is given it while this one lives, and no second call here either:
// a peer that cannot bind its port is then never mistaken for one that answers on it.
inline uint16_t UnusedPort() {
  int low = 0, high = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  constexpr int kFrom = 20000;  // above the fixed ports tests and the product use
  if (low > kFrom + 1000) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> port(kFrom, low - 1);
    for (int i = 0; i < 100; ++i) {
      const uint16_t p = static_cast<uint16_t>(port(pick));
      if (PortFree(p) && ClaimPort(p)) return p;
    }
  }
  Listener l;
  return l.port();
}

}  // namespace quorvin::agent::netio::testing
