// Pure rules of the metric store: the storage tiers, series keys, bucket alignment, the choice of
// a query tier, glob patterns, the summary of a list of samples, and which tiers take a sample
// at the door: raw, the rollup rows that still cover a late one, or none. Constant tables and
// pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server-core/metrics/records.h"

namespace quorvin::servercore::metrics {

struct RollupTier {
  std::string_view resolution;  // the word in rollup_state
  std::string_view table;
  int64_t width;                // bucket width in seconds
};

// In rollup order; each tier is built from the one before it (the first from raw samples).
inline constexpr std::array<RollupTier, 3> kRollupTiers{{
    {"1m", "rollup_1m", 60},
    {"1h", "rollup_1h", 3600},
    {"1d", "rollup_1d", 86400},
}};

struct QueryTier {
  std::string_view table;
  bool raw;
};

inline constexpr std::array<QueryTier, 4> kQueryTiers{{
    {"samples", true},
    {"rollup_1m", false},
    {"rollup_1h", false},
    {"rollup_1d", false},
}};

// The unit separator that joins the parts of a series key.
inline constexpr char kKeySep = '\x1f';

// Agent, monitor, kind, target and the decimal serial joined by kKeySep.
std::string seriesKey(std::string_view agent, std::string_view monitor, std::string_view kind,
                      std::string_view target, int64_t configSerial);
// The same into out (cleared first), so a loop can reuse one buffer.
void appendSeriesKey(std::string& out, std::string_view agent, std::string_view monitor,
                     std::string_view kind, std::string_view target, int64_t configSerial);

// t rounded down (toward minus infinity) to a multiple of width, and up.
int64_t alignDown(int64_t t, int64_t width);
int64_t alignUp(int64_t t, int64_t width);
// The smaller non-zero of a and b; 0 when both are 0.
int64_t minNonZero(int64_t a, int64_t b);

// The tier a query of span seconds starting at start is served from: the tier the span alone
// suggests, or the first coarser one whose retention still reaches back to start.
struct TierChoice {
  std::string_view table;
  bool raw;
  bool operator==(const TierChoice&) const = default;
};
TierChoice pickTierFor(int64_t span, int64_t start, int64_t now, const RetentionConfig& rc);
// Index into kQueryTiers of the tier the span alone suggests.
size_t pickTier(int64_t span);
int64_t keepFor(const RetentionConfig& rc, std::string_view table);
bool covers(const RetentionConfig& rc, std::string_view table, int64_t start, int64_t now);

// `*` matches any run of bytes, `?` exactly one; a pattern without either matches only itself.
bool globMatch(std::string_view pattern, std::string_view text);

// One sample of a summary list.
struct TimedValue {
  int64_t ts;
  double value;
};
// Count, latest, latest non-zero (value rounded half away from zero is not 0; NaN counts),
// nearest-rank 95th percentile and average of the list, in list order for ties of time.
KindSummary summarizeValues(std::span<const TimedValue> list);
bool countsAsNonzero(double v);

// Samples at or after this second are stored as raw samples and rolled up by the passes; older
// ones cannot be: retention of the raw tier could take them before a pass has rolled them up.
// The bound keeps a margin of up to ten minutes so that an accepted sample is rolled up before
// retention reaches it, and is the start of a minute, never later than the current one's.
// INT64_MIN when raw samples are kept for ever.
int64_t rawHorizon(const RetentionConfig& rc, int64_t now);

// Which rollup tiers (in kRollupTiers order) a sample at t too old for the raw tier is folded
// into: those whose bucket of t has ended by now and that retention has not removed, that is
// whose bucket starts at or after that tier's retentionCut. A bucket not ended yet has no row: it
// is made by its own pass from the finer tier, which holds the sample. None of them means the
// sample is older than every tier's retention.
using FoldTiers = std::array<bool, kRollupTiers.size()>;
FoldTiers foldTiers(const RetentionConfig& rc, int64_t t, int64_t now);
bool anyTier(const FoldTiers& f);

// A sample stamped further ahead of the server's clock than this is stored but never becomes a
// series' latest value: an agent clock a year ahead must not hide every real sample after it.
inline constexpr int64_t kClockSkewTolerance = 600;

// Buckets of rollup tier `tier` (0 minute, 1 hour, 2 day) that start before this second may have
// lost part of their source tier to retention; INT64_MIN when that tier is kept for ever.
int64_t sourceHorizon(const RetentionConfig& rc, size_t tier, int64_t now);

// Retention deletes a tier's rows below this second. The raw, minute and hour tiers are cut on
// a bucket boundary of the tier built from them, so that no coarser bucket ever has only part
// of its source left; a later rebuild of that bucket then finds all of its rows or none.
// tier: 0 raw, 1 minute, 2 hour, 3 day.
int64_t retentionCut(size_t tier, int64_t keep, int64_t now);

}  // namespace quorvin::servercore::metrics
