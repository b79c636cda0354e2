/*
 * Probes TCP monitors: each run checks the monitor's egress proxy, vets and resolves a host name
 * through the guard unless the target is an address literal or the proxy resolves names itself,
 * dials, optionally completes a TLS handshake, closes, and writes success, an error class and
 * phase timings into the run's result. Collect passes runTarget to the probe runner as its run
 * function, so runs happen on the runner's tasks and deliver on a later Collect. runTarget first
 * takes a gate slot; probe keeps the caller's context apart from its own time-out context, so a
 * run ended from outside reports nothing.
 */
#include "agent/internal/collector/tcp.h"

#include <fmt/format.h>

#include "agent/internal/collector/names.h"
#include "agent/internal/collector/proxyuse_internal.h"
#include "agent/internal/netio/tls.h"
#include "agent/internal/reason/reason.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::collector {

namespace net = base::net;
using base::Error;

namespace {

// Truncates to whole microseconds first, so milliseconds keep three decimals: 1,234,567 ns gives
// 1234 µs, then 1.234 ms.
double ms(int64_t ns) { return static_cast<double>(ns / 1000) / 1000.0; }

std::string newID() {
  base::Result<std::string> id = base::crypto::NewUUID();
  return id ? *id : std::string();
}

}  // namespace

// clock_ is declared before runner_, so it is already set when passed to the runner here; monitors
// with no usable interval fall back to 30 seconds.
TCPCollector::TCPCollector(std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies,
                           std::shared_ptr<ProbeGate> gate, std::string rootCAPEM, base::time::Clock clock)
    : guard_(std::move(g)),
      proxies_(proxies),
      rootCA_(std::move(rootCAPEM)),
      clock_(std::move(clock)),
      runner_(base::time::Second * 30, std::move(gate), clock_) {}

// setTargets replaces the whole list, so a monitor filtered out here (not tcp, empty target, port
// zero or less) counts as removed and any run of it in flight is cancelled.
void TCPCollector::SetTargets(const std::vector<config::ProbeTarget>& targets) {
  std::vector<config::ProbeTarget> keep;
  for (const auto& t : targets) {
    if (t.Kind == "tcp" && !t.Target.empty() && t.Params.Port > 0) keep.push_back(t);
  }
  runner_.setTargets(std::move(keep));
}

base::Result<Result> TCPCollector::Collect(const Context& ctx) {
  return runner_.collect(ctx, [this](const Context& c, const scheduledProbe& run) { return runTarget(c, run); });
}

RunOutput TCPCollector::runTarget(const Context& ctx, const scheduledProbe& run) {
  RunOutput out;
  const config::ProbeTarget& m = run.Target;
  const Duration timeout =
      m.Params.TimeoutMs > 0 ? base::time::Millisecond * m.Params.TimeoutMs : base::time::Second * 5;
  // slot lives until runTarget returns, so it spans the whole probe; the wait for it is bounded by
  // a deadline derived from now, the run's NextDue and the time-out.
  GateSlot slot(runner_.gate(), ctx, gateWaitDeadline(base::time::NowFrom(clock_), run.NextDue, timeout));
  if (!slot.admitted()) return out;
  // The context can end between admission and here; checking again avoids dialing for a cancelled
  // run.
  if (ctx.Done()) return out;
  probe(ctx, m, base::time::NowFrom(clock_).UTC(), out.result);
  return out;
}

void TCPCollector::probe(const Context& caller, const config::ProbeTarget& m, Time ts, Result& out) const {
  const std::string port = std::to_string(m.Params.Port);
  const Labels labels = {{"port", port}};
  const Duration timeout =
      m.Params.TimeoutMs > 0 ? base::time::Millisecond * m.Params.TimeoutMs : base::time::Second * 5;
  // ctx bounds every step below by the time-out, while caller stays separate: only caller ending
  // means the run was cancelled from outside, and the checks below drop the result then.
  base::context::CancelGuard scope = base::context::WithTimeout(caller, timeout);
  const Context& ctx = scope.ctx;
  auto metric = [&](const char* kind, const char* unit, double v, Labels l) {
    out.Metrics.push_back(telemetry::Metric{.TS = ts, .Kind = kind, .Target = m.Target, .Layer = kLayerService,
                                            .Value = v, .Unit = unit, .Labels = std::move(l),
                                            .MonitorID = m.MonitorID, .ConfigSerial = m.ConfigSerial});
  };
  auto event = [&](std::string message) {
    Labels attrs;
    // Every event of a run that skips certificate checks says so.
    if (m.Params.TLS && m.Params.IgnoreTLS) attrs["tls_verify"] = "off";
    out.Events.push_back(telemetry::Event{.ID = newID(), .TS = ts, .Type = kEventProbeFailed, .Layer = kLayerService,
                                          .Severity = kSeverityWarn, .Message = std::move(message), .Attrs = attrs});
  };
  // A guard refusal yields a Blocked entry only, with no metrics or event.
  auto blocked = [&](const guard::BlockedError& b) {
    out.Blocked.push_back(BlockedProbe{.MonitorID = m.MonitorID, .ConfigSerial = m.ConfigSerial, .Matched = b.Matched,
                                       .Reason = b.FromResolve ? kResolvedDenied : kLiteralDenied});
  };

  base::Result<std::shared_ptr<proxy::Dialer>> dialer = resolveProxy(ctx, proxies_, m);
  if (!dialer) {
    for (auto& x : proxyFailureMetrics(ts, kTCPOk, kTCPErrorClass, labels, m, dialer.error())) out.Metrics.push_back(x);
    event("TCP connect not attempted — egress proxy unavailable: " + m.Target);
    return;
  }
  // The Result may hold a null dialer, which means a direct connection.
  const bool remote = *dialer && (*dialer)->ResolvesRemotely();
  const bool literal = static_cast<bool>(net::ParseAddr(m.Target));
  std::optional<int64_t> dnsNs;
  std::vector<net::Addr> vetted;
  // Literals and remote-resolving proxies skip this block, so vetted stays empty and no dns time
  // is reported for them.
  if (!literal && !remote) {
    const guard::HostDecision hd = guard_->CheckHost(m.Target);
    if (hd.denied) {
      out.Blocked.push_back(BlockedProbe{.MonitorID = m.MonitorID, .ConfigSerial = m.ConfigSerial,
                                         .Matched = hd.matched, .Reason = kResolvedDenied});
      return;
    }
    const int64_t start = base::time::SteadyNanos();
    base::Result<std::vector<net::Addr>> addrs = guard_->ResolveVetted(ctx, m.Target);
    if (!addrs) {
      // A refusal raised while resolving is marked FromResolve, so it is reported as
      // kResolvedDenied.
      if (const auto* b = base::errors::As<guard::BlockedError>(addrs.error())) {
        guard::BlockedError copy = *b;
        copy.FromResolve = true;
        return blocked(copy);
      }
      // A lookup that failed because the caller ended reports nothing; one that failed on the
      // run's own time-out is still reported.
      if (caller.Done()) return;
      int code = classifyNetError(addrs.error());
      if (code == reason::kOther) code = reason::kResolve;
      metric(kTCPOk, kUnitBool, 0, labels);
      metric(kTCPErrorClass, kUnitCode, code, withDetail(labels, errText(addrs.error())));
      event("TCP DNS resolution failed: " + m.Target);
      return;
    }
    vetted = std::move(*addrs);
    dnsNs = base::time::SteadyNanos() - start;
  }

  const std::string address = net::JoinHostPort(m.Target, port);
  const int64_t dialStart = base::time::SteadyNanos();
  base::Result<std::unique_ptr<netio::Stream>> conn = Error();
  // A direct dial of a name uses only the vetted addresses, so it reaches what the guard approved
  // rather than resolving again.
  if (*dialer) {
    conn = (*dialer)->DialContext(ctx, "tcp", proxyTargetAddress(dialer->get(), m.Target, port, vetted));
  } else if (!literal) {
    conn = guard_->DialVettedAddrs(ctx, "tcp", vetted, port, m.Target);
  } else {
    conn = guard_->DialContext(ctx, "tcp", address);
  }
  const int64_t connectNs = base::time::SteadyNanos() - dialStart;
  std::optional<int64_t> tlsNs;
  Error tlsErr;
  if (conn && m.Params.TLS) {
    netio::TLSConfig cfg{.server_name = m.Target, .insecure_skip_verify = m.Params.IgnoreTLS, .root_ca_pem = rootCA_,
                         .alpn = {}};
    const int64_t hs = base::time::SteadyNanos();
    // TLSClient takes over the stream, but conn still holds a value, so later conn checks still
    // mean the TCP connect succeeded.
    base::Result<std::unique_ptr<netio::TLSStream>> t = netio::TLSClient(ctx, std::move(*conn), cfg);
    if (t) {
      tlsNs = base::time::SteadyNanos() - hs;
      (void)(*t)->Close();
    } else {
      tlsErr = t.error();
    }
  } else if (conn) {
    (void)(*conn)->Close();
  }
  if (!conn) {
    if (const auto* b = base::errors::As<guard::BlockedError>(conn.error())) return blocked(*b);
  }
  const bool ok = conn && !tlsErr;
  // A failure while the caller has ended is dropped; a success is reported even then.
  if (!ok && caller.Done()) return;
  int code = 0;
  bool atTarget = true;
  std::string detail;
  if (!conn) {
    std::tie(code, atTarget) = classifyProxyAwareError(conn.error());
    detail = errText(conn.error());
  } else if (tlsErr) {
    auto [c, isTLS] = classifyTLSError(tlsErr);
    // A handshake error not classed as TLS, or classed with code zero, counts as the generic TLS
    // code.
    code = isTLS && c != 0 ? c : reason::kTLS;
    detail = errText(tlsErr);
  }
  metric(kTCPOk, kUnitBool, ok ? 1 : 0, labels);
  // Detail is added only to a nonzero class, so a success carries just the port label.
  metric(kTCPErrorClass, kUnitCode, code, code != 0 ? withDetail(labels, detail) : labels);
  if (dnsNs) metric(kTCPDNSMs, kUnitMs, ms(*dnsNs), labels);
  if (conn) metric(kTCPConnectMs, kUnitMs, ms(connectNs), labels);
  if (tlsNs) metric(kTCPTLSMs, kUnitMs, ms(*tlsNs), labels);
  // A TLS failure always reads as failed at the target; address brackets IPv6 literals, as in
  // [::1]:port.
  if (!ok) event((atTarget || tlsErr ? "TCP connect failed: " : "TCP connect failed at the egress proxy: ") + address);
}

}  // namespace quorvin::agent::collector
