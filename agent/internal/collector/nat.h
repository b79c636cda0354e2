// The NAT probe collector: for every "nat" monitor it asks a STUN server for the agent's mapped
// (public) address over udp, tcp, tls or dtls, directly or through the monitor's proxy, and over
// UDP runs the RFC 5780 mapping and filtering tests and derives the NAT type. It reports a
// changed mapped address as wan_ip.changed. Runs go through its own probe runner behind the
// process-wide gate; the scheduler calls Collect every second while the session calls
// SetTargets. The guard and the proxy manager must outlive it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/collector/classify_internal.h"
#include "agent/internal/collector/collector.h"
#include "agent/internal/collector/runner_internal.h"
#include "agent/internal/guard/guard.h"
#include "agent/internal/proxy/proxy.h"
#include "base/net/net.h"

namespace quorvin::agent::collector {

// The machine's interface addresses; an error counts as none.
using LocalAddrsFunc = std::function<std::vector<base::net::Addr>()>;
std::vector<base::net::Addr> systemLocalAddrs();

// Behaviour codes of probe.nat.mapping and probe.nat.filtering.
enum NATBehavior { kBehaviorUnknown = 0, kEndpointIndependent = 1, kAddressDependent = 2, kAddressPortDependent = 3 };
// NAT type codes of probe.nat.type.
enum NATType { kNATUnknown = 0, kNATOpen = 1, kFullCone = 2, kRestrictedCone = 3, kPortRestrictedCone = 4, kSymmetric = 5 };

struct NATOptions {
  LocalAddrsFunc localAddrs;  // empty: systemLocalAddrs
  base::time::Clock clock;    // empty: the system's
  std::string rootCAPEM;      // trusted roots for tls and dtls; empty: the system's
  Duration mappingRetryPause = base::time::Millisecond * 400;
};

class NATCollector : public Collector {
 public:
  NATCollector(std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies, std::shared_ptr<ProbeGate> gate,
               NATOptions opts = {});
  std::string Name() const override { return "nat"; }
  collector::Tier Tier() const override { return kTierRegular; }
  base::Result<Result> Collect(const Context& ctx) override;
  void SetTargets(const std::vector<config::ProbeTarget>& targets);
  void SetMinInterval(Duration d) { runner_.SetMinInterval(d); }
  void WaitIdle() { runner_.WaitIdle(); }
  RunOutput runTarget(const Context& ctx, const scheduledProbe& run);

 private:
  struct observation {
    bool seen = false;
    std::string transport, addr;
    Time ts;
    Labels labels;
  };
  void probeNAT(const Context& caller, const Context& runCtx, const config::ProbeTarget& m, Time ts, Result& out,
                observation& obs) const;
  void commitMapped(const std::string& key, int64_t token, const observation& obs, Result& out);

  std::shared_ptr<const guard::Guard> guard_;
  proxy::Manager* proxies_;
  NATOptions opts_;
  probeRunner runner_;
  std::mutex mu_;
  struct mapped {
    int64_t token = 0;
    std::string addr;
  };
  std::map<std::string, mapped> lastMapped_;  // guarded by mu_
};

// The type from the mapped address and the behaviour codes; local holds the machine's and the
// tunnel's addresses.
int classifyNAT(const base::net::Addr& mapped, int mapping, int filtering, const std::vector<base::net::Addr>& local);
// The addresses of a WireGuard proxy's wg_local_addrs text ("10.0.0.2/32, fd00::2").
std::vector<base::net::Addr> tunnelLocalAddrs(std::string_view wgLocalAddrs);
// host:port of a NAT monitor's server: the target as it stands when it has a port, else with the
// monitor's port or the transport's default.
std::string natServer(const config::ProbeTarget& m, const std::string& transport);

}  // namespace quorvin::agent::collector
