/*
 * Maps a monitor, or a host metric name, to the permission IDs that gate it. Monitor kinds are
 * compared exactly. An HTTP monitor also needs probe.http.extended when its method, body or
 * headers go beyond a basic GET or HEAD. Host metric names are checked against a fixed table of
 * prefixes and exact names, and the first hit wins.
 */
#include "protocol/permission/required.h"

#include <array>

#include "base/text/text.h"

namespace quorvin::protocol::permission {

namespace {

bool HTTPNeedsExtended(const config::ProbeParams& p) {
  // Trimming and upper-casing first lets " head\t" pass as HEAD, and a blank method counts as no
  // method at all.
  std::string method = base::text::ToUpper(base::text::TrimSpace(p.Method));
  if (!method.empty() && method != "GET" && method != "HEAD") return true;
  if (!p.Body.empty()) return true;  // not trimmed: a body of blanks is still sent
  for (const auto& [name, value] : p.Headers)
    if (!BasicHTTPHeaderAllowed(name)) return true;
  return false;
}

// substr clamps to the string's length, so a name shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<ID> RequiredForTarget(const config::ProbeTarget& target) {
  const std::string& kind = target.Kind;
  if (kind == config::kKindICMP) return {"probe.icmp"};
  if (kind == config::kKindDNS) return {"probe.dns"};
  if (kind == config::kKindHTTP) {
    if (HTTPNeedsExtended(target.Params)) return {"probe.http", "probe.http.extended"};
    return {"probe.http"};
  }
  if (kind == config::kKindTCP) return {"probe.tcp"};
  if (kind == config::kKindNAT) return {"probe.nat"};
  if (kind == config::kKindGateway) return {"network.gateway.probe"};
  return {};
}

bool BasicHTTPHeaderAllowed(std::string_view name) {
  std::string n = base::text::ToLower(base::text::TrimSpace(name));
  return n == "user-agent" || n == "accept" || n == "accept-language" || n == "cache-control";
}

std::vector<ID> RequiredForHostMetric(std::string_view metric) {
  struct Rule {
    std::string_view name;
    bool prefix;
    std::string_view id;
  };
  // Every prefix rule ends in a dot, so "host.cpu" and "host.memory.used" match nothing. Exact
  // rules need the whole name, so "iface.up.eth0" fails.
  static constexpr std::array<Rule, 9> kRules = {{
      {"host.cpu.", true, "host.cpu.read"},
      {"host.mem.", true, "host.memory.read"},
      {"host.disk.", true, "host.disk.read"},
      {"host.load.", true, "host.load.read"},
      {"host.uptime_s", false, "host.uptime.read"},
      {"host.net.", true, "host.network.io.read"},
      {"host.temp.", true, "host.temperature.read"},
      {"wifi.", true, "network.wifi.status.read"},
      {"iface.up", false, "network.interface.status.read"},
  }};
  for (const Rule& r : kRules)
    if (r.prefix ? StartsWith(metric, r.name) : metric == r.name) return {ID(r.id)};
  return {};
}

}  // namespace quorvin::protocol::permission
