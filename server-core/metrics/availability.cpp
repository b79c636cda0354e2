#include <cmath>

#include "server-core/metrics/store.h"

namespace quorvin::servercore::metrics {

namespace {

// Each round-result series splits at its minute cursor: minute rows below it (already rolled
// up) and raw samples at or above it, so every round counts once.
#define QV_AVAILABILITY(scope)                                                                        \
  "WITH sel AS (SELECT s.id, s.monitor_id, s.agent_id, COALESCE(c.last_ts, 0) AS cur FROM series s "  \
  "LEFT JOIN rollup_state c ON c.resolution = '1m' AND c.series_id = s.id "                            \
  "WHERE s.kind = ?1 AND " scope " = ?2), "                                                           \
  "parts AS ("                                                                                        \
  "SELECT sel.monitor_id AS monitor_id, sel.agent_id AS agent_id, r.cnt AS rounds, r.total AS ok "    \
  "FROM sel JOIN rollup_1m r ON r.series_id = sel.id "                                                \
  "WHERE r.ts >= ?3 AND r.ts < ?4 AND r.ts < sel.cur "                                                \
  "UNION ALL "                                                                                        \
  "SELECT sel.monitor_id, sel.agent_id, 1, x.value FROM sel JOIN samples x ON x.series_id = sel.id "  \
  "WHERE x.ts >= ?3 AND x.ts < ?4 AND x.ts >= sel.cur) "                                              \
  "SELECT monitor_id, agent_id, SUM(rounds), SUM(ok) FROM parts GROUP BY monitor_id, agent_id "       \
  "ORDER BY monitor_id, agent_id"

constexpr std::string_view kAvailabilityBySite = QV_AVAILABILITY("s.site_id");
constexpr std::string_view kAvailabilityByMonitor = QV_AVAILABILITY("s.monitor_id");
#undef QV_AVAILABILITY

}  // namespace

AvailabilityRatio AvailabilityRatio::withRatio() const {
  AvailabilityRatio r = *this;
  r.Ratio = Rounds > 0 ? static_cast<double>(OKRounds) / static_cast<double>(Rounds) : 0;
  return r;
}

Result<std::vector<AvailabilityRatio>> Store::availability(const Context& ctx, bool bySite,
                                                           std::string_view scope, int64_t from, int64_t to) {
  Result<store::Rows> rows = db_->Read().Query(ctx, bySite ? kAvailabilityBySite : kAvailabilityByMonitor,
                                               {"probe.round.ok", scope, from, to});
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
  Result<std::vector<AvailabilityRatio>> rows = availability(ctx, true, siteID, from, to);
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
  Result<std::vector<AvailabilityRatio>> rows = availability(ctx, false, monitorID, from, to);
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
