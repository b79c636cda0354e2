// The HTTP probe collector: for every "http" monitor it sends one request to the monitor's URL,
// directly or through its proxy, follows redirects within the monitor's limit (each redirect
// vetted by the guard), and reports the status, the time to the response, whether the status and
// the optional keyword check passed, and the error class. Monitors that agree on ignore_tls,
// max_redirects and proxy generation share a client and its idle connections. The guard and the
// manager must outlive it; Collect and SetTargets may run on different threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/collector/collector.h"
#include "agent/internal/collector/runner_internal.h"
#include "agent/internal/guard/guard.h"
#include "agent/internal/httpclient/client.h"
#include "agent/internal/proxy/proxy.h"

namespace quorvin::agent::collector {

class HTTPCollector : public Collector {
 public:
  HTTPCollector(std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies, std::shared_ptr<ProbeGate> gate,
                bool allowExtended, std::string rootCAPEM = "", base::time::Clock clock = {});
  std::string Name() const override { return "http"; }
  collector::Tier Tier() const override { return kTierRegular; }
  base::Result<Result> Collect(const Context& ctx) override;
  void SetTargets(const std::vector<config::ProbeTarget>& targets);
  void SetMinInterval(Duration d) { runner_.SetMinInterval(d); }
  void WaitIdle() { runner_.WaitIdle(); }
  RunOutput runTarget(const Context& ctx, const scheduledProbe& run);

 private:
  void probe(const Context& caller, const config::ProbeTarget& m, Time ts, Result& out);
  std::shared_ptr<httpclient::Client> clientFor(const config::ProbeTarget& m, const std::shared_ptr<proxy::Dialer>& d);

  std::shared_ptr<const guard::Guard> guard_;
  proxy::Manager* proxies_;
  bool allowExtended_;
  std::string rootCA_;
  base::time::Clock clock_;
  probeRunner runner_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<httpclient::Client>> clients_;  // guarded by mu_
};

// How much of a response body a run reads past what it needs, so that its connection can be
// reused; a longer body costs its connection instead.
inline constexpr size_t kDrainBytes = 64 * 1024;
// Reads and drops the rest of a body, up to kDrainBytes or the end.
void discardBody(const Context& ctx, httpclient::Body& body);

bool statusAccepted(int status, std::string_view accepted);
bool httpParamsNeedExtended(const config::ProbeParams& p);
// A redirect's target, vetted before it is followed.
base::Error classifyRedirect(const base::net::URL& next, const guard::Guard& g, const proxy::Dialer* d);

}  // namespace quorvin::agent::collector
