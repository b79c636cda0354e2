// The tunnel's WireGuard device: one peer, configured by UAPI text, carrying IP packets of the
// tunnel's stack as encrypted UDP datagrams. The device does no I/O itself: Send, Receive and
// Tick return the datagrams to send to the peer and the packets to hand to the stack, so the
// caller owns sockets and threads. Clock, ephemeral keys and session indices are injectable.
// All methods are safe to call from many threads; one mutex guards the state. Nothing is logged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/wireguard/crypto.h"
#include "agent/internal/wireguard/handshake.h"
#include "agent/internal/wireguard/replay.h"
#include "base/net/net.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::agent::wireguard {

namespace net = base::net;
using base::time::Duration;
using base::time::Time;

// The protocol's timing and message limits.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr Duration kRekeyAfterTime = base::time::Second * 120;
inline constexpr Duration kRejectAfterTime = base::time::Second * 180;
inline constexpr Duration kRekeyAttemptTime = base::time::Second * 90;
inline constexpr Duration kRekeyTimeout = base::time::Second * 5;
inline constexpr Duration kKeepaliveTimeout = base::time::Second * 10;
inline constexpr size_t kMaxQueued = 128;

struct DeviceOptions {
  base::time::Clock clock;               // empty: the system clock
  std::function<Key()> ephemeral;        // fresh X25519 private keys; empty: random
  std::function<uint32_t()> index;       // fresh session indices; empty: random
  int mtu = 1420;
};

// What one call produced: datagrams for the peer's endpoint and decrypted packets for the stack.
struct Output {
  std::vector<std::string> datagrams;
  std::vector<std::string> packets;
};

class Device {
 public:
  explicit Device(DeviceOptions opts);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "key=value" lines: private_key, public_key (one peer), endpoint, preshared_key,
  // allowed_ip, persistent_keepalive_interval. Keys are 64 hex digits. Nothing is applied when a
  // line is bad.
  Error IpcSet(std::string_view text);

  // The peer's endpoint as configured ("1.2.3.4:51820"), empty before IpcSet.
  std::string Endpoint() const;

  // An IP packet from the stack. Packets to addresses outside the peer's allowed IPs are dropped;
  // without a usable session the packet waits while a handshake starts.
  Output Send(std::string_view packet);
  // A UDP payload from the peer: a handshake message or transport data.
  Output Receive(std::string_view datagram);
  // Runs the timers: handshake retries, rekeying, keepalives and key expiry.
  Output Tick();

  // Zeroes the keys; later calls produce nothing.
  void Close();

  // For tests: the session index of the current keypair (0 when none) and handshakes sent.
  uint32_t CurrentIndex() const;
  int HandshakesSent() const;

 private:
  struct Keypair {
    Key send{}, recv{};
    uint32_t localIndex = 0, remoteIndex = 0;
    bool initiator = false;
    Time created;
    uint64_t sendCounter = 0;
    ReplayFilter filter;
  };
  struct Config {
    Identity self;
    bool hasPeer = false;
    PeerKeys peer;
    std::string endpoint;
    std::vector<net::Prefix> allowed;
    int keepalive = 0;
  };

  Time now() const;
  Key newEphemeral();
  uint32_t newIndex();
  bool allowed(const net::Addr& a) const REQUIRES(mu_);
  bool usable(const Keypair* kp, Time now) const;
  void initiate(Output& out, Time now, bool retry) REQUIRES(mu_);
  void sendQueued(Output& out, Time now) REQUIRES(mu_);
  void seal(Output& out, Keypair& kp, std::string_view packet, Time now) REQUIRES(mu_);
  void receiveInitiation(Output& out, std::string_view d, Time now) REQUIRES(mu_);
  void receiveResponse(Output& out, std::string_view d, Time now) REQUIRES(mu_);
  void receiveCookie(std::string_view d) REQUIRES(mu_);
  void receiveTransport(Output& out, std::string_view d, Time now) REQUIRES(mu_);
  void rotate(std::unique_ptr<Keypair> kp) REQUIRES(mu_);
  void wipe() REQUIRES(mu_);

  DeviceOptions opts_;
  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  Config cfg_ GUARDED_BY(mu_);
  std::unique_ptr<Keypair> current_ GUARDED_BY(mu_), previous_ GUARDED_BY(mu_), next_ GUARDED_BY(mu_);
  // Our initiation in flight.
  std::optional<HandshakeState> hs_ GUARDED_BY(mu_);
  Time hsSent_ GUARDED_BY(mu_);          // when the last initiation went out
  Time hsFirstAttempt_ GUARDED_BY(mu_);  // when this run of retries began
  std::array<uint8_t, 12> lastTimestamp_ GUARDED_BY(mu_){};  // newest accepted initiation
  std::optional<std::string> cookie_ GUARDED_BY(mu_);        // MAC2 key from a cookie reply
  Time cookieAt_ GUARDED_BY(mu_);
  std::string lastMac1_ GUARDED_BY(mu_);  // MAC1 of our last handshake message
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  Time lastSent_ GUARDED_BY(mu_), lastReceived_ GUARDED_BY(mu_), lastDataSent_ GUARDED_BY(mu_),
      lastDataReceived_ GUARDED_BY(mu_);
  bool keepalivePending_ GUARDED_BY(mu_) = false;  // data came in and nothing went back yet
  bool rekeyPending_ GUARDED_BY(mu_) = false;      // data went out and nothing came back
  int handshakesSent_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvin::agent::wireguard
