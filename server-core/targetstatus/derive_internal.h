// The per-call facts the view loads, and its pure rules over them: one agent's row of a monitor
// (deriveAgent), the folded state of a monitor (aggregate) and the order of monitors
// (targetBefore). Shared by the service and its tests; plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/config/config.h"
#include "server-core/fault/detection.h"
#include "server-core/targetstatus/service.h"

namespace quorvin::servercore::targetstatus {

// State words.
inline constexpr char kExecDisabled[] = "disabled";
inline constexpr char kExecAgentOffline[] = "agent_offline";
inline constexpr char kExecCollecting[] = "collecting";
inline constexpr char kExecUnsupported[] = "unsupported";
inline constexpr char kExecTargetBlocked[] = "target_blocked";
inline constexpr char kExecPermissionBlocked[] = "permission_blocked";
inline constexpr char kExecPending[] = "pending";
inline constexpr char kProbeNotApplicable[] = "not_applicable";
inline constexpr char kProbeNoData[] = "no_data";
inline constexpr char kProbeStale[] = "stale";
inline constexpr char kProbeFailed[] = "failed";
inline constexpr char kProbeHealthy[] = "healthy";
inline constexpr char kFaultFaulted[] = "faulted";
inline constexpr char kFaultConfirming[] = "confirming";
inline constexpr char kFaultNormal[] = "normal";

struct targetRow {
  std::string id, groupID, name, kind, target;
  bool enabled = false;
  int64_t configSerial = 0;
  std::optional<Time> configChangedAt;
  // What the view needs of the monitor's parameters (setTiming), not the parameters themselves:
  // a site's monitors are read on every call.
  base::time::Duration interval, cycleDeadline;
  int64_t pingCount = 0;
  fault::DetectionSettings detection;
  int64_t storedFailRounds = 0;  // the rounds a streak needs as stored, before detection's bounds
  bool groupIsDefault = false;
  std::string groupName;
};

// The interval and cycle deadline that the monitor's kind and parameters give.
void setTiming(targetRow& t, const protocol::config::ProbeParams& params);

struct applicablePair {
  std::string agentID, agentName;
  bool online = false;
  uint32_t index = 0;  // the agent's number within one call of the view
};

// One monitor execution status as the agent reported it (or the server predicted it).
struct msRow {
  std::string status, source;
  int64_t targetConfigSerial = 0;
  std::optional<Time> assignedAt;
  std::vector<std::string> missing;
  std::string matchedSelector, reason;
  std::optional<int64_t> effInterval;     // seconds
  std::optional<int64_t> cycleDeadline;   // milliseconds
  std::optional<int64_t> uploadInterval;  // seconds
};

struct sampleVal {
  std::string_view kind;  // one of the metric names the view reads, a constant
  std::string unit;
  int64_t ts = 0;  // Unix seconds
  double value = 0;
};

struct detState {
  int64_t failRounds = 0, needRounds = 0;
  std::optional<int64_t> firstFailTS;
  std::optional<Time> updatedAt;
};

struct firingSignal {
  std::string signalID, incidentID, severity, title, attribution, attrEv;
  Time observedAt, confirmedAt;
};

// What the fold of a monitor needs of one agent row. The words are the constants above, so a
// row's fold copies no text.
struct agentAgg {
  std::string_view exec, probe, fault;
  bool online = false;
  bool pendingExpired = false;
};

// The facts of one pair; each may be absent.
struct pairFacts {
  const msRow* ms = nullptr;
  const sampleVal* primary = nullptr;  // newest sample of the kind's primary metric
  const sampleVal* sent = nullptr;     // newest "probe.icmp.sent" sample
  const detState* det = nullptr;
  const firingSignal* signal = nullptr;
};

// The row of one agent of a monitor at now.
std::pair<AgentStatus, agentAgg> deriveAgent(const targetRow& t, const applicablePair& p,
                                             const pairFacts& f, Time now);

// The display state of a monitor and how many agents it concerns.
std::pair<std::string, int64_t> aggregate(bool enabled, const std::vector<agentAgg>& rows);

// The order of monitors: default group first, then group name, kind, name, id, bytewise.
bool targetBefore(const targetRow& a, const targetRow& b);

}  // namespace quorvin::servercore::targetstatus
