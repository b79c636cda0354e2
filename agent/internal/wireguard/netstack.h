// The tunnel's own user-space IPv4 and IPv6 stack: one interface with the tunnel's addresses and MTU whose
// packets go to and come from the WireGuard device through the PacketDevice side of the stack.
// It dials TCP client streams, UDP sockets and ICMP echo endpoints inside the tunnel and
// resolves host names through the tunnel's resolvers; packets for other destinations than the
// tunnel's own addresses are dropped (no forwarding). All methods are thread-safe; a timer
// thread retransmits (RFC 6298 timing), probes zero windows and ends connections that time out.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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
  // Fails with "no local address" when locals is empty. The stack speaks IPv4 from the first
  // IPv4 address among locals and IPv6 from the first IPv6 one; a dial to a family it has no
  // address of is unreachable.
  // clock gives the TCP timers' time in nanoseconds (the steady clock when empty).
  using Clock = std::function<int64_t()>;
  static Result<std::shared_ptr<netStack>> Create(std::vector<base::net::Addr> locals,
                                                  std::vector<base::net::Addr> resolvers, int mtu, Clock clock = {});
  ~netStack() override;

  // A TCP stream to the literal address. A reset in answer to the connect, or an ICMP port or
  // protocol unreachable (ICMPv6 port unreachable), is a Refused TunnelError; another
  // destination unreachable an Unreachable one; silence until ctx's deadline (or 30 s) a
  // TimedOut one.
  Result<std::unique_ptr<netio::Stream>> DialTCP(const Context& ctx, const base::net::AddrPort& to);

  // network is "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6"; address is "host:port", a name
  // resolved through the resolvers (the first address of the network's family is dialled) (no answer: a NoSuchHost TunnelError, a failed lookup a DNS one). A udp
  // result is a Datagram.
  Result<std::unique_ptr<netio::Stream>> Dial(const Context& ctx, std::string_view network, std::string_view address);
  // A UDP socket on an ephemeral port, connected to `to` when it is valid. An ICMP destination
  // unreachable for a connected socket's datagram fails its next read (Refused for a closed
  // port, else Unreachable).
  Result<std::unique_ptr<netio::Datagram>> DialUDP(const base::net::AddrPort& to);
  // An ICMP echo endpoint toward the address to (ICMPv6 for an IPv6 one): Write takes an echo
  // request (the stack sets its identifier and checksum), Read gives the echo replies for it.
  Result<std::unique_ptr<netio::Datagram>> DialPing(const base::net::Addr& to);
  // The addresses of host, through the resolvers inside the tunnel: the IPv4 ones first, then
  // the IPv6 ones, each family asked only when the stack has an address of it.
  Result<std::vector<base::net::Addr>> Resolve(const Context& ctx, std::string_view host);

  // The packet-device side, used by the WireGuard device (through traceMux).
  Result<int> Read(std::span<std::string> bufs, std::span<size_t> sizes, size_t offset) override;
  Result<int> Write(std::span<const std::string> bufs, size_t offset) override;
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("wgstack"); }
  int BatchSize() override { return 1; }
  Error Close() override;

  // Runs the TCP timers (retransmission, persist, give-up) at the clock's present time; the
  // stack's own thread does so ten times a second, a caller that moves its clock may call it.
  void RunTimers();

  struct tcb;
  struct dgram;

 private:
  netStack(base::net::Addr local, base::net::Addr local6, std::vector<base::net::Addr> resolvers, int mtu, Clock clock);
  void input(std::string_view p);
  void tcpInput(std::string_view src, std::string_view dst, std::string_view seg);
  void timers();
  void expire(int64_t t);
  void sampleRtt(tcb& c, int64_t r);
  void dgramInput(std::string_view src, std::string_view dst, std::string_view body, int proto);
  void icmpUnreachable(std::string_view icmp);
  void icmp6Unreachable(std::string_view icmp);
  // Ends the TCP connection or fails the UDP socket that sent the quoted transport header l4
  // toward `to`.
  void endQuoted(int proto, const base::net::AddrPort& to, std::string_view l4, bool refused, bool noNet);
  // The tunnel's address of dst's family (invalid when it has none).
  const base::net::Addr& localFor(const base::net::Addr& dst) const;
  void sendIP(int proto, const base::net::Addr& dst, std::string payload);
  uint16_t freePort(int proto);
  friend class tcpStream;
  friend class dgramSock;

  // Queues an outbound TCP segment of c with flags and payload at sequence seq.
  void emit(tcb& c, uint8_t flags, uint32_t seq, std::string_view payload);
  void trySend(tcb& c);
  // Moves c's sndNxt past n sequence numbers just sent at t.
  void advance(tcb& c, uint32_t n, int64_t t);

  const base::net::Addr local_;   // IPv4; invalid when the tunnel has none
  const base::net::Addr local6_;  // IPv6; likewise
  const int mtu_;
  const Clock clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> out_;
  const std::vector<base::net::Addr> resolvers_;
  std::map<uint16_t, std::shared_ptr<tcb>> tcp_;  // by local port
  std::map<uint16_t, std::shared_ptr<dgram>> udp_;   // by local port
  std::map<uint16_t, std::shared_ptr<dgram>> icmp_;  // by echo identifier
  uint16_t nextPort_;
  bool closed_ = false;
  std::thread timer_;
};

}  // namespace quorvin::agent::wireguard
