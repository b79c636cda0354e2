// The package's own side of signals and incidents, shared by the detectors (availability.cpp,
// degradation.cpp, agent_signals.cpp) and the tests: storing and ending signals, keeping their
// incident in step, and publishing collected events. Not for callers outside server-core/fault.
// Every function runs on the Querier or transaction it is given, on the caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/eventbus/bus.h"
#include "server-core/fault/records.h"
#include "server-core/fault/signals.h"
#include "server-core/store/db.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::fault {

// The incident a signal joined.
struct IncidentRef {
  std::string ID;
  bool Created = false;
  std::string Severity;  // stored severity of an existing incident; empty when created
};

// A monitor group's facts as signals need them.
struct GroupMeta {
  std::string Name;
  bool Merge = false;
};

// Stores sig as a firing signal with the given port. sig.IncidentID must be set.
Error insertSignal(const Context& ctx, store::Querier& q, const Signal& sig, int64_t port);

// The open incident holding open_key, or a new one created with the given facts.
Result<IncidentRef> findOrCreateIncident(const Context& ctx, store::Querier& q,
                                         std::string_view open_key, std::string_view site_id,
                                         std::string_view group_id, std::string_view group_name,
                                         std::string_view title, std::string_view severity,
                                         std::string_view layer, Time opened_at);

// Adds one timeline row; an empty incident id writes nothing and a failed insert is dropped, as
// the timeline is commentary and must never undo the change it describes.
void addTimeline(const Context& ctx, store::Querier& q, std::string_view incident_id,
                 std::string_view kind, std::string_view message, std::string_view ref, Time ts);

// Name and merging of a monitor group; an empty id or a missing row gives no name and no merging.
Result<GroupMeta> groupMeta(const Context& ctx, store::Querier& q, std::string_view group_id);

// The name signals of an agent are frozen under: display name, else hostname, else the id.
Result<std::string> agentDisplayName(const Context& ctx, store::Querier& q,
                                     std::string_view agent_id);

// The Chinese one-line summary of an incident's firing signals.
Result<std::string> renderIncidentSummary(const Context& ctx, store::Querier& q,
                                          std::string_view incident_id);

// The title of a signal: the SignalTitle hook, else the Chinese title of titles.h.
std::string titleOf(const Deps& deps, const Signal& sig);

// Stores a confirmed signal, joins or creates the incident of open_key and brings the
// incident up to date. observed_since is zero when the detector has no streak start to give.
Error openSignal(const Deps& deps, const Context& ctx, store::Tx& tx, const Signal& sig,
                 int64_t port, std::string_view open_key, std::string_view title,
                 Time observed_since, Time now, TxOut& out);

// Ends a firing signal and, with its last firing member, its incident. A signal that is not
// firing is left alone without error.
Error resolveSignal(const Deps& deps, const Context& ctx, store::Tx& tx,
                    std::string_view signal_id, std::string_view reason, TxOut& out,
                    Time resolved_at, Time now);

// Rewrites severity, suspected layer, summary and attribution of an incident from its firing
// members and returns the severity; with no firing member nothing is written and "warn" is
// returned.
Result<std::string> recomputeIncident(const Deps& deps, const Context& ctx, store::Tx& tx,
                                      std::string_view incident_id);

// Publishes an accumulator after its transaction committed: confirmations, resolutions, then
// incident openings, updates and resolutions, each list in its own order. Null publishes nothing.
void publish(eventbus::Bus& bus, const TxOut* out);

// One "target.status.changed" event for the non-empty ids, repeats dropped, first order kept;
// none when no id remains.
void publishTargetStatus(eventbus::Bus& bus, std::string_view site_id,
                         const std::vector<std::string>& target_ids);

// Runs a complete statement that selects the signal columns in stored order, resolved_at and
// incident_id last, followed by a 1/0 currently-abnormal column, and reads its rows. The
// reader pool serves it; errors come back unchanged and malformed evidence reads as none.
Result<std::vector<Signal>> querySignals(const Deps& deps, const Context& ctx,
                                         std::string_view sql, std::span<const store::Arg> args);

}  // namespace quorvin::servercore::fault
