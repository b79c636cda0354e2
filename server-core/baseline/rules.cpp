#include "server-core/baseline/rules.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "base/text/text.h"

namespace quorvin::servercore::baseline {

namespace {

using base::time::Time;

int32_t offsetAt(int64_t unix) { return base::time::Local(Time::Unix(unix)).Offset(); }

// The instant at which the local clock first reads hour:00 on the date of c. Where a clock
// change repeats that wall time, the first occurrence starts the bucket, so the bucket holds both
// passes; where a change skips it, the bucket starts at the moment of the change (the first
// instant whose reading is not earlier). Either way each bucket holds every time whose reading
// falls in its hours, and the next bucket starts where it ends. Go's resolution of a local date,
// which the rest of the server uses, picks the second occurrence of a repeated time and may
// answer a time before the change for a skipped one, so it serves only as a first guess here.
int64_t boundary(const Time::Civil& c, int hour) {
  const int64_t guess = base::time::LocalDate(c.year, c.month, c.day, hour, 0, 0, 0).UnixSec();
  const int64_t wall = Time::Date(c.year, c.month, c.day, hour, 0, 0, 0).UnixSec();
  // No zone changes its offset twice within half a day of an hour boundary.
  constexpr int64_t kAround = 12 * 3600;
  const int32_t offsets[] = {offsetAt(guess - kAround), offsetAt(guess), offsetAt(guess + kAround)};
  std::optional<int64_t> first;
  for (int32_t off : offsets) {
    const int64_t at = wall - off;
    if (offsetAt(at) == off && (!first || at < *first)) first = at;
  }
  if (first) return *first;
  // Skipped: the readings jump over wall somewhere in [wall - greatest offset, wall - least
  // offset]; find the first instant that reads wall or later.
  int64_t lo = wall - *std::max_element(std::begin(offsets), std::end(offsets));
  int64_t hi = wall - *std::min_element(std::begin(offsets), std::end(offsets));
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (mid + offsetAt(mid) >= wall) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

bool IsBaselineKind(std::string_view kind) {
  return std::find(BaselineKinds.begin(), BaselineKinds.end(), kind) != BaselineKinds.end();
}

Bucket BucketOf(int64_t unix) {
  const Time::Civil c = base::time::Local(Time::Unix(unix)).Fields();
  return Bucket{int64_t{c.year} * 10000 + c.month * 100 + c.day, c.hour / 6,
                c.weekday == 0 || c.weekday == 6};
}

Range bucketRange(int64_t unix) {
  const Time::Civil c = base::time::Local(Time::Unix(unix)).Fields();
  const int first = c.hour / 6 * 6;
  return Range{boundary(c, first), boundary(c, first + 6)};
}

int64_t dayCutoff(Time t, int n) {
  const Time::Civil c = base::time::Local(t).AddDate(0, 0, -n).Fields();
  return int64_t{c.year} * 10000 + c.month * 100 + c.day;
}

std::string placeholders(int n) {
  if (n <= 0) return "";
  std::string out;
  out.reserve(static_cast<size_t>(n) * 2 - 1);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

size_t quantileIndex(double q, size_t n) {
  if (n == 0) return 0;
  const int64_t i = base::text::TruncToInt64(q * static_cast<double>(n) + 0.999999) - 1;
  if (i < 0) return 0;
  if (i >= static_cast<int64_t>(n)) return n - 1;
  return static_cast<size_t>(i);
}

Aggregate aggregate(std::span<const dailyRow> rows) {
  Aggregate a;
  if (static_cast<int64_t>(rows.size()) < kMinDays) return a;
  int64_t samples = 0;
  std::vector<double> p50s, p95s;
  p50s.reserve(rows.size());
  p95s.reserve(rows.size());
  for (const dailyRow& r : rows) {
    samples += r.cnt;
    p50s.push_back(r.p50);
    p95s.push_back(r.p95);
  }
  if (samples < kMinSamples) return a;
  std::sort(p50s.begin(), p50s.end());
  std::sort(p95s.begin(), p95s.end());
  const size_t mid = (rows.size() - 1) / 2;
  a.days = static_cast<int64_t>(rows.size());
  a.samples = samples;
  a.ok = true;
  a.p50 = p50s[mid];
  a.p95 = p95s[mid];
  return a;
}

}  // namespace quorvin::servercore::baseline
