// A running tunnel: the WireGuard device over a UDP socket connected to the peer's endpoint,
// carrying the packets of a packet device (the stack, usually behind traceMux). Two threads: one
// reads the packet device and sends what the device seals; one receives datagrams, hands the
// decrypted packets to the packet device and runs the device's timers. Close stops both.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include "agent/internal/wireguard/device.h"
#include "agent/internal/wireguard/tracemux.h"

namespace quorvin::agent::wireguard {

class Tunnel {
 public:
  // Applies the UAPI text ("apply tunnel config: ..."), then opens the UDP socket toward the
  // configured endpoint ("bring tunnel up: ..."); on failure nothing keeps running and the
  // packet device is closed.
  static Result<std::unique_ptr<Tunnel>> Start(std::shared_ptr<PacketDevice> dev, std::string_view uapi,
                                               DeviceOptions opts = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Closes the device, the packet device and the socket; idempotent.
  void Close();

 private:
  Tunnel(std::shared_ptr<PacketDevice> dev, DeviceOptions opts);
  void outbound();
  void inbound();
  void send(const Output& o);

  std::shared_ptr<PacketDevice> dev_;
  Device wg_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread out_, in_;
};

}  // namespace quorvin::agent::wireguard
