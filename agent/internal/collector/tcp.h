// The TCP probe collector: for every "tcp" monitor it resolves the host (unless the egress proxy
// does), opens one connection directly or through the monitor's proxy, optionally completes a
// TLS handshake, closes it, and reports success, the error class and the time of each phase.
// Runs go through its own probe runner behind the process-wide gate; the scheduler calls Collect
// every second while the session calls SetTargets. The guard and the manager must outlive it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/collector/collector.h"
#include "agent/internal/collector/runner_internal.h"
#include "agent/internal/guard/guard.h"
#include "agent/internal/proxy/proxy.h"

namespace quorvin::agent::collector {

class TCPCollector : public Collector {
 public:
  // rootCAPEM: trusted roots for the handshake; empty means the system's.
  TCPCollector(std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies, std::shared_ptr<ProbeGate> gate,
               std::string rootCAPEM = "", base::time::Clock clock = {});
  std::string Name() const override { return "tcp"; }
  collector::Tier Tier() const override { return kTierRegular; }
  base::Result<Result> Collect(const Context& ctx) override;
  void SetTargets(const std::vector<config::ProbeTarget>& targets);
  void SetMinInterval(Duration d) { runner_.SetMinInterval(d); }
  void WaitIdle() { runner_.WaitIdle(); }
  RunOutput runTarget(const Context& ctx, const scheduledProbe& run);

 private:
  void probe(const Context& caller, const config::ProbeTarget& m, Time ts, Result& out) const;

  std::shared_ptr<const guard::Guard> guard_;
  proxy::Manager* proxies_;
  std::string rootCA_;
  base::time::Clock clock_;
  probeRunner runner_;
};

}  // namespace quorvin::agent::collector
