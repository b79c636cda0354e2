// Fluctuations: failing streaks that ended before they confirmed a fault. They are recorded inside
// ingest's transaction with their display facts and evidence frozen, linked as precursors to the
// incident of a fault confirmed soon after on the same target and agent, pruned by age, and
// listed for the console with a count of what else the agent saw go wrong at the same time.
// Detectors record and link them through fluctuations_internal.h inside their transaction;
// Fluctuations serves pruning and the console, holds only its handles and is safe from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/fault/records.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::fault {

// One stored fluctuation as the console sees it. The three concurrency counts are computed when
// listed and never stored.
struct Fluctuation {
  std::string ID;  // "flx_" + UUID
  std::string SiteID;
  std::string AgentID;
  std::string AgentName;
  std::string TargetID;  // a probe target, or the host anchor for host families
  std::string TargetName;
  std::string TargetAddr;
  int64_t Port = 0;
  std::string ProbeKind;
  std::string GroupID;
  std::string Layer;
  std::string DetectorKey;
  int64_t FailRounds = 0;
  int64_t FailThreshold = 0;
  std::string MetricKind;
  std::string Comparator;
  double Value = 0;
  double Threshold = 0;
  int64_t ReasonCode = 0;
  std::string ReasonDetail;
  std::vector<FailEvidence> Rounds;
  Time StartedAt;
  Time EndedAt;
  std::string IncidentID;  // empty while unlinked
  int64_t ConcurrentTargets = 0;
  int64_t ConcurrentFluctuations = 0;
  int64_t ConcurrentFaults = 0;

  bool operator==(const Fluctuation&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kNullIfEmpty;
    using base::json::kOmitEmpty;
    using T = Fluctuation;
    return base::json::Fields(
        Field("id", &T::ID), Field("site_id", &T::SiteID), Field("agent_id", &T::AgentID),
        Field("agent_name", &T::AgentName), Field("target_id", &T::TargetID),
        Field("target_name", &T::TargetName), Field("target_addr", &T::TargetAddr),
        Field("target_port", &T::Port, kOmitEmpty), Field("probe_kind", &T::ProbeKind),
        Field("group_id", &T::GroupID, kOmitEmpty), Field("layer", &T::Layer),
        Field("detector_key", &T::DetectorKey), Field("fail_rounds", &T::FailRounds),
        Field("fail_threshold", &T::FailThreshold), Field("metric_kind", &T::MetricKind),
        Field("comparator", &T::Comparator), Field("value", &T::Value),
        Field("threshold", &T::Threshold), Field("reason_code", &T::ReasonCode),
        Field("reason_detail", &T::ReasonDetail), Field("rounds", &T::Rounds, kNullIfEmpty),
        Field("started_at", &T::StartedAt), Field("ended_at", &T::EndedAt),
        Field("incident_id", &T::IncidentID, kOmitEmpty),
        Field("concurrent_targets", &T::ConcurrentTargets),
        Field("concurrent_fluctuations", &T::ConcurrentFluctuations),
        Field("concurrent_faults", &T::ConcurrentFaults));
  }
};

// One filtered page and the number of rows the filter matches regardless of the page size.
struct FluctuationPage {
  std::vector<Fluctuation> Items;
  int64_t Total = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("items", &FluctuationPage::Items),
                              Field("total", &FluctuationPage::Total));
  }
};

inline constexpr int64_t kDefaultFluctuationLimit = 50;
inline constexpr int64_t kMaxFluctuationLimit = 500;

// Empty texts and non-positive times set no condition.
struct FluctuationFilter {
  std::string SiteID;
  std::string AgentID;
  std::string TargetID;
  std::string IncidentID;
  int64_t Since = 0;  // Unix seconds, ended at or after
  int64_t Until = 0;  // Unix seconds, ended before
  int64_t Limit = 0;  // 1..500, anything else means 50
};

// Pruning and the console listing, over the store handle.
class Fluctuations {
 public:
  // clock gives "now" for signals that are still firing; empty means the wall clock.
  explicit Fluctuations(store::DB& db, base::time::Clock clock = {})
      : db_(db), clock_(std::move(clock)) {}

  // Deletes unlinked rows that ended before cutoff and rows whose incident's evidence expired.
  Result<int64_t> PruneFluctuations(const Context& ctx, Time cutoff);

  // One page, newest streak first, with its total and concurrency counts. The total and the page
  // are separate reads and may disagree when rows are written in between.
  Result<FluctuationPage> ListFluctuations(const Context& ctx, const FluctuationFilter& filter);

 private:
  Result<std::vector<Fluctuation>> queryFluctuations(const Context& ctx, std::string_view query,
                                                     std::span<const store::Arg> args);
  // Fills the three counts of every element; two reads per distinct agent.
  Error annotateConcurrency(const Context& ctx, std::vector<Fluctuation>& items);

  store::DB& db_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::fault
