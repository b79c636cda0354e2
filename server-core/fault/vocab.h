// The words fault detection speaks in beside the shared severities and layers of
// server-core/vocab: the incident severity and layer rules, the metric kinds that carry a
// baseline, detector keys, incident open keys, resolve reasons and timeline kinds, with the
// small pure rules over them. Constants and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/vocab/vocab.h"

namespace quorvin::servercore::fault {

// The severity of an incident when none can be derived. Severity and layer words and their
// ranks are those of server-core/vocab.
inline constexpr char kDefaultSeverity[] = "warn";
// The highest-ranked known word, the first met on equal ranks; "warn" when none is known.
std::string MaxSeverity(const std::vector<std::string>& severities);
// The first layer of vocab::LayerOrder that any of layers carries; empty when none does.
std::string FirstLayer(const std::vector<std::string>& layers);

// The metric kinds whose values a round keeps besides its primary metric, for degradation.
const std::set<std::string, std::less<>>& BaselineMetricKinds();

// Detector keys.
inline constexpr char kDetectorAvailability[] = "availability";
inline constexpr char kDetectorLatencyDegradation[] = "latency_degradation";
inline constexpr char kDetectorLossDegradation[] = "loss_degradation";
inline constexpr char kDetectorHostCPU[] = "host_cpu";
inline constexpr char kDetectorHostMem[] = "host_mem";
inline constexpr char kDetectorHostLoad[] = "host_load";
inline constexpr char kDetectorHostNet[] = "host_net";    // followed by "|rx" or "|tx"
inline constexpr char kDetectorHostDisk[] = "host_disk";  // followed by "|" and the mount
inline constexpr char kDetectorAgentConnectivity[] = "agent_connectivity";

// A detector key cut at its first "|": family and subject ("host_disk", "C:"). A key without a
// bar is its own family with an empty subject.
struct HostDetectorKey {
  std::string Family;
  std::string Subject;
  bool operator==(const HostDetectorKey&) const = default;
};
HostDetectorKey SplitHostDetectorKey(std::string_view key);
// family + "|" + subject.
std::string HostDetectorKeyOf(std::string_view family, std::string_view subject);

// Incident open keys: one open incident per key.
std::string SignalOpenKey(std::string_view signal_id);            // "sig:<id>"
std::string GroupOpenKey(std::string_view group_id);              // "grp:<id>", availability
std::string DegradationGroupOpenKey(std::string_view group_id);   // "deg:grp:<id>"
std::string HostGroupOpenKey(std::string_view group_id);          // "hostm:grp:<id>"
std::string AgentOpenKey(std::string_view agent_id);              // "agent:<id>"

// Which detector family chooses a group key.
enum class OpenKeyFamily { Availability, Degradation, HostResources };
// The key of a detector's new signal: the group key of its family when the group merges and
// has an id, else the signal's own key.
std::string ChooseOpenKey(OpenKeyFamily family, std::string_view signal_id,
                          std::string_view group_id, bool group_merges);

// Signal and incident states.
inline constexpr char kSignalFiring[] = "firing";
inline constexpr char kSignalResolved[] = "resolved";
inline constexpr char kIncidentOpen[] = "open";
inline constexpr char kIncidentResolved[] = "resolved";

// Resolve reasons. Only kReasonRecovered counts as a recovery.
inline constexpr char kReasonRecovered[] = "recovered";
inline constexpr char kReasonSuperseded[] = "superseded";
inline constexpr char kReasonSubjectGone[] = "subject_gone";
inline constexpr char kReasonConfigurationChanged[] = "configuration_changed";
inline constexpr char kReasonTargetDeleted[] = "target_deleted";
inline constexpr char kReasonTargetDisabled[] = "target_disabled";
inline constexpr char kReasonAgentScopeChanged[] = "agent_scope_changed";
inline constexpr char kReasonAgentDeleted[] = "agent_deleted";
inline constexpr char kReasonMuted[] = "muted";
inline constexpr char kReasonDisabled[] = "disabled";

// Timeline kinds.
inline constexpr char kTimelineFaultConfirmed[] = "fault.confirmed";
inline constexpr char kTimelineIncidentOpened[] = "incident.opened";
inline constexpr char kTimelineSeverityUpgraded[] = "severity.upgraded";
inline constexpr char kTimelineFaultResolved[] = "fault.resolved";
inline constexpr char kTimelineFaultTerminated[] = "fault.terminated";
inline constexpr char kTimelineIncidentResolved[] = "incident.resolved";
inline constexpr char kTimelineIncidentTerminated[] = "incident.terminated";
inline constexpr char kTimelineFluctuationLinked[] = "fluctuation.linked";
inline constexpr char kTimelineStormJoined[] = "storm.joined";
inline constexpr char kTimelineDiagCompleted[] = "diag.completed";

// The timeline kind of a signal's or an incident's end for a resolve reason.
std::string_view SignalEndKind(std::string_view reason);
std::string_view IncidentEndKind(std::string_view reason);

}  // namespace quorvin::servercore::fault
