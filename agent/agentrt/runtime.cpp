/*
 * Builds one server's runtime from its permission views: a proxy manager, an admission tracker,
 * the probe collectors that the effective set allows (taken from a fixed table), the tiered
 * collectors, a scheduler whose results go to sink, the incident-scene dependencies and a trace
 * trigger. sink and appendTrace are the two writers into the shared outbox, and both log data gaps
 * through logAppend. The scheduler callback and the trace sink capture a raw serverRuntime
 * pointer, so the runtime must outlive its scheduler and trigger.
 */
#include "agent/agentrt/runtime_internal.h"

#include <utility>

#include "agent/internal/collector/dns.h"
#include "agent/internal/collector/hostmetrics.h"
#include "agent/internal/collector/http.h"
#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/nat.h"
#include "agent/internal/collector/netinfo.h"
#include "agent/internal/collector/tcp.h"
#include "agent/internal/wireguard/newwireguard.h"
#include "base/log/log.h"

namespace quorvin::agent::agentrt {

namespace {

// One probe collector as the runtime keeps it.
struct probeBuilt {
  std::shared_ptr<collector::Collector> collector;
  targetsFunc setTargets;
  std::function<void(Duration)> setMinInterval;
  std::function<void()> waitIdle;
};

// Each lambda holds the shared_ptr, which keeps the collector alive as long as its setters are
// kept.
template <class T>
probeBuilt probeOf(std::shared_ptr<T> c) {
  return {c, [c](const std::vector<config::ProbeTarget>& t) { c->SetTargets(t); },
          [c](Duration d) { c->SetMinInterval(d); }, [c] { c->WaitIdle(); }};
}

// effective is a reference into the runtime's own views, valid as long as that runtime is.
struct probeEnv {
  std::shared_ptr<const platform::Platform> platform;
  std::shared_ptr<const guard::Guard> guard;
  proxy::Manager* proxies;
  const permission::Set& effective;
  std::shared_ptr<collector::ProbeGate> gate;
};

struct probeRow {
  const char* needs;  // in the effective set
  // Empty while this build has no such collector; its monitors then report nothing.
  std::function<probeBuilt(const probeEnv&)> make;
};

// The probe collectors in their fixed order. Each paces its own probes from its default
// interval (gateway and public ping 10 s, DNS, HTTP and TCP 30 s, NAT 1800 s) until a pushed
// target sets another.
const std::vector<probeRow>& probeRows() {
  // Built once per process and shared by every server's build.
  static const std::vector<probeRow> rows = {
      {"network.gateway.probe",
       [](const probeEnv& e) {
         return probeOf(std::make_shared<collector::GatewayPingCollector>(e.platform, e.guard, e.gate));
       }},
      {"probe.icmp",
       [](const probeEnv& e) {
         return probeOf(
             std::make_shared<collector::PublicPingCollector>(e.platform, e.guard, e.proxies, e.gate));
       }},
      {"probe.dns",
       [](const probeEnv& e) {
         // The platform pointer is copied into the resolver lambda, so the lambda keeps the
         // platform alive.
         auto p = e.platform;
         return probeOf(std::make_shared<collector::DNSCollector>(
             e.guard, e.proxies, e.gate, e.effective,
             collector::DNSOptions{.systemResolvers = [p] { return platform::SystemResolvers(*p); }}));
       }},
      {"probe.http",
       [](const probeEnv& e) {
         // Extended HTTP probing depends on a separate permission, probe.http.extended.
         return probeOf(std::make_shared<collector::HTTPCollector>(e.guard, e.proxies, e.gate,
                                                                   e.effective.Has("probe.http.extended")));
       }},
      {"probe.tcp",
       [](const probeEnv& e) { return probeOf(std::make_shared<collector::TCPCollector>(e.guard, e.proxies, e.gate)); }},
      {"probe.nat",
       [](const probeEnv& e) { return probeOf(std::make_shared<collector::NATCollector>(e.guard, e.proxies, e.gate)); }},
  };
  return rows;
}

}  // namespace

std::unique_ptr<serverRuntime> buildServer(permViews views, wal::Store* outbox, buildArgs args) {
  auto rt = std::make_unique<serverRuntime>();
  rt->cfg = std::move(args.cfg);
  rt->views = std::move(views);
  rt->report = std::move(args.report);
  rt->outbox = outbox;
  rt->limits = args.limits;
  rt->drain = args.uploadInterval;
  // The views are moved into rt first, so v and eff refer to the runtime's own copy and not to the
  // argument.
  const permViews& v = rt->views;
  const permission::Set& eff = v.effective;

  rt->proxies = std::make_unique<proxy::Manager>(*v.guard, wireguard::withWireGuard(proxy::DefaultRegistry()));
  proxy::Manager* pm = rt->proxies.get();
  // Specs are read through pm on every call; rt->proxies owns that manager.
  rt->tracker = std::make_unique<admission::Tracker>(
      eff, v.granted, v.supported, *v.guard, [pm] { return pm->Specs(); }, v.hash,
      rt->limits.MinProbeInterval, args.uploadInterval);

  std::vector<scheduler::SelfScheduled> self;
  probeEnv env{args.platform, v.guard, pm, eff, args.gate};
  // Rows that are not built, or not permitted, are skipped; the table order is kept, so
  // configurables follow that order.
  for (const probeRow& row : probeRows()) {
    if (!row.make || !eff.Has(row.needs)) continue;
    probeBuilt p = row.make(env);
    p.setMinInterval(rt->limits.MinProbeInterval);
    rt->configurables.push_back(p.setTargets);
    self.push_back({p.collector, p.waitIdle});
  }

  std::vector<std::shared_ptr<collector::Collector>> tiered;
  if (eff.Has("network.interface.status.read")) {
    // Gateway reporting is on when address read or gateway probe is effective; for example status
    // plus network.gateway.probe gives addr false and gateway true.
    const bool addr = eff.Has("network.interface.address.read");
    tiered.push_back(std::make_shared<collector::InterfaceCollector>(
        args.platform, addr, addr || eff.Has("network.gateway.probe"), eff.Has("network.wifi.status.read"),
        eff.Has("network.wifi.ssid.read")));
  }
  if (eff.Has("network.neighbor.read"))
    tiered.push_back(
        std::make_shared<collector::ARPCollector>(args.platform, eff.Has("network.neighbor.hostname.read")));
  // ForPermissions yields nothing when no host metric is permitted, and then no host collector is
  // added.
  if (auto host = collector::HostMetricsCollector::ForPermissions(eff)) tiered.push_back(std::move(host));

  serverRuntime* self_rt = rt.get();
  rt->sched = std::make_unique<scheduler::Scheduler>(
      std::move(tiered), std::move(self), [self_rt](collector::Result r) { sink(*self_rt, std::move(r)); });

  rt->scene.Platform = args.platform;
  rt->scene.Guard = v.guard;
  rt->scene.Effective = eff;
  rt->scene.Granted = v.granted;
  rt->scene.Supported = v.supported;
  // AgentID is left empty here; the worker fills it for each session.
  rt->scene.Identity = {"", args.hostname, kPlatform, kAgentVersion};
  rt->collectScene = std::move(args.collectScene);

  traceTriggerArgs ta{rt->cfg.Name, eff, v.granted, v.supported, v.guard, pm,
                      [self_rt](const telemetry::TraceResult& tr) { appendTrace(*self_rt, tr); }};
  // A factory may return null; in either case noTrigger keeps trigger non-null, because sink calls
  // it without checking.
  if (args.makeTrigger) rt->trigger = args.makeTrigger(ta);
  if (!rt->trigger) rt->trigger = std::make_shared<noTrigger>();
  std::shared_ptr<traceTrigger> trig = rt->trigger;
  // The trigger is appended last, after the probe collectors.
  rt->configurables.push_back([trig](const std::vector<config::ProbeTarget>& t) { trig->SetTargets(t); });
  return rt;
}

namespace {

// Append returns how many of the oldest rows it dropped: an error is logged with failLine as
// prefix, a positive count is logged as a data gap, and zero is silent.
void logAppend(const serverRuntime& rt, const Result<int64_t>& dropped, const std::string& failLine) {
  if (!dropped) {
    base::log::Print(failLine + dropped.error().text());
    return;
  }
  if (*dropped > 0)
    base::log::Printf("[{}] WAL over capacity: dropped {} oldest samples (data gap)", rt.cfg.Name, *dropped);
}

}  // namespace

void sink(serverRuntime& rt, collector::Result r) {
  // Blocks are recorded before the OK calls, so a monitor that was both blocked and measured in
  // one result ends active.
  for (const auto& b : r.Blocked) rt.tracker->RuntimeBlocked(b.MonitorID, b.ConfigSerial, b.Matched, b.Reason);
  // Metrics without a MonitorID, such as machine metrics, are not reported to the tracker.
  for (const auto& m : r.Metrics)
    if (!m.MonitorID.empty()) rt.tracker->RuntimeOK(m.MonitorID, m.ConfigSerial);
  // The trigger sees the metrics before they are moved into the record.
  rt.trigger->Observe(r.Metrics);
  wal::Records rec;
  rec.Metrics = std::move(r.Metrics);
  rec.Events = std::move(r.Events);
  rec.Inventory = std::move(r.Inventory);
  if (r.InterfaceSnapshot) rec.Snapshots.push_back(std::move(*r.InterfaceSnapshot));
  logAppend(rt, rt.outbox->Append(rt.cfg.Name, std::move(rec)), "[" + rt.cfg.Name + "] wal append: ");
}

void appendTrace(serverRuntime& rt, const telemetry::TraceResult& tr) {
  wal::Records rec;
  rec.TraceResults.push_back(tr);
  logAppend(rt, rt.outbox->Append(rt.cfg.Name, std::move(rec)),
            "[" + rt.cfg.Name + "] wal append trace " + tr.ReportID + ": ");
}

}  // namespace quorvin::agent::agentrt
