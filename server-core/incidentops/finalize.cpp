/*
 * Finalises scene snapshots and keeps them, and the evidence behind them, within limits.
 * finalizeSnapshot reads a snapshot's status and deadline and counts its entries by status. Once
 * the deadline has passed it marks the still-collecting entries as timed out, derives the final
 * status from the counts and calls enforceSizeCap. enforceSizeCap trims entry payloads level by
 * level, then the base through truncateBase, then blanks whole payloads, and returns the byte
 * total and a cut flag that finalizeSnapshot stores. Tick drives the overdue pass, Retention
 * deletes old replies and trace data, and Snapshot reads the console view; all shared state lives
 * in the database tables.
 */
#include "base/errors/error.h"
#include "server-core/incidentops/base_internal.h"
#include "server-core/incidentops/service.h"
#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::incidentops {

using base::errors::Wrap;

std::pair<std::string, bool> truncateBase(std::string_view base, int64_t limit) {
  // A negative limit is clamped to 0, so any non-empty base is treated as oversized.
  if (limit < 0) limit = 0;
  if (static_cast<int64_t>(base.size()) <= limit) return {std::string(base), false};
  SnapshotBase b;
  // Unmarshal returns a truthy error on failure; text that does not parse as a base is returned
  // unchanged and not flagged.
  if (json::Unmarshal(base, b)) return {std::string(base), false};
  bool cut = false;
  auto encode = [&]() -> std::optional<std::string> {
    Result<std::string> t = json::Marshal(b);
    if (!t) return std::nullopt;
    return *t;
  };
  for (baseMember& m : b.Members) {
    // The cut flag is set only if some member actually had samples, so clearing empty lists does
    // not count as truncation.
    if (!m.Evidence.RecentSamples.empty()) cut = true;
    m.Evidence.RecentSamples.clear();
  }
  std::optional<std::string> t = encode();
  if (!t) return {"", cut};
  if (static_cast<int64_t>(t->size()) <= limit) return {*t, cut};
  // Agents and targets are dropped together, and only when the base still does not fit once the
  // samples are gone.
  if (!b.Agents.empty() || !b.Targets.empty()) cut = true;
  b.Agents.clear();
  b.Targets.clear();
  t = encode();
  if (!t) return {"", cut};
  // Members are removed from the end, with a re-encode after each removal. For example, with a
  // limit of 300, a 420-byte text and members of about 60 bytes each, two members go. If the list
  // empties and the text is still over the limit, that text is returned anyway.
  while (!b.Members.empty() && static_cast<int64_t>(t->size()) > limit) {
    b.Members.pop_back();
    cut = true;
    t = encode();
    if (!t) return {"", cut};
  }
  return {*t, cut};
}

namespace {

// Removes one level of an entry payload: 0 the target results, 1 the interface list, 2 the
// resources. Empty when nothing was removed.
std::optional<std::string> stripEntryLevel(const std::string& payload, int level) {
  // An empty payload, such as one already blanked by enforceSizeCap, has nothing to strip.
  if (payload.empty()) return std::nullopt;
  entryPayload p;
  if (json::Unmarshal(payload, p)) return std::nullopt;
  switch (level) {
    case 0:
      // Returning nullopt when the level has nothing to remove stops the caller from rewriting the
      // row or setting the cut flag.
      if (p.Targets.empty()) return std::nullopt;
      p.Targets.clear();
      break;
    case 1:
      if (!p.Network || p.Network->Interfaces.empty()) return std::nullopt;
      p.Network->Interfaces.clear();
      break;
    // Every level from 2 up removes the resources.
    default:
      if (!p.Resources) return std::nullopt;
      p.Resources.reset();
      break;
  }
  Result<std::string> t = json::Marshal(p);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// Returns the snapshot's total bytes (base plus all payloads) after trimming, and whether anything
// was cut.
Result<std::pair<int64_t, bool>> Service::enforceSizeCap(const Context& ctx, const std::string& snapID) {
  const int64_t cap = setting(ctx, settings::kIncidentSnapshotMaxBytes);
  std::string base;
  if (Error e = deps_.db.QueryRow(ctx, "SELECT base FROM incident_snapshots WHERE id = ?", {snapID}).Scan(base)) {
    return e;
  }
  struct entRow {
    std::string ID, Payload;
  };
  Result<std::vector<entRow>> entries = store::CollectRows<entRow>(
      deps_.db.Query(ctx, "SELECT id, payload FROM incident_snapshot_entries WHERE snapshot_id = ? ORDER BY agent_id",
                     {snapID}),
      [](store::Rows& r, entRow& e) { return r.Scan(e.ID, e.Payload); });
  if (!entries) return entries.error();
  int64_t payloads = 0;
  for (const entRow& e : *entries) payloads += static_cast<int64_t>(e.Payload.size());
  int64_t total = static_cast<int64_t>(base.size()) + payloads;
  bool cut = false;
  // The total already fits the cap, so nothing is written.
  if (total <= cap) return std::pair{total, false};

  // The row is updated before the in-memory counters, so a failed write leaves total and payloads
  // as they were. Later checks then see the shortened size.
  auto setPayload = [&](entRow& e, std::string text) -> Error {
    Result<store::ExecResult> r =
        deps_.db.Exec(ctx, "UPDATE incident_snapshot_entries SET payload = ? WHERE id = ?", {text, e.ID});
    if (!r) return r.error();
    int64_t delta = static_cast<int64_t>(text.size()) - static_cast<int64_t>(e.Payload.size());
    total += delta;
    payloads += delta;
    e.Payload = std::move(text);
    cut = true;
    return Error();
  };
  // This is the outer loop, so every entry loses its target results before any entry loses its
  // interfaces. The inner loop stops as soon as the total fits.
  for (int level = 0; level < 3 && total > cap; ++level) {
    for (entRow& e : *entries) {
      if (total <= cap) break;
      if (std::optional<std::string> shorter = stripEntryLevel(e.Payload, level)) {
        if (Error err = setPayload(e, std::move(*shorter))) return err;
      }
    }
  }
  // The base gets whatever the payloads leave, cap - payloads. For example, a cap of 1000 with
  // payloads of 700 gives a limit of 300; payloads over the cap give a negative limit, which
  // truncateBase treats as 0.
  if (total > cap) {
    auto [shorter, cutBase] = truncateBase(base, cap - payloads);
    // The base row is written only when truncateBase reports a cut.
    if (cutBase) {
      Result<store::ExecResult> r =
          deps_.db.Exec(ctx, "UPDATE incident_snapshots SET base = ? WHERE id = ?", {shorter, snapID});
      if (!r) return r.error();
      total += static_cast<int64_t>(shorter.size()) - static_cast<int64_t>(base.size());
      cut = true;
    }
  }
  // Last resort: whole payloads are blanked in agent_id order until the total fits. Entries that
  // are already empty are skipped.
  for (entRow& e : *entries) {
    if (total <= cap) break;
    if (e.Payload.empty()) continue;
    if (Error err = setPayload(e, "")) return err;
  }
  return std::pair{total, cut};
}

Error Service::finalizeSnapshot(const Context& ctx, const std::string& snapID, bool expired) {
  std::string status;
  Time deadline;
  if (Error e = deps_.db.QueryRow(ctx, "SELECT status, deadline_at FROM incident_snapshots WHERE id = ?", {snapID})
                    .Scan(status, deadline)) {
    return Wrap(e, "snapshot finalise");
  }
  // The deadline counts as passed when the caller says so, or when now is at or after deadline_at.
  const bool passed = expired || !now().Before(deadline);
  int64_t all = 0, collecting = 0, complete = 0, partial = 0;
  // COALESCE turns the null that SUM gives over zero rows into 0.
  if (Error e = deps_.db
                    .QueryRow(ctx,
                              "SELECT COUNT(*), COALESCE(SUM(status = 'collecting'), 0), "
                              "COALESCE(SUM(status = 'complete'), 0), COALESCE(SUM(status = 'partial'), 0) "
                              "FROM incident_snapshot_entries WHERE snapshot_id = ?",
                              {snapID})
                    .Scan(all, collecting, complete, partial)) {
    return Wrap(e, "snapshot finalise: count");
  }
  // For a snapshot that is not collecting, the only remaining work is timing out its entries once
  // the deadline has passed.
  if (status != kCollecting) {
    // A snapshot born "failed" is not finalised, but its entries still end at the deadline and
    // stay under the size cap.
    if (collecting == 0 || !passed) return Error();
  } else if (collecting > 0 && !passed) {
    // A collecting snapshot waits while any entry is still collecting and the deadline is ahead.
    // When every entry has answered, it finalises early.
    return Error();
  }
  if (collecting > 0) {
    Result<store::ExecResult> r = deps_.db.Exec(
        ctx,
        "UPDATE incident_snapshot_entries SET status = 'failed', reason = 'timeout' "
        "WHERE snapshot_id = ? AND status = 'collecting'",
        {snapID});
    if (!r) return Wrap(r.error(), "snapshot finalise: timeout");
  }
  // The status is derived from counts read before the timeout update, so timed-out entries count
  // as neither complete nor partial. For example, 0 entries gives complete, 3 entries with 1
  // complete gives partial, and 2 entries with none complete or partial gives failed.
  std::string final = kFailed;
  if (all == 0 || complete == all) {
    final = kComplete;
  } else if (complete + partial > 0) {
    final = kPartial;
  }
  // The size cap runs before the status write, so the stored total and flag match the trimmed
  // rows.
  Result<std::pair<int64_t, bool>> sized = enforceSizeCap(ctx, snapID);
  if (!sized) return Wrap(sized.error(), "snapshot size cap");
  // A base shortened when it was written keeps its flag.
  Result<store::ExecResult> r =
      status == kCollecting
          ? deps_.db.Exec(ctx,
                          "UPDATE incident_snapshots SET status = ?, total_bytes = ?, truncated = MAX(truncated, ?) "
                          "WHERE id = ? AND status = 'collecting'",
                          {final, sized->first, sized->second, snapID})
          : deps_.db.Exec(ctx, "UPDATE incident_snapshots SET total_bytes = ?, truncated = MAX(truncated, ?) WHERE id = ?",
                          {sized->first, sized->second, snapID});
  if (!r) return Wrap(r.error(), "snapshot finalise: update");
  return Error();
}

Error Service::finalizeExpiredSnapshots(const Context& ctx) {
  // Picks overdue snapshots that are still collecting, and also snapshots of any status with a
  // still-collecting entry, so entries of snapshots born failed also time out.
  Result<std::vector<std::string>> ids = store::CollectRows<std::string>(deps_.db.Read().Query(
      ctx,
      "SELECT s.id FROM incident_snapshots s WHERE s.deadline_at <= ? AND (s.status = 'collecting' OR EXISTS "
      "(SELECT 1 FROM incident_snapshot_entries e WHERE e.snapshot_id = s.id AND e.status = 'collecting'))",
      {now()}));
  if (!ids) return Wrap(ids.error(), "snapshot finalise: overdue");
  for (const std::string& id : *ids) {
    // expired=true skips the deadline comparison. The first error stops the loop, and the
    // remaining ids are picked up by a later Tick.
    if (Error e = finalizeSnapshot(ctx, id, true)) return e;
  }
  return Error();
}

Error Service::Tick(const Context& ctx) {
  if (Error e = finalizeExpiredSnapshots(ctx)) return e;
  // Link reconciliation: any active ref whose signal is no longer firing becomes inactive.
  Result<store::ExecResult> r = deps_.db.Exec(
      ctx,
      "UPDATE trace_report_refs SET active = 0 WHERE active = 1 AND signal_id NOT IN "
      "(SELECT id FROM fault_signals WHERE state = 'firing')");
  if (!r) return Wrap(r.error(), "trace links: reconcile");
  return Error();
}

Error Service::Retention(const Context& ctx) {
  const int64_t days = setting(ctx, settings::kEvidenceRetentionDays);
  // The cutoff is days×24 hours back; for example, 30 days gives 720 hours.
  const Time cutoff = now().Add(-base::time::Hour * (24 * days));
  Result<std::vector<std::string>> ids = store::CollectRows<std::string>(deps_.db.Read().Query(
      ctx,
      "SELECT id FROM incidents WHERE state = 'resolved' AND evidence_expired = 0 AND resolved_at IS NOT NULL "
      "AND resolved_at < ?",
      {cutoff}));
  if (!ids) return Wrap(ids.error(), "evidence retention");
  // Entries are deleted before the flag is set. If setting the flag fails, the next run finds the
  // incident again and repeats the delete.
  for (const std::string& id : *ids) {
    Result<store::ExecResult> del = deps_.db.Exec(
        ctx,
        "DELETE FROM incident_snapshot_entries WHERE snapshot_id IN "
        "(SELECT id FROM incident_snapshots WHERE incident_id = ?)",
        {id});
    if (!del) return Wrap(del.error(), "evidence retention: entries");
    Result<store::ExecResult> up = deps_.db.Exec(ctx, "UPDATE incidents SET evidence_expired = 1 WHERE id = ?", {id});
    if (!up) return Wrap(up.error(), "evidence retention: flag");
  }
  // Trace cleanup runs only when this pass expired at least one incident.
  if (ids->empty()) return Error();
  // Removes the hops of reports where every ref points to a resolved incident whose evidence has
  // expired. Reports with no refs at all do not appear in this grouping.
  Result<store::ExecResult> hops = deps_.db.Exec(
      ctx,
      "DELETE FROM trace_hops WHERE report_id IN (SELECT r.report_id FROM trace_report_refs r GROUP BY r.report_id "
      "HAVING SUM(NOT EXISTS (SELECT 1 FROM incidents i WHERE i.id = r.incident_id AND i.state = 'resolved' "
      "AND i.evidence_expired = 1)) = 0)");
  if (!hops) return Wrap(hops.error(), "evidence retention: hops");
  // Report rows with no refs are removed only once they are more than 24 hours old.
  Result<store::ExecResult> reports = deps_.db.Exec(
      ctx,
      "DELETE FROM trace_reports WHERE received_at < ? AND NOT EXISTS "
      "(SELECT 1 FROM trace_report_refs r WHERE r.report_id = trace_reports.id)",
      {now().Add(-base::time::Hour * 24)});
  if (!reports) return Wrap(reports.error(), "evidence retention: reports");
  return Error();
}

Result<std::optional<SnapshotView>> Service::Snapshot(const Context& ctx, std::string_view incident_id) {
  SnapshotView v;
  std::string id, base;
  Error err = deps_.db.Read()
                  .QueryRow(ctx,
                            "SELECT id, status, base, total_bytes, truncated, deadline_at, created_at "
                            "FROM incident_snapshots WHERE incident_id = ?",
                            {incident_id})
                  .Scan(id, v.Status, base, v.TotalBytes, v.Truncated, v.DeadlineAt, v.CreatedAt);
  // A missing snapshot is reported as an empty optional, not as an error.
  if (err && base::errors::Is(err, store::ErrNoRows())) return std::optional<SnapshotView>();
  if (err) return Wrap(err, "snapshot view");
  v.IncidentID = std::string(incident_id);
  v.Base.text = base;
  Result<std::vector<SnapshotEntry>> entries = store::CollectRows<SnapshotEntry>(
      deps_.db.Read().Query(ctx,
                            "SELECT agent_id, agent_name, status, reason, clock_skew_ms, skewed, payload, "
                            "requested_at, received_at FROM incident_snapshot_entries WHERE snapshot_id = ? "
                            "ORDER BY agent_id",
                            {id}),
      [](store::Rows& r, SnapshotEntry& e) {
        // The Scan order must match the SELECT column list.
        return r.Scan(e.AgentID, e.AgentName, e.Status, e.Reason, e.ClockSkewMs, e.Skewed, e.Payload.text,
                      e.RequestedAt, e.ReceivedAt);
      });
  if (!entries) return Wrap(entries.error(), "snapshot view: entries");
  v.Entries = std::move(*entries);
  return std::optional<SnapshotView>(std::move(v));
}

}  // namespace quorvin::servercore::incidentops
