// The topics of the server's event bus and the payload record published under each. Publishers
// send these by value once their transaction has committed; subscribers read the one they expect
// from Message::Payload and ignore any other. Plain values, safe to copy between threads.
#pragma once

#include <string>
#include <vector>

namespace quorvin::servercore::eventbus {

inline constexpr char kTopicConfigChanged[] = "config.changed";
inline constexpr char kTopicTargetStatusChanged[] = "target.status.changed";
inline constexpr char kTopicAgentLivenessChanged[] = "agent.liveness.changed";
inline constexpr char kTopicAgentConnectivityChanged[] = "agent.connectivity.changed";
inline constexpr char kTopicIssueChanged[] = "issue.changed";
inline constexpr char kTopicIncidentOpened[] = "incident.opened";
inline constexpr char kTopicIncidentUpdated[] = "incident.updated";
inline constexpr char kTopicIncidentResolved[] = "incident.resolved";
inline constexpr char kTopicFaultConfirmed[] = "fault.confirmed";
inline constexpr char kTopicFaultResolved[] = "fault.resolved";

// A change of a site's monitoring configuration that moved one of its serials.
struct ConfigChanged {
  std::string SiteID;
  bool operator==(const ConfigChanged&) const = default;
};

// Monitor states of a site may have changed; TargetIDs is empty when not narrowed to some.
struct TargetStatusChanged {
  std::string SiteID;
  std::vector<std::string> TargetIDs;
  bool operator==(const TargetStatusChanged&) const = default;
};

inline constexpr char kLivenessOnline[] = "online";
inline constexpr char kLivenessOffline[] = "offline";

struct AgentLivenessChanged {
  std::string SiteID;
  std::string AgentID;
  std::string Status;  // kLivenessOnline or kLivenessOffline
  bool operator==(const AgentLivenessChanged&) const = default;
};

struct AgentConnectivityChanged {
  std::string SiteID;
  bool operator==(const AgentConnectivityChanged&) const = default;
};

struct IssueChanged {
  std::string SiteID;
  bool operator==(const IssueChanged&) const = default;
};

// Published under incident.opened, incident.updated and incident.resolved.
struct IncidentEvent {
  std::string IncidentID;
  std::string SiteID;
  std::string GroupID;  // the incident's monitor group
  std::string Severity;
  bool Escalated = false;  // this change raised the incident's severity
  bool operator==(const IncidentEvent&) const = default;
};

// One confirmed or resolved fault signal, published by fault detection under fault.confirmed
// and fault.resolved. It lives here, beside the bus, so the bus builds before fault detection.
struct SignalEvent {
  std::string SignalID;
  std::string IncidentID;
  std::string SiteID;
  std::string AgentID;  // the agent that saw the fault
  std::string TargetID;  // the monitor
  std::string Severity;
  std::string DetectorKey;
  std::string Reason;  // why a resolved signal resolved; empty when confirmed
  bool operator==(const SignalEvent&) const = default;
};

}  // namespace quorvin::servercore::eventbus
