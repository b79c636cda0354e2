// The read-only views that prepare a cleanup: the preview of a selection and the inventory of a
// site's stored series.
#include <unordered_map>
#include <unordered_set>

#include "server-core/cleanup/service.h"
#include "server-core/site/site.h"

namespace quorvin::servercore::cleanup {

namespace {

// One series key with all of its generations folded together.
struct logical {
  // The layer and unit kept are those of the first generation seen for the key.
  std::string agent, monitor, kind, target, layer, unit;
  // gens counts every generation, data-less ones included; earliest and latest span the
  // generations that have data, and est adds up their estimates.
  int64_t gens = 0, earliest = 0, latest = 0, est = 0;
};

// The 0x1f separator keeps ("ab","c") apart from ("a","bc") as long as no part contains that byte.
// The reserve makes room for the four parts plus the three separators, and a two-part call still
// appends two trailing separators.
std::string joinKey(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string k;
  k.reserve(a.size() + b.size() + c.size() + d.size() + 3);
  k.append(a).push_back('\x1f');
  k.append(b).push_back('\x1f');
  k.append(c).push_back('\x1f');
  k.append(d);
  return k;
}

}  // namespace

// The site check comes first, then the range, then resolution; resolution turns an empty or
// unknown selection into a ValidationError before anything is counted.
Result<PreviewResponse> Service::Preview(const Context& ctx, std::string_view siteID, const Selection& sel) {
  if (Error e = site::Require(ctx, db_->Read(), siteID)) return e;
  if (Error e = validateRange(sel.FromTS, sel.ToTS)) return e;
  Result<NameSets> names = nameSets(ctx, siteID);
  if (!names) return names.error();
  Result<std::vector<resolved>> items = resolveItems(ctx, siteID, *names, sel.Mode, sel.Items);
  if (!items) return items.error();

  PreviewResponse out;
  out.Items.reserve(items->size());
  for (const resolved& r : *items) {
    metrics::RangeCounts rc;
    // Counting covers every id of the item, so all of a key's generations add into one preview
    // row.
    if (Error e = store_->CountRange(ctx, r.ids, sel.FromTS, sel.ToTS, rc)) return e;
    PreviewItem p;
    p.AgentID = r.key.AgentID;
    p.MonitorID = r.key.MonitorID;
    p.Kind = r.key.Kind;
    p.Target = r.key.Target;
    p.Label = r.label;
    p.Status = r.status;
    p.Series = static_cast<int64_t>(r.ids.size());
    p.Samples = rc.Samples;
    p.Rollup1m = rc.Rollup1m;
    p.Rollup1h = rc.Rollup1h;
    p.Rollup1d = rc.Rollup1d;
    // As in CreateJob, a time range does not lift the protection.
    if (isProtected(r.status) && !sel.AllowLive) {
      p.Blocked = true;
      p.BlockedReason = kLiveProtected;
    } else {
      out.Totals.Series += p.Series;
      out.Totals.Samples += p.Samples;
      out.Totals.Rollups += rc.Rollups();
    }
    out.Items.push_back(std::move(p));
  }
  // The kinds a cleanup never removes go out with every preview, in their fixed order.
  out.NotCascaded.assign(std::begin(kNotCascaded), std::end(kNotCascaded));
  return out;
}

Result<cleanup::Inventory> Service::Inventory(const Context& ctx, std::string_view siteID) {
  if (Error e = site::Require(ctx, db_->Read(), siteID)) return e;
  // The inventory entries come one per stored generation, in the store's order. First-seen order
  // carries through to series, agents and groups below.
  Result<std::vector<metrics::InventoryEntry>> entries = store_->CleanupInventory(ctx, siteID);
  if (!entries) return entries.error();
  Result<NameSets> names = nameSets(ctx, siteID);
  if (!names) return names.error();

  std::vector<logical> series;
  std::unordered_map<std::string, size_t> seen;
  for (const metrics::InventoryEntry& e : *entries) {
    // try_emplace records the next index only for a new key, so later generations fold into the
    // logical entry created first.
    auto [it, fresh] = seen.try_emplace(joinKey(e.AgentID, e.MonitorID, e.Kind, e.Target), series.size());
    if (fresh) series.push_back(logical{e.AgentID, e.MonitorID, e.Kind, e.Target, e.Layer, e.Unit});
    logical& l = series[it->second];
    ++l.gens;
    l.est += e.EstSamples;
    // A zero Earliest means the generation has no data and is skipped. A data-less generation thus
    // never pulls the earliest bound down to zero, while it still counts in gens.
    if (e.Earliest != 0 && (l.earliest == 0 || e.Earliest < l.earliest)) l.earliest = e.Earliest;
    if (e.Latest > l.latest) l.latest = e.Latest;
  }

  cleanup::Inventory out;
  std::unordered_map<std::string, size_t> agentAt;
  std::unordered_map<std::string, size_t> groupAt;  // agent and monitor joined, to the group's index
  std::unordered_set<std::string> orphanMonitors;
  for (const logical& l : series) {
    ItemKey key{l.agent, l.monitor, l.kind, l.target};
    // Status is judged per series, but a group stores only the status of the first series that
    // opened it.
    const std::string_view status = statusOf(*names, key);

    auto [a, newAgent] = agentAt.try_emplace(l.agent, out.Agents.size());
    if (newAgent) {
      InventoryAgent agent;
      agent.AgentID = l.agent;
      // An agent missing from the name sets is marked absent and keeps an empty name.
      auto n = names->agents.find(l.agent);
      agent.AgentPresent = n != names->agents.end();
      if (agent.AgentPresent) agent.AgentName = n->second;
      out.Agents.push_back(std::move(agent));
    }
    InventoryAgent& agent = out.Agents[a->second];
    // Groups are keyed by agent and monitor together, so one monitor id under two agents makes two
    // groups.
    auto [g, newGroup] = groupAt.try_emplace(joinKey(l.agent, l.monitor), agent.Groups.size());
    if (newGroup) {
      InventoryGroup group;
      group.MonitorID = l.monitor;
      // A series with no monitor forms an unnamed group, even when the name sets hold an empty-id
      // entry.
      if (auto m = names->monitors.find(l.monitor); !l.monitor.empty() && m != names->monitors.end())
        group.MonitorName = m->second;
      group.Status = std::string(status);
      agent.Groups.push_back(std::move(group));
    }
    agent.Groups[g->second].Series.push_back(
        InventorySeries{l.kind, l.target, l.layer, l.unit, l.gens, l.earliest, l.latest, l.est});

    // Only series judged deleted count as orphans; their distinct non-empty monitor ids are
    // collected apart.
    if (status == kStatusDeleted) {
      ++out.Orphans.Series;
      out.Orphans.EstSamples += l.est;
      if (!l.monitor.empty()) orphanMonitors.insert(l.monitor);
    }
  }
  // Three deleted series, two of one monitor and one with no monitor, give a monitor count of 1.
  out.Orphans.Monitors = static_cast<int64_t>(orphanMonitors.size());
  return out;
}

}  // namespace quorvin::servercore::cleanup
