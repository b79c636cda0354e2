// The http and socks5 proxy types: their constructors (registered by DefaultRegistry) and the
// pieces their tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/proxy/proxy_internal.h"

namespace quorvin::agent::proxy {

// "host:port", the host in brackets when it holds a colon; the host is used as it stands.
std::string proxyAddress(const config::ProxySpec& spec);

// Reason code of a CONNECT answer other than 200.
int connectStatusReason(int status);

base::Result<Funcs> newHTTPConnect(const Context& ctx, const config::ProxySpec& spec, const guard::Guard& g);
base::Result<Funcs> newSOCKS5(const Context& ctx, const config::ProxySpec& spec, const guard::Guard& g);

// A CONNECT or SOCKS5 target must be host:port with a DNS name or IP literal and a decimal port;
// anything else (CR, LF, NUL, spaces) never reaches the proxy.
Error checkTarget(std::string_view address);

}  // namespace quorvin::agent::proxy
