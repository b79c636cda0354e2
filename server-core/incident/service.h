// The incident and storm read model: lists, counts and opens incidents and alert storms for the
// console, with the counts derived from their signals, snapshots, trace references and planned
// notifications, the incident timeline and the 24-hour overview; the tray reads CountOpen.
// Writes nothing and holds nothing but the store: every read goes through the reader pool, so one
// Service may be shared by any number of threads.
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
#include "server-core/store/db.h"

namespace quorvin::servercore::incident {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// The incident list filter; empty texts and absent times add no condition. Times are compared
// with stored times as text, so they are taken in UTC.
struct Filter {
  std::string State;  // "open" or "resolved"; any other word filters nothing
  std::string Severity;
  std::string GroupID;
  std::string AgentID;    // a signal of the incident has this agent
  std::string TargetID;   // a signal of the incident has this target
  std::string ProbeKind;  // a signal's probe kind or detector key
  std::string StormID;
  std::string Query;  // LIKE pattern over titles, summaries, target names and addresses, agents
  std::optional<Time> Since;  // opened at or after
  std::optional<Time> Until;  // opened before
};

struct Incident {
  std::string ID;
  std::string SiteID;
  std::string GroupID;
  std::string GroupName;
  std::string Title;
  std::string SuspectedLayer;
  std::string State;
  std::string Severity;
  std::string Summary;
  std::string ResolveReason;
  bool EvidenceExpired = false;
  std::string SnapshotStatus;  // empty without a scene snapshot
  int64_t TraceCount = 0;
  int64_t MemberCount = 0;
  int64_t ActiveMemberCount = 0;
  int64_t NotifiedCount = 0;  // sent deliveries of the incident and of its storm
  int64_t PendingNotifyCount = 0;
  std::string Attribution;
  base::json::RawMessage AttributionEvidence;  // empty when none
  std::string StormID;
  Time OpenedAt;
  std::optional<Time> ResolvedAt;

  bool operator==(const Incident&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = Incident;
    return base::json::Fields(
        Field("id", &T::ID), Field("site_id", &T::SiteID), Field("group_id", &T::GroupID),
        Field("group_name", &T::GroupName), Field("title", &T::Title),
        Field("suspected_layer", &T::SuspectedLayer), Field("state", &T::State),
        Field("severity", &T::Severity), Field("summary", &T::Summary),
        Field("resolve_reason", &T::ResolveReason, kOmitEmpty),
        Field("evidence_expired", &T::EvidenceExpired),
        Field("snapshot_status", &T::SnapshotStatus), Field("trace_count", &T::TraceCount),
        Field("member_count", &T::MemberCount),
        Field("active_member_count", &T::ActiveMemberCount),
        Field("notified_count", &T::NotifiedCount),
        Field("pending_notify_count", &T::PendingNotifyCount),
        Field("attribution", &T::Attribution),
        Field("attribution_evidence", &T::AttributionEvidence, kOmitEmpty),
        Field("storm_id", &T::StormID, kOmitEmpty), Field("opened_at", &T::OpenedAt),
        Field("resolved_at", &T::ResolvedAt));
  }
};

struct Storm {
  std::string ID;
  std::string SiteID;
  std::string AgentID;
  std::string AgentName;
  std::string State;
  std::string Severity;
  std::string SuspectedLayer;
  int64_t FaultCount = 0;
  int64_t OpenFaultCount = 0;
  int64_t GroupCount = 0;
  int64_t NotifiedCount = 0;  // the storm's own deliveries
  int64_t PendingNotifyCount = 0;
  Time OpenedAt;
  std::optional<Time> ResolvedAt;

  bool operator==(const Storm&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Storm;
    return base::json::Fields(
        Field("id", &T::ID), Field("site_id", &T::SiteID), Field("agent_id", &T::AgentID),
        Field("agent_name", &T::AgentName), Field("state", &T::State),
        Field("severity", &T::Severity), Field("suspected_layer", &T::SuspectedLayer),
        Field("fault_count", &T::FaultCount), Field("open_fault_count", &T::OpenFaultCount),
        Field("group_count", &T::GroupCount), Field("notified_count", &T::NotifiedCount),
        Field("pending_notify_count", &T::PendingNotifyCount), Field("opened_at", &T::OpenedAt),
        Field("resolved_at", &T::ResolvedAt));
  }
};

struct TimelineEntry {
  Time TS;
  std::string Kind;
  std::string Message;
  std::string Ref;

  bool operator==(const TimelineEntry&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = TimelineEntry;
    return base::json::Fields(Field("ts", &T::TS), Field("kind", &T::Kind),
                              Field("message", &T::Message),
                              Field("ref", &T::Ref, base::json::kOmitEmpty));
  }
};

// The overview of one site since a moment (the console passes 24 hours ago).
struct Stats {
  int64_t Open = 0;
  int64_t Opened24h = 0;
  int64_t Resolved24h = 0;
  std::string TopLayer;  // most frequent layer of open and recent incidents; ties: first as text

  bool operator==(const Stats&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Stats;
    return base::json::Fields(Field("open", &T::Open), Field("opened_24h", &T::Opened24h),
                              Field("resolved_24h", &T::Resolved24h),
                              Field("top_layer", &T::TopLayer));
  }
};

class Service {
 public:
  // db is not owned and must outlive the service.
  explicit Service(store::DB* db) : db_(db) {}

  // Matching incidents of the site, newest opening first, limit and offset applied after the
  // filter; an empty list when none match.
  Result<std::vector<Incident>> List(const Context& ctx, std::string_view site_id, int64_t limit,
                                     int64_t offset, const Filter& f);
  Result<int64_t> Count(const Context& ctx, std::string_view site_id, const Filter& f);
  // One incident of any site; store::ErrNoRows() when there is none.
  Result<Incident> Get(const Context& ctx, std::string_view id);
  // Oldest first.
  Result<std::vector<TimelineEntry>> Timeline(const Context& ctx, std::string_view id);
  Result<int64_t> CountOpen(const Context& ctx, std::string_view site_id);
  // With a failing layer query the counts come back together with its error.
  std::pair<Stats, Error> OverviewStats(const Context& ctx, std::string_view site_id, Time since);
  // Open storms of the site, newest opening first.
  Result<std::vector<Storm>> OpenStorms(const Context& ctx, std::string_view site_id);
  // One storm in any state; store::ErrNoRows() when there is none.
  Result<Storm> GetStorm(const Context& ctx, std::string_view id);

 private:
  store::DB* db_;
};

}  // namespace quorvin::servercore::incident
