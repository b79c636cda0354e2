#include "server/tasks.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quorvin::server {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to thirty seconds (a loaded machine is slow).
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A burst of nudges while the hook runs gives one more run, not one per nudge.
TEST(Nudger, BurstsCoalesceIntoOnePendingRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  Nudger n([&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  n.nudge();
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  for (int i = 0; i < 100; ++i) n.nudge();
  release = true;
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(n.stop(base::Context()));
  n.nudge();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 2) << "nothing runs after stop";
}

TEST(Tasks, StopCancelsWaitsAndRefusesNewTasks) {
  Tasks t;
  std::atomic<bool> cancelled{false};
  t.run([&](const base::Context& ctx) { cancelled = static_cast<bool>(ctx.Sleep(base::time::Hour)); });
  EXPECT_TRUE(t.stop(base::Context()));
  EXPECT_TRUE(cancelled);
  std::atomic<bool> ran{false};
  t.run([&](const base::Context&) { ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvin::server
