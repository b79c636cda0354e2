// The operational-issue service: which monitors an agent cannot run, and why, as operational
// issues the operator reads and marks read, each with its remediation. Callers raise and resolve
// issues inside their own transaction (issues_internal.h) and publish issue.changed after the
// commit. A plain record filled by the server assembly; it holds no lock or state of its own, so
// its operations may run from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/frame/frame.h"
#include "server-core/eventbus/bus.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::opissue {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// Reason words of an issue: the status words of a monitor that cannot run.
inline constexpr char kReasonPermissionBlocked[] = "permission_blocked";
inline constexpr char kReasonUnsupported[] = "unsupported";
inline constexpr char kReasonTargetBlocked[] = "target_blocked";

inline constexpr char kCategoryMonitor[] = "monitor";
inline constexpr char kStateActive[] = "active";
inline constexpr char kStateResolved[] = "resolved";

// The line an operator adds to an agent's environment to grant it what it lacks.
inline constexpr char kPermissionsEnvPrefix[] = "QUORVIN_AGENT_PERMISSIONS=";

// The console list holds at most this many issues.
inline constexpr int kConsoleListLimit = 200;

// How to make the monitor runnable.
struct Remediation {
  std::string Reason;
  std::string PermissionsEnv;
  std::string MatchedSelector;
  bool operator==(const Remediation&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Remediation;
    return base::json::Fields(Field("reason", &T::Reason),
                              Field("permissions_env", &T::PermissionsEnv, base::json::kOmitEmpty),
                              Field("matched_selector", &T::MatchedSelector, base::json::kOmitEmpty));
  }
};

// One issue as the console and the agent page see it.
struct Issue {
  std::string ID;
  std::string SiteID;
  std::string AgentID;
  std::string AgentName;  // display name, else hostname, else the agent ID
  std::string Category;
  std::string RefID;        // the monitor; empty when NULL
  std::string MonitorName;  // the monitor's name, else its target, else empty
  std::string Reason;
  std::string DetailReason;
  std::vector<std::string> MissingPermissions;
  std::string MatchedSelector;
  std::string PolicyHash;
  std::string State;
  bool Read = false;
  int64_t Count = 0;
  Time FirstSeenAt;
  Time LastSeenAt;
  std::optional<Time> ResolvedAt;
  opissue::Remediation Remediation;  // always present

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Issue;
    return base::json::Fields(Field("id", &T::ID),
                              Field("site_id", &T::SiteID),
                              Field("agent_id", &T::AgentID),
                              Field("agent_name", &T::AgentName),
                              Field("category", &T::Category),
                              Field("ref_id", &T::RefID),
                              Field("monitor_name", &T::MonitorName),
                              Field("reason", &T::Reason),
                              Field("detail_reason", &T::DetailReason, base::json::kOmitEmpty),
                              Field("missing_permissions", &T::MissingPermissions),
                              Field("matched_selector", &T::MatchedSelector),
                              Field("policy_hash", &T::PolicyHash),
                              Field("state", &T::State),
                              Field("read", &T::Read),
                              Field("count", &T::Count),
                              Field("first_seen_at", &T::FirstSeenAt),
                              Field("last_seen_at", &T::LastSeenAt),
                              Field("resolved_at", &T::ResolvedAt),
                              Field("remediation", &T::Remediation));
  }
};

// Monitor execution status words, and where a row came from.
inline constexpr char kStatusActive[] = "active";
inline constexpr char kSourceReported[] = "reported";
inline constexpr char kSourcePredicted[] = "predicted";

// One stored monitor_status row of an agent.
struct MonitorStatusRow {
  std::string AgentID;
  std::string AgentName;
  std::string MonitorID;
  std::string MonitorName;
  std::string Kind;
  std::string Target;
  std::string Status;
  std::vector<std::string> MissingPermissions;
  std::string MatchedSelector;
  std::string Reason;
  std::string PolicyHash;
  int64_t ConfigVersion = 0;
  std::string Source;
  int64_t TargetConfigSerial = 0;
  std::optional<int64_t> EffectiveIntervalSeconds;
  std::optional<int64_t> CycleDeadlineMs;
  std::optional<int64_t> UploadIntervalSeconds;
  Time UpdatedAt;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = MonitorStatusRow;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(Field("agent_id", &T::AgentID),
                              Field("agent_name", &T::AgentName, kOmit),
                              Field("monitor_id", &T::MonitorID),
                              Field("monitor_name", &T::MonitorName, kOmit),
                              Field("kind", &T::Kind, kOmit),
                              Field("target", &T::Target, kOmit),
                              Field("status", &T::Status),
                              Field("missing_permissions", &T::MissingPermissions),
                              Field("matched_selector", &T::MatchedSelector, kOmit),
                              Field("reason", &T::Reason, kOmit),
                              Field("policy_hash", &T::PolicyHash, kOmit),
                              Field("config_version", &T::ConfigVersion),
                              Field("source", &T::Source),
                              Field("target_config_serial", &T::TargetConfigSerial),
                              Field("effective_interval_seconds", &T::EffectiveIntervalSeconds, kOmit),
                              Field("cycle_deadline_ms", &T::CycleDeadlineMs, kOmit),
                              Field("upload_interval_seconds", &T::UploadIntervalSeconds, kOmit),
                              Field("updated_at", &T::UpdatedAt));
  }
};

struct SaveWarningAgent {
  std::string AgentID;
  std::string AgentName;
  std::string Status;
  std::optional<std::vector<std::string>> MissingPermissions;  // null for a capable agent

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = SaveWarningAgent;
    return base::json::Fields(Field("agent_id", &T::AgentID), Field("agent_name", &T::AgentName),
                              Field("status", &T::Status), Field("missing_permissions", &T::MissingPermissions));
  }
};

// A probe monitor some agent of its scope cannot run, or that no agent runs at all.
struct SaveWarning {
  std::string MonitorID;
  std::string MonitorName;
  std::string Status;
  int64_t AffectedAgents = 0;
  int64_t CapableAgents = 0;
  std::vector<std::string> MissingPermissions;
  std::optional<std::vector<SaveWarningAgent>> BlockedAgents;     // null when none
  std::optional<std::vector<SaveWarningAgent>> CapableAgentList;  // null when none

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = SaveWarning;
    return base::json::Fields(Field("monitor_id", &T::MonitorID), Field("monitor_name", &T::MonitorName),
                              Field("status", &T::Status), Field("affected_agents", &T::AffectedAgents),
                              Field("capable_agents", &T::CapableAgents),
                              Field("missing_permissions", &T::MissingPermissions),
                              Field("blocked_agents", &T::BlockedAgents),
                              Field("capable_agent_list", &T::CapableAgentList));
  }
};

// For "permission_blocked" the environment line naming the closure of granted and missing
// permissions in catalogue order; for "target_blocked" the selector; otherwise the reason alone.
Remediation Remediate(std::string_view reason, const std::vector<std::string>& missing,
                      const std::vector<std::string>& granted, std::string_view matched_selector);

struct Service {
  store::DB* db = nullptr;
  eventbus::Bus* bus = nullptr;  // absent: nothing is published
  base::time::Clock clock;       // empty: the system clock

  // Stores an agent's report of which probe monitors it can run, in one transaction: drops a
  // report older than the agent's last accepted one or the site's serial (no error), writes the
  // entries of current monitors, deletes the rows of monitors the report leaves out, raises and
  // resolves the matching issues and advances the agent's watermark. An unknown agent is no error.
  Error ApplyMonitorStatus(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                           int64_t version, std::string_view policy_hash, int64_t upload_interval_seconds,
                           const std::vector<protocol::frame::MonitorStatusEntry>& entries) const;
  // Deletes the status rows and detector state of pairs that left the site's scope or whose
  // monitor was disabled, and resolves their issues.
  Error ReconcileScope(const Context& ctx, std::string_view site_id) const;
  // Writes the status rows of the host monitors in the agent's scope from its declared permission
  // sets and raises or resolves their issues, in one transaction. An unknown agent is no error.
  Error ReevaluateHostMonitors(const Context& ctx, std::string_view agent_id) const;
  // ReevaluateHostMonitors for each of the site's agents that is not revoked; stops at the first error.
  Error ReevaluateHostMonitorsForSite(const Context& ctx, std::string_view site_id) const;
  // Predicts, for every enabled probe monitor of the site and every agent of its scope, whether the
  // agent can run it; the warnings name the monitors some agent cannot run or no agent runs.
  Result<std::vector<SaveWarning>> PredictProbeMonitors(const Context& ctx, std::string_view site_id) const;
  // The prediction for the probe monitors in one agent's scope. An unknown agent is no error.
  Error PredictProbeMonitorsForAgent(const Context& ctx, std::string_view agent_id) const;

  // The agent's rows by the monitor's kind, then target.
  Result<std::vector<MonitorStatusRow>> AgentStatuses(const Context& ctx, std::string_view agent_id) const;

  // The site's active issues, then those resolved; newest first within each; at most 200.
  Result<std::vector<Issue>> ListForConsole(const Context& ctx, std::string_view site_id) const;
  // The agent's active issues, the latest raised first.
  Result<std::vector<Issue>> ListForAgent(const Context& ctx, std::string_view agent_id) const;
  // The site's active issues not yet read.
  Result<int64_t> UnreadCount(const Context& ctx, std::string_view site_id) const;
  // Marks read those of ids that are the site's, active and unread; an empty list marks all of
  // the site's. Publishes issue.changed when anything changed.
  Error MarkRead(const Context& ctx, std::string_view site_id, const std::vector<std::string>& ids) const;

 // target.status.changed for the distinct, non-empty ids; nothing for none.
  void publishStatus(std::string_view site_id, const std::vector<std::string>& ids) const;
  void publishIssues(std::string_view site_id) const;

 private:
  Result<std::vector<Issue>> queryIssues(const Context& ctx, std::string_view cond, std::string_view order,
                                         std::vector<store::Arg> args) const;
};

}  // namespace quorvin::servercore::opissue
