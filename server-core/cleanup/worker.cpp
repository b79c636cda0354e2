// The worker side of cleanup jobs: claiming the oldest queued job and running its pending items
// one by one, each recorded durably before and after its purge.
#include "server-core/cleanup/service.h"

namespace quorvin::servercore::cleanup {

namespace errors = base::errors;

namespace {

constexpr std::string_view kRequeue = "UPDATE cleanup_jobs SET state = 'queued' WHERE state = 'running'";
constexpr std::string_view kOldestQueued =
    "SELECT id FROM cleanup_jobs WHERE state = 'queued' ORDER BY created_at, rowid LIMIT 1";
constexpr std::string_view kClaim =
    "UPDATE cleanup_jobs SET state = 'running', started_at = ? WHERE id = ? AND state = 'queued'";
constexpr std::string_view kJobRange = "SELECT site_id, from_ts, to_ts FROM cleanup_jobs WHERE id = ?";
constexpr std::string_view kPendingItems =
    "SELECT idx, agent_id, monitor_id, kind, target, detail FROM cleanup_job_items "
    "WHERE job_id = ? AND state = 'pending' ORDER BY idx";
constexpr std::string_view kSetDetail = "UPDATE cleanup_job_items SET detail = ? WHERE job_id = ? AND idx = ?";
// Only a pending item moves, so the job's sums never count an item twice.
constexpr std::string_view kEndItem =
    "UPDATE cleanup_job_items SET state = ?, detail = ? WHERE job_id = ? AND idx = ? AND state = 'pending'";
constexpr std::string_view kAddDone =
    "UPDATE cleanup_jobs SET done_items = done_items + 1, del_samples = del_samples + ?, "
    "del_rollups = del_rollups + ?, del_series = del_series + ? WHERE id = ?";
constexpr std::string_view kAddFailed = "UPDATE cleanup_jobs SET failed_items = failed_items + 1 WHERE id = ?";
constexpr std::string_view kFinish = "UPDATE cleanup_jobs SET state = 'done', finished_at = ? WHERE id = ?";
constexpr std::string_view kFail =
    "UPDATE cleanup_jobs SET state = 'failed', error = ?, finished_at = ? WHERE id = ?";

// The end of a whole-history range purge of a series that is still collected: later than any
// sample, so the series is emptied while its rows stay.
constexpr int64_t kWholeEnd = int64_t{1} << 62;

// How long recording a job's failure may wait for the writer once the tick's own scope ended.
constexpr base::time::Duration kFailWriteBudget = base::time::Second * 10;

}  // namespace

Error Service::Recover(const Context& ctx) { return requeueRunning(ctx); }

Error Service::requeueRunning(const Context& ctx) {
  Result<store::ExecResult> r = db_->Exec(ctx, kRequeue);
  return r ? Error() : r.error();
}

Error Service::Tick(const Context& ctx) {
  std::lock_guard lk(tickMu_);
  // A tick runs its job to the end, so a job still running now was cut short.
  if (Error e = requeueRunning(ctx)) return e;
  Result<std::string> id = claim(ctx);
  if (!id) return id.error();
  if (id->empty()) return Error();

  Result<jobRun> run = loadPending(ctx, *id);
  Result<NameSets> names = run ? nameSets(ctx, run->site) : Result<NameSets>(run.error());
  if (!names) {
    if (ctx.Done()) return names.error();
    return failJob(ctx, *id, names.error());
  }
  for (const pendingItem& item : run->items) {
    if (Error e = ctx.Err()) return e;
    if (Error e = runItem(ctx, *run, item, *names)) {
      if (ctx.Done()) return e;
      return failJob(ctx, *id, e);
    }
  }
  return finishJob(ctx, *id);
}

Result<std::string> Service::claim(const Context& ctx) {
  std::string id;
  Error e = db_->Read().QueryRow(ctx, kOldestQueued).Scan(id);
  if (errors::Is(e, store::ErrNoRows())) return std::string();
  if (e) return e;
  Result<store::ExecResult> r = db_->Exec(ctx, kClaim, {now(), id});
  if (!r) return r.error();
  if (r->rows_affected == 0) return std::string();
  return id;
}

Result<Service::jobRun> Service::loadPending(const Context& ctx, const std::string& jobID) {
  jobRun run;
  run.id = jobID;
  if (Error e = db_->Read().QueryRow(ctx, kJobRange, {jobID}).Scan(run.site, run.from, run.to)) return e;
  Result<store::Rows> rows = db_->Read().Query(ctx, kPendingItems, {jobID});
  if (!rows) return rows.error();
  while (rows->Next()) {
    pendingItem it;
    if (Error e = rows->Scan(it.idx, it.key.AgentID, it.key.MonitorID, it.key.Kind, it.key.Target, it.detail))
      return e;
    run.items.push_back(std::move(it));
  }
  if (Error e = rows->Err()) return e;
  return run;
}

Error Service::runItem(const Context& ctx, const jobRun& job, const pendingItem& item, const NameSets& names) {
  const ItemKey& k = item.key;
  Result<std::vector<int64_t>> ids = store_->ResolveSeriesIDs(ctx, job.site, k.AgentID, k.MonitorID, k.Kind, k.Target);
  if (!ids) return failOrCancel(ctx, job, item, ids.error());
  const bool whole = job.from == 0 && job.to == 0;
  // Judged now, not at creation: a monitor or agent deleted since then loses its series rows.
  const bool present = isProtected(statusOf(names, k));

  std::optional<plannedCounts> planned = parsePlanned(item.detail);
  const bool repeated = planned.has_value();
  if (!repeated) {
    metrics::RangeCounts rc;
    if (Error e = store_->CountRange(ctx, *ids, job.from, job.to, rc)) return failOrCancel(ctx, job, item, e);
    planned = plannedCounts{rc.Samples, rc.Rollups(), whole && !present ? static_cast<int64_t>(ids->size()) : 0};
    if (Error e = persistPlanned(ctx, job, item, *planned)) return e;
  }

  metrics::PurgeCounts got;
  Error e;
  if (!whole) {
    e = store_->PurgeRange(ctx, *ids, job.from, job.to, got);
  } else if (present) {
    e = store_->PurgeRange(ctx, *ids, 0, kWholeEnd, got);
  } else {
    e = store_->PurgeSeriesIDs(ctx, *ids, got);
  }
  if (e) return failOrCancel(ctx, job, item, e);
  // A repeated run only removes what the interrupted one left; the plan says what the item held.
  if (repeated) got = metrics::PurgeCounts{planned->s, planned->r, planned->e};
  return markDone(ctx, job, item, got);
}

Error Service::failOrCancel(const Context& ctx, const jobRun& job, const pendingItem& item, const Error& err) {
  if (ctx.Done()) return err;
  return markFailed(ctx, job, item, err);
}

Error Service::persistPlanned(const Context& ctx, const jobRun& job, const pendingItem& item,
                              const plannedCounts& p) {
  Result<store::ExecResult> r = db_->Exec(ctx, kSetDetail, {formatPlanned(p), job.id, item.idx});
  return r ? Error() : r.error();
}

Error Service::markDone(const Context& ctx, const jobRun& job, const pendingItem& item,
                        const metrics::PurgeCounts& c) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  Result<store::ExecResult> r = tx->Exec(ctx, kEndItem, {kItemDone, doneDetail(c), job.id, item.idx});
  if (!r) return r.error();
  if (r->rows_affected > 0) {
    r = tx->Exec(ctx, kAddDone, {c.Samples, c.Rollups, c.Series, job.id});
    if (!r) return r.error();
  }
  return tx->Commit();
}

Error Service::markFailed(const Context& ctx, const jobRun& job, const pendingItem& item, const Error& err) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  Result<store::ExecResult> r = tx->Exec(ctx, kEndItem, {kItemFailed, err.text(), job.id, item.idx});
  if (!r) return r.error();
  if (r->rows_affected > 0) {
    r = tx->Exec(ctx, kAddFailed, {job.id});
    if (!r) return r.error();
  }
  return tx->Commit();
}

Error Service::finishJob(const Context& ctx, const std::string& jobID) {
  Result<store::ExecResult> r = db_->Exec(ctx, kFinish, {now(), jobID});
  return r ? Error() : r.error();
}

Error Service::failJob(const Context& ctx, const std::string& jobID, const Error& err) {
  // The record must be written even when the tick's scope has just ended.
  auto [own, cancel] = base::context::WithTimeout(base::context::WithoutCancel(ctx), kFailWriteBudget);
  (void)db_->Exec(own, kFail, {err.text(), now(), jobID});
  cancel();
  return err;
}

}  // namespace quorvin::servercore::cleanup
