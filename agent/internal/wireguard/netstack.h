// The tunnel's own user-space IPv4 stack: one interface with the tunnel's addresses and MTU whose
// packets go to and come from the WireGuard device through the PacketDevice side of the stack.
// It dials TCP client streams inside the tunnel; packets for other destinations than the
// tunnel's own addresses are dropped (no forwarding). All methods are thread-safe; a timer
// thread retransmits and ends connections that time out.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/netio/netio.h"
#include "agent/internal/wireguard/tracemux.h"
#include <mutex>

namespace quorvin::agent::wireguard {

class netStack : public PacketDevice, public std::enable_shared_from_this<netStack> {
 public:
  // Fails with "no local address" when locals hold no IPv4 address.
  static Result<std::shared_ptr<netStack>> Create(std::vector<base::net::Addr> locals, int mtu);
  ~netStack() override;

  // A TCP stream to the literal address "ip:port" ("tcp" or "tcp4"). A reset in answer to the
  // connect is a Refused TunnelError, silence until ctx's deadline (or 30 s) a TimedOut one.
  Result<std::unique_ptr<netio::Stream>> DialTCP(const Context& ctx, const base::net::AddrPort& to);

  // The packet-device side, used by the WireGuard device (through traceMux).
  Result<int> Read(std::span<std::string> bufs, std::span<size_t> sizes, size_t offset) override;
  Result<int> Write(std::span<const std::string> bufs, size_t offset) override;
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("wgstack"); }
  int BatchSize() override { return 1; }
  Error Close() override;

  struct tcb;

 private:
  netStack(base::net::Addr local, int mtu);
  void input(std::string_view p);
  void tcpInput(std::string_view ip, std::string_view seg);
  void timers();
  friend class tcpStream;

  // Queues an outbound TCP segment of c with flags and payload at sequence seq.
  void emit(tcb& c, uint8_t flags, uint32_t seq, std::string_view payload);
  void trySend(tcb& c);

  const base::net::Addr local_;
  const int mtu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> out_;
  std::map<uint16_t, std::shared_ptr<tcb>> tcp_;  // by local port
  uint16_t nextPort_;
  bool closed_ = false;
  std::thread timer_;
};

}  // namespace quorvin::agent::wireguard
