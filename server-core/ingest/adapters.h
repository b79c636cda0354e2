// The server's own services in ingest's roles: the fault service as the Evaluator and the
// baseline service as the Baseliner, the incident operations as the Tracer. Each only forwards to the service it wraps, which must
// outlive it; as thread-safe as that service.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/baseline/service.h"
#include "server-core/fault/signals.h"
#include "server-core/incidentops/service.h"
#include "server-core/ingest/ingest.h"

namespace quorvin::servercore::ingest {

class FaultEvaluator final : public Evaluator {
 public:
  explicit FaultEvaluator(fault::Service& svc) : svc_(svc) {}
  Result<fault::Outcome> EvaluateAgentTx(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                                         std::string_view site_id,
                                         const std::vector<fault::Round>& rounds) override {
    return svc_.EvaluateAgentTx(ctx, tx, agent_id, site_id, rounds);
  }
  Result<fault::Outcome> EvaluateHostTx(
      const Context& ctx, store::Tx& tx, std::string_view agent_id, std::string_view site_id,
      const std::vector<fault::HostRound>& rounds,
      const std::map<std::string, fault::HostMountView>& mounts) override {
    return svc_.EvaluateHostTx(ctx, tx, agent_id, site_id, rounds, mounts);
  }
  void PublishOutcome(const Context& ctx, const fault::Outcome* outcome) override {
    svc_.PublishOutcome(ctx, outcome);
  }

 private:
  // Held by reference, so the adapter cannot be copy-assigned and never owns or frees the service.
  fault::Service& svc_;
};

class BaselineBands final : public Baseliner {
 public:
  explicit BaselineBands(baseline::Service& svc) : svc_(svc) {}
  // The service's result is returned as is, an error included, with no filtering of the requested
  // keys.
  Result<std::map<baseline::BandKey, baseline::Band>> Bands(
      const Context& ctx, std::string_view agent_id,
      const std::map<baseline::BandKey, int64_t>& requests) override {
    return svc_.Bands(ctx, agent_id, requests);
  }

 private:
  baseline::Service& svc_;
};

class IncidentTracer final : public Tracer {
 public:
  explicit IncidentTracer(incidentops::Service& svc) : svc_(svc) {}
  Result<TraceOutcome> IngestTracesTx(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                                      std::string_view site_id,
                                      const std::vector<protocol::telemetry::TraceResult>& traces) override {
    // The incident service may report no outcome at all, as an empty optional, besides an error.
    Result<std::optional<incidentops::TraceOutcome>> o = svc_.IngestTracesTx(ctx, tx, agent_id, site_id, traces);
    // The service's error is passed back unchanged.
    if (!o) return o.error();
    // No outcome becomes an empty TraceOutcome, so a success always carries a value and
    // PublishTraceOutcome later skips it because Touched is empty.
    if (!o->has_value()) return TraceOutcome{};
    // Both lists are moved out of the service's result, a local that ends here, so they are not
    // copied.
    return TraceOutcome{.Touched = std::move((*o)->Touched), .Attributed = std::move((*o)->Attributed)};
  }
  void PublishTraceOutcome(const Context& ctx, const TraceOutcome* outcome) override {
    // Nothing is published without an outcome or with empty Touched, even when Attributed holds
    // entries.
    if (!outcome || outcome->Touched.empty()) return;
    // Both lists are copied into the service's own type, since outcome is const and stays the
    // caller's.
    incidentops::TraceOutcome o{.Touched = outcome->Touched, .Attributed = outcome->Attributed};
    svc_.PublishTraceOutcome(ctx, &o);
  }

 private:
  incidentops::Service& svc_;
};

}  // namespace quorvin::servercore::ingest
