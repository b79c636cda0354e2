/*
 * Derives the status the view shows for one agent of a monitor, and folds those rows into one
 * monitor state. deriveAgent settles three independent words for each row: execution from the
 * target and the agent's reported status, probe from the newest primary sample checked against a
 * staleness window, and fault from a firing signal or a confirmation streak. It then picks the
 * reason code and returns an agentAgg carrying the same constant words. aggregate reads only those
 * agentAgg values and returns the first state in a fixed precedence, with the count of agents it
 * concerns. deriveAgent reads the interval and cycle deadline that setTiming stores on the row.
 */
#include <algorithm>
#include <tuple>

#include "protocol/config/timing.h"
#include "server-core/fault/rounds.h"
#include "server-core/targetstatus/derive_internal.h"

namespace quorvin::servercore::targetstatus {

namespace {

using base::time::Duration;
using base::time::Second;

constexpr char kKindHost[] = "host";

// Ping-style kinds are the only ones whose probe state also waits for a complete round of sent
// packets.
bool isPing(const std::string& kind) { return kind == "icmp" || kind == "gateway"; }

// Reason for a collecting row: a fault outranks the probe, so a confirmed fault over a failed
// probe reads fault_confirmed, and a healthy probe with no fault falls through to ok.
const char* reasonOfCollecting(std::string_view probe, std::string_view fault) {
  if (fault == kFaultFaulted) return "fault_confirmed";
  if (fault == kFaultConfirming) return "fault_confirming";
  if (probe == kProbeFailed) return "probe_failed";
  if (probe == kProbeStale) return "probe_stale";
  if (probe == kProbeNoData) return "probe_no_data";
  if (probe == kProbeNotApplicable) return "not_applicable";
  return "ok";
}

}  // namespace

// Kept on the row so that deriveAgent can compute the default staleness window without reading the
// parameters again.
void setTiming(targetRow& t, const protocol::config::ProbeParams& params) {
  t.interval = protocol::config::EffectiveInterval(t.kind, params);
  t.cycleDeadline = protocol::config::CycleDeadline(t.kind, params);
}

std::pair<AgentStatus, agentAgg> deriveAgent(const targetRow& t, const applicablePair& p,
                                             const pairFacts& f, Time now) {
  namespace cfg = protocol::config;
  AgentStatus r;
  r.AgentID = p.agentID;
  r.AgentName = p.agentName;
  r.AgentOnline = p.online;

  const msRow* ms = f.ms;
  // A status row speaks for the agent only when the agent itself sent it for the current
  // configuration serial; a predicted row, or one for an older serial, leaves the row pending as
  // if there were none.
  bool reported = ms && ms->source == "reported" && ms->targetConfigSerial == t.configSerial;

  // The moment the current configuration or assignment took effect; what came before it no
  // longer speaks for the monitor.
  std::optional<Time> pendingSince = t.configChangedAt;
  // The later of the two moments wins; for example, a change 20 s ago and an assignment 5 s ago
  // give 5 s ago.
  if (ms && ms->assignedAt && (!pendingSince || ms->assignedAt->After(*pendingSince)))
    pendingSince = ms->assignedAt;

  // The window from the monitor's own schedule, with no upload interval; it also decides when a
  // pending row counts as expired, whatever the agent reported.
  Duration defaultWindow = cfg::StaleAfter(t.interval, t.cycleDeadline, Duration());
  Duration window = defaultWindow;
  // A reported schedule replaces it only when both interval and deadline are positive; the
  // reported interval is in seconds, the deadline in milliseconds, and a missing upload interval
  // counts as zero.
  if (reported && ms->effInterval.value_or(0) > 0 && ms->cycleDeadline.value_or(0) > 0)
    window = cfg::StaleAfter(Second * *ms->effInterval,
                             base::time::Millisecond * *ms->cycleDeadline,
                             Second * ms->uploadInterval.value_or(0));
  // Host monitors have no probe, so they carry no window at all.
  if (t.kind != kKindHost) r.StaleAfterSeconds = window.WholeSeconds();

  // Execution. The three state words are constants, set on the row once they are known.
  std::string_view execState, probeState, faultState;
  // The branches are ordered: a disabled target wins over an offline agent, and both win over
  // anything the agent reported.
  if (!t.enabled) {
    execState = kExecDisabled;
    r.ReasonCode = "target_disabled";
  } else if (!p.online) {
    execState = kExecAgentOffline;
    r.ReasonCode = "agent_offline";
  } else if (reported && ms->status == "active") {
    execState = kExecCollecting;
  } else if (reported && ms->status == "unsupported") {
    execState = kExecUnsupported;
    r.ReasonCode = "unsupported";
    r.BlockReason = ms->reason;
  } else if (reported && ms->status == "target_blocked") {
    execState = kExecTargetBlocked;
    r.ReasonCode = "target_blocked";
    r.MatchedSelector = ms->matchedSelector;
    r.BlockReason = ms->reason;
  } else if (reported && ms->status == "permission_blocked") {
    execState = kExecPermissionBlocked;
    r.ReasonCode = "permission_blocked";
    r.MissingPermissions = ms->missing;
    r.MatchedSelector = ms->matchedSelector;
    r.BlockReason = ms->reason;
  } else {
    // Everything else, an unknown status word included, waits for a report; only this state
    // exposes PendingSince.
    execState = kExecPending;
    r.ReasonCode = "awaiting_status_report";
    r.PendingSince = pendingSince;
  }

  // Probe.
  std::string_view metric = fault::SuccessMetricKind(t.kind);
  // An empty metric means the kind has no success metric to judge.
  if (t.kind == kKindHost || !t.enabled || metric.empty()) {
    probeState = kProbeNotApplicable;
  } else if (!f.primary || (pendingSince && f.primary->ts < pendingSince->UnixSec())) {
    probeState = kProbeNoData;
  } else {
    const sampleVal& s = *f.primary;
    Time at = Time::Unix(s.ts);
    // The last value is shown whatever probe state follows, even when it is stale or its round is
    // incomplete.
    r.LastValue = s.value;
    r.LastMetricKind = s.kind;
    r.LastUnit = s.unit;
    r.LastObservedAt = at;
    // The sent count belongs to this sample only if both carry the same timestamp; otherwise it is
    // taken as zero, which leaves a ping round incomplete.
    int64_t sent = f.sent && f.sent->ts == s.ts ? static_cast<int64_t>(f.sent->value) : 0;
    // Staleness is checked before completeness and classification, so an old failing sample reads
    // stale, not failed.
    if (now.Sub(at) > window) {
      probeState = kProbeStale;
    } else if (isPing(t.kind) && t.pingCount > 0 && !fault::RoundComplete(t.pingCount, sent)) {
      probeState = kProbeNoData;
    } else if (fault::Classify(t.kind, s.value, t.detection) == fault::ClassFail) {
      probeState = kProbeFailed;
    } else {
      probeState = kProbeHealthy;
    }
  }

  // A streak last counted before the current configuration or assignment is not shown.
  if (f.det && f.det->failRounds > 0 &&
      !(f.det->updatedAt && pendingSince && f.det->updatedAt->Before(*pendingSince))) {
    ConfirmProgress c{.FailRounds = f.det->failRounds,
                      .NeedRounds = f.det->needRounds >= 1 ? f.det->needRounds
                                                           : t.detection.FailRounds,
                      .FirstFailAt = std::nullopt};
    if (f.det->firstFailTS) c.FirstFailAt = Time::Unix(*f.det->firstFailTS);
    r.Confirm = c;
  }

  // A firing signal makes the row faulted even when the target is disabled or the probe shows
  // nothing.
  if (f.signal) {
    const firingSignal& s = *f.signal;
    faultState = kFaultFaulted;
    FaultRef ref{.SignalID = s.signalID,
                 .IncidentID = s.incidentID,
                 .Severity = s.severity,
                 .Title = s.title,
                 .ObservedAt = s.observedAt.UTC(),
                 .ConfirmedAt = s.confirmedAt.UTC(),
                 .Attribution = s.attribution,
                 .AttributionEvidence = {}};
    // Empty text, an empty JSON array or invalid JSON leaves the evidence empty.
    if (!s.attrEv.empty() && s.attrEv != "[]" && base::json::Valid(s.attrEv))
      ref.AttributionEvidence.text = s.attrEv;
    r.Fault = std::make_shared<const FaultRef>(std::move(ref));
  } else {
    // With no signal, a streak that is shown means confirming.
    faultState = r.Confirm ? kFaultConfirming : kFaultNormal;
  }

  // Only a collecting row takes its reason from probe and fault; every other execution state keeps
  // the reason set above.
  if (execState == kExecCollecting) r.ReasonCode = reasonOfCollecting(probeState, faultState);
  r.ExecutionState = execState;
  r.ProbeState = probeState;
  r.FaultState = faultState;

  // pendingExpired compares against the default window, never the reported one.
  agentAgg agg{.exec = execState,
               .probe = probeState,
               .fault = faultState,
               .online = p.online,
               .pendingExpired = execState == kExecPending && r.PendingSince &&
                                 now.Sub(*r.PendingSince) > defaultWindow};
  return {std::move(r), std::move(agg)};
}

// Counts the rows by state and returns the first rule that matches: faulted, confirming, failed
// probes, then the states of a monitor with no collecting agent, then healthy, stale, no data.
std::pair<std::string, int64_t> aggregate(bool enabled, const std::vector<agentAgg>& rows) {
  // A disabled monitor is disabled whatever its rows say, and an enabled one with no rows is
  // unassigned; both concern zero agents.
  if (!enabled) return {"disabled", 0};
  if (rows.empty()) return {"unassigned", 0};
  int64_t faulted = 0, confirming = 0, collecting = 0, failed = 0, stale = 0, healthy = 0,
          nodata = 0, na = 0, blocked = 0, pendingFresh = 0, pendingExpired = 0;
  bool anyOnline = false;
  for (const agentAgg& a : rows) {
    if (a.fault == kFaultFaulted) ++faulted;
    if (a.fault == kFaultConfirming) ++confirming;
    // Probe counts include only collecting rows, so a failed probe on an offline or blocked row is
    // not counted.
    if (a.exec == kExecCollecting) {
      ++collecting;
      if (a.probe == kProbeFailed) ++failed;
      if (a.probe == kProbeStale) ++stale;
      if (a.probe == kProbeHealthy) ++healthy;
      if (a.probe == kProbeNoData) ++nodata;
      if (a.probe == kProbeNotApplicable) ++na;
    }
    if (a.exec == kExecUnsupported || a.exec == kExecTargetBlocked ||
        a.exec == kExecPermissionBlocked)
      ++blocked;
    // Each pending row goes to exactly one of the two pending counts.
    if (a.exec == kExecPending) ++(a.pendingExpired ? pendingExpired : pendingFresh);
    anyOnline = anyOnline || a.online;
  }
  int64_t n = static_cast<int64_t>(rows.size());
  if (faulted > 0) return {"faulted", faulted};
  if (confirming > 0) return {"confirming", confirming};
  // All judged collecting rows failing gives probe_failed; for example, two collecting rows, one
  // not applicable and one failed, give 1 == 2 - 1, so probe_failed, while a failed and a stale
  // row give partial_failure.
  if (failed > 0) return {failed == collecting - na ? "probe_failed" : "partial_failure", failed};
  // With nobody collecting: all blocked, then nobody online, then pending rows not yet expired,
  // then expired ones shown as no_data; otherwise only the blocked rows remain to report, with
  // their count.
  if (collecting == 0) {
    if (blocked == n) return {"blocked", n};
    if (!anyOnline) return {"agent_offline", n};
    if (pendingFresh > 0) return {"pending", pendingFresh};
    if (pendingExpired > 0) return {"no_data", pendingExpired};
    return {"blocked", blocked};
  }
  // One healthy agent makes the monitor healthy and hides stale or no-data agents; healthy
  // concerns zero agents.
  if (healthy > 0) return {"healthy", 0};
  if (stale > 0) return {"stale", stale};
  if (nodata > 0) return {"no_data", nodata};
  // Reached only when every collecting row is not applicable.
  return {"healthy", 0};
}

// Negating groupIsDefault puts default groups first, since false sorts before true; ties fall
// through to group name, kind, name and id, compared as strings.
bool targetBefore(const targetRow& a, const targetRow& b) {
  return std::forward_as_tuple(!a.groupIsDefault, a.groupName, a.kind, a.name, a.id) <
         std::forward_as_tuple(!b.groupIsDefault, b.groupName, b.kind, b.name, b.id);
}

}  // namespace quorvin::servercore::targetstatus
