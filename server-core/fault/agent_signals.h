// The fault side of agent-offline alerts: opens, ends and lists the signals the
// agent-connectivity engine decides on (it implements that engine's FaultRecorder). Built from
// the same Deps as the fault Service. Each call runs its own transaction on the writer and
// publishes after commit. Holds no state beyond its Deps; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "server-core/agentconnectivity/engine.h"
#include "server-core/fault/signals.h"

namespace quorvin::servercore::fault {

class AgentSignals : public agentconnectivity::FaultRecorder {
 public:
  explicit AgentSignals(Deps deps) : deps_(std::move(deps)) {}

  Result<std::map<std::string, std::string>> FiringAgentSignals(const Context& ctx) override;
  Result<std::string> OpenAgentSignal(const Context& ctx,
                                      const agentconnectivity::AgentSignalInput& in,
                                      Time now) override;
  Error ResolveAgentSignal(const Context& ctx, std::string_view agent_id, std::string_view reason,
                           Time now) override;

 private:
  Deps deps_;
};

}  // namespace quorvin::servercore::fault
