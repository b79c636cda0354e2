#include <cmath>

#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"

namespace quorvin::servercore::metrics {

namespace {

// Each round-result series splits at its minute cursor: minute rows below it (already rolled
// up) and raw samples at or above it, so every round counts once. The whole hours of the window
// [?5, hi) that both the minute and the hour cursor have passed are read from the hour rows
// instead, which hold exactly the sums of their minute rows (a minute rewrite rewinds the hour
// cursor in the same transaction); the minute rows of the partial hours at either edge, and of
// hours not yet rolled up, are read as before. A day then costs about 24 hour rows per series
// rather than up to 1,440 minute rows. Sums are taken per series before the text grouping.
#define QV_AVAILABILITY(scope)                                                                        \
  "WITH sel AS (SELECT s.id, s.monitor_id, s.agent_id, COALESCE(m.last_ts, 0) AS cur, "               \
  "MAX(?5, MIN(?6, (MIN(COALESCE(m.last_ts, 0), COALESCE(h.last_ts, 0)) / 3600) * 3600)) AS hi "      \
  "FROM series s "                                                                                    \
  "LEFT JOIN rollup_state m ON m.resolution = '1m' AND m.series_id = s.id "                            \
  "LEFT JOIN rollup_state h ON h.resolution = '1h' AND h.series_id = s.id "                            \
  "WHERE s.kind = ?1 AND " scope " = ?2), "                                                           \
  "parts AS ("                                                                                        \
  "SELECT sel.id AS id, r.cnt AS rounds, r.total AS ok FROM sel JOIN rollup_1h r ON r.series_id = sel.id " \
  "WHERE r.ts >= ?5 AND r.ts < sel.hi "                                                               \
  "UNION ALL "                                                                                        \
  "SELECT sel.id, r.cnt, r.total FROM sel JOIN rollup_1m r ON r.series_id = sel.id "                  \
  "WHERE r.ts >= ?3 AND r.ts < MIN(?4, ?5, sel.cur) "                                                 \
  "UNION ALL "                                                                                        \
  "SELECT sel.id, r.cnt, r.total FROM sel JOIN rollup_1m r ON r.series_id = sel.id "                  \
  "WHERE r.ts >= MAX(?3, sel.hi) AND r.ts < MIN(?4, sel.cur) "                                        \
  "UNION ALL "                                                                                        \
  "SELECT sel.id, 1, x.value FROM sel JOIN samples x ON x.series_id = sel.id "                        \
  "WHERE x.ts >= MAX(?3, sel.cur) AND x.ts < ?4), "                                                   \
  "per AS (SELECT id, SUM(rounds) AS rounds, SUM(ok) AS ok FROM parts GROUP BY id) "                  \
  "SELECT sel.monitor_id, sel.agent_id, SUM(per.rounds), SUM(per.ok) FROM per JOIN sel ON sel.id = per.id " \
  "GROUP BY sel.monitor_id, sel.agent_id ORDER BY sel.monitor_id, sel.agent_id"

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
  const int64_t hour = kRollupTiers[1].width;
  Result<store::Rows> rows =
      db_->Read().Query(ctx, bySite ? kAvailabilityBySite : kAvailabilityByMonitor,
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
