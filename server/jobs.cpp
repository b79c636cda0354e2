// The table of periodic jobs: what each calls, how often, and what it logs.
#include <memory>
#include <vector>

#include "base/log/log.h"
#include "server/workers.h"

namespace quorvin::server {

namespace log = base::log;

// Registers one job on w for each dependency that is set; an empty dependency gets no job. Jobs
// use either nowThenEvery or every, each with its own period from p. Every lambda holds the shared
// copy d, so the copy lives as long as any job, and the caller's deps need not outlive this call.
void startWorkers(Workers& w, const WorkerDeps& deps, const WorkerPeriods& p) {
  // One copy shared by every job.
  auto d = std::make_shared<const WorkerDeps>(deps);

  if (d->Rollup)
    w.nowThenEvery(p.Rollup, [d](const Context& ctx) {
      if (Error e = d->Rollup(ctx)) log::Printf("rollup: {}", e.text());
    });

  if (d->BaselineFold)
    w.nowThenEvery(p.Baselines, [d](const Context& ctx) {
      // Pruning runs only after a successful fold; a failed fold skips the prune for that round.
      if (Error e = d->BaselineFold(ctx)) {
        log::Printf("baseline fold: {}", e.text());
        return;
      }
      if (!d->BaselinePrune) return;
      if (Error e = d->BaselinePrune(ctx, kBaselinePruneDays)) log::Printf("baseline prune: {}", e.text());
    });

  // One job covers all four retention steps and is registered when any one of them is set; inside,
  // each step is checked on its own.
  if (d->MetricRetention || d->PrunePackets || d->PruneSessions || d->IncidentOpsRetention)
    w.every(p.Retention, [d](const Context& ctx) {
      // Each step runs even when the one before failed.
      if (d->MetricRetention)
        if (Error e = d->MetricRetention(ctx, d->Retention)) log::Printf("retention: {}", e.text());
      if (d->PrunePackets)
        if (Error e = d->PrunePackets(ctx, kPacketLedgerAge)) log::Printf("prune packets: {}", e.text());
      if (d->PruneSessions)
        if (Error e = d->PruneSessions(ctx)) log::Printf("prune sessions: {}", e.text());
      if (d->IncidentOpsRetention)
        if (Error e = d->IncidentOpsRetention(ctx)) log::Printf("incidentops retention: {}", e.text());
    });

  if (d->PruneFluctuations)
    w.nowThenEvery(p.Fluctuations, [d](const Context& ctx) {
      // Without FluctuationRetentionDays, days is 0 and the cutoff is the current time itself.
      int64_t days = d->FluctuationRetentionDays ? d->FluctuationRetentionDays(ctx) : 0;
      // The cutoff is the time from d->Now in UTC moved back by days calendar days; e.g. days 30
      // gives thirty days before now.
      base::time::Time cutoff =
          base::time::NowFrom(d->Now).UTC().AddDate(0, 0, -static_cast<int>(days));
      Result<int64_t> n = d->PruneFluctuations(ctx, cutoff);
      // A round that removes nothing logs nothing.
      if (!n) log::Printf("prune fluctuations: {}", n.error().text());
      else if (*n > 0) log::Printf("prune fluctuations: removed {}", *n);
    });

  if (d->DeviceRetention)
    w.nowThenEvery(p.Devices, [d](const Context& ctx) {
      Result<int64_t> n = d->DeviceRetention(ctx);
      if (!n) log::Printf("device retention: {}", n.error().text());
      else if (*n > 0) log::Printf("device retention: {} stale device(s) removed", *n);
    });

  if (d->GameRetention)
    w.nowThenEvery(p.GameData, [d](const Context& ctx) {
      // GameCounts carries its own error beside the two removal counts. The counts are logged only
      // when there is no error and either count is above zero.
      WorkerDeps::GameCounts c = d->GameRetention(ctx);
      if (c.Err) log::Printf("game data retention: {}", c.Err.text());
      else if (c.Seconds > 0 || c.Runs > 0)
        log::Printf("game data retention: removed {} per-second row(s) and {} run(s)", c.Seconds, c.Runs);
    });

  if (d->CloseAbandonedRuns)
    w.every(p.GameRunReap, [d](const Context& ctx) {
      Result<int64_t> n = d->CloseAbandonedRuns(ctx);
      if (!n) log::Printf("game run reap: {}", n.error().text());
      else if (*n > 0) log::Printf("game run reap: closed {} abandoned run(s)", *n);
    });

  if (d->IncidentOpsTick)
    w.every(p.IncidentOps, [d](const Context& ctx) {
      if (Error e = d->IncidentOpsTick(ctx)) log::Printf("incidentops tick: {}", e.text());
    });

  if (d->CleanupTick)
    w.every(p.Cleanup, [d](const Context& ctx) {
      if (Error e = d->CleanupTick(ctx)) log::Printf("cleanup tick: {}", e.text());
    });

  if (d->SweepStale)
    w.every(p.OfflineSweep, [d](const Context& ctx) {
      // Passes the IDs of currently connected agents to the sweep along with kStaleAfter; the list
      // is empty when ConnectedIDs is unset.
      std::vector<std::string> ids = d->ConnectedIDs ? d->ConnectedIDs() : std::vector<std::string>{};
      WorkerDeps::SweepCounts c = d->SweepStale(ctx, kStaleAfter, ids);
      if (c.Err) log::Printf("offline sweep: {}", c.Err.text());
      else if (c.Marked > 0) log::Printf("offline sweep: {} agent(s) marked offline", c.Marked);
    });

  if (d->ConnectivityTick)
    w.every(p.Connectivity, [d](const Context& ctx) {
      // The same connected-ID list as the sweep uses, read afresh each round.
      std::vector<std::string> ids = d->ConnectedIDs ? d->ConnectedIDs() : std::vector<std::string>{};
      if (Error e = d->ConnectivityTick(ctx, ids)) log::Printf("agent liveness tick: {}", e.text());
    });

  if (d->NotificationTick)
    w.every(p.Notification, [d](const Context& ctx) {
      if (Error e = d->NotificationTick(ctx)) log::Printf("notification delivery tick: {}", e.text());
    });

  if (d->RecomputeAttributions)
    w.every(p.Attribution, [d](const Context& ctx) { d->RecomputeAttributions(ctx); });
}

}  // namespace quorvin::server
