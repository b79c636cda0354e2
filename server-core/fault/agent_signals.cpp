/*
 * Records agent-offline faults in the store. Opening inserts a firing signal for an agent that has
 * none and attaches it to an incident found or created under a per-agent key. Resolving ends the
 * agent's firing signal through the shared resolve path, and listing maps each agent with a firing
 * signal to its id. Each write runs in one transaction and publishes its collected events only
 * after the commit succeeds, so any failure publishes nothing.
 */
#include "server-core/fault/agent_signals.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;

namespace {

// The agent's firing agent-offline signal; ErrNoRows when it has none.
Result<std::string> firingSignalOf(const Context& ctx, store::Tx& tx, std::string_view agent_id) {
  std::string id;
  // target_id is empty for agent-level signals; should several match, the lowest rowid is taken.
  Error err = tx.QueryRow(ctx,
                          "SELECT id FROM fault_signals WHERE agent_id = ? AND target_id = '' "
                          "AND detector_key = ? AND state = 'firing' ORDER BY rowid LIMIT 1",
                          {agent_id, kDetectorAgentConnectivity})
                  .Scan(id);
  if (err) return err;
  return id;
}

}  // namespace

Result<std::map<std::string, std::string>> AgentSignals::FiringAgentSignals(const Context& ctx) {
  std::map<std::string, std::string> out;
  // Reads through the read connection, outside any write transaction.
  Error err = store::ForEachRow(
      deps_.db.Read().Query(
          ctx, "SELECT agent_id, id FROM fault_signals WHERE detector_key = ? AND state = 'firing'",
          {kDetectorAgentConnectivity}),
      [&out](store::Rows& rows) -> Error {
        std::string agent, id;
        if (Error e = rows.Scan(agent, id)) return e;
        // If an agent had several firing rows, the last row scanned would replace earlier ones in
        // the map.
        out[std::move(agent)] = std::move(id);
        return Error();
      });
  if (err) return errors::Wrap(err, "fault: firing agent signals");
  return out;
}

Result<std::string> AgentSignals::OpenAgentSignal(const Context& ctx,
                                                  const agentconnectivity::AgentSignalInput& in,
                                                  Time now) {
  auto tx = deps_.db.Begin(ctx);
  if (!tx) return errors::Wrap(tx.error(), "fault: begin agent signal");

  auto existing = firingSignalOf(ctx, *tx, in.AgentID);
  // An already firing signal means there is nothing to write; the empty id tells the caller no new
  // signal was opened, as the second open in the tests shows.
  if (existing) return std::string();
  // Only no-rows means "none firing"; any other lookup error aborts.
  if (!errors::Is(existing.error(), store::ErrNoRows()))
    return errors::Wrap(existing.error(), "fault: find agent signal");

  auto id = base::crypto::NewID("sig_");
  if (!id) return errors::Wrap(id.error(), "fault: signal id");
  Signal sig;
  sig.ID = *id;
  sig.SiteID = in.SiteID;
  sig.AgentID = in.AgentID;
  sig.AgentName = in.Name;
  sig.DetectorKey = kDetectorAgentConnectivity;
  sig.Layer = vocab::kLayerLocal;
  sig.Severity = vocab::kSeverityCritical;
  sig.ReasonDetail = in.Reason;
  // A zero OfflineSince falls back to now, so observed_at then equals confirmed_at, which the
  // tests check.
  sig.ObservedAt = (in.OfflineSince.IsZero() ? now : in.OfflineSince).UTC();
  sig.ConfirmedAt = now;
  const std::string title = SignalTitleLang("", sig);
  // Passed as the incident's open key; the tests read it back as agent:a1.
  const std::string key = "agent:" + in.AgentID;

  auto inc = findOrCreateIncident(ctx, *tx, key, sig.SiteID, "", "", title, vocab::kSeverityCritical,
                                  vocab::kLayerLocal, now);
  // Returns from here on happen before Commit, and the planner-failure test shows nothing written
  // earlier remains.
  if (!inc) return inc.error();
  sig.IncidentID = inc->ID;
  if (Error e = insertSignal(ctx, *tx, sig, 0)) return e;
  // The incident holds only this signal's kind, so its facts are set rather than recomputed.
  auto upd = tx->Exec(ctx, "UPDATE incidents SET severity = ?, summary = ? WHERE id = ?",
                      {vocab::kSeverityCritical, title, inc->ID});
  if (!upd) return errors::Wrap(upd.error(), "fault: update agent incident");
  addTimeline(ctx, *tx, inc->ID, kTimelineFaultConfirmed, title, sig.ID, now);

  TxOut out;
  out.confirmed.push_back(eventbus::SignalEvent{.SignalID = sig.ID,
                                                .IncidentID = inc->ID,
                                                .SiteID = sig.SiteID,
                                                .AgentID = sig.AgentID,
                                                .TargetID = "",
                                                .Severity = vocab::kSeverityCritical,
                                                .DetectorKey = "",
                                                .Reason = ""});
  // Only a newly created incident gets a base snapshot, an opened timeline entry, an opened event
  // and the planner's open step.
  if (inc->Created) {
    // A snapshot failure is logged and does not stop the signal from being recorded.
    if (Error e = deps_.snapshots.WriteIncidentBase(ctx, *tx, inc->ID, now))
      base::log::Printf("fault: incident base snapshot for {}: {}", inc->ID, e.text());
    addTimeline(ctx, *tx, inc->ID, kTimelineIncidentOpened, "", inc->ID, now);
    out.incidentOpened.push_back(eventbus::IncidentEvent{.IncidentID = inc->ID,
                                                         .SiteID = sig.SiteID,
                                                         .GroupID = "",
                                                         .Severity = vocab::kSeverityCritical,
                                                         .Escalated = false});
    // No agent id: agent-offline incidents stay out of storm correlation.
    IncidentScope scope{.IncidentID = inc->ID,
                        .SiteID = sig.SiteID,
                        .GroupID = "",
                        .AgentID = "",
                        .Severity = vocab::kSeverityCritical,
                        .AgentConnectivity = true};
    // A planner failure aborts the whole write, signal and incident included.
    if (Error e = deps_.planner.PlanOpenTx(ctx, *tx, scope, now)) return e;
  }
  if (Error e = tx->Commit()) return errors::Wrap(e, "fault: commit agent signal");
  // Publishing after Commit means subscribers never hear of writes that did not land.
  publish(deps_.bus, &out);
  return sig.ID;
}

Error AgentSignals::ResolveAgentSignal(const Context& ctx, std::string_view agent_id,
                                       std::string_view reason, Time now) {
  auto tx = deps_.db.Begin(ctx);
  if (!tx) return errors::Wrap(tx.error(), "fault: begin agent signal");
  auto id = firingSignalOf(ctx, *tx, agent_id);
  if (!id) {
    // No firing signal covers both never opened and already ended, so a repeated resolve returns
    // success and writes nothing.
    if (errors::Is(id.error(), store::ErrNoRows())) return Error();
    return errors::Wrap(id.error(), "fault: find agent signal");
  }
  TxOut out;
  // out gathers what resolveSignal reports and is published below only once the commit succeeds.
  if (Error e = resolveSignal(deps_, ctx, *tx, *id, reason, out, now, now)) return e;
  if (Error e = tx->Commit()) return errors::Wrap(e, "fault: commit agent signal");
  publish(deps_.bus, &out);
  return Error();
}

}  // namespace quorvin::servercore::fault
