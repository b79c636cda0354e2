// The tunnel's peer endpoint, vetted by the probe policy, and the reason codes of failures inside
// a tunnel. Pure functions over their arguments; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/guard/guard.h"
#include "agent/internal/proxy/proxy.h"
#include "base/context/context.h"

namespace quorvin::agent::wireguard {

// The endpoint "host:port" (blanks trimmed) resolved once through the guard: its first allowed
// address and the port ("192.0.2.1:51820", "[fd00::1]:51820"). A policy refusal wraps the
// BlockedError ("wg_endpoint refused by target policy: ..."); a resolution failure reads
// "resolve wg_endpoint: ...".
base::Result<std::string> vetWireGuardEndpoint(const base::Context& ctx, const guard::Guard& g,
                                               std::string_view endpoint);

// What went wrong inside a tunnel, as the tunnel's stack reports it.
enum class TunnelFailure { Refused, Unreachable, TimedOut, Closed, NoSuchHost, DNS };
struct TunnelError {
  TunnelFailure kind;
};
base::Error MakeTunnelError(TunnelFailure kind, std::string text);

// A ProxyError around err: a refusal by the target is 2 at the target; a name the tunnel's
// resolvers do not know, or a failed lookup, 83; anything else (unreachable, timed out, closed,
// the caller's deadline) 81. Decided on the TunnelError value, never on the message.
base::Error classifyTunnelError(const base::Error& err);

}  // namespace quorvin::agent::wireguard
