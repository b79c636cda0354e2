/*
 * Ends firing fault signals when monitors, groups or agents change, inside one store transaction.
 * terminateTx picks signals with one of the fixed queries in selectFiring, resolves each, and
 * collects their distinct targets, agents and first site. Depending on the entry point, detector
 * state is then deleted and the agents' remaining incidents are re-attributed. The Service Tx
 * forms run on the caller's transaction and return a Publish step for the caller to run.
 * TerminateForAgent and ResolveOutOfScope go through terminate, which owns the transaction and
 * publishes only after Commit succeeds.
 */
#include <algorithm>
#include <span>
#include <utility>

#include "server-core/fault/terminate_internal.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;

namespace {

// Each selection appends one parenthesised condition to this prefix, and ORDER BY rowid keeps the
// signals in stored order.
constexpr char kSelectFiring[] =
    "SELECT id, site_id, target_id, agent_id FROM fault_signals WHERE state = 'firing' AND ";

// A signal is in scope while its target exists in a group that covers every agent or that is
// linked to an agent group the signal's agent belongs to.
constexpr char kOutOfScope[] =
    "(site_id = ? AND target_id <> '' AND NOT EXISTS (SELECT 1 FROM probe_tasks p "
    "JOIN monitor_groups g ON g.id = p.group_id WHERE p.id = fault_signals.target_id AND "
    "(g.all_agents = 1 OR EXISTS (SELECT 1 FROM monitor_group_agent_groups mg "
    "JOIN agent_group_members m ON m.group_id = mg.agent_group_id "
    "WHERE mg.monitor_group_id = g.id AND m.agent_id = fault_signals.agent_id))))";

struct firingRow {
  std::string id, site, target, agent;
};

// Appends the non-empty ids of from that to lacks.
void appendNew(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const std::string& id : from) {
    if (!id.empty() && std::find(to.begin(), to.end(), id) == to.end()) to.push_back(id);
  }
}

// Calls each with consecutive slices of ids of at most kMaxInList, and their bound arguments.
template <class F>
Error forEachChunk(const std::vector<std::string>& ids, F&& each) {
  for (size_t i = 0; i < ids.size(); i += kMaxInList) {
    // With 450 ids the slices hold 200, 200 and 50; an empty list makes no call and returns no
    // error.
    std::span<const std::string> chunk(ids.data() + i, std::min(kMaxInList, ids.size() - i));
    std::vector<store::Arg> args(chunk.begin(), chunk.end());
    // The first failing slice stops the loop, and the earlier slices' effects stay in the caller's
    // transaction.
    if (Error err = each(static_cast<int>(chunk.size()), std::span<const store::Arg>(args)))
      return err;
  }
  return Error();
}

Result<std::vector<firingRow>> selectFiring(const Context& ctx, store::Tx& tx,
                                            const selection& sel) {
  auto scan = [](store::Rows& r, firingRow& row) {
    return r.Scan(row.id, row.site, row.target, row.agent);
  };
  auto one = [&](const char* cond) -> Result<std::vector<firingRow>> {
    // Group, Agent and OutOfScope bind exactly one value; any other count is an error before any
    // query runs.
    if (sel.values.size() != 1) return errors::New("fault: termination needs one id");
    return store::CollectRows<firingRow>(
        tx.Query(ctx, std::string(kSelectFiring) + cond + " ORDER BY rowid", {sel.values[0]}),
        scan);
  };
  // Targets falls through to the chunked path below, while the other three each run one query.
  switch (sel.by) {
    case selection::By::Group:
      return one("(group_id = ?)");
    case selection::By::Agent:
      return one("(agent_id = ?)");
    case selection::By::OutOfScope:
      return one(kOutOfScope);
    case selection::By::Targets:
      break;
  }
  std::vector<std::string> ids;
  // Repeated and empty target ids are dropped first, so {"t1", "t2", "t1"} queries t1 and t2 once
  // each.
  appendNew(ids, sel.values);
  std::vector<firingRow> rows;
  Error err = forEachChunk(ids, [&](int n, std::span<const store::Arg> args) -> Error {
    auto part = store::CollectRows<firingRow>(
        tx.Query(ctx,
                 std::string(kSelectFiring) + "(target_id IN (" + placeholders(n) +
                     ")) ORDER BY rowid",
                 args),
        scan);
    if (!part) return part.error();
    // Rows are ordered by rowid only within each slice, so the overall order follows the slices
    // first.
    rows.insert(rows.end(), part->begin(), part->end());
    return Error();
  });
  if (err) return err;
  return rows;
}

}  // namespace

std::string placeholders(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

Result<terminated> terminateTx(const Deps& deps, const Context& ctx, store::Tx& tx,
                               std::string_view reason, const selection& sel, Time now) {
  auto rows = selectFiring(ctx, tx, sel);
  if (!rows) return errors::Wrap(rows.error(), "fault: select signals to terminate");
  terminated t;
  // When no signal is selected, the targets, agents and site stay empty and no events are added.
  if (rows->empty()) return t;
  // The first signal's site becomes the site of the later recompute and of the target-status
  // announcement.
  t.siteID = rows->front().site;
  for (const firingRow& row : *rows) {
    // Every signal uses now for both times; the first error stops the loop, and the rollback is
    // left to the transaction's owner.
    if (Error err = resolveSignal(deps, ctx, tx, row.id, reason, t.out, now, now)) return err;
    // Single-element lists reuse appendNew's skip of empty and repeated ids, so a signal with an
    // empty target adds no target.
    appendNew(t.targetIDs, {row.target});
    appendNew(t.agentIDs, {row.agent});
  }
  return t;
}

Result<std::vector<std::string>> detectorAgentsForTargets(
    const Context& ctx, store::Tx& tx, const std::vector<std::string>& targets) {
  std::vector<std::string> agents;
  // Targets are read in slices of kMaxInList, and the agents are merged distinct across slices.
  Error err = forEachChunk(targets, [&](int n, std::span<const store::Arg> args) -> Error {
    auto part = store::CollectRows<std::string>(tx.Query(
        ctx,
        "SELECT DISTINCT agent_id FROM detector_state WHERE target_id IN (" + placeholders(n) +
            ")",
        args));
    if (!part) return part.error();
    appendNew(agents, *part);
    return Error();
  });
  if (err) return errors::Wrap(err, "fault: detector state agents");
  return agents;
}

Error deleteDetectorState(const Context& ctx, store::Tx& tx,
                          const std::vector<std::string>& targets) {
  // A failing slice leaves the earlier slices' deletions in the transaction.
  Error err = forEachChunk(targets, [&](int n, std::span<const store::Arg> args) -> Error {
    auto res = tx.Exec(
        ctx, "DELETE FROM detector_state WHERE target_id IN (" + placeholders(n) + ")", args);
    return res ? Error() : res.error();
  });
  if (err) return errors::Wrap(err, "fault: delete detector state");
  return Error();
}

Result<siblingChanges> recomputeSiblingAttributions(const Deps& deps, const Context& ctx,
                                                    store::Tx& tx, std::string_view site_id,
                                                    const std::vector<std::string>& agent_ids,
                                                    TxOut& out, Time now) {
  siblingChanges res{.targetIDs = {}, .siteID = std::string(site_id)};
  std::vector<std::string> agents;
  appendNew(agents, agent_ids);
  // Without a recompute hook, nothing is re-attributed and no events are added.
  if (!deps.eval.RecomputeAgentAttributions) return res;
  for (const std::string& agent : agents) {
    // Without a resolved signal there is no site to hand down: the agent's own is the one its
    // incidents belong to.
    std::string site(site_id);
    if (site.empty()) {
      // A missing agent row leaves site empty rather than failing, while any other read error
      // aborts.
      Error err = tx.QueryRow(ctx, "SELECT site_id FROM agents WHERE id = ?", {agent}).Scan(site);
      if (err && !errors::Is(err, store::ErrNoRows()))
        return errors::Wrap(err, "fault: agent site");
      // The returned site is the first non-empty one found; agents after that use their own site
      // for their events only.
      if (res.siteID.empty()) res.siteID = site;
    }
    auto changes = deps.eval.RecomputeAgentAttributions(ctx, tx, agent, site, now);
    if (!changes) return changes.error();
    for (const std::string& id : changes->IncidentIDs) {
      out.incidentUpdated.push_back(eventbus::IncidentEvent{
          .IncidentID = id, .SiteID = site, .GroupID = "", .Severity = "", .Escalated = false});
    }
    appendNew(res.targetIDs, changes->TargetIDs);
  }
  return res;
}

Result<Termination> terminationPub(const Deps& deps, const Context& ctx, store::Tx& tx,
                                   terminated t, const std::vector<std::string>& extra_agents,
                                   Time now) {
  // Signal agents come first, then any extra agents not already among them, which fixes the
  // recompute order.
  std::vector<std::string> agents = t.agentIDs;
  appendNew(agents, extra_agents);
  auto siblings = recomputeSiblingAttributions(deps, ctx, tx, t.siteID, agents, t.out, now);
  if (!siblings) return siblings.error();
  std::vector<std::string> announce = t.targetIDs;
  appendNew(announce, siblings->targetIDs);

  Termination res;
  res.TargetIDs = std::move(t.targetIDs);
  // The step holds the bus by pointer and owns the events and lists, so deps.bus must outlive it.
  res.Publish = [bus = &deps.bus, out = std::move(t.out), site = std::move(siblings->siteID),
                 announce = std::move(announce)](const Context&) {
    publish(*bus, &out);
    publishTargetStatus(*bus, site, announce);
  };
  return res;
}

Error terminate(const Deps& deps, const Context& ctx, std::string_view reason,
                const txStep& extra, const selection& sel) {
  auto tx = deps.db.Begin(ctx);
  if (!tx) return errors::Wrap(tx.error(), "fault: begin termination");
  // One UTC time from the injected clock is used for every resolution and recompute in the
  // transaction.
  Time now = base::time::NowFrom(deps.clock).UTC();
  // Rolls back on any failure before commit; the rollback's own error is dropped so that the
  // original error is returned.
  auto fail = [&](Error err) {
    (void)tx->Rollback();
    return err;
  };
  auto t = terminateTx(deps, ctx, *tx, reason, sel, now);
  if (!t) return fail(t.error());
  // extra runs after resolving and before re-attributing; a null step is skipped.
  if (extra) {
    if (Error err = extra(ctx, *tx)) return fail(err);
  }
  // This path re-attributes only the resolved signals' agents and passes no extra agents.
  auto siblings = recomputeSiblingAttributions(deps, ctx, *tx, t->siteID, t->agentIDs, t->out, now);
  if (!siblings) return fail(siblings.error());
  std::vector<std::string> announce = t->targetIDs;
  appendNew(announce, siblings->targetIDs);
  // Events are published only after a successful commit.
  if (Error err = tx->Commit()) return errors::Wrap(err, "fault: commit termination");

  publish(deps.bus, &t->out);
  publishTargetStatus(deps.bus, siblings->siteID, announce);
  return Error();
}

Result<Termination> Service::TerminateForTargetsTx(const Context& ctx, store::Tx& tx,
                                                   const std::vector<std::string>& target_ids,
                                                   std::string_view reason) {
  // An empty list does no work and returns an empty Termination with no Publish step.
  if (target_ids.empty()) return Termination{};
  Time now = base::time::NowFrom(deps_.clock).UTC();
  auto t = terminateTx(deps_, ctx, tx, reason, {selection::By::Targets, target_ids}, now);
  if (!t) return t.error();
  // Read before the rows go: these agents may have incidents whose attribution leaned on them.
  auto agents = detectorAgentsForTargets(ctx, tx, target_ids);
  if (!agents) return agents.error();
  // Deletion is chunked like the selection and runs in the same transaction as the resolutions.
  if (Error err = deleteDetectorState(ctx, tx, target_ids)) return err;
  return terminationPub(deps_, ctx, tx, std::move(*t), *agents, now);
}

Result<Termination> Service::TerminateForGroupTx(const Context& ctx, store::Tx& tx,
                                                 std::string_view group_id) {
  Time now = base::time::NowFrom(deps_.clock).UTC();
  auto t = terminateTx(deps_, ctx, tx, kReasonConfigurationChanged,
                       {selection::By::Group, {std::string(group_id)}}, now);
  if (!t) return t.error();
  // The group's targets only widen the agents to re-attribute; when they cannot be read the
  // signals still end and the state below still goes.
  std::vector<std::string> targets;
  if (auto ids = store::CollectRows<std::string>(
          tx.Query(ctx, "SELECT id FROM probe_tasks WHERE group_id = ?", {group_id})))
    targets = std::move(*ids);
  // Agents come from the state rows of the group's current targets; an empty target list yields
  // none.
  auto agents = detectorAgentsForTargets(ctx, tx, targets);
  if (!agents) return agents.error();
  // The delete uses a subquery by group, so it does not depend on the target read above having
  // succeeded.
  auto del = tx.Exec(ctx,
                     "DELETE FROM detector_state WHERE target_id IN "
                     "(SELECT id FROM probe_tasks WHERE group_id = ?)",
                     {group_id});
  if (!del) return errors::Wrap(del.error(), "fault: delete group detector state");
  return terminationPub(deps_, ctx, tx, std::move(*t), *agents, now);
}

Error Service::ClearDetectorStateTx(const Context& ctx, store::Tx& tx,
                                    const std::vector<std::string>& target_ids) {
  return deleteDetectorState(ctx, tx, target_ids);
}

Error Service::TerminateForAgent(const Context& ctx, std::string_view agent_id) {
  std::string agent(agent_id);
  // Drops all of the agent's detector state, whatever the target; it runs as terminate's extra
  // step after the agent's signals are resolved.
  txStep dropState = [agent](const Context& c, store::Tx& tx) -> Error {
    auto res = tx.Exec(c, "DELETE FROM detector_state WHERE agent_id = ?", {agent});
    if (!res) return errors::Wrap(res.error(), "fault: delete agent detector state");
    return Error();
  };
  return terminate(deps_, ctx, kReasonAgentDeleted, dropState,
                   {selection::By::Agent, {agent}});
}

Error Service::ResolveOutOfScope(const Context& ctx, std::string_view site_id) {
  // There is no extra step, so the detector state of out-of-scope signals is kept.
  return terminate(deps_, ctx, kReasonAgentScopeChanged, nullptr,
                   {selection::By::OutOfScope, {std::string(site_id)}});
}

}  // namespace quorvin::servercore::fault
