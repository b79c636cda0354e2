// Probe target and parameter validators.
#include "server-core/api/validate.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/api/api_internal.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::text::Quote;

base::Error Fail(std::string msg) { return errors::New(std::move(msg)); }

// Inclusive at both ends, so InRange(-1, -1, 20) holds.
bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// '_' is accepted alongside '-', so names such as my_host.lan pass.
bool HostLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The HTTP token characters: ASCII letters, digits and the fifteen listed symbols, so space and
// ':' are refused.
bool HeaderNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A port written as decimal digits only, from 1 to 65535.
bool ValidPort(std::string_view port) {
  // The length check caps the text at five characters before parsing, and the digit loop refuses
  // signs and spaces, so ParseUint only sees short digit runs. Leading zeros still pass, as in
  // "00053" giving 53, while "65536" parses but fails the range.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  base::Result<uint64_t> n = base::text::ParseUint(port);
  return n && *n >= 1 && *n <= 65535;
}

// Case-insensitive ASCII prefix test.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::text::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The parameters kept in 64 bits here but sent to agents in 32.
struct IntParam {
  const char* key;
  // A pointer to member, so the loop in validateProbeParams reads each listed field of any
  // ProbeParams through p.*field.
  int64_t protocol::config::ProbeParams::*field;
};
constexpr IntParam kIntParams[] = {
    {"interval_seconds", &protocol::config::ProbeParams::IntervalSeconds},
    {"timeout_ms", &protocol::config::ProbeParams::TimeoutMs},
    {"packet_size", &protocol::config::ProbeParams::PacketSize},
    {"packet_count", &protocol::config::ProbeParams::PacketCount},
    {"global_timeout_ms", &protocol::config::ProbeParams::GlobalTimeoutMs},
    {"resolver_port", &protocol::config::ProbeParams::ResolverPort},
    {"max_redirects", &protocol::config::ProbeParams::MaxRedirects},
    {"max_response_bytes", &protocol::config::ProbeParams::MaxResponseBytes},
    {"port", &protocol::config::ProbeParams::Port},
};

}  // namespace

// Works on h, the host with one trailing dot removed, but quotes the text as given. "." thus
// becomes empty and is refused as no hostname, and the 253 limit applies after the dot is gone.
base::Error validateHostname(std::string_view label, std::string_view host) {
  std::string_view h = host;
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty()) return Fail(fmt::format("{} must be a hostname or IP address: {}", label, Quote(host)));
  if (h.size() > 253) return Fail(fmt::format("{} is too long (max 253 characters)", label));
  // Checked over the whole name before the label split, so a non-ASCII byte gets the punycode hint
  // rather than an invalid-character message.
  for (char c : h)
    if (static_cast<unsigned char>(c) > 127)
      return Fail(fmt::format("{} must be ASCII — use the punycode (xn--) form of {}", label, Quote(host)));
  for (const std::string& part : base::text::Split(h, ".")) {
    if (part.empty()) return Fail(fmt::format("{} has an empty label: {}", label, Quote(host)));
    if (part.size() > 63)
      return Fail(fmt::format("{} has a label longer than 63 characters: {}", label, Quote(host)));
    if (part.front() == '-' || part.back() == '-')
      return Fail(fmt::format("{} has a label starting or ending with '-': {}", label, Quote(host)));
    for (char c : part)
      if (!HostLabelChar(c))
        return Fail(fmt::format("{} contains an invalid character {}: {}", label, Quote(std::string(1, c)),
                                Quote(host)));
  }
  return base::Error();
}

// The checks run from the most specific message to the least: a URL is named as a URL before its
// '/' is caught as a path. Whitespace, path marks and '@' are all refused before any parsing.
base::Error validateBareHost(std::string_view label, std::string_view value, bool port_allowed) {
  const std::string_view v = base::text::TrimSpace(value);
  if (v.empty()) return Fail(fmt::format("{} is required", label));
  if (matches(schemeURLPattern(), v))
    return Fail(fmt::format("{} must be a hostname or IP address, not a URL — remove the scheme prefix from {}",
                            label, Quote(v)));
  if (v.find_first_of(" \t\r\n") != std::string_view::npos)
    return Fail(fmt::format("{} must not contain spaces: {}", label, Quote(v)));
  if (v.find_first_of("/?#") != std::string_view::npos)
    return Fail(fmt::format("{} must be a bare hostname or IP address, without a path: {}", label, Quote(v)));
  if (v.find('@') != std::string_view::npos)
    return Fail(fmt::format("{} must not contain credentials: {}", label, Quote(v)));
  // Tried before the colon test because a bare IPv6 address holds colons: 2001:db8::1 passes even
  // when no port is allowed.
  if (base::Result<base::net::Addr> a = base::net::ParseAddr(v)) {
    if (!a->Zone().empty()) return Fail(fmt::format("{} must not carry an IPv6 zone: {}", label, Quote(v)));
    return base::Error();
  }
  if (v.find(':') == std::string_view::npos) return validateHostname(label, v);
  // Any remaining colon is read as a port. With port_allowed false, both example.com:53 and a
  // bracketed [2001:db8::1], which ParseAddr does not accept, get the port message.
  if (!port_allowed) return Fail(fmt::format("{} must not include a port: {}", label, Quote(v)));
  base::Result<base::net::HostPort> hp = base::net::SplitHostPort(v);
  // Catches a missing host such as ":53", and text SplitHostPort refuses, such as a bracketed
  // address with no port.
  if (!hp || hp->host.empty()) return Fail(fmt::format("{} must be host or host:port: {}", label, Quote(v)));
  if (!ValidPort(hp->port)) return Fail(fmt::format("{} port must be a number in 1-65535: {}", label, Quote(v)));
  // SplitHostPort has already taken a bracketed host out of its brackets.
  if (base::net::ParseAddr(hp->host)) return base::Error();
  // Only the host part reaches validateHostname, so its messages quote that part: bad_*:80 reports
  // "bad_*".
  return validateHostname(label, hp->host);
}

base::Error validateURLPort(const base::net::URL& u, std::string_view label, std::string_view raw) {
  if (u.host.ends_with(':')) return Fail(fmt::format("invalid port in {}: {}", label, raw));
  const std::string port = u.Port();
  if (!port.empty() && !ValidPort(port))
    return Fail(fmt::format("{} port out of range (1-65535): {}", label, raw));
  return base::Error();
}

// Returns true for an empty name; validateHTTPHeaders refuses that case before calling here.
bool validHeaderName(std::string_view name) {
  for (char c : name)
    if (!HeaderNameChar(c)) return false;
  return true;
}

base::Error validateHTTPHeaders(const std::map<std::string, std::string>& headers) {
  // The count is checked before any entry, so 33 headers fail even when each is valid. The map
  // iterates in sorted name order, so the first failing name in that order is the one reported.
  if (headers.size() > 32) return Fail("too many request headers (max 32)");
  for (const auto& [name, value] : headers) {
    if (name.empty()) return Fail("request header name must not be empty");
    if (name.size() > 128) return Fail(fmt::format("request header name too long (max 128): {}", Quote(name)));
    if (!validHeaderName(name)) return Fail(fmt::format("invalid request header name: {}", Quote(name)));
    if (value.size() > 2048)
      return Fail(fmt::format("request header value too long (max 2048): {}", Quote(name)));
    for (char ch : value) {
      // Cast to unsigned char so bytes from 0x80 up, such as UTF-8 text, compare as large values
      // and pass, rather than as negatives that would fall below 0x20.
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return Fail(fmt::format("invalid request header value for {} (control characters are not allowed)",
                                Quote(name)));
    }
    // EqualFold matches Host in any letter case; its value must be a bare host, with a port
    // allowed.
    if (base::text::EqualFold(name, "Host"))
      if (base::Error e = validateBareHost("the Host header", value, true)) return e;
  }
  return base::Error();
}

base::Error validateProbeParams(std::string_view kind, protocol::config::ProbeParams& p) {
  // Each branch checks only what its kind reads; any other kind goes straight to the 32-bit check
  // below.
  if (kind == "dns") {
    // Written back before the set lookup, so " aaaa " is stored as AAAA even when a later check
    // fails.
    p.RecordType = base::text::ToUpper(base::text::TrimSpace(p.RecordType));
    if (!dnsRecordTypes().contains(p.RecordType))
      return Fail(fmt::format("invalid record_type: {} (A, AAAA, CNAME, MX, TXT or NS)", p.RecordType));
    const std::string server(base::text::TrimSpace(p.ResolverServer));
    if (!server.empty()) {
      // Only doh with a URL-looking value takes the URL path. Any other protocol, or a doh value
      // that does not look like a URL, needs a bare host with no port, so a URL given for dot is
      // refused as a URL.
      if (p.ResolverProtocol == "doh" && matches(schemeURLPattern(), server)) {
        base::Result<base::net::URL> u = base::net::ParseURL(server);
        if (!u || !base::text::EqualFold(u->scheme, "https") || u->Hostname().empty())
          return Fail(fmt::format("doh resolver_server must be an https:// URL or a bare host: {}", Quote(server)));
        if (base::Error e = validateURLPort(*u, "resolver_server", server)) return e;
      } else if (base::Error e = validateBareHost("resolver_server", server, false)) {
        return e;
      }
    }
    // Stores the trimmed text, which may be empty.
    p.ResolverServer = server;
  } else if (kind == "http") {
    p.Method = base::text::ToUpper(base::text::TrimSpace(p.Method));
    if (!httpMethods().contains(p.Method)) return Fail("invalid http method: " + p.Method);
    // Counted in characters, not bytes: 512 three-byte UTF-8 characters (1536 bytes) pass.
    if (base::text::RuneCount(p.Keyword) > 512) return Fail("keyword too long (max 512 characters)");
    // Counted in bytes: exactly 65536 passes.
    if (p.Body.size() > 65536) return Fail("request body too large (max 64 KiB)");
    if (!InRange(p.MaxRedirects, -1, 20)) return Fail("max_redirects out of range (-1 to 20; -1 = never follow)");
    if (!InRange(p.MaxResponseBytes, 0, 10485760)) return Fail("max_response_bytes out of range (0-10485760)");
    if (base::Error e = validateHTTPHeaders(p.Headers)) return e;
  } else if (kind == "icmp" || kind == "gateway") {
    if (!InRange(p.PacketCount, 0, 100)) return Fail("packet_count out of range (0-100)");
    if (!InRange(p.PacketSize, 0, 65500)) return Fail("packet_size out of range (0-65500)");
    if (!InRange(p.GlobalTimeoutMs, 0, 300000)) return Fail("global_timeout_ms out of range (0-300000)");
  } else if (kind == "nat") {
    if (!InRange(p.GlobalTimeoutMs, 0, 300000)) return Fail("global_timeout_ms out of range (0-300000)");
  }
  // What a kind does not read is still sent to the agent: nothing may be cut on the way.
  for (const IntParam& ip : kIntParams) {
    const int64_t v = p.*ip.field;
    // For example, packet_size 1<<32 (4294967296) fails here even for tcp, which never
    // range-checks it. The kind rules run first, so for icmp the 0-65500 message wins.
    if (!InRange(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
      return Fail(fmt::format("{} out of range (-2147483648 to 2147483647)", ip.key));
  }
  return base::Error();
}

// Each comma-separated item is trimmed and empty ones skipped. An item is one status or lo-hi with
// each side trimmed, within 100-599 and hi not below lo. At least one item must remain, so " , ,"
// fails; every failure quotes the whole input.
base::Error validateAcceptedStatuses(std::string_view s) {
  auto fail = [&] { return Fail(fmt::format("invalid accepted_statuses: {}", s)); };
  auto status = [](std::string_view t) -> std::optional<int64_t> {
    base::Result<int64_t> n = base::text::ParseInt(base::text::TrimSpace(t));
    return n ? std::optional<int64_t>(*n) : std::nullopt;
  };
  bool any = false;
  for (const std::string& raw : base::text::Split(s, ",")) {
    const std::string_view item = base::text::TrimSpace(raw);
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    const std::optional<int64_t> lo = status(item.substr(0, dash));
    // Without a dash the item is a single status, with hi equal to lo; the guard also keeps dash +
    // 1 from wrapping npos to 0.
    const std::optional<int64_t> hi = dash == std::string_view::npos ? lo : status(item.substr(dash + 1));
    // Also refuses "200-", whose empty right side does not parse, and "300-200".
    if (!lo || !hi || *lo < 100 || *hi > 599 || *hi < *lo) return fail();
    any = true;
  }
  return any ? base::Error() : fail();
}

// Trims kind, name and target in place first, so every later check and the stored record see
// trimmed text.
base::Error validateTarget(config::ProbeTarget& t) {
  t.Kind = std::string(base::text::TrimSpace(t.Kind));
  t.Name = std::string(base::text::TrimSpace(t.Name));
  t.Target = std::string(base::text::TrimSpace(t.Target));
  protocol::config::ProbeParams& p = t.Params;

  if (!knownProbeKinds().contains(t.Kind)) return Fail("invalid monitor kind: " + t.Kind);
  if (base::text::RuneCount(t.Name) > 128) return Fail("name too long (max 128)");
  if (t.Kind == "gateway") {
    // Gateway and host fill in their target before the empty-target check, so neither can fail it.
    if (t.Target.empty()) t.Target = "gateway";
    p.Interface = std::string(base::text::TrimSpace(p.Interface));
    if (base::text::RuneCount(p.Interface) > 128) return Fail("interface name too long (max 128)");
  }
  if (t.Kind == "host") {
    t.Target = "host";
    // A host monitor keeps no parameters or proxy. The reset zeroes them, so the range checks
    // below pass whatever was sent, as with packet size 999999.
    p = protocol::config::ProbeParams{};
    t.ProxyID.clear();
  }
  if (t.Target.empty()) return Fail("target is required");

  if (t.Kind == "http") {
    if (!HasPrefixFold(t.Target, "http://") && !HasPrefixFold(t.Target, "https://")) {
      if (matches(schemeURLPattern(), t.Target) || matches(schemeOpaquePattern(), t.Target))
        return Fail("http monitor url must start with http:// or https://");
      t.Target = "https://" + t.Target;
    }
    base::Result<base::net::URL> u = base::net::ParseURL(t.Target);
    if (!u) return Fail("invalid http monitor url: " + t.Target);
    if (u->Hostname().empty()) return Fail("http monitor url must include a host");
    if (base::Error e = validateURLPort(*u, "http monitor url", t.Target)) return e;
  }
  // Only nat takes host:port in its target; dns, tcp and icmp refuse a port, so a tcp port belongs
  // in Port instead.
  if (t.Kind == "dns" || t.Kind == "tcp" || t.Kind == "icmp" || t.Kind == "nat") {
    const bool nat = t.Kind == "nat";
    if (base::Error e = validateBareHost(t.Kind + " monitor target", t.Target, nat)) return e;
  }
  // Unlike nat below, tcp refuses Port 0.
  if (t.Kind == "tcp" && !InRange(p.Port, 1, 65535)) return Fail("tcp monitor requires a port in 1-65535");
  if (t.Kind == "nat") {
    if (!p.NATTransport.empty() && p.NATTransport != "udp" && p.NATTransport != "tcp" && p.NATTransport != "tls" &&
        p.NATTransport != "dtls")
      return Fail("invalid nat_transport: " + p.NATTransport);
    // nat accepts 0 in its Port.
    if (!InRange(p.Port, 0, 65535)) return Fail("nat monitor port out of range (0-65535)");
    p.STUNServer2 = std::string(base::text::TrimSpace(p.STUNServer2));
    if (!p.STUNServer2.empty())
      if (base::Error e = validateBareHost("stun_server2", p.STUNServer2, true)) return e;
  }
  // These shared ranges and the resolver protocol rules apply to every kind, so an icmp monitor
  // with dot still needs a resolver server.
  if (!InRange(p.IntervalSeconds, 0, 86400)) return Fail("interval_seconds out of range (0-86400)");
  if (!InRange(p.TimeoutMs, 0, 300000)) return Fail("timeout_ms out of range (0-300000)");
  if (!InRange(p.ResolverPort, 0, 65535)) return Fail("resolver_port out of range (0-65535)");
  const std::string& proto = p.ResolverProtocol;
  if (proto == "doh" || proto == "dot") {
    if (p.ResolverServer.empty()) return Fail(proto + " requires a resolver server");
  } else if (!proto.empty() && proto != "udp" && proto != "tcp") {
    return Fail("invalid resolver_protocol: " + proto);
  }
  if (!p.AcceptedStatuses.empty())
    if (base::Error e = validateAcceptedStatuses(p.AcceptedStatuses)) return e;
  // Runs last, so a target or shared-range error is reported before any per-kind parameter error.
  return validateProbeParams(t.Kind, p);
}

}  // namespace quorvin::servercore::api
