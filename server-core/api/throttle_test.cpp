/*
 * Tests LoginThrottle on a clock the test owns: the lambda returns a local counter, so adding a
 * wait's count to it moves time forward. One test follows a lock from the fifth failure through
 * doubling waits to a cap and back to none after success. The other shows a small table dropping
 * its oldest entries.
 */
#include "server-core/api/throttle.h"

#include <gtest/gtest.h>

namespace quorvin::servercore::api {
namespace {

using base::time::Duration;
using base::time::Minute;
using base::time::Second;

TEST(LoginThrottleTest, LocksDoubleAndClear) {
  int64_t now = 1'000'000'000'000;
  LoginThrottle t([&] { return now; });
  for (int i = 0; i < 4; i++) t.Failed("10.0.0.1", "admin");
  EXPECT_EQ(t.Wait("10.0.0.1", "admin"), Duration());
  t.Failed("10.0.0.1", "admin");  // the fifth
  EXPECT_EQ(t.Wait("10.0.0.1", "admin"), Second);
  EXPECT_EQ(t.Wait("10.0.0.1", "bob"), Second);    // the address is locked
  EXPECT_EQ(t.Wait("10.0.0.2", "admin"), Second);  // and so is the user
  EXPECT_EQ(t.Wait("10.0.0.2", "bob"), Duration());

  Duration expect = Second;
  for (int i = 0; i < 12; i++) {
    // Each round waits out the current lock, then fails once more: 1s doubles to 2s, 4s … 512s,
    // then 1024s is cut to 900s (15 minutes) for the last rounds.
    now += t.Wait("10.0.0.1", "admin").count();
    t.Failed("10.0.0.1", "admin");
    expect = std::min(expect * 2, Minute * 15);
    EXPECT_EQ(t.Wait("10.0.0.1", "admin"), expect) << i;
  }
  EXPECT_EQ(expect, Minute * 15);

  now += (Minute * 15).count();
  t.Succeeded("10.0.0.1", "admin");
  t.Failed("10.0.0.1", "admin");
  EXPECT_EQ(t.Wait("10.0.0.1", "admin"), Duration());
}

TEST(LoginThrottleTest, TableIsBounded) {
  int64_t now = 0;
  // now++ gives each clock read a distinct, rising time.
  LoginThrottle t([&] { return now++; }, 4);
  for (int i = 0; i < 5; i++) t.Failed("10.0.0.1", "admin");
  // Many other keys push out entries touched longest ago, never the most recent ones.
  for (int i = 0; i < 100; i++) t.Failed("10.1.0." + std::to_string(i), "u" + std::to_string(i));
  EXPECT_EQ(t.Wait("10.0.0.1", "admin"), Duration());
  for (int i = 0; i < 5; i++) t.Failed("10.0.0.9", "eve");
  EXPECT_GT(t.Wait("10.0.0.9", "eve"), Duration());
}

}  // namespace
}  // namespace quorvin::servercore::api
