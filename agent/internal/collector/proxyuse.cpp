/*
 * Helpers that connect probes to the proxy layer, all free functions holding no state. They look
 * up a monitor's pinned proxy through the manager, build the ok and error-class metric pair for a
 * proxy failure, classify errors by checking proxy codes first, and choose the host:port text
 * handed to a dialer.
 */
#include <fmt/format.h>

#include "agent/internal/collector/names.h"
#include "agent/internal/collector/proxyuse_internal.h"
#include "agent/internal/reason/reason.h"

namespace quorvin::agent::collector {

base::Result<std::shared_ptr<proxy::Dialer>> resolveProxy(const Context& ctx, proxy::Manager* manager,
                                                          const protocol::config::ProbeTarget& monitor) {
  // An empty ProxyID means a direct probe: a null dialer and no error. A non-empty ID with no
  // manager yields ErrNotInConfig; otherwise the manager's lookup decides.
  if (monitor.ProxyID.empty()) return std::shared_ptr<proxy::Dialer>();
  if (!manager) return proxy::ErrNotInConfig();
  return manager->Dialer(ctx, monitor.ProxyID);
}

std::array<protocol::telemetry::Metric, 2> proxyFailureMetrics(base::time::Time ts, std::string_view okKind,
                                                              std::string_view classKind, const Labels& labels,
                                                              const protocol::config::ProbeTarget& monitor,
                                                              const base::Error& failure) {
  const proxy::ProxyReasonResult pr = proxy::ProxyReason(failure);
  // When ProxyReason does not recognise the failure, the code falls back to reason::kProxyConfig;
  // the tests expect 85 in that case.
  const int code = pr.ok ? pr.code : reason::kProxyConfig;
  // Both metrics share the timestamp, target, service layer, monitor ID and config serial; only
  // kind, value, unit and labels differ.
  auto metric = [&](std::string_view kind, double value, const char* unit, Labels l) {
    return protocol::telemetry::Metric{.TS = ts,
                                       .Kind = std::string(kind),
                                       .Target = monitor.Target,
                                       .Layer = kLayerService,
                                       .Value = value,
                                       .Unit = unit,
                                       .Labels = std::move(l),
                                       .MonitorID = monitor.MonitorID,
                                       .ConfigSerial = monitor.ConfigSerial};
  };
  // The ok metric keeps the caller's labels. The class metric adds the failure text under
  // withDetail.
  return {metric(okKind, 0, kUnitBool, labels), metric(classKind, code, kUnitCode, withDetail(labels, errText(failure)))};
}

// The second parameter is unnamed and has no effect on the result.
std::pair<int, bool> classifyProxyAwareError(const base::Error& err, bool) {
  const proxy::ProxyReasonResult pr = proxy::ProxyReason(err);
  if (pr.ok) return {pr.code, pr.at_target};
  // Errors that are not proxy errors are classified as direct network errors and attributed to the
  // target.
  return {classifyNetError(err), true};
}

std::string proxyTargetAddress(const proxy::Dialer* dialer, std::string_view host, std::string_view port,
                               std::span<const base::net::Addr> vetted) {
  const bool agentResolves = dialer && !dialer->ResolvesRemotely();
  if (agentResolves && !vetted.empty()) return base::net::JoinHostPort(vetted.front().String(), port);
  return base::net::JoinHostPort(host, port);
}

}  // namespace quorvin::agent::collector
