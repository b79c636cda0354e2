/*
 * Adapts a proxy manager into the traceroute engine's egress resolver. Resolving fetches the
 * pinned proxy's dialer at the requested generation and rejects any type but wireguard. It then
 * returns a probe function that sends each TTL probe through that dialer. classify maps manager
 * failures onto the engine's two egress sentinels. After a failed probe, midSweepReason asks the
 * manager again, so a proxy replaced or removed mid-trace is reported as that sentinel and not as
 * a probe failure.
 */
#include "agent/internal/traceegress/traceegress.h"

#include <fmt/format.h>

namespace quorvin::agent::traceegress {

Error classify(const Error& err) {
  const Error& sentinel = base::errors::Is(err, proxy::ErrGenerationMismatch())
                              ? traceroute::ErrEgressGenerationMismatch()
                              : traceroute::ErrEgressNotAvailable();
  // Both the sentinel and the cause are wrapped, so errors::Is matches either one.
  return base::errors::Make(sentinel.text() + ": " + err.text(), {sentinel, err});
}

Error midSweepReason(const Context& ctx, proxy::Manager* m, const std::string& id, int64_t generation,
                     const Error& err) {
  if (ctx.Done()) return err;
  auto again = m->DialerForGeneration(ctx, id, generation);
  if (!again) return classify(again.error());
  return err;
}

traceroute::EgressResolver Resolver(proxy::Manager* m) {
  return [m](const Context& ctx, const std::string& id, int64_t generation) -> base::Result<traceroute::EgressProbeFunc> {
    auto d = m->DialerForGeneration(ctx, id, generation);
    if (!d) return classify(d.error());
    // The probe function holds a copy of this shared_ptr, which keeps the dialer alive for as long
    // as the trace keeps the function.
    std::shared_ptr<proxy::Dialer> dialer = *d;
    if (dialer->Spec.Type != "wireguard")
      return base::errors::Make(fmt::format("{}: {} cannot carry in-tunnel probes",
                                            traceroute::ErrEgressNotAvailable().text(), dialer->Spec.Type),
                                {traceroute::ErrEgressNotAvailable()});
    return traceroute::EgressProbeFunc(
        [m, id, generation, dialer](const Context& c, const base::net::Addr& dst, int ttl,
                                    base::time::Duration timeout) -> base::Result<traceroute::EgressReply> {
          auto r = dialer->TraceProbe(c, dst, ttl, timeout);
          if (!r) return midSweepReason(c, m, id, generation, r.error());
          traceroute::EgressReply out;
          out.Responder = r->Responder;
          out.Reached = r->Reached;
          out.Timeout = r->Timeout;
          // The integer division truncates before the float division; the test's RTT of 1500
          // microseconds comes out as 1.5.
          out.RTTMs = double(r->RTT.count() / 1000) / 1000.0;
          return out;
        });
  };
}

}  // namespace quorvin::agent::traceegress
