/*
 * Builds the per-site agent status view. SiteAgentStatuses takes the time from the clock and the
 * stale-seconds setting. It then runs seven reads through one reader querier: agent rows, group
 * memberships, firing fault counts, active issue counts, firing connectivity alerts, recent
 * probe-overload reports and the latest status change. Each read except the agent rows returns a
 * map keyed by agent id, which is merged into the matching row. Status is then derived, and, when
 * a metrics source is set, resources come from the agent's latest snapshot. The first failing read
 * returns its error and no rows.
 */
#include "server-core/agentstatus/service_internal.h"

#include <map>
#include <utility>

#include "base/text/text.h"
#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::agentstatus {

namespace {

// 900 s, so only overload events from the last 15 minutes are read.
constexpr base::time::Duration kOverloadWindow = base::time::Second * 900;

// Runs a grouped "agent id, count" query for the site.
Result<std::map<std::string, int64_t>> countByAgent(const Context& ctx, store::Querier& q,
                                                    std::string_view sql,
                                                    std::string_view site_id) {
  // GROUP BY gives each agent one row; a repeat would overwrite.
  std::map<std::string, int64_t> out;
  Error err = store::ForEachRow(q.Query(ctx, sql, {site_id}), [&](store::Rows& r) -> Error {
    std::string agent;
    int64_t n = 0;
    if (Error e = r.Scan(agent, n)) return e;
    out[agent] = n;
    return Error();
  });
  if (err) return err;
  return out;
}

// Orders by created_at and then rowid, so agents created at the same moment keep insertion order.
// Nullable text becomes empty, and the integer mute flag becomes a bool.
Result<std::vector<AgentStatusRow>> loadAgents(const Context& ctx, store::Querier& q,
                                               std::string_view site_id) {
  return store::CollectRows<AgentStatusRow>(
      q.Query(ctx,
              "SELECT id, COALESCE(display_name, ''), COALESCE(hostname, ''), "
              "COALESCE(platform, ''), COALESCE(agent_version, ''), status, "
              "COALESCE(policy_source, ''), last_seen_at, first_connected_at, "
              "COALESCE(last_disconnect_kind, ''), connectivity_alerts_muted, created_at "
              "FROM agents WHERE site_id = ? AND revoked = 0 ORDER BY created_at, rowid",
              {site_id}),
      [](store::Rows& r, AgentStatusRow& a) {
        int64_t muted = 0;
        if (Error e = r.Scan(a.ID, a.DisplayName, a.Hostname, a.Platform, a.AgentVersion,
                             a.Presence, a.PolicySource, a.LastSeenAt, a.FirstConnectedAt,
                             a.LastDisconnectKind, muted, a.CreatedAt))
          return e;
        a.ConnectivityAlertsMuted = muted != 0;
        return Error();
      });
}

// Only this site's groups, per agent in group name then id order; agents in no group have no
// entry.
Result<std::map<std::string, std::vector<GroupRef>>> loadGroups(const Context& ctx,
                                                                store::Querier& q,
                                                                std::string_view site_id) {
  std::map<std::string, std::vector<GroupRef>> out;
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT m.agent_id, g.id, COALESCE(g.name, '') FROM agent_group_members m "
              "JOIN agent_groups g ON g.id = m.group_id WHERE g.site_id = ? "
              "ORDER BY g.name, g.id",
              {site_id}),
      [&](store::Rows& r) -> Error {
        std::string agent;
        GroupRef g;
        if (Error e = r.Scan(agent, g.ID, g.Name)) return e;
        out[agent].push_back(std::move(g));
        return Error();
      });
  if (err) return err;
  return out;
}

// Later rows overwrite earlier ones, so an agent with several firing connectivity signals keeps
// the one with the latest confirmed_at. OpenedAt comes from confirmed_at and OfflineSince from
// observed_at.
Result<std::map<std::string, ConnAlertRef>> loadConnAlerts(const Context& ctx, store::Querier& q,
                                                           std::string_view site_id) {
  std::map<std::string, ConnAlertRef> out;
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT agent_id, id, COALESCE(reason_detail, ''), confirmed_at, observed_at "
              "FROM fault_signals WHERE site_id = ? AND state = 'firing' AND "
              "detector_key = 'agent_connectivity' ORDER BY confirmed_at, id",
              {site_id}),
      [&](store::Rows& r) -> Error {
        std::string agent;
        ConnAlertRef a;
        if (Error e = r.Scan(agent, a.ID, a.Reason, a.OpenedAt, a.OfflineSince)) return e;
        out[agent] = std::move(a);
        return Error();
      });
  if (err) return err;
  return out;
}

Result<std::map<std::string, ProbeOverloadRef>> loadProbeOverloads(const Context& ctx,
                                                                   store::Querier& q,
                                                                   std::string_view site_id,
                                                                   Time now) {
  std::map<std::string, ProbeOverloadRef> out;
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT agent_id, ts, COALESCE(attrs, '') FROM events WHERE site_id = ? AND "
              "ts >= ? AND type = 'probe.overload' ORDER BY ts",
              {site_id, now.Add(-kOverloadWindow)}),
      [&](store::Rows& r) -> Error {
        std::string agent, text;
        Time ts;
        if (Error e = r.Scan(agent, ts, text)) return e;
        std::map<std::string, std::string> attrs;
        // Attributes that fail to decode skip the row; empty attributes decode to nothing, and the
        // row is then skipped by the count check below.
        if (!text.empty() && base::json::Unmarshal(text, attrs)) return Error();
        ProbeOverloadRef o;
        o.Skipped = atoiOr(attrs, "abandoned");
        // A missing, unparsable or non-positive "abandoned" count skips the report.
        if (o.Skipped <= 0) return Error();
        o.WindowS = atoiOr(attrs, "window_s");
        o.Limit = atoiOr(attrs, "limit");
        // A timestamp ahead of now is clamped: ts = now+5 s gives now.
        o.ReportedAt = ts.After(now) ? now : ts;
        out[agent] = o;  // the newest qualifying report wins
        return Error();
      });
  if (err) return err;
  return out;
}

// Latest change per agent of the site; the merge looks up only loaded agents, so other ids are
// ignored.
Result<std::map<std::string, Time>> loadStatusSince(const Context& ctx, store::Querier& q,
                                                    std::string_view site_id) {
  std::map<std::string, Time> out;
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT h.agent_id, MAX(h.changed_at) FROM agent_status_history h "
              "JOIN agents a ON a.id = h.agent_id WHERE a.site_id = ? GROUP BY h.agent_id",
              {site_id}),
      [&](store::Rows& r) -> Error {
        std::string agent;
        Time at;
        if (Error e = r.Scan(agent, at)) return e;
        out[agent] = at;
        return Error();
      });
  if (err) return err;
  return out;
}

// Checks go in rank order: an agent never connected stays never_connected even with firing faults,
// and an offline one stays offline even with issues.
std::string overallStatus(const AgentStatusRow& a) {
  if (!a.FirstConnectedAt) return kStatusNeverConnected;
  if (a.Presence == "offline") return kStatusOffline;
  if (a.FiringFaults > 0 || a.ActiveIssues > 0) return kStatusAbnormal;
  return kStatusOK;
}

}  // namespace

// A missing key or unparsable text gives 0: "12" gives 12, "x12" gives 0.
int64_t atoiOr(const std::map<std::string, std::string>& attrs, std::string_view key) {
  auto it = attrs.find(std::string(key));
  if (it == attrs.end()) return 0;
  Result<int64_t> v = base::text::ParseInt(it->second);
  return v ? *v : 0;
}

// A later point of a kind overwrites an earlier one, so the last in the list wins. A part is stale
// when its time is before cutoff. Memory's time comes only from pct points and load's only from
// 1-minute points; net takes the newer of rx and tx.
Resources buildResources(const std::vector<metrics::Point>& points, Time cutoff) {
  struct DiskAgg {
    std::optional<double> pct, used, total;
    Time ts;
  };
  auto newest = [](Time& have, Time t) {
    if (t.After(have)) have = t;
  };
  auto stale = [&](Time t) { return t.Before(cutoff); };

  Resources res;
  std::optional<double> mem_pct, mem_used, mem_total, load1, load5, load15, rx, tx;
  Time mem_ts, load_ts, net_ts;
  std::map<std::string, DiskAgg> disks;
  for (const metrics::Point& p : points) {
    const std::string& k = p.Kind;
    if (k == "host.cpu.pct") {
      res.CPU = ScalarSample{p.Value, p.Unit, p.TS, stale(p.TS)};
    } else if (k == "host.uptime_s") {
      res.Uptime = ScalarSample{p.Value, p.Unit, p.TS, stale(p.TS)};
    } else if (k == "host.mem.pct") {
      mem_pct = p.Value;
      newest(mem_ts, p.TS);
    } else if (k == "host.mem.used") {
      mem_used = p.Value;
    } else if (k == "host.mem.total") {
      mem_total = p.Value;
    } else if (k == "host.load.1m") {
      load1 = p.Value;
      newest(load_ts, p.TS);
    } else if (k == "host.load.5m") {
      load5 = p.Value;
    } else if (k == "host.load.15m") {
      load15 = p.Value;
    } else if (k == "host.net.rx_bps" || k == "host.net.tx_bps") {
      (k == "host.net.rx_bps" ? rx : tx) = p.Value;
      newest(net_ts, p.TS);
    } else if (k == "host.disk.pct" || k == "host.disk.used" || k == "host.disk.total") {
      DiskAgg& d = disks[p.Target];
      (k == "host.disk.pct" ? d.pct : k == "host.disk.used" ? d.used : d.total) = p.Value;
      newest(d.ts, p.TS);
    }
  }

  // Memory appears only when a percentage was reported; used and total default to 0.
  if (mem_pct)
    res.Memory = MemSample{*mem_pct, mem_used.value_or(0), mem_total.value_or(0), mem_ts,
                           stale(mem_ts)};
  if (rx || tx) res.Net = NetSample{rx.value_or(0), tx.value_or(0), net_ts, stale(net_ts)};
  // Mounts group by point target. With "/" fresh at 80% and "/data" stale at 95%, only "/" counts:
  // Pct 80, Mounts 1. If both are stale, both count: Pct 95 from "/data", Mounts 2, and used and
  // total are summed over both.
  if (!disks.empty()) {
    // Fresh mounts speak for the disk; only when every mount is stale do they all count.
    std::vector<std::pair<const std::string*, const DiskAgg*>> taken;
    for (const auto& [mount, d] : disks)
      if (!stale(d.ts)) taken.emplace_back(&mount, &d);
    if (taken.empty())
      for (const auto& [mount, d] : disks) taken.emplace_back(&mount, &d);
    const std::pair<const std::string*, const DiskAgg*>* top = nullptr;
    DiskSample ds;
    for (const auto& t : taken) {
      ds.Used += t.second->used.value_or(0);
      ds.Total += t.second->total.value_or(0);
      // Strict ">" keeps the first mount in name order on ties; mounts without a percentage never
      // become top.
      if (t.second->pct && (!top || *t.second->pct > *top->second->pct)) top = &t;
    }
    // Without any percentage among the taken mounts, there is no Disk, even if used or total were
    // reported.
    if (top) {
      ds.Pct = *top->second->pct;
      ds.Mount = *top->first;
      ds.Mounts = static_cast<int64_t>(taken.size());
      ds.TS = top->second->ts;
      ds.Stale = stale(ds.TS);
      res.Disk = std::move(ds);
    }
  }
  // Any of the three averages creates Load; the missing ones read 0.
  if (load1 || load5 || load15)
    res.Load = LoadSample{load1.value_or(0), load5.value_or(0), load15.value_or(0), load_ts,
                          stale(load_ts)};
  return res;
}

Result<agentstatus::SiteAgentStatuses> Service::SiteAgentStatuses(const Context& ctx,
                                                                  std::string_view site_id) {
  Time now = base::time::NowFrom(clock_);
  // When no settings service was given, the setting is read from a service built without a
  // database.
  static const settings::Service absent(nullptr);
  int64_t stale_s = (set_ ? *set_ : absent).Int(ctx, settings::kAgentStatusStaleSeconds).first;
  // With stale_s = 120, samples older than now-120 s are flagged stale.
  Time cutoff = now.Add(-(base::time::Second * stale_s));
  store::Querier& q = db_->Read();

  Result<std::vector<AgentStatusRow>> agents = loadAgents(ctx, q, site_id);
  if (!agents) return agents.error();
  auto groups = loadGroups(ctx, q, site_id);
  if (!groups) return groups.error();
  // Counts only firing signals that name a target.
  auto faults = countByAgent(ctx, q,
                             "SELECT agent_id, COUNT(*) FROM fault_signals WHERE site_id = ? AND "
                             "state = 'firing' AND target_id <> '' GROUP BY agent_id",
                             site_id);
  if (!faults) return faults.error();
  auto issues = countByAgent(ctx, q,
                             "SELECT agent_id, COUNT(*) FROM operational_issues WHERE "
                             "site_id = ? AND state = 'active' GROUP BY agent_id",
                             site_id);
  if (!issues) return issues.error();
  auto alerts = loadConnAlerts(ctx, q, site_id);
  if (!alerts) return alerts.error();
  auto overloads = loadProbeOverloads(ctx, q, site_id, now);
  if (!overloads) return overloads.error();
  auto since = loadStatusSince(ctx, q, site_id);
  if (!since) return since.error();

  // Agents absent from a map keep their zero or empty defaults; groups are moved out because each
  // agent id occurs once.
  for (AgentStatusRow& a : *agents) {
    if (auto it = groups->find(a.ID); it != groups->end()) a.Groups = std::move(it->second);
    if (auto it = faults->find(a.ID); it != faults->end()) a.FiringFaults = it->second;
    if (auto it = issues->find(a.ID); it != issues->end()) a.ActiveIssues = it->second;
    if (auto it = alerts->find(a.ID); it != alerts->end()) a.ConnectivityAlert = it->second;
    if (auto it = overloads->find(a.ID); it != overloads->end()) a.ProbeOverload = it->second;
    auto it = since->find(a.ID);
    // Without any history row, creation time stands in.
    a.StatusSince = it != since->end() ? it->second : a.CreatedAt;
    // Runs after FiringFaults and ActiveIssues are set, because overallStatus reads them.
    a.Status = overallStatus(a);
    if (metrics_) {
      // Since 0 asks for every current series; one call per agent, and a failure drops the whole
      // view.
      Result<std::vector<metrics::Point>> points = metrics_->LatestSnapshot(ctx, a.ID, 0);
      if (!points) return points.error();
      a.Resources = buildResources(*points, cutoff);
    }
  }
  return agentstatus::SiteAgentStatuses{
      .GeneratedAt = now, .SiteID = std::string(site_id), .Agents = std::move(*agents)};
}

}  // namespace quorvin::servercore::agentstatus
