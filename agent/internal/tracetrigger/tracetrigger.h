// The trace trigger of one server: counts each monitor's consecutive failed probe rounds from the
// metrics its sink passes through, and when a streak reaches the policy's threshold decides once
// what to trace, suppresses duplicates (one trace per cohort) and repeats (a cooldown per
// cohort), and runs the trace in a task of its own, or writes a report itself when no trace can
// run. All methods are thread-safe; the runner and the sink are never called with the lock held.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/traceroute/traceroute.h"
#include "base/context/context.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/permission/permission.h"
#include "protocol/telemetry/records.h"
#include "protocol/telemetry/trace.h"

namespace quorvin::agent::tracetrigger {

using base::Context;
using base::time::Duration;
using base::time::Time;
namespace config = protocol::config;
namespace permission = protocol::permission;
namespace telemetry = protocol::telemetry;

inline constexpr char kTriggerReason[] = "consecutive_failures";

// The working form of the pushed diagnostic policy.
struct Policy {
  bool Enabled = true;
  int64_t ConsecutiveFailures = 3;
  Duration Cooldown = base::time::Second * 900;
  int64_t MaxHops = 30;
  int64_t Attempts = 3;
  int64_t PerHopTimeoutMs = 0;
  int64_t BudgetMs = 300000;
};

// The defaults without a policy; with one, Enabled as pushed and each positive number over its
// default.
Policy ResolvePolicy(const config::DiagPolicy* p);

using Runner = std::function<telemetry::TraceResult(const Context&, const traceroute::Request&, Time)>;
using Sink = std::function<void(const telemetry::TraceResult&)>;
using ProxyLookup = std::function<std::map<std::string, config::ProxySpec>()>;

class Tracker {
 public:
  // proxies may be empty. clock: empty means the wall clock.
  Tracker(std::string name, permission::Set effective, permission::Set granted, permission::Set supported,
          ProxyLookup proxies, Runner runner, Sink sink, base::time::Clock clock = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Traces run under ctx from now on; none starts before.
  void Start(const Context& ctx);
  // No trace starts afterwards; returns once every running one has reached the sink.
  void Wait();
  void SetTargets(const std::vector<config::ProbeTarget>& targets);
  void ApplyDiagPolicy(const config::DiagPolicy& policy);
  // All metrics of one collector result.
  void Observe(const std::vector<telemetry::Metric>& metrics);

  // One monitor's probe round, built from its metrics.
  struct round {
    std::string monitorID;
    Time ts;
    bool failed = false;
    int64_t reasonCode = 0;
    std::string resolverAddr, resolverProtocol, stunAddr, stunTransport;
  };
  std::vector<round> buildRounds(const std::vector<telemetry::Metric>& metrics);
  void observeRound(Time now, const round& r);

 private:
  struct streak {
    int64_t fails = 0;
    Time firstFailedAt;
    std::optional<Time> lastRoundAt;
    int64_t configSerial = 0;
    bool fired = false;
  };
  // The locked part of observeRound: a report the trigger writes itself, if any; launches an
  // engine trace itself.
  std::optional<telemetry::TraceResult> decide(Time now, const round& r) REQUIRES(mu_);

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const std::string name_;
  const permission::Set effective_, granted_, supported_;
  const ProxyLookup proxies_;
  const Runner runner_;
  const Sink sink_;
  const base::time::Clock clock_;

  base::Mutex mu_;
  std::condition_variable_any idle_;
  Policy policy_ GUARDED_BY(mu_);
  std::map<std::string, config::ProbeTarget> targets_ GUARDED_BY(mu_);
  std::map<std::string, streak> streaks_ GUARDED_BY(mu_);
  std::map<std::string, Time> cooldown_ GUARDED_BY(mu_);
  std::set<std::string> inflight_ GUARDED_BY(mu_);
  std::optional<Context> ctx_ GUARDED_BY(mu_);
  std::list<task> tasks_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
};

// The staleness window of a monitor's rounds.
Duration staleAfter(const config::ProbeTarget& t);

}  // namespace quorvin::agent::tracetrigger
