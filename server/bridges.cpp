/*
 * Turns event-bus messages into per-site console events on the broker, and wires
 * incident-operation callbacks and a trace-reference cleanup onto the same bus. Each handler
 * any_casts the message payload to the type its topic carries and drops any other type. It then
 * notifies only the payload's site ID, so subscribers of other sites see nothing. The bus runs
 * handlers in subscription order, as the tests check, so the order of the Subscribe calls fixes
 * the order of console events. Calling wireIncidentOps after subscribeBridges makes its handlers
 * run after the bridges.
 */
#include "server/bridges.h"

#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"

namespace quorvin::server {

namespace bus = servercore::eventbus;
namespace sse = servercore::sse;
using base::Result;

namespace {

// Body of agent.status.changed, e.g. {"site_id":"site_default"}.
struct siteData {
  std::string SiteID;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("site_id", &siteData::SiteID));
  }
};

// Body of target.status.changed; an empty TargetIDs still encodes as "target_ids":[].
struct targetData {
  std::string SiteID;
  std::vector<std::string> TargetIDs;  // [] when the change names none
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("site_id", &targetData::SiteID), Field("target_ids", &targetData::TargetIDs));
  }
};

struct incidentData {
  std::string IncidentID;
  std::string SiteID;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("incident_id", &incidentData::IncidentID), Field("site_id", &incidentData::SiteID));
  }
};

// Marshals v to JSON text; when marshalling fails the event is still sent, with an empty body.
template <class T>
std::string encode(const T& v) {
  Result<std::string> s = base::json::Marshal(v);
  return s ? *s : std::string();
}

void agentStatus(sse::Broker& b, const std::string& site) {
  b.Notify(site, sse::Event(kEventAgentStatus, encode(siteData{site})));
}

void targetStatus(sse::Broker& b, const std::string& site, const std::vector<std::string>& ids) {
  b.Notify(site, sse::Event(kEventTargetStatus, encode(targetData{site, ids})));
}

}  // namespace

void subscribeBridges(bus::Bus& bus, sse::Broker& broker) {
  // Every handler keeps only this pointer, so the broker must outlive every Publish on the bus.
  sse::Broker* b = &broker;
  // 1: the issues event carries no data; each stream reads its own snapshot.
  bus.Subscribe(bus::kTopicIssueChanged, [b](const bus::Message& m) {
    if (auto* p = std::any_cast<bus::IssueChanged>(&m.Payload)) b->Notify(p->SiteID, sse::Event(kEventIssues, ""));
  });
  // 2
  bus.Subscribe(bus::kTopicTargetStatusChanged, [b](const bus::Message& m) {
    if (auto* p = std::any_cast<bus::TargetStatusChanged>(&m.Payload)) targetStatus(*b, p->SiteID, p->TargetIDs);
  });
  // 3
  bus.Subscribe(bus::kTopicAgentLivenessChanged, [b](const bus::Message& m) {
    // A liveness change sends a target event with no IDs first, then the agent event.
    if (auto* p = std::any_cast<bus::AgentLivenessChanged>(&m.Payload)) {
      targetStatus(*b, p->SiteID, {});
      agentStatus(*b, p->SiteID);
    }
  });
  // 4
  auto incident = [b](const bus::Message& m) {
    if (auto* p = std::any_cast<bus::IncidentEvent>(&m.Payload))
      b->Notify(p->SiteID, sse::Event(kEventIncident, encode(incidentData{p->IncidentID, p->SiteID})));
  };
  // One handler serves all three incident topics, so each sends the same body, e.g.
  // {"incident_id":"inc_1","site_id":"site_default"}.
  for (const char* topic : {bus::kTopicIncidentOpened, bus::kTopicIncidentUpdated, bus::kTopicIncidentResolved})
    bus.Subscribe(topic, incident);
  // 5
  bus.Subscribe(bus::kTopicAgentConnectivityChanged, [b](const bus::Message& m) {
    if (auto* p = std::any_cast<bus::AgentConnectivityChanged>(&m.Payload)) agentStatus(*b, p->SiteID);
  });
  // 6
  auto signal = [b](const bus::Message& m) {
    if (auto* p = std::any_cast<bus::SignalEvent>(&m.Payload)) agentStatus(*b, p->SiteID);
  };
  bus.Subscribe(bus::kTopicFaultConfirmed, signal);
  bus.Subscribe(bus::kTopicFaultResolved, signal);
  // 7
  bus.Subscribe(bus::kTopicIssueChanged, [b](const bus::Message& m) {
    if (auto* p = std::any_cast<bus::IssueChanged>(&m.Payload)) agentStatus(*b, p->SiteID);
  });
  // 8
  bus.Subscribe(bus::kTopicConfigChanged, [b](const bus::Message& m) {
    if (auto* p = std::any_cast<bus::ConfigChanged>(&m.Payload)) agentStatus(*b, p->SiteID);
  });
}

// Each optional handler is copied into its lambda and subscribed only when set. ctx is copied too,
// so every call runs under the same context. A failure is logged with the incident or signal ID
// and goes no further.
void wireIncidentOps(bus::Bus& bus, servercore::store::DB& db, const base::Context& ctx, IncidentOpsHandlers ops) {
  if (ops.OnIncidentOpened)
    bus.Subscribe(bus::kTopicIncidentOpened, [ctx, f = ops.OnIncidentOpened](const bus::Message& m) {
      auto* p = std::any_cast<bus::IncidentEvent>(&m.Payload);
      if (!p) return;
      if (base::Error e = f(ctx, *p))
        base::log::Printf("incidentops: incident-opened snapshot dispatch ({}): {}", p->IncidentID, e.text());
    });
  if (ops.OnSignalConfirmed)
    bus.Subscribe(bus::kTopicFaultConfirmed, [ctx, f = ops.OnSignalConfirmed](const bus::Message& m) {
      auto* p = std::any_cast<bus::SignalEvent>(&m.Payload);
      if (!p) return;
      if (base::Error e = f(ctx, *p))
        base::log::Printf("incidentops: fault-confirmed trace trigger ({}): {}", p->SignalID, e.text());
    });
  servercore::store::DB* d = &db;
  // Subscribed whatever ops holds. It sets active=0 on the resolved signal's active
  // trace_report_refs rows and leaves other signals' rows untouched; a failed Exec is only logged.
  bus.Subscribe(bus::kTopicFaultResolved, [ctx, d](const bus::Message& m) {
    auto* p = std::any_cast<bus::SignalEvent>(&m.Payload);
    if (!p) return;
    Result<servercore::store::ExecResult> r =
        d->Exec(ctx, "UPDATE trace_report_refs SET active=0 WHERE signal_id=? AND active=1", {p->SignalID});
    if (!r) base::log::Printf("incidentops: fault-resolved refs ({}): {}", p->SignalID, r.error().text());
  });
}

}  // namespace quorvin::server
