// The collector contract: what the agent's scheduler asks every measuring component for, again
// and again (Collect), and what one collection yields (Result). Probe collectors run their
// monitors through a probe runner (runner_internal.h) behind the process-wide ProbeGate (gate.h).
// Collect may be called from the scheduler's task while SetTargets runs in the session's task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "protocol/telemetry/records.h"

namespace quorvin::agent::collector {

using base::Context;
namespace telemetry = protocol::telemetry;

// How often the scheduler's tier loops call a collector: exactly "regular" joins the regular
// loop, every other value the base loop. Probe collectors run in the one-second loop instead.
using Tier = std::string;
inline constexpr char kTierBase[] = "base";
inline constexpr char kTierRegular[] = "regular";

// Words of BlockedProbe::Reason.
inline constexpr char kLiteralDenied[] = "literal_denied";
inline constexpr char kResolvedDenied[] = "resolved_denied";

// One monitor whose destination the destination guard refused while it ran.
struct BlockedProbe {
  std::string MonitorID;
  int64_t ConfigSerial = 0;
  std::string Matched;  // canonical text of the refusing selector; may be empty
  std::string Reason;   // kLiteralDenied or kResolvedDenied

  bool operator==(const BlockedProbe&) const = default;
};

// What one collection yields; every list may be empty.
struct Result {
  std::vector<telemetry::Metric> Metrics;
  std::vector<telemetry::Event> Events;
  std::vector<telemetry::InventoryItem> Inventory;
  std::optional<telemetry::InterfaceSnapshot> InterfaceSnapshot;  // interface collector only
  std::vector<BlockedProbe> Blocked;
};

// No metrics, events, blocked probes or inventory items; an interface snapshot alone does not
// count.
bool resultEmpty(const Result& r);

class Collector {
 public:
  virtual ~Collector() = default;
  virtual base::Result<Result> Collect(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
  virtual collector::Tier Tier() const = 0;
};

}  // namespace quorvin::agent::collector
