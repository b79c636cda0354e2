/*
 * Carries out the guard's checks over an ordered list of policy layers: a name, an address or a
 * gateway passes only if every layer lets it through. Name dials first reject names denied by any
 * layer. ResolveVetted then filters the resolved addresses, and dialAddrs hands netio::Dial a
 * before_connect hook that re-runs checkAddr on each address just before it connects. A per-layer
 * flag vector, HostAuth, marks the layers that allowed the host by name; those layers judge the
 * host's addresses by their deny list alone. With full access every check is skipped, but names
 * are still resolved and addresses unmapped.
 */
#include "agent/internal/guard/guard.h"

#include <netdb.h>

#include <fmt/format.h>

#include "agent/internal/netio/resolver.h"
#include "base/text/text.h"

namespace quorvin::agent::guard {
namespace {

// The system resolver behind the guard's role interface.
class SystemResolver : public Resolver {
 public:
  // Forwards to netio::Resolver::LookupIP, which returns its error unchanged.
  Result<std::vector<net::Addr>> LookupIPAddr(const Context& ctx, std::string_view host) const override {
    return resolver_.LookupIP(ctx, host);
  }

 private:
  netio::Resolver resolver_;
};

// A port as the system dialer takes it: a decimal number up to 65535 or a service name.
Result<uint16_t> ParsePort(std::string_view network, std::string_view port) {
  // An all-digit port cannot be negative, so only the upper bound needs a check: "70000" gives
  // "invalid port". An empty port skips this branch and fails in the service lookup below, because
  // the name is empty.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
    Result<int64_t> n = base::text::ParseInt(port);
    if (n && *n <= 65535) return static_cast<uint16_t>(*n);
    return base::errors::New(fmt::format("address {}: invalid port", port));
  }
  // Any network starting with "udp" (udp, udp4, udp6) looks up the service under udp, everything
  // else under tcp. getservbyname_r gives s_port in network byte order, hence the ntohs. buf is
  // the 1024-byte scratch space the reentrant call needs.
  const std::string proto = network.starts_with("udp") ? "udp" : "tcp";
  const std::string name(port);
  servent se;
  servent* res = nullptr;
  char buf[1024];
  if (!name.empty() && getservbyname_r(name.c_str(), proto.c_str(), &se, buf, sizeof buf, &res) == 0 && res)
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(res->s_port)));
  return base::errors::New(fmt::format("lookup {}/{}: unknown port", proto, port));
}

}  // namespace

std::string BlockedError::Error() const {
  const std::string q = base::text::Quote(Target);
  if (FromResolve) return fmt::format("probe target {} blocked by policy ({})", q, Matched);
  if (!Matched.empty()) return fmt::format("probe target {} blocked by policy selector {}", q, Matched);
  return fmt::format("probe target {} blocked by policy", q);
}

// The text is built before b is moved into the typed error, so it cannot read a moved-from value.
base::Error Blocked(BlockedError b) {
  std::string text = b.Error();
  return base::errors::Typed(std::move(b), std::move(text));
}

// Starts with exactly one layer. A null resolver means the system one, so resolver_ is never null.
Guard Guard::New(Policy policy, bool full_access, std::shared_ptr<const Resolver> resolver) {
  Guard g;
  g.layers_.push_back(std::move(policy));
  g.bypass_ = full_access;
  g.resolver_ = resolver ? std::move(resolver) : std::make_shared<SystemResolver>();
  return g;
}

// Under full access the earlier layers are dropped, so the result checks only `policy`. Otherwise
// the new layer is added after the old ones and all of them must pass. Either way bypass is
// cleared.
Guard Guard::Narrow(Policy policy) const {
  Guard g = *this;
  if (bypass_) g.layers_.clear();
  g.layers_.push_back(std::move(policy));
  g.bypass_ = false;
  return g;
}

// Walks the layers in order, and the first refusal wins. A deny match reports the selector's text.
// An allowlist layer with no matching allow selector reports empty text, unless auth marks that
// layer as having allowed the host by name.
AddrDecision Guard::checkAddr(const net::Addr& addr, const HostAuth* auth) const {
  const net::Addr a = addr.Unmap();
  // The policy's own decision, without building the texts of selectors that allow.
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Policy& p = layers_[i];
    if (const probepolicy::Selector* s = p.FirstDenyMatch(a)) return {false, s->String()};
    // A layer that allowed the name by itself judges its addresses by the deny list alone.
    if (auth && i < auth->size() && (*auth)[i]) continue;
    if (p.Mode == probepolicy::kModeAllowlist && !p.FirstAllowMatch(a)) return {false, ""};
  }
  return {true, ""};
}

// One flag per layer, indexed like layers_, which is what checkAddr expects.
Guard::HostAuth Guard::hostAuth(std::string_view host) const {
  HostAuth auth;
  for (const Policy& p : layers_) auth.push_back(p.CheckHost(host).allowed_by_name);
  return auth;
}

// No host authorisation is passed, so each allowlist layer must match the address itself.
AddrDecision Guard::CheckAddr(const net::Addr& addr) const {
  if (bypass_) return {true, ""};
  return checkAddr(addr, nullptr);
}

// A text that is not an IP literal returns the parse error, not a BlockedError.
Result<AddrDecision> Guard::CheckAddrString(std::string_view text) const {
  Result<net::Addr> a = net::ParseAddr(text);
  if (!a) return a.error();
  return CheckAddr(*a);
}

// Returns the first layer's denial with its selector text. allowed_by_name is true only if every
// layer allowed the name by name; with Default plus a host allowlist it is false. Full access
// reports not denied and allowed by name.
HostDecision Guard::CheckHost(std::string_view host) const {
  if (bypass_) return {false, "", true};
  bool all = true;
  for (const Policy& p : layers_) {
    HostDecision d = p.CheckHost(host);
    if (d.denied) return {true, std::move(d.matched), false};
    all = all && d.allowed_by_name;
  }
  return {false, "", all};
}

AddrDecision Guard::CheckGateway(const net::Addr& gateway, std::span<const net::Addr> reported) const {
  if (bypass_) return {true, ""};
  const net::Addr gw = gateway.Unmap();
  bool known = false;
  for (const net::Addr& r : reported) known = known || r.Unmap() == gw;
  if (!known) return {false, ""};
  for (const Policy& p : layers_)
    for (const probepolicy::Selector& s : p.Deny)
      if ((s.Kind == probepolicy::kKindIP || s.Kind == probepolicy::kKindCIDR) &&
          probepolicy::SelectorMatchesAddr(s, gw, true))
        return {false, s.String()};
  return {true, ""};
}

// A resolver error is returned as is. Kept addresses stay in resolver order and are unmapped. When
// all are refused, the error takes the selector text of the last refused address and is marked
// FromResolve.
Result<std::vector<net::Addr>> Guard::ResolveVetted(const Context& ctx, std::string_view host) const {
  Result<std::vector<net::Addr>> resolved = resolver_->LookupIPAddr(ctx, host);
  if (!resolved) return resolved.error();
  std::vector<net::Addr> kept;
  if (bypass_) {
    for (const net::Addr& a : *resolved) kept.push_back(a.Unmap());
    return kept;
  }
  const HostAuth auth = hostAuth(host);
  std::string matched;
  for (const net::Addr& a : *resolved) {
    AddrDecision d = checkAddr(a.Unmap(), &auth);
    if (d.allowed) kept.push_back(a.Unmap());
    else matched = std::move(d.matched);
  }
  if (kept.empty()) return Blocked({.Target = std::string(host), .Matched = matched, .FromResolve = true});
  return kept;
}

// With full access no hook is installed, so the dial connects without checks. auth is captured by
// value so each attempt sees the same per-layer flags.
netio::ConnectHook Guard::hook(std::optional<HostAuth> auth) const {
  if (bypass_) return {};
  // The hook runs only inside the dial call that installs it, while this guard is alive.
  return [this, auth = std::move(auth)](const net::AddrPort& ap) -> base::Error {
    AddrDecision d = checkAddr(ap.addr, auth ? &*auth : nullptr);
    if (d.allowed) return base::Error();
    // The target is the refused address text, not the host name, because the hook only sees the
    // address.
    return Blocked({.Target = ap.addr.Unmap().String(), .Matched = std::move(d.matched)});
  };
}

// Each address gets the same port and keeps its order, so netio::Dial tries them in the order they
// were vetted.
Result<std::unique_ptr<netio::Stream>> Guard::dialAddrs(const Context& ctx, std::string_view network,
                                                        std::span<const net::Addr> addrs, uint16_t port,
                                                        std::optional<HostAuth> auth) const {
  std::vector<net::AddrPort> targets;
  for (const net::Addr& a : addrs) targets.push_back({a, port});
  return netio::Dial(ctx, network, targets, {.before_connect = hook(std::move(auth))});
}

// The port is parsed before any lookup, so a bad port fails without touching the resolver. A name
// denied by CheckHost is refused before resolution; the tests see zero resolver calls for
// localhost. A literal is checked once with no host flags, then dialed with a hook that checks it
// again.
Result<std::unique_ptr<netio::Stream>> Guard::DialContext(const Context& ctx, std::string_view network,
                                                          std::string_view address) const {
  Result<net::HostPort> hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  Result<uint16_t> port = ParsePort(network, hp->port);
  if (!port) return port.error();
  Result<net::Addr> literal = net::ParseAddr(hp->host);
  if (!literal) {
    if (HostDecision d = CheckHost(hp->host); d.denied)
      return Blocked({.Target = hp->host, .Matched = std::move(d.matched)});
    Result<std::vector<net::Addr>> vetted = ResolveVetted(ctx, hp->host);
    if (!vetted) return vetted.error();
    // The flags are computed again here so the connect-time hook treats each layer like
    // ResolveVetted did; otherwise allowlist layers that allowed the name would refuse its
    // addresses at connect.
    return dialAddrs(ctx, network, *vetted, *port, hostAuth(hp->host));
  }
  if (!bypass_) {
    if (AddrDecision d = checkAddr(*literal, nullptr); !d.allowed)
      return Blocked({.Target = hp->host, .Matched = std::move(d.matched)});
  }
  const net::Addr one[] = {*literal};
  return dialAddrs(ctx, network, one, *port, std::nullopt);
}

// The list is not vetted up front. Each address is checked only by the hook, so a refused one is
// skipped before connect() and the next one is tried.
Result<std::unique_ptr<netio::Stream>> Guard::DialVettedAddrs(const Context& ctx, std::string_view network,
                                                              std::span<const net::Addr> addrs, std::string_view port,
                                                              std::string_view host) const {
  Result<uint16_t> p = ParsePort(network, port);
  if (!p) return p.error();
  return dialAddrs(ctx, network, addrs, *p, hostAuth(host));
}

Result<net::AddrPort> Guard::VetUDPAddr(const Context& ctx, std::string_view address) const {
  Result<net::HostPort> hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  Result<int64_t> port = base::text::ParseInt(hp->port);
  if (!port) return port.error();
  if (*port < 0 || *port > 65535) return base::errors::New(fmt::format("address {}: invalid port", hp->port));
  const uint16_t p = static_cast<uint16_t>(*port);
  Result<net::Addr> literal = net::ParseAddr(hp->host);
  if (!literal) {
    if (HostDecision d = CheckHost(hp->host); d.denied)
      return Blocked({.Target = hp->host, .Matched = std::move(d.matched)});
    Result<std::vector<net::Addr>> vetted = ResolveVetted(ctx, hp->host);
    if (!vetted) return vetted.error();
    return net::AddrPort{vetted->front(), p};
  }
  const net::Addr a = literal->Unmap();
  if (!bypass_) {
    if (AddrDecision d = checkAddr(a, nullptr); !d.allowed)
      return Blocked({.Target = hp->host, .Matched = std::move(d.matched)});
  }
  return net::AddrPort{a, p};
}

// Bytes that form no valid address give nullopt. A valid address is unmapped, so a 16-byte
// IPv4-mapped value comes back as IPv4.
std::optional<net::Addr> IPToAddr(std::string_view raw) {
  net::Addr a = net::Addr::FromBytes(raw);
  if (!a.IsValid()) return std::nullopt;
  return a.Unmap();
}

}  // namespace quorvin::agent::guard
