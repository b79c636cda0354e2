#include "base/context/ticker.h"

#include <cassert>
#include <chrono>

namespace quorvin::base::context {

Ticker::Ticker(time::Duration period) : period_(period) {
  assert(period.count() > 0 && "non-positive ticker period");
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Ticker::~Ticker() { Stop(); }

Error Ticker::Wait(const Context& ctx) { return ticks_.Receive(ctx).error(); }

void Ticker::Stop() {
  std::lock_guard l(stop_mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Ticker::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration period = std::chrono::nanoseconds(period_.count());
  Clock::time_point next = Clock::now() + period;
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait_until(l, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    Clock::time_point now = Clock::now();
    if (now < next) continue;
    ticks_.TrySend(time::Now());  // full: the reader has not taken the last one; drop this
    // Stay on the original grid, skipping the ticks a slow thread missed.
    next += period * (1 + (now - next) / period);
  }
}

}  // namespace quorvin::base::context
