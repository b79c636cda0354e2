// The record every notice is rendered from: an opened or resolved incident, an alert storm,
// agents going offline or coming back, or a test send. As JSON it is what a generic webhook
// receives by default. Also the language rule, rank tables and layer labels that all renderers
// share. Plain values and pure functions; safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"

namespace quorvin::servercore::notification {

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
};

// One piece of evidence behind an attribution; which fields are set depends on Kind.
struct AttributionClue {
  std::string Kind;
  int64_t Count = 0;
  std::vector<std::string> Targets;
  std::string Name;
  std::string Type;
  int64_t ReasonCode = 0;
};

// One monitor group within a storm.
struct StormGroup {
  std::string Name;  // empty for incidents without a group
  std::string Severity;
  std::string Layer;
};

struct StormDetail {
  std::string AgentName;
  int64_t FaultCount = 0;
  int64_t GroupCount = 0;
  std::vector<StormGroup> Groups;
  int64_t DurationS = 0;  // set only when the storm resolved
};

struct RecoveredTarget {
  std::string Name;
  std::string Addr;
  std::string ProbeKind;
};

struct AgentDetail {
  std::string AgentID;
  std::string Name;
  base::time::Time LastSeenAt;
  std::string Reason;  // clean_shutdown, version_incompatible, or anything else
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
};

// "en" for exactly "en"; every other code, "EN", "en-US" and "" included, is "zh".
std::string_view normLang(std::string_view lang);
inline bool isEnglish(std::string_view lang) { return lang == "en"; }

// A health layer's name inside titles and scope texts ("network" / "网络" for unknown layers).
std::string layerLabel(std::string_view layer, std::string_view lang);

// FaultCount of the storm part, 0 when the payload has none.
int64_t stormFaultCount(const Payload& p);

// Ranks that order details and storm groups; values not in the tables rank 0.
int severityRank(std::string_view severity);  // info 0, warn 1, error 2, critical 3
int layerRank(std::string_view layer);  // local 0, lan 1, wan 2, internet 3, dns 4, service 5, wireless 6
// Notice order: the higher severity first, then the more fundamental (lower-ranked) layer.
bool noticeBefore(std::string_view severityA, std::string_view layerA, std::string_view severityB,
                  std::string_view layerB);

}  // namespace quorvin::servercore::notification
