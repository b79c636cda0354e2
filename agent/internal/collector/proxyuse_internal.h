// How probes meet the proxy layer: finding a monitor's pinned proxy, reporting a proxy that
// cannot be used, classifying failures that may have happened behind a proxy, and choosing the
// address a proxy is asked to connect to. Pure functions apart from the manager's own lookups;
// thread-safe.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/collector/classify_internal.h"
#include "agent/internal/proxy/proxy.h"
#include "base/net/net.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/telemetry/records.h"

namespace quorvin::agent::collector {

using base::Context;

// The monitor's proxy dialer; null without error when it has no proxy_id (the probe goes
// direct); the not-in-config sentinel when it names one and there is no manager.
base::Result<std::shared_ptr<proxy::Dialer>> resolveProxy(const Context& ctx, proxy::Manager* manager,
                                                          const protocol::config::ProbeTarget& monitor);

// The ok metric (0) and the error-class metric (ProxyReason's code, or 85 when it gives none,
// with the failure's text as detail), both on the service layer.
std::array<protocol::telemetry::Metric, 2> proxyFailureMetrics(base::time::Time ts, std::string_view okKind,
                                                              std::string_view classKind, const Labels& labels,
                                                              const protocol::config::ProbeTarget& monitor,
                                                              const base::Error& failure);

// (reason code, whether the failure belongs to the target): a proxy failure's own, else
// classifyNetError's with the failure belonging to the target. The flag changes nothing.
std::pair<int, bool> classifyProxyAwareError(const base::Error& err, bool flag = false);

// The address text a probe asks to connect to: the first vetted address when the agent resolves
// names for this proxy (a dialer whose resolution is local) and has one, else the host as given;
// an IPv6 host in brackets.
std::string proxyTargetAddress(const proxy::Dialer* dialer, std::string_view host, std::string_view port,
                               std::span<const base::net::Addr> vetted);

}  // namespace quorvin::agent::collector
