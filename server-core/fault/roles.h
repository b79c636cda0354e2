// The roles fault detection reaches other parts of the server through, declared here because
// this package consumes them: notification planning and incident scene snapshots (abstract
// classes the assembly implements), the extra per-monitor checks an evaluation runs, and the
// bundles of optional steps (std::function fields that may be empty). Implementations are called
// inside the caller's transaction, on the caller's thread; they must not keep the transaction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/fault/records.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::fault {

struct Round;

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// Notification planning, run inside the caller's transaction after this package's rows are
// written. An error rolls the caller's transaction back.
class Planner {
 public:
  virtual ~Planner() = default;
  // A new member raised the severity of an incident that was already open.
  virtual Error EscalateTx(const Context& ctx, store::Tx& tx, const IncidentScope& scope,
                           Time now) = 0;
  // A confirmation created a new incident.
  virtual Error PlanOpenTx(const Context& ctx, store::Tx& tx, const IncidentScope& scope,
                           Time now) = 0;
  // A member ended and others still fire.
  virtual Error RecomputeTx(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                            Time now) = 0;
  // The last member ended and the incident resolved with its reason.
  virtual Error ResolveTx(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                          std::string_view reason, Time now) = 0;
};

// Writes the frozen scene base of a just-created incident in the same transaction.
class SnapshotWriter {
 public:
  virtual ~SnapshotWriter() = default;
  virtual Error WriteIncidentBase(const Context& ctx, store::Tx& tx,
                                  std::string_view incident_id, Time now) = 0;
};

// The per-monitor checks another detector runs beside availability on the same rounds: advanced
// once per round with the availability state after it, saved once per packet.
class DegradationChecks {
 public:
  virtual ~DegradationChecks() = default;
  // failing: a failed round in a row or a firing availability signal; firing: the latter.
  virtual Error Advance(const Context& ctx, store::Tx& tx, const Round& round, bool failing,
                        bool firing) = 0;
  virtual Error Save(const Context& ctx, store::Tx& tx) = 0;
};

// Steps that live with other parts of fault detection. Each may be left empty: the title is
// then the Chinese title of titles.h, precursor fluctuations are linked by linkPrecursors
// (fluctuations_internal.h), and incidents carry no attribution unless the Deps went through
// the Service, which fills an empty Attribute with the package's own (attribution.h).
struct Hooks {
  // The Chinese title of a signal.
  std::function<std::string(const Signal&)> SignalTitle;
  // Links the precursor fluctuations of a target and agent to an incident; failures are the
  // hook's own to log.
  std::function<void(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                     std::string_view target_id, std::string_view agent_id, Time since, Time now)>
      LinkFluctuations;
  // The attribution of an incident from its firing members.
  std::function<Result<Attribution>(const Context& ctx, store::Tx& tx,
                                    std::string_view incident_id,
                                    const std::vector<Member>& members)>
      Attribute;
};

// Steps of an evaluation that live with other detectors. Each may be left empty: monitors then
// run the degradation checks of degradation.h, and attributions are not recomputed unless the
// Deps went through the Service, which fills an empty RecomputeAgentAttributions with its own.
struct EvaluationHooks {
  // The checks of the monitor of last for the agent; null when it has none.
  std::function<Result<std::unique_ptr<DegradationChecks>>(
      const Context& ctx, store::Tx& tx, std::string_view agent_id, std::string_view site_id,
      std::string_view agent_name, const Round& last, TxOut& out, Time now)>
      LoadDegradationChecks;
  // Recomputes the attributions of the agent's open incidents after its rounds were counted.
  std::function<Result<AttributionChanges>(const Context& ctx, store::Tx& tx,
                                           std::string_view agent_id, std::string_view site_id,
                                           Time now)>
      RecomputeAgentAttributions;
};

}  // namespace quorvin::servercore::fault
