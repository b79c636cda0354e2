/*
 * Turns the evidence of a failed check into a trace plan: mode, subject, destination, port and
 * path scope. planFor chooses by proxy first and then by evidence kind, passing DNS, NAT and proxy
 * cases to their own planners, which share the host and port parsers. A plan that can't be built
 * returns a failed status with a reason, while a runnable plan has an empty status. derivePlan
 * then checks runnable plans against the effective, granted and supported permission sets, and
 * cohortKey flattens a plan into one grouping key.
 */
#include <charconv>

#include "agent/internal/tracetrigger/plan_internal.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "protocol/destkey/destkey.h"

namespace quorvin::agent::tracetrigger {

namespace {

namespace net = base::net;
using base::text::TrimSpace;
using protocol::permission::Set;

// A whole number from 1 to 65535, or none.
std::optional<int64_t> portNumber(std::string_view s) {
  // from_chars must consume the whole string: "443" gives 443, while "", "44x", "0" and "65536"
  // give none.
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < 1 || n > 65535) return std::nullopt;
  return n;
}

// A failed plan has no destination; its non-empty status makes derivePlan return it untouched.
plan failedPlan(std::string mode, std::string subject, std::string reason) {
  plan p;
  p.mode = std::move(mode);
  p.subjectKind = std::move(subject);
  p.pathScope = kScopeDirect;
  p.status = kStatusFailed;
  p.reason = std::move(reason);
  return p;
}

// The status stays empty, which derivePlan reads as runnable.
plan runnable(std::string mode, std::string subject, std::string_view dest, int64_t port) {
  plan p;
  p.mode = std::move(mode);
  p.subjectKind = std::move(subject);
  p.pathScope = kScopeDirect;
  std::tie(p.destKey, p.destHost) = canonicalDest(dest);
  p.port = port;
  return p;
}

plan planResolver(const evidence& ev) {
  std::string_view addr = TrimSpace(ev.resolverAddr);
  if (addr.empty()) return failedPlan("icmp", kSubjectResolver, "resolver_unknown");
  base::Result<hostPort> hp = hostPort{};
  // DoH names a URL, so the port comes from it or from its scheme. Other protocols use
  // host[:port], defaulting to 853 for DoT and 53 otherwise.
  if (ev.resolverProtocol == "doh") {
    hp = hostPortFromURL(addr);
    if (!hp) return failedPlan("tcp", kSubjectResolver, "bad_url");
  } else {
    hp = splitHostPortDefault(addr, ev.resolverProtocol == "dot" ? 853 : 53);
    if (!hp) return failedPlan("icmp", kSubjectResolver, "no_destination");
  }
  if (isLoopbackHost(hp->host)) return failedPlan("icmp", kSubjectResolver, "resolver_loopback");
  // Plain UDP resolvers are traced with ICMP and port 0; DoT, DoH and TCP resolvers are traced
  // with TCP to their port.
  const bool udp = ev.resolverProtocol.empty() || ev.resolverProtocol == "udp";
  return runnable(udp ? "icmp" : "tcp", kSubjectResolver, hp->host, udp ? 0 : hp->port);
}

plan planSTUN(const evidence& ev) {
  std::string_view addr = TrimSpace(ev.stunAddr);
  if (addr.empty()) return failedPlan("icmp", kSubjectSTUN, "no_stun_server");
  const std::string& tr = ev.stunTransport;
  // TCP and TLS transports are traced with TCP. UDP and DTLS are traced with ICMP, so the default
  // port of 5349 or 3478 matters only for TCP.
  const std::string mode = tr == "tcp" || tr == "tls" ? "tcp" : "icmp";
  auto hp = splitHostPortDefault(addr, tr == "tls" || tr == "dtls" ? 5349 : 3478);
  if (!hp) return failedPlan(mode, kSubjectSTUN, "no_destination");
  return runnable(mode, kSubjectSTUN, hp->host, mode == "tcp" ? hp->port : 0);
}

plan planProxy(const evidence& ev) {
  std::string_view addr = TrimSpace(ev.proxyAddr);
  // HTTP and SOCKS5 proxies get no default port; a missing or invalid one fails as proxy_unknown.
  if (ev.proxyType == "http" || ev.proxyType == "socks5") {
    auto hp = net::SplitHostPort(addr);
    std::optional<int64_t> port = hp ? portNumber(hp->port) : std::nullopt;
    if (!hp || hp->host.empty() || !port) return failedPlan("tcp", kSubjectProxy, "proxy_unknown");
    return runnable("tcp", kSubjectProxy, hp->host, *port);
  }
  if (ev.proxyType == "wireguard") {
    const std::string verdict = protocol::destkey::TunnelVerdict(ev.reasonCode);
    // When the verdict blames the target beyond the tunnel, it is traced with ICMP inside the
    // tunnel, carrying the proxy ID and serial. Otherwise, including when no inner host can be
    // found, the endpoint is traced on the physical path.
    if (verdict == protocol::destkey::kTunnelTargetUnreachable) {
      if (std::optional<std::string> inner = innerDest(ev)) {
        plan p = runnable("icmp", kSubjectTarget, *inner, 0);
        p.subjectReason = verdict;
        p.pathScope = kScopeWGInner;
        p.egressProxyID = ev.proxyID;
        p.egressConfigSerial = ev.proxyConfigSerial;
        return p;
      }
    }
    std::string host(addr);
    // An endpoint that doesn't split as host:port is used whole as the host.
    if (auto hp = net::SplitHostPort(addr)) host = hp->host;
    if (host.empty()) return failedPlan("icmp", kSubjectWGEndpoint, "proxy_unknown");
    plan p = runnable("icmp", kSubjectWGEndpoint, host, 0);
    p.subjectReason = verdict;
    p.pathScope = kScopeWGPhysical;
    return p;
  }
  return failedPlan("tcp", kSubjectProxy, "proxy_unknown");
}

}  // namespace

std::pair<std::string, std::string> canonicalDest(std::string_view s) {
  std::string key = protocol::destkey::CanonicalDest(s);
  // The host is the part after the first colon: key "a:b" gives host "b". Without a colon, npos +
  // 1 wraps to 0 and the whole key is returned.
  const size_t colon = key.find(':');
  return {key, key.substr(colon + 1)};
}

std::string cohortKey(const plan& p) {
  // Plans that differ in any field land in different cohorts; for example, port 443 and an empty
  // proxy ID give "key|tcp|443|scope||0".
  return p.destKey + "|" + p.mode + "|" + std::to_string(p.port) + "|" + p.pathScope + "|" + p.egressProxyID + "|" +
         std::to_string(p.egressConfigSerial);
}

std::string proxyAddr(const protocol::config::ProxySpec& spec) {
  if (spec.Type == "wireguard") return spec.WGEndpoint;
  // No host yields an empty address rather than ":port".
  if (spec.Host.empty()) return "";
  return net::JoinHostPort(spec.Host, std::to_string(spec.Port));
}

base::Result<hostPort> splitHostPortDefault(std::string_view s, int64_t defaultPort) {
  // A host with a port portNumber rejects falls back to defaultPort. A string that doesn't split
  // at all is taken whole as the host, so "dns.example" with default 53 gives port 53. The input
  // isn't trimmed here.
  if (auto hp = net::SplitHostPort(s)) {
    if (hp->host.empty()) return base::errors::New("no host");
    return hostPort{hp->host, portNumber(hp->port).value_or(defaultPort)};
  }
  if (s.empty()) return base::errors::New("no host");
  return hostPort{std::string(s), defaultPort};
}

base::Result<hostPort> hostPortFromURL(std::string_view s) {
  auto u = net::ParseURL(TrimSpace(s));
  if (!u || u->host.empty()) return base::errors::New("bad url");
  std::string host = u->Hostname();
  if (host.empty()) return base::errors::New("no host");
  const std::string port = u->Port();
  // An explicit port must be valid. Without one, the lowercased scheme decides: http gives 80,
  // https gives 443, and any other scheme is refused.
  if (!port.empty()) {
    auto n = portNumber(port);
    if (!n) return base::errors::New("bad port");
    return hostPort{host, *n};
  }
  const std::string scheme = base::text::ToLower(u->scheme);
  if (scheme == "http") return hostPort{host, 80};
  if (scheme == "https") return hostPort{host, 443};
  return base::errors::New("unsupported scheme");
}

bool isLoopbackHost(std::string_view host) { return protocol::destkey::IsLoopbackHost(host); }

// Finds the host the failed check was aimed at, parsing it as the DNS, NAT and HTTP planners do;
// only the host is returned, never the port.
std::optional<std::string> innerDest(const evidence& ev) {
  if (ev.kind == "dns") {
    std::string_view addr = TrimSpace(ev.resolverAddr);
    if (addr.empty()) return std::nullopt;
    auto hp = ev.resolverProtocol == "doh" ? hostPortFromURL(addr)
                                           : splitHostPortDefault(addr, ev.resolverProtocol == "dot" ? 853 : 53);
    if (!hp) return std::nullopt;
    return hp->host;
  }
  if (ev.kind == "nat") {
    std::string_view addr = TrimSpace(ev.stunAddr);
    if (addr.empty()) return std::nullopt;
    auto hp = splitHostPortDefault(addr, ev.stunTransport == "tls" || ev.stunTransport == "dtls" ? 5349 : 3478);
    if (!hp) return std::nullopt;
    return hp->host;
  }
  if (ev.kind == "tcp" || ev.kind == "icmp") {
    if (ev.target.empty()) return std::nullopt;
    return ev.target;
  }
  if (ev.kind == "http") {
    auto hp = hostPortFromURL(ev.target);
    if (!hp) return std::nullopt;
    return hp->host;
  }
  return std::nullopt;
}

std::optional<plan> planFor(const evidence& ev) {
  // Any proxy takes precedence over the kind; an unknown kind with no proxy yields no plan at all.
  if (!ev.proxyID.empty()) return planProxy(ev);
  if (ev.kind == "dns") return planResolver(ev);
  if (ev.kind == "nat") return planSTUN(ev);
  if (ev.kind == "tcp") {
    if (ev.target.empty()) return failedPlan("tcp", kSubjectTarget, "no_destination");
    // TCP evidence must carry its own port in 1..65535.
    if (ev.port < 1 || ev.port > 65535) return failedPlan("tcp", kSubjectTarget, "no_tcp_port");
    return runnable("tcp", kSubjectTarget, ev.target, ev.port);
  }
  if (ev.kind == "http") {
    auto hp = hostPortFromURL(ev.target);
    if (!hp) return failedPlan("tcp", kSubjectTarget, "bad_url");
    return runnable("tcp", kSubjectTarget, hp->host, hp->port);
  }
  if (ev.kind == "icmp") {
    if (ev.target.empty()) return failedPlan("icmp", kSubjectTarget, "no_destination");
    return runnable("icmp", kSubjectTarget, ev.target, 0);
  }
  return std::nullopt;
}

std::optional<plan> derivePlan(const Set& effective, const Set& granted, const Set& supported, const evidence& ev) {
  std::optional<plan> p = planFor(ev);
  // Missing and already failed plans pass through unchanged.
  if (!p || !p->status.empty()) return p;
  auto unsupported = [&](std::string reason) {
    p->status = kStatusUnsupported;
    p->reason = std::move(reason);
  };
  if (p->pathScope == kScopeWGInner) {
    // Tunnel-inner traces need ICMP only in the granted set, not in effective.
    if (!granted.Has(kPermICMP)) unsupported("permission_denied");
    return p;
  }
  if (p->mode == "tcp") {
    if (effective.Has(kPermTCP)) return p;
    // The reason is raw_socket_unavailable when TCP is granted but the host can't capture errors;
    // otherwise it is permission_denied.
    std::string why =
        granted.Has(kPermTCP) && !supported.Has(kPermTCP) ? "raw_socket_unavailable" : "permission_denied";
    if (effective.Has(kPermICMP)) {
      // Falls back to ICMP and records the reason; the port is left as set.
      p->mode = "icmp";
      p->fallbackFrom = "tcp";
      p->fallbackReason = std::move(why);
    } else {
      unsupported(std::move(why));
    }
    return p;
  }
  // ICMP plans need ICMP in the effective set.
  if (!effective.Has(kPermICMP)) unsupported("permission_denied");
  return p;
}

}  // namespace quorvin::agent::tracetrigger
