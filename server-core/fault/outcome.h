// The result an evaluation inside ingest's transaction hands back: the events it collected and
// the targets whose displayed status may have changed. Ingest publishes it through
// Service::PublishOutcome once its transaction has committed. A plain value owned by one caller.
#pragma once

#include <string>
#include <vector>

#include "server-core/fault/records.h"

namespace quorvin::servercore::fault {

struct Outcome {
  TxOut Out;
  // Empty for an evaluation without rounds; ingest adds these to its own status event.
  std::vector<std::string> ChangedTargetIDs;
};

}  // namespace quorvin::servercore::fault
