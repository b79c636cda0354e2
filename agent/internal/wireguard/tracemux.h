// In-tunnel trace probes. traceMux sits between the tunnel's stack (its packet device, `inner`)
// and the WireGuard device: it passes the stack's packets through both ways, injects TTL-limited
// ICMP echo requests from the tunnel's IPv4 address into what the device encrypts, and matches
// the echo replies, time-exceeded and unreachable messages the device delivers. One pump thread
// per wrapper reads `inner`; every method is safe to call from many threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "agent/internal/proxy/proxy.h"
#include "base/context/context.h"
#include "base/net/net.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::agent::wireguard {

using base::Context;
using base::Error;
using base::Result;

// The packet-device interface the WireGuard device reads outbound packets from and writes
// inbound packets to. Read blocks until at least one packet is placed (each copied into its
// buffer from offset on, cut to the room there, its length in sizes) or the device fails.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual Result<int> Read(std::span<std::string> bufs, std::span<size_t> sizes, size_t offset) = 0;
  virtual Result<int> Write(std::span<const std::string> bufs, size_t offset) = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  virtual int BatchSize() = 0;
  virtual Error Close() = 0;
};

// The Internet checksum (RFC 1071) of data, and the 49-byte echo request a probe sends.
uint16_t internetChecksum(std::string_view data);
std::string buildEchoPacket(const base::net::Addr& src, const base::net::Addr& dst, int ttl, uint16_t id, uint16_t seq,
                            std::string_view payload);

class traceMux : public PacketDevice {
 public:
  // localV4 is the tunnel's first IPv4 address, or an invalid address when it has none.
  traceMux(std::shared_ptr<PacketDevice> inner, base::net::Addr localV4);
  ~traceMux() override;

  Result<int> Read(std::span<std::string> bufs, std::span<size_t> sizes, size_t offset) override;
  Result<int> Write(std::span<const std::string> bufs, size_t offset) override;
  Result<int> MTU() override { return inner_->MTU(); }
  Result<std::string> Name() override { return inner_->Name(); }
  int BatchSize() override { return inner_->BatchSize(); }
  Error Close() override;

  // One echo request to dst with the ttl; silence until the timeout or the end of ctx gives a
  // reply with Timeout set, not an error.
  Result<proxy::TraceProbeReply> traceProbe(const Context& ctx, const base::net::Addr& dst, int ttl,
                                            base::time::Duration timeout);

  static constexpr size_t kMaxPending = 64;
  static constexpr size_t kInjectQueue = 16;

 private:
  friend class TraceMuxTest;
  using probeKey = std::pair<uint16_t, uint16_t>;  // ICMP identifier, sequence number
  struct probeReply {
    base::net::Addr responder;
    bool reached = false;
    base::time::Time at;
  };
  struct pendingProbe {
    std::optional<probeReply> reply;
    std::string payload;
    base::net::Addr dest;
  };

  void pump();
  void sniff(std::string_view p);
  void deliver(probeKey key, const base::net::Addr& responder, std::string_view data);
  void deliverError(probeKey key, const base::net::Addr& responder, const base::net::Addr& quotedDst);
  Result<probeKey> registerProbe(const base::net::Addr& dst);
  void unregister(probeKey key);

  std::shared_ptr<PacketDevice> inner_;
  const base::net::Addr localV4_;
  uint16_t idBase_ = 0;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> innerOut_ GUARDED_BY(mu_);  // the pump's packet, waiting for Read
  bool innerOutClosed_ GUARDED_BY(mu_) = false;
  std::deque<std::string> inject_ GUARDED_BY(mu_);
  Error readErr_ GUARDED_BY(mu_);
  std::map<probeKey, pendingProbe> pending_ GUARDED_BY(mu_);
  uint16_t nextSeq_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool lastWasProbe_ GUARDED_BY(mu_) = false;
  std::thread pump_;
};

}  // namespace quorvin::agent::wireguard
