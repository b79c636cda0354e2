/*
 * Checks a configured WireGuard endpoint and maps tunnel failures to proxy errors.
 * vetWireGuardEndpoint trims and splits host:port, range-checks the port, passes the address to
 * the guard for resolution and policy, and returns the vetted address in literal form.
 * classifyTunnelError turns a TunnelError kind into a proxy error reason and a flag for failures
 * at the target.
 */
#include "agent/internal/wireguard/endpoint.h"

#include <fmt/format.h>

#include "base/text/text.h"

namespace quorvin::agent::wireguard {

using base::errors::New;

base::Result<std::string> vetWireGuardEndpoint(const base::Context& ctx, const guard::Guard& g,
                                               std::string_view endpoint) {
  endpoint = base::text::TrimSpace(endpoint);
  auto hp = base::net::SplitHostPort(endpoint);
  if (!hp) return base::errors::Wrap(hp.error(), "wg_endpoint must be host:port");
  auto port = base::text::ParseInt(hp->port);
  // The sign check refuses forms such as +51820, even if ParseInt would accept them.
  if (!port || *port < 1 || *port > 65535 || hp->port[0] == '+' || hp->port[0] == '-')
    return New(fmt::format("wg_endpoint port {} is not in 1-65535", base::text::Quote(hp->port)));
  auto vetted = g.VetUDPAddr(ctx, base::net::JoinHostPort(hp->host, hp->port));
  // Policy refusals are told apart from resolution failures by the guard's BlockedError type.
  if (!vetted) {
    if (base::errors::As<guard::BlockedError>(vetted.error()))
      return base::errors::Wrap(vetted.error(), "wg_endpoint refused by target policy");
    return base::errors::Wrap(vetted.error(), "resolve wg_endpoint");
  }
  // Unmap turns an IPv4-mapped IPv6 result back into IPv4, so the returned text is a plain IPv4
  // address and port.
  auto addr = guard::IPToAddr(vetted->addr.Unmap().Bytes());
  if (!addr || !addr->IsValid()) return New("wg_endpoint resolved to an unusable address");
  // The port is rebuilt from the parsed number rather than the original text.
  return base::net::JoinHostPort(addr->String(), std::to_string(*port));
}

base::Error MakeTunnelError(TunnelFailure kind, std::string text) {
  return base::errors::Typed(TunnelError{kind}, std::move(text));
}

base::Error classifyTunnelError(const base::Error& err) {
  // Errors that are not TunnelError, and kinds with no case below, keep reason 81 with atTarget
  // false; only Refused sets atTarget.
  int reason = 81;
  bool atTarget = false;
  if (const TunnelError* t = base::errors::As<TunnelError>(err)) {
    switch (t->kind) {
      case TunnelFailure::Refused: reason = 2; atTarget = true; break;
      case TunnelFailure::NoSuchHost:
      case TunnelFailure::DNS: reason = 83; break;
      default: break;
    }
  }
  return proxy::MakeProxyError(reason, atTarget, err);
}

}  // namespace quorvin::agent::wireguard
