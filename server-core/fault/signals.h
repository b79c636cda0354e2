// Fault signals and incidents: the record of one confirmed fault, the event accumulator a caller
// holds for its transaction, the roles through which notification planning and incident scene
// bases are reached, and the operations that open and resolve signals and keep their incident in
// step. Every operation runs inside the caller's transaction and publishes nothing itself; the
// caller publishes the accumulator once it has committed (outcome.h), and the signal queries read
// committed rows. The Service holds no lock and no state beyond its collaborators; it is safe from
// any thread as long as each transaction stays on one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/eventbus/bus.h"
#include "server-core/eventbus/events.h"
#include "server-core/notifytext/payload.h"
#include "server-core/store/db.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::fault {

struct Outcome;
struct Round;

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

// Notification planning, run inside the caller's transaction after this package's rows are
// written. An error rolls the caller's transaction back.
class Planner {
 public:
  virtual ~Planner() = default;
  // A new member raised the severity of an incident that was already open.
  virtual Error EscalateTx(const Context& ctx, store::Tx& tx, const IncidentScope& scope,
                           Time now) = 0;
  // A confirmation created a new incident.
  virtual Error PlanOpenTx(const Context& ctx, store::Tx& tx, const IncidentScope& scope,
                           Time now) = 0;
  // A member ended and others still fire.
  virtual Error RecomputeTx(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                            Time now) = 0;
  // The last member ended and the incident resolved with its reason.
  virtual Error ResolveTx(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                          std::string_view reason, Time now) = 0;
};

// Writes the frozen scene base of a just-created incident in the same transaction.
class SnapshotWriter {
 public:
  virtual ~SnapshotWriter() = default;
  virtual Error WriteIncidentBase(const Context& ctx, store::Tx& tx,
                                  std::string_view incident_id, Time now) = 0;
};

// One firing member of an incident, as recomputation needs it.
struct Member {
  std::string AgentID;
  std::string SiteID;
  std::string DetectorKey;
  std::string ProbeKind;
  std::string TargetID;
  std::string ProxyID;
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

// Steps that live with other parts of fault detection. Each may be left empty: the title is
// then the Chinese title of titles.h, precursor fluctuations are linked by linkPrecursors of
// fluctuations.h, and incidents carry no attribution.
struct Hooks {
  // The Chinese title of a signal.
  std::function<std::string(const Signal&)> SignalTitle;
  // Links the precursor fluctuations of a target and agent to an incident; failures are the
  // hook's own to log.
  std::function<void(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                     std::string_view target_id, std::string_view agent_id, Time since, Time now)>
      LinkFluctuations;
  // The attribution of an incident from its firing members.
  std::function<Result<Attribution>(const Context& ctx, store::Tx& tx,
                                    std::string_view incident_id,
                                    const std::vector<Member>& members)>
      Attribute;
};

// The per-monitor checks another detector runs beside availability on the same rounds: advanced
// once per round with the availability state after it, saved once per packet.
class DegradationChecks {
 public:
  virtual ~DegradationChecks() = default;
  // failing: a failed round in a row or a firing availability signal; firing: the latter.
  virtual Error Advance(const Context& ctx, store::Tx& tx, const Round& round, bool failing,
                        bool firing) = 0;
  virtual Error Save(const Context& ctx, store::Tx& tx) = 0;
};

// What recomputing the attributions of an agent's incidents changed.
struct AttributionChanges {
  std::vector<std::string> IncidentIDs;  // incidents whose attribution changed
  std::vector<std::string> TargetIDs;    // targets whose status may show it
};

// Steps of an evaluation that live with other detectors. Each may be left empty: monitors then
// run the degradation checks of degradation.h and attributions are not recomputed.
struct EvaluationHooks {
  // The checks of the monitor of last for the agent; null when it has none.
  std::function<Result<std::unique_ptr<DegradationChecks>>(
      const Context& ctx, store::Tx& tx, std::string_view agent_id, std::string_view site_id,
      std::string_view agent_name, const Round& last, TxOut& out, Time now)>
      LoadDegradationChecks;
  std::function<Result<AttributionChanges>(const Context& ctx, store::Tx& tx,
                                           std::string_view agent_id, std::string_view site_id,
                                           Time now)>
      RecomputeAgentAttributions;
};

// The incident a signal joined.
struct IncidentRef {
  std::string ID;
  bool Created = false;
  std::string Severity;  // stored severity of an existing incident; empty when created
};

// A monitor group's facts as signals need them.
struct GroupMeta {
  std::string Name;
  bool Merge = false;
};

class Service {
 public:
  // planner and snapshots may be null; their calls are then skipped. Neither is owned.
  Service(Planner* planner, SnapshotWriter* snapshots, Hooks hooks = {})
      : planner_(planner), snapshots_(snapshots), hooks_(std::move(hooks)) {}
  // db serves the signal queries and bus receives published events; either may be null (a
  // service without a bus publishes nothing). None is owned.
  Service(store::DB* db, eventbus::Bus* bus, Planner* planner, SnapshotWriter* snapshots,
          Hooks hooks = {})
      : db_(db), bus_(bus), planner_(planner), snapshots_(snapshots), hooks_(std::move(hooks)) {}

  // Evaluation collaborators: the clock (empty means the wall clock) and the steps of other
  // detectors. Set before the service is shared.
  void SetEvaluation(base::time::Clock clock, EvaluationHooks hooks) {
    clock_ = std::move(clock);
    eval_ = std::move(hooks);
  }

  // Advances the availability detector (and the degradation checks) of the agent by one packet's
  // rounds, sorted by monitor and time, inside ingest's transaction. Every error is returned
  // unchanged so that ingest rolls the whole evaluation back.
  Result<Outcome> EvaluateAgentTx(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                                  std::string_view site_id, const std::vector<Round>& rounds);
  // The rounds of one monitor, in time order.
  Error advanceDetector(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                        std::string_view site_id, TxOut& out, std::string_view agent_name,
                        std::span<const Round> rounds, Time now);

  // Publishes what an evaluation collected, once its transaction has committed. An absent
  // outcome publishes nothing.
  void PublishOutcome(const Context& ctx, const Outcome* outcome);

  // Publishes an accumulator after its transaction committed: confirmations, resolutions, then
  // incident openings, updates and resolutions, each list in its own order.
  void publish(const TxOut* out);

  // One "target.status.changed" event for the non-empty ids, repeats dropped, first order kept;
  // none when no id remains.
  void publishTargetStatus(std::string_view site_id, const std::vector<std::string>& target_ids);

  // Signals newest confirmation first. Empty texts filter nothing; state filters only when it is
  // "firing" or "resolved"; a limit outside 1..500 means 50.
  Result<std::vector<Signal>> ListSignals(const Context& ctx, std::string_view site_id,
                                          std::string_view agent_id, std::string_view target_id,
                                          std::string_view detector_key, std::string_view state,
                                          int64_t limit);

  // Every signal of an incident, firing ones first, each group newest confirmation first.
  Result<std::vector<Signal>> IncidentSignals(const Context& ctx, std::string_view incident_id);

  // Distinct targets of the incident's firing signals that are failing right now.
  Result<int64_t> CountAbnormalTargets(const Context& ctx, std::string_view incident_id);

  // Runs a complete statement that selects the signal columns in stored order, resolved_at and
  // incident_id last, followed by a 1/0 currently-abnormal column, and reads its rows. The
  // reader pool serves it; errors come back unchanged and malformed evidence reads as none.
  Result<std::vector<Signal>> query(const Context& ctx, std::string_view sql,
                                    std::span<const store::Arg> args);

  // Stores a confirmed signal, joins or creates the incident of open_key and brings the
  // incident up to date. observed_since is zero when the detector has no streak start to give.
  Error openSignal(const Context& ctx, store::Tx& tx, const Signal& sig, int64_t port,
                   std::string_view open_key, std::string_view title, Time observed_since,
                   Time now, TxOut& out);

  // Ends a firing signal and, with its last firing member, its incident. A signal that is not
  // firing is left alone without error.
  Error resolveSignal(const Context& ctx, store::Tx& tx, std::string_view signal_id,
                      std::string_view reason, TxOut& out, Time resolved_at, Time now);

  // Rewrites severity, suspected layer, summary and attribution of an incident from its firing
  // members and returns the severity; with no firing member nothing is written and "warn" is
  // returned.
  Result<std::string> recomputeIncident(const Context& ctx, store::Tx& tx,
                                        std::string_view incident_id);

 private:
  friend class AgentSignals;  // agent-offline signals share the collaborators

  std::string titleOf(const Signal& sig) const;

  store::DB* db_ = nullptr;
  eventbus::Bus* bus_ = nullptr;
  Planner* planner_;
  SnapshotWriter* snapshots_;
  Hooks hooks_;
  base::time::Clock clock_;
  EvaluationHooks eval_;
};

// Stores sig as a firing signal with the given port. sig.IncidentID must be set.
Error insertSignal(const Context& ctx, store::Querier& q, const Signal& sig, int64_t port);

// The open incident holding open_key, or a new one created with the given facts.
Result<IncidentRef> findOrCreateIncident(const Context& ctx, store::Querier& q,
                                         std::string_view open_key, std::string_view site_id,
                                         std::string_view group_id, std::string_view group_name,
                                         std::string_view title, std::string_view severity,
                                         std::string_view layer, Time opened_at);

// The firing members of an incident in stored order.
Result<std::vector<Member>> loadFiringMembers(const Context& ctx, store::Querier& q,
                                              std::string_view incident_id);

// Adds one timeline row; an empty incident id writes nothing and a failed insert is dropped, as
// the timeline is commentary and must never undo the change it describes.
void addTimeline(const Context& ctx, store::Querier& q, std::string_view incident_id,
                 std::string_view kind, std::string_view message, std::string_view ref, Time ts);

// Name and merging of a monitor group; an empty id or a missing row gives no name and no merging.
Result<GroupMeta> groupMeta(const Context& ctx, store::Querier& q, std::string_view group_id);

// The name signals of an agent are frozen under: display name, else hostname, else the id.
Result<std::string> agentDisplayName(const Context& ctx, store::Querier& q,
                                     std::string_view agent_id);

// The Chinese one-line summary of an incident's firing signals.
Result<std::string> renderIncidentSummary(const Context& ctx, store::Querier& q,
                                          std::string_view incident_id);

// The columns ScanDetails expects, in order; the notification payload builder selects the same.
inline constexpr char kDetailColumns[] =
    "probe_kind, metric_kind, comparator, threshold, value, reason_code, reason_detail, "
    "target_name, target_addr, COALESCE(layer, ''), severity, agent_name";

// Turns rows of kDetailColumns into fault details; closes rows on every path.
Result<std::vector<notifytext::FaultDetail>> ScanDetails(store::Rows& rows);

}  // namespace quorvin::servercore::fault
