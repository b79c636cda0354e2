#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/text/text.h"

namespace quorvin::base::text {
namespace {

enum Want { kOK, kSyntax, kRange };

const Error& Sentinel(Want w) { return w == kSyntax ? ErrSyntax() : ErrRange(); }

TEST(ParseInt, AcceptsAndRefuses) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    Want want;
    int64_t v = 0;
  };
  const Case cases[] = {
      {"+5", kOK, 5},
      {"-0", kOK, 0},
      {"007", kOK, 7},
      {"9223372036854775807", kOK, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", kOK, kMin},
      {"", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"+-5", kSyntax},
      {" 12", kSyntax},
      {"12 ", kSyntax},
      {"12a", kSyntax},
      {"1_000", kSyntax},
      {"0x10", kSyntax},
      {"1.0", kSyntax},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"99999999999999999999x", kRange},  // the overflow is met before the bad byte
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseInt(c.in);
    if (c.want == kOK) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.v) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(errors::Is(r.error(), Sentinel(c.want))) << c.in << ": " << r.error().text();
    }
  }
}

TEST(ParseInt, ErrorTextsQuoteTheInput) {
  EXPECT_EQ(ParseInt("12a").error().text(), R"(strconv.ParseInt: parsing "12a": invalid syntax)");
  EXPECT_EQ(ParseInt("9223372036854775808").error().text(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(ParseInt("\xff\n").error().text(), R"(strconv.ParseInt: parsing "\xff\n": invalid syntax)");
  EXPECT_EQ(ParseUint("-1").error().text(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseFloat("1e400").error().text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(ParseInt, Bits) {
  EXPECT_EQ(*ParseIntBits("2147483647", 32), 2147483647);
  EXPECT_EQ(*ParseIntBits("-2147483648", 32), -2147483648LL);
  EXPECT_TRUE(errors::Is(ParseIntBits("2147483648", 32).error(), ErrRange()));
  EXPECT_TRUE(errors::Is(ParseIntBits("-129", 8).error(), ErrRange()));
  EXPECT_EQ(*ParseIntBits("-9223372036854775808", 0), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(ParseIntBits("1", 65));
}

TEST(ParseUint, AcceptsAndRefuses) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*ParseUint("007"), 7u);
  for (const char* s : {"+5", "-0", "", " 1", "1_0"})
    EXPECT_TRUE(errors::Is(ParseUint(s).error(), ErrSyntax())) << s;
  EXPECT_TRUE(errors::Is(ParseUint("18446744073709551616").error(), ErrRange()));
}

TEST(ParseFloat, Accepts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double v;
  };
  const Case cases[] = {
      {"0", 0},
      {"+1.5", 1.5},
      {"-2.5e3", -2500},
      {".5", 0.5},
      {"5.", 5},
      {"1E2", 100},
      {"0.1", 0.1},
      {"007", 7},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x.8p1", -1},
      {"0x_1_0p0", 16},
      {"1_000.5", 1000.5},
      {"Inf", kInf},
      {"+INF", kInf},
      {"-infinity", -kInf},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0},  // underflow is not an error
      {"0e99999999999999999999", 0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const Case& c : cases) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.v) << c.in;
  }
  for (const char* nan : {"nan", "NaN", "NAN"})
    EXPECT_EQ(std::bit_cast<uint64_t>(*ParseFloat(nan)), 0x7FF8000000000001u) << nan;
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400")));
}

TEST(ParseFloat, Refuses) {
  struct Case {
    std::string in;
    Want want;
  };
  const Case cases[] = {
      {"", kSyntax},      {" 12", kSyntax},   {"12 ", kSyntax},  {"12a", kSyntax},
      {".", kSyntax},     {"e5", kSyntax},    {"1e", kSyntax},   {"1e+", kSyntax},
      {"1.2.3", kSyntax}, {"+-1", kSyntax},   {"1,5", kSyntax},  {"0x1", kSyntax},
      {"0x", kSyntax},    {"0x1p", kSyntax},  {"1p3", kSyntax},  {"infin", kSyntax},
      {"inf ", kSyntax},  {"-nan", kSyntax},  {"nan(1)", kSyntax}, {"1__0", kSyntax},
      {"_1", kSyntax},    {"1_", kSyntax},    {"1._5", kSyntax}, {"1e_5", kSyntax},
      {"1e400", kRange},  {"-1e400", kRange}, {"0x1p1024", kRange},
      {"1.7976931348623159e308", kRange},     {"0.000001e99999999999", kRange},
  };
  for (const Case& c : cases) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_FALSE(r) << c.in << " gave " << *r;
    EXPECT_TRUE(errors::Is(r.error(), Sentinel(c.want))) << c.in << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace quorvin::base::text
