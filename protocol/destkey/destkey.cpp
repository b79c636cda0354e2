/*
 * Derives destination keys from diagnosis subjects. Each probe kind names the host it measured,
 * and CanonicalDest turns that host into an ip: or host: key. SignalDestKey chooses between the
 * proxy's address and that host, consulting TunnelVerdict for wireguard. Small parsers split
 * host:port text and pull hosts out of URLs.
 */
#include "protocol/destkey/destkey.h"

#include <charconv>

#include "base/net/net.h"
#include "base/text/text.h"

namespace quorvin::protocol::destkey {

namespace net = base::net;
using base::text::TrimSpace;

std::string CanonicalDest(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (base::Result<net::Addr> a = net::ParseAddr(t)) {
    net::Addr addr = a->Is4In6() ? a->Unmap() : *a;
    return "ip:" + addr.String();
  }
  return "host:" + base::text::ToLower(t);
}

std::string TunnelVerdict(int64_t code) {
  if (code == 0) return "";
  // Negative codes, and any code other than 0 and 81..85, blame the target behind the tunnel.
  if (code >= 81 && code <= 84) return kTunnelUnreachable;
  if (code == 85) return kTunnelNotAttempted;
  return kTunnelTargetUnreachable;
}

// Only the name localhost in any case, or text that parses as a loopback address, qualifies; no
// trimming happens here.
bool IsLoopbackHost(std::string_view host) {
  if (base::text::EqualFold(host, "localhost")) return true;
  base::Result<net::Addr> a = net::ParseAddr(host);
  return a && a->IsLoopback();
}

std::optional<std::string> SplitHostPortDefault(std::string_view s) {
  if (base::Result<net::HostPort> hp = net::SplitHostPort(s)) {
    // A split with an empty host, as in ":3478", yields nothing rather than the whole text.
    if (hp->host.empty()) return std::nullopt;
    return hp->host;
  }
  // Text that does not split, such as a bare host or bare IPv6 address, is returned whole.
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> HostFromURL(std::string_view s) {
  base::Result<net::URL> u = net::ParseURL(TrimSpace(s));
  if (!u || u->host.empty()) return std::nullopt;
  std::string host = u->Hostname();
  if (host.empty()) return std::nullopt;
  std::string port = u->Port();
  // An explicit port must be all digits in 1..65535, so :0 and :70000 fail. Any scheme passes with
  // a valid port, but without a port only http and https are accepted.
  if (!port.empty()) {
    int n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) return std::nullopt;
  } else if (u->scheme != "http" && u->scheme != "https") {
    return std::nullopt;
  }
  return host;
}

std::optional<std::string> ResolverHost(std::string_view addr, std::string_view protocol) {
  std::string_view t = TrimSpace(addr);
  if (t.empty()) return std::nullopt;
  // DoH resolvers are URLs; every other protocol takes host:port or a bare host.
  if (protocol == "doh") return HostFromURL(t);
  return SplitHostPortDefault(t);
}

namespace {

// The host a probe kind measures, before it is made canonical.
std::optional<std::string> kindHost(const Subject& s, bool excludeLoopback) {
  // dns uses its resolver, with loopback optionally excluded, and nat uses its STUN server. tcp
  // and icmp use the target as given, since CanonicalDest trims later, and http uses the URL host.
  // gateway and every other kind yield nothing.
  if (s.ProbeKind == "dns") {
    std::optional<std::string> h = ResolverHost(s.ResolverAddr, s.ResolverProtocol);
    if (!h || (excludeLoopback && IsLoopbackHost(*h))) return std::nullopt;
    return h;
  }
  if (s.ProbeKind == "nat") {
    std::string_view t = TrimSpace(s.STUNAddr);
    if (t.empty()) return std::nullopt;
    return SplitHostPortDefault(t);
  }
  if (s.ProbeKind == "tcp" || s.ProbeKind == "icmp") {
    if (s.TargetAddr.empty()) return std::nullopt;
    return s.TargetAddr;
  }
  if (s.ProbeKind == "http") return HostFromURL(s.TargetAddr);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> InnerTraceDest(const Subject& s) {
  std::optional<std::string> h = kindHost(s, false);
  if (!h) return std::nullopt;
  return CanonicalDest(*h);
}

std::optional<std::string> SignalDestKey(const Subject& s) {
  // With a proxy, the key is the proxy's own address, unless a wireguard reason code blames the
  // target behind the tunnel.
  if (!s.ProxyID.empty()) {
    std::string_view addr = TrimSpace(s.ProxyAddr);
    if (s.ProxyType == "http" || s.ProxyType == "socks5") {
      // http and socks5 proxies need host:port with a non-empty host, so a bare name gives no key.
      base::Result<net::HostPort> hp = net::SplitHostPort(addr);
      if (!hp || hp->host.empty()) return std::nullopt;
      return CanonicalDest(hp->host);
    }
    if (s.ProxyType != "wireguard") return std::nullopt;
    // When the target behind the tunnel is blamed, its key is used if the kind yields one;
    // otherwise the tunnel endpoint becomes the key.
    if (TunnelVerdict(s.ReasonCode) == kTunnelTargetUnreachable) {
      if (std::optional<std::string> inner = InnerTraceDest(s)) return inner;
    }
    // The endpoint may lack a port, and then the whole trimmed address is the host.
    std::string host(addr);
    if (base::Result<net::HostPort> hp = net::SplitHostPort(addr)) host = hp->host;
    if (host.empty()) return std::nullopt;
    return CanonicalDest(host);
  }
  // Without a proxy, loopback resolvers are excluded, so a local stub resolver gives no key.
  std::optional<std::string> h = kindHost(s, true);
  if (!h) return std::nullopt;
  return CanonicalDest(*h);
}

}  // namespace quorvin::protocol::destkey
