// The checks every probe target and probe parameter passes before the configuration service
// stores it, and the host checks the proxy endpoints share. Pure functions over texts and
// records: no storage, no network, no name resolution. Each stops at the first failure and
// returns one error whose text the console shows unchanged; the record checks normalise the
// record in place. Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/net/net.h"
#include "protocol/config/config.h"
#include "server-core/config/records.h"

namespace quorvin::servercore::api {

// A host name or IP address, with an optional port where port_allowed; every message starts
// with label.
base::Error validateBareHost(std::string_view label, std::string_view value, bool port_allowed);
// A DNS host name (one trailing dot allowed): ASCII, labels of letters, digits, "-" and "_".
base::Error validateHostname(std::string_view label, std::string_view host);
// The port of a parsed URL; raw is the text as the user gave it, for the messages.
base::Error validateURLPort(const base::net::URL& u, std::string_view label, std::string_view raw);
// The per-kind parameter rules; normalises record_type, method and resolver_server. Every
// integer parameter must also fit the 32 bits the agent link carries, whatever the kind.
base::Error validateProbeParams(std::string_view kind, protocol::config::ProbeParams& p);
base::Error validateHTTPHeaders(const std::map<std::string, std::string>& headers);
// Every character is an HTTP token character (true for ""; callers test emptiness first).
bool validHeaderName(std::string_view name);

// One submitted monitor: kind, name, target and the parameters shared by several kinds, then
// validateProbeParams. Trims and fills in the target in place.
base::Error validateTarget(config::ProbeTarget& t);
// "200", "200-299, 301" and the like: statuses and ranges within 100-599.
base::Error validateAcceptedStatuses(std::string_view s);

// Egress proxies: name and type, then the relay or WireGuard rules. Trims and normalises p in
// place and clears the fields of the other kind of proxy.
base::Error validateProxy(config::Proxy& p);
// A WireGuard key: padded standard base64 of 32 bytes; a required key may not be empty or zero.
// Trims key in place.
base::Error validateWGKey(std::string_view label, std::string& key, bool required);
// A comma-separated list: trimmed entries, empty ones dropped, at most 64 in 4096 bytes.
base::Result<std::vector<std::string>> splitProxyList(std::string_view label, std::string_view value,
                                                      bool required);
// "name · http proxy.example:8080", "name · wireguard peer:51820" and the like.
std::string proxyAuditDetail(const config::Proxy& p);

}  // namespace quorvin::servercore::api
