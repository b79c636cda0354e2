#include "server-core/sse/broker.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::sse {
namespace {

namespace errors = base::errors;

// Reads everything a closed queue still holds, then checks that it reports its end.
std::vector<std::string> Drain(Receiver& r) {
  std::vector<std::string> got;
  for (;;) {
    Result<Event> ev = r.Receive(Context());
    if (!ev) {
      EXPECT_TRUE(errors::Is(ev.error(), base::context::Closed())) << ev.error().text();
      return got;
    }
    got.push_back(std::string(ev->data()));
  }
}

TEST(Broker, NumbersCountUpAndAreNeverReused) {
  Broker b;
  EXPECT_EQ(b.Subscribe("s").ID, 0);
  EXPECT_EQ(b.Subscribe("s").ID, 1);
  b.Unsubscribe(1);
  EXPECT_EQ(b.Subscribe("s").ID, 2);
  b.Close();
  EXPECT_EQ(b.Subscribe("s").ID, 3);
}

TEST(Broker, StalledReaderIsDroppedAfter64AndStillGetsThemThenTheEnd) {
  Broker b;
  Subscription stalled = b.Subscribe("site_a");
  Subscription reading = b.Subscribe("site_a");
  Subscription other = b.Subscribe("site_b");

  std::vector<std::string> read_live;
  for (int i = 0; i < 65; i++) {
    b.Notify("site_a", Event("issues", std::to_string(i)));
    read_live.push_back(std::string(reading.Events.TryReceive()->data()));
  }
  EXPECT_EQ(b.SubscriberCount(), 2u);  // only the stalled one went

  std::vector<std::string> got = Drain(stalled.Events);
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; i++) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(read_live.size(), 65u);
  EXPECT_EQ(read_live.back(), "64");

  // Another site's subscriber saw nothing and stays registered.
  EXPECT_FALSE(other.Events.TryReceive());
  EXPECT_FALSE(other.Events.Ended());

  // A later Unsubscribe of the dropped number changes nothing.
  b.Unsubscribe(stalled.ID);
  EXPECT_EQ(b.SubscriberCount(), 2u);
}

TEST(Broker, NotifySharesDataAndReachesOnlyItsSite) {
  Broker b;
  b.Notify("nobody", Event("issues", "x"));  // no subscribers: nothing happens
  Subscription a1 = b.Subscribe("a");
  Subscription a2 = b.Subscribe("a");
  Subscription c = b.Subscribe("c");
  b.Notify("a", Event("agent.status.changed", "{\"id\":1}"));
  Event e1 = *a1.Events.TryReceive();
  Event e2 = *a2.Events.TryReceive();
  EXPECT_EQ(e1.Name, "agent.status.changed");
  EXPECT_EQ(e1.data(), "{\"id\":1}");
  EXPECT_EQ(e1.Data.get(), e2.Data.get());  // one copy of the bytes for all receivers
  EXPECT_FALSE(c.Events.TryReceive());
}

TEST(Broker, CloseEndsEveryStreamAndLaterUnsubscribeIsHarmless) {
  Broker b;
  Subscription s = b.Subscribe("a");
  b.Notify("a", Event("issues", "1"));
  b.Close();
  EXPECT_EQ(b.SubscriberCount(), 0u);
  EXPECT_EQ(Drain(s.Events), std::vector<std::string>{"1"});
  b.Unsubscribe(s.ID);

  Subscription again = b.Subscribe("a");
  b.Notify("a", Event("issues", "2"));
  EXPECT_EQ(again.Events.TryReceive()->data(), "2");
}

// Publishers, unsubscribers and a closer racing: every queue must be closed exactly once (the
// channel asserts on a send after close) and every reader must reach its end.
TEST(Broker, ConcurrentUseClosesEachQueueOnce) {
  Broker b;
  std::vector<Subscription> subs;
  for (int i = 0; i < 16; i++) subs.push_back(b.Subscribe(i % 2 ? "a" : "b"));
  std::vector<std::jthread> threads;
  std::vector<size_t> counts(subs.size());
  for (size_t i = 0; i < subs.size(); i++)
    threads.emplace_back([&, i] { counts[i] = Drain(subs[i].Events).size(); });
  for (int p = 0; p < 4; p++)
    threads.emplace_back([&, p] {
      for (int i = 0; i < 200; i++) b.Notify(p % 2 ? "a" : "b", Event("issues", std::to_string(i)));
    });
  threads.emplace_back([&] {
    for (const Subscription& s : subs) b.Unsubscribe(s.ID);
  });
  threads.emplace_back([&] { b.Close(); });
  for (size_t i = 0; i < subs.size(); i++) threads[i].join();
  for (size_t n : counts) EXPECT_LE(n, 400u);
}

}  // namespace
}  // namespace quorvin::servercore::sse
