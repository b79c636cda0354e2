// The agent's traceroutes and incident scenes as the runtime's roles: a factory of trace
// triggers sharing one process-wide trace limiter, each with its server's engine, and the scene
// collection over the server's dependencies. Safe to call from any thread.
#pragma once

#include <cstdint>

#include "agent/agentrt/runtime_internal.h"

namespace quorvin::agent::agentrt {

// Triggers for every server, their traces limited to maxTraces at once across the process.
triggerFactory traceTriggers(int64_t maxTraces);

// The incident scene, reading the machine's load through one shared reader.
sceneFunc incidentScenes();

}  // namespace quorvin::agent::agentrt
