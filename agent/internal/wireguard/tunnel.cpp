/*
 * Runs a WireGuard tunnel: Start applies the UAPI text, connects a UDP socket to the configured
 * endpoint and starts two threads. The outbound thread reads the packet device and sends what the
 * device seals; the inbound thread polls the socket, passes decrypted packets back and calls the
 * device's timer every 250 ms. Close sets the shared stop flag, closes the packet device to
 * unblock the reader, joins both threads and only then closes the socket.
 */
#include "agent/internal/wireguard/tunnel.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quorvin::agent::wireguard {
namespace {

// A connected UDP socket sends and receives without addresses, and the kernel delivers only the
// peer's datagrams; a mapped endpoint is unmapped so it gets an AF_INET socket.
Error ConnectUDP(std::string_view endpoint, int* fd) {
  auto hp = net::SplitHostPort(endpoint);
  if (!hp) return hp.error();
  auto addr = net::ParseAddr(hp->host);
  if (!addr) return addr.error();
  int port = std::atoi(hp->port.c_str());
  sockaddr_storage ss{};
  socklen_t len = 0;
  net::Addr a = addr->Unmap();
  if (a.Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s4->sin_addr, a.Bytes().data(), 4);
    len = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s6->sin6_addr, a.Bytes().data(), 16);
    len = sizeof *s6;
  }
  int s = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::errors::New("socket: " + base::errors::ErrnoText(errno));
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error e = base::errors::New("connect: " + base::errors::ErrnoText(errno));
    ::close(s);
    return e;
  }
  *fd = s;
  return {};
}

}  // namespace

Tunnel::Tunnel(std::shared_ptr<PacketDevice> dev, DeviceOptions opts) : dev_(std::move(dev)), wg_(std::move(opts)) {}

Result<std::unique_ptr<Tunnel>> Tunnel::Start(std::shared_ptr<PacketDevice> dev, std::string_view uapi,
                                              DeviceOptions opts) {
  // A positive MTU reported by the packet device overrides the one in opts.
  if (auto mtu = dev->MTU(); mtu && *mtu > 0) opts.mtu = *mtu;
  std::unique_ptr<Tunnel> t(new Tunnel(dev, std::move(opts)));
  if (Error e = t->wg_.IpcSet(uapi)) {
    (void)dev->Close();  // nothing reads it any more
    return base::errors::Wrap(e, "apply tunnel config");
  }
  if (Error e = ConnectUDP(t->wg_.Endpoint(), &t->fd_)) {
    (void)dev->Close();
    return base::errors::Wrap(e, "bring tunnel up");
  }
  // The threads hold a raw pointer; the destructor's Close joins them before the Tunnel is freed.
  t->out_ = std::thread([p = t.get()] { p->outbound(); });
  t->in_ = std::thread([p = t.get()] { p->inbound(); });
  return t;
}

Tunnel::~Tunnel() { Close(); }

void Tunnel::send(const Output& o) {
  // A failed send is a lost datagram; the device's timers recover from it.
  for (const auto& d : o.datagrams) (void)!::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
  if (!o.packets.empty()) (void)dev_->Write(o.packets, 0);
}

void Tunnel::outbound() {
  std::string buf(65536, '\0');
  while (!stop_) {
    size_t n = 0;
    auto r = dev_->Read(std::span<std::string>(&buf, 1), std::span<size_t>(&n, 1), 0);
    if (!r) return;  // the packet device closed
    // A read that yields no packet, or an empty one, is skipped.
    if (*r < 1 || n == 0) continue;
    send(wg_.Send(std::string_view(buf).substr(0, n)));
  }
}

void Tunnel::inbound() {
  std::string buf(65536, '\0');
  int64_t lastTick = base::time::SteadyNanos();
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms poll timeout bounds how long stop_ goes unchecked and lets timers run without
    // traffic.
    if (::poll(&p, 1, 100) == 1) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) send(wg_.Receive(std::string_view(buf).substr(0, static_cast<size_t>(n))));
    }
    int64_t now = base::time::SteadyNanos();
    if (now - lastTick >= 250'000'000) {
      lastTick = now;
      send(wg_.Tick());
    }
  }
}

void Tunnel::Close() {
  // Only the first caller proceeds, so the destructor's call after an explicit Close does nothing.
  if (stop_.exchange(true)) return;
  wg_.Close();
  (void)dev_->Close();  // ends the outbound thread's Read
  if (out_.joinable()) out_.join();
  if (in_.joinable()) in_.join();
  // The socket closes after both joins, so the inbound thread never polls a closed descriptor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quorvin::agent::wireguard
