/*
 * Checks the literal log24_v1 edge table against its formula, the midpoints derived from it, and
 * the wrap, length and empty rules of the histogram functions. In the frame-rate table, an absent
 * fraction selects the mean rate and a present one the tail rate. An absent expected value means
 * the result must be empty.
 */
#include "protocol/gamesense/histogram.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::protocol::gamesense {
namespace {

// Builds n counts that are all zero except the listed bins. n defaults to the 24 bins of log24_v1.
std::vector<uint32_t> Bins(std::initializer_list<std::pair<int, uint32_t>> filled, size_t n = 24) {
  std::vector<uint32_t> c(n, 0);
  for (auto [k, v] : filled) c[k] = v;
  return c;
}

TEST(Log24, EdgesAreEightPerDecadeFromHalfToFiveHundredMs) {
  // A mistyped digit in the literal table would shift one bin's frames.
  for (int k = 0; k <= 24; ++k) {
    double want = 0.5 * std::pow(10.0, k / 8.0);
    // A relative tolerance of 1e-14 catches a wrong digit while allowing the formula's own
    // rounding; the exact equalities below pin chosen literals bit for bit.
    EXPECT_NEAR(kLog24Edges[k], want, want * 1e-14) << "edge " << k;
  }
  EXPECT_EQ(kLog24Edges[1], 0.666760716081662);
  EXPECT_EQ(kLog24Edges[3], 1.1856868528308278);
  EXPECT_EQ(kLog24Edges[8], 5.0);
  EXPECT_EQ(kLog24Edges[16], 50.0);
  EXPECT_EQ(kLog24Edges[24], 500.0);
}

TEST(Log24, MidpointsAreGeometricMeansOfTheEdges) {
  const auto& m = Log24Midpoints();
  EXPECT_NEAR(m[0], 0.577, 5e-4);
  EXPECT_NEAR(m[8], 5.774, 5e-4);
  EXPECT_NEAR(m[10], 10.2676, 5e-5);
  EXPECT_NEAR(m[20], 182.587, 5e-4);
  EXPECT_NEAR(m[23], 432.98, 5e-3);
}

TEST(Histogram, AddIsBinwiseWithUint32Wrap) {
  std::vector<uint32_t> dst = Bins({{0, 0xFFFFFFFFu}, {5, 7}, {23, 1}});
  // In bin 0, 0xFFFFFFFF plus 2 wraps to 1. Bin 5 becomes 10, and bin 23 gets 0 added.
  HistAdd(dst, Bins({{0, 2}, {5, 3}}));
  EXPECT_EQ(dst, Bins({{0, 1}, {5, 10}, {23, 1}}));

  // Sources of 23 and 25 counts differ in length from dst, so dst must stay as it was.
  for (size_t n : {23, 25}) {
    std::vector<uint32_t> before = Bins({{3, 4}});
    std::vector<uint32_t> d = before;
    HistAdd(d, std::vector<uint32_t>(n, 1));
    EXPECT_EQ(d, before) << n << " source counts";
  }
}

TEST(Histogram, TotalDoesNotWrap) {
  // Two maximal uint32 counts sum past the uint32 range, and the uint64 total holds the result.
  EXPECT_EQ(HistTotal(Bins({{0, 0xFFFFFFFFu}, {1, 0xFFFFFFFFu}})), 2 * uint64_t{0xFFFFFFFFu});
  EXPECT_EQ(HistTotal({}), 0u);
}

TEST(Histogram, FrameRates) {
  struct Case {
    const char* name;
    std::vector<uint32_t> counts;
    std::optional<double> q;  // absent: the mean
    std::optional<double> want;
  };
  // In the spiky case, 990 frames at 10.2676 ms and 10 at 182.587 ms average 11.99 ms, or 83.40
  // FPS. Its 1% tail of 10 frames lies wholly in bin 20: 1000 / 182.587 = 5.48.
  const Case cases[] = {
      {"steady mean", Bins({{10, 1000}}), std::nullopt, 97.39},
      {"steady 1% low", Bins({{10, 1000}}), 0.01, 97.39},
      {"spiky mean", Bins({{10, 990}, {20, 10}}), std::nullopt, 83.40},
      {"spiky 1% low takes the slow bin", Bins({{10, 990}, {20, 10}}), 0.01, 5.48},
      {"spiky 2% low takes part of the fast bin", Bins({{10, 990}, {20, 10}}), 0.02, 10.37},
      {"999 frames give a tail of 10", Bins({{10, 999}}), 0.01, 97.39},
      {"900 frames give a tail of 9", Bins({{10, 900}}), 0.01, std::nullopt},
      {"0.1% low of 9000 frames", Bins({{10, 9000}}), 0.001, std::nullopt},
      {"0.1% low of 9001 frames", Bins({{10, 9001}}), 0.001, 97.39},
      {"fraction 0", Bins({{10, 1000}}), 0, std::nullopt},
      {"fraction 1", Bins({{10, 1000}}), 1, std::nullopt},
      {"fraction above 1", Bins({{10, 1000}}), 1.5, std::nullopt},
      {"fraction NaN", Bins({{10, 1000}}), std::nan(""), std::nullopt},
      {"23 counts, mean", Bins({{10, 1000}}, 23), std::nullopt, std::nullopt},
      {"25 counts, mean", Bins({{10, 1000}}, 25), std::nullopt, std::nullopt},
      {"23 counts, low", Bins({{10, 1000}}, 23), 0.01, std::nullopt},
      {"25 counts, low", Bins({{10, 1000}}, 25), 0.01, std::nullopt},
      {"no frames, mean", Bins({}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> got = c.q ? HistLowFPS(c.counts, *c.q) : HistMeanFPS(c.counts);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      // The tolerance of 0.005 matches the two decimals of the expected rates.
      EXPECT_NEAR(*got, *c.want, 0.005) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvin::protocol::gamesense
