// Test helpers for packages that dial through netio: a plain TCP listener on 127.0.0.1 that
// counts connections, and loopback addresses. For tests only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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

// A loopback port with nothing listening on it (bound, then released).
inline uint16_t UnusedPort() {
  Listener l;
  return l.port();
}

}  // namespace quorvin::agent::netio::testing
