// The target status view: for every monitor of a site and every agent meant to run it, whether
// the agent runs it (execution state), what its newest result says (probe state) and whether a
// fault is confirmed or being confirmed (fault state), folded per monitor into one display state.
// Writes nothing and keeps nothing between calls: one read-only transaction on the reader pool
// per call, so one Service may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/metrics/store.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::targetstatus {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// "targetstatus: site not found"; test with errors::Is.
const Error& ErrSiteNotFound();

// An unconfirmed failing streak.
struct ConfirmProgress {
  int64_t FailRounds = 0;
  int64_t NeedRounds = 0;
  std::optional<Time> FirstFailAt;
  bool operator==(const ConfirmProgress&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = ConfirmProgress;
    return base::json::Fields(Field("fail_rounds", &T::FailRounds),
                              Field("need_rounds", &T::NeedRounds),
                              Field("first_fail_at", &T::FirstFailAt, base::json::kOmitEmpty));
  }
};

// The firing fault signal of one monitor and agent.
struct FaultRef {
  std::string SignalID;
  std::string IncidentID;
  std::string Severity;
  std::string Title;  // Chinese
  Time ObservedAt;    // first round of the failing streak
  Time ConfirmedAt;
  std::string Attribution;
  base::json::RawMessage AttributionEvidence;
  bool operator==(const FaultRef&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = FaultRef;
    return base::json::Fields(
        Field("signal_id", &T::SignalID), Field("incident_id", &T::IncidentID),
        Field("severity", &T::Severity), Field("title", &T::Title),
        Field("observed_at", &T::ObservedAt), Field("confirmed_at", &T::ConfirmedAt),
        Field("attribution", &T::Attribution, kOmitEmpty),
        Field("attribution_evidence", &T::AttributionEvidence, kOmitEmpty));
  }
};

// One agent meant to run a monitor.
struct AgentStatus {
  std::string AgentID;
  std::string AgentName;
  bool AgentOnline = false;
  std::string ExecutionState;
  std::string ProbeState;
  std::string FaultState;
  std::string ReasonCode;
  std::optional<int64_t> StaleAfterSeconds;  // absent for host monitors
  std::optional<Time> PendingSince;
  std::vector<std::string> MissingPermissions;
  std::string MatchedSelector;
  std::string BlockReason;
  std::optional<double> LastValue;
  std::string LastMetricKind;
  std::string LastUnit;
  std::optional<Time> LastObservedAt;
  std::optional<ConfirmProgress> Confirm;
  // Boxed: few rows carry a fault, and a view's rows are many, made anew on every call.
  std::shared_ptr<const FaultRef> Fault;
  std::optional<double> Availability24h;
  int64_t Fluctuations24h = 0;

  // Field by field, the fault by its value.
  bool operator==(const AgentStatus& o) const {
    auto fields = [](const AgentStatus& a) {
      return std::tie(a.AgentID, a.AgentName, a.AgentOnline, a.ExecutionState, a.ProbeState, a.FaultState,
                      a.ReasonCode, a.StaleAfterSeconds, a.PendingSince, a.MissingPermissions,
                      a.MatchedSelector, a.BlockReason, a.LastValue, a.LastMetricKind, a.LastUnit,
                      a.LastObservedAt, a.Confirm, a.Availability24h, a.Fluctuations24h);
    };
    return fields(*this) == fields(o) && (Fault && o.Fault ? *Fault == *o.Fault : !Fault && !o.Fault);
  }
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = AgentStatus;
    return base::json::Fields(
        Field("agent_id", &T::AgentID), Field("agent_name", &T::AgentName),
        Field("agent_online", &T::AgentOnline), Field("execution_state", &T::ExecutionState),
        Field("probe_state", &T::ProbeState), Field("fault_state", &T::FaultState),
        Field("reason_code", &T::ReasonCode),
        Field("stale_after_seconds", &T::StaleAfterSeconds, kOmitEmpty),
        Field("pending_since", &T::PendingSince, kOmitEmpty),
        Field("missing_permissions", &T::MissingPermissions),
        Field("matched_selector", &T::MatchedSelector), Field("block_reason", &T::BlockReason),
        Field("last_value", &T::LastValue, kOmitEmpty),
        Field("last_metric_kind", &T::LastMetricKind, kOmitEmpty),
        Field("last_unit", &T::LastUnit, kOmitEmpty),
        Field("last_observed_at", &T::LastObservedAt, kOmitEmpty),
        Field("confirm", &T::Confirm, kOmitEmpty), Field("fault", &T::Fault, kOmitEmpty),
        Field("availability_24h", &T::Availability24h, kOmitEmpty),
        Field("fluctuations_24h", &T::Fluctuations24h));
  }
};

// One monitor with its agents.
struct TargetStatus {
  std::string TargetID;
  std::string GroupID;
  std::string Name;
  std::string Kind;
  std::string Target;
  bool Enabled = false;
  std::string DisplayState;
  int64_t ApplicableAgents = 0;
  int64_t AffectedAgents = 0;
  std::string WorstSeverity;  // only when faulted
  std::optional<Time> LastObservedAt;
  std::optional<double> Availability24h;
  int64_t Fluctuations24h = 0;
  std::vector<std::string> SignalIDs;
  std::vector<std::string> IncidentIDs;
  std::vector<AgentStatus> Agents;

  bool operator==(const TargetStatus&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = TargetStatus;
    return base::json::Fields(
        Field("target_id", &T::TargetID), Field("group_id", &T::GroupID),
        Field("name", &T::Name), Field("kind", &T::Kind), Field("target", &T::Target),
        Field("enabled", &T::Enabled), Field("display_state", &T::DisplayState),
        Field("applicable_agents", &T::ApplicableAgents),
        Field("affected_agents", &T::AffectedAgents),
        Field("worst_severity", &T::WorstSeverity, kOmitEmpty),
        Field("last_observed_at", &T::LastObservedAt, kOmitEmpty),
        Field("availability_24h", &T::Availability24h, kOmitEmpty),
        Field("fluctuations_24h", &T::Fluctuations24h), Field("signal_ids", &T::SignalIDs),
        Field("incident_ids", &T::IncidentIDs), Field("agents", &T::Agents));
  }
};

struct SiteStatuses {
  Time GeneratedAt;
  std::string SiteID;
  std::vector<TargetStatus> Targets;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = SiteStatuses;
    return base::json::Fields(Field("generated_at", &T::GeneratedAt),
                              Field("site_id", &T::SiteID), Field("targets", &T::Targets));
  }
};

class Service {
 public:
  // db is not owned and must outlive the service; metrics may be null (no availability
  // figures then); an empty clock means the wall clock.
  Service(store::DB* db, metrics::Store* metrics, base::time::Clock clock = {})
      : db_(db), metrics_(metrics), clock_(std::move(clock)) {}

  // Every monitor of the site, default group first, then by group name, kind, name and id.
  // ErrSiteNotFound for a site without a row; any other failure unwrapped, with no result.
  Result<targetstatus::SiteStatuses> SiteStatuses(const Context& ctx, std::string_view site_id);

 private:
  store::DB* db_;
  metrics::Store* metrics_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::targetstatus
