#include "base/context/ticker.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quorvin::base::context {
namespace {

TEST(Ticker, TicksNoSoonerThanEachPeriod) {
  constexpr time::Duration kPeriod = time::Millisecond * 3;
  int64_t start = time::SteadyNanos();
  Ticker t(kPeriod);
  ASSERT_FALSE(t.Wait(Context()));
  EXPECT_GE(time::SteadyNanos() - start, kPeriod.count());
  ASSERT_FALSE(t.Wait(Context()));
  ASSERT_FALSE(t.Wait(Context()));
  EXPECT_GE(time::SteadyNanos() - start, (kPeriod * 3).count());
}

TEST(Ticker, HoldsOnlyOnePendingTick) {
  Ticker t(time::Millisecond);
  ASSERT_FALSE(t.Wait(Context()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.Stop();
  // About twenty ticks fell due while nobody read; at most one of them may still be pending.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  int pending = 0;
  while (!t.Wait(ended)) pending++;
  EXPECT_LE(pending, 1);
}

TEST(Ticker, WaitEndsWithScopeAndStopInterruptsLongPeriod) {
  Ticker t(time::Hour);
  auto [ctx, cancel] = WithTimeout(Context(), time::Millisecond * 2);
  EXPECT_TRUE(errors::Is(t.Wait(ctx), DeadlineExceeded()));
  // Returns (and the destructor after it) without waiting out the hour.
  t.Stop();
  t.Stop();
}

TEST(TickerDeathTest, NonPositivePeriodAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(Ticker(time::Duration(0)), "period");
  EXPECT_DEBUG_DEATH(Ticker(-time::Second), "period");
}

}  // namespace
}  // namespace quorvin::base::context
