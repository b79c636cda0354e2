/*
 * Builds the wireguard proxy type. newWireGuard checks the spec's local addresses, DNS servers and
 * endpoint, then creates the tunnel's network stack. It wraps that stack in a traceMux bound to
 * the first IPv4 local address and starts the Tunnel on the wrapper. The returned Funcs closures
 * share the stack, a copy of the guard, the wrapper and the tunnel through shared pointers, so
 * they stay usable until closeFn. Stream dials go through vettedTunnelDial, and withWireGuard
 * registers newWireGuard under the wireguard type.
 */
#include "agent/internal/wireguard/newwireguard.h"

#include "agent/internal/proxy/proxy_internal.h"
#include "agent/internal/wireguard/endpoint.h"
#include "agent/internal/wireguard/netstack.h"
#include "agent/internal/wireguard/tunnel.h"
#include "agent/internal/wireguard/wireguard.h"

namespace quorvin::agent::wireguard {

base::Result<std::unique_ptr<netio::Stream>> vettedTunnelDial(const base::Context& c, const guard::Guard& g,
                                                              netStack& s, std::string_view network,
                                                              std::string_view address) {
  auto hp = base::net::SplitHostPort(address);
  // An address that does not split into host and port, or whose host is already an IP literal,
  // goes straight to the stack's Dial; no resolution or guard check happens in this function.
  if (!hp || base::net::ParseAddr(hp->host)) {
    auto conn = s.Dial(c, network, address);
    if (!conn) return classifyTunnelError(conn.error());
    return conn;
  }
  const guard::HostDecision hd = g.CheckHost(hp->host);
  if (hd.denied) return guard::Blocked({.Target = hp->host, .Matched = hd.matched});
  auto addrs = s.Resolve(c, hp->host);
  if (!addrs) return classifyTunnelError(addrs.error());
  std::vector<base::net::Addr> vetted;
  for (const base::net::Addr& a : *addrs) {
    // A name the guard allows keeps every resolved address; otherwise each address must pass
    // CheckAddr, so of two answers where only one is allowed, only that one is dialled.
    if (hd.allowed_by_name || g.CheckAddr(a).allowed) vetted.push_back(a);
  }
  if (vetted.empty()) return guard::Blocked({.Target = hp->host, .FromResolve = true});
  base::Error last;
  // Kept addresses are tried in resolver order; the first success returns, and if all fail the
  // last error is classified.
  for (const base::net::Addr& a : vetted) {
    auto conn = s.Dial(c, network, base::net::JoinHostPort(a.String(), hp->port));
    if (conn) return conn;
    last = conn.error();
  }
  return classifyTunnelError(last);
}

base::Result<proxy::Funcs> newWireGuard(const base::Context& ctx, const protocol::config::ProxySpec& wgProxy,
                                        const guard::Guard& g) {
  auto locals = parseAddrList(wgProxy.WGLocalAddrs);
  if (!locals) return proxy::invalidConfigError(base::errors::New("wg_local_addrs: " + locals.error().text()));
  // A list that parses to nothing, such as " , ", is rejected here rather than as a parse error.
  if (locals->empty())
    return proxy::invalidConfigError(base::errors::New("wg_local_addrs is empty: the tunnel has no source address"));
  auto dns = parseAddrList(wgProxy.WGDNS);
  if (!dns) return proxy::invalidConfigError(base::errors::New("wg_dns: " + dns.error().text()));
  auto endpoint = vetWireGuardEndpoint(ctx, g, wgProxy.WGEndpoint);
  if (!endpoint) return endpoint.error();
  auto uapi = wireGuardUAPI(*endpoint, wgProxy);
  if (!uapi) return proxy::invalidConfigError(base::errors::New(uapi.error().text()));

  auto stack = netStack::Create(*locals, *dns, static_cast<int>(wgProxy.WireGuardMTU()));
  if (!stack) return base::errors::Wrap(stack.error(), "create tunnel device");
  base::net::Addr v4;
  // v4 stays invalid when no local address is IPv4, which leaves traceProbe unset below.
  for (const auto& a : *locals)
    if (a.Unmap().Is4()) {
      v4 = a.Unmap();
      break;
    }
  auto mux = std::make_shared<traceMux>(*stack, v4);
  // Start applies the configuration ("apply tunnel config: ...") and brings the device up
  // ("bring tunnel up: ..."), closing everything on failure.
  auto started = Tunnel::Start(mux, *uapi);
  if (!started) return started.error();
  std::shared_ptr<Tunnel> tunnel = std::move(*started);
  std::shared_ptr<netStack> s = *stack;

  proxy::Funcs f;
  // The guard is copied so the dial closure does not depend on the caller's g outliving it.
  auto gp = std::make_shared<const guard::Guard>(g);
  f.dial = [s, gp](const base::Context& c, std::string_view network,
                   std::string_view address) -> base::Result<std::unique_ptr<netio::Stream>> {
    return vettedTunnelDial(c, *gp, *s, network, address);
  };
  f.pinger = [s](const base::Context&, std::string_view network,
                 std::string_view address) -> base::Result<std::unique_ptr<netio::Datagram>> {
    auto a = base::net::ParseAddr(address);
    // Only ping4 and ping6 with a literal address are accepted.
    if (!a || (network != "ping4" && network != "ping6"))
      return classifyTunnelError(base::errors::New("dial " + std::string(network) + " " + std::string(address) +
                                                   ": invalid endpoint state"));
    auto conn = s->DialPing(*a);
    if (!conn) return classifyTunnelError(conn.error());
    return conn;
  };
  f.listenPacket = [s]() -> base::Result<std::unique_ptr<netio::Datagram>> {
    auto conn = s->DialUDP({});
    if (!conn) return classifyTunnelError(conn.error());
    return conn;
  };
  if (v4.IsValid())
    f.traceProbe = [mux](const base::Context& c, const base::net::Addr& dst, int ttl, base::time::Duration timeout) {
      return mux->traceProbe(c, dst, ttl, timeout);
    };
  f.closeFn = [tunnel] { tunnel->Close(); };
  return f;
}

proxy::Registry withWireGuard(proxy::Registry reg) {
  reg.Register(protocol::config::kProxyWireGuard, newWireGuard);
  return reg;
}

}  // namespace quorvin::agent::wireguard
