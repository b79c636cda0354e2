/*
 * Drives Scheduler with fake collectors, fake ticks and injected sleep and clock functions, so
 * passes and sleeps can be counted exactly. Tier loops end when the injected sleep returns an
 * error, and the self loop when the context is cancelled, so Run followed by Wait finishes after a
 * known number of passes.
 */
#include "agent/internal/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/context/channel.h"

namespace quorvin::agent::scheduler {
namespace {

using base::time::Second;
namespace ctxpkg = base::context;

collector::Result lossResult(double v) {
  collector::Result r;
  protocol::telemetry::Metric m;
  m.Kind = "probe.icmp.loss_pct";
  m.Value = v;
  r.Metrics.push_back(m);
  return r;
}

// A collector that answers call n (from 0) with fn(n).
class fakeCollector : public collector::Collector {
 public:
  fakeCollector(std::string tier, std::function<base::Result<collector::Result>(int)> fn)
      : tier_(std::move(tier)), fn_(std::move(fn)) {}
  // calls++ passes the old count, so the first call sees n = 0.
  base::Result<collector::Result> Collect(const Context&) override { return fn_(calls++); }
  std::string Name() const override { return "fake"; }
  collector::Tier Tier() const override { return tier_; }
  std::atomic<int> calls{0};

 private:
  std::string tier_;
  std::function<base::Result<collector::Result>(int)> fn_;
};

// Ticks whose test side fires them; like the real ticker, one tick waits and later ones drop.
class fakeTicks : public Ticks {
 public:
  // waits counts itself before blocking, so waits == k means k passes have finished and the loop
  // is waiting for tick k.
  Error Wait(const Context& ctx) override {
    waits++;
    auto t = ch.Receive(ctx);
    return t.error();
  }
  void Stop() override { stopped = true; }
  // TrySend fails when a tick is already pending in the one-slot channel, matching a ticker that
  // drops extra ticks.
  bool Fire() { return ch.TrySend(0); }
  ctxpkg::Channel<int> ch{1};
  std::atomic<int> waits{0};
  std::atomic<bool> stopped{false};
};

template <class F>
void eventually(F f) {
  // Polls every 10 ms for up to about 30 s before failing the test.
  for (int i = 0; i < 3000 && !f(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(f());
}

struct sinkLog {
  std::mutex mu;
  std::vector<collector::Result> got;
  Sink sink() {
    return [this](collector::Result r) {
      std::lock_guard l(mu);
      got.push_back(std::move(r));
    };
  }
  size_t size() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// Only the exact text "regular" joins the regular tier; "Regular" goes to base, after base,
// keeping the given order.
TEST(Scheduler, TiersSplitByTierText) {
  auto reg = std::make_shared<fakeCollector>("regular", [](int) { return collector::Result{}; });
  auto base = std::make_shared<fakeCollector>("base", [](int) { return collector::Result{}; });
  auto odd = std::make_shared<fakeCollector>("Regular", [](int) { return collector::Result{}; });
  Scheduler s({reg, base, odd}, {}, [](collector::Result) {});
  ASSERT_EQ(s.regular().size(), 1u);
  EXPECT_EQ(s.regular()[0], reg);
  ASSERT_EQ(s.base().size(), 2u);
  EXPECT_EQ(s.base()[1], odd);
}

// Only the one-second loop runs; empty and failed results never reach the sink, an interface
// snapshot alone does; at stop the loop waits for the collector's probe tasks.
TEST(Scheduler, SelfLoopOnlyAndStop) {
  auto ticks = std::make_shared<fakeTicks>();
  std::atomic<int> idleCalls{0};
  auto c = std::make_shared<fakeCollector>("base", [](int n) -> base::Result<collector::Result> {
    if (n == 0) return collector::Result{};                 // empty: dropped
    if (n == 1) return base::errors::New("probe exploded");  // error: dropped silently
    collector::Result r;
    r.InterfaceSnapshot.emplace();
    return r;
  });
  sinkLog log;
  Options o;
  o.ticker = [ticks](Duration d) -> std::unique_ptr<Ticks> {
    EXPECT_EQ(d, Second);
    struct wrap : Ticks {
      std::shared_ptr<fakeTicks> t;
      Error Wait(const Context& ctx) override { return t->Wait(ctx); }
      void Stop() override { t->Stop(); }
    };
    auto w = std::make_unique<wrap>();
    w->t = ticks;
    return w;
  };
  // With no tiered collectors neither tier loop starts, so this sleep must never be called.
  o.sleep = [](const Context&, Duration) -> Error {
    ADD_FAILURE() << "no tier loop may sleep";
    return ctxpkg::Canceled();
  };
  Scheduler s({}, {{c, [&] { idleCalls++; }}}, log.sink(), o);
  auto [ctx, cancel] = ctxpkg::WithCancel(Context());
  s.Run(ctx);
  // The first pass (call 0, an empty result) runs before the first tick wait.
  eventually([&] { return ticks->waits == 1; });
  EXPECT_EQ(c->calls, 1);
  ticks->Fire();
  // Call 1 returned an error, which is dropped like the empty result.
  eventually([&] { return ticks->waits == 2; });
  EXPECT_EQ(log.size(), 0u);
  ticks->Fire();
  // Call 2 holds only an interface snapshot, and that alone reaches the sink.
  eventually([&] { return ticks->waits == 3; });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log.got[0].InterfaceSnapshot.has_value());
  // Cancelling ends the tick wait; Stop and waitIdle then each run exactly once.
  cancel();
  s.Wait();
  EXPECT_TRUE(ticks->stopped);
  EXPECT_EQ(idleCalls, 1);
}

// A slow pass lets one tick wait; the others that fell due are dropped, not queued.
TEST(Scheduler, TicksDuringSlowPassAreDropped) {
  auto ticks = std::make_shared<fakeTicks>();
  ctxpkg::Channel<int> release{1};
  std::atomic<bool> inSlow{false};
  auto c = std::make_shared<fakeCollector>("base", [&](int n) -> base::Result<collector::Result> {
    if (n == 1) {
      inSlow = true;
      (void)release.Receive(Context());
    }
    return collector::Result{};
  });
  Options o;
  o.ticker = [ticks](Duration) -> std::unique_ptr<Ticks> {
    struct wrap : Ticks {
      std::shared_ptr<fakeTicks> t;
      Error Wait(const Context& ctx) override { return t->Wait(ctx); }
      // Stop does nothing here.
      void Stop() override {}
    };
    auto w = std::make_unique<wrap>();
    w->t = ticks;
    return w;
  };
  Scheduler s({}, {{c, {}}}, [](collector::Result) {}, o);
  auto [ctx, cancel] = ctxpkg::WithCancel(Context());
  s.Run(ctx);
  eventually([&] { return ticks->waits == 1; });
  // This tick starts the second pass, which blocks at call 1 until release.
  ticks->Fire();
  eventually([&] { return inSlow.load(); });
  int accepted = 0;
  // Of three ticks fired during the blocked pass, only one fits in the channel.
  for (int i = 0; i < 3; i++) accepted += ticks->Fire();
  EXPECT_EQ(accepted, 1);
  (void)release.TrySend(0);
  // The waiting tick starts the third pass at once; then the loop waits for a new one.
  eventually([&] { return ticks->waits == 3; });
  EXPECT_EQ(c->calls, 3);
  cancel();
  s.Wait();
  // No fourth pass follows cancellation, so the dropped ticks were not queued.
  EXPECT_EQ(c->calls, 3);
}

TEST(Scheduler, SetIntervalsTakesEffectAtNextSleep) {
  std::vector<Duration> slept;
  Scheduler* sp = nullptr;
  auto c = std::make_shared<fakeCollector>("regular", [](int) { return collector::Result{}; });
  Options o;
  o.sleep = [&](const Context&, Duration d) -> Error {
    slept.push_back(d);
    // The regular interval changes during the first sleep; base is given 0 and stays unchanged.
    if (slept.size() == 1) sp->SetIntervals(Duration(0), Second * 45);
    if (slept.size() == 3) return ctxpkg::Canceled();
    return Error();
  };
  Scheduler s({c}, {}, [](collector::Result) {}, o);
  sp = &s;
  s.Run(Context());
  s.Wait();
  // Default 30 s first, then 45 s for the next two sleeps; the third sleep returns an error and
  // ends the loop.
  EXPECT_EQ(slept, (std::vector<Duration>{Second * 30, Second * 45, Second * 45}));
  EXPECT_EQ(s.nextSleep(true), Second * 10);
  // A negative or zero value leaves an interval as it was.
  s.SetIntervals(Second * -1, Duration(0));
  EXPECT_EQ(s.nextSleep(true), Second * 10);
  EXPECT_EQ(s.nextSleep(false), Second * 45);
}

// A base-tier pass with total ICMP loss makes the base tier sleep 3 s until 60 s after it; 99.9 %
// opens nothing.
TEST(Scheduler, BurstOnTotalLoss) {
  struct tc {
    double loss;
    std::vector<Duration> want;
  };
  // 20 sleeps of 3 s cover the 60 s window: the burst opens at the start, and the 20th sleep
  // begins at +57 s. The 21st begins at +60 s, not before the deadline, so it uses 10 s.
  std::vector<Duration> burst(20, Second * 3);
  burst.push_back(Second * 10);
  for (const tc& t : {tc{100, burst}, tc{99.9, {Second * 10, Second * 10}}}) {
    // A fixed start time that each injected sleep moves forward by its duration.
    Time now = Time::Unix(1'700'000'000);
    std::vector<Duration> slept;
    const size_t want = t.want.size();
    auto c = std::make_shared<fakeCollector>("base", [&](int n) {
      return n == 0 ? lossResult(t.loss) : collector::Result{};
    });
    Options o;
    o.now = [&] { return now; };
    o.sleep = [&](const Context&, Duration d) -> Error {
      slept.push_back(d);
      now = now.Add(d);
      return slept.size() == want ? ctxpkg::Canceled() : Error();
    };
    sinkLog log;
    Scheduler s({c}, {}, log.sink(), o);
    s.Run(Context());
    s.Wait();
    EXPECT_EQ(slept, t.want) << t.loss;
    // Only call 0's loss result is non-empty, so the sink gets exactly one result.
    EXPECT_EQ(log.size(), 1u);
  }
}

}  // namespace
}  // namespace quorvin::agent::scheduler
