#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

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
  Result<std::vector<AvailabilityRatio>> rows = RecentAvailabilityByAgent(ctx, q, siteID, now, hours);
  if (!rows) return rows.error();
  // In key order, each map grows at its end.
  SiteAvailability out;
  std::map<std::string, AvailabilityRatio>* agents = nullptr;
  AvailabilityRatio* total = nullptr;
  for (AvailabilityRatio& r : *rows) {
    if (!total || total->MonitorID != r.MonitorID) {
      if (total) *total = total->withRatio();
      total = &out.byMonitor.emplace_hint(out.byMonitor.end(), r.MonitorID, AvailabilityRatio{.MonitorID = r.MonitorID})
                   ->second;
      agents = &out.byAgent.emplace_hint(out.byAgent.end(), r.MonitorID, std::map<std::string, AvailabilityRatio>())
                    ->second;
    }
    total->Rounds += r.Rounds;
    total->OKRounds += r.OKRounds;
    std::string agent = r.AgentID;
    agents->emplace_hint(agents->end(), std::move(agent), std::move(r));
  }
  if (total) *total = total->withRatio();
  return out;
}

Result<std::vector<AvailabilityRatio>> Store::RecentAvailabilityByAgent(const Context& ctx, store::Querier& q,
                                                                         std::string_view siteID, int64_t now,
                                                                         int hours) {
  const int64_t hour = kRollupTiers[1].width;
  const int64_t span = static_cast<int64_t>(hours) * hour;
  // The totals describe raw samples only: a round older than the raw horizon was folded into the
  // rollups instead, and retention takes the samples (and with them the totals) of older hours.
  const RetentionConfig rc = retentionCfg();
  if (rc.RawSeconds > 0 && rawHorizon(rc, now) > now - span) {
    Result<std::vector<AvailabilityRatio>> rows = availability(ctx, q, true, siteID, now - span, now);
    if (!rows) return rows.error();
    for (AvailabilityRatio& r : *rows) r = r.withRatio();
    return rows;
  }

  const int64_t end = alignDown(now, hour) + hour, first = end - span;
  // The whole blocks of the window, and the hours at either edge: each edge read by its hours,
  // or by its block less the block's hours outside the window where that is fewer rows. The
  // block of the current hour is the usual case: its hours after the window lie ahead of the
  // clock and hold no rounds unless an agent's clock runs ahead.
  struct range {
    int64_t from = 0, to = 0;
  };
  range lead, blockSpan, trail, leadOut, trailOut;
  const int64_t perBlock = kRoundBlock / hour;
  int64_t b0 = alignUp(first, kRoundBlock), b1 = alignDown(end, kRoundBlock);
  if (b0 >= b1) {
    lead = {first, end};
  } else {
    blockSpan = {b0, b1};
    const int64_t before = (b0 - first) / hour, after = (end - b1) / hour;
    if (1 + (perBlock - before) < before) {
      blockSpan.from = b0 - kRoundBlock;
      leadOut = {b0 - kRoundBlock, first};
    } else {
      lead = {first, b0};
    }
    if (after > 1) {
      blockSpan.to = b1 + kRoundBlock;
      trailOut = {end, b1 + kRoundBlock};
    } else {
      trail = {b1, end};
    }
  }
  // Per monitor and agent over its series (one per configuration generation), with the passed
  // rounds summed before they are rounded, as the rollup-based rule does. The series are read
  // first and put in (monitor, agent) order, which numbers the pairs without a map of names, so
  // that each of the many total rows costs one lookup by series id.
  struct seriesRow {
    int64_t id = 0;
    std::string monitor, agent;
  };
  struct pairSums {
    const std::string* monitor = nullptr;
    const std::string* agent = nullptr;
    int64_t rounds = 0;
    double ok = 0;
  };
  std::vector<seriesRow> series;
  if (Error e = store::ForEachRow(q.Query(ctx, kSiteRoundSeries, {siteID}), [&](store::Rows& r) -> Error {
        seriesRow& x = series.emplace_back();
        return r.Scan(x.id, x.monitor, x.agent);
      }))
    return e;
  std::vector<AvailabilityRatio> out;
  if (series.empty()) return out;
  std::sort(series.begin(), series.end(), [](const seriesRow& a, const seriesRow& b) {
    return std::tie(a.monitor, a.agent) < std::tie(b.monitor, b.agent);
  });
  std::vector<pairSums> pairs;
  // Series id -> pair, by id. The total rows of each hour or block come in series order too, so
  // a row's series is most often the one after the last row's.
  std::vector<std::pair<int64_t, uint32_t>> seriesPair;
  seriesPair.reserve(series.size());
  for (const seriesRow& x : series) {
    if (pairs.empty() || *pairs.back().monitor != x.monitor || *pairs.back().agent != x.agent)
      pairs.push_back(pairSums{.monitor = &x.monitor, .agent = &x.agent});
    seriesPair.emplace_back(x.id, static_cast<uint32_t>(pairs.size() - 1));
  }
  std::sort(seriesPair.begin(), seriesPair.end());
  size_t next = 0;
  auto pairOf = [&](int64_t id) -> pairSums* {
    if (next >= seriesPair.size() || seriesPair[next].first != id) {
      auto it = std::lower_bound(seriesPair.begin(), seriesPair.end(), std::pair<int64_t, uint32_t>(id, 0));
      if (it == seriesPair.end() || it->first != id) return nullptr;
      next = static_cast<size_t>(it - seriesPair.begin());
    }
    return &pairs[seriesPair[next++].second];
  };
  if (Error e = store::ForEachRow(q.Query(ctx, kRecentRoundTotals,
                                          {siteID, lead.from, lead.to, blockSpan.from, blockSpan.to, trail.from,
                                           trail.to, leadOut.from, leadOut.to, trailOut.from, trailOut.to}),
                                  [&](store::Rows& r) -> Error {
                                    int64_t id = 0, rounds = 0;
                                    double ok = 0;
                                    if (Error se = r.Scan(id, rounds, ok)) return se;
                                    pairSums* s = pairOf(id);
                                    if (!s) return Error();
                                    s->rounds += rounds;
                                    s->ok += ok;
                                    return Error();
                                  }))
    return e;
  // Pairs without rounds in the window are left out, as the rule over the rollups leaves them
  // out.
  for (const pairSums& s : pairs) {
    if (s.rounds <= 0) continue;
    AvailabilityRatio r{.MonitorID = *s.monitor, .AgentID = *s.agent, .Rounds = s.rounds, .OKRounds = roundedOK(s.ok)};
    out.push_back(r.withRatio());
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
