// Alert storms: one agent's simultaneous incidents merged so that channels which merge storms
// get one opening and one recovery message instead of one per incident. Everything but
// RecoverStorms runs inside the fault transaction, as the last step of planning.
#include <utility>

#include "base/crypto/crypto.h"
#include "server-core/fault/vocab.h"
#include "server-core/notifypolicy/planning_internal.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::notifypolicy {

namespace errors = base::errors;

namespace {

// One pending opening of a joining incident on a channel that merges storms.
struct StormMemberChannel {
  std::string deliveryID;
  std::string channelID;
  std::string policyID;
  // Read from the integer recovery_enabled column; only the value 1 becomes true.
  bool recovery = false;
  // The opening's due time, which the storm's opening on the same channel may be pulled forward
  // to.
  Time due;
};

Error wrap(Error e, std::string_view what) {
  // Keeps the original error wrapped and prefixes the step name, so callers can still match the
  // underlying error.
  return errors::Wrap(std::move(e), std::string("notifypolicy: ") + std::string(what));
}

// Host-resource incidents stay out of storms: a busy machine is not a dead link.
Result<bool> isHostIncident(const Context& ctx, store::Tx& tx, std::string_view incident_id) {
  // Counts signals whose detector_key starts with the five characters "host_". A single such
  // signal keeps the whole incident out, and an incident with no signals counts as not a host
  // incident.
  int64_t n = 0;
  if (Error e = tx.QueryRow(ctx,
                            "SELECT COUNT(*) FROM fault_signals WHERE incident_id = ? AND "
                            "substr(detector_key, 1, 5) = 'host_'",
                            {incident_id})
                    .Scan(n))
    return wrap(e, "host incident");
  return n > 0;
}

// The agent's name as its latest named signal in the site froze it, else as the agent row has
// it, else the id.
Result<std::string> frozenAgentName(const Context& ctx, store::Tx& tx, std::string_view site_id,
                                    std::string_view agent_id) {
  std::string name;
  Error e = tx.QueryRow(ctx,
                        "SELECT agent_name FROM fault_signals WHERE site_id = ? AND agent_id = ? "
                        "AND agent_name <> '' ORDER BY confirmed_at DESC LIMIT 1",
                        {site_id, agent_id})
                .Scan(name);
  // The most recently confirmed signal with a non-empty agent name wins, so a later rename of the
  // agent row does not change a storm's name.
  if (!e) return name;
  // Only "no rows" falls through to the agents table; any other store error aborts.
  if (!errors::Is(e, store::ErrNoRows())) return wrap(e, "agent name");
  std::optional<std::string> display, host;
  e = tx.QueryRow(ctx, "SELECT display_name, hostname FROM agents WHERE id = ?", {agent_id})
          .Scan(display, host);
  // An agent row that no longer exists falls back to the raw agent id.
  if (errors::Is(e, store::ErrNoRows())) return std::string(agent_id);
  if (e) return wrap(e, "agent name");
  // An empty display name is treated like a null one, so for example display '' with hostname
  // 'pc1' yields 'pc1'.
  if (display && !display->empty()) return *display;
  if (host && !host->empty()) return *host;
  return std::string(agent_id);
}

// The pending openings of an incident on channels that merge storms (a deleted channel counts
// as merging).
Result<std::vector<StormMemberChannel>> pendingOpenChannels(const Context& ctx, store::Tx& tx,
                                                            std::string_view incident_id) {
  // The LEFT JOIN with COALESCE(..., 1) makes a delivery whose channel row is gone count as
  // merging. Rows come in due order, then insertion order.
  return store::CollectRows<StormMemberChannel>(
      tx.Query(ctx,
               "SELECT d.id, d.channel_id, d.policy_id, d.recovery_enabled, d.due_at "
               "FROM notification_deliveries d "
               "LEFT JOIN notification_channels c ON c.id = d.channel_id "
               "WHERE d.incident_id = ? AND d.event_kind = 'incident.opened' AND "
               "d.status = 'pending' AND COALESCE(c.storm_merge, 1) = 1 "
               "ORDER BY d.due_at, d.rowid",
               {incident_id}),
      [](store::Rows& r, StormMemberChannel& m) {
        int64_t recovery = 0;
        if (Error e = r.Scan(m.deliveryID, m.channelID, m.policyID, recovery, m.due)) return e;
        m.recovery = recovery == 1;
        return Error();
      });
}

// The storm's opening on the member's channel comes due with the earliest merged member.
Error planStormOpen(const Context& ctx, store::Tx& tx, std::string_view storm_id,
                    std::string_view site_id, const StormMemberChannel& m, Time now) {
  // Folds this member into a storm opening already pending on the channel. The due time only moves
  // earlier, and recovery is OR-ed through MAX: an existing row due at 10:05 without recovery and
  // a member due at 10:02 with recovery give 10:02 with recovery on.
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "UPDATE notification_deliveries SET due_at = MIN(due_at, ?), "
      "recovery_enabled = MAX(recovery_enabled, ?) WHERE storm_id = ? AND "
      "event_kind = 'storm.opened' AND channel_id = ? AND status = 'pending'",
      {m.due, int64_t{m.recovery ? 1 : 0}, storm_id, m.channelID});
  if (!res) return wrap(res.error(), "advance storm opening");
  return insertDelivery(ctx, tx,
                        PlannedRow{.IncidentID = "",
                                   .StormID = std::string(storm_id),
                                   .SiteID = std::string(site_id),
                                   .Event = kEventStormOpened,
                                   .ChannelID = m.channelID,
                                   .PolicyID = m.policyID,
                                   .Recovery = m.recovery,
                                   .Due = m.due,
                                   .Created = now});
}

// Joins the incidents to the storm in order; their pending openings on merging channels become
// the storm's opening.
Error joinStormTx(const Context& ctx, store::Tx& tx, std::string_view storm_id,
                  const std::vector<std::string>& incident_ids, Time now) {
  // members gathers openings from every joined incident so that the storm openings are planned
  // after all cancellations. site keeps the site of the last incident read.
  std::vector<StormMemberChannel> members;
  std::string site;
  for (const std::string& id : incident_ids) {
    // The `storm_id IS NULL` guard never moves an incident between storms. Zero affected rows
    // means it is already in a storm or does not exist.
    Result<store::ExecResult> set = tx.Exec(
        ctx, "UPDATE incidents SET storm_id = ? WHERE id = ? AND storm_id IS NULL",
        {storm_id, id});
    if (!set) return wrap(set.error(), "join storm");
    if (set->rows_affected > 0) {
      // The timeline row is written only on the first join, not when an escalation re-runs the
      // join.
      Result<std::string> tl = base::crypto::NewID("tl_");
      if (!tl) return tl.error();
      Result<store::ExecResult> res = tx.Exec(
          ctx,
          "INSERT INTO incident_timeline (id, incident_id, ts, kind, message, ref) "
          "VALUES (?, ?, ?, ?, '', ?)",
          {*tl, id, now, fault::kTimelineStormJoined, storm_id});
      if (!res) return wrap(res.error(), "storm timeline");
    } else {
      // Already a member of this storm (an escalation): its new openings still follow it.
      Result<std::string> current = stormOf(ctx, tx, id);
      if (!current) return current.error();
      // An incident in a different storm, or one that does not exist (stormOf gives ""), is
      // skipped entirely.
      if (*current != storm_id) continue;
    }
    if (Error e = tx.QueryRow(ctx, "SELECT site_id FROM incidents WHERE id = ?", {id}).Scan(site))
      return wrap(e, "read incident");
    Result<std::vector<StormMemberChannel>> pending = pendingOpenChannels(ctx, tx, id);
    if (!pending) return wrap(pending.error(), "pending openings");
    // Each pending opening is canceled as an incident message and carried, with its channel,
    // policy, recovery flag and due time, into the storm's opening.
    for (StormMemberChannel& m : *pending) {
      Result<store::ExecResult> res = tx.Exec(
          ctx,
          "UPDATE notification_deliveries SET status = 'canceled' "
          "WHERE id = ? AND status = 'pending'",
          {m.deliveryID});
      if (!res) return wrap(res.error(), "merge opening");
      members.push_back(std::move(m));
    }
  }
  // site stays empty only when no incident joined or followed the storm. In that case no storm
  // opening is planned, but the storm's values are still recomputed.
  if (!site.empty()) {
    for (const StormMemberChannel& m : members) {
      if (Error e = planStormOpen(ctx, tx, storm_id, site, m, now)) return e;
    }
  }
  // The storm's severity and layer are refreshed from its open members on every join, including
  // the placeholder values set by openStormTx.
  return recomputeStormTx(ctx, tx, storm_id);
}

Error openStormTx(const Context& ctx, store::Tx& tx, std::string_view site_id,
                  std::string_view agent_id, const std::vector<std::string>& candidates,
                  Time now) {
  Result<std::string> id = base::crypto::NewID("stm_");
  if (!id) return id.error();
  Result<std::string> name = frozenAgentName(ctx, tx, site_id, agent_id);
  if (!name) return name.error();
  // The storm starts with placeholder severity 'warn' and an empty layer, which joinStormTx
  // overwrites through recomputeStormTx once members are attached.
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "INSERT INTO alert_storms (id, site_id, agent_id, agent_name, state, severity, "
      "suspected_layer, opened_at) VALUES (?, ?, ?, ?, 'open', 'warn', '', ?)",
      {*id, site_id, agent_id, *name, now});
  if (!res) return wrap(res.error(), "open storm");
  // The candidates are joined in the order given, oldest opening first as correlateStormTx queries
  // them.
  return joinStormTx(ctx, tx, *id, candidates, now);
}

// Closes the storm and, when a member recovered, plans the storm's recovery to every channel
// whose opening was sent or failed (a receiver down at the opening hears of the end) and that
// wants recoveries.
Error closeStormTx(const Context& ctx, store::Tx& tx, std::string_view storm_id, Time now) {
  // The state = 'open' guard makes closing idempotent. A second call affects no rows and returns
  // before any recovery is planned again.
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "UPDATE alert_storms SET state = 'resolved', resolved_at = ? "
      "WHERE id = ? AND state = 'open'",
      {now, storm_id});
  if (!res) return wrap(res.error(), "close storm");
  if (res->rows_affected == 0) return Error();
  int64_t recovered = 0;
  if (Error e = tx.QueryRow(ctx,
                            "SELECT COUNT(*) FROM incidents WHERE storm_id = ? AND "
                            "resolve_reason = 'recovered'",
                            {storm_id})
                    .Scan(recovered))
    return wrap(e, "count recovered members");
  // If every member ended for a reason other than 'recovered' (for example target_deleted), the
  // storm closes silently.
  if (recovered == 0) return Error();

  struct SentRow {
    std::string channelID, policyID, siteID;
  };
  // Openings that failed are included as well as sent ones, and only channels with
  // recovery_enabled = 1 are listed. Each listed row gets a recovery due immediately.
  Result<std::vector<SentRow>> sent = store::CollectRows<SentRow>(
      tx.Query(ctx,
               "SELECT channel_id, policy_id, site_id FROM notification_deliveries "
               "WHERE storm_id = ? AND event_kind = 'storm.opened' AND status IN ('sent', 'failed') "
               "AND recovery_enabled = 1 ORDER BY due_at, channel_id",
               {storm_id}),
      [](store::Rows& r, SentRow& s) { return r.Scan(s.channelID, s.policyID, s.siteID); });
  if (!sent) return wrap(sent.error(), "sent storm openings");
  for (const SentRow& s : *sent) {
    if (Error e = insertDelivery(ctx, tx,
                                 PlannedRow{.IncidentID = "",
                                            .StormID = std::string(storm_id),
                                            .SiteID = s.siteID,
                                            .Event = kEventStormResolved,
                                            .ChannelID = s.channelID,
                                            .PolicyID = s.policyID,
                                            .Recovery = true,
                                            .Due = now,
                                            .Created = now}))
      return e;
  }
  return Error();
}

}  // namespace

// Returns "" both for an incident with no storm and for an unknown incident, and callers treat
// both as "not in a storm". It takes a Querier, so it works inside or outside a transaction.
Result<std::string> stormOf(const Context& ctx, store::Querier& q, std::string_view incident_id) {
  std::optional<std::string> storm;
  Error e = q.QueryRow(ctx, "SELECT storm_id FROM incidents WHERE id = ?", {incident_id})
                .Scan(storm);
  if (errors::Is(e, store::ErrNoRows())) return std::string();
  if (e) return wrap(e, "incident storm");
  return storm.value_or("");
}

Error correlateStormTx(const Context& ctx, store::Tx& tx, const fault::IncidentScope& scope,
                       Time now, const StormSettings& set) {
  // The host check comes first, so a host incident is never re-merged, even one that already
  // carries a storm id.
  Result<bool> host = isHostIncident(ctx, tx, scope.IncidentID);
  if (!host) return host.error();
  if (*host) return Error();

  Result<std::string> storm = stormOf(ctx, tx, scope.IncidentID);
  if (!storm) return storm.error();
  // An incident already in a storm (an escalation) follows it again so that its new openings
  // merge. This path ignores the threshold.
  if (!storm->empty()) return joinStormTx(ctx, tx, *storm, {scope.IncidentID}, now);

  // Agent-connectivity incidents come without an agent and never storm.
  if (set.Threshold <= 0 || scope.AgentID.empty()) return Error();

  std::string open;
  Error e = tx.QueryRow(ctx,
                        "SELECT id FROM alert_storms WHERE site_id = ? AND agent_id = ? AND "
                        "state = 'open'",
                        {scope.SiteID, scope.AgentID})
                .Scan(open);
  // An open storm for the same site and agent absorbs the incident regardless of the window or the
  // threshold.
  if (!e) return joinStormTx(ctx, tx, open, {scope.IncidentID}, now);
  if (!errors::Is(e, store::ErrNoRows())) return wrap(e, "open storm of agent");

  // The window looks back WindowSeconds from now. With 120, only incidents opened in the last two
  // minutes are candidates.
  Time since = now.Add(-(base::time::Second * set.WindowSeconds));
  // The candidates are open, stormless incidents with at least one signal from this agent that is
  // neither agent_connectivity nor host_. The current incident is included when it qualifies.
  Result<std::vector<std::string>> candidates = store::CollectRows<std::string>(tx.Query(
      ctx,
      "SELECT i.id FROM incidents i WHERE i.site_id = ? AND i.state = 'open' AND "
      "i.storm_id IS NULL AND i.opened_at >= ? AND EXISTS (SELECT 1 FROM fault_signals f "
      "WHERE f.incident_id = i.id AND f.agent_id = ? AND f.detector_key <> 'agent_connectivity' "
      "AND substr(f.detector_key, 1, 5) <> 'host_') ORDER BY i.opened_at, i.rowid",
      {scope.SiteID, since, scope.AgentID}));
  if (!candidates) return wrap(candidates.error(), "storm candidates");
  // With a threshold of 3, two candidates open nothing, while three open a storm that all three
  // join.
  if (static_cast<int64_t>(candidates->size()) < set.Threshold) return Error();
  return openStormTx(ctx, tx, scope.SiteID, scope.AgentID, *candidates, now);
}

Error recomputeStormTx(const Context& ctx, store::Tx& tx, std::string_view storm_id) {
  // Only open members are gathered, so resolved incidents stop influencing the storm's severity
  // and layer.
  std::vector<std::string> severities, layers;
  Error err = store::ForEachRow(
      tx.Query(ctx,
               "SELECT severity, COALESCE(suspected_layer, '') FROM incidents "
               "WHERE storm_id = ? AND state = 'open'",
               {storm_id}),
      [&](store::Rows& r) -> Error {
        std::string s, l;
        if (Error e = r.Scan(s, l)) return e;
        severities.push_back(std::move(s));
        layers.push_back(std::move(l));
        return Error();
      });
  if (err) return wrap(err, "storm members");
  // A storm keeps its last values once no member is open.
  if (severities.empty()) return Error();
  Result<store::ExecResult> res = tx.Exec(
      ctx, "UPDATE alert_storms SET severity = ?, suspected_layer = ? WHERE id = ?",
      {fault::MaxSeverity(severities), fault::FirstLayer(layers), storm_id});
  if (!res) return wrap(res.error(), "recompute storm");
  return Error();
}

// Called for an incident whose state changed. An incident outside any storm is a no-op.
Error settleStormTx(const Context& ctx, store::Tx& tx, std::string_view incident_id, Time now) {
  Result<std::string> storm = stormOf(ctx, tx, incident_id);
  if (!storm) return storm.error();
  if (storm->empty()) return Error();
  int64_t open = 0;
  if (Error e = tx.QueryRow(ctx,
                            "SELECT COUNT(*) FROM incidents WHERE storm_id = ? AND state = 'open'",
                            {*storm})
                    .Scan(open))
    return wrap(e, "count open members");
  // The last open member closing ends the storm, and possibly plans its recovery. Otherwise the
  // remaining members set its values.
  if (open == 0) return closeStormTx(ctx, tx, *storm, now);
  return recomputeStormTx(ctx, tx, *storm);
}

// Runs outside any transaction. It resolves open storms that have no open member without planning
// recovery messages, unlike closeStormTx.
Error Service::RecoverStorms(const Context& ctx) {
  Result<std::vector<std::string>> orphans = store::CollectRows<std::string>(db_->Read().Query(
      ctx,
      "SELECT s.id FROM alert_storms s WHERE s.state = 'open' AND NOT EXISTS "
      "(SELECT 1 FROM incidents i WHERE i.storm_id = s.id AND i.state = 'open') "
      "ORDER BY s.opened_at"));
  if (!orphans) return wrap(orphans.error(), "orphaned storms");
  for (const std::string& id : *orphans) {
    // The state = 'open' guard leaves alone a storm that planning closed meanwhile. The first
    // failure returns, and storms already resolved stay resolved.
    Result<store::ExecResult> res = db_->Exec(
        ctx,
        "UPDATE alert_storms SET state = 'resolved', resolved_at = ? "
        "WHERE id = ? AND state = 'open'",
        {now(), id});
    if (!res) return wrap(res.error(), "resolve orphaned storm");
  }
  return Error();
}

}  // namespace quorvin::servercore::notifypolicy
