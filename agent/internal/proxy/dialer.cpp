/*
 * Wraps one proxy's transport functions with the guard's target checks: every dial, ping and trace
 * probe first has its destination vetted, then hands off to the matching function in f_. Literal
 * addresses are vetted directly. Names are vetted by the guard's host rule and, unless the proxy
 * or a WireGuard tunnel resolves them, by the addresses the guard resolves, the first of which is
 * dialled. An operation the transport lacks fails with a cannot-carry error naming the proxy type
 * instead of being attempted.
 */
#include <fmt/format.h>

#include "agent/internal/proxy/proxy_internal.h"

namespace quorvin::agent::proxy {

namespace {

Error cannotCarry(std::string_view type, std::string_view what) {
  return base::errors::Make(fmt::format("{}: {} cannot carry {}", ErrCannotCarry().text(), type, what),
                            {ErrCannotCarry()});
}

Error notBuilt(std::string_view id) {
  return base::errors::Make(fmt::format("{}: {}", ErrNotInitialized().text(), id), {ErrNotInitialized()});
}

}  // namespace

Dialer::Dialer(config::ProxySpec spec, std::shared_ptr<const guard::Guard> guard, Funcs funcs)
    : Spec(std::move(spec)), guard_(std::move(guard)), f_(std::move(funcs)) {}

// Any DNS mode other than "remote", including the default, means names are resolved here.
bool Dialer::ResolvesRemotely() const { return Spec.DNSModeOrDefault() == "remote"; }

void Dialer::close() const {
  if (f_.closeFn) f_.closeFn();
}

Error Dialer::vetAddr(const net::Addr& addr, std::string_view text) const {
  const guard::AddrDecision d = guard_->CheckAddr(addr);
  if (d.allowed) return Error();
  // The error names the target text and the guard rule it matched.
  return guard::Blocked({.Target = std::string(text), .Matched = d.matched});
}

base::Result<std::unique_ptr<netio::Stream>> Dialer::DialContext(const Context& ctx, std::string_view network,
                                                                 std::string_view address) const {
  if (!built()) return notBuilt(Spec.ID);
  base::Result<net::HostPort> hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  // A literal address needs only the address check; names go through the host rule below.
  if (base::Result<net::Addr> ip = net::ParseAddr(hp->host)) {
    if (Error e = vetAddr(*ip, hp->host)) return e;
    return f_.dial(ctx, network, address);
  }
  const guard::HostDecision hd = guard_->CheckHost(hp->host);
  // An explicit denial of the name blocks it whatever the DNS mode.
  if (hd.denied) return guard::Blocked({.Target = hp->host, .Matched = hd.matched});
  if (ResolvesRemotely()) {
    // The proxy resolves the name, so its addresses are never seen here: the name must be
    // allowed by itself.
    if (!hd.allowed_by_name) return guard::Blocked({.Target = hp->host});
    return f_.dial(ctx, network, address);
  }
  if (Spec.Type == config::kProxyWireGuard) return f_.dial(ctx, network, address);  // the tunnel vets
  base::Result<std::vector<net::Addr>> vetted = guard_->ResolveVetted(ctx, hp->host);
  if (!vetted) return vetted.error();
  // A name that resolves to no allowed address is blocked and marked as coming from resolution.
  if (vetted->empty()) return guard::Blocked({.Target = hp->host, .FromResolve = true});
  return f_.dial(ctx, network, net::JoinHostPort(vetted->front().String(), hp->port));
}

base::Result<std::unique_ptr<netio::Datagram>> Dialer::DialPing(const Context& ctx, std::string_view network,
                                                                std::string_view address) const {
  if (!f_.pinger) return cannotCarry(Spec.Type, "ICMP");
  // Ping takes only a literal address; names are not resolved here and fail to parse.
  base::Result<net::Addr> ip = net::ParseAddr(address);
  if (!ip) return ip.error();
  if (Error e = vetAddr(*ip, address)) return e;
  return f_.pinger(ctx, network, address);
}

base::Result<std::unique_ptr<netio::Datagram>> Dialer::ListenPacket() const {
  // The listening socket has no destination yet, so nothing is vetted here.
  if (!f_.listenPacket) return cannotCarry(Spec.Type, "UDP");
  return f_.listenPacket();
}

base::Result<TraceProbeReply> Dialer::TraceProbe(const Context& ctx, const net::Addr& dst, int ttl,
                                                 Duration timeout) const {
  if (!f_.traceProbe) return cannotCarry(Spec.Type, "in-tunnel probes");
  // The destination is vetted before each probe, whatever its TTL.
  if (Error e = vetAddr(dst, dst.String())) return e;
  return f_.traceProbe(ctx, dst, ttl, timeout);
}

}  // namespace quorvin::agent::proxy
