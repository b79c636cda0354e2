/*
 * Checks a peer's schema version against the one version this build speaks. Decides from fixed,
 * case-sensitive name prefixes which metric names each probe kind may report.
 */
#include "protocol/telemetry/schema.h"

#include <fmt/format.h>

namespace quorvin::protocol::telemetry {

base::Error ValidateSchema(int64_t version) {
  if (version == kSchemaVersion) return {};
  return base::errors::New(
      fmt::format("unsupported schema_version {} (this build speaks {}; upgrade the other side)",
                  version, kSchemaVersion));
}

bool MetricAllowedForProbeKind(std::string_view kind, std::string_view metric) {
  auto starts = [metric](std::string_view prefix) { return metric.starts_with(prefix); };
  // Gateway monitors report under the ICMP prefix, so a probe.gateway.* name is refused for them.
  if (kind == "icmp" || kind == "gateway") return starts("probe.icmp.");  // gateways ping
  if (kind == "dns") return starts("probe.dns.");
  if (kind == "http") return starts("probe.http.");
  if (kind == "tcp") return starts("probe.tcp.");
  if (kind == "nat") return starts("probe.nat.");
  if (kind == "host")
    return starts("host.") || starts("wifi.") || starts("agent.") || metric == "iface.up";
  return false;
}

}  // namespace quorvin::protocol::telemetry
