#include "base/json/value.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace quorvin::base::json {
namespace {

TEST(ValueTest, RoundTripKeepsOrderAndNumberText) {
  const std::string in =
      R"({"z":1,"a":[true,false,null,"s\u003c"],"big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"f":1.50,"e":1E+2,"o":{}})";
  Value v;
  ASSERT_FALSE(Unmarshal(in, v));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.object()[0].first, "z");
  EXPECT_EQ(*v.Find("big")->Uint64(), 18446744073709551615u);
  EXPECT_EQ(*v.Find("neg")->Int64(), INT64_MIN);
  EXPECT_FALSE(v.Find("f")->Int64());  // a fraction is no integer
  EXPECT_EQ(*v.Find("e")->Float64(), 100);
  EXPECT_EQ(v.Find("a")->array()[3].str(), "s<");
  // Literals are written back as they were read.
  EXPECT_EQ(*Marshal(v), in);
}

TEST(ValueTest, DecodingRules) {
  Value v;
  // The last of repeated members wins, in the place of the first.
  ASSERT_FALSE(Unmarshal(R"({"a":1,"b":2,"a":3})", v));
  EXPECT_EQ(*Marshal(v), R"({"a":3,"b":2})");
  // Many members take the indexed path.
  std::string big = "{";
  for (int i = 0; i < 40; i++) big += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  big.back() = '}';
  ASSERT_FALSE(Unmarshal(big, v));
  ASSERT_EQ(v.object().size(), 20u);
  EXPECT_EQ(v.object()[0].first, "k0");
  EXPECT_EQ(*v.Find("k0")->Int64(), 20);
  // A number beyond float64 is a type error, as for a float field.
  Error err = Unmarshal(R"([1,1e400,2])", v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot decode number 1e400 into value of type float64");
}

TEST(ValueTest, BuildAndEncode) {
  Value v;
  v.Set("b", Value::Int(-1));
  v.Set("a", Value::Float(0.5));
  v.Set("b", Value::String("<x>"));
  v.Set("l", Value::MakeArray({Value::Bool(true), Value(), Value::Uint(7)}));
  EXPECT_EQ(*Marshal(v), R"({"b":"\u003cx\u003e","a":0.5,"l":[true,null,7]})");
  EXPECT_FALSE(Marshal(Value::Float(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(Value::Number("-1.5e3"));
  EXPECT_FALSE(Value::Number("01"));
  EXPECT_FALSE(Value::Number("1."));
  Value copy = v;
  EXPECT_EQ(copy, v);
  copy.Find("l")->Append(Value());
  EXPECT_FALSE(copy == v);
}

}  // namespace
}  // namespace quorvin::base::json
