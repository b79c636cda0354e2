// The "wireguard" proxy type: newWireGuard brings up a tunnel (stack, trace wrapper, device) for a
// pushed ProxySpec and returns the dialer's functions, which run inside the tunnel. The runtime
// registers it next to the proxy package's own types; the functions are safe from many threads.
#pragma once

#include "agent/internal/guard/guard.h"
#include "agent/internal/proxy/proxy.h"

namespace quorvin::agent::wireguard {

base::Result<proxy::Funcs> newWireGuard(const base::Context& ctx, const protocol::config::ProxySpec& wgProxy,
                                        const guard::Guard& g);

class netStack;

// A dial inside the tunnel. A host name is resolved by the tunnel's resolver, but only the
// addresses the guard allows are dialled (all of them when the name itself is allowed), so the
// tunnel's DNS cannot lead around the probe policy; none left is a BlockedError.
base::Result<std::unique_ptr<netio::Stream>> vettedTunnelDial(const base::Context& c, const guard::Guard& g,
                                                              netStack& s, std::string_view network,
                                                              std::string_view address);

// reg with "wireguard" added.
proxy::Registry withWireGuard(proxy::Registry reg);

}  // namespace quorvin::agent::wireguard
