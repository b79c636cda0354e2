/*
 * Implements the Linux Platform and the helpers it shares with its tests. Literal or resolved IPv4
 * targets go to pingIPv4, and ICMP types and errnos map to echo status codes, names and reason
 * codes. DNS servers and the default gateway are chosen from interface lists. linuxPlatform fills
 * its option defaults once at construction and only reads o_ afterwards. Interfaces first builds a
 * dnsSource callback from systemd-resolved's per-link files or from resolv.conf, then passes it to
 * buildInterfaces.
 */
#include "agent/internal/platform/platform.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "agent/internal/platform/ping_internal.h"
#include "agent/internal/platform/platform_internal.h"
#include "agent/internal/platform/rtnl_internal.h"
#include "base/net/net.h"

namespace quorvin::agent::platform {

// A function-local static builds each sentinel once (thread-safe since C++11), so every call
// returns the same object.
const Error& ErrRoutingTableUnreadable() {
  static const Error e = base::errors::New("platform: routing table unreadable");
  return e;
}

const Error& ErrCannotResolve() {
  static const Error e = base::errors::New("cannot resolve target");
  return e;
}

const Error& ErrNoICMPSocket() {
  static const Error e = base::errors::New("platform: no ICMP socket");
  return e;
}

Result<PingResult> EchoIPv4(const Context& ctx, std::string_view text, const PingOptions& opts) {
  auto addr = base::net::ParseAddr(text);
  if (!addr || !addr->Unmap().Is4()) return base::errors::New(fmt::format("not an IPv4 address: {}", text));
  const auto b = addr->Unmap().As4();
  uint32_t dst;
  std::memcpy(&dst, b.data(), 4);
  return pingIPv4(ctx, dst, opts);
}

// Sizes of 0 or less give the 13-byte text; larger ones are capped at kMaxPayload and filled
// cyclically, so 20 gives "quorvin-probe" then "quorvin", since index 13 wraps to 0.
std::string pingPayload(int64_t size) {
  if (size <= 0) return kPingText;
  const size_t n = static_cast<size_t>(std::min(size, kMaxPayload));
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = kPingText[i % 13];
  return p;
}

// 11002 to 11005 (net, host, protocol and port unreachable) give 3, the timeout 11010 gives 1, and
// everything else, TTL expiry 11013 included, gives 9.
int mapIPStatus(int status) {
  if (status >= kDestNetUnreachable && status <= kDestPortUnreachable) return 3;
  if (status == kReqTimedOut) return 1;
  return 9;
}

// Linear search over a fixed table; a code outside it, such as 11040, still yields text:
// "IP_STATUS 11040".
std::string ipStatusName(int status) {
  static const std::pair<int, const char*> names[] = {
      {11001, "IP_BUF_TOO_SMALL"},        {11002, "IP_DEST_NET_UNREACHABLE"}, {11003, "IP_DEST_HOST_UNREACHABLE"},
      {11004, "IP_DEST_PROT_UNREACHABLE"}, {11005, "IP_DEST_PORT_UNREACHABLE"}, {11006, "IP_NO_RESOURCES"},
      {11007, "IP_BAD_OPTION"},           {11008, "IP_HW_ERROR"},             {11009, "IP_PACKET_TOO_BIG"},
      {11010, "IP_REQ_TIMED_OUT"},        {11011, "IP_BAD_REQ"},              {11012, "IP_BAD_ROUTE"},
      {11013, "IP_TTL_EXPIRED_TRANSIT"},  {11014, "IP_TTL_EXPIRED_REASSEM"},  {11015, "IP_PARAM_PROBLEM"},
      {11016, "IP_SOURCE_QUENCH"},        {11017, "IP_OPTION_TOO_BIG"},       {11018, "IP_BAD_DESTINATION"},
      {11050, "IP_GENERAL_FAILURE"},
  };
  for (const auto& [code, name] : names)
    if (code == status) return fmt::format("{} ({})", name, code);
  return fmt::format("IP_STATUS {}", status);
}

// ICMP type 3 is destination unreachable, 4 source quench, 11 time exceeded (code 0 in transit,
// any other code reassembly) and 12 parameter problem; any other type is a general failure.
int statusFromICMP(int type, int code) {
  switch (type) {
    case 3:  // destination unreachable
      switch (code) {
        // Codes 0, 6, 9 and 11 all concern the network; code 1 and unlisted codes such as 13 reach
        // host unreachable through the default.
        case 0: case 6: case 9: case 11: return kDestNetUnreachable;
        case 2: return kDestProtUnreachable;
        case 3: return kDestPortUnreachable;
        case 4: return kPacketTooBig;
        default: return kDestHostUnreachable;  // host, isolated, prohibited, precedence
      }
    case 4: return kSourceQuench;
    case 11: return code == 0 ? kTTLExpiredTransit : kTTLExpiredReassem;
    case 12: return kParamProblem;
  }
  return kGeneralFailure;
}

// Puts a failed send's errno on the same status codes as ICMP errors, so callers see one scheme;
// unlisted errnos such as ENOBUFS give 11050.
int statusFromErrno(int err) {
  switch (err) {
    case ENETUNREACH: return kDestNetUnreachable;
    case EHOSTUNREACH:
    case EACCES:  // a prohibit route
    case EPERM: return kDestHostUnreachable;
    case EMSGSIZE: return kPacketTooBig;
    case ETIMEDOUT: return kReqTimedOut;
  }
  return kGeneralFailure;
}

// A line counts only when its first word is exactly "nameserver" and its second parses as an
// address, so comments, search lines and "nameserver bad" are skipped; fe80::1%eth0 loses its zone
// and becomes fe80::1.
std::vector<std::string> resolvConfServers(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key, val;
    if (!(ls >> key >> val) || key != "nameserver") continue;
    if (auto a = base::net::ParseAddr(val)) out.push_back(a->WithZone("").String());
  }
  return out;
}

std::vector<std::string> pickSystemResolvers(const std::vector<IfaceInfo>& ifaces) {
  std::vector<std::string> out;
  auto add = [&](bool withGateway) {
    for (const IfaceInfo& i : ifaces) {
      // The last test skips an interface whose lack of gateways disagrees with the pass, so
      // add(true) takes only interfaces with gateways and add(false) only those without; calling
      // them in that order puts gateway-bearing servers first, and a server already listed is not
      // added again.
      if (!i.Up || i.IsLoopback || i.DNS.empty() || i.Gateways.empty() != !withGateway) continue;
      for (const std::string& d : i.DNS)
        if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
  };
  add(true);
  add(false);
  return out;
}

std::pair<std::string, std::string> ResolveIPv4Gateway(const std::vector<IfaceInfo>& ifaces,
                                                       std::string_view preferred) {
  const IfaceInfo* best = nullptr;
  // A missing metric counts as INT64_MAX, so such an interface wins only when no qualifying one
  // has a metric.
  auto metric = [](const IfaceInfo& i) { return i.IPv4Default->Metric.value_or(std::numeric_limits<int64_t>::max()); };
  for (const IfaceInfo& i : ifaces) {
    if (!i.Up || i.IsLoopback || !i.IPv4Default) continue;
    if (!preferred.empty() && i.ID != preferred && i.Name != preferred) continue;
    // Strict less-than keeps the first of equal metrics.
    if (!best || metric(i) < metric(*best)) best = &i;
  }
  if (!best) return {};
  return {best->IPv4Default->Gateway, best->Name};
}

std::vector<std::string> SystemResolvers(const Platform& p) {
  // Gateways must be asked for because pickSystemResolvers orders on them; addresses are not
  // needed. A failed read gives an empty list, not an error.
  Result<std::vector<IfaceInfo>> ifaces = p.Interfaces({.Addrs = false, .Gateways = true, .DNS = true});
  if (!ifaces) return {};
  return pickSystemResolvers(*ifaces);
}

namespace {

// A missing or unreadable file reads as empty text, which parses to no servers.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Permission IDs this platform can serve; Supports drops the two ICMP ones when no ICMP socket
// opens.
const std::vector<std::string> kSupported = {
    "network.interface.status.read", "network.interface.address.read", "network.gateway.probe", "probe.icmp",
    "network.neighbor.read",         "network.neighbor.hostname.read", "network.wifi.status.read",
    "network.wifi.ssid.read"};

class linuxPlatform final : public Platform {
 public:
  // Empty options become the system paths and a default resolver here, so later code never checks
  // for them.
  explicit linuxPlatform(LinuxOptions o) : o_(std::move(o)) {
    if (o_.resolvConf.empty()) o_.resolvConf = "/etc/resolv.conf";
    if (o_.resolvedDir.empty()) o_.resolvedDir = "/run/systemd/resolve";
    if (!o_.resolver) o_.resolver = std::make_shared<netio::Resolver>();
  }

  Result<std::vector<IfaceInfo>> Interfaces(const IfaceQuery& q, Error* routeErr) const override {
    dnsSource dns;
    if (q.DNS) dns = dnsServers();
    return buildInterfaces(q, dns, routeErr);
  }

  Result<std::vector<Neighbor>> Neighbors() const override {
    std::vector<Neighbor> out;
    if (Error e = dumpNeighbors(out)) return base::errors::Wrap(e, "neighbour table");
    return out;
  }

  // A literal address skips resolution; a name is looked up for IPv4 only and the first answer is
  // used. A failed or empty lookup returns an error carrying both ErrCannotResolve and the
  // lookup's error.
  Result<PingResult> Ping(const Context& ctx, std::string_view target, const PingOptions& opts) const override {
    base::net::Addr addr;
    if (auto lit = base::net::ParseAddr(target)) {
      addr = *lit;
    } else {
      auto found = o_.resolver->LookupIP(ctx, target, netio::Family::kIPv4);
      if (!found || found->empty())
        return base::errors::Make(fmt::format("cannot resolve target: {}", target), {ErrCannotResolve(), found.error()});
      addr = found->front();
    }
    // Literals and lookup results are both unmapped, so ::ffff:a.b.c.d pings a.b.c.d; any other
    // IPv6 target is refused.
    addr = addr.Unmap();
    if (!addr.Is4()) return base::errors::New("only IPv4 ICMP is supported in P0");
    const auto b = addr.As4();
    uint32_t dst;
    std::memcpy(&dst, b.data(), 4);
    return pingIPv4(ctx, dst, opts);
  }

  protocol::permission::Set Supports() const override {
    protocol::permission::Set s;
    bool raw = false;
    // Each call opens a socket only to learn whether either ICMP kind is allowed, then closes it;
    // the raw flag is not used.
    Result<int> fd = openICMPSocket(&raw);
    const bool icmp = fd.has_value();
    if (icmp) close(*fd);
    for (const std::string& id : kSupported) {
      if (!icmp && (id == "probe.icmp" || id == "network.gateway.probe")) continue;
      s.Add(id);
    }
    return s;
  }

  WiFiResult WiFi(bool includeSSID) const override { return readWiFi(includeSSID); }

 private:
  // systemd-resolved's per-link servers while it runs; otherwise the resolv.conf servers on every
  // interface with a default route (resolved's upstream list when the stub is all it names).
  dnsSource dnsServers() const {
    // While the netif directory exists, the callback reads the file named by the interface index
    // on every call, so it reflects the current per-link servers.
    if (exists(o_.resolvedDir + "/netif")) {
      std::string dir = o_.resolvedDir;
      return [dir](int index, bool) {
        std::vector<std::string> out;
        std::istringstream in(readFile(fmt::format("{}/netif/{}", dir, index)));
        std::string line;
        while (std::getline(in, line)) {
          if (line.rfind("SERVERS=", 0) != 0) continue;
          std::istringstream ws(line.substr(8));
          std::string w;
          while (ws >> w) {
            // A word may carry a "#" suffix; it is cut before parsing, and zones are dropped.
            w = w.substr(0, w.find('#'));
            if (auto a = base::net::ParseAddr(w)) out.push_back(a->WithZone("").String());
          }
        }
        return out;
      };
    }
    std::vector<std::string> servers = resolvConfServers(readFile(o_.resolvConf));
    if (servers.size() == 1 && servers[0] == "127.0.0.53")
      servers = resolvConfServers(readFile(o_.resolvedDir + "/resolv.conf"));
    // The list is captured by value and given only to interfaces that report a default route; the
    // others get none.
    return [servers](int, bool hasDefault) { return hasDefault ? servers : std::vector<std::string>{}; };
  }

  LinuxOptions o_;
};

}  // namespace

std::shared_ptr<Platform> NewLinux(LinuxOptions opts) { return std::make_shared<linuxPlatform>(std::move(opts)); }

}  // namespace quorvin::agent::platform
