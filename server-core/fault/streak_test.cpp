/*
 * Tests Streak by replaying letter scripts of rounds against a confirm count of 3 and a recover
 * count of 2, then checks the first-failure timestamp and the evidence order across Clear and
 * Succeed.
 */
#include "server-core/fault/streak.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::fault {
namespace {

// Evidence whose TS matches its round, so the order of PendingFails can be read from it.
FailEvidence Ev(int64_t ts) { return FailEvidence{.TS = ts, .MetricKind = "m", .Value = 1}; }

// Rounds as letters: 'F' failed, 'S' succeeded, 'C' the caller confirmed (opens the fault),
// 'R' the caller resolved it. Each step's answer is recorded as '1' or '0'.
TEST(Streak, ConfirmsAndRecoversAtTheirCounts) {
  struct Case {
    std::string name;
    std::string rounds;
    std::string want;  // Fail/Succeed answers, one per 'F' or 'S'
    int64_t failRounds, okRounds, pending;
  };
  const std::vector<Case> cases = {
      {"confirms on the third failure", "FFF", "001", 3, 0, 3},
      {"a success ends the failed streak", "FFSF", "0000", 1, 0, 1},
      {"while firing only the counts move", "FFFCFF", "00100", 5, 0, 0},
      {"recovers on the second success of a firing fault", "FFFCSS", "00101", 0, 2, 0},
      {"successes without a fault recover nothing", "SSS", "000", 0, 3, 0},
      {"a failure breaks the recovery count", "FFFCSFS", "001000", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streak s;
    bool firing = false;
    std::string got;
    // Rounds start at 160 and step by 60 seconds, so the first failure of a case is at ts 160.
    int64_t ts = 100;
    for (char r : c.rounds) {
      ts += 60;
      if (r == 'F') got += s.Fail(ts, Ev(ts), firing, 3) ? '1' : '0';
      if (r == 'S') got += s.Succeed(firing, 2) ? '1' : '0';
      // 'C' plays the caller opening the fault: later Fail calls see firing and keep no evidence,
      // so FFFCFF ends with five failed rounds and nothing pending.
      if (r == 'C') {
        firing = true;
        s.Confirmed();
      }
      if (r == 'R') firing = false;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.FailRounds, c.failRounds);
    EXPECT_EQ(s.OKRounds, c.okRounds);
    EXPECT_EQ(static_cast<int64_t>(s.PendingFails.size()), c.pending);
  }
}

TEST(Streak, KeepsTheFirstFailureAndItsEvidenceInOrder) {
  Streak s;
  EXPECT_FALSE(s.Fail(160, Ev(160), false, 3));
  EXPECT_FALSE(s.Fail(220, Ev(220), false, 3));
  EXPECT_EQ(s.FirstFailTS, 160);
  ASSERT_EQ(s.PendingFails.size(), 2u);
  EXPECT_EQ(s.PendingFails[0].TS, 160);
  EXPECT_EQ(s.PendingFails[1].TS, 220);

  s.Clear();
  EXPECT_EQ(s, Streak{});
  // After Clear a new streak records its own first failure, and the next success drops it again.
  EXPECT_FALSE(s.Fail(400, Ev(400), false, 3));
  EXPECT_EQ(s.FirstFailTS, 400);
  EXPECT_FALSE(s.Succeed(false, 2));
  EXPECT_FALSE(s.FirstFailTS.has_value());
  EXPECT_TRUE(s.PendingFails.empty());
}

}  // namespace
}  // namespace quorvin::servercore::fault
