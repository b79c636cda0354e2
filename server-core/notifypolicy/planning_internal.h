// The steps of delivery planning and alert storms shared by the service's files and its tests:
// inserting planned rows, and the storm steps that run inside the fault transaction. Each runs
// on the transaction or Querier it is given, on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/notifypolicy/service.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::notifypolicy {

// One planned message before insertion; a storm id makes it a storm row.
struct PlannedRow {
  std::string IncidentID;
  std::string StormID;
  std::string SiteID;
  std::string Event;
  std::string ChannelID;
  std::string PolicyID;
  bool Recovery = true;
  Time Due;
  Time Created;
};

// Inserts a pending row unless the subject already has one for that event and channel, in
// which case the first row stays as it was.
Error insertDelivery(const Context& ctx, store::Querier& q, const PlannedRow& row);

// The storm settings in force for one correlation.
struct StormSettings {
  int64_t Threshold = 0;      // 0: storms neither form nor gain members
  int64_t WindowSeconds = 0;  // how far back an opening counts
};

// Correlates the incident of scope into its agent's storm after it opened or escalated: joins
// the storm it already belongs to or its agent's open storm, or forms a storm once enough
// unstormed incidents of the agent opened within the window.
Error correlateStormTx(const Context& ctx, store::Tx& tx, const fault::IncidentScope& scope,
                       Time now, const StormSettings& set);
// After the incident resolved: closes its storm when no open member is left (planning the
// storm's recovery notices), otherwise recomputes it.
Error settleStormTx(const Context& ctx, store::Tx& tx, std::string_view incident_id, Time now);
// Severity and suspected layer of the storm from its open members; unchanged without any.
Error recomputeStormTx(const Context& ctx, store::Tx& tx, std::string_view storm_id);
// The storm the incident belongs to; empty when none or when the incident does not exist.
Result<std::string> stormOf(const Context& ctx, store::Querier& q, std::string_view incident_id);

}  // namespace quorvin::servercore::notifypolicy
