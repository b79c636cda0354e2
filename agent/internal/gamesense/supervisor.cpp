/*
 * Drives the sensor runs: Run waits for the first configuration, then loops running run_ in a
 * child scope, pausing between runs with a doubling backoff unless a new configuration stopped the
 * run. cfgMu_ guards cfg_, configured_, restart_ and reconfigured_, shared by SetConfig and the
 * loop: beginRun stores the run's cancel as restart_, SetConfig calls it and sets reconfigured_,
 * and finishRun clears it and returns that flag.
 */
#include "agent/internal/gamesense/supervisor.h"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "agent/internal/gamesense/output.h"
#include "base/crypto/crypto.h"
#include "base/json/json.h"

namespace quorvin::agent::gamesense {

namespace {

// The pause doubles after each restart, 1, 2, 4, ... 32 s, then stays at 60 s.
constexpr base::time::Duration kBackoffStart = base::time::Second;
constexpr base::time::Duration kBackoffMax = base::time::Second * 60;
// Consecutive runs shorter than stable_for needed before one failed event goes out.
constexpr int kEarlyExitsReported = 3;

}  // namespace

Supervisor::Supervisor(std::string path,
                       std::function<void(const protocol::telemetry::Event&)> emit, RunFunc run)
    : path_(std::move(path)),
      emit_(std::move(emit)),
      run_(run ? std::move(run) : RunFunc([this](const Context& ctx) { return runOnce(ctx); })) {
  cfg_.Type = gs::kLineConfig;
  cfg_.Proto = kSensorProto;
  cfg_.Mode = "all";
}

void Supervisor::SetConfig(gs::Config cfg) {
  // Forced before comparing, so a configuration differing only in type or proto counts as
  // unchanged.
  cfg.Type = gs::kLineConfig;
  cfg.Proto = kSensorProto;
  std::function<void()> restart;
  bool first = false;
  {
    base::MutexLock l(cfgMu_);
    if (configured_ && cfg == cfg_) return;
    first = !configured_;
    cfg_ = std::move(cfg);
    configured_ = true;
    rec_.setProfileTiers(cfg_);
    // Only a run in progress, one with restart_ set, is marked reconfigured.
    reconfigured_ = static_cast<bool>(restart_);
    restart = restart_;
  }
  if (first) configuredCv_.notify_all();
  // Called after the lock is released; restart cancels the run's scope.
  if (restart) restart();
}

Result<std::string> Supervisor::configLine() const {
  gs::Config cfg;
  {
    base::MutexLock l(cfgMu_);
    cfg = cfg_;
  }
  Result<std::string> line = base::json::Marshal(cfg);
  if (!line) return line.error();
  return *line + "\n";
}

void Supervisor::setReason(const std::string& reason) {
  base::MutexLock l(reasonMu_);
  reason_ = reason;
}

std::string Supervisor::takeReason() {
  base::MutexLock l(reasonMu_);
  return std::exchange(reason_, std::string());
}

bool Supervisor::waitForConfig(const Context& ctx) {
  base::MutexLock l(cfgMu_);
  return !ctx.Wait(l, configuredCv_, [&]() REQUIRES(cfgMu_) { return configured_; });
}

void Supervisor::beginRun(std::function<void()> cancel) {
  base::MutexLock l(cfgMu_);
  restart_ = std::move(cancel);
  reconfigured_ = false;
}

bool Supervisor::finishRun() {
  base::MutexLock l(cfgMu_);
  restart_ = nullptr;
  return reconfigured_;
}

void Supervisor::event(const std::string& type, const std::string& severity,
                       const std::string& message, std::map<std::string, std::string> attrs) {
  if (!emit_) return;
  protocol::telemetry::Event e;
  Result<std::string> id = base::crypto::NewUUID();
  // A failed UUID leaves the event id empty rather than dropping the event.
  e.ID = id ? *id : std::string();
  e.TS = base::time::Now().UTC();
  e.Type = type;
  e.Layer = "local";
  e.Severity = severity;
  e.Message = message;
  e.Attrs = std::move(attrs);
  emit_(e);
}

void Supervisor::Run(const Context& ctx) {
  if (!waitForConfig(ctx)) return;
  base::time::Duration backoff = kBackoffStart;
  int early = 0;
  bool reported = false;
  while (!ctx.Done()) {
    // Clears a reason left over from the previous run.
    takeReason();
    base::context::CancelGuard runScope = base::context::WithCancel(ctx);
    beginRun(runScope.cancel);
    std::promise<Error> done;
    std::future<Error> result = done.get_future();
    std::jthread task([&] { done.set_value(run_(runScope.ctx)); });
    const auto wait = std::chrono::nanoseconds(stable_for.count());
    // The run counts as stable if it is still going after stable_for; the recovered event then
    // goes out while it keeps running.
    const bool stable = result.wait_for(wait) == std::future_status::timeout;
    if (stable) {
      if (reported) event("game.sensor.recovered", "info", "game sensor recovered", {});
      backoff = kBackoffStart;
    }
    Error runErr = result.get();
    task.join();
    if (stable) {
      early = 0;
      reported = false;
    }
    const bool reconfigured = finishRun();
    runScope.cancel();
    // The recorder's current run is ended after every run, stable or not.
    rec_.endRun();
    if (ctx.Done()) return;
    // Restarts at once: no early-exit count, no pause, no backoff growth.
    if (reconfigured) continue;
    if (!stable) {
      ++early;
      std::string reason = takeReason();
      if (early >= kEarlyExitsReported && !reported) {
        std::map<std::string, std::string> attrs{
            {"reason", reason.empty() ? "sensor_exited" : reason}, {"path", path_}};
        if (runErr) attrs["detail"] = runErr.text();
        event("game.sensor.failed", "warn", "game sensor keeps exiting", std::move(attrs));
        reported = true;
      }
    }
    Error slept = sleep ? sleep(ctx, backoff) : ctx.Sleep(backoff);
    if (slept) return;
    // The pause doubles after each run, capped at kBackoffMax.
    backoff = std::min(backoff * 2, kBackoffMax);
  }
}

}  // namespace quorvin::agent::gamesense
