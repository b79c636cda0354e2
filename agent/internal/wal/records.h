// The record set that every producer on the agent appends to the outbox: nine lists of shared
// protocol records, each record one row. Its JSON form is the `r` member of a segment line, so the
// member names and their order are fixed. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json/json.h"
#include "protocol/gamesense/records.h"
#include "protocol/telemetry/records.h"
#include "protocol/telemetry/trace.h"

namespace quorvin::agent::wal {

namespace tel = protocol::telemetry;
namespace gs = protocol::gamesense;

struct Records {
  std::vector<tel::Metric> Metrics;
  std::vector<tel::Event> Events;
  std::vector<tel::InventoryItem> Inventory;
  std::vector<tel::InterfaceSnapshot> Snapshots;
  std::vector<gs::Run> GameRuns;
  std::vector<gs::Bucket> GameBuckets;
  std::vector<gs::Gap> GameGaps;
  std::vector<gs::HostSecond> GameHostSeconds;
  std::vector<tel::TraceResult> TraceResults;
  bool operator==(const Records&) const = default;

  // An empty list is written null, as a list that was never filled; readers take null and [] alike.
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kNullIfEmpty;
    using T = Records;
    return base::json::Fields(
        Field("Metrics", &T::Metrics, kNullIfEmpty),
        Field("Events", &T::Events, kNullIfEmpty),
        Field("Inventory", &T::Inventory, kNullIfEmpty),
        Field("Snapshots", &T::Snapshots, kNullIfEmpty),
        Field("GameRuns", &T::GameRuns, kNullIfEmpty),
        Field("GameBuckets", &T::GameBuckets, kNullIfEmpty),
        Field("GameGaps", &T::GameGaps, kNullIfEmpty),
        Field("GameHostSeconds", &T::GameHostSeconds, kNullIfEmpty),
        Field("TraceResults", &T::TraceResults, kNullIfEmpty));
  }
};

// The row count: every record is one row, whatever it holds.
inline int64_t rowsOf(const Records& r) {
  return static_cast<int64_t>(r.Metrics.size() + r.Events.size() + r.Inventory.size() +
                              r.Snapshots.size() + r.GameRuns.size() + r.GameBuckets.size() +
                              r.GameGaps.size() + r.GameHostSeconds.size() +
                              r.TraceResults.size());
}

}  // namespace quorvin::agent::wal
