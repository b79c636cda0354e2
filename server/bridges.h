// The event bus's ties to the rest of the running server: the eight bridges that turn bus topics
// into console events on the event broker, and the incident-operations handlers. Each is a bus
// handler, so it runs in the publisher's thread after its commit, and only hands work on without
// waiting (the broker never blocks). Subscribed once at start, in the order given.
#pragma once

#include <functional>
#include <string>

#include "base/context/context.h"
#include "server-core/eventbus/bus.h"
#include "server-core/sse/broker.h"
#include "server-core/store/db.h"

namespace quorvin::server {

// Console event names.
inline constexpr char kEventIssues[] = "issues";
inline constexpr char kEventAgentStatus[] = "agent.status.changed";
inline constexpr char kEventTargetStatus[] = "target.status.changed";
inline constexpr char kEventIncident[] = "incident.changed";

// Subscribes the broker's bridges on the bus, in their fixed order.
void subscribeBridges(servercore::eventbus::Bus& bus, servercore::sse::Broker& broker);

// What incident operations does on bus events; an empty operation is not subscribed.
struct IncidentOpsHandlers {
  std::function<base::Error(const base::Context&, const servercore::eventbus::IncidentEvent&)> OnIncidentOpened;
  std::function<base::Error(const base::Context&, const servercore::eventbus::SignalEvent&)> OnSignalConfirmed;
};

// Subscribes the incident-operations handlers (incident.opened, fault.confirmed, fault.resolved),
// each running under ctx (the workers' scope) and logging its failure. fault.resolved deactivates
// the signal's trace-report references on the writer.
void wireIncidentOps(servercore::eventbus::Bus& bus, servercore::store::DB& db, const base::Context& ctx,
                     IncidentOpsHandlers ops);

}  // namespace quorvin::server
