// Incident operations: the evidence kept with an incident. Scene snapshots freeze what the server
// knew when the incident opened (the base, written in the opening transaction) and collect each
// involved agent's own view of its scene until a deadline, under a size cap; traceroute reports
// shipped by agents are stored with their hops and linked to the firing fault signals whose
// destination they measured. The assembly builds one Service, hands it to fault detection as its
// SnapshotWriter, to ingest as its Tracer and to the agent hub for replies and reconnects,
// subscribes the bus hooks, and runs Recover once, Tick every 5 s and Retention hourly.
// Thread-safe: no state in memory besides the pusher; coordination rests on the database.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/telemetry/snapshot.h"
#include "protocol/telemetry/trace.h"
#include "server-core/eventbus/bus.h"
#include "server-core/eventbus/events.h"
#include "server-core/fault/roles.h"
#include "server-core/metrics/store.h"
#include "server-core/settings/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::incidentops {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;
namespace json = base::json;

// Sends a scene request to an agent's live session; the agent hub implements it. True when the
// request was queued. May block up to the session's queue limit.
class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual bool PushIncidentSnapshotRequest(std::string_view agent_id,
                                           const protocol::config::IncidentSnapshotRequest& req) = 0;
};

struct Deps {
  store::DB& db;
  metrics::Store* metrics = nullptr;    // absent: bases carry no recent samples
  settings::Service* settings = nullptr;  // absent: every setting at its default
  eventbus::Bus* bus = nullptr;         // absent: nothing is published
  base::time::Clock clock = {};         // empty: the wall clock
};

inline constexpr char kCollecting[] = "collecting";
inline constexpr char kComplete[] = "complete";
inline constexpr char kPartial[] = "partial";
inline constexpr char kFailed[] = "failed";

struct SnapshotEntry {
  std::string AgentID;
  std::string AgentName;
  std::string Status;
  std::string Reason;
  int64_t ClockSkewMs = 0;
  bool Skewed = false;
  json::RawMessage Payload;
  Time RequestedAt;
  std::optional<Time> ReceivedAt;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotEntry;
    return json::Fields(Field("agent_id", &T::AgentID), Field("agent_name", &T::AgentName),
                        Field("status", &T::Status), Field("reason", &T::Reason, json::kOmitEmpty),
                        Field("clock_skew_ms", &T::ClockSkewMs), Field("skewed", &T::Skewed),
                        Field("payload", &T::Payload, json::kOmitEmpty),
                        Field("requested_at", &T::RequestedAt), Field("received_at", &T::ReceivedAt));
  }
};

// An incident's snapshot as the console reads it.
struct SnapshotView {
  std::string IncidentID;
  std::string Status;
  json::RawMessage Base;  // null when the snapshot was made without one
  int64_t TotalBytes = 0;
  bool Truncated = false;
  Time DeadlineAt;
  Time CreatedAt;
  std::vector<SnapshotEntry> Entries;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotView;
    return json::Fields(Field("incident_id", &T::IncidentID), Field("status", &T::Status),
                        Field("base", &T::Base), Field("total_bytes", &T::TotalBytes),
                        Field("truncated", &T::Truncated), Field("deadline_at", &T::DeadlineAt),
                        Field("created_at", &T::CreatedAt), Field("entries", &T::Entries));
  }
};

// What one batch of trace reports touched, published once ingest has committed.
struct TraceOutcome {
  std::vector<eventbus::IncidentEvent> Touched;     // incidents that got a link
  std::vector<eventbus::IncidentEvent> Attributed;  // of those, whose attribution changed
};

// One stored trace report; Hops is filled only by TraceReport.
struct TraceAttemptView {
  int64_t Attempt = 0;
  std::string Addr;
  std::string Hostname;
  double RTTMs = 0;
  bool Timeout = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = TraceAttemptView;
    return json::Fields(Field("attempt", &T::Attempt), Field("addr", &T::Addr, json::kOmitEmpty),
                        Field("hostname", &T::Hostname, json::kOmitEmpty),
                        Field("rtt_ms", &T::RTTMs, json::kOmitEmpty), Field("timeout", &T::Timeout));
  }
};

struct TraceHopView {
  int64_t TTL = 0;
  std::vector<TraceAttemptView> Attempts;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("ttl", &TraceHopView::TTL), Field("attempts", &TraceHopView::Attempts));
  }
};

struct TraceSummary {
  std::string ReportID;
  std::string AgentID;
  std::string AgentName;
  std::string Mode;
  std::string DestHost;
  std::string DestIP;
  int64_t Port = 0;
  std::string Status;
  std::string Reason;
  bool Reached = false;
  int64_t ReachedTTL = 0;
  std::string TriggerReason;
  int64_t TriggerStreak = 0;
  std::optional<Time> FirstFailedAt;
  std::string FallbackFrom;
  std::string FallbackReason;
  std::string SubjectKind;
  std::string SubjectReason;
  std::string PathScope;
  std::string EgressID;
  int64_t EgressConfigSerial = 0;
  int64_t ActiveRefs = 0;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  Time ReceivedAt;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = TraceSummary;
    constexpr unsigned kO = json::kOmitEmpty;
    return json::Fields(
        Field("report_id", &T::ReportID), Field("agent_id", &T::AgentID), Field("agent_name", &T::AgentName),
        Field("mode", &T::Mode), Field("dest_host", &T::DestHost), Field("dest_ip", &T::DestIP, kO),
        Field("port", &T::Port, kO), Field("status", &T::Status), Field("reason", &T::Reason, kO),
        Field("reached", &T::Reached), Field("reached_ttl", &T::ReachedTTL, kO),
        Field("trigger_reason", &T::TriggerReason, kO), Field("trigger_streak", &T::TriggerStreak, kO),
        Field("first_failed_at", &T::FirstFailedAt, kO), Field("fallback_from", &T::FallbackFrom, kO),
        Field("fallback_reason", &T::FallbackReason, kO), Field("subject_kind", &T::SubjectKind),
        Field("subject_reason", &T::SubjectReason, kO), Field("path_scope", &T::PathScope),
        Field("egress_id", &T::EgressID, kO), Field("egress_config_serial", &T::EgressConfigSerial, kO),
        Field("active_refs", &T::ActiveRefs), Field("started_at", &T::StartedAt),
        Field("completed_at", &T::CompletedAt), Field("received_at", &T::ReceivedAt));
  }
};

struct TraceReportView {
  TraceSummary Summary;  // active_refs is always 0: the view belongs to no incident
  std::vector<TraceHopView> Hops;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(json::Embed(&TraceReportView::Summary), Field("hops", &TraceReportView::Hops));
  }
};

// A report found by TraceReport, with its site so callers can refuse another site's.
struct FoundTraceReport {
  TraceReportView View;
  std::string SiteID;
};

class Service final : public fault::SnapshotWriter {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The hub is built after this service; until it is set no request is sent.
  void SetPusher(Pusher* p) { pusher_.store(p); }

  // --- Scene snapshots.

  // In the transaction that opens the incident: writes the snapshot row with its frozen base.
  // A base that cannot be built still leaves a "failed" row; the cause is returned.
  Error WriteIncidentBase(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                          Time now) override;
  // incident.opened: one entry per agent of the incident, each asked for its scene.
  Error OnIncidentOpened(const Context& ctx, const eventbus::IncidentEvent& ev);
  // A session of the agent was registered: its still-open requests go out again.
  void OnAgentConnected(const Context& ctx, std::string_view agent_id);
  // A scene reply carried by the agent's session. Replies that match nothing are dropped.
  Error IngestSnapshot(const Context& ctx, std::string_view agent_id,
                       const protocol::telemetry::IncidentSnapshot& reply);
  // The console view; nullopt when the incident has no snapshot.
  Result<std::optional<SnapshotView>> Snapshot(const Context& ctx, std::string_view incident_id);

  // Finalise overdue snapshots and deactivate links of signals that stopped firing.
  Error Recover(const Context& ctx) { return Tick(ctx); }
  Error Tick(const Context& ctx);
  // Drops the agents' replies of incidents resolved longer ago than the retention.
  Error Retention(const Context& ctx);

  // --- Traceroute evidence.

  // In the packet's transaction, after the detectors: stores the reports and links them to the
  // agent's firing signals. nullopt when no incident was touched.
  Result<std::optional<TraceOutcome>> IngestTracesTx(
      const Context& ctx, store::Tx& tx, std::string_view agent_id, std::string_view site_id,
      const std::vector<protocol::telemetry::TraceResult>& traces);
  // After ingest's commit.
  void PublishTraceOutcome(const Context& ctx, const TraceOutcome* outcome);
  // fault.confirmed: claims reports that arrived within the last 15 minutes. Opens its own write
  // transaction, so never call it while holding one.
  Error OnSignalConfirmed(const Context& ctx, const eventbus::SignalEvent& ev);
  // fault.resolved: the signal's links become inactive.
  Error OnSignalResolved(const Context& ctx, std::string_view signal_id);
  // Every report linked to the incident, newest first.
  Result<std::vector<TraceSummary>> TracesForIncident(const Context& ctx, std::string_view incident_id);
  Result<std::optional<FoundTraceReport>> TraceReport(const Context& ctx, std::string_view report_id);

  // True for dns, nat, tcp, http and icmp probes whose metric is "probe.<kind>.*".
  static bool TraceEligibleMetric(std::string_view probe_kind, std::string_view metric_kind);

  // The agent's display name, else its host name, else empty (read errors included).
  std::string agentName(const Context& ctx, std::string_view agent_id);
  bool diagEnabled(const Context& ctx) const;

 private:
  Time now() const { return base::time::NowFrom(deps_.clock).UTC(); }
  int64_t setting(const Context& ctx, std::string_view key) const;

  Error finalizeSnapshot(const Context& ctx, const std::string& snapshot_id, bool expired);
  Error finalizeExpiredSnapshots(const Context& ctx);
  Result<std::pair<int64_t, bool>> enforceSizeCap(const Context& ctx, const std::string& snapshot_id);
  void dispatchSnapshot(std::string_view agent_id, std::string_view incident_id,
                        std::string_view request_id, Time deadline,
                        std::vector<protocol::config::SnapshotTargetRef> refs);
  std::vector<protocol::config::SnapshotTargetRef> snapshotTargets(const Context& ctx,
                                                                   std::string_view incident_id,
                                                                   std::string_view agent_id,
                                                                   std::string_view base);
  Result<std::vector<std::string>> attachTrace(const Context& ctx, store::Tx& tx,
                                               std::string_view agent_id,
                                               const protocol::telemetry::TraceResult& r,
                                               std::string_view report_id, Time now);
  void publishAttributionRefresh(const Context& ctx, const std::string& incident_id,
                                 const std::string& site_id);

  Deps deps_;
  std::atomic<Pusher*> pusher_{nullptr};
};

// Shortens a base document to fit limit bytes: recent samples first, then the agents and
// targets lists, then members from the end. Returns the text and whether anything was cut; a
// text that is not a base document comes back unchanged.
std::pair<std::string, bool> truncateBase(std::string_view base, int64_t limit);

}  // namespace quorvin::servercore::incidentops
