/*
 * Runs the scheduler's loops on jthreads. Each tier loop calls its collectors in order, hands
 * non-empty results to the sink and sleeps its tier's interval; the self loop does the same once
 * per tick. The intervals and burstUntil_ sit under mu_. Total ICMP loss, seen in a base-tier pass
 * or a self-scheduled result, moves the burst deadline 60 s ahead, and until then the base tier
 * sleeps 3 s instead of its interval.
 */
#include "agent/internal/scheduler/scheduler.h"

#include <utility>

#include "base/context/ticker.h"

namespace quorvin::agent::scheduler {

namespace {

// A probe round that lost every packet opens a burst of the base tier.
bool totalLoss(const collector::Result& r) {
  // A loss of 100 or more counts; 99.9 does not.
  for (const auto& m : r.Metrics)
    if (m.Kind == "probe.icmp.loss_pct" && m.Value >= 100) return true;
  return false;
}

class baseTicks : public Ticks {
 public:
  explicit baseTicks(Duration period) : t_(period) {}
  Error Wait(const Context& ctx) override { return t_.Wait(ctx); }
  void Stop() override { t_.Stop(); }

 private:
  base::context::Ticker t_;
};

}  // namespace

bool isEmpty(const collector::Result& r) {
  return r.Metrics.empty() && r.Events.empty() && r.Inventory.empty() && r.Blocked.empty() &&
         !r.InterfaceSnapshot.has_value();
}

Scheduler::Scheduler(std::vector<std::shared_ptr<collector::Collector>> tiered, std::vector<SelfScheduled> self,
                     Sink sink, Options opts)
    : self_(std::move(self)), sink_(std::move(sink)), opts_(std::move(opts)) {
  for (auto& c : tiered) {
    if (!c) continue;
    if (c->Tier() == collector::kTierRegular)
      regular_.push_back(std::move(c));
    else
      base_.push_back(std::move(c));
  }
}

// Destroying the scheduler blocks until every loop has ended, which happens only once ctx is done
// or a sleep or tick wait fails.
Scheduler::~Scheduler() { Wait(); }

void Scheduler::Run(const Context& ctx) {
  // Each lambda captures its own copy of ctx, so the loops do not depend on the caller's reference
  // after Run returns.
  if (!base_.empty()) loops_.emplace_back([this, ctx] { tierLoop(ctx, true); });
  if (!regular_.empty()) loops_.emplace_back([this, ctx] { tierLoop(ctx, false); });
  if (!self_.empty()) loops_.emplace_back([this, ctx] { selfLoop(ctx); });
}

void Scheduler::Wait() {
  for (auto& t : loops_)
    if (t.joinable()) t.join();
}

void Scheduler::SetIntervals(Duration base, Duration regular) {
  base::MutexLock l(mu_);
  if (base > Duration()) baseInterval_ = base;
  if (regular > Duration()) regularInterval_ = regular;
}

Time Scheduler::now() const { return base::time::NowFrom(opts_.now); }

// now() is read before taking mu_. Example: a burst opened at t gives 3 s sleeps while the time is
// before t+60 s, then the base interval again.
Duration Scheduler::nextSleep(bool baseTier) const {
  Time t = now();
  base::MutexLock l(mu_);
  if (!baseTier) return regularInterval_;
  return t.Before(burstUntil_) ? kBurstInterval : baseInterval_;
}

void Scheduler::openBurst() {
  Time until = now().Add(kBurstWindow);
  base::MutexLock l(mu_);
  burstUntil_ = until;
}

void Scheduler::tierLoop(const Context& ctx, bool baseTier) {
  const auto& list = baseTier ? base_ : regular_;
  for (;;) {
    bool loss = false;
    for (const auto& c : list) {
      if (ctx.Done()) return;
      auto r = c->Collect(ctx);
      if (!r) continue;  // a collector's failure only costs this pass's result
      if (baseTier && totalLoss(*r)) loss = true;
      if (!isEmpty(*r)) sink_(std::move(*r));
    }
    // The burst opens after the pass, so the sleep just below already uses the 3 s interval.
    if (loss) openBurst();
    Duration d = nextSleep(baseTier);
    Error e = opts_.sleep ? opts_.sleep(ctx, d) : ctx.Sleep(d);
    // Any sleep error, cancellation included, ends the loop.
    if (e) return;
  }
}

void Scheduler::selfLoop(const Context& ctx) {
  std::unique_ptr<Ticks> ticks =
      opts_.ticker ? opts_.ticker(kSelfPeriod) : std::make_unique<baseTicks>(kSelfPeriod);
  for (;;) {
    for (const auto& s : self_) {
      // break, not return, so Stop and the waitIdle calls below still run.
      if (ctx.Done()) break;
      auto r = s.collector->Collect(ctx);
      if (!r) continue;
      if (totalLoss(*r)) openBurst();
      if (!isEmpty(*r)) sink_(std::move(*r));
    }
    if (ticks->Wait(ctx)) break;
  }
  ticks->Stop();
  // Probe tasks still running would otherwise outlive the scheduler (and the outbox after it).
  for (const auto& s : self_)
    if (s.waitIdle) s.waitIdle();
}

}  // namespace quorvin::agent::scheduler
