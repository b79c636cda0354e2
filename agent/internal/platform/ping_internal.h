// The ICMP echo itself, below Platform::Ping: socket choice, the echo exchange and the matching
// of what a socket receives. Thread-safe: every echo uses its own socket.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "agent/internal/platform/platform.h"

namespace quorvin::agent::platform {

// An ICMP datagram socket when the kernel admits us (*raw false), else a raw one.
Result<int> openICMPSocket(bool* raw);

// One echo to dst (IPv4, network byte order).
Result<PingResult> pingIPv4(const Context& ctx, uint32_t dst, const PingOptions& opts);

enum class echoKind { kNone, kReply, kError };
struct echoMatchResult {
  echoKind kind = echoKind::kNone;
  int status = 0;  // with kError
  uint32_t from = 0;  // raw messages: the sender (network order)
};
// What one received message means for our echo (ident and seq as sent; raw messages start with
// the IP header). Replies must carry exactly our payload.
echoMatchResult echoMatch(std::span<const uint8_t> pkt, bool raw, uint32_t dst, uint16_t ident, uint16_t seq,
                          std::string_view payload);

}  // namespace quorvin::agent::platform
