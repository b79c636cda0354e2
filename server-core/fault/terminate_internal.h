// The steps of ending fault signals on configuration changes (terminator.h and the two own-
// transaction forms of Service), shared with the tests. Which signals end is one of a few fixed
// SQL conditions chosen here, never text from a caller, and every value is bound; lists of ids
// go into IN lists of at most kMaxInList values at a time. Everything runs on the transaction it
// is given, on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/fault/signals.h"
#include "server-core/fault/terminator.h"

namespace quorvin::servercore::fault {

// Far below SQLite's limit on bound variables, whatever it was built with.
inline constexpr size_t kMaxInList = 200;

// Which firing signals a termination selects.
struct selection {
  enum class By {
    Targets,     // target_id among values
    Group,       // group_id = values[0]
    Agent,       // agent_id = values[0]
    OutOfScope,  // site_id = values[0], with a target that is gone or whose group no longer
                 // covers the signal's agent
  };
  By by;
  std::vector<std::string> values;
};

// What terminateTx resolved and collected.
struct terminated {
  std::vector<std::string> targetIDs;  // distinct, non-empty, first-seen order
  std::vector<std::string> agentIDs;   // likewise
  std::string siteID;                  // the first resolved signal's; empty when none
  TxOut out;
};

// Resolves every firing signal that sel selects with reason, in stored order, all at now.
Result<terminated> terminateTx(const Deps& deps, const Context& ctx, store::Tx& tx,
                               std::string_view reason, const selection& sel, Time now);

// The agents that have detector state on any of the targets, distinct, first-seen order.
Result<std::vector<std::string>> detectorAgentsForTargets(const Context& ctx, store::Tx& tx,
                                                          const std::vector<std::string>& targets);

// Deletes every detector state row of the targets.
Error deleteDetectorState(const Context& ctx, store::Tx& tx,
                          const std::vector<std::string>& targets);

// What re-attributing the agents' other incidents changed.
struct siblingChanges {
  std::vector<std::string> targetIDs;  // distinct, non-empty
  std::string siteID;                  // the site the recompute ran for
};

// Re-attributes the incidents of each agent (repeats and empty ids dropped) that still hold one
// of its firing availability signals, adding an incident-updated event per changed incident to
// out. site_id empty means each agent's own site, so that every event names its site.
Result<siblingChanges> recomputeSiblingAttributions(const Deps& deps, const Context& ctx,
                                                    store::Tx& tx, std::string_view site_id,
                                                    const std::vector<std::string>& agent_ids,
                                                    TxOut& out, Time now);

// Re-attributes for the agents of the resolved signals followed by extra_agents and returns the
// resolved targets with the step that publishes the events and announces the targets.
Result<Termination> terminationPub(const Deps& deps, const Context& ctx, store::Tx& tx,
                                   terminated t, const std::vector<std::string>& extra_agents,
                                   Time now);

// An extra step of an own-transaction termination, run after the signals are resolved.
using txStep = std::function<Error(const Context& ctx, store::Tx& tx)>;

// Begins a transaction on the writer, resolves what sel selects, runs extra, re-attributes,
// commits and then publishes. Any failure rolls everything back and publishes nothing.
Error terminate(const Deps& deps, const Context& ctx, std::string_view reason,
                const txStep& extra, const selection& sel);

// n question marks joined by commas; empty for n <= 0.
std::string placeholders(int n);

}  // namespace quorvin::servercore::fault
