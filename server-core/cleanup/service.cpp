// Creating jobs, reading them back, and resolving a selection into series keys.
#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "server-core/cleanup/service.h"
#include "server-core/site/site.h"

namespace quorvin::servercore::cleanup {

namespace errors = base::errors;

namespace {

// Every monitor of the site with its name, or '' when the name is null; presence in NameSets rests
// on these ids.
constexpr std::string_view kMonitorNames = "SELECT id, COALESCE(name, '') FROM probe_tasks WHERE site_id = ?";
// Display name, else host name, else '', with empty strings treated like null.
constexpr std::string_view kAgentNames =
    "SELECT id, COALESCE(NULLIF(display_name, ''), NULLIF(hostname, ''), '') FROM agents WHERE site_id = ?";
// Each distinct identity appears once, whatever its generations, in a fixed order that decides
// item idx for all and orphans.
constexpr std::string_view kAllKeys =
    "SELECT DISTINCT agent_id, monitor_id, kind, target FROM series WHERE site_id = ? "
    "ORDER BY agent_id, monitor_id, kind, target";

// Not filtered by site, so a token matches a job of any site.
constexpr std::string_view kJobByToken = "SELECT id FROM cleanup_jobs WHERE client_token = ?";
// rowid breaks ties between jobs created within the same clock reading.
constexpr std::string_view kActiveJob =
    "SELECT id FROM cleanup_jobs WHERE state IN ('queued', 'running') ORDER BY created_at, rowid LIMIT 1";
// The state is fixed to queued here, and the item count is the number of resolved keys.
constexpr std::string_view kInsertJob =
    "INSERT INTO cleanup_jobs (id, site_id, client_token, mode, from_ts, to_ts, allow_live, state, "
    "total_items, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?)";
// Items start pending; detail is not written here.
constexpr std::string_view kInsertItem =
    "INSERT INTO cleanup_job_items (job_id, idx, agent_id, monitor_id, kind, target, label, state) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, 'pending')";

// The column order matches the Scan in Service::Job, and the lookup is by id alone.
constexpr std::string_view kJob =
    "SELECT id, state, mode, from_ts, to_ts, total_items, done_items, failed_items, del_samples, del_rollups, "
    "del_series, error, created_at, started_at, finished_at FROM cleanup_jobs WHERE id = ?";
constexpr std::string_view kJobItems =
    "SELECT idx, agent_id, monitor_id, kind, target, label, state, detail FROM cleanup_job_items "
    "WHERE job_id = ? ORDER BY idx";
// Newest first; rowid orders jobs created within the same clock reading, and the limit comes from
// listLimit.
constexpr std::string_view kListJobs =
    "SELECT id, state, mode, total_items, done_items, failed_items, created_at FROM cleanup_jobs "
    "WHERE site_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?";

// Anything other than all or orphans, the empty string included, is stored as selection.
std::string_view storedMode(std::string_view mode) {
  if (mode == kModeAll || mode == kModeOrphans) return mode;
  return kModeSelection;
}

// Gives text like "cleanup job already running (job <id>)", with ErrJobRunning as the cause so
// errors::Is still finds it.
Error jobRunning(const std::string& id) {
  return errors::Make(fmt::format("{} (job {})", ErrJobRunning().text(), id), {ErrJobRunning()});
}

// A one-column text query: its value, or empty when it finds no row.
Result<std::string> optionalID(const Context& ctx, store::Querier& q, std::string_view sql,
                               std::initializer_list<store::Arg> args) {
  std::string id;
  Error e = q.QueryRow(ctx, sql, args).Scan(id);
  // No row is not a failure: an empty id means none, and callers test empty().
  if (errors::Is(e, store::ErrNoRows())) return std::string();
  if (e) return e;
  return id;
}

}  // namespace

Result<NameSets> Service::nameSets(const Context& ctx, std::string_view siteID) {
  NameSets out;
  // Both queries fill their own map through dst; a repeated id keeps the later name.
  for (auto [sql, dst] : {std::pair{kMonitorNames, &out.monitors}, std::pair{kAgentNames, &out.agents}}) {
    Result<store::Rows> rows = db_->Read().Query(ctx, sql, {siteID});
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::string id, name;
      if (Error e = rows->Scan(id, name)) return e;
      (*dst)[std::move(id)] = std::move(name);
    }
    // Checked after the loop, so an error that ended Next early is not taken for the end of the
    // rows.
    if (Error e = rows->Err()) return e;
  }
  return out;
}

Result<std::vector<ItemKey>> Service::allKeys(const Context& ctx, std::string_view siteID) {
  std::vector<ItemKey> out;
  Result<store::Rows> rows = db_->Read().Query(ctx, kAllKeys, {siteID});
  if (!rows) return rows.error();
  while (rows->Next()) {
    ItemKey k;
    if (Error e = rows->Scan(k.AgentID, k.MonitorID, k.Kind, k.Target)) return e;
    out.push_back(std::move(k));
  }
  if (Error e = rows->Err()) return e;
  return out;
}

Result<std::vector<Service::resolved>> Service::resolveItems(const Context& ctx, std::string_view siteID,
                                                             const NameSets& names, std::string_view mode,
                                                             const std::vector<ItemKey>& items) {
  std::vector<ItemKey> keys;
  // For all and orphans, the request's Items are ignored.
  if (mode == kModeAll || mode == kModeOrphans) {
    Result<std::vector<ItemKey>> all = allKeys(ctx, siteID);
    if (!all) return all.error();
    keys = std::move(*all);
    // Orphans are the keys whose agent or monitor is gone: exactly those of status deleted.
    if (mode == kModeOrphans)
      std::erase_if(keys, [&](const ItemKey& k) { return statusOf(names, k) != kStatusDeleted; });
  } else {
    keys = items;
  }
  // Checked after the orphan filter, so a site without orphans is also refused with this message.
  if (keys.empty()) return NewValidationError("no series selected");

  std::vector<resolved> out;
  out.reserve(keys.size());
  // Taken by reference so each key can be moved into its result once statusOf and label have read
  // it.
  for (ItemKey& k : keys) {
    Result<std::vector<int64_t>> ids =
        store_->ResolveSeriesIDs(ctx, siteID, k.AgentID, k.MonitorID, k.Kind, k.Target);
    if (!ids) return ids.error();
    // A key with no series refuses the whole request, before anything has been written.
    if (ids->empty())
      return NewValidationError(
          fmt::format("unknown series: {}/{}/{}/{}", k.AgentID, k.MonitorID, k.Kind, k.Target));
    resolved r;
    r.status = std::string(statusOf(names, k));
    r.label = label(names, k);
    r.ids = std::move(*ids);
    r.key = std::move(k);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> Service::jobWithToken(const Context& ctx, store::Querier& q, std::string_view token) {
  // An empty token never matches, so a request without one is never answered with an earlier job.
  if (token.empty()) return std::string();
  return optionalID(ctx, q, kJobByToken, {token});
}

Result<std::string> Service::activeJob(const Context& ctx, store::Querier& q) {
  return optionalID(ctx, q, kActiveJob, {});
}

Error Service::CreateJob(const Context& ctx, std::string_view siteID, const CreateRequest& req, CreateResult& out) {
  // Cleared first so a reused result never carries an earlier ID or Created flag.
  out = CreateResult{};
  // A cheap first look on a reader; insertJob repeats this check and the two below under the
  // writer.
  if (Error e = site::Require(ctx, db_->Read(), siteID)) return e;
  const Selection& sel = req.Selection;
  if (Error e = validateRange(sel.FromTS, sel.ToTS)) return e;

  Result<std::string> same = jobWithToken(ctx, db_->Read(), req.ClientToken);
  if (!same) return same.error();
  // A matching token answers with the earlier job, Created false and no error, without comparing
  // the two selections.
  if (!same->empty()) {
    out.ID = *same;
    return Error();
  }
  Result<std::string> active = activeJob(ctx, db_->Read());
  if (!active) return active.error();
  // The active job's ID comes back along with the error so the caller can point at it.
  if (!active->empty()) {
    out.ID = *active;
    return jobRunning(*active);
  }

  Result<NameSets> names = nameSets(ctx, siteID);
  if (!names) return names.error();
  Result<std::vector<resolved>> items = resolveItems(ctx, siteID, *names, sel.Mode, sel.Items);
  if (!items) return items.error();
  // The first protected key in item order decides the message, with its label quoted.
  if (!sel.AllowLive) {
    for (const resolved& r : *items) {
      if (isProtected(r.status))
        return NewValidationError(fmt::format("{} is protected ({}); deselect it or choose a time range",
                                              base::text::Quote(r.label), kLiveProtected));
    }
  }
  // The checks above ran on reader views, so a job created in the meantime is caught again inside
  // insertJob's transaction.
  return insertJob(ctx, siteID, req, *items, out);
}

Error Service::insertJob(const Context& ctx, std::string_view siteID, const CreateRequest& req,
                         const std::vector<resolved>& items, CreateResult& out) {
  // The id and the creation time are taken before Begin, so the transaction does only the checks
  // and the inserts.
  Result<std::string> id = base::crypto::NewID("cj_");
  if (!id) return id.error();
  const base::time::Time created = now();

  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  // Repeated under the writer, because the site, the token and the active job may have changed
  // since the reader checks.
  if (Error e = site::Require(ctx, *tx, siteID)) return e;
  Result<std::string> same = jobWithToken(ctx, *tx, req.ClientToken);
  if (!same) return same.error();
  if (!same->empty()) {
    out.ID = *same;
    return Error();
  }
  Result<std::string> active = activeJob(ctx, *tx);
  if (!active) return active.error();
  if (!active->empty()) {
    out.ID = *active;
    return jobRunning(*active);
  }
  const Selection& sel = req.Selection;
  // total_items is the resolved count, so it equals the number of item rows inserted below.
  Result<store::ExecResult> r =
      tx->Exec(ctx, kInsertJob,
               {*id, siteID, req.ClientToken, storedMode(sel.Mode), sel.FromTS, sel.ToTS, sel.AllowLive,
                static_cast<int64_t>(items.size()), created});
  if (!r) return r.error();
  for (size_t i = 0; i < items.size(); ++i) {
    const ItemKey& k = items[i].key;
    // i becomes idx, which keeps the resolved order.
    r = tx->Exec(ctx, kInsertItem,
                 {*id, static_cast<int64_t>(i), k.AgentID, k.MonitorID, k.Kind, k.Target, items[i].label});
    if (!r) return r.error();
  }
  // ID and Created are set only after a successful commit; an Exec or Commit failure leaves out as
  // CreateJob cleared it.
  if (Error e = tx->Commit()) return e;
  out.ID = *id;
  out.Created = true;
  return Error();
}

Result<cleanup::Job> Service::Job(const Context& ctx, std::string_view jobID) {
  cleanup::Job j;
  // An unknown id fails here with whatever error Scan returns, passed on as is, and no site check
  // is made.
  Error e = db_->Read().QueryRow(ctx, kJob, {jobID}).Scan(
      j.ID, j.State, j.Mode, j.FromTS, j.ToTS, j.TotalItems, j.DoneItems, j.FailedItems, j.Deleted.Samples,
      j.Deleted.Rollups, j.Deleted.Series, j.Error, j.CreatedAt, j.StartedAt, j.FinishedAt);
  if (e) return e;
  Result<store::Rows> rows = db_->Read().Query(ctx, kJobItems, {jobID});
  if (!rows) return rows.error();
  while (rows->Next()) {
    JobItem it;
    if (Error se = rows->Scan(it.Idx, it.AgentID, it.MonitorID, it.Kind, it.Target, it.Label, it.State, it.Detail))
      return se;
    j.Items.push_back(std::move(it));
  }
  if (Error re = rows->Err()) return re;
  return j;
}

// Checked first, so an unknown site gives an error rather than an empty list.
Result<std::vector<JobSummary>> Service::ListJobs(const Context& ctx, std::string_view siteID, int64_t limit) {
  if (Error e = site::Require(ctx, db_->Read(), siteID)) return e;
  std::vector<JobSummary> out;
  // limit passes through listLimit, so 0 or 100 become 10.
  Result<store::Rows> rows = db_->Read().Query(ctx, kListJobs, {siteID, listLimit(limit)});
  if (!rows) return rows.error();
  while (rows->Next()) {
    JobSummary s;
    if (Error e = rows->Scan(s.ID, s.State, s.Mode, s.TotalItems, s.DoneItems, s.FailedItems, s.CreatedAt))
      return e;
    out.push_back(std::move(s));
  }
  if (Error e = rows->Err()) return e;
  return out;
}

}  // namespace quorvin::servercore::cleanup
