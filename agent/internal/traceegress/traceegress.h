// The traceroute engine's egress resolver over one server's proxy manager: a trace pinned to a
// WireGuard proxy at one configuration generation probes inside that tunnel, and a proxy that
// is replaced or removed under the trace is reported as such rather than as a probe failure.
// Stateless; safe from any thread (the manager locks itself).
#pragma once

#include "agent/internal/proxy/proxy.h"
#include "agent/internal/traceroute/traceroute.h"

namespace quorvin::agent::traceegress {

using base::Context;
using base::Error;

// The resolver over m, which must outlive every trace that uses it.
traceroute::EgressResolver Resolver(proxy::Manager* m);

// A manager failure as the engine's sentinel: generation mismatch, else egress not available.
Error classify(const Error& err);
// A tunnel probe's error, re-judged: when the proxy is no longer at that generation, classify
// of that failure; else (or when the scope has ended) err unchanged.
Error midSweepReason(const Context& ctx, proxy::Manager* m, const std::string& id, int64_t generation,
                     const Error& err);

}  // namespace quorvin::agent::traceegress
