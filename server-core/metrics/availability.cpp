#include <cmath>
#include <unordered_map>

#include "server-core/metrics/availability_internal.h"
#include "server-core/metrics/rules.h"
#include "server-core/metrics/store.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::metrics {

using detail::kAvailabilityByMonitor;
using detail::kAvailabilityBySite;
using detail::kRecentRoundTotals;
using detail::kRoundBlock;
using detail::kSiteRoundSeries;

namespace {

int64_t roundedOK(double ok) { return static_cast<int64_t>(std::floor(ok + 0.5)); }

}  // namespace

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
    r.OKRounds = roundedOK(ok);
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

Result<SiteAvailability> Store::RecentAvailability(const Context& ctx, store::Querier& q, std::string_view siteID,
                                                   int64_t now, int hours) {
  const int64_t hour = kRollupTiers[1].width;
  const int64_t span = static_cast<int64_t>(hours) * hour;
  // The totals describe raw samples only: a round older than the raw horizon was folded into the
  // rollups instead, and retention takes the samples (and with them the totals) of older hours.
  const RetentionConfig rc = retentionCfg();
  if (rc.RawSeconds > 0 && rawHorizon(rc, now) > now - span)
    return AvailabilityForSiteWithAgents(ctx, q, siteID, now - span, now);

  const int64_t end = alignDown(now, hour) + hour, first = end - span;
  int64_t blocks = alignUp(first, kRoundBlock), blocksEnd = alignDown(end, kRoundBlock);
  if (blocks >= blocksEnd) blocks = blocksEnd = end;
  struct sums {
    int64_t rounds = 0;
    double ok = 0;
  };
  std::unordered_map<int64_t, sums> bySeries;
  if (Error e = store::ForEachRow(q.Query(ctx, kRecentRoundTotals, {siteID, first, blocks, blocksEnd, end}),
                                  [&](store::Rows& r) -> Error {
                                    int64_t id = 0, rounds = 0;
                                    double ok = 0;
                                    if (Error se = r.Scan(id, rounds, ok)) return se;
                                    sums& s = bySeries[id];
                                    s.rounds += rounds;
                                    s.ok += ok;
                                    return Error();
                                  }))
    return e;
  SiteAvailability out;
  if (bySeries.empty()) return out;
  // Per monitor and agent over its series (one per configuration generation), with the passed
  // rounds summed before they are rounded, as the rollup-based rule does.
  std::map<std::string, std::map<std::string, sums>> byPair;
  if (Error e = store::ForEachRow(q.Query(ctx, kSiteRoundSeries, {siteID}), [&](store::Rows& r) -> Error {
        int64_t id = 0;
        std::string monitor, agent;
        if (Error se = r.Scan(id, monitor, agent)) return se;
        auto it = bySeries.find(id);
        if (it == bySeries.end()) return Error();
        sums& s = byPair[std::move(monitor)][std::move(agent)];
        s.rounds += it->second.rounds;
        s.ok += it->second.ok;
        return Error();
      }))
    return e;
  for (auto& [monitor, agents] : byPair) {
    AvailabilityRatio& total = out.byMonitor[monitor];
    total.MonitorID = monitor;
    std::map<std::string, AvailabilityRatio>& rows = out.byAgent[monitor];
    for (auto& [agent, s] : agents) {
      AvailabilityRatio r{.MonitorID = monitor, .AgentID = agent, .Rounds = s.rounds, .OKRounds = roundedOK(s.ok)};
      total.Rounds += r.Rounds;
      total.OKRounds += r.OKRounds;
      rows.emplace(agent, r.withRatio());
    }
    total = total.withRatio();
  }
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
