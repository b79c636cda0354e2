/*
 * Provides the runtime's trace triggers and incident scene collectors. Each trigger pairs a
 * traceroute::Engine with a tracetrigger::Tracker that runs its traces through that engine. Every
 * trigger from one factory shares that factory's limiter. The scene function copies the runtime's
 * dependencies into scene::Deps and reuses one SystemLoad reader across calls.
 */
#include "agent/agentrt/trace_internal.h"

#include "agent/internal/scene/scene.h"
#include "agent/internal/traceegress/traceegress.h"
#include "agent/internal/traceroute/traceroute.h"
#include "agent/internal/tracetrigger/tracetrigger.h"

namespace quorvin::agent::agentrt {

namespace {

class trigger : public traceTrigger {
 public:
  // With proxies present, the engine resolves egress through them and the tracker looks up their
  // specs; otherwise both get default-constructed values. engine_ is declared before tracker_, so
  // it is already built when the tracker's run callback captures its own reference to it.
  trigger(const traceTriggerArgs& a, std::shared_ptr<traceroute::Limiter> limiter)
      : engine_(std::make_shared<traceroute::Engine>(
            a.guard, a.effective, a.granted, a.supported, std::move(limiter),
            a.proxies ? traceegress::Resolver(a.proxies) : traceroute::EgressResolver())),
        tracker_(
            a.name, a.effective, a.granted, a.supported,
            a.proxies ? tracetrigger::ProxyLookup([p = a.proxies] { return p->Specs(); }) : tracetrigger::ProxyLookup(),
            [e = engine_](const Context& ctx, const traceroute::Request& r, base::time::Time start) {
              return e->Run(ctx, r, start);
            },
            a.sink) {}

  // Each interface call forwards unchanged to the tracker.
  void Start(const Context& ctx) override { tracker_.Start(ctx); }
  void Wait() override { tracker_.Wait(); }
  void SetTargets(const std::vector<config::ProbeTarget>& t) override { tracker_.SetTargets(t); }
  void ApplyDiagPolicy(const config::DiagPolicy& p) override { tracker_.ApplyDiagPolicy(p); }
  void Observe(const std::vector<telemetry::Metric>& m) override { tracker_.Observe(m); }

 private:
  std::shared_ptr<traceroute::Engine> engine_;
  tracetrigger::Tracker tracker_;
};

}  // namespace

triggerFactory traceTriggers(int64_t maxTraces) {
  // A maxTraces below 1 falls back to a limit of 4 concurrent traces.
  auto limiter = traceroute::NewLimiter(maxTraces < 1 ? 4 : int(maxTraces));
  return [limiter](const traceTriggerArgs& a) -> std::shared_ptr<traceTrigger> {
    return std::make_shared<trigger>(a, limiter);
  };
}

sceneFunc incidentScenes() {
  // Created once per incidentScenes call, so every scene collected through the returned function
  // reads load through the same reader.
  auto load = std::make_shared<scene::SystemLoad>();
  return [load](const Context& ctx, const config::IncidentSnapshotRequest& req, const sceneDeps& d) {
    scene::Deps sd;
    sd.Platform = d.Platform;
    sd.Guard = d.Guard;
    sd.Effective = d.Effective;
    sd.Granted = d.Granted;
    sd.Supported = d.Supported;
    sd.Identity = {d.Identity.AgentID, d.Identity.Hostname, d.Identity.OS, d.Identity.Version};
    sd.Load = load;
    return scene::Collect(ctx, req, sd);
  };
}

}  // namespace quorvin::agent::agentrt
