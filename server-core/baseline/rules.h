// Pure rules of learned baselines: which metric kinds are baselined, the local-time bucket (day,
// daypart, weekend) of a Unix second and its range, day cut-offs, the quantile index of a day's
// samples and the aggregation of daily rows into a band. All local-time rules use the process
// time zone (TZ). Constant tables and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/time/time.h"

namespace quorvin::servercore::baseline {

// The metric kinds that are folded into daily rows, in this order. Fault detection uses the same
// list to choose the metrics of its rounds.
inline constexpr std::array<std::string_view, 6> BaselineKinds{
    "probe.icmp.rtt_ms",     "probe.icmp.jitter_ms",  "probe.icmp.loss_pct",
    "probe.dns.resolve_ms",  "probe.http.latency_ms", "probe.tcp.connect_ms",
};

// True when kind is one of BaselineKinds.
bool IsBaselineKind(std::string_view kind);

// Where a time falls in local time: the date as yyyymmdd, the quarter of the day (0: 00-06,
// 1: 06-12, 2: 12-18, 3: 18-24) and whether the date is a Saturday or Sunday.
struct Bucket {
  int64_t Day = 0;
  int64_t Daypart = 0;
  bool Weekend = false;
  bool operator==(const Bucket&) const = default;
};

Bucket BucketOf(int64_t unix);

// The bucket that holds unix, as Unix seconds [start, end): the local wall-clock hours
// daypart×6 to daypart×6+6 of its date (hour 24 being 00:00 of the next day).
struct Range {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const Range&) const = default;
};
Range bucketRange(int64_t unix);

// The local date n calendar days before t (n may be negative), as yyyymmdd.
int64_t dayCutoff(base::time::Time t, int n);

// n question marks joined by commas; "" when n <= 0.
std::string placeholders(int n);

// Index of the q-quantile in n ascending values: int(q×n + 0.999999) - 1, clamped to [0, n-1].
size_t quantileIndex(double q, size_t n);

// One row of baseline_daily as the band rules read it.
struct dailyRow {
  std::string targetID;
  std::string metricKind;
  int64_t day = 0;
  int64_t daypart = 0;
  bool weekend = false;
  int64_t configSerial = 0;
  int64_t cnt = 0;
  double p50 = 0;
  double p95 = 0;
};

// A band needs at least this many days and this many samples behind them.
inline constexpr int64_t kMinDays = 3;
inline constexpr int64_t kMinSamples = 60;

struct Aggregate {
  int64_t days = 0;
  int64_t samples = 0;
  bool ok = false;  // a band exists
  double p50 = 0;
  double p95 = 0;
};

// The band of the daily rows of one key: lower medians of their p50 and of their p95 values,
// when there are at least kMinDays rows with kMinSamples samples in all.
Aggregate aggregate(std::span<const dailyRow> rows);

}  // namespace quorvin::servercore::baseline
