// The direct probes of the engine: one TTL-limited ICMP echo (the platform's echo) and one
// TTL-limited TCP connect whose ICMP error is captured on a raw socket, with the matching of a
// captured error to the probe that caused it. Thread-safe: each probe opens (close-on-exec) and
// closes its own sockets on every way out.
#pragma once

#include <cstdint>
#include <span>

#include "agent/internal/traceroute/traceroute.h"

namespace quorvin::agent::traceroute::detail {

inline constexpr char kEchoPayload[] = "quorvin-trace";

Result<Outcome> icmpProbe(const Context& ctx, const net::Addr& dst, int64_t port, int ttl, Duration timeout);
Result<Outcome> tcpProbe(const Context& ctx, const net::Addr& dst, int64_t port, int ttl, Duration timeout);

// Whether an IPv4 datagram from a raw ICMP socket is a time-exceeded or unreachable error that
// quotes our TCP segment: to dst, from srcPort to dstPort.
bool matchICMPQuotation(std::span<const uint8_t> pkt, uint16_t dstPort, uint16_t srcPort, const net::Addr& dst);

// The local IPv4 address the host would use towards dst; 0.0.0.0 when none.
net::Addr localIPv4For(const net::Addr& dst);

}  // namespace quorvin::agent::traceroute::detail
