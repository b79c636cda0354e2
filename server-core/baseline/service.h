// The baseline service: learns what normal looks like for one monitor as seen by one agent. Fold
// turns the raw samples of the baselined kinds into one row per local day and daypart holding the
// day's median and 95th percentile; Bands and TargetBaseline aggregate those rows over today and
// the 14 previous local dates. Holds only the store handle and a clock, so it is safe to share;
// readers see what the last committed fold batch wrote.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/baseline/rules.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::baseline {

using base::Context;
using base::Error;
using base::Result;

// Series folded per write transaction, buckets folded per series and run, the default number of
// days Prune keeps, and how many dates before today a band looks at.
inline constexpr size_t kFoldBatch = 32;
inline constexpr int kMaxBuckets = 64;
inline constexpr int kKeepDays = 15;
inline constexpr int kBandDays = 14;

struct BandKey {
  std::string TargetID;  // monitor id
  std::string MetricKind;
  int64_t Daypart = 0;
  bool Weekend = false;
  auto operator<=>(const BandKey&) const = default;
};

struct Band {
  double P50 = 0;
  double P95 = 0;
  int64_t Days = 0;
  int64_t Samples = 0;
  bool operator==(const Band&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("p50", &Band::P50), Field("p95", &Band::P95), Field("days", &Band::Days),
                              Field("samples", &Band::Samples));
  }
};

struct DaypartBand {
  bool Weekend = false;
  int64_t Daypart = 0;
  double P50 = 0;
  double P95 = 0;
  int64_t Days = 0;
  int64_t Samples = 0;
  bool operator==(const DaypartBand&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = DaypartBand;
    return base::json::Fields(Field("weekend", &T::Weekend), Field("daypart", &T::Daypart),
                              Field("p50", &T::P50), Field("p95", &T::P95), Field("days", &T::Days),
                              Field("samples", &T::Samples));
  }
};

// What the console shows of one monitor's learned bands on one agent.
struct TargetBaselineView {
  std::string TargetID;
  std::string AgentID;
  std::string MetricKind;
  bool Learning = true;
  int64_t ObservedDays = 0;
  int64_t MinDays = kMinDays;
  std::vector<DaypartBand> Bands;  // never null on the wire
  bool operator==(const TargetBaselineView&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = TargetBaselineView;
    return base::json::Fields(Field("target_id", &T::TargetID), Field("agent_id", &T::AgentID),
                              Field("metric_kind", &T::MetricKind), Field("learning", &T::Learning),
                              Field("observed_days", &T::ObservedDays), Field("min_days", &T::MinDays),
                              Field("bands", &T::Bands));
  }
};

// The metric kind a monitor's view shows when none is asked for; "" for kinds without one.
std::string_view DefaultMetricKind(std::string_view probeKind);

class Service {
 public:
  // An empty clock means the wall clock.
  explicit Service(store::DB* db, base::time::Clock clock = {}) : db_(db), clock_(std::move(clock)) {}

  // Folds the raw samples newer than each eligible series' watermark, in batches of kFoldBatch
  // series per transaction. The first error ends the run; batches committed before it stay.
  Error Fold(const Context& ctx);

  // Deletes daily rows dated before the local date `days` ago (kKeepDays when days <= 0) or after
  // tomorrow, and watermarks of series that no longer exist, in one transaction.
  Error Prune(const Context& ctx, int days);

  // The bands of the agent for the wanted keys, each key mapped to the configuration serial whose
  // rows count. Keys without a band are absent from the result.
  Result<std::map<BandKey, Band>> Bands(const Context& ctx, std::string_view agentID,
                                        const std::map<BandKey, int64_t>& want);

  // The learned bands of one monitor on one agent for metricKind (the monitor's default kind
  // when empty). A monitor that does not exist gives store::ErrNoRows.
  Result<TargetBaselineView> TargetBaseline(const Context& ctx, std::string_view monitorID,
                                            std::string_view agentID, std::string_view metricKind);

 private:
  struct foldSeries {
    int64_t seriesID = 0;
    std::string targetID;
    std::string agentID;
    std::string metricKind;
    int64_t configSerial = 0;
    int64_t lastTS = 0;
  };

  Result<std::vector<foldSeries>> eligibleSeries(const Context& ctx);
  Error foldBatch(const Context& ctx, std::span<const foldSeries> batch, base::time::Time now);
  Error foldOne(const Context& ctx, store::Tx& tx, const foldSeries& s, base::time::Time now);
  Error foldBucket(const Context& ctx, store::Tx& tx, const foldSeries& s, Range r, base::time::Time now);
  Result<std::vector<dailyRow>> queryDaily(const Context& ctx, std::string_view agentID,
                                           const std::vector<std::string>& targetIDs, int64_t first,
                                           int64_t last);

  store::DB* db_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::baseline
