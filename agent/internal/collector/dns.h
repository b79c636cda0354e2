// The DNS probe collector: for every "dns" monitor it asks one resolver for one record type of
// one name, over UDP, TCP, DNS over TLS or DNS over HTTPS, directly or through the monitor's
// proxy, or asks the system's resolver when the monitor names none, and reports success, the
// error class and the resolution time. Runs go through its own probe runner behind the
// process-wide gate; the scheduler calls Collect every second while the session calls
// SetTargets. The platform, guard and manager must outlive it.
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
#include "agent/internal/dnsmsg/dnsmsg.h"
#include "agent/internal/guard/guard.h"
#include "agent/internal/httpclient/client.h"
#include "agent/internal/netio/resolver.h"
#include "agent/internal/proxy/proxy.h"
#include "protocol/permission/permission.h"

namespace quorvin::agent::collector {

// Dials "tcp" or "udp" to host:port for one exchange.
using dnsDialFunc = std::function<base::Result<std::unique_ptr<netio::Stream>>(
    const Context&, std::string_view network, std::string_view address)>;

// What one exchange found.
struct dnsOutcome {
  bool ok = false;
  int code = 0;
  std::string detail;
  std::string url;  // DoH: the URL asked
  base::Error err;  // a dial or request failure, for the proxy and refusal checks
};

struct DNSOptions {
  std::function<std::vector<std::string>()> systemResolvers;  // empty: none known
  std::string rootCAPEM;  // trusted roots for DoT and DoH; empty: the system's
  base::time::Clock clock;
};

class DNSCollector : public Collector {
 public:
  DNSCollector(std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies, std::shared_ptr<ProbeGate> gate,
               protocol::permission::Set effective, DNSOptions opts = {});
  std::string Name() const override { return "dns"; }
  collector::Tier Tier() const override { return kTierRegular; }
  base::Result<Result> Collect(const Context& ctx) override;
  void SetTargets(const std::vector<config::ProbeTarget>& targets);
  void SetMinInterval(Duration d) { runner_.SetMinInterval(d); }
  void WaitIdle() { runner_.WaitIdle(); }
  RunOutput runTarget(const Context& ctx, const scheduledProbe& run);

 private:
  void probe(const Context& caller, const config::ProbeTarget& m, Time ts, Result& out);
  Labels resolverLabels(const config::ProbeTarget& m, const std::string& url);
  std::string systemResolverAddr();
  // The DoH client for the monitor's proxy (none: the direct one), one per proxy generation, so
  // that later runs reuse its connections.
  std::shared_ptr<httpclient::Client> dohClientFor(const std::shared_ptr<proxy::Dialer>& d);
  std::shared_ptr<httpclient::Client> newDoHClient(const std::shared_ptr<proxy::Dialer>& d) const;

  std::shared_ptr<const guard::Guard> guard_;
  proxy::Manager* proxies_;
  protocol::permission::Set effective_;
  DNSOptions opts_;
  netio::Resolver resolver_;
  probeRunner runner_;
  std::mutex mu_;
  std::vector<std::string> sysResolvers_;  // guarded by mu_
  Time sysResolversAt_;                     // guarded by mu_
  std::shared_ptr<httpclient::Client> httpClient_;  // guarded by mu_; made on first use
  std::map<std::string, std::shared_ptr<httpclient::Client>> dohClients_;  // guarded by mu_
};

// The query: a random ID, recursion desired, one question. Class 9 on an unencodable name.
base::Result<std::pair<dnsmsg::Message, std::string>> buildDNSQuery(std::string_view name, std::string_view type);
// Success, or the class and detail of a decoded answer.
dnsOutcome dnsResult(const dnsmsg::Message& resp, std::string_view type);
// The answer belongs to the query: same ID and the same question.
bool dnsMatches(const dnsmsg::Message& query, const dnsmsg::Message& resp);
// Dials through a proxy that leaves resolution to the agent: names are checked and resolved by
// the guard, literals checked, and the vetted addresses dialled through the proxy in order.
dnsDialFunc proxyDialFunc(const guard::Guard& g, std::shared_ptr<proxy::Dialer> d);
// The DoH URL of a resolver server and port.
std::string dohURL(std::string_view server, int64_t port);

}  // namespace quorvin::agent::collector
