/*
 * Tests Channel together with Context. The cases cover draining after Close, waking blocked
 * receivers, ending waits by cancel or deadline, back-pressure on a full channel, nothing lost
 * under concurrent use, and asserts on sends after Close. The 2ms sleeps only make it likely that
 * the other thread is already blocked. The results hold either way, because Receive on a closed
 * empty channel and Send on a full one behave the same whether they block first or not. Each
 * jthread joins when destroyed.
 */
#include "base/context/channel.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::base::context {
namespace {

using namespace std::chrono_literals;

TEST(Channel, CloseStillDeliversQueuedItemsThenClosed) {
  Channel<std::string> ch(4);
  // Send returns an empty Error on success, so ASSERT_FALSE checks that it succeeded.
  ASSERT_FALSE(ch.Send(Context(), "a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  EXPECT_TRUE(ch.IsClosed());
  // ended is cancelled before any Receive, so Receive's wait reports Canceled at once; the queued
  // item still wins.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // Queued items come first, even to a caller whose scope has ended.
  Result<std::string> a = ch.Receive(ended);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "a");
  EXPECT_EQ(ch.TryReceive(), "b");
  // Two rounds show that Closed is reported on every call after draining, not just once.
  for (int i = 0; i < 2; i++) {
    Result<std::string> r = ch.Receive(Context());
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), Closed()));
  }
  EXPECT_FALSE(ch.TryReceive());
}

TEST(Channel, CloseWakesEveryBlockedReceiver) {
  Channel<int> ch(1);
  std::vector<Error> got(4);
  std::vector<std::jthread> receivers;
  for (size_t i = 0; i < got.size(); i++)
    receivers.emplace_back([&, i] { got[i] = ch.Receive(Context()).error(); });
  std::this_thread::sleep_for(2ms);
  ch.Close();
  // Clearing the vector joins every receiver before got is read.
  receivers.clear();
  for (const Error& e : got) EXPECT_TRUE(errors::Is(e, Closed())) << e.text();
}

TEST(Channel, ReceiveOnEmptyEndsWithScope) {
  Channel<int> ch(1);
  auto [parent, cancel] = WithCancel(Context());
  // Only the parent is cancelled; the child ends with it and its waiting Receive returns Canceled.
  auto [child, cancel_child] = WithCancel(parent);
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(2ms);
    c();
  });
  EXPECT_TRUE(errors::Is(ch.Receive(child).error(), Canceled()));

  // No thread ends this scope; Receive notices the 2ms deadline itself through its bounded wait.
  auto [short_ctx, c2] = WithTimeout(Context(), time::Millisecond * 2);
  EXPECT_TRUE(errors::Is(ch.Receive(short_ctx).error(), DeadlineExceeded()));
}

TEST(Channel, SendWaitsWhileFull) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));

  // Until the scope ends: nothing is added.
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(2ms);
    c();
  });
  EXPECT_TRUE(errors::Is(ch.Send(ctx, 3), Canceled()));
  // The cancelled Send added nothing, so only the first item is queued.
  EXPECT_EQ(ch.Size(), 1u);

  // Or until a receiver makes room.
  Error sent = errors::New("not run");
  // The sender blocks on the full channel until Receive takes item 1 and frees a slot.
  std::jthread sender([&] { sent = ch.Send(Context(), 4); });
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ch.Receive(Context()).value_or(0), 1);
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.TryReceive(), 4);
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 4;
  Channel<int> ch(8);
  std::vector<long> sums(kConsumers);
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&, c] {
      for (;;) {
        Result<int> r = ch.Receive(Context());
        if (!r) return;
        sums[c] += *r;
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; p++)
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; i++) ASSERT_FALSE(ch.Send(Context(), i));
      });
  }
  ch.Close();
  consumers.clear();
  long total = 0;
  for (long s : sums) total += s;
  // Each producer sends 1..2000, which sums to 2000*2001/2 = 2001000; four producers give 8004000.
  EXPECT_EQ(total, long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(ChannelDeathTest, SendOnClosedChannelAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Channel<int> ch(1);
  ch.Close();
  // In builds without asserts, EXPECT_DEBUG_DEATH runs the statement without expecting a death.
  EXPECT_DEBUG_DEATH(ch.TrySend(1), "closed");
  EXPECT_DEBUG_DEATH((void)ch.Send(Context(), 1), "closed");
}

}  // namespace
}  // namespace quorvin::base::context
