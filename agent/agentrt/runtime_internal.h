// One server's runtime: the objects that measure and report for it (proxy manager, admission
// tracker, collectors under their scheduler, trace trigger, incident-scene dependencies), built
// once per run by buildServer from the server's permission views, and the server's telemetry
// sink that takes every collector result and finished trace report into the shared outbox.
// Written during start-up only; afterwards the sink runs in the scheduler's threads and the
// trace trigger's, the rest in the server's worker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agentrt/config.h"
#include "agent/agentrt/views_internal.h"
#include "agent/internal/admission/admission.h"
#include "agent/internal/collector/collector.h"
#include "agent/internal/collector/gate.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/proxy/proxy.h"
#include "agent/internal/scheduler/scheduler.h"
#include "agent/internal/wal/store.h"
#include "protocol/config/config.h"
#include "protocol/permission/policy.h"
#include "protocol/telemetry/records.h"
#include "protocol/telemetry/snapshot.h"
#include "protocol/telemetry/trace.h"

namespace quorvin::agent::agentrt {

namespace config = protocol::config;
namespace telemetry = protocol::telemetry;

// Receives the runnable probe targets of every applied desired state.
using targetsFunc = std::function<void(const std::vector<config::ProbeTarget>&)>;

// The trace trigger of one server, as the runtime drives it: started with the scheduler, waited
// for before the outbox closes, fed every result's metrics by the sink, and configured by pushes.
class traceTrigger {
 public:
  virtual ~traceTrigger() = default;
  virtual void Start(const Context& ctx) = 0;
  // No trace starts afterwards; returns once running ones have reached the sink.
  virtual void Wait() = 0;
  virtual void SetTargets(const std::vector<config::ProbeTarget>& targets) = 0;
  virtual void ApplyDiagPolicy(const config::DiagPolicy& policy) = 0;
  virtual void Observe(const std::vector<telemetry::Metric>& metrics) = 0;
};

// The trigger of a build without traceroutes: it watches nothing and starts nothing.
class noTrigger : public traceTrigger {
 public:
  void Start(const Context&) override {}
  void Wait() override {}
  void SetTargets(const std::vector<config::ProbeTarget>&) override {}
  void ApplyDiagPolicy(const config::DiagPolicy&) override {}
  void Observe(const std::vector<telemetry::Metric>&) override {}
};

// What a trace trigger is made from.
struct traceTriggerArgs {
  std::string name;
  permission::Set effective, granted, supported;
  std::shared_ptr<const guard::Guard> guard;
  proxy::Manager* proxies = nullptr;  // outlives the trigger
  std::function<void(const telemetry::TraceResult&)> sink;
};
// Makes a server's trigger (engine and process-wide trace limiter inside); empty: noTrigger.
using triggerFactory = std::function<std::shared_ptr<traceTrigger>(const traceTriggerArgs&)>;

// The first server's receiver of pushed game configurations (when game sensing runs).
class gameApplier {
 public:
  virtual ~gameApplier() = default;
  virtual void ApplyGameConfig(const config::GameConfig& cfg) = 0;
};

// The incident scene's view of one server.
struct sceneIdentity {
  std::string AgentID;  // filled by the worker for each session
  std::string Hostname;
  std::string OS;
  std::string Version;
};
struct sceneDeps {
  std::shared_ptr<const platform::Platform> Platform;
  std::shared_ptr<const guard::Guard> Guard;
  permission::Set Effective, Granted, Supported;
  sceneIdentity Identity;
};

// Collects the incident scene for one request with the server's dependencies (AgentID filled).
using sceneFunc = std::function<telemetry::IncidentSnapshot(const Context&, const config::IncidentSnapshotRequest&,
                                                             const sceneDeps&)>;

struct serverRuntime {
  ServerConfig cfg;
  permViews views;
  permission::PermissionReport report;
  wal::Store* outbox = nullptr;  // process-wide, closed only after every user has stopped
  std::unique_ptr<proxy::Manager> proxies;
  std::unique_ptr<admission::Tracker> tracker;
  std::unique_ptr<scheduler::Scheduler> sched;
  std::vector<targetsFunc> configurables;  // probe collectors in table order, then the trigger
  std::shared_ptr<traceTrigger> trigger;
  sceneDeps scene;
  sceneFunc collectScene;  // empty: incident-scene requests are not answered
  std::shared_ptr<agentrt::gameApplier> game;  // first server only, when game sensing runs
  agentrt::Limits limits;
  Duration drain;  // the upload interval
};

struct buildArgs {
  ServerConfig cfg;
  permission::PermissionReport report;
  std::shared_ptr<const platform::Platform> platform;
  agentrt::Limits limits;
  Duration uploadInterval;
  triggerFactory makeTrigger;
  sceneFunc collectScene;
  std::shared_ptr<collector::ProbeGate> gate;
  std::string hostname;
};

// Builds the server's runtime; nothing runs until the scheduler and trigger are started.
std::unique_ptr<serverRuntime> buildServer(permViews views, wal::Store* outbox, buildArgs args);

// Takes one non-empty collector result: blocked probes to the tracker, then the monitors that
// measured again, the metrics to the trace trigger, and everything into the outbox.
void sink(serverRuntime& rt, collector::Result r);
// Takes one finished trace report into the outbox.
void appendTrace(serverRuntime& rt, const telemetry::TraceResult& tr);

}  // namespace quorvin::agent::agentrt
