// The server's own services in ingest's roles: the fault service as the Evaluator and the
// baseline service as the Baseliner. Each only forwards to the service it wraps, which must
// outlive it; as thread-safe as that service.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/baseline/service.h"
#include "server-core/fault/signals.h"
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
  fault::Service& svc_;
};

class BaselineBands final : public Baseliner {
 public:
  explicit BaselineBands(baseline::Service& svc) : svc_(svc) {}
  Result<std::map<baseline::BandKey, baseline::Band>> Bands(
      const Context& ctx, std::string_view agent_id,
      const std::map<baseline::BandKey, int64_t>& requests) override {
    return svc_.Bands(ctx, agent_id, requests);
  }

 private:
  baseline::Service& svc_;
};

}  // namespace quorvin::servercore::ingest
