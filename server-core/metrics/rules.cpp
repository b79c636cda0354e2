#include "server-core/metrics/rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

namespace quorvin::servercore::metrics {

void appendSeriesKey(std::string& out, std::string_view agent, std::string_view monitor,
                     std::string_view kind, std::string_view target, int64_t configSerial) {
  out.clear();
  out.append(agent).push_back(kKeySep);
  out.append(monitor).push_back(kKeySep);
  out.append(kind).push_back(kKeySep);
  out.append(target).push_back(kKeySep);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, configSerial);
  out.append(buf, r.ptr);
}

std::string seriesKey(std::string_view agent, std::string_view monitor, std::string_view kind,
                      std::string_view target, int64_t configSerial) {
  std::string out;
  appendSeriesKey(out, agent, monitor, kind, target, configSerial);
  return out;
}

int64_t alignDown(int64_t t, int64_t width) {
  int64_t q = t / width;
  if (t % width != 0 && t < 0) --q;
  return q * width;
}

int64_t alignUp(int64_t t, int64_t width) {
  int64_t d = alignDown(t, width);
  return d == t ? t : d + width;
}

int64_t minNonZero(int64_t a, int64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

size_t pickTier(int64_t span) {
  if (span <= 7200) return 0;
  if (span <= 172800) return 1;
  if (span <= 7776000) return 2;
  return 3;
}

int64_t keepFor(const RetentionConfig& rc, std::string_view table) {
  if (table == "samples") return rc.RawSeconds;
  if (table == "rollup_1m") return rc.M1Seconds;
  if (table == "rollup_1h") return rc.H1Seconds;
  return rc.D1Seconds;
}

bool covers(const RetentionConfig& rc, std::string_view table, int64_t start, int64_t now) {
  int64_t keep = keepFor(rc, table);
  return keep <= 0 || start >= now - keep + 3600;
}

TierChoice pickTierFor(int64_t span, int64_t start, int64_t now, const RetentionConfig& rc) {
  for (size_t i = pickTier(span); i < kQueryTiers.size(); ++i) {
    if (covers(rc, kQueryTiers[i].table, start, now)) return {kQueryTiers[i].table, kQueryTiers[i].raw};
  }
  return {kQueryTiers.back().table, kQueryTiers.back().raw};
}

bool globMatch(std::string_view pattern, std::string_view text) {
  if (pattern.find_first_of("*?") == std::string_view::npos) return pattern == text;
  size_t i = 0, k = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (i < text.size()) {
    if (k < pattern.size() && (pattern[k] == '?' || pattern[k] == text[i])) {
      ++i;
      ++k;
    } else if (k < pattern.size() && pattern[k] == '*') {
      star = k;
      mark = i;
      ++k;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      i = ++mark;
      k = star + 1;
    }
  }
  while (k < pattern.size() && pattern[k] == '*') ++k;
  return k == pattern.size();
}

bool countsAsNonzero(double v) { return std::round(v) != 0; }

KindSummary summarizeValues(std::span<const TimedValue> list) {
  KindSummary out;
  const size_t n = list.size();
  out.Count = static_cast<int64_t>(n);
  if (n == 0) return out;
  const TimedValue* latest = nullptr;
  const TimedValue* nonzero = nullptr;
  std::vector<double> sorted;
  sorted.reserve(n);
  double sum = 0;
  for (const TimedValue& s : list) {
    if (!latest || s.ts > latest->ts) latest = &s;
    if (countsAsNonzero(s.value) && (!nonzero || s.ts > nonzero->ts)) nonzero = &s;
    sorted.push_back(s.value);
    sum += s.value;
  }
  out.Latest = LatestPoint{Time::Unix(latest->ts), latest->value};
  if (nonzero) out.LatestNonzero = LatestPoint{Time::Unix(nonzero->ts), nonzero->value};
  // NaN sorts last so the order stays strict and weak.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
  double rank = std::ceil(0.95 * static_cast<double>(n)) - 1;
  size_t idx = rank < 0 ? 0 : static_cast<size_t>(rank);
  out.P95 = sorted[std::min(idx, n - 1)];
  out.Avg = sum / static_cast<double>(n);
  return out;
}

int64_t rawHorizon(const RetentionConfig& rc, int64_t now) {
  if (rc.RawSeconds <= 0) return std::numeric_limits<int64_t>::min();
  int64_t margin = std::min<int64_t>(600, rc.RawSeconds / 2);
  // On a minute boundary, so that a minute is all raw or all folded: a pass rebuilds a minute
  // from its raw samples alone, and would drop what was folded into it if a newer sample of the
  // same minute went raw. The horizon only moves forward, so a folded minute never gets raw
  // samples later. Retention cuts raw samples on a minute boundary too, so a raw sample still
  // has the whole margin before it can go. The margin is at most half the retention, so the
  // current minute always stays raw, however short the retention: there is no complete minute
  // row to fold it into yet.
  return alignDown(now - rc.RawSeconds + margin, kRollupTiers[0].width);
}

FoldTiers foldTiers(const RetentionConfig& rc, int64_t t, int64_t now) {
  const int64_t keeps[] = {rc.M1Seconds, rc.H1Seconds, rc.D1Seconds};
  FoldTiers out{};
  for (size_t i = 0; i < kRollupTiers.size(); ++i) {
    const int64_t b = alignDown(t, kRollupTiers[i].width);
    // A bucket still open gets the sample through its own pass, from the finer tier, once it ends.
    const bool complete = b + kRollupTiers[i].width <= now;
    out[i] = complete && (keeps[i] <= 0 || b >= retentionCut(i + 1, keeps[i], now));
  }
  return out;
}

bool anyTier(const FoldTiers& f) { return std::find(f.begin(), f.end(), true) != f.end(); }

int64_t sourceHorizon(const RetentionConfig& rc, size_t tier, int64_t now) {
  const int64_t keeps[] = {rc.RawSeconds, rc.M1Seconds, rc.H1Seconds};
  if (tier >= std::size(keeps) || keeps[tier] <= 0) return std::numeric_limits<int64_t>::min();
  return now - keeps[tier];
}

int64_t retentionCut(size_t tier, int64_t keep, int64_t now) {
  int64_t t = now - keep;
  if (tier < kRollupTiers.size()) return alignDown(t, kRollupTiers[tier].width);
  return t;
}

}  // namespace quorvin::servercore::metrics
