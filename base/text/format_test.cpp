#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text/text.h"

namespace quorvin::base::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FormatFloat, G) {
  struct Case {
    double x;
    std::string want;
  };
  const Case cases[] = {
      {866.7, "866.7"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e-05, "1e-05"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1.2e6, "1.2e+06"},
      {123456789.0, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {kNaN, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatG(c.x), c.want) << c.want;
}

TEST(FormatFloat, Fixed) {
  struct Case {
    double x;
    int prec;
    std::string want;
  };
  const Case cases[] = {
      {12.25, 1, "12.2"},   // tie to even
      {99.96, 1, "100.0"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {1.005, 2, "1.00"},   // the binary value lies below the half
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-0.04, 1, "-0.0"},
      {0.1, 20, "0.10000000000000000555"},
      {1e22, 0, "10000000000000000000000"},
      {kInf, 2, "+Inf"},
      {-kInf, 0, "-Inf"},
      {kNaN, 1, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatFixed(c.x, c.prec), c.want) << c.want;
}

TEST(FormatFloat, ShortestPlain) {
  struct Case {
    double x;
    std::string want;
  };
  const Case cases[] = {
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // shortest digits padded, not the exact binary value
      {2.5, "2.5"},
      {-0.0, "-0"},
      {kInf, "+Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatShortestPlain(c.x), c.want) << c.want;
}

TEST(TruncToInt64, TowardZeroAndMinForTheUnrepresentable) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double x;
    int64_t want;
  };
  const Case cases[] = {
      {-2.5, -2},
      {2.9, 2},
      {-0.0, 0},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {-9223372036854775808.0, kMin},
      {9.3e18, kMin},
      {-9.3e18, kMin},
      {9223372036854775808.0, kMin},
      {kNaN, kMin},
      {kInf, kMin},
      {-kInf, kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncToInt64(c.x), c.want) << c.x;
}

}  // namespace
}  // namespace quorvin::base::text
