// Test peers for the proxy types: a scripted TCP server on 127.0.0.1 that serves one connection
// with a callback, and a Debian proxy daemon (netio::testing::Peer) started from a config file in
// a temp directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_peer.h"
#include "agent/internal/proxy/proxy.h"
#include "agent/probepolicy/probepolicy.h"

namespace quorvin::agent::proxy {

using netio::testing::Peer;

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
