// The fault service's side of agent-offline alerts: opens, ends and lists the signals the
// agent-connectivity engine decides on. Each call runs its own transaction on the writer and
// publishes after commit. Holds no state beyond the service it wraps; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "server-core/agentconnectivity/engine.h"
#include "server-core/fault/signals.h"

namespace quorvin::servercore::fault {

class AgentSignals : public agentconnectivity::FaultRecorder {
 public:
  // svc must have a database; it is not owned.
  explicit AgentSignals(Service* svc) : svc_(svc) {}

  Result<std::map<std::string, std::string>> FiringAgentSignals(const Context& ctx) override;
  Result<std::string> OpenAgentSignal(const Context& ctx,
                                      const agentconnectivity::AgentSignalInput& in,
                                      Time now) override;
  Error ResolveAgentSignal(const Context& ctx, std::string_view agent_id, std::string_view reason,
                           Time now) override;

 private:
  Service* svc_;
};

}  // namespace quorvin::servercore::fault
