// The records of fault detection: a confirmed fault signal with the failing rounds behind it,
// what notification planning is told about an incident, the firing members an incident is
// recomputed from, and the events one transaction collects for publishing after it commits.
// Plain values; each is owned by one caller and not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/eventbus/events.h"

namespace quorvin::servercore::fault {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// One failing round of a streak.
struct FailEvidence {
  int64_t TS = 0;  // Unix seconds
  std::string MetricKind;
  double Value = 0;
  int64_t ReasonCode = 0;
  std::string ReasonDetail;

  bool operator==(const FailEvidence&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = FailEvidence;
    return base::json::Fields(Field("ts", &T::TS), Field("metric_kind", &T::MetricKind),
                              Field("value", &T::Value), Field("reason_code", &T::ReasonCode),
                              Field("reason_detail", &T::ReasonDetail));
  }
};

// One fault signal, as stored and as the console sees it.
struct Signal {
  std::string ID;     // "sig_" + UUID
  std::string Title;  // rendered when read, never stored
  std::string SiteID;
  std::string AgentID;
  std::string AgentName;
  std::string TargetID;  // empty for agent-offline signals
  std::string TargetName;
  std::string TargetAddr;
  int64_t Port = 0;  // read back from the table; on insert the port is a separate argument
  std::string DetectorKey;
  std::string ProbeKind;
  std::string GroupID;
  std::string GroupName;
  std::string Layer;
  std::string Severity;
  std::string State;  // "firing" or "resolved"
  std::string ResolveReason;
  int64_t FailThreshold = 0;
  int64_t RecoverThreshold = 0;
  std::string MetricKind;
  std::string Comparator;
  double Value = 0;
  double Threshold = 0;
  int64_t ReasonCode = 0;
  std::string ReasonDetail;
  double BaselineP50 = 0;
  double BaselineP95 = 0;
  std::string ResolverAddr;
  std::string ResolverProtocol;
  std::string StunAddr;
  std::string StunTransport;
  std::string ProxyID;
  std::string ProxyType;
  std::string ProxyAddr;
  int64_t ProxyConfigSerial = 0;
  Time ObservedAt;
  Time ConfirmedAt;
  std::optional<Time> ResolvedAt;
  std::string IncidentID;
  bool CurrentlyAbnormal = false;  // computed when read, never stored
  std::vector<FailEvidence> Rounds;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = Signal;
    return base::json::Fields(
        Field("id", &T::ID), Field("title", &T::Title), Field("site_id", &T::SiteID),
        Field("agent_id", &T::AgentID), Field("agent_name", &T::AgentName),
        Field("target_id", &T::TargetID, kOmitEmpty), Field("target_name", &T::TargetName),
        Field("target_addr", &T::TargetAddr), Field("target_port", &T::Port, kOmitEmpty),
        Field("detector_key", &T::DetectorKey), Field("probe_kind", &T::ProbeKind),
        Field("group_id", &T::GroupID, kOmitEmpty), Field("group_name", &T::GroupName),
        Field("layer", &T::Layer), Field("severity", &T::Severity), Field("state", &T::State),
        Field("resolve_reason", &T::ResolveReason, kOmitEmpty),
        Field("fail_threshold", &T::FailThreshold),
        Field("recover_threshold", &T::RecoverThreshold), Field("metric_kind", &T::MetricKind),
        Field("comparator", &T::Comparator), Field("value", &T::Value),
        Field("threshold", &T::Threshold), Field("reason_code", &T::ReasonCode),
        Field("reason_detail", &T::ReasonDetail), Field("baseline_p50", &T::BaselineP50),
        Field("baseline_p95", &T::BaselineP95),
        Field("resolver_addr", &T::ResolverAddr, kOmitEmpty),
        Field("resolver_protocol", &T::ResolverProtocol, kOmitEmpty),
        Field("stun_addr", &T::StunAddr, kOmitEmpty),
        Field("stun_transport", &T::StunTransport, kOmitEmpty),
        Field("proxy_id", &T::ProxyID, kOmitEmpty), Field("proxy_type", &T::ProxyType, kOmitEmpty),
        Field("proxy_addr", &T::ProxyAddr, kOmitEmpty),
        Field("proxy_config_serial", &T::ProxyConfigSerial, kOmitEmpty),
        Field("observed_at", &T::ObservedAt), Field("confirmed_at", &T::ConfirmedAt),
        Field("resolved_at", &T::ResolvedAt), Field("incident_id", &T::IncidentID),
        Field("currently_abnormal", &T::CurrentlyAbnormal), Field("rounds", &T::Rounds));
  }
};

// What notification planning is told about an incident.
struct IncidentScope {
  std::string IncidentID;
  std::string SiteID;
  std::string GroupID;
  std::string AgentID;  // empty keeps the incident out of storm correlation
  std::string Severity;
  bool AgentConnectivity = false;  // true only for agent-offline incidents
  bool operator==(const IncidentScope&) const = default;
};

// The events of one transaction, published by the caller once it has committed.
struct TxOut {
  std::vector<eventbus::SignalEvent> confirmed;
  std::vector<eventbus::SignalEvent> resolved;
  std::vector<eventbus::IncidentEvent> incidentOpened;
  std::vector<eventbus::IncidentEvent> incidentUpdated;
  std::vector<eventbus::IncidentEvent> incidentResolved;
};

// One firing fault signal as an incident's recomputation and attribution need it: an incident's
// member, or one of an agent's firing availability signals. Target and proxy facts are those
// frozen at confirmation; ProxyName is the proxy's current name (empty when it is gone).
struct Member {
  std::string AgentID;
  std::string SiteID;
  std::string DetectorKey;
  std::string ProbeKind;
  std::string TargetID;
  std::string TargetName;
  std::string TargetAddr;  // host, host:port, IP literal or URL
  std::string ProxyID;     // empty: direct
  std::string ProxyType;
  std::string ProxyAddr;
  std::string ProxyName;
  int64_t ReasonCode = 0;
  std::string Severity;
  std::string Layer;
  bool operator==(const Member&) const = default;
};

// The attributed cause word ("" when the evidence is insufficient) and its clues as JSON.
struct Attribution {
  std::string Word;
  std::string EvidenceJSON = "[]";
};

// What recomputing the attributions of an agent's incidents changed.
struct AttributionChanges {
  std::vector<std::string> IncidentIDs;  // incidents whose attribution changed
  std::vector<std::string> TargetIDs;    // targets whose status may show it
};

}  // namespace quorvin::servercore::fault
