// The ICMP probe collectors: GatewayPingCollector pings the default gateway (of one interface or
// the machine) for every "gateway" monitor, PublicPingCollector the configured host of every
// "icmp" monitor, directly or through a pinned WireGuard proxy. Each runs its monitors through
// its own probe runner behind the process-wide gate; the scheduler calls Collect every second
// while the session's task calls SetTargets. The platform, guard and manager must outlive them.
#pragma once

#include <memory>
#include <vector>

#include "agent/internal/collector/collector.h"
#include "agent/internal/collector/icmp_internal.h"
#include "agent/internal/collector/runner_internal.h"
#include "agent/internal/guard/guard.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/proxy/proxy.h"

namespace quorvin::agent::collector {

class GatewayPingCollector : public Collector {
 public:
  GatewayPingCollector(std::shared_ptr<const platform::Platform> p, std::shared_ptr<const guard::Guard> g,
                       std::shared_ptr<ProbeGate> gate, pingTime t = {});
  std::string Name() const override { return "gateway_ping"; }
  collector::Tier Tier() const override { return kTierBase; }
  base::Result<Result> Collect(const Context& ctx) override;
  void SetTargets(const std::vector<config::ProbeTarget>& targets);
  void SetMinInterval(Duration d) { runner_.SetMinInterval(d); }
  void WaitIdle() { runner_.WaitIdle(); }

  RunOutput runTarget(const Context& ctx, const scheduledProbe& run);

 private:
  std::shared_ptr<const platform::Platform> p_;
  std::shared_ptr<const guard::Guard> guard_;
  pingTime t_;
  probeRunner runner_;
};

class PublicPingCollector : public Collector {
 public:
  PublicPingCollector(std::shared_ptr<const platform::Platform> p, std::shared_ptr<const guard::Guard> g,
                      proxy::Manager* proxies, std::shared_ptr<ProbeGate> gate, pingTime t = {});
  std::string Name() const override { return "public_ping"; }
  collector::Tier Tier() const override { return kTierBase; }
  base::Result<Result> Collect(const Context& ctx) override;
  void SetTargets(const std::vector<config::ProbeTarget>& targets);
  void SetMinInterval(Duration d) { runner_.SetMinInterval(d); }
  void WaitIdle() { runner_.WaitIdle(); }

  RunOutput runTarget(const Context& ctx, const scheduledProbe& run);

 private:
  struct vetted {
    std::string addr;
    std::optional<BlockedProbe> blocked;
    base::Error err;
  };
  vetted vet(const Context& ctx, const config::ProbeTarget& m) const;

  std::shared_ptr<const platform::Platform> p_;
  std::shared_ptr<const guard::Guard> guard_;
  proxy::Manager* proxies_;
  pingTime t_;
  probeRunner runner_;
};

}  // namespace quorvin::agent::collector
