// The parts of Run that tests drive one by one: the process-wide tasks (self metrics, game
// drain), the game configuration applier, the once-per-process blocked-sensor notice, and the
// seams through which a test replaces the platform, the machine probes and the worker.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agentrt/runtime_internal.h"
#include "agent/agentrt/views_internal.h"
#include "agent/internal/collector/gate.h"
#include "agent/internal/gamesense/supervisor.h"
#include "agent/internal/identity/identity.h"
#include "agent/internal/wal/store.h"

namespace quorvin::agent::agentrt {

using base::time::Time;

// One server's worker: enrol or resume, then keep a session until ctx ends.
using workerFunc =
    std::function<Error(const Context&, serverRuntime&, const identity::Credential&, const runEnv&)>;

struct runSeams {
  std::shared_ptr<const platform::Platform> platform;  // empty: the Linux platform
  machineProbes probes;
  workerFunc worker;  // empty: runServer
  triggerFactory makeTrigger;  // empty: no traceroutes
  sceneFunc collectScene;      // empty: no incident scenes
  base::time::Clock now;
  Duration selfMetricsPeriod = base::time::Second * 30;
};

Error runWith(const Context& ctx, const Config& cfg, runSeams seams);

// True the first time this process asks for a path and reason.
bool blockedSensorUnreported(const std::string& path, const std::string& reason);

telemetry::Event probeOverloadEvent(Time t, int64_t abandoned, Duration window, int64_t limit);

// The agent's own metrics for every server, and the probe-overload notice every 300 s.
class selfMetrics {
 public:
  selfMetrics(std::vector<std::string> servers, wal::Store* outbox, std::shared_ptr<collector::ProbeGate> gate,
              int64_t limit, Time start, base::time::Clock now);
  void round();

  static constexpr Duration kOverloadWindow = base::time::Second * 300;

 private:
  const std::vector<std::string> servers_;
  wal::Store* const outbox_;
  const std::shared_ptr<collector::ProbeGate> gate_;
  const int64_t limit_;
  const Time start_;
  const base::time::Clock now_;
  Time lastCheck_;
};

// The game records that the recorder gathered, into the first server's outbox; given back to
// the recorder when the append fails.
void drainGame(gamesense::Supervisor& sup, const std::function<Result<int64_t>(wal::Records)>& append);

class gameConfigApplier : public gameApplier {
 public:
  gameConfigApplier(gamesense::Supervisor* sensor, bool gpu) : sensor_(sensor), gpu_(gpu) {}
  void ApplyGameConfig(const config::GameConfig& cfg) override;
  // The sensor configuration a pushed game configuration gives.
  static protocol::gamesense::Config sensorConfig(const config::GameConfig& cfg, bool gpu);

 private:
  gamesense::Supervisor* const sensor_;
  const bool gpu_;
};

}  // namespace quorvin::agent::agentrt
