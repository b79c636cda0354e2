/*
 * Tests ProbeGate, a slot limiter whose Acquire either admits, turns the caller away, or reports
 * that the caller's context ended, and whose TakeOverload returns the count of turn-aways. Every
 * gate here reads a fixed clock returning kNow, so each deadline is stated as an offset from it.
 * The matrix first fills the single slot when a case wants it full, then calls Acquire with that
 * case's context and deadline. The concurrency test has another thread release the slot, or cancel
 * the context, 20 ms into a wait.
 */
#include "agent/internal/collector/gate.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorvin::agent::collector {
namespace {

using base::time::Millisecond;
using base::time::Second;

const Time kNow = Time::Unix(1'700'000'000);

struct Fixture {
  // One slot and a clock stuck at kNow, so a deadline at or before kNow has already passed.
  ProbeGate gate{1, [] { return kNow; }};
  // Gives a context that is already cancelled, for cases where the caller's context ended before
  // Acquire.
  Context ended() {
    auto [c, cancel] = base::context::WithCancel(Context());
    cancel();
    return c;
  }
};

TEST(ProbeGate, AcquireMatrix) {
  struct Case {
    const char* name;
    bool slot_free;
    bool ctx_ended;
    Duration deadline_from_now;
    GateOutcome want;
    int64_t counted;
  };
  // As the table encodes it, a free slot admits whatever the context or deadline. A full gate
  // answers an ended context with kContextEnded and leaves the count alone, even when the deadline
  // has also passed. It answers a passed deadline with kTurnedAway and counts one overload.
  const Case cases[] = {
      {"free slot, live context", true, false, Second, GateOutcome::kAdmitted, 0},
      {"free slot admits an ended context", true, true, Second, GateOutcome::kAdmitted, 0},
      {"free slot admits past the deadline", true, false, -Second, GateOutcome::kAdmitted, 0},
      {"free slot admits both", true, true, -Second, GateOutcome::kAdmitted, 0},
      {"full, past deadline", false, false, -Second, GateOutcome::kTurnedAway, 1},
      {"full, deadline now", false, false, Duration(), GateOutcome::kTurnedAway, 1},
      {"full, ended context", false, true, Second, GateOutcome::kContextEnded, 0},
      {"full, ended context wins over a past deadline", false, true, -Second, GateOutcome::kContextEnded, 0},
      {"full, deadline reached while waiting", false, false, Millisecond * 30, GateOutcome::kTurnedAway, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Takes the only slot, so the Acquire under test meets a full gate.
    if (!c.slot_free) {
      ASSERT_EQ(f.gate.Acquire(Context(), kNow), GateOutcome::kAdmitted);
    }
    const Context ctx = c.ctx_ended ? f.ended() : Context();
    EXPECT_EQ(f.gate.Acquire(ctx, kNow.Add(c.deadline_from_now)), c.want);
    // Each case builds a fresh Fixture, so this count covers that case's single Acquire only.
    EXPECT_EQ(f.gate.TakeOverload(), c.counted);
  }
}

TEST(ProbeGate, WaiterGetsReleasedSlotAndCancelIsNotCounted) {
  Fixture f;
  ASSERT_EQ(f.gate.Acquire(Context(), kNow), GateOutcome::kAdmitted);
  // The 60 s deadline is far off, so the admission below can only come from this Release.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.gate.Release();
  });
  EXPECT_EQ(f.gate.Acquire(Context(), kNow.Add(Second * 60)), GateOutcome::kAdmitted);
  releaser.join();

  // A named guard: clang 14 cannot capture a structured binding in a lambda.
  base::context::CancelGuard scope = base::context::WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scope.cancel();
  });
  // Cancelling during the wait ends it with kContextEnded, and the check below shows the overload
  // count did not grow.
  EXPECT_EQ(f.gate.Acquire(scope.ctx, kNow.Add(Second * 60)), GateOutcome::kContextEnded);
  canceller.join();
  EXPECT_EQ(f.gate.TakeOverload(), 0);
}

TEST(ProbeGate, TakeOverloadResetsAndReleaseNeverOverfills) {
  ProbeGate gate(2, [] { return kNow; });
  // Release with nothing held does not add capacity, so only two of the four acquisitions below
  // are admitted.
  gate.Release();  // nothing taken: no third slot
  ASSERT_EQ(gate.Acquire(Context(), kNow), GateOutcome::kAdmitted);
  ASSERT_EQ(gate.Acquire(Context(), kNow), GateOutcome::kAdmitted);
  EXPECT_EQ(gate.Acquire(Context(), kNow), GateOutcome::kTurnedAway);
  EXPECT_EQ(gate.Acquire(Context(), kNow), GateOutcome::kTurnedAway);
  // The two turn-aways are returned once, and the call resets the count, so the next call gives 0.
  EXPECT_EQ(gate.TakeOverload(), 2);
  EXPECT_EQ(gate.TakeOverload(), 0);
  EXPECT_EQ(gate.Limit(), 2);
}

TEST(ProbeGate, AbsentGateAdmitsEverything) {
  // A limit of zero or less gives no gate at all.
  EXPECT_EQ(NewProbeGate(0), nullptr);
  EXPECT_EQ(NewProbeGate(-3), nullptr);
  ProbeGate absent(0);
  auto [ctx, cancel] = base::context::WithCancel(Context());
  cancel();
  // A gate built with limit 0 admits every call, even with a cancelled context and a zero
  // deadline.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(absent.Acquire(ctx, Time()), GateOutcome::kAdmitted);
  absent.Release();
  EXPECT_EQ(absent.TakeOverload(), 0);
  ASSERT_NE(NewProbeGate(16), nullptr);
  EXPECT_EQ(NewProbeGate(16)->Limit(), 16);
}

}  // namespace
}  // namespace quorvin::agent::collector
