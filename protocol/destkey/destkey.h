// The destination key of a traceroute subject: "ip:<canonical address>" or "host:<lower-case
// name>". The agent stamps it on every trace report it sends and the server derives it from a
// fault signal's frozen diagnosis subject; a report explains a fault only when both sides give
// the same key, so both sides call these functions. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin::protocol::destkey {

// The diagnosis subject a fault signal froze at confirmation.
struct Subject {
  std::string ProbeKind;
  std::string TargetAddr;
  int64_t ReasonCode = 0;
  std::string ResolverAddr;
  std::string ResolverProtocol;
  std::string STUNAddr;
  std::string STUNTransport;
  std::string ProxyID;
  std::string ProxyType;
  std::string ProxyAddr;
};

// The words a WireGuard subject carries in a report's subject_reason.
inline constexpr char kTunnelUnreachable[] = "tunnel_unreachable";
inline constexpr char kTunnelTargetUnreachable[] = "tunnel_target_unreachable";
inline constexpr char kTunnelNotAttempted[] = "tunnel_not_attempted";

// "ip:" and the address in canonical form (an IPv4-mapped address as a dotted quad, IPv6
// compressed in lower case) when the trimmed text is an address, else "host:" and the trimmed
// text in lower case.
std::string CanonicalDest(std::string_view s);

// The tunnel verdict of a proxy reason code: 81-84 unreachable, 85 not attempted, 0 none,
// anything else the target behind the tunnel.
std::string TunnelVerdict(int64_t reason_code);

// The key of what a signal's subject measured; empty when no trace can explain it.
std::optional<std::string> SignalDestKey(const Subject& s);

// The destination behind a tunnel: the kind rules without the proxy rows and without the
// loopback exclusion, made canonical.
std::optional<std::string> InnerTraceDest(const Subject& s);

// "localhost" in any case, or a loopback address literal.
bool IsLoopbackHost(std::string_view host);

// The host of "host:port"; the whole text when it does not split; none when empty.
std::optional<std::string> SplitHostPortDefault(std::string_view s);

// The host name of a URL with an explicit port in 1..65535 or an http/https scheme.
std::optional<std::string> HostFromURL(std::string_view s);

// The host of a resolver address: a DoH URL's host, else the host of host:port.
std::optional<std::string> ResolverHost(std::string_view addr, std::string_view protocol);

}  // namespace quorvin::protocol::destkey
