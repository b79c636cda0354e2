// The records the metric store hands out: points of a series, per-kind summaries, row counts,
// series listings, availability ratios, purge counts and the cleanup inventory, with their JSON
// members where the API sends them; and the retention of the four storage tiers.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/time/time.h"

namespace quorvin::servercore::metrics {

namespace json = base::json;
using base::time::Time;

// Retention of each tier in seconds; 0 or less keeps the tier for ever.
struct RetentionConfig {
  int64_t RawSeconds = 0;
  int64_t M1Seconds = 0;
  int64_t H1Seconds = 0;
  int64_t D1Seconds = 0;
  bool operator==(const RetentionConfig&) const = default;
};

// 2 days of samples, 30 days of minutes, 730 days of hours, days for ever.
inline constexpr RetentionConfig kDefaultRetention{172800, 2592000, 63072000, 0};

// One value as served: a raw sample, or a bucket's average from a rollup tier.
struct Point {
  Time TS;
  std::string Kind;
  std::string Target;
  std::string Layer;
  double Value = 0;
  std::string Unit;
  std::string MonitorID;
  bool operator==(const Point&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Point;
    return json::Fields(Field("ts", &T::TS), Field("kind", &T::Kind), Field("target", &T::Target),
                        Field("layer", &T::Layer), Field("value", &T::Value), Field("unit", &T::Unit),
                        Field("monitor_id", &T::MonitorID, json::kOmitEmpty));
  }
};

struct LatestPoint {
  Time TS;
  double Value = 0;
  bool operator==(const LatestPoint&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("ts", &LatestPoint::TS), Field("value", &LatestPoint::Value));
  }
};

struct KindSummary {
  std::optional<LatestPoint> Latest;
  std::optional<LatestPoint> LatestNonzero;
  std::optional<double> P95;
  std::optional<double> Avg;
  int64_t Count = 0;
  bool operator==(const KindSummary&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = KindSummary;
    return json::Fields(Field("latest", &T::Latest), Field("latest_nonzero", &T::LatestNonzero),
                        Field("p95", &T::P95), Field("avg", &T::Avg), Field("count", &T::Count));
  }
};

struct Stats {
  int64_t Series = 0;
  int64_t Samples = 0;
  int64_t Rollup1m = 0;
  int64_t Rollup1h = 0;
  int64_t Rollup1d = 0;
  bool operator==(const Stats&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Stats;
    return json::Fields(Field("series", &T::Series), Field("samples", &T::Samples),
                        Field("rollup_1m", &T::Rollup1m), Field("rollup_1h", &T::Rollup1h),
                        Field("rollup_1d", &T::Rollup1d));
  }
};

struct SeriesInfo {
  std::string Kind;
  std::string Target;
  std::string Layer;
  std::string Unit;
  std::string MonitorID;
  bool operator==(const SeriesInfo&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SeriesInfo;
    return json::Fields(Field("kind", &T::Kind), Field("target", &T::Target), Field("layer", &T::Layer),
                        Field("unit", &T::Unit), Field("monitor_id", &T::MonitorID, json::kOmitEmpty));
  }
};

struct AvailabilityRatio {
  std::string MonitorID;
  std::string AgentID;
  int64_t Rounds = 0;
  int64_t OKRounds = 0;
  double Ratio = 0;
  bool operator==(const AvailabilityRatio&) const = default;

  // The record with Ratio = OKRounds / Rounds, or 0 without rounds.
  AvailabilityRatio withRatio() const;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = AvailabilityRatio;
    return json::Fields(Field("monitor_id", &T::MonitorID), Field("agent_id", &T::AgentID, json::kOmitEmpty),
                        Field("rounds", &T::Rounds), Field("ok_rounds", &T::OKRounds),
                        Field("ratio", &T::Ratio));
  }
};

// A latest value of a host-wide series; never sent as JSON.
struct TargetValue {
  std::string Target;
  double Value = 0;
  int64_t TS = 0;
  bool operator==(const TargetValue&) const = default;
};

// The latest value of one series of a monitor, with the series' identity; never sent as JSON.
struct MonitorLatest {
  std::string MonitorID;
  std::string AgentID;
  std::string Kind;
  std::string Unit;
  int64_t ConfigSerial = 0;
  int64_t TS = 0;
  double Value = 0;
  bool operator==(const MonitorLatest&) const = default;
};

// The same, seen in place: the texts are the store's own.
struct MonitorLatestRef {
  std::string_view MonitorID;
  std::string_view AgentID;
  std::string_view Kind;
  std::string_view Unit;
  int64_t ConfigSerial = 0;
  int64_t TS = 0;
  double Value = 0;
};

struct PurgeCounts {
  int64_t Samples = 0;
  int64_t Rollups = 0;  // rows of all three rollup tiers
  int64_t Series = 0;
  bool operator==(const PurgeCounts&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = PurgeCounts;
    return json::Fields(Field("samples", &T::Samples), Field("rollups", &T::Rollups),
                        Field("series", &T::Series));
  }
};

struct RangeCounts {
  int64_t Samples = 0;
  int64_t Rollup1m = 0;
  int64_t Rollup1h = 0;
  int64_t Rollup1d = 0;
  int64_t Rollups() const { return Rollup1m + Rollup1h + Rollup1d; }
  bool operator==(const RangeCounts&) const = default;
};

struct InventoryEntry {
  int64_t SeriesID = 0;
  std::string AgentID;
  std::string MonitorID;
  std::string Kind;
  std::string Target;
  std::string Layer;
  std::string Unit;
  int64_t Earliest = 0;  // Unix seconds; 0 without data
  int64_t Latest = 0;
  int64_t EstSamples = 0;
  bool operator==(const InventoryEntry&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = InventoryEntry;
    return json::Fields(Field("series_id", &T::SeriesID), Field("agent_id", &T::AgentID),
                        Field("monitor_id", &T::MonitorID), Field("kind", &T::Kind),
                        Field("target", &T::Target), Field("layer", &T::Layer), Field("unit", &T::Unit),
                        Field("earliest_ts", &T::Earliest), Field("latest_ts", &T::Latest),
                        Field("est_samples", &T::EstSamples));
  }
};

// Samples refused at the store's door since start: values that are NaN or infinite, and samples
// older than the retention of every tier.
struct DropCounts {
  int64_t NonFinite = 0;
  int64_t TooOld = 0;
  bool operator==(const DropCounts&) const = default;
};

}  // namespace quorvin::servercore::metrics
