// The frozen base document of a scene snapshot and the entry payload, shared by the files of
// this package and its tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/telemetry/snapshot.h"

namespace quorvin::servercore::incidentops {

namespace json = base::json;
using base::time::Time;

// One timestamped reading; both keys are always written, since neither field carries an omit flag.
struct baseSample {
  Time TS;
  double Value = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("ts", &baseSample::TS), json::Field("value", &baseSample::Value));
  }
};

// Evidence of one member signal. Threshold and value are always written, even at 0, while every
// other field carries the omit-empty flag; RecentSamples is the first thing truncateBase clears.
struct baseEvidence {
  std::string TargetID, TargetName, TargetAddr, ProbeKind, MetricKind, Comparator;
  double Threshold = 0;
  double Value = 0;
  int64_t ReasonCode = 0;
  std::string ReasonDetail;
  std::vector<baseSample> RecentSamples;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = baseEvidence;
    constexpr unsigned kO = json::kOmitEmpty;
    return json::Fields(Field("target_id", &T::TargetID, kO), Field("target_name", &T::TargetName, kO),
                        Field("target_addr", &T::TargetAddr, kO), Field("probe_kind", &T::ProbeKind, kO),
                        Field("metric_kind", &T::MetricKind, kO), Field("comparator", &T::Comparator, kO),
                        Field("threshold", &T::Threshold), Field("value", &T::Value),
                        Field("reason_code", &T::ReasonCode, kO), Field("reason_detail", &T::ReasonDetail, kO),
                        Field("recent_samples", &T::RecentSamples, kO));
  }
};

// One signal inside the base. Identity, severity and both times are always written, but agent_name
// and layer are optional; truncateBase drops whole members from the end of the list.
struct baseMember {
  std::string SignalID, DetectorKey, AgentID, AgentName, Severity, Layer;
  Time ObservedAt, ConfirmedAt;
  baseEvidence Evidence;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = baseMember;
    constexpr unsigned kO = json::kOmitEmpty;
    return json::Fields(Field("signal_id", &T::SignalID), Field("detector_key", &T::DetectorKey),
                        Field("agent_id", &T::AgentID), Field("agent_name", &T::AgentName, kO),
                        Field("severity", &T::Severity), Field("layer", &T::Layer, kO),
                        Field("observed_at", &T::ObservedAt), Field("confirmed_at", &T::ConfirmedAt),
                        Field("evidence", &T::Evidence));
  }
};

// Only agent_id is mandatory; truncateBase clears the whole agents list in its second step.
struct baseAgent {
  std::string AgentID, Name, Hostname, Platform, AgentVersion;
  static constexpr auto JsonFields() {
    using json::Field;
    using T = baseAgent;
    constexpr unsigned kO = json::kOmitEmpty;
    return json::Fields(Field("agent_id", &T::AgentID), Field("name", &T::Name, kO),
                        Field("hostname", &T::Hostname, kO), Field("platform", &T::Platform, kO),
                        Field("agent_version", &T::AgentVersion, kO));
  }
};

// Port carries the omit-empty flag like the strings around it; the targets list is cleared
// together with the agents list.
struct baseTarget {
  std::string MonitorID, Kind, Target;
  int64_t Port = 0;
  std::string Iface;
  static constexpr auto JsonFields() {
    using json::Field;
    using T = baseTarget;
    constexpr unsigned kO = json::kOmitEmpty;
    return json::Fields(Field("monitor_id", &T::MonitorID), Field("kind", &T::Kind, kO),
                        Field("target", &T::Target, kO), Field("port", &T::Port, kO),
                        Field("iface", &T::Iface, kO));
  }
};

struct baseGroup {
  std::string ID, Name;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &baseGroup::ID), json::Field("name", &baseGroup::Name));
  }
};

// The document stored in incident_snapshots.base. truncateBase unmarshals it into this type and
// re-encodes it after each cut.
struct SnapshotBase {
  std::string IncidentID, SiteID;
  baseGroup Group;
  std::string Severity, SuspectedLayer, Attribution;
  json::RawMessage AttributionEvidence;
  Time TriggeredAt, ReceivedAt;
  std::vector<baseMember> Members;
  std::vector<baseAgent> Agents;
  std::vector<baseTarget> Targets;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotBase;
    constexpr unsigned kO = json::kOmitEmpty;
    // The three lists take the kN flag rather than kO, unlike the optional scalars above.
    constexpr unsigned kN = json::kNullIfEmpty;
    return json::Fields(Field("incident_id", &T::IncidentID), Field("site_id", &T::SiteID),
                        Field("group", &T::Group), Field("severity", &T::Severity),
                        Field("suspected_layer", &T::SuspectedLayer, kO), Field("attribution", &T::Attribution, kO),
                        Field("attribution_evidence", &T::AttributionEvidence, kO),
                        Field("triggered_at", &T::TriggeredAt), Field("received_at", &T::ReceivedAt),
                        Field("members", &T::Members, kN), Field("agents", &T::Agents, kN),
                        Field("targets", &T::Targets, kN));
  }
};

// One agent's reply as stored in its entry.
struct entryPayload {
  // Groups has no omit flag, unlike the other optional parts of the payload.
  std::optional<std::vector<protocol::telemetry::SnapshotGroupResult>> Groups;
  std::optional<protocol::telemetry::SnapshotNetwork> Network;
  std::optional<protocol::telemetry::SnapshotAgentInfo> Agent;
  std::optional<protocol::telemetry::SnapshotResources> Resources;
  // The three parts stripEntryLevel removes, in this order: the target results (level 0), the
  // interface list (level 1) and the resources (level 2).
  std::vector<protocol::telemetry::SnapshotTargetResult> Targets;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = entryPayload;
    constexpr unsigned kO = json::kOmitEmpty;
    return json::Fields(Field("groups", &T::Groups), Field("network", &T::Network, kO),
                        Field("agent", &T::Agent, kO), Field("resources", &T::Resources, kO),
                        Field("targets", &T::Targets, kO));
  }
};

}  // namespace quorvin::servercore::incidentops
