/*
 * Tests the bus's ordering, reentrancy and thread-safety. Handlers of a topic run one after
 * another in the publishing thread. A nested publish completes before the outer one continues. A
 * subscription made during a publish takes effect only from the next publish. Concurrent
 * publishing and subscribing loses no calls.
 */
#include "server-core/eventbus/bus.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvin::servercore::eventbus {
namespace {

using ::testing::ElementsAre;

TEST(BusTest, HandlersRunInPublisherThreadInSubscriptionOrder) {
  Bus bus;
  std::vector<std::string> trace;
  std::vector<std::thread::id> threads;
  for (const char* name : {"first", "second", "third"}) {
    bus.Subscribe(kTopicFaultConfirmed, [&, name](const Message& m) {
      trace.push_back(std::string(name) + ":enter");
      threads.push_back(std::this_thread::get_id());
      const auto* ev = std::any_cast<SignalEvent>(&m.Payload);
      // ASSERT_NE inside the lambda returns only from the lambda, so a wrong payload type leaves
      // that handler's trace short instead of aborting the test.
      ASSERT_NE(ev, nullptr);
      trace.push_back(std::string(name) + ":" + m.Topic + ":" + ev->SignalID);
      trace.push_back(std::string(name) + ":leave");
    });
  }
  bus.Subscribe(kTopicFaultResolved, [&](const Message&) { trace.push_back("other topic"); });

  // The handler on another topic and this publish to a topic nobody listens to must both leave no
  // trace, which the exact match below checks.
  bus.Publish(kTopicIssueChanged, IssueChanged{"site_default"});  // nobody listens
  SignalEvent ev;
  ev.SignalID = "sig_1";
  bus.Publish(kTopicFaultConfirmed, ev);

  // Each handler's enter and leave are adjacent, so each handler returns before the next starts.
  EXPECT_THAT(trace, ElementsAre("first:enter", "first:fault.confirmed:sig_1", "first:leave",
                                 "second:enter", "second:fault.confirmed:sig_1", "second:leave",
                                 "third:enter", "third:fault.confirmed:sig_1", "third:leave"));
  EXPECT_THAT(threads, ElementsAre(std::this_thread::get_id(), std::this_thread::get_id(),
                                   std::this_thread::get_id()));
}

TEST(BusTest, HandlersMayPublishAndSubscribeReentrantly) {
  Bus bus;
  std::vector<std::string> trace;
  bus.Subscribe(kTopicIncidentOpened, [&](const Message& m) {
    trace.push_back("opened:1");
    // A nested publish finishes before the outer one moves on.
    bus.Publish(kTopicConfigChanged, ConfigChanged{"site_default"});
    // A handler added now misses this message but gets the next one.
    if (std::any_cast<IncidentEvent>(m.Payload).IncidentID == "inc_1") {
      // Subscribed only while handling inc_1, so the publish of inc_2 sees the longer list and
      // late appears once, after opened:2.
      bus.Subscribe(kTopicIncidentOpened, [&](const Message& m2) {
        trace.push_back("late:" + std::any_cast<IncidentEvent>(m2.Payload).IncidentID);
      });
    }
  });
  bus.Subscribe(kTopicIncidentOpened, [&](const Message& m) {
    // Payloads of an unexpected type are ignored, not trusted.
    if (std::any_cast<ConfigChanged>(&m.Payload) != nullptr) trace.push_back("wrong type");
    trace.push_back("opened:2");
  });
  bus.Subscribe(kTopicConfigChanged, [&](const Message& m) {
    trace.push_back("config:" + std::any_cast<ConfigChanged>(m.Payload).SiteID);
  });

  IncidentEvent ev;
  ev.IncidentID = "inc_1";
  bus.Publish(kTopicIncidentOpened, ev);
  ev.IncidentID = "inc_2";
  bus.Publish(kTopicIncidentOpened, ev);

  // Per message: the outer handler, its nested config publish, then the second handler; the late
  // handler adds its entry only for inc_2.
  EXPECT_THAT(trace, ElementsAre("opened:1", "config:site_default", "opened:2",  //
                                 "opened:1", "config:site_default", "opened:2", "late:inc_2"));
}

// Run under ThreadSanitizer as well: publishers on many threads while others subscribe.
TEST(BusTest, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  std::atomic<int> base_calls{0}, late_calls{0};
  bus.Subscribe(kTopicTargetStatusChanged, [&](const Message& m) {
    if (std::any_cast<TargetStatusChanged>(&m.Payload) != nullptr) base_calls.fetch_add(1);
  });

  // 8 publishers of 500 each give 4000 expected base calls, while 50 late handlers are added
  // concurrently.
  constexpr int kPublishers = 8, kEach = 500, kLate = 50;
  std::vector<std::jthread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        bus.Publish(kTopicTargetStatusChanged,
                    TargetStatusChanged{"site_default", {"mon_" + std::to_string(p)}});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kLate; ++i) {
      bus.Subscribe(kTopicTargetStatusChanged, [&](const Message&) { late_calls.fetch_add(1); });
    }
  });
  threads.clear();  // joins

  // Late handlers may or may not catch the concurrent publishes, so only base calls are counted
  // exactly here.
  EXPECT_EQ(base_calls.load(), kPublishers * kEach);
  // Once everyone has subscribed, a publish reaches every handler exactly once.
  base_calls = 0;
  late_calls = 0;
  // A default-built payload still has the type TargetStatusChanged, so the base handler counts it.
  bus.Publish(kTopicTargetStatusChanged, TargetStatusChanged{});
  EXPECT_EQ(base_calls.load(), 1);
  EXPECT_EQ(late_calls.load(), kLate);
}

}  // namespace
}  // namespace quorvin::servercore::eventbus
