// WireGuard egress: the tunnel's configuration (the device's UAPI text built from a pushed
// ProxySpec, and the list parsers it uses) and the device core (device.h). The proxy manager
// builds a tunnel from a proxy entry with these; all functions here are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/net/net.h"
#include "protocol/config/config.h"

namespace quorvin::agent::wireguard {

// The key in value (standard padded base64 of 32 bytes, blanks trimmed) as 64 lower-case hex
// digits. Errors name the field: "<field> is empty", "<field> is not valid base64: ...",
// "<field> must decode to 32 bytes, got N".
base::Result<std::string> decodeWGKey(std::string_view field, std::string_view value);

// The comma-separated items of text, trimmed, empty ones dropped.
std::vector<std::string> splitCSV(std::string_view text);
// Addresses; an item in prefix form gives its address; IPv4-mapped addresses become IPv4.
base::Result<std::vector<base::net::Addr>> parseAddrList(std::string_view text);
// CIDR prefixes, masked to their network address.
base::Result<std::vector<base::net::Prefix>> parsePrefixList(std::string_view text);

// The device configuration for wgProxy with the vetted endpoint ("ip:port"): private key, peer
// key, endpoint, preshared key when set, allowed IPs in order, keepalive when positive.
base::Result<std::string> wireGuardUAPI(std::string_view endpoint, const protocol::config::ProxySpec& wgProxy);

}  // namespace quorvin::agent::wireguard
