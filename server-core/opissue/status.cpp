/*
 * Turns an agent's monitor status report into stored status rows and operational issues, and
 * removes rows for pairs that have left an agent's scope. ApplyMonitorStatus does all its work in
 * one transaction. It checks the report's version against the agent's watermark and the site's
 * config serial, and loads the tasks the agent may report on through inScope. It then upserts one
 * row per accepted entry with upsertMonitorStatus, raises issues for non-active entries, deletes
 * rows the report left out, resolves issues it did not raise and advances the watermark.
 * ReconcileScope sweeps from the stored rows instead, and AgentStatuses reads an agent's rows
 * back. Bus events go out only after a commit.
 */
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "server-core/eventbus/events.h"
#include "server-core/opissue/issues_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/registry/columns.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::opissue {

using store::Arg;

namespace {

// Only these four words are accepted; an entry with any other status is skipped entirely, so it
// does not count as present and its stored row is deleted later in ApplyMonitorStatus.
bool validMonitorStatus(std::string_view s) {
  return s == kStatusActive || s == kReasonPermissionBlocked || s == kReasonUnsupported || s == kReasonTargetBlocked;
}

// Schedule values of zero or below become nullopt, so an interval of 0 or a deadline of -1 is
// stored as no value rather than as a number, as the status test expects.
std::optional<int64_t> nullPosInt(int64_t v) { return v > 0 ? std::optional<int64_t>(v) : std::nullopt; }

// Builds n comma-separated bind markers, e.g. 3 gives ?,?,? and 0 gives an empty string; the only
// caller passes a non-empty count.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace

// Inserts or overwrites the (agent, monitor) row and always sets source to 'reported', so a row
// written with another source is taken over. The agent's free texts and permission list are
// clipped to their limits first. assigned_at keeps its stored value unless the incoming target
// serial is greater: stored 3 with incoming 4 moves it to now, incoming 3 keeps it. now is bound
// twice, as updated_at and as the first assigned_at.
Error upsertMonitorStatus(const Context& ctx, store::Querier& tx, std::string_view agent_id,
                          std::string_view monitor_id, const statusWrite& w, Time now) {
  Result<store::ExecResult> r = tx.Exec(
      ctx,
      "INSERT INTO monitor_status (agent_id, monitor_id, status, missing_permissions, matched_selector, reason, "
      "policy_hash, config_version, updated_at, source, target_config_serial, assigned_at, "
      "effective_interval_seconds, cycle_deadline_ms, upload_interval_seconds) "
      "VALUES (?,?,?,?,?,?,?,?,?,'reported',?,?,?,?,?) "
      "ON CONFLICT(agent_id, monitor_id) DO UPDATE SET status=excluded.status, "
      "missing_permissions=excluded.missing_permissions, matched_selector=excluded.matched_selector, "
      "reason=excluded.reason, policy_hash=excluded.policy_hash, config_version=excluded.config_version, "
      "assigned_at=CASE WHEN excluded.target_config_serial > monitor_status.target_config_serial "
      "THEN excluded.assigned_at ELSE monitor_status.assigned_at END, "
      "target_config_serial=excluded.target_config_serial, "
      "effective_interval_seconds=excluded.effective_interval_seconds, "
      "cycle_deadline_ms=excluded.cycle_deadline_ms, upload_interval_seconds=excluded.upload_interval_seconds, "
      "updated_at=excluded.updated_at, source='reported'",
      {agent_id, monitor_id, w.Status, registry::MarshalStrings(clipPermissions(w.MissingPermissions)),
       clip(w.MatchedSelector, kMaxSelectorLen), clip(w.Reason, kMaxDetailLen), clip(w.PolicyHash, kMaxPolicyHashLen),
       w.ConfigVersion, now, w.TargetConfigSerial, now, w.Interval, w.Deadline, w.Upload});
  // The error is wrapped and handed back; ApplyMonitorStatus returns it without committing.
  if (!r) return base::errors::Wrap(r.error(), "write monitor status");
  return Error();
}

// Returns an SQL condition, not a value: a monitor is in scope when its group is for all agents,
// or when the agent belongs to an agent group linked to the monitor's group. agent is pasted in as
// SQL text, so callers pass a bind marker or a column name, and the query must alias tasks as t
// and the left-joined monitor group as g. COALESCE makes a task without a matching group count as
// not for all agents.
std::string inScope(std::string_view agent) {
  return fmt::format(
      "(COALESCE(g.all_agents,0)=1 OR EXISTS (SELECT 1 FROM monitor_group_agent_groups mg "
      "JOIN agent_group_members m ON m.group_id=mg.agent_group_id WHERE mg.monitor_group_id=t.group_id "
      "AND m.agent_id={}))",
      agent);
}

void Service::publishStatus(std::string_view site_id, const std::vector<std::string>& ids) const {
  // Without a bus the call does nothing.
  if (bus == nullptr) return;
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // Empty ids and repeats are dropped in first-seen order: m1, m2, m1 publishes m1,m2. seen
    // holds views into ids, which outlives the loop.
    if (id.empty() || !seen.insert(id).second) continue;
    kept.push_back(id);
  }
  // No event is sent when no id remains.
  if (kept.empty()) return;
  bus->Publish(eventbus::kTopicTargetStatusChanged, eventbus::TargetStatusChanged{std::string(site_id), std::move(kept)});
}

void Service::publishIssues(std::string_view site_id) const {
  // Announces only that the site's issues changed, without naming them.
  if (bus != nullptr) bus->Publish(eventbus::kTopicIssueChanged, eventbus::IssueChanged{std::string(site_id)});
}

Error Service::ApplyMonitorStatus(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                                  int64_t version, std::string_view policy_hash, int64_t upload_interval_seconds,
                                  const std::vector<protocol::frame::MonitorStatusEntry>& entries) const {
  // Taken once, so every row and issue written for this report carries the same time.
  const Time now = base::time::NowFrom(clock);
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return base::errors::Wrap(tx.error(), "monitor status");

  int64_t watermark = 0, site_serial = 0;
  Error err = tx->QueryRow(ctx,
                           "SELECT a.last_status_config_version, COALESCE((SELECT config_serial FROM sites WHERE id=?),0) "
                           "FROM agents a WHERE a.id=?",
                           {site_id, agent_id})
                  .Scan(watermark, site_serial);
  // An unknown agent yields no row and the report is dropped without error; a missing site reads
  // as serial 0 through COALESCE.
  if (base::errors::Is(err, store::ErrNoRows())) return Error();
  if (err) return base::errors::Wrap(err, "read status watermark");
  // A report older than the last applied version or than the site's current serial is dropped
  // without error, leaving the watermark alone: watermark 7 with version 6, or site serial 5 with
  // version 4, both return here. An equal version passes, so a repeated report is applied again.
  if (version < watermark || version < site_serial) return Error();

  // Serials of the enabled, non-host tasks of this site that inScope admits for the agent; an
  // entry for any other task is ignored.
  std::map<std::string, int64_t, std::less<>> serials;
  {
    std::string sql = fmt::format(
        "SELECT t.id, t.config_serial FROM probe_tasks t LEFT JOIN monitor_groups g ON g.id=t.group_id "
        "WHERE t.site_id=? AND t.enabled=1 AND t.kind<>'host' AND {}",
        inScope("?"));
    // Binds follow marker order: the site for t.site_id, then the agent for the marker inScope
    // placed.
    Error e = store::ForEachRow(tx->Query(ctx, sql, {site_id, agent_id}), [&](store::Rows& r) -> Error {
      std::string id;
      int64_t serial = 0;
      if (Error se = r.Scan(id, serial)) return se;
      serials.emplace(std::move(id), serial);
      return Error();
    });
    if (e) return base::errors::Wrap(e, "read scoped monitors");
  }

  // present lists every accepted id, including ones whose serial did not match, so their rows
  // survive the delete below; written lists ids whose rows changed, for the status event; keys
  // collects the dedupe keys raised by this report.
  std::vector<std::string> present, written;
  std::set<std::string> keys;
  std::set<std::string_view> seen;
  bool issues_changed = false;
  for (const protocol::frame::MonitorStatusEntry& e : entries) {
    auto it = serials.find(e.MonitorID);
    // Entries for unknown or out-of-scope tasks, a repeated id or an invalid word are skipped; the
    // first entry for an id wins, so target_blocked then active for m1 keeps target_blocked. seen
    // holds views into entries.
    if (it == serials.end() || !seen.insert(e.MonitorID).second || !validMonitorStatus(e.Status)) continue;
    present.push_back(e.MonitorID);
    // An entry for another serial of the task keeps its stored row untouched but raises no key, so
    // that monitor's issue is resolved below: task serial 3 with entry serial 2 skips the write.
    if (e.TargetConfigSerial != it->second) continue;
    statusWrite w{.Status = e.Status,
                  .MissingPermissions = e.MissingPermissions,
                  .MatchedSelector = e.MatchedSelector,
                  .Reason = e.Reason,
                  .PolicyHash = std::string(policy_hash),
                  .ConfigVersion = version,
                  .TargetConfigSerial = e.TargetConfigSerial,
                  .Interval = nullPosInt(e.EffectiveIntervalSeconds),
                  .Deadline = nullPosInt(e.CycleDeadlineMs),
                  .Upload = nullPosInt(upload_interval_seconds)};
    // A failed write returns at once with the transaction uncommitted.
    if (Error we = upsertMonitorStatus(ctx, *tx, agent_id, e.MonitorID, w, now)) return we;
    written.push_back(e.MonitorID);
    // An active entry raises no issue, so an earlier issue for the monitor finds its key missing
    // and is resolved below.
    if (e.Status == kStatusActive) continue;
    issueInput in{.SiteID = std::string(site_id),
                  .AgentID = std::string(agent_id),
                  .MonitorID = e.MonitorID,
                  .Reason = e.Status,
                  .DetailReason = e.Reason,
                  .DedupeKey = dedupeKey(agent_id, e.MonitorID, e.Status, e.Reason),
                  .MissingPermissions = e.MissingPermissions,
                  .MatchedSelector = e.MatchedSelector,
                  .PolicyHash = std::string(policy_hash),
                  .At = now};
    // The key is kept whether or not upsertIssue changed anything, so the resolve step leaves this
    // issue alone; the returned flag only decides whether the issues event is sent.
    keys.insert(in.DedupeKey);
    Result<bool> raised = upsertIssue(ctx, *tx, in);
    if (!raised) return raised.error();
    issues_changed = issues_changed || *raised;
  }

  // deleteAbsentProbeStatus: the agent's probe-monitor rows the report did not count as present.
  {
    // The subquery covers non-host tasks of every site, so any such row of the agent not in
    // present is deleted; with nothing present, all of them go, as for an empty report.
    std::string sql =
        "DELETE FROM monitor_status WHERE agent_id=? AND monitor_id IN (SELECT id FROM probe_tasks WHERE kind<>'host')";
    std::vector<Arg> args{Arg(agent_id)};
    if (!present.empty()) {
      // Each present id gets its own marker and bind, after the agent id.
      sql += fmt::format(" AND monitor_id NOT IN ({})", placeholders(present.size()));
      for (const std::string& id : present) args.emplace_back(id);
    }
    sql += " RETURNING monitor_id";
    Result<std::vector<std::string>> gone =
        store::CollectRows<std::string>(tx->Query(ctx, sql, std::span<const Arg>(args)));
    if (!gone) return base::errors::Wrap(gone.error(), "delete absent monitor status");
    // Deleted ids join written so the event names them too; publishStatus removes duplicates.
    written.insert(written.end(), gone->begin(), gone->end());
  }

  // Each active monitor issue of this agent on a non-host task whose dedupe key is not in keys is
  // resolved; for an empty report keys is empty and all of them are.
  Result<bool> resolved = resolveIssuesNotIn(
      ctx, *tx,
      "SELECT i.id, i.dedupe_key FROM operational_issues i JOIN probe_tasks t ON t.id=i.ref_id "
      "WHERE i.agent_id=? AND i.category='monitor' AND i.state='active' AND t.kind<>'host'",
      {Arg(agent_id)}, keys, now);
  if (!resolved) return resolved.error();
  issues_changed = issues_changed || *resolved;

  // The watermark moves to this version only after every write has succeeded, inside the same
  // transaction.
  Result<store::ExecResult> mark =
      tx->Exec(ctx, "UPDATE agents SET last_status_config_version=? WHERE id=?", {version, agent_id});
  if (!mark) return base::errors::Wrap(mark.error(), "advance status watermark");
  if (Error ce = tx->Commit()) return base::errors::Wrap(ce, "commit monitor status");
  // Events go out only after a successful commit, issues first, so an error return announces
  // nothing.
  if (issues_changed) publishIssues(site_id);
  publishStatus(site_id, written);
  return Error();
}

// Reads on a reader outside any transaction, then deletes inside one. Unlike ApplyMonitorStatus,
// the query does not exclude host tasks, so a disabled host monitor's row is removed too.
Error Service::ReconcileScope(const Context& ctx, std::string_view site_id) const {
  struct pair {
    std::string agent, monitor;
  };
  // Selects each stored row whose task in this site is disabled or no longer in scope for that
  // row's agent; inScope compares against the s.agent_id column here.
  std::string sql = fmt::format(
      "SELECT s.agent_id, s.monitor_id FROM monitor_status s JOIN probe_tasks t ON t.id=s.monitor_id "
      "LEFT JOIN monitor_groups g ON g.id=t.group_id WHERE t.site_id=? AND (t.enabled=0 OR NOT {}) "
      "ORDER BY s.agent_id, s.monitor_id",
      inScope("s.agent_id"));
  Result<std::vector<pair>> pairs = store::CollectRows<pair>(
      db->Read().Query(ctx, sql, {site_id}), [](store::Rows& r, pair& p) { return r.Scan(p.agent, p.monitor); });
  if (!pairs) return base::errors::Wrap(pairs.error(), "read out-of-scope monitor status");
  // With no such pair there is no transaction and no event, so a second run right after the first
  // publishes nothing.
  if (pairs->empty()) return Error();

  const Time now = base::time::NowFrom(clock);
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return base::errors::Wrap(tx.error(), "reconcile scope");
  std::vector<std::string> changed;
  bool issues_changed = false;
  for (const pair& p : *pairs) {
    Result<store::ExecResult> row =
        tx->Exec(ctx, "DELETE FROM monitor_status WHERE agent_id=? AND monitor_id=?", {p.agent, p.monitor});
    if (!row) return base::errors::Wrap(row.error(), "delete monitor status");
    Result<store::ExecResult> det =
        tx->Exec(ctx, "DELETE FROM detector_state WHERE agent_id=? AND target_id=?", {p.agent, p.monitor});
    if (!det) return base::errors::Wrap(det.error(), "delete detector state");
    // A monitor is named only if one of its two deletes removed something; a monitor left by two
    // agents is named twice and deduplicated by publishStatus.
    if (row->rows_affected > 0 || det->rows_affected > 0) changed.push_back(p.monitor);
    // The pair's active monitor issues are resolved through resolveMonitorIssuesExcept, whose flag
    // decides the issues event.
    Result<bool> resolved = resolveMonitorIssuesExcept(ctx, *tx, p.agent, p.monitor, "", now);
    if (!resolved) return resolved.error();
    issues_changed = issues_changed || *resolved;
  }
  if (Error ce = tx->Commit()) return base::errors::Wrap(ce, "commit scope reconciliation");
  if (issues_changed) publishIssues(site_id);
  publishStatus(site_id, changed);
  return Error();
}

// The left join keeps rows whose task no longer exists, with empty name, kind and target; rows
// sort by kind, then target, then monitor id.
Result<std::vector<MonitorStatusRow>> Service::AgentStatuses(const Context& ctx, std::string_view agent_id) const {
  return store::CollectRows<MonitorStatusRow>(
      db->Read().Query(ctx,
                       "SELECT s.agent_id, s.monitor_id, COALESCE(t.name,''), COALESCE(t.kind,''), "
                       "COALESCE(t.target,''), s.status, s.missing_permissions, s.matched_selector, s.reason, "
                       "s.policy_hash, s.config_version, s.source, s.target_config_serial, "
                       "s.effective_interval_seconds, s.cycle_deadline_ms, s.upload_interval_seconds, s.updated_at "
                       "FROM monitor_status s LEFT JOIN probe_tasks t ON t.id=s.monitor_id WHERE s.agent_id=? "
                       "ORDER BY COALESCE(t.kind,''), COALESCE(t.target,''), s.monitor_id",
                       {agent_id}),
      [](store::Rows& r, MonitorStatusRow& m) -> Error {
        std::string missing;
        if (Error e = r.Scan(m.AgentID, m.MonitorID, m.MonitorName, m.Kind, m.Target, m.Status, missing,
                             m.MatchedSelector, m.Reason, m.PolicyHash, m.ConfigVersion, m.Source,
                             m.TargetConfigSerial, m.EffectiveIntervalSeconds, m.CycleDeadlineMs,
                             m.UploadIntervalSeconds, m.UpdatedAt))
          return e;
        // missing_permissions is stored as marshalled text and turned back into a list here.
        m.MissingPermissions = registry::UnmarshalStrings(missing);
        return Error();
      });
}

}  // namespace quorvin::servercore::opissue
