/*
 * Runs HTTP probes and turns each outcome into service-layer metrics and probe-failed events.
 * SetTargets hands the http targets to the runner, which calls runTarget for each scheduled probe.
 * runTarget enforces the extended-parameter permission and waits for a ProbeGate slot before probe
 * sends anything. probe resolves the egress proxy, builds and validates the request, and sends it
 * through a client from clientFor. It then classifies blocked destinations, transport errors,
 * status codes and the keyword check. Clients are cached by TLS, redirect and proxy settings in a
 * map shared across calls and guarded by mu_.
 */
#include "agent/internal/collector/http.h"

#include <fmt/format.h>

#include <charconv>

#include "agent/internal/collector/dns.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/collector/proxyuse_internal.h"
#include "agent/internal/reason/reason.h"
#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "protocol/permission/required.h"

namespace quorvin::agent::collector {

namespace net = base::net;
using base::Error;

namespace {

std::string newID() {
  base::Result<std::string> id = base::crypto::NewUUID();
  // A UUID failure gives an empty event ID rather than dropping the event.
  return id ? *id : std::string();
}

// The whole trimmed text must be a decimal int: "20x", an empty string or a leading '+' all give
// nullopt.
std::optional<int> readInt(std::string_view s) {
  s = base::text::TrimSpace(s);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Stops at the end of the body, on a read error, or once more than kDrainBytes have been read. The
// last read can overshoot the limit by up to one buffer.
void discardBody(const Context& ctx, httpclient::Body& body) {
  char buf[4096];
  for (size_t read = 0; read <= kDrainBytes;) {
    base::Result<size_t> n = body.Read(ctx, buf);
    if (!n || *n == 0) return;
    read += *n;
  }
}

// An empty list accepts 200 to 399. Otherwise each comma-separated item is a code or an inclusive
// lo-hi range, and unparsable items are ignored. For example, "200, 301-302" accepts 301 but not
// 303.
bool statusAccepted(int status, std::string_view text) {
  if (text.empty()) return status >= 200 && status <= 399;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = base::text::TrimSpace(text.substr(pos, comma - pos));
    // After the last item pos passes text.size(), which ends the loop; a trailing comma only adds
    // an empty item that is skipped.
    pos = comma + 1;
    if (part.empty()) continue;
    size_t dash = part.find('-');
    std::optional<int> lo = readInt(part.substr(0, dash));
    // Without a dash the single code is both bounds. A reversed range such as "300-200" matches
    // nothing.
    std::optional<int> hi = dash == std::string_view::npos ? lo : readInt(part.substr(dash + 1));
    if (lo && hi && *lo <= status && status <= *hi) return true;
  }
  return false;
}

bool httpParamsNeedExtended(const config::ProbeParams& p) {
  std::string method = base::text::ToLower(base::text::TrimSpace(p.Method));
  // An empty method counts as GET; any other method, a body, or a header outside the basic set
  // needs the extended permission.
  if (!method.empty() && method != "get" && method != "head") return true;
  if (!p.Body.empty()) return true;
  for (const auto& [k, v] : p.Headers) {
    if (!protocol::permission::BasicHTTPHeaderAllowed(k)) return true;
  }
  return false;
}

// Runs on each redirect target before it is followed. A name denied by the guard is blocked.
// Through a proxy that resolves names remotely, a name not allowed by name is also blocked, marked
// FromResolve. A literal address is checked against the guard unless bypass is set. An empty host
// passes.
Error classifyRedirect(const net::URL& next, const guard::Guard& g, const proxy::Dialer* d) {
  const std::string host = next.Hostname();
  if (host.empty()) return Error();
  if (!net::ParseAddr(host)) {
    const guard::HostDecision hd = g.CheckHost(host);
    if (hd.denied) return guard::Blocked({.Target = host, .Matched = hd.matched});
    if (d && d->ResolvesRemotely() && !hd.allowed_by_name) return guard::Blocked({.Target = host, .FromResolve = true});
    return Error();
  }
  if (g.bypass()) return Error();
  base::Result<guard::AddrDecision> dec = g.CheckAddrString(host);
  // A failed check returns its own error, which stops the redirect without a Blocked report.
  if (!dec) return dec.error();
  if (!dec->allowed) return guard::Blocked({.Target = host, .Matched = dec->matched});
  return Error();
}

HTTPCollector::HTTPCollector(std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies,
                             std::shared_ptr<ProbeGate> gate, bool allowExtended, std::string rootCAPEM,
                             base::time::Clock clock)
    : guard_(std::move(g)),
      proxies_(proxies),
      allowExtended_(allowExtended),
      rootCA_(std::move(rootCAPEM)),
      clock_(std::move(clock)),
      runner_(base::time::Second * 30, std::move(gate), clock_) {}

void HTTPCollector::SetTargets(const std::vector<config::ProbeTarget>& targets) {
  std::vector<config::ProbeTarget> keep;
  for (const auto& t : targets) {
    // Other kinds and empty targets are dropped without notice.
    if (t.Kind == "http" && !t.Target.empty()) keep.push_back(t);
  }
  runner_.setTargets(std::move(keep));
}

base::Result<Result> HTTPCollector::Collect(const Context& ctx) {
  return runner_.collect(ctx, [this](const Context& c, const scheduledProbe& run) { return runTarget(c, run); });
}

std::shared_ptr<httpclient::Client> HTTPCollector::clientFor(const config::ProbeTarget& m,
                                                             const std::shared_ptr<proxy::Dialer>& d) {
  const std::string via = d ? fmt::format("{}@{}", d->Spec.ID, d->Spec.ConfigSerial) : "direct";
  // For example, "false|5|direct"; probes with the same settings share one client and its
  // connections.
  const std::string key = fmt::format("{}|{}|{}", m.Params.IgnoreTLS ? "true" : "false", m.Params.MaxRedirects, via);
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  httpclient::DialFunc dial;
  if (!d) {
    // Direct probes dial through the guard. A remotely resolving proxy dials by itself, and any
    // other proxy goes through proxyDialFunc with the guard.
    auto g = guard_;
    dial = [g](const Context& c, std::string_view n, std::string_view a) { return g->DialContext(c, n, a); };
  } else if (d->ResolvesRemotely()) {
    dial = [d](const Context& c, std::string_view n, std::string_view a) { return d->DialContext(c, n, a); };
  } else {
    dial = proxyDialFunc(*guard_, d);
  }
  httpclient::Options o{.dial = std::move(dial), .insecure_skip_verify = m.Params.IgnoreTLS, .root_ca_pem = rootCA_};
  // A negative MaxRedirects leaves check_redirect unset, so the client's own default applies; 0
  // means a limit of 10.
  if (m.Params.MaxRedirects >= 0) {
    const int limit = m.Params.MaxRedirects == 0 ? 10 : static_cast<int>(m.Params.MaxRedirects);
    auto g = guard_;
    o.check_redirect = [g, d, limit](const net::URL& next, int made) -> Error {
      // The guard is checked before the count, so a blocked target is reported as blocked even
      // past the limit.
      if (Error e = classifyRedirect(next, *g, d.get())) return e;
      if (made > limit) return base::errors::New("stopped after " + std::to_string(limit) + " redirects: too many redirects");
      return Error();
    };
  }
  if (d) {
    // A new generation of a proxy replaces the clients of the earlier ones.
    const std::string prefix = d->Spec.ID + "@";
    for (auto it = clients_.begin(); it != clients_.end();) {
      const std::string& k = it->first;
      const std::string tail = k.substr(k.rfind('|') + 1);
      if (tail.starts_with(prefix) && tail != via) {
        it->second->CloseIdleConnections();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto c = std::make_shared<httpclient::Client>(std::move(o));
  // Stored under mu_, so a concurrent call with the same key finds this client.
  clients_[key] = c;
  return c;
}

RunOutput HTTPCollector::runTarget(const Context& ctx, const scheduledProbe& run) {
  RunOutput out;
  const config::ProbeTarget& m = run.Target;
  // Without extended permission, a target that needs it produces no output at all.
  if (!allowExtended_ && httpParamsNeedExtended(m.Params)) return out;
  const Duration timeout =
      m.Params.TimeoutMs > 0 ? base::time::Millisecond * m.Params.TimeoutMs : base::time::Second * 10;
  // The slot is held until runTarget returns. If no slot is granted by the computed deadline, the
  // probe is skipped with no output.
  GateSlot slot(runner_.gate(), ctx, gateWaitDeadline(base::time::NowFrom(clock_), run.NextDue, timeout));
  if (!slot.admitted()) return out;
  if (ctx.Done()) return out;
  // The timestamp is taken after the gate wait, so it marks when the probe actually starts.
  probe(ctx, m, base::time::NowFrom(clock_).UTC(), out.result);
  return out;
}

void HTTPCollector::probe(const Context& caller, const config::ProbeTarget& m, Time ts, Result& out) {
  auto metric = [&](const char* kind, const char* unit, double v, Labels l = {}) {
    out.Metrics.push_back(telemetry::Metric{.TS = ts, .Kind = kind, .Target = m.Target, .Layer = kLayerService,
                                            .Value = v, .Unit = unit, .Labels = std::move(l),
                                            .MonitorID = m.MonitorID, .ConfigSerial = m.ConfigSerial});
  };
  auto event = [&](std::string message) {
    Labels attrs;
    if (m.Params.IgnoreTLS) attrs["tls_verify"] = "off";
    out.Events.push_back(telemetry::Event{.ID = newID(), .TS = ts, .Type = kEventProbeFailed, .Layer = kLayerService,
                                          .Severity = kSeverityWarn, .Message = std::move(message), .Attrs = attrs});
  };
  base::Result<std::shared_ptr<proxy::Dialer>> dialer = resolveProxy(caller, proxies_, m);
  // With no usable proxy, proxy-failure metrics and a warning event are reported and no request is
  // made.
  if (!dialer) {
    for (auto& x : proxyFailureMetrics(ts, kHTTPOk, kHTTPErrorClass, {}, m, dialer.error())) out.Metrics.push_back(x);
    event("HTTP request not attempted — egress proxy unavailable: " + m.Target);
    return;
  }
  const Duration timeout =
      m.Params.TimeoutMs > 0 ? base::time::Millisecond * m.Params.TimeoutMs : base::time::Second * 10;
  // scope.ctx carries the per-probe timeout for the request and body reads; caller is checked
  // separately below.
  base::context::CancelGuard scope = base::context::WithTimeout(caller, timeout);
  httpclient::Request req{.method = m.Params.Method.empty() ? "GET" : m.Params.Method, .url = m.Target,
                          .body = m.Params.Body};
  for (const auto& [k, v] : m.Params.Headers) {
    // Host goes to req.host, not the header list. Other keys are canonicalised and earlier entries
    // dropped, so "x-a" followed by "X-A" keeps only the second value.
    if (base::text::EqualFold(k, "Host")) {
      req.host = v;
      continue;
    }
    const std::string ck = httpclient::CanonicalHeaderKey(k);
    std::erase_if(req.headers, [&](const auto& kv) { return kv.first == ck; });
    req.headers.emplace_back(ck, v);
  }
  // A method or header the request line cannot carry is refused before anything is sent.
  if (Error e = httpclient::ValidateRequest(req)) {
    metric(kHTTPOk, kUnitBool, 0);
    metric(kHTTPErrorClass, kUnitCode, reason::kOther, withDetail({}, errText(e)));
    event("HTTP request failed: " + m.Target);
    return;
  }
  std::shared_ptr<httpclient::Client> client = clientFor(m, *dialer);
  const int64_t start = base::time::SteadyNanos();
  base::Result<httpclient::Response> resp = client->Do(scope.ctx, req);
  // Whole microseconds over 1000 give milliseconds: 12,345,678 ns becomes 12.345 ms.
  const double latency = static_cast<double>((base::time::SteadyNanos() - start) / 1000) / 1000.0;
  if (!resp) {
    // A guard-blocked destination is reported only through Blocked, with no metrics or event.
    if (const auto* b = base::errors::As<guard::BlockedError>(resp.error())) {
      out.Blocked.push_back(BlockedProbe{.MonitorID = m.MonitorID, .ConfigSerial = m.ConfigSerial,
                                         .Matched = b->Matched,
                                         .Reason = b->FromResolve ? kResolvedDenied : kLiteralDenied});
      return;
    }
    // If the caller's own context ended, the failure is not reported.
    if (caller.Done()) return;
    auto [code, atTarget] = classifyProxyAwareError(resp.error());
    metric(kHTTPOk, kUnitBool, 0);
    metric(kHTTPErrorClass, kUnitCode, code, withDetail({}, errText(resp.error())));
    event((atTarget ? "HTTP request failed: " : "HTTP request failed at the egress proxy: ") + m.Target);
    return;
  }
  bool check = true;
  Error readErr;
  bool ended = false;  // the body was read to its end
  if (!m.Params.Keyword.empty()) {
    // At most limit bytes are read, 1024 by default, and each read is sized so the total never
    // exceeds it.
    const size_t limit = m.Params.MaxResponseBytes > 0 ? static_cast<size_t>(m.Params.MaxResponseBytes) : 1024;
    std::string body;
    char buf[4096];
    while (body.size() < limit) {
      base::Result<size_t> n = resp->body->Read(scope.ctx, std::span<char>(buf, std::min(sizeof buf, limit - body.size())));
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      body.append(buf, *n);
    }
    const bool found = body.find(m.Params.Keyword) != std::string::npos;
    // check is found XOR invert: keyword "ok" with invert set and present gives false. Without a
    // keyword, check stays true.
    check = found != m.Params.KeywordInvert;
  }
  // Every run leaves its connection reusable the same way, keyword or not, so that a monitor's
  // latency does not depend on whether a neighbour on the same host happened to read its body:
  // the rest of a body up to kDrainBytes is read and dropped (the client then keeps the
  // connection), a longer one is closed with its connection.
  if (!readErr && !ended) discardBody(scope.ctx, *resp->body);
  resp->body->Close();
  const bool accepted = statusAccepted(resp->status, m.Params.AcceptedStatuses);
  int code = 0;
  std::string detail;
  // Priority: an unaccepted status first, then a read error but only when the keyword check
  // failed, then the keyword mismatch itself.
  if (!accepted) {
    code = reason::kHTTPStatus;
    detail = fmt::format("HTTP {}", resp->status);
  } else if (!check && readErr) {
    code = classifyNetError(readErr);
    detail = errText(readErr);
  } else if (!check) {
    code = reason::kKeyword;
    detail = fmt::format("keyword {:?} {}", m.Params.Keyword, m.Params.KeywordInvert ? "unexpectedly present" : "not found");
  }
  // Status and latency are emitted for any response; ok is 1 only with no reason code, and the
  // detail label appears only on failure.
  metric(kHTTPStatus, kUnitCode, resp->status);
  metric(kHTTPLatencyMs, kUnitMs, latency);
  metric(kHTTPOk, kUnitBool, code == 0 ? 1 : 0);
  metric(kHTTPErrorClass, kUnitCode, code, code != 0 ? withDetail({}, detail) : Labels{});
}

}  // namespace quorvin::agent::collector
