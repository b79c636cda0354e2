/*
 * Derives the log24_v1 bin midpoints once and reads totals, bin-wise sums and frame rates from a
 * 24-count histogram. Every rate is 1000 divided by a count-weighted mean of midpoint frame times
 * in milliseconds.
 */
#include "protocol/gamesense/histogram.h"

#include <algorithm>
#include <cmath>

namespace quorvin::protocol::gamesense {

const std::array<double, kLog24Bins>& Log24Midpoints() {
  // A function-local static initialised by a lambda, so the table is built once on first use, even
  // when callers race.
  static const std::array<double, kLog24Bins> mids = [] {
    std::array<double, kLog24Bins> m{};
    // Geometric mean of the bin's two edges. For bin 10 that is sqrt(8.8914 * 11.8569), about
    // 10.2676 ms.
    for (size_t k = 0; k < kLog24Bins; ++k) m[k] = std::sqrt(kLog24Edges[k] * kLog24Edges[k + 1]);
    return m;
  }();
  return mids;
}

uint64_t HistTotal(const std::vector<uint32_t>& counts) {
  uint64_t n = 0;
  for (uint32_t c : counts) n += c;
  return n;
}

void HistAdd(std::vector<uint32_t>& dst, const std::vector<uint32_t>& src) {
  if (dst.size() != src.size()) return;
  for (size_t i = 0; i < dst.size(); ++i) dst[i] += src[i];  // unsigned: wraps
}

std::optional<double> HistMeanFPS(const std::vector<uint32_t>& counts) {
  if (counts.size() != kLog24Bins) return std::nullopt;
  const auto& mids = Log24Midpoints();
  uint64_t n = 0;
  double w = 0;
  for (size_t k = 0; k < kLog24Bins; ++k) {
    n += counts[k];
    w += static_cast<double>(counts[k]) * mids[k];
  }
  if (n == 0 || !(w > 0)) return std::nullopt;
  // For 1000 frames all in bin 10, the mean frame time is 10.2676 ms, which gives 97.39 frames per
  // second.
  return 1000 / (w / static_cast<double>(n));
}

std::optional<double> HistLowFPS(const std::vector<uint32_t>& counts, double q) {
  // The range test is written so that a NaN q also fails it.
  if (counts.size() != kLog24Bins || !(q > 0 && q < 1)) return std::nullopt;
  const uint64_t n = HistTotal(counts);
  // For 1000 frames and q 0.01 the tail is 10 frames; 900 frames give 9, which is too few.
  const auto tail = static_cast<uint64_t>(std::ceil(static_cast<double>(n) * q));
  if (tail < 10) return std::nullopt;
  const auto& mids = Log24Midpoints();
  uint64_t s = 0;
  double w = 0;
  // Walks from the slowest bin (23) down to bin 0 until the tail is filled. With 990 frames in bin
  // 10 and 10 in bin 20, a tail of 20 takes all of bin 20 and 10 of bin 10. That averages 96.43
  // ms, about 10.37 FPS.
  for (size_t k = kLog24Bins; k-- > 0 && s < tail;) {
    if (counts[k] == 0) continue;
    const uint64_t take = std::min<uint64_t>(counts[k], tail - s);
    s += take;
    w += static_cast<double>(take) * mids[k];
  }
  if (s == 0 || !(w > 0)) return std::nullopt;
  return 1000 / (w / static_cast<double>(s));
}

}  // namespace quorvin::protocol::gamesense
