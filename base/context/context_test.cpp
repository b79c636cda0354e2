#include "base/context/context.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::base::context {
namespace {

using namespace std::chrono_literals;

constexpr time::Duration kShort = time::Millisecond * 5;

// Sleeps until the steady clock has passed t without asking any scope, so that no deadline is
// noticed on the way.
void SleepPast(int64_t steady_ns) {
  while (time::SteadyNanos() <= steady_ns) std::this_thread::sleep_for(1ms);
}

// Blocks in Wait on a condition that never holds; returns what Wait returned.
Error WaitForEnd(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  return ctx.Wait(l, cv, [] { return false; });
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bool ran = false;
  auto stop = bg.AfterFunc([&] { ran = true; });
  stop();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(bg.Sleep(time::Millisecond));
}

TEST(Context, CancelGivesCanceledForever) {
  // The cancel must come before the deadline; a machine too slow for that gets a longer one.
  Context ctx;
  CancelFunc cancel;
  for (time::Duration limit = kShort;; limit = limit * 2) {
    auto scope = WithTimeout(Context(), limit);
    scope.cancel();
    if (!errors::Is(scope.ctx.Err(), DeadlineExceeded()) || limit > time::Second * 60) {
      ctx = scope.ctx;
      cancel = scope.cancel;
      break;
    }
  }
  EXPECT_TRUE(errors::Is(ctx.Err(), Canceled()));
  EXPECT_FALSE(errors::Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().text(), "context canceled");
  // Neither a second cancel nor the deadline passing afterwards changes the outcome.
  cancel();
  SleepPast(*ctx.Deadline());
  EXPECT_TRUE(errors::Is(ctx.Err(), Canceled()));
  EXPECT_TRUE(errors::Is(WaitForEnd(ctx), Canceled()));
}

TEST(Context, DeadlineEndsWaitWithDeadlineExceeded) {
  int64_t start = time::SteadyNanos();
  auto [ctx, cancel] = WithTimeout(Context(), kShort);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GE(*ctx.Deadline(), start + kShort.count());
  Error err = WaitForEnd(ctx);
  EXPECT_GE(time::SteadyNanos(), *ctx.Deadline());
  EXPECT_TRUE(errors::Is(err, DeadlineExceeded()));
  EXPECT_EQ(err.text(), "context deadline exceeded");
  cancel();  // after the deadline: no change
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded()));

  // A deadline already in the past ends the scope at once.
  auto [past, cancel_past] = WithDeadlineSteady(Context(), time::SteadyNanos() - 1);
  EXPECT_TRUE(errors::Is(past.Err(), DeadlineExceeded()));
}

TEST(Context, ChildDeadlineIsNeverLaterThanParents) {
  auto [parent, cancel] = WithTimeout(Context(), time::Second);
  auto [longer, c1] = WithTimeout(parent, time::Hour);
  auto [shorter, c2] = WithTimeout(parent, time::Millisecond);
  auto [plain, c3] = WithCancel(parent);
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  // A huge timeout saturates instead of wrapping into the past.
  auto [forever, c4] = WithTimeout(Context(), time::Duration(INT64_MAX));
  EXPECT_FALSE(forever.Err());
}

// Whichever end came first decides the child's error, even when nobody looked in between.
TEST(Context, ChildReportsWhicheverEndCameFirst) {
  struct Case {
    const char* name;
    bool parent_has_deadline;  // else the child has one
    bool deadline_first;       // the deadline passes before the cancel
    bool cancel_child;         // else the parent is cancelled
    const Error& want;
  };
  const Case cases[] = {
      {"child deadline, then parent cancel", false, true, false, DeadlineExceeded()},
      {"parent cancel, then child deadline", false, false, false, Canceled()},
      {"parent deadline, then child cancel", true, true, true, DeadlineExceeded()},
      {"child cancel, then parent deadline", true, false, true, Canceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel_parent] =
        c.parent_has_deadline ? WithTimeout(Context(), kShort) : WithCancel(Context());
    auto [child, cancel_child] =
        c.parent_has_deadline ? WithCancel(parent) : WithTimeout(parent, kShort);
    CancelFunc cancel = c.cancel_child ? cancel_child : cancel_parent;
    if (c.deadline_first) {
      SleepPast(*child.Deadline());
      cancel();
    } else {
      cancel();
      SleepPast(*child.Deadline());
    }
    EXPECT_TRUE(errors::Is(child.Err(), c.want)) << child.Err().text();
    EXPECT_TRUE(errors::Is(WaitForEnd(child), c.want));
  }
}

// A scope three levels below the one that ends sees that end at its first look, whether it came
// by a cancel or by a deadline nobody had noticed yet; scopes beside it and above the end do not.
TEST(Context, GrandchildSeesAncestorsEnd) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    // The leaf's first look must come before the deadline; a machine too slow for that gets a
    // longer one.
    for (time::Duration limit = kShort;; limit = limit * 2) {
      auto [root, cancel_root] = WithCancel(Context());
      auto [mid, cancel_mid] = by_deadline ? WithTimeout(root, limit) : WithCancel(root);
      auto [kid, cancel_kid] = WithCancel(mid);
      auto [leaf, cancel_leaf] = WithCancel(kid);
      auto [aside, cancel_aside] = WithCancel(root);
      const bool ended = leaf.Done();
      if (ended && by_deadline && time::SteadyNanos() >= *leaf.Deadline() && limit < time::Second * 60) continue;
      EXPECT_FALSE(ended);
      if (by_deadline) {
        SleepPast(*leaf.Deadline());
      } else {
        cancel_mid();
      }
      const Error& want = by_deadline ? DeadlineExceeded() : Canceled();
      EXPECT_TRUE(errors::Is(leaf.Err(), want)) << leaf.Err().text();
      EXPECT_TRUE(errors::Is(kid.Err(), want)) << kid.Err().text();
      EXPECT_FALSE(root.Err());
      EXPECT_FALSE(aside.Err());
      break;
    }
  }
}

TEST(Context, ParentCancelWakesDescendantsBlockedInWait) {
  auto [root, cancel] = WithCancel(Context());
  std::vector<Error> got(6);
  std::vector<std::jthread> waiters;
  for (size_t i = 0; i < got.size(); i++) {
    waiters.emplace_back([&, i, parent = root] {
      auto [child, c1] = WithCancel(parent);
      auto [grandchild, c2] = WithTimeout(child, time::Hour);
      got[i] = WaitForEnd(i % 2 ? child : grandchild);
    });
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(kShort.count()));
  cancel();
  waiters.clear();
  for (const Error& e : got) EXPECT_TRUE(errors::Is(e, Canceled())) << e.text();
}

TEST(Context, WaitReturnsSuccessWhenConditionHolds) {
  auto [ctx, cancel] = WithTimeout(Context(), time::Hour);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::jthread setter([&] {
    std::this_thread::sleep_for(1ms);
    std::lock_guard l(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  EXPECT_FALSE(ctx.Wait(l, cv, [&] { return ready; }));
  EXPECT_TRUE(l.owns_lock());
}

TEST(Context, AfterFuncRunsOnceWhenScopeEnds) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  int runs = 0, removed_runs = 0;
  Error seen;
  // The callback may use its own scope: it runs without the scope's lock.
  auto stop = child.AfterFunc([&, c = child] {
    runs++;
    seen = c.Err();
    auto [grandchild, cancel] = WithCancel(c);
    EXPECT_TRUE(grandchild.Err());
    c.AfterFunc([&] { runs++; });
  });
  auto remove = child.AfterFunc([&] { removed_runs++; });
  remove();
  cancel_parent();
  cancel_child();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(removed_runs, 0);
  EXPECT_TRUE(errors::Is(seen, Canceled()));
  stop();  // after it ran: harmless

  // Deregistering releases the callback safely even when it holds the last handle to a child.
  {
    auto [p, cancel_p] = WithCancel(Context());
    CancelGuard kid_scope = WithCancel(p);
    Context kid = std::move(kid_scope.ctx);  // the guard's cancel is weak: it holds no handle
    auto remove_kid = p.AfterFunc([kid] {});
    kid = Context();
    remove_kid();
  }

  // Registered on an ended scope: runs at once.
  bool ran = false;
  child.AfterFunc([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, AfterFuncRunsWhenDeadlineIsNoticed) {
  auto [ctx, cancel] = WithTimeout(Context(), kShort);
  std::atomic<bool> ran = false;
  auto stop = ctx.AfterFunc([&] { ran = true; });
  SleepPast(*ctx.Deadline());
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ran);
}

TEST(Context, DeregisteringWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> started = false, finished = false;
  auto stop = ctx.AfterFunc([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::nanoseconds(kShort.count()));
    finished = true;
  });
  std::jthread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::sleep_for(100us);
  stop();
  EXPECT_TRUE(finished);
}

TEST(Context, EndedAndDroppedChildrenLeaveParent) {
  auto [parent, cancel] = WithCancel(Context());
  for (int i = 0; i < 1000; i++) {
    auto [child, cancel_child] = WithTimeout(parent, time::Hour);
    if (i % 2) cancel_child();  // the others are just dropped
  }
  EXPECT_EQ(ChildCountForTest(parent), 0u);

  // The parent refers to a child weakly: dropping the child frees it and what its callbacks hold.
  auto token = std::make_shared<int>();
  {
    auto [child, cancel_child] = WithCancel(parent);
    child.AfterFunc([token] {});
    EXPECT_EQ(ChildCountForTest(parent), 1u);
  }
  EXPECT_EQ(token.use_count(), 1);

  // Live children are registered until the parent ends.
  auto [a, ca] = WithCancel(parent);
  auto [b, cb] = WithCancel(parent);
  auto [c, cc] = WithCancel(parent);
  EXPECT_EQ(ChildCountForTest(parent), 3u);
  cc();  // cancelled but still held: leaves the parent all the same
  EXPECT_EQ(ChildCountForTest(parent), 2u);
  cancel();
  EXPECT_EQ(ChildCountForTest(parent), 0u);
  EXPECT_TRUE(errors::Is(a.Err(), Canceled()));

  // A child of an ended parent starts ended and is not registered.
  auto [late, cl] = WithCancel(parent);
  EXPECT_TRUE(errors::Is(late.Err(), Canceled()));
  EXPECT_EQ(ChildCountForTest(parent), 0u);
}

TEST(Context, ChildKeepsParentAlive) {
  std::optional<CancelGuard> child;
  {
    CancelGuard parent = WithTimeout(Context(), kShort);
    child.emplace(WithCancel(parent.ctx));
    parent.cancel = nullptr;  // drop every handle of the parent without ending it
  }
  EXPECT_TRUE(errors::Is(WaitForEnd(child->ctx), DeadlineExceeded()));
}

TEST(Context, GuardCancelsWhenItLeavesScope) {
  auto [parent, cancel] = WithCancel(Context());
  Context inner;
  {
    auto [ctx, cancel_ctx] = WithTimeout(parent, time::Hour);
    inner = ctx;
    EXPECT_FALSE(inner.Err());
  }
  EXPECT_TRUE(errors::Is(inner.Err(), Canceled()));
  EXPECT_FALSE(parent.Err());

  // Moving hands the duty on: the moved-from guard cancels nothing.
  std::optional<CancelGuard> kept;
  {
    CancelGuard g = WithCancel(parent);
    kept.emplace(std::move(g));
  }
  EXPECT_FALSE(kept->ctx.Err());
  // Assigning over a guard ends the scope it held.
  Context first = kept->ctx;
  *kept = WithCancel(parent);
  EXPECT_TRUE(errors::Is(first.Err(), Canceled()));
  EXPECT_FALSE(kept->ctx.Err());
  kept.reset();
  EXPECT_EQ(ChildCountForTest(parent), 0u);
}

TEST(Context, WithoutCancelIgnoresParentsEnd) {
  auto [parent, cancel] = WithTimeout(Context(), time::Hour);
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithTimeout(detached, time::Hour);
  cancel();
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_FALSE(child.Err());
}

TEST(Context, SleepEndsEarlyOnlyWhenScopeEnds) {
  int64_t start = time::SteadyNanos();
  EXPECT_FALSE(Context().Sleep(kShort));
  EXPECT_GE(time::SteadyNanos() - start, kShort.count());

  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(1ms);
    c();
  });
  EXPECT_TRUE(errors::Is(ctx.Sleep(time::Hour), Canceled()));
  EXPECT_TRUE(errors::Is(ctx.Sleep(time::Hour), Canceled()));  // already ended: no wait

  auto [short_ctx, c2] = WithTimeout(Context(), kShort);
  EXPECT_TRUE(errors::Is(short_ctx.Sleep(time::Hour), DeadlineExceeded()));
  EXPECT_EQ(ChildCountForTest(short_ctx), 0u);
}

// Many threads creating, waiting on and ending scopes under one parent while it is cancelled.
TEST(Context, ConcurrentUseAndCancel) {
  auto [root, cancel] = WithCancel(Context());
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; t++) {
    workers.emplace_back([&, r = root] {
      for (int i = 0; i < 200; i++) {
        auto [ctx, c] = WithTimeout(r, time::Microsecond * (i % 50));
        auto stop = ctx.AfterFunc([] {});
        if (i % 3 == 0) c();
        EXPECT_TRUE(WaitForEnd(ctx));
        stop();
      }
      EXPECT_TRUE(errors::Is(WaitForEnd(r), Canceled()));
    });
  }
  std::this_thread::sleep_for(2ms);
  cancel();
  workers.clear();
  EXPECT_EQ(ChildCountForTest(root), 0u);
}

}  // namespace
}  // namespace quorvin::base::context
