// FaultTerminator: what the configuration service calls inside its own transaction when a change
// invalidates firing fault signals (targets deleted, disabled, moved or changed, a monitor group
// deleted or re-merged, detection settings or host thresholds changed). The fault Service
// implements it. Each call runs on the caller's transaction and thread; a returned publish step
// must be run once, after that transaction committed, and never after a rollback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::fault {

// Publishes what a termination collected: the signal and incident events, then the status
// change of the targets concerned.
using PublishStep = std::function<void(const base::Context& ctx)>;

struct Termination {
  std::vector<std::string> TargetIDs;  // targets of the signals resolved, each once
  PublishStep Publish;                 // empty when there is nothing to run
};

class FaultTerminator {
 public:
  virtual ~FaultTerminator() = default;

  // Resolves the firing signals of the targets with reason, deletes every detector state row
  // of the targets and re-attributes the other incidents of the agents concerned. An empty list
  // does nothing and returns no step.
  virtual base::Result<Termination> TerminateForTargetsTx(
      const base::Context& ctx, store::Tx& tx, const std::vector<std::string>& target_ids,
      std::string_view reason) = 0;

  // As above for the firing signals and the targets of a monitor group, with reason
  // "configuration_changed".
  virtual base::Result<Termination> TerminateForGroupTx(const base::Context& ctx, store::Tx& tx,
                                                        std::string_view group_id) = 0;

  // Deletes every detector state row of the targets; publishes nothing.
  virtual base::Error ClearDetectorStateTx(const base::Context& ctx, store::Tx& tx,
                                           const std::vector<std::string>& target_ids) = 0;
};

}  // namespace quorvin::servercore::fault
