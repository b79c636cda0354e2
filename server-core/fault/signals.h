// The fault service: evaluates one agent's probe rounds inside ingest's transaction (confirming
// and resolving signals and keeping their incidents in step), publishes what an evaluation
// collected once that transaction committed, and answers the console's signal queries.
// Build one per server from a Deps of its collaborators. Evaluations run on the caller's
// transaction and publish nothing themselves; queries read committed rows through the reader
// pool. The service holds no lock and no state beyond its Deps; it is safe from any thread as
// long as each transaction stays on one.
//
// Where things live: records.h (Signal and the other records), roles.h (what this package asks
// of others), outcome.h (an evaluation's result), agent_signals.h (agent-offline signals),
// fluctuations.h (streaks that ended unconfirmed), detection.h (per-monitor settings), rounds.h
// (probe rounds), host.h (host-resource rounds), terminator.h (ending signals on configuration
// changes), attribution.h (the cause an incident is attributed to). Detectors are availability.cpp,
// degradation.cpp and host.cpp; they count rounds with the Streak of streak.h and open and resolve
// signals through signals_internal.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/eventbus/bus.h"
#include "server-core/fault/fluctuations.h"
#include "server-core/fault/host.h"
#include "server-core/fault/records.h"
#include "server-core/fault/roles.h"
#include "server-core/fault/terminator.h"
#include "server-core/notifytext/payload.h"
#include "server-core/store/db.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::fault {

struct Outcome;
struct Round;

// What the service is built from. The references are not owned and must outlive every service
// and AgentSignals built from this Deps; the rest are optional and may be left empty.
struct Deps {
  store::DB& db;             // signal queries and the agent-signal transactions
  eventbus::Bus& bus;        // receives the events of committed transactions
  Planner& planner;          // notification planning, inside the same transaction
  SnapshotWriter& snapshots;  // the frozen scene base of each new incident
  base::time::Clock clock = {};  // "now" of an evaluation; empty means the wall clock
  Hooks hooks = {};
  EvaluationHooks eval = {};
};

class Service : public FaultTerminator {
 public:
  // Steps the Deps leaves empty for incident attribution are the package's own (attribution.h).
  explicit Service(Deps deps);

  // Advances the availability detector (and the degradation checks) of the agent by one packet's
  // rounds, sorted by monitor and time, inside ingest's transaction. Every error is returned
  // unchanged so that ingest rolls the whole evaluation back.
  Result<Outcome> EvaluateAgentTx(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                                  std::string_view site_id, const std::vector<Round>& rounds);

  // Advances the host-resource detector (host.h) of the agent by one packet's host rounds and,
  // for each monitor whose mounts the packet reported, ends the disk signals of vanished
  // mounts. Inside ingest's transaction; every error is returned unchanged.
  Result<Outcome> EvaluateHostTx(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                                 std::string_view site_id, const std::vector<HostRound>& rounds,
                                 const std::map<std::string, HostMountView>& mounts);

  // FaultTerminator (terminator.h), on the configuration service's transaction.
  Result<Termination> TerminateForTargetsTx(const Context& ctx, store::Tx& tx,
                                            const std::vector<std::string>& target_ids,
                                            std::string_view reason) override;
  Result<Termination> TerminateForGroupTx(const Context& ctx, store::Tx& tx,
                                          std::string_view group_id) override;
  Error ClearDetectorStateTx(const Context& ctx, store::Tx& tx,
                             const std::vector<std::string>& target_ids) override;

  // In a transaction of their own, publishing after it commits; a failure rolls everything back
  // and publishes nothing. An agent was deleted: its signals end "agent_deleted" and its
  // detector state goes.
  Error TerminateForAgent(const Context& ctx, std::string_view agent_id);
  // Targets or groups of a site changed: signals of agents no longer in their target's scope
  // (or whose target is gone) end "agent_scope_changed". Detector state is left to the
  // detectors, which drop a link to an ended signal when they next load it.
  Error ResolveOutOfScope(const Context& ctx, std::string_view site_id);

  // Publishes what an evaluation collected, once its transaction has committed: confirmations,
  // resolutions, then incident openings, updates and resolutions, each list in its own order. An
  // absent outcome publishes nothing.
  void PublishOutcome(const Context& ctx, const Outcome* outcome);

  // Recomputes the attribution of every incident holding a firing availability signal, each in
  // a transaction of its own, and after each commit that changed one publishes the incident's
  // update and the status change of its firing targets. Failures skip the incident; nothing is
  // reported. The server's worker calls it every minute.
  void RecomputeOpenAttributions(const Context& ctx);

  // Signals newest confirmation first. Empty texts filter nothing; state filters only when it is
  // "firing" or "resolved"; a limit outside 1..500 means 50.
  Result<std::vector<Signal>> ListSignals(const Context& ctx, std::string_view site_id,
                                          std::string_view agent_id, std::string_view target_id,
                                          std::string_view detector_key, std::string_view state,
                                          int64_t limit);

  // Every signal of an incident, firing ones first, each group newest confirmation first.
  Result<std::vector<Signal>> IncidentSignals(const Context& ctx, std::string_view incident_id);

  // Distinct targets of the incident's firing signals that are failing right now.
  Result<int64_t> CountAbnormalTargets(const Context& ctx, std::string_view incident_id);

  // The console's page of fluctuations (fluctuations.h), over this service's store and clock.
  Result<FluctuationPage> ListFluctuations(const Context& ctx, const FluctuationFilter& filter);

 private:
  Deps deps_;
};

// The columns ScanDetails expects, in order; the notification payload builder selects the same.
inline constexpr char kDetailColumns[] =
    "probe_kind, metric_kind, comparator, threshold, value, reason_code, reason_detail, "
    "target_name, target_addr, COALESCE(layer, ''), severity, agent_name";

// Turns the rows of a query selecting kDetailColumns into fault details, in order; the query's
// error, or the first row that does not scan, is returned.
Result<std::vector<notifytext::FaultDetail>> ScanDetails(Result<store::Rows> rows);

}  // namespace quorvin::servercore::fault
