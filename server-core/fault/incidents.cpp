/*
 * Ties confirmed signals to incidents and ends them, all inside the caller's transaction.
 * openSignal finds or creates the incident for an open key, stores the signal under it and
 * recomputes the incident's severity from its members. It then writes timeline entries, queues
 * events in the TxOut and hands the incident to the planner to open or escalate. resolveSignal
 * ends one firing signal and then either resolves its incident, when no firing member is left, or
 * recomputes it. recomputeIncident is the shared step that rewrites an incident's severity,
 * suspected layer, summary and attribution from its members.
 */
#include <utility>

#include "base/log/log.h"
#include "server-core/fault/attribution_internal.h"
#include "server-core/fault/fluctuations_internal.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;

std::string titleOf(const Deps& deps, const Signal& sig) {
  // A title hook, when set, replaces the default rendering, which is requested with an empty
  // language.
  return deps.hooks.SignalTitle ? deps.hooks.SignalTitle(sig) : SignalTitleLang("", sig);
}

Error openSignal(const Deps& deps, const Context& ctx, store::Tx& tx, const Signal& sig,
                 int64_t port, std::string_view open_key, std::string_view title,
                 Time observed_since, Time now, TxOut& out) {
  auto inc = findOrCreateIncident(ctx, tx, open_key, sig.SiteID, sig.GroupID, sig.GroupName,
                                  title, sig.Severity, sig.Layer, now);
  if (!inc) return inc.error();

  // A copy carries the incident id and port, so the caller's signal is left as passed.
  Signal stored = sig;
  stored.IncidentID = inc->ID;
  stored.Port = port;  // the timeline title below names it
  if (Error e = insertSignal(ctx, tx, stored, port)) return e;

  // Recomputing after the insert makes the new signal count toward the incident's severity.
  auto severity = recomputeIncident(deps, ctx, tx, inc->ID);
  if (!severity) return severity.error();
  const std::string& s = *severity;

  // The timeline title is rendered from the stored copy, so it includes the port.
  addTimeline(ctx, tx, inc->ID, kTimelineFaultConfirmed, titleOf(deps, stored), sig.ID, now);
  // A zero observed_since skips linking earlier fluctuations; otherwise those of this target and
  // agent in the window from observed_since to now are linked, through the hook when one is set.
  if (!observed_since.IsZero()) {
    if (deps.hooks.LinkFluctuations)
      deps.hooks.LinkFluctuations(ctx, tx, inc->ID, sig.TargetID, sig.AgentID, observed_since, now);
    else
      linkPrecursors(ctx, tx, inc->ID, sig.TargetID, sig.AgentID, observed_since, now);
  }

  out.confirmed.push_back(eventbus::SignalEvent{.SignalID = sig.ID,
                                                .IncidentID = inc->ID,
                                                .SiteID = sig.SiteID,
                                                .AgentID = sig.AgentID,
                                                .TargetID = sig.TargetID,
                                                .Severity = sig.Severity,
                                                .DetectorKey = sig.DetectorKey,
                                                .Reason = ""});
  // The planner sees the recomputed incident severity, not the signal's own.
  IncidentScope scope{.IncidentID = inc->ID,
                      .SiteID = sig.SiteID,
                      .GroupID = sig.GroupID,
                      .AgentID = sig.AgentID,
                      .Severity = s,
                      .AgentConnectivity = false};

  if (inc->Created) {
    // A failed base snapshot is only logged, so the incident still opens.
    if (Error e = deps.snapshots.WriteIncidentBase(ctx, tx, inc->ID, now))
      base::log::Printf("fault: incident base snapshot for {}: {}", inc->ID, e.text());
    addTimeline(ctx, tx, inc->ID, kTimelineIncidentOpened, "", inc->ID, now);
    out.incidentOpened.push_back(eventbus::IncidentEvent{.IncidentID = inc->ID,
                                                         .SiteID = sig.SiteID,
                                                         .GroupID = sig.GroupID,
                                                         .Severity = s,
                                                         .Escalated = false});
    // A new incident ends with the planner's open step and emits no update event.
    return deps.planner.PlanOpenTx(ctx, tx, scope, now);
  }

  // Escalation compares the severity the incident had when found with the recomputed one; only a
  // higher rank counts, so an equal or lower severity just emits an update.
  bool escalated = vocab::SeverityRankOf(inc->Severity) < vocab::SeverityRankOf(s);
  out.incidentUpdated.push_back(eventbus::IncidentEvent{.IncidentID = inc->ID,
                                                        .SiteID = sig.SiteID,
                                                        .GroupID = sig.GroupID,
                                                        .Severity = s,
                                                        .Escalated = escalated});
  if (escalated) {
    // Only a rise in rank adds a severity timeline entry and goes to the planner's escalation
    // step.
    addTimeline(ctx, tx, inc->ID, kTimelineSeverityUpgraded, s, inc->ID, now);
    return deps.planner.EscalateTx(ctx, tx, scope, now);
  }
  return Error();
}

Error resolveSignal(const Deps& deps, const Context& ctx, store::Tx& tx,
                    std::string_view signal_id, std::string_view reason, TxOut& out,
                    Time resolved_at, Time now) {
  std::string incident, site, group, target, agent, severity, target_name, detector;
  Error err = tx.QueryRow(ctx,
                          "SELECT incident_id, site_id, group_id, target_id, agent_id, severity, "
                          "target_name, detector_key FROM fault_signals "
                          "WHERE id = ? AND state = 'firing'",
                          {signal_id})
                  .Scan(incident, site, group, target, agent, severity, target_name, detector);
  // An unknown id or a signal that is no longer firing is not an error: nothing changes and no
  // event is emitted, so a second call for the same signal does nothing.
  if (errors::Is(err, store::ErrNoRows())) return Error();
  if (err) return errors::Wrap(err, "fault: read signal");

  // resolved_at is the time stored on the signal, while now dates the timeline entries.
  auto upd = tx.Exec(ctx,
                     "UPDATE fault_signals SET state = 'resolved', resolved_at = ?, "
                     "resolve_reason = ? WHERE id = ?",
                     {resolved_at, reason, signal_id});
  if (!upd) return errors::Wrap(upd.error(), "fault: resolve signal");

  addTimeline(ctx, tx, incident, SignalEndKind(reason), target_name, signal_id, now);
  out.resolved.push_back(eventbus::SignalEvent{.SignalID = std::string(signal_id),
                                               .IncidentID = incident,
                                               .SiteID = site,
                                               .AgentID = agent,
                                               .TargetID = target,
                                               .Severity = severity,
                                               .DetectorKey = detector,
                                               .Reason = std::string(reason)});

  // Counted after the update, so the signal just ended is no longer included.
  int64_t firing = 0;
  err = tx.QueryRow(ctx,
                    "SELECT COUNT(*) FROM fault_signals WHERE incident_id = ? AND state = 'firing'",
                    {incident})
            .Scan(firing);
  if (err) return errors::Wrap(err, "fault: count members");

  if (firing == 0) {
    // The incident takes the signal's end reason; the state = 'open' condition leaves a row that
    // is not open unchanged by this statement.
    auto res = tx.Exec(ctx,
                       "UPDATE incidents SET state = 'resolved', resolved_at = ?, "
                       "resolve_reason = ? WHERE id = ? AND state = 'open'",
                       {resolved_at, reason, incident});
    if (!res) return errors::Wrap(res.error(), "fault: resolve incident");
    addTimeline(ctx, tx, incident, IncidentEndKind(reason), "", incident, now);
    // The resolved event carries the ending signal's severity.
    out.incidentResolved.push_back(eventbus::IncidentEvent{.IncidentID = incident,
                                                           .SiteID = site,
                                                           .GroupID = group,
                                                           .Severity = severity,
                                                           .Escalated = false});
    return deps.planner.ResolveTx(ctx, tx, incident, reason, now);
  }

  // With members still firing, the incident is recomputed and the update event leaves Severity
  // empty.
  auto recomputed = recomputeIncident(deps, ctx, tx, incident);
  if (!recomputed) return recomputed.error();
  out.incidentUpdated.push_back(eventbus::IncidentEvent{.IncidentID = incident,
                                                        .SiteID = site,
                                                        .GroupID = group,
                                                        .Severity = "",
                                                        .Escalated = false});
  return deps.planner.RecomputeTx(ctx, tx, incident, now);
}

Result<std::string> recomputeIncident(const Deps& deps, const Context& ctx, store::Tx& tx,
                                      std::string_view incident_id) {
  auto members = loadMembers(ctx, tx, incident_id);
  if (!members) return members.error();
  // With no members, the default severity is returned and the incident row is not updated.
  if (members->empty()) return std::string(kDefaultSeverity);

  std::vector<std::string> severities, layers;
  for (const Member& m : *members) {
    severities.push_back(m.Severity);
    layers.push_back(m.Layer);
  }
  std::string severity = MaxSeverity(severities);
  std::string layer = FirstLayer(layers);

  auto summary = renderIncidentSummary(ctx, tx, incident_id);
  if (!summary) return summary.error();

  // Without an attribution hook, the word and evidence of a default-constructed Attribution are
  // written.
  Attribution attr;
  if (deps.hooks.Attribute) {
    auto a = deps.hooks.Attribute(ctx, tx, incident_id, *members);
    if (!a) return errors::Wrap(a.error(), "fault: attribution");
    attr = std::move(*a);
  }

  auto upd = tx.Exec(ctx,
                     "UPDATE incidents SET severity = ?, suspected_layer = ?, summary = ?, "
                     "attribution = ?, attribution_evidence = ? WHERE id = ?",
                     {severity, layer, *summary, attr.Word, attr.EvidenceJSON, incident_id});
  if (!upd) return errors::Wrap(upd.error(), "fault: update incident");
  // Returns the severity written, which openSignal uses to judge escalation.
  return severity;
}

}  // namespace quorvin::servercore::fault
