#include "desktop/internal/status/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace quorvin::desktop::status {
namespace {

using base::time::Second;
using base::time::Time;

TEST(Derive, FirstMatchingRuleWins) {
  struct Case {
    Inputs in;
    State want;
  } cases[] = {
      {{}, State::Busy},
      {{.AgentConnected = true}, State::OK},
      {{.AgentConnected = true, .IncidentCount = 2}, State::Warn},
      {{.AgentConnected = true, .IncidentsStale = true}, State::Warn},  // stale 0 is a warning
      {{.AgentConnected = false, .IncidentCount = 5}, State::Busy},     // not connected wins
      {{.AgentConnected = true, .ServerFailed = true, .IncidentCount = 5}, State::Error},
      {{.AgentConnected = false, .AgentTerminal = true}, State::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(derive(c.in), c.want);
}

// A clock that moves one second per reading, so every stamp differs.
struct StepClock {
  std::atomic<int64_t> sec{1000};
  base::time::Clock fn() {
    return [this] { return Time::Unix(sec.fetch_add(1)); };
  }
};

TEST(Aggregator, ReportsOnlyWhatChanged) {
  StepClock clock;
  std::vector<std::pair<State, Inputs>> got;
  Aggregator agg([&](State s, const Inputs& in) { got.emplace_back(s, in); }, clock.fn());
  EXPECT_EQ(agg.Current().first, State::Busy);

  agg.SetAgentConnected(true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, State::OK);
  // A connect changes the input, so the time is stamped too.
  EXPECT_FALSE(got[0].second.LastUpdate.IsZero());

  agg.SetAgentConnected(true);  // no change: nothing reported
  EXPECT_EQ(got.size(), 1u);

  agg.SetIncidents(3, false);
  agg.SetIncidents(3, false);  // same count, fresh: the time moves, so it reports again
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].first, State::Warn);
  EXPECT_TRUE(got[2].second.LastUpdate.After(got[1].second.LastUpdate));

  const Time fresh = got[2].second.LastUpdate;
  agg.SetIncidents(3, true);  // stale: reported once, the old time kept
  agg.SetIncidents(3, true);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[3].second.IncidentsStale);
  EXPECT_EQ(got[3].second.LastUpdate, fresh);

  agg.SetServerFailed(true);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].first, State::Error);
}

// Callbacks never overlap and never go back in revision, even with many setters at once.
TEST(Aggregator, CallbacksSerialisedAndInOrderUnderStress) {
  StepClock clock;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int64_t> last_stamp{INT64_MIN};
  std::atomic<bool> backwards{false};
  Aggregator* self = nullptr;
  Aggregator agg(
      [&](State, const Inputs& in) {
        if (inside.fetch_add(1) != 0) overlap = true;
        // The stamps grow with the revision, so a reported stamp below the last one is a
        // callback that went backwards.
        const int64_t s = in.LastUpdate.UnixSec();
        if (s < last_stamp.load()) backwards = true;
        last_stamp = s;
        (void)self->Current();  // reading the aggregator from the callback is allowed
        inside.fetch_sub(1);
      },
      clock.fn());
  self = &agg;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&agg, t] {
      for (int i = 0; i < 2000; i++) {
        switch ((t + i) % 4) {
          case 0: agg.SetIncidents(i, false); break;
          case 1: agg.SetAgentConnected(i % 2 == 0); break;
          case 2: agg.SetServerFailed(i % 3 == 0); break;
          default: agg.SetIncidents(i, i % 2 == 0); break;
        }
      }
    });
  }
  threads.clear();
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(backwards.load());
}

}  // namespace
}  // namespace quorvin::desktop::status
