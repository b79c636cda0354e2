// The record every notice is rendered from: an opened or resolved incident, an alert storm,
// agents going offline or coming back, or a test send. As JSON it is what a generic webhook
// receives by default. Also the language rule, notice order and layer labels that all renderers
// share. Plain values and pure functions; safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"

namespace quorvin::servercore::notifytext {

// One failing metric of one fault signal, frozen when the fault was confirmed.
struct FaultDetail {
  std::string ProbeKind;   // icmp, dns, http, tcp, nat, gateway, host or empty
  std::string MetricKind;  // e.g. probe.icmp.loss_pct
  std::string Comparator;  // gt, gte, lt, lte, eq, or empty when nothing was compared
  double Threshold = 0;
  double Value = 0;  // for the *error_class metrics the reason code as a number
  std::string TargetName;
  std::string Target;  // address, or the adapter's name for interface and Wi-Fi metrics
  std::string Layer;
  std::string Severity;
  std::string AgentHost;
  int64_t ReasonCode = 0;
  std::string ReasonDetail;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("probe_kind", &FaultDetail::ProbeKind),
                              Field("metric_kind", &FaultDetail::MetricKind),
                              Field("comparator", &FaultDetail::Comparator),
                              Field("threshold", &FaultDetail::Threshold),
                              Field("value", &FaultDetail::Value),
                              Field("target_name", &FaultDetail::TargetName),
                              Field("target", &FaultDetail::Target),
                              Field("layer", &FaultDetail::Layer),
                              Field("severity", &FaultDetail::Severity),
                              Field("agent_host", &FaultDetail::AgentHost),
                              Field("reason_code", &FaultDetail::ReasonCode),
                              Field("reason_detail", &FaultDetail::ReasonDetail, base::json::kOmitEmpty));
  }
};

// One piece of evidence behind an attribution; which fields are set depends on Kind.
struct AttributionClue {
  std::string Kind;
  int64_t Count = 0;
  std::vector<std::string> Targets;
  std::string Name;
  std::string Type;
  int64_t ReasonCode = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("kind", &AttributionClue::Kind),
                              Field("count", &AttributionClue::Count, base::json::kOmitEmpty),
                              Field("targets", &AttributionClue::Targets, base::json::kOmitEmpty),
                              Field("name", &AttributionClue::Name, base::json::kOmitEmpty),
                              Field("type", &AttributionClue::Type, base::json::kOmitEmpty),
                              Field("reason_code", &AttributionClue::ReasonCode, base::json::kOmitEmpty));
  }
};

// One monitor group within a storm.
struct StormGroup {
  std::string Name;  // empty for incidents without a group
  std::string Severity;
  std::string Layer;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &StormGroup::Name),
                              Field("severity", &StormGroup::Severity),
                              Field("layer", &StormGroup::Layer));
  }
};

struct StormDetail {
  std::string AgentName;
  int64_t FaultCount = 0;
  int64_t GroupCount = 0;
  std::vector<StormGroup> Groups;
  int64_t DurationS = 0;  // set only when the storm resolved

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("agent_name", &StormDetail::AgentName),
                              Field("fault_count", &StormDetail::FaultCount),
                              Field("group_count", &StormDetail::GroupCount),
                              Field("groups", &StormDetail::Groups, base::json::kOmitEmpty),
                              Field("duration_s", &StormDetail::DurationS, base::json::kOmitEmpty));
  }
};

struct RecoveredTarget {
  std::string Name;
  std::string Addr;
  std::string ProbeKind;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &RecoveredTarget::Name),
                              Field("addr", &RecoveredTarget::Addr),
                              Field("probe_kind", &RecoveredTarget::ProbeKind));
  }
};

struct AgentDetail {
  std::string AgentID;
  std::string Name;
  base::time::Time LastSeenAt;
  std::string Reason;  // clean_shutdown, version_incompatible, or anything else

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("agent_id", &AgentDetail::AgentID),
                              Field("name", &AgentDetail::Name),
                              Field("last_seen_at", &AgentDetail::LastSeenAt),
                              Field("reason", &AgentDetail::Reason, base::json::kOmitEmpty));
  }
};

struct Payload {
  std::string Event;  // incident.opened, incident.resolved, storm.opened, storm.resolved,
                      // agent.offline, agent.recovered or test
  std::string IncidentID;
  std::string StormID;
  std::string SiteID;
  std::string State;  // open or resolved
  std::string Severity;
  std::string Scope;  // single or site
  int64_t AgentCount = 0;
  std::string SuspectedLayer;
  std::string Attribution;
  std::vector<AttributionClue> AttributionEvidence;
  std::string GroupName;
  bool GroupMerged = false;
  std::vector<FaultDetail> Details;
  std::vector<RecoveredTarget> RecoveredTargets;
  std::vector<AgentDetail> Agents;
  std::optional<StormDetail> Storm;
  std::string URL;
  base::time::Time At;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("event", &Payload::Event),
                              Field("incident_id", &Payload::IncidentID),
                              Field("storm_id", &Payload::StormID, base::json::kOmitEmpty),
                              Field("site_id", &Payload::SiteID),
                              Field("state", &Payload::State),
                              Field("severity", &Payload::Severity),
                              Field("scope", &Payload::Scope),
                              Field("agent_count", &Payload::AgentCount),
                              Field("suspected_layer", &Payload::SuspectedLayer),
                              Field("attribution", &Payload::Attribution, base::json::kOmitEmpty),
                              Field("attribution_evidence", &Payload::AttributionEvidence, base::json::kOmitEmpty),
                              Field("group_name", &Payload::GroupName, base::json::kOmitEmpty),
                              Field("group_merged", &Payload::GroupMerged, base::json::kOmitEmpty),
                              Field("details", &Payload::Details, base::json::kOmitEmpty),
                              Field("recovered_targets", &Payload::RecoveredTargets, base::json::kOmitEmpty),
                              Field("agents", &Payload::Agents, base::json::kOmitEmpty),
                              Field("storm", &Payload::Storm, base::json::kOmitEmpty),
                              Field("url", &Payload::URL, base::json::kOmitEmpty),
                              Field("at", &Payload::At));
  }
};

// "en" for exactly "en"; every other code, "EN", "en-US" and "" included, is "zh".
std::string_view normLang(std::string_view lang);
inline bool isEnglish(std::string_view lang) { return lang == "en"; }

// A health layer's name inside titles and scope texts ("network" / "网络" for unknown layers).
std::string layerLabel(std::string_view layer, std::string_view lang);

// FaultCount of the storm part, 0 when the payload has none.
int64_t stormFaultCount(const Payload& p);

// Notice order: the higher severity first, then the more fundamental (lower-ranked) layer, by
// the ranks of server-core/vocab (unknown words rank 0).
bool noticeBefore(std::string_view severityA, std::string_view layerA, std::string_view severityB,
                  std::string_view layerB);

}  // namespace quorvin::servercore::notifytext
