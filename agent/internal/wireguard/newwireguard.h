// The "wireguard" proxy type: newWireGuard brings up a tunnel (stack, trace wrapper, device) for a
// pushed ProxySpec and returns the dialer's functions, which run inside the tunnel. The runtime
// registers it next to the proxy package's own types; the functions are safe from many threads.
#pragma once

#include "agent/internal/guard/guard.h"
#include "agent/internal/proxy/proxy.h"

namespace quorvin::agent::wireguard {

base::Result<proxy::Funcs> newWireGuard(const base::Context& ctx, const protocol::config::ProxySpec& spec,
                                        const guard::Guard& g);

// reg with "wireguard" added.
proxy::Registry withWireGuard(proxy::Registry reg);

}  // namespace quorvin::agent::wireguard
