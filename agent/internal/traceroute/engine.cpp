/*
 * Runs one traceroute. Engine::Run first checks the mode, the destination and the port, then
 * clamps the budget, hop count and attempt count, and checks permissions. It resolves the
 * destination through the guard and picks a probe: the raw ICMP or TCP function, or a tunnel
 * function from the egress resolver. It then takes a slot from a shared Limiter and walks TTLs
 * upward from 1 with a fixed number of attempts per hop. Once the walk stops, the stop cause
 * becomes a status and reason, and responders can optionally be reverse-resolved. The three error
 * sentinels let probe and egress failures be told apart with errors::Is.
 */
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "agent/internal/netio/resolver.h"
#include "agent/internal/traceroute/probes_internal.h"
#include "agent/internal/traceroute/traceroute.h"

namespace quorvin::agent::traceroute {

namespace {

using base::time::Millisecond;
using base::time::Second;
using telemetry::TraceResult;

constexpr char kPermICMP[] = "diagnostic.traceroute.icmp";
constexpr char kPermTCP[] = "diagnostic.traceroute.tcp";

Time nowUTC() { return base::time::Now().UTC(); }

// An existing CompletedAt is kept; the early refusals in Run are the callers that rely on this
// setting it.
void terminal(TraceResult& r, std::string status, std::string reason) {
  r.Status = std::move(status);
  r.Reason = std::move(reason);
  if (r.CompletedAt.IsZero()) r.CompletedAt = nowUTC();
}

// A value of 0 or less gives 300 s; otherwise the value is capped at 600 s, so 900000 ms becomes
// 600 s.
Duration clampTotalTimeout(int64_t ms) {
  if (ms <= 0) return Second * 300;
  return std::min(Millisecond * std::min<int64_t>(ms, 600'000), Second * 600);
}

// An explicit per-hop value wins; otherwise the budget is split evenly over the hops. Either way
// the result is clamped to the range 0.5 s to 3 s. For example, 300 s / 30 hops = 10 s becomes 3
// s, and 100 ms becomes 500 ms.
Duration perAttemptBudget(int64_t perHopMs, Duration budget, int64_t hops) {
  Duration d = perHopMs > 0 ? Millisecond * perHopMs : budget / hops;
  return std::clamp(d, Millisecond * 500, Second * 3);
}

struct destination {
  net::Addr addr;
  std::string status, reason;  // a refusal when status is set
};

destination resolveDestination(const Context& ctx, const guard::Guard* g, const std::string& host) {
  if (auto lit = net::ParseAddr(host)) {
    net::Addr a = lit->Unmap();
    // The policy check runs before the IPv4 check, so a denied IPv6 literal reports policy_denied
    // and not no_ipv4_address.
    if (g && !g->bypass() && !g->CheckAddr(a).allowed) return {{}, "failed", "policy_denied"};
    if (!a.Is4()) return {{}, "failed", "no_ipv4_address"};
    return {a, "", ""};
  }
  if (!g) return {{}, "failed", "policy_denied"};
  if (g->CheckHost(host).denied) return {{}, "failed", "policy_denied"};
  auto got = g->ResolveVetted(ctx, host);
  if (!got) {
    // A lookup the guard blocked is a policy refusal; every other resolution failure is reported
    // as dns_error.
    if (base::errors::As<guard::BlockedError>(got.error())) return {{}, "failed", "policy_denied"};
    return {{}, "failed", "dns_error"};
  }
  for (const net::Addr& a : *got)
    if (a.Unmap().Is4()) return {a.Unmap(), "", ""};
  return {{}, "failed", "no_ipv4_address"};
}

ProbeFunc tunnelProber(EgressProbeFunc f) {
  // The port argument is ignored; tunnel probes are always ICMP-style, and Run refuses egress in
  // other modes.
  return [f = std::move(f)](const Context& ctx, const net::Addr& dst, int64_t, int ttl,
                            Duration timeout) -> Result<Outcome> {
    auto r = f(ctx, dst, ttl, timeout);
    if (!r) return r.error();
    return Outcome{r->Responder, r->Reached, r->Timeout, r->RTTMs};
  };
}

// Why the hop walk ended early; none means it ran out of hops or reached the destination.
enum class stop { none, canceled, timedOut, probeError };

// The responder names, looked up at most 4 at a time within one second.
void resolveHopHostnames(const Context& ctx, TraceResult& r, const ReverseLookup& lookup) {
  // A set, so each distinct responder is looked up once and then applied to every attempt that has
  // it.
  std::set<std::string> addrs;
  for (const auto& h : r.Hops)
    for (const auto& a : h.Attempts)
      if (!a.ResponderAddr.empty()) addrs.insert(a.ResponderAddr);
  if (addrs.empty()) return;
  // The one-second limit comes from the caller's context, not from the trace's deadline, so names
  // are still looked up after a trace that timed out.
  base::context::CancelGuard limit = base::context::WithTimeout(ctx, Second);
  const Context& lctx = limit.ctx;
  std::mutex mu;
  std::map<std::string, std::string> names;
  std::condition_variable cv;
  int running = 0;
  {
    std::vector<std::jthread> tasks;
    for (const std::string& text : addrs) {
      {
        std::unique_lock lk(mu);
        // Blocks until fewer than four lookups are running. The Done check after waking stops new
        // lookups from being started, but running ones finish.
        cv.wait(lk, [&] { return running < 4; });
        if (lctx.Done()) break;
        ++running;
      }
      // text is captured by value because the loop variable's reference does not outlive the
      // iteration.
      tasks.emplace_back([&, text] {
        auto a = net::ParseAddr(text);
        if (a) {
          // Each lookup gets at most 200 ms inside the shared one-second limit.
          auto [one, c] = base::context::WithTimeout(lctx, Millisecond * 200);
          auto got = lookup(one, *a);
          // Only the first name is kept. A failed lookup, an empty answer or an empty name leaves
          // that address without a Hostname.
          if (got && !got->empty() && !got->front().empty()) {
            std::lock_guard lk(mu);
            names[text] = got->front();
          }
        }
        {
          std::lock_guard lk(mu);
          --running;
        }
        cv.notify_all();
      });
    }
  }
  for (auto& h : r.Hops)
    for (auto& a : h.Attempts)
      if (auto it = names.find(a.ResponderAddr); it != names.end()) a.Hostname = it->second;
}

}  // namespace

const Error& ErrModeNotSupported() {
  static const Error e = base::errors::New("traceroute: mode not supported on this platform");
  return e;
}
const Error& ErrEgressNotAvailable() {
  static const Error e = base::errors::New("traceroute: egress not available");
  return e;
}
const Error& ErrEgressGenerationMismatch() {
  static const Error e = base::errors::New("traceroute: egress generation mismatch");
  return e;
}

// A capacity below 1 becomes 1, so a trace can always eventually run.
Limiter::Limiter(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

Error Limiter::Acquire(const Context& ctx) {
  base::MutexLock lk(mu_);
  // Waits until a slot frees or ctx ends. On an error, used_ is left unchanged, so the caller must
  // not Release.
  Error e = ctx.Wait(lk, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return used_ < capacity_; });
  if (e) return e;
  ++used_;
  return Error();
}

void Limiter::Release() {
  {
    base::MutexLock lk(mu_);
    --used_;
  }
  // Only one waiter is woken, because one decrement frees exactly one slot.
  cv_.notify_one();
}

std::shared_ptr<Limiter> NewLimiter(int capacity) { return std::make_shared<Limiter>(capacity); }

// With no limiter, each engine gets its own cap of 4; sharing one limiter caps traces across
// engines.
Engine::Engine(std::shared_ptr<const guard::Guard> guard, permission::Set effective, permission::Set granted,
               permission::Set supported, std::shared_ptr<Limiter> limiter, EgressResolver egress)
    : icmpProbe(detail::icmpProbe),
      tcpProbe(detail::tcpProbe),
      guard_(std::move(guard)),
      effective_(std::move(effective)),
      granted_(std::move(granted)),
      supported_(std::move(supported)),
      sem_(limiter ? std::move(limiter) : NewLimiter(4)),
      egress_(std::move(egress)) {}

TraceResult Engine::Run(const Context& ctx, const Request& req, Time start) const {
  TraceResult r;
  r.ReportID = req.ReportID;
  r.DestKey = req.DestKey;
  r.DestHost = req.DestHost;
  r.Mode = req.Mode;
  r.Port = req.Port;
  r.SubjectKind = req.SubjectKind;
  r.SubjectReason = req.SubjectReason;
  r.FallbackFrom = req.FallbackFrom;
  r.FallbackReason = req.FallbackReason;
  r.TriggerReason = req.TriggerReason;
  r.TriggerStreak = req.TriggerStreak;
  r.FirstFailedAt = req.FirstFailedAt;
  // A non-empty proxy ID selects egress. PathScope and the egress fields are filled before
  // validation, so refusals report them too.
  const bool egress = !req.EgressProxyID.empty();
  r.PathScope = egress ? "wireguard_inner" : "direct";
  if (egress) {
    r.EgressProxyID = req.EgressProxyID;
    r.EgressConfigSerial = req.EgressConfigSerial;
  }

  // An egress trace is only allowed in ICMP mode.
  if ((req.Mode != kModeICMP && req.Mode != kModeTCP) || (egress && req.Mode != kModeICMP)) {
    terminal(r, "failed", "invalid_mode");
    return r;
  }
  if (req.DestHost.empty()) {
    terminal(r, "failed", "invalid_destination");
    return r;
  }
  if (req.Mode == kModeTCP && (req.Port < 1 || req.Port > 65535)) {
    terminal(r, "failed", "invalid_port");
    return r;
  }
  const Duration budget = clampTotalTimeout(req.TotalTimeoutMs);
  // Hops default to 30 and are capped at 64; attempts default to 3 and are capped at 5. For
  // example, 100 and 9 become 64 and 5.
  const int64_t hops = req.MaxHops <= 0 ? 30 : std::min<int64_t>(req.MaxHops, 64);
  const int64_t attempts = req.AttemptsPerHop <= 0 ? 3 : std::min<int64_t>(req.AttemptsPerHop, 5);
  r.MaxHops = hops;
  r.AttemptsPerHop = attempts;

  const std::string perm = req.Mode == kModeICMP ? kPermICMP : kPermTCP;
  // An egress trace needs only the granted permission, because its probe goes through the tunnel
  // function and not through icmpProbe or tcpProbe. A direct trace needs the effective permission.
  // If it is granted but not effective, the reason names which local capability is missing.
  if (egress) {
    if (!granted_.Has(perm)) {
      terminal(r, "unsupported", "permission_denied");
      return r;
    }
  } else if (!effective_.Has(perm)) {
    if (granted_.Has(perm))
      terminal(r, "unsupported", req.Mode == kModeICMP ? "unsupported_platform" : "raw_socket_unavailable");
    else
      terminal(r, "unsupported", "permission_denied");
    return r;
  }

  // The deadline is counted from start and not from now. With the default 300 s budget, a start
  // 301 s in the past has already expired, so the trace stops before resolving anything.
  const Time deadline = start.Add(budget);
  auto leftUntil = [&] { return deadline.Sub(base::time::Now()); };
  if (leftUntil() <= Duration()) {
    terminal(r, "timed_out", "deadline_exceeded");
    return r;
  }
  if (ctx.Done()) {
    terminal(r, "canceled", "canceled");
    return r;
  }

  // The trace's own scope: the caller's, ending at the deadline.
  auto [tctx, cancel] = base::context::WithTimeout(ctx, leftUntil());

  ProbeFunc probe;
  if (egress) {
    // An engine without a resolver treats every egress request as unavailable.
    Result<EgressProbeFunc> f = egress_ ? egress_(tctx, req.EgressProxyID, req.EgressConfigSerial)
                                        : Result<EgressProbeFunc>(ErrEgressNotAvailable());
    if (!f) {
      terminal(r, "failed",
               base::errors::Is(f.error(), ErrEgressGenerationMismatch()) ? "egress_generation_mismatch"
                                                                          : "egress_not_available");
      return r;
    }
    probe = tunnelProber(std::move(*f));
  } else {
    probe = req.Mode == kModeICMP ? icmpProbe : tcpProbe;
  }

  destination dst = resolveDestination(tctx, guard_.get(), req.DestHost);
  if (!dst.status.empty()) {
    terminal(r, dst.status, dst.reason);
    return r;
  }
  // StartedAt is set only once the destination resolves, so every earlier refusal leaves it zero.
  r.DestinationIP = dst.addr.String();
  r.StartedAt = nowUTC();

  // A trace that cannot get a slot keeps its resolved destination and StartedAt but has no hops.
  // The caller's ctx tells a cancellation apart from the trace deadline.
  if (Error e = sem_->Acquire(tctx)) {
    if (ctx.Done())
      terminal(r, "canceled", "canceled");
    else
      terminal(r, "timed_out", "deadline_exceeded");
    return r;
  }
  // Releases the slot on every return path after Acquire succeeded.
  struct release {
    Limiter& l;
    ~release() { l.Release(); }
  } slot{*sem_};

  const Duration perAttempt = perAttemptBudget(req.PerHopTimeoutMs, budget, hops);
  stop why = stop::none;
  Error probeErr;
  for (int64_t ttl = 1; ttl <= hops && why == stop::none; ++ttl) {
    telemetry::TraceHop hop;
    hop.TTL = ttl;
    for (int64_t i = 0; i < attempts; ++i) {
      // The caller's ctx is checked here, not tctx, so a cancellation is recorded separately from
      // the deadline, which the next check catches.
      if (ctx.Done()) {
        why = stop::canceled;
        break;
      }
      const Duration left = leftUntil();
      if (left <= Duration()) {
        why = stop::timedOut;
        break;
      }
      // Each attempt gets the per-attempt budget, or whatever is left of the total if that is
      // less.
      Result<Outcome> o = probe(tctx, dst.addr, req.Port, int(ttl), std::min(left, perAttempt));
      if (!o) {
        why = stop::probeError;
        probeErr = o.error();
        break;
      }
      telemetry::TraceAttempt a;
      // A probe with no valid responder is recorded as a time-out with no address and no RTT.
      if (o->Timeout || !o->Responder.IsValid()) {
        a.Timeout = true;
      } else {
        a.ResponderAddr = o->Responder.String();
        a.RTTMs = o->RTTMs;
      }
      // Reaching the destination does not end the hop early; all attempts at that TTL still run.
      if (o->Reached) {
        r.Reached = true;
        r.ReachedTTL = ttl;
      }
      hop.Attempts.push_back(std::move(a));
    }
    if (why != stop::none) break;  // the hop in progress is dropped
    r.Hops.push_back(std::move(hop));
    if (r.Reached) break;
  }

  // Reaching the destination outranks any stop cause.
  if (r.Reached) {
    r.Status = "succeeded";
  } else if (why == stop::probeError) {
    // Only the error's class reaches the result; its text is discarded.
    if (base::errors::Is(probeErr, ErrModeNotSupported()))
      r.Status = "unsupported", r.Reason = "unsupported_platform";
    else if (base::errors::Is(probeErr, ErrEgressGenerationMismatch()))
      r.Status = "failed", r.Reason = "egress_generation_mismatch";
    else if (base::errors::Is(probeErr, ErrEgressNotAvailable()))
      r.Status = "failed", r.Reason = "egress_not_available";
    else
      r.Status = "failed", r.Reason = "probe_failed";
  } else if (why == stop::canceled) {
    r.Status = "canceled", r.Reason = "canceled";
  } else if (why == stop::timedOut || leftUntil() <= Duration()) {
    r.Status = "timed_out", r.Reason = "deadline_exceeded";
  } else {
    r.Status = "partial";
  }

  if (req.ResolveHopHostnames) {
    ReverseLookup lookup = reverseLookup;
    if (!lookup) {
      lookup = [](const Context& c, const net::Addr& a) { return netio::Resolver().LookupAddr(c, a); };
    }
    // Hostnames are looked up with the caller's context, so a trace that hit its own deadline
    // still gets names.
    resolveHopHostnames(ctx, r, lookup);
  }
  // Overwritten here, so a finished trace's completion time includes the hostname lookups.
  r.CompletedAt = nowUTC();
  return r;
}

}  // namespace quorvin::agent::traceroute
