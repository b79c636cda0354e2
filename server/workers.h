// The server's periodic jobs: a set of tasks, one per job, each running its job on a ticker under
// the set's own cancellable scope until stop() ends them. A slow job runs once more at once for the
// ticks it missed and never twice at the same time; jobs never wait for each other.
// Thread-safe: add, every, nowThenEvery and stop may be called from any thread; the destructor
// joins every task (so a job that never returns keeps the destructor waiting).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "server-core/metrics/records.h"

namespace quorvin::server {

using base::Context;
using base::Error;
using base::Result;
using base::time::Duration;

// A job takes the set's scope and reports its own failures in the log.
using Job = std::function<void(const Context&)>;

class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The scope every job runs under; it ends when stop() begins.
  const Context& ctx() const { return scope_.ctx; }

  // Counts one more running task, or false once the set is stopping.
  bool add() EXCLUDES(mu_);
  // Runs job on every tick of period (positive), the first one period from now.
  void every(Duration period, Job job) EXCLUDES(mu_);
  // Runs job at once in its own task, then like every() from the end of that run.
  void nowThenEvery(Duration period, Job job) EXCLUDES(mu_);
  // Ends the scope and waits until every task has ended or ctx ends; true when all ended.
  bool stop(const Context& ctx) EXCLUDES(mu_);

  // Tasks counted and not yet ended.
  int64_t running() const EXCLUDES(mu_);

 private:
  void start(Duration period, Job job, bool now) EXCLUDES(mu_);
  void loop(Duration period, const Job& job, bool now);
  void done() EXCLUDES(mu_);

  base::context::CancelGuard scope_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;  // signalled when running_ drops
  bool stopping_ GUARDED_BY(mu_) = false;
  int64_t running_ GUARDED_BY(mu_) = 0;
  std::list<std::jthread> tasks_ GUARDED_BY(mu_);
};

// What the jobs call, one field per service operation. A job (or a step of the retention job)
// whose operation is empty is not run, so the set works with the services that exist.
struct WorkerDeps {
  std::function<Error(const Context&)> Rollup;                         // metric store
  std::function<Error(const Context&)> BaselineFold;                   // baseline service
  std::function<Error(const Context&, int days)> BaselinePrune;
  std::function<Error(const Context&, const servercore::metrics::RetentionConfig&)> MetricRetention;
  servercore::metrics::RetentionConfig Retention;                      // the completed retention
  std::function<Error(const Context&, Duration)> PrunePackets;         // ingest
  std::function<Error(const Context&)> PruneSessions;                  // identity
  std::function<Error(const Context&)> IncidentOpsRetention;           // incident operations
  std::function<Result<int64_t>(const Context&, base::time::Time cutoff)> PruneFluctuations;  // fault
  std::function<int64_t(const Context&)> FluctuationRetentionDays;     // settings
  std::function<Result<int64_t>(const Context&)> DeviceRetention;      // inventory
  struct GameCounts {
    int64_t Seconds = 0;
    int64_t Runs = 0;
    Error Err;
  };
  std::function<GameCounts(const Context&)> GameRetention;             // game data
  std::function<Result<int64_t>(const Context&)> CloseAbandonedRuns;
  std::function<Error(const Context&)> IncidentOpsTick;
  std::function<Error(const Context&)> CleanupTick;                    // cleanup service
  std::function<std::vector<std::string>()> ConnectedIDs;              // agent hub
  struct SweepCounts {
    int64_t Marked = 0;
    Error Err;
  };
  std::function<SweepCounts(const Context&, Duration, const std::vector<std::string>&)> SweepStale;
  std::function<Error(const Context&, const std::vector<std::string>&)> ConnectivityTick;
  std::function<Error(const Context&)> NotificationTick;               // notification policies
  std::function<void(const Context&)> RecomputeAttributions;           // fault
  base::time::Clock Now;                                               // empty: the system clock
};

// The jobs' periods; the defaults are the server's. Tests shorten them.
struct WorkerPeriods {
  Duration Rollup = base::time::Minute * 5;
  Duration Baselines = base::time::Hour;
  Duration Retention = base::time::Hour;
  Duration Fluctuations = base::time::Hour;
  Duration Devices = base::time::Hour;
  Duration GameData = base::time::Hour;
  Duration GameRunReap = base::time::Second * 60;
  Duration IncidentOps = base::time::Second * 5;
  Duration Cleanup = base::time::Second * 2;
  Duration OfflineSweep = base::time::Second * 5;
  Duration Connectivity = base::time::Second * 5;
  Duration Notification = base::time::Second * 3;
  Duration Attribution = base::time::Second * 60;
};

// How long packet-ledger rows are kept, and the staleness of the offline sweep.
constexpr Duration kPacketLedgerAge = base::time::Hour * 24 * 7;
constexpr Duration kStaleAfter = base::time::Second * 10;
constexpr int kBaselinePruneDays = 15;

// Registers the thirteen periodic jobs in their fixed order.
void startWorkers(Workers& w, const WorkerDeps& d, const WorkerPeriods& p = {});

}  // namespace quorvin::server
