/*
 * Probes gateways and public hosts with ICMP. Each collector filters its monitors in SetTargets
 * and hands each due run from its probeRunner to runTarget, which vets the address with the guard
 * and then pings in a loop paced by the run's deadline. The gateway collector first finds the
 * selected interface's IPv4 gateway; the public one first resolves the monitor's proxy and, when
 * there is one, pings through a tunnel. Refused targets become Blocked entries; failures before
 * any ping become a fully lost cycle; a canceled context or a cycle with nothing sent yields no
 * output.
 */
#include "agent/internal/collector/icmp.h"

#include "agent/internal/collector/names.h"
#include "agent/internal/collector/proxyuse_internal.h"
#include "agent/internal/reason/reason.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::collector {

namespace {

constexpr char kNoGatewayDetail[] = "no IPv4 gateway on the selected interface";

// Falls back to an empty ID when no UUID can be made.
std::string newID() {
  base::Result<std::string> id = base::crypto::NewUUID();
  return id ? *id : std::string();
}

// Empty values are left out: gatewayLabels("", "eth0") carries only interface.
Labels gatewayLabels(const std::string& gw, const std::string& iface) {
  Labels l;
  if (!gw.empty()) l["ip"] = gw;
  if (!iface.empty()) l["interface"] = iface;
  return l;
}

telemetry::Event gatewayEvent(Time ts, std::string message, Labels attrs) {
  return telemetry::Event{.ID = newID(), .TS = ts, .Type = kEventGatewayUnreachable, .Layer = kLayerLAN,
                          .Severity = kSeverityWarn, .Message = std::move(message), .Attrs = std::move(attrs)};
}

// In gateway mode only "gateway" monitors are kept; otherwise only "icmp" monitors with a
// non-empty target.
std::vector<config::ProbeTarget> keep(const std::vector<config::ProbeTarget>& in, bool gateway) {
  std::vector<config::ProbeTarget> out;
  for (const auto& t : in) {
    if (gateway ? t.Kind == "gateway" : (t.Kind == "icmp" && !t.Target.empty())) out.push_back(t);
  }
  return out;
}

}  // namespace

GatewayPingCollector::GatewayPingCollector(std::shared_ptr<const platform::Platform> p,
                                           std::shared_ptr<const guard::Guard> g, std::shared_ptr<ProbeGate> gate,
                                           pingTime t)
    : p_(std::move(p)), guard_(std::move(g)), t_(std::move(t)), runner_(base::time::Second * 10, std::move(gate), t_.now) {}

void GatewayPingCollector::SetTargets(const std::vector<config::ProbeTarget>& targets) {
  runner_.setTargets(keep(targets, true));
}

base::Result<Result> GatewayPingCollector::Collect(const Context& ctx) {
  return runner_.collect(ctx, [this](const Context& c, const scheduledProbe& run) { return runTarget(c, run); });
}

RunOutput GatewayPingCollector::runTarget(const Context& ctx, const scheduledProbe& run) {
  RunOutput out;
  if (ctx.Done()) return out;
  const config::ProbeTarget& m = run.Target;
  const std::string& iface = m.Params.Interface;

  base::Error routeErr;
  auto ifaces = p_->Interfaces({.Gateways = true}, &routeErr);
  // On any interface or route error nothing is reported, neither metrics nor an event.
  if (!ifaces || routeErr) return out;  // whether there is a gateway cannot be told
  const std::string gw = platform::ResolveIPv4Gateway(*ifaces, iface).first;
  // No gateway counts as a whole cycle lost as unreachable, plus a warning event.
  if (gw.empty()) {
    const Time ts = t_.Now();
    appendICMPMetrics(out.result, ts, m.MonitorID, m.ConfigSerial, m.Target, kLayerLAN, gatewayLabels("", iface),
                      lostCycle(pingCount(m.Params), reason::kUnreachable, kNoGatewayDetail));
    out.result.Events.push_back(
        gatewayEvent(ts, "no gateway detected on the selected interface", gatewayLabels("", iface)));
    return out;
  }

  // Every gateway the system reports; a partial list (routing-table error) still counts.
  std::vector<base::net::Addr> reported;
  base::Error allErr;
  if (auto all = p_->Interfaces({.Gateways = true}, &allErr)) {
    for (const auto& i : *all)
      for (const auto& g : i.Gateways)
        if (auto a = base::net::ParseAddr(g)) reported.push_back(a->Unmap());
  }
  auto gwAddr = base::net::ParseAddr(gw);
  probepolicy::AddrDecision d;
  if (gwAddr) d = guard_->CheckGateway(gwAddr->Unmap(), reported);
  // An unparsable gateway leaves d at its default, so it is blocked with whatever d.matched holds
  // by default.
  if (!gwAddr || !d.allowed) {
    out.result.Blocked.push_back(BlockedProbe{m.MonitorID, m.ConfigSerial, d.matched, kLiteralDenied});
    return out;
  }

  const pingCycleStats s =
      pingLoop(ctx, pacingDeadline(run, t_), runner_.gate(), pingCycle(*p_, gw, m.Params), m.Params, t_);
  if (ctx.Done() || s.sent == 0) return out;
  const Time ts = t_.Now();
  const Labels labels = gatewayLabels(gw, iface);
  appendICMPMetrics(out.result, ts, m.MonitorID, m.ConfigSerial, m.Target, kLayerLAN, labels, s);
  // The event needs every ping lost and the full count sent; a cycle cut short by the deadline
  // with nothing received still reports metrics, but no event.
  if (s.received == 0 && s.sent >= pingCount(m.Params))
    out.result.Events.push_back(gatewayEvent(ts, "gateway " + gw + " did not answer ICMP", labels));
  return out;
}

PublicPingCollector::PublicPingCollector(std::shared_ptr<const platform::Platform> p,
                                         std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies,
                                         std::shared_ptr<ProbeGate> gate, pingTime t)
    : p_(std::move(p)),
      guard_(std::move(g)),
      proxies_(proxies),
      t_(std::move(t)),
      runner_(base::time::Second * 10, std::move(gate), t_.now) {}

void PublicPingCollector::SetTargets(const std::vector<config::ProbeTarget>& targets) {
  runner_.setTargets(keep(targets, false));
}

base::Result<Result> PublicPingCollector::Collect(const Context& ctx) {
  return runner_.collect(ctx, [this](const Context& c, const scheduledProbe& run) { return runTarget(c, run); });
}

// A literal address is checked directly, or not at all when the guard bypasses; a host name is
// checked by name, then resolved, where a BlockedError becomes a refusal and any other error is
// returned in err.
PublicPingCollector::vetted PublicPingCollector::vet(const Context& ctx, const config::ProbeTarget& m) const {
  vetted v;
  if (auto lit = base::net::ParseAddr(m.Target)) {
    probepolicy::AddrDecision d;
    if (!guard_->bypass()) d = guard_->CheckAddr(lit->Unmap());
    if (guard_->bypass() || d.allowed) {
      v.addr = m.Target;
    } else {
      v.blocked = BlockedProbe{m.MonitorID, m.ConfigSerial, d.matched, kLiteralDenied};
    }
    return v;
  }
  if (probepolicy::HostDecision h = guard_->CheckHost(m.Target); h.denied) {
    v.blocked = BlockedProbe{m.MonitorID, m.ConfigSerial, h.matched, kResolvedDenied};
    return v;
  }
  auto addrs = guard_->ResolveVetted(ctx, m.Target);
  if (!addrs) {
    if (const guard::BlockedError* b = base::errors::As<guard::BlockedError>(addrs.error())) {
      v.blocked = BlockedProbe{m.MonitorID, m.ConfigSerial, b->Matched, kResolvedDenied};
    } else {
      v.err = addrs.error();
    }
    return v;
  }
  v.addr = pickPingAddr(*addrs);
  return v;
}

RunOutput PublicPingCollector::runTarget(const Context& ctx, const scheduledProbe& run) {
  RunOutput out;
  if (ctx.Done()) return out;
  const config::ProbeTarget& m = run.Target;
  const Labels labels = {{"ip", m.Target}};
  const int count = pingCount(m.Params);

  auto dialer = resolveProxy(ctx, proxies_, m);
  if (!dialer) {
    const proxy::ProxyReasonResult pr = proxy::ProxyReason(dialer.error());
    appendICMPMetrics(out.result, t_.Now(), m.MonitorID, m.ConfigSerial, m.Target, kLayerInternet, labels,
                      lostCycle(count, pr.ok ? pr.code : reason::kProxyConfig, errText(dialer.error())));
    return out;
  }
  vetted v = vet(ctx, m);
  if (v.blocked) {
    out.result.Blocked.push_back(*v.blocked);
    return out;
  }
  if (v.err) {
    // A resolve that failed because the context ended reports nothing.
    if (ctx.Done()) return out;
    int code = classifyNetError(v.err);
    // Errors that classify as nothing more specific count as resolve failures.
    if (code == reason::kOther) code = reason::kResolve;
    appendICMPMetrics(out.result, t_.Now(), m.MonitorID, m.ConfigSerial, m.Target, kLayerInternet, labels,
                      lostCycle(count, code, errText(v.err)));
    return out;
  }

  const Time deadline = pacingDeadline(run, t_);
  // A non-null dialer means the monitor uses a proxy, so the pings go through its tunnel to the
  // vetted address.
  const pingCycleStats s =
      *dialer ? tunnelPingCycle(ctx, **dialer, v.addr, deadline, runner_.gate(), m.Params, t_)
              : pingLoop(ctx, deadline, runner_.gate(), pingCycle(*p_, v.addr, m.Params), m.Params, t_);
  if (ctx.Done() || s.sent == 0) return out;
  appendICMPMetrics(out.result, t_.Now(), m.MonitorID, m.ConfigSerial, m.Target, kLayerInternet, labels, s);
  return out;
}

}  // namespace quorvin::agent::collector
