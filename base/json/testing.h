// Test helper for records with a JSON form: the exact text a record encodes to, and back. Header-
// only; for tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace quorvin::base::json::testing {

// v encodes to exactly `want`, and `want` decodes back to v.
template <class T>
void ExpectWire(const T& v, const std::string& want) {
  auto got = Marshal(v);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
  T back;
  Error err = Unmarshal(want, back);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(back, v);
}

}  // namespace quorvin::base::json::testing
