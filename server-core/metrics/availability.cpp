#include <cmath>

#include "server-core/metrics/availability_internal.h"
#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"

namespace quorvin::servercore::metrics {

using detail::kAvailabilityByMonitor;
using detail::kAvailabilityBySite;

AvailabilityRatio AvailabilityRatio::withRatio() const {
  AvailabilityRatio r = *this;
  r.Ratio = Rounds > 0 ? static_cast<double>(OKRounds) / static_cast<double>(Rounds) : 0;
  return r;
}

Result<std::vector<AvailabilityRatio>> Store::availability(const Context& ctx, store::Querier& q,
                                                           bool bySite, std::string_view scope, int64_t from,
                                                           int64_t to) {
  const int64_t hour = kRollupTiers[1].width;
  Result<store::Rows> rows =
      q.Query(ctx, bySite ? kAvailabilityBySite : kAvailabilityByMonitor,
                        {"probe.round.ok", scope, from, to, alignUp(from, hour), alignDown(to, hour)});
  if (!rows) return rows.error();
  std::vector<AvailabilityRatio> out;
  while (rows->Next()) {
    AvailabilityRatio r;
    double ok = 0;
    if (Error e = rows->Scan(r.MonitorID, r.AgentID, r.Rounds, ok)) return e;
    r.OKRounds = static_cast<int64_t>(std::floor(ok + 0.5));
    out.push_back(std::move(r));
  }
  if (Error e = rows->Err()) return e;
  return out;
}

Result<SiteAvailability> Store::AvailabilityForSiteWithAgents(const Context& ctx, std::string_view siteID,
                                                              int64_t from, int64_t to) {
  return AvailabilityForSiteWithAgents(ctx, db_->Read(), siteID, from, to);
}

Result<SiteAvailability> Store::AvailabilityForSiteWithAgents(const Context& ctx, store::Querier& q,
                                                              std::string_view siteID, int64_t from, int64_t to) {
  Result<std::vector<AvailabilityRatio>> rows = availability(ctx, q, true, siteID, from, to);
  if (!rows) return rows.error();
  SiteAvailability out;
  for (const AvailabilityRatio& r : *rows) {
    AvailabilityRatio& total = out.byMonitor[r.MonitorID];
    total.MonitorID = r.MonitorID;
    total.Rounds += r.Rounds;
    total.OKRounds += r.OKRounds;
    out.byAgent[r.MonitorID][r.AgentID] = r.withRatio();
  }
  for (auto& [id, total] : out.byMonitor) total = total.withRatio();
  return out;
}

Result<std::map<std::string, AvailabilityRatio>> Store::AvailabilityForSite(const Context& ctx,
                                                                            std::string_view siteID,
                                                                            int64_t from, int64_t to) {
  Result<SiteAvailability> r = AvailabilityForSiteWithAgents(ctx, siteID, from, to);
  if (!r) return r.error();
  return std::move(r->byMonitor);
}

Result<TargetAvailability> Store::AvailabilityForTarget(const Context& ctx, std::string_view monitorID,
                                                        int64_t from, int64_t to) {
  Result<std::vector<AvailabilityRatio>> rows = availability(ctx, db_->Read(), false, monitorID, from, to);
  if (!rows) return rows.error();
  TargetAvailability out;
  out.total.MonitorID = std::string(monitorID);
  for (const AvailabilityRatio& r : *rows) {
    out.total.Rounds += r.Rounds;
    out.total.OKRounds += r.OKRounds;
    out.perAgent.push_back(r.withRatio());
  }
  out.total = out.total.withRatio();
  return out;
}

}  // namespace quorvin::servercore::metrics
