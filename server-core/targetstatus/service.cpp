// The view's loaders, one query per table whatever the size of the site, and the assembly of
// each monitor from what they loaded, found by the numbers of its monitor and agents.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "protocol/config/config.h"
#include "protocol/config/timing.h"
#include "server-core/fault/records.h"
#include "server-core/fault/rounds.h"
#include "server-core/fault/titles.h"
#include "server-core/store/collect.h"
#include "server-core/targetstatus/derive_internal.h"
#include "server-core/targetstatus/queries_internal.h"
#include "server-core/vocab/vocab.h"

namespace quorvin::servercore::targetstatus {

namespace errors = base::errors;

namespace {

using base::time::Second;

constexpr uint32_t kNone = UINT32_MAX;

// Ids of one call by number: a monitor by its place among the site's targets, an agent in the
// order it was first seen. The keys are views of strings the call keeps until it returns, so a
// row's lookup allocates nothing.
using IdIndex = std::unordered_map<std::string_view, uint32_t>;

uint32_t indexOf(const IdIndex& ix, std::string_view id) {
  auto it = ix.find(id);
  return it == ix.end() ? kNone : it->second;
}

// indexOf that keeps its last answer: rows come in runs of one agent or monitor, and a lookup
// within a run then costs one comparison. The index must not change while it is in use.
class RunLookup {
 public:
  explicit RunLookup(const IdIndex& ix) : ix_(ix) {}
  uint32_t operator()(std::string_view id) {
    if (!has_ || id != last_) {
      last_.assign(id);
      at_ = indexOf(ix_, id);
      has_ = true;
    }
    return at_;
  }

 private:
  const IdIndex& ix_;
  std::string last_;
  uint32_t at_ = kNone;
  bool has_ = false;
};

// What was loaded of one (monitor, agent) pair: positions in the call's row lists, or kNone.
struct pairSlot {
  uint32_t ms = kNone, primary = kNone, sent = kNone, det = kNone, signal = kNone;
  const metrics::AvailabilityRatio* ratio = nullptr;
  int64_t fluct = 0;
};

// Everything one call loaded.
struct Facts {
  std::vector<targetRow> targets;  // indexed (targetIx views their ids) only once all are loaded
  IdIndex targetIx;
  std::unordered_map<std::string, std::vector<applicablePair>> pairs;  // by monitor group
  IdIndex agentIx;
  std::vector<msRow> status;
  std::vector<sampleVal> samples;
  std::vector<detState> det;
  std::vector<firingSignal> signals;
  metrics::SiteAvailability avail;
  // Per target: its availability over all agents and per agent, and whether any fluctuation
  // row names it.
  std::vector<const metrics::AvailabilityRatio*> targetRatio;
  std::vector<const std::map<std::string, metrics::AvailabilityRatio>*> agentRatios;
  std::vector<bool> fluctuated;

  std::unordered_map<uint64_t, uint32_t> slotIx;  // (target << 32 | agent) -> slots
  std::vector<pairSlot> slots;

  static uint64_t key(uint32_t t, uint32_t a) { return static_cast<uint64_t>(t) << 32 | a; }

  pairSlot& slot(uint32_t t, uint32_t a) {
    auto [it, added] = slotIx.try_emplace(key(t, a), static_cast<uint32_t>(slots.size()));
    if (added) slots.emplace_back();
    return slots[it->second];
  }
  // The slot of a monitor and agent named by a row; null when either is not in the view.
  pairSlot* slotOf(std::string_view monitor, std::string_view agent) {
    uint32_t t = indexOf(targetIx, monitor), a = t == kNone ? kNone : indexOf(agentIx, agent);
    return a == kNone ? nullptr : &slot(t, a);
  }
  const pairSlot* findSlot(uint32_t t, uint32_t a) const {
    auto it = slotIx.find(key(t, a));
    return it == slotIx.end() ? nullptr : &slots[it->second];
  }
  uint32_t internAgent(std::string_view id) {
    return agentIx.try_emplace(id, static_cast<uint32_t>(agentIx.size())).first->second;
  }
};

Error loadTargets(const Context& ctx, store::Querier& q, std::string_view site_id, Facts& f) {
  struct group {
    bool isDefault = false;
    std::string name;
  };
  std::unordered_map<std::string, group> groups;
  std::string id, params;
  int64_t is_default = 0;
  auto scanGroup = [&](store::Rows& r) -> Error {
    group g;
    if (Error e = r.Scan(id, is_default, g.name)) return e;
    g.isDefault = is_default == 1;
    groups.insert_or_assign(id, std::move(g));
    return Error();
  };
  if (Error e = store::ForEachRow(q.Query(ctx, detail::kSiteGroupsSQL, {site_id}), scanGroup)) return e;

  const fault::DetectionSettings def = fault::DefaultDetection();
  Error err = store::ForEachRow(
      q.Query(ctx, detail::kTargetsSQL,
              {def.FailRounds, def.RecoverRounds, def.ICMPLossPct, site_id}),
      [&](store::Rows& r) -> Error {
        targetRow& t = f.targets.emplace_back();
        int64_t enabled = 0;
        fault::DetectionSettings d;
        if (Error e = r.Scan(t.id, t.groupID, t.name, t.kind, t.target, enabled, t.configSerial,
                             t.configChangedAt, params, d.FailRounds, d.RecoverRounds,
                             d.ICMPLossPct))
          return e;
        t.enabled = enabled == 1;
        t.storedFailRounds = d.FailRounds;
        d.Profile = "";
        d.SmartEnabled = false;
        d.SmartSensitivity = "";
        d.Revision = 0;
        t.detection = d.Normalize();
        // Undecodable parameters keep what was decoded; the kind's defaults fill the rest. The
        // configured ping count is that of parameters that decode (the rule of
        // fault::ConfiguredPingCount, without decoding them twice).
        protocol::config::ProbeParams p;
        bool decoded = params.empty() || !base::json::Unmarshal(params, p);
        setTiming(t, p);
        t.pingCount = (t.kind == protocol::config::kKindICMP || t.kind == protocol::config::kKindGateway) && decoded
                          ? protocol::config::PingCount(p)
                          : 0;
        return Error();
      });
  if (err) return err;
  // A monitor is shown with its group; one whose group has no row is not shown.
  for (auto it = f.targets.begin(); it != f.targets.end();) {
    auto g = groups.find(it->groupID);
    if (g == groups.end()) {
      if (Error e = store::ForEachRow(q.Query(ctx, detail::kGroupSQL, {it->groupID}), scanGroup)) return e;
      g = groups.find(it->groupID);
      if (g == groups.end()) {
        it = f.targets.erase(it);
        continue;
      }
    }
    it->groupIsDefault = g->second.isDefault;
    it->groupName = g->second.name;
    ++it;
  }
  f.targetIx.reserve(f.targets.size());
  for (const targetRow& t : f.targets)
    f.targetIx.emplace(t.id, static_cast<uint32_t>(f.targetIx.size()));
  return Error();
}

// The agents in scope of each monitor group of the site: every active agent of the site for a
// group of all agents, else the members of the agent groups linked to it. A monitor's pairs are
// its group's; resolving scope per group rather than per monitor keeps the query as small as the
// number of groups and agents, however many monitors share them.
Error loadApplicablePairs(const Context& ctx, store::Querier& q, std::string_view site_id,
                          Facts& f) {
  std::string group;
  Error err = store::ForEachRow(
      q.Query(ctx, detail::kApplicablePairsSQL, {site_id}),
      [&](store::Rows& r) -> Error {
        applicablePair p;
        int64_t online = 0;
        if (Error e = r.Scan(group, p.agentID, p.agentName, online)) return e;
        p.online = online == 1;
        f.pairs[group].push_back(std::move(p));
        return Error();
      });
  if (err) return err;
  // Agent rows are shown by name, then id.
  for (auto& [g, pairs] : f.pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const applicablePair& a, const applicablePair& b) {
      return std::tie(a.agentName, a.agentID) < std::tie(b.agentName, b.agentID);
    });
    for (applicablePair& p : pairs) p.index = f.internAgent(p.agentID);
  }
  return Error();
}

// The rows below are kept only for pairs the view shows: a monitor of the site and an agent
// meant to run one of its monitors.

Error loadMonitorStatus(const Context& ctx, store::Querier& q, std::string_view site_id,
                        Facts& f) {
  std::string monitor, agent;
  std::optional<std::string> missing;
  msRow m;
  RunLookup agentOf(f.agentIx);  // the rows come by agent
  return store::ForEachRow(
      q.Query(ctx, detail::kMonitorStatusSQL, {site_id}),
      [&](store::Rows& r) -> Error {
        if (Error e = r.Scan(monitor, agent, m.status, m.source, m.targetConfigSerial,
                             m.assignedAt, missing, m.matchedSelector, m.reason, m.effInterval,
                             m.cycleDeadline, m.uploadInterval))
          return e;
        uint32_t a = agentOf(agent), t = a == kNone ? kNone : indexOf(f.targetIx, monitor);
        if (t == kNone) return Error();
        pairSlot* s = &f.slot(t, a);
        m.missing.clear();
        if (missing && !missing->empty() && *missing != "[]" &&
            base::json::Unmarshal(*missing, m.missing))
          m.missing.clear();
        s->ms = static_cast<uint32_t>(f.status.size());
        f.status.push_back(m);
        return Error();
      });
}

// The metrics the view reads: each kind's primary metric and the ICMP sent count.
constexpr std::string_view kSentMetric = "probe.icmp.sent";
constexpr std::string_view kViewMetrics[] = {"probe.icmp.loss_pct", kSentMetric, "probe.dns.ok",
                                             "probe.nat.ok", "probe.tcp.ok", "probe.http.ok"};

// Keeps a newest sample of a pair if it is of the monitor's primary metric or the sent count; of
// two samples of one metric the later given wins.
void keepSample(Facts& f, uint32_t t, uint32_t a, sampleVal&& v) {
  uint32_t* at = nullptr;
  if (v.kind == fault::SuccessMetricKind(f.targets[t].kind)) {
    at = &f.slot(t, a).primary;
  } else if (v.kind == kSentMetric) {
    at = &f.slot(t, a).sent;
  } else {
    return;
  }
  *at = static_cast<uint32_t>(f.samples.size());
  f.samples.push_back(std::move(v));
}

// The newest sample of each current-generation series of the view's metrics.
Error loadLatestSamples(const Context& ctx, store::Querier& q, std::string_view site_id,
                        Facts& f) {
  std::string monitor, agent;
  return store::ForEachRow(
      q.Query(ctx, detail::kLatestSamplesSQL,
              {site_id, kViewMetrics[0], kViewMetrics[1], kViewMetrics[2], kViewMetrics[3],
               kViewMetrics[4], kViewMetrics[5]}),
      [&](store::Rows& r) -> Error {
        sampleVal v;
        if (Error e = r.Scan(monitor, agent, v.kind, v.unit, v.ts, v.value)) return e;
        uint32_t t = indexOf(f.targetIx, monitor), a = t == kNone ? kNone : indexOf(f.agentIx, agent);
        if (a != kNone) keepSample(f, t, a, std::move(v));
        return Error();
      });
}

// The same from the metric store's latest values, which it keeps in memory: the series of the
// site's monitors whose serial is their monitor's current one.
void latestFromMemory(std::vector<metrics::MonitorLatest>& latest, Facts& f) {
  RunLookup agentOf(f.agentIx);  // the values come by agent
  for (metrics::MonitorLatest& l : latest) {
    uint32_t a = agentOf(l.AgentID), t = a == kNone ? kNone : indexOf(f.targetIx, l.MonitorID);
    if (t == kNone || f.targets[t].configSerial != l.ConfigSerial) continue;
    keepSample(f, t, a, sampleVal{std::move(l.Kind), std::move(l.Unit), l.TS, l.Value});
  }
}

Error loadDetectorState(const Context& ctx, store::Querier& q, std::string_view site_id,
                        Facts& f) {
  std::string target, agent;
  RunLookup targetOf(f.targetIx);  // the rows come by monitor
  return store::ForEachRow(
      q.Query(ctx, detail::kDetectorStateSQL, {site_id}),
      [&](store::Rows& r) -> Error {
        detState d;
        if (Error e = r.Scan(target, agent, d.failRounds, d.firstFailTS, d.updatedAt)) return e;
        uint32_t t = targetOf(target), a = t == kNone ? kNone : indexOf(f.agentIx, agent);
        if (a == kNone) return Error();
        d.needRounds = f.targets[t].storedFailRounds;
        f.slot(t, a).det = static_cast<uint32_t>(f.det.size());
        f.det.push_back(d);
        return Error();
      });
}

// The most severe firing signal of each pair; among equals the earliest confirmed, then the
// lowest id.
Error loadFiringSignals(const Context& ctx, store::Querier& q, std::string_view site_id,
                        Facts& f) {
  fault::Signal sig;
  return store::ForEachRow(
      q.Query(ctx, detail::kFiringSignalsSQL, {site_id}),
      [&](store::Rows& r) -> Error {
        firingSignal s;
        if (Error e = r.Scan(sig.TargetID, sig.AgentID, s.signalID, s.incidentID, s.severity,
                             s.observedAt, s.confirmedAt, s.attribution, s.attrEv,
                             sig.TargetName, sig.TargetAddr, sig.Port, sig.ProbeKind,
                             sig.DetectorKey, sig.AgentName))
          return e;
        pairSlot* slot = f.slotOf(sig.TargetID, sig.AgentID);
        if (!slot || slot->signal != kNone) return Error();
        s.title = fault::SignalTitleLang("zh", sig);
        slot->signal = static_cast<uint32_t>(f.signals.size());
        f.signals.push_back(std::move(s));
        return Error();
      });
}

// Hangs the availability figures on the targets and pairs. An agent that measured a monitor but
// is no longer meant to run it still counts towards the monitor's fluctuations, so it gets a
// number too.
void indexAvailability(Facts& f) {
  for (const auto& [monitor, ratio] : f.avail.byMonitor) {
    uint32_t t = indexOf(f.targetIx, monitor);
    if (t != kNone) f.targetRatio[t] = &ratio;
  }
  for (const auto& [monitor, agents] : f.avail.byAgent) {
    uint32_t t = indexOf(f.targetIx, monitor);
    if (t == kNone) continue;
    f.agentRatios[t] = &agents;
    for (const auto& [agent, ratio] : agents) f.slot(t, f.internAgent(agent)).ratio = &ratio;
  }
}

Error loadFluctuationCounts(const Context& ctx, store::Querier& q, std::string_view site_id,
                            Time from, Time to, Facts& f) {
  std::string target, agent;
  return store::ForEachRow(
      q.Query(ctx, detail::kFluctuationCountsSQL, {site_id, from, to}),
      [&](store::Rows& r) -> Error {
        int64_t n = 0;
        if (Error e = r.Scan(target, agent, n)) return e;
        // An agent that neither measured the monitor nor is meant to run it is not counted.
        uint32_t t = indexOf(f.targetIx, target), a = t == kNone ? kNone : indexOf(f.agentIx, agent);
        if (a == kNone) return Error();
        f.slot(t, a).fluct = n;
        f.fluctuated[t] = true;
        return Error();
      });
}

template <class T>
const T* at(const std::vector<T>& v, uint32_t i) {
  return i == kNone ? nullptr : &v[i];
}

// aggs is scratch space kept from one target to the next. The target's own texts move into its
// status: each target is assembled once, after every lookup by monitor id is done.
TargetStatus assembleTarget(uint32_t ti, Facts& f, Time now, std::vector<agentAgg>& aggs) {
  targetRow& t = f.targets[ti];
  TargetStatus ts;
  ts.Enabled = t.enabled;

  static const std::vector<applicablePair> kNoPairs;
  auto found = f.pairs.find(t.groupID);
  const std::vector<applicablePair>& pairs = found != f.pairs.end() ? found->second : kNoPairs;  // sorted when loaded
  ts.ApplicableAgents = static_cast<int64_t>(pairs.size());

  if (const metrics::AvailabilityRatio* r = f.targetRatio[ti]; r && r->Rounds > 0)
    ts.Availability24h = r->Ratio;

  // Fluctuations of the agents that measured the monitor or are meant to, each once.
  if (f.fluctuated[ti]) {
    std::vector<uint32_t> counted;
    if (const auto* ratios = f.agentRatios[ti])
      for (const auto& [agent, r] : *ratios) counted.push_back(indexOf(f.agentIx, agent));
    for (const applicablePair& p : pairs) counted.push_back(p.index);
    std::sort(counted.begin(), counted.end());
    counted.erase(std::unique(counted.begin(), counted.end()), counted.end());
    for (uint32_t a : counted)
      if (const pairSlot* s = f.findSlot(ti, a)) ts.Fluctuations24h += s->fluct;
  }

  int worst = -1;
  aggs.clear();
  ts.Agents.reserve(pairs.size());
  for (const applicablePair& p : pairs) {
    static const pairSlot kEmpty;
    const pairSlot* s = f.findSlot(ti, p.index);
    if (!s) s = &kEmpty;
    pairFacts pf{.ms = at(f.status, s->ms),
                 .primary = at(f.samples, s->primary),
                 .sent = at(f.samples, s->sent),
                 .det = at(f.det, s->det),
                 .signal = at(f.signals, s->signal)};
    auto [row, agg] = deriveAgent(t, p, pf, now);
    if (s->ratio && s->ratio->Rounds > 0) row.Availability24h = s->ratio->Ratio;
    row.Fluctuations24h = s->fluct;
    if (row.Fault) {
      ts.SignalIDs.push_back(row.Fault->SignalID);
      if (!row.Fault->IncidentID.empty()) ts.IncidentIDs.push_back(row.Fault->IncidentID);
      vocab::SeverityRank rank = vocab::RankSeverity(row.Fault->Severity);
      if (rank.ok) worst = std::max(worst, rank.Rank);
    }
    if (row.LastObservedAt && (!ts.LastObservedAt || row.LastObservedAt->After(*ts.LastObservedAt)))
      ts.LastObservedAt = row.LastObservedAt;
    aggs.push_back(std::move(agg));
    ts.Agents.push_back(std::move(row));
  }

  auto [state, affected] = aggregate(t.enabled, aggs);
  ts.DisplayState = state;
  ts.AffectedAgents = affected;
  for (std::vector<std::string>* ids : {&ts.SignalIDs, &ts.IncidentIDs}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  static const char* const kSeverityNames[] = {vocab::kSeverityInfo, vocab::kSeverityWarn,
                                               vocab::kSeverityError, vocab::kSeverityCritical};
  if (ts.DisplayState == "faulted" && worst >= 0) ts.WorstSeverity = kSeverityNames[worst];
  ts.TargetID = std::move(t.id);
  ts.GroupID = std::move(t.groupID);
  ts.Name = std::move(t.name);
  ts.Kind = std::move(t.kind);
  ts.Target = std::move(t.target);
  return ts;
}

}  // namespace

const Error& ErrSiteNotFound() {
  static const Error e = errors::New("targetstatus: site not found");
  return e;
}

Result<targetstatus::SiteStatuses> Service::SiteStatuses(const Context& ctx,
                                                         std::string_view site_id) {
  Time now = base::time::NowFrom(clock_).UTC();
  // The newest samples come from the metric store's memory. It may read the database to fill
  // it, through the reader pool, so this happens before the transaction holds a reader.
  std::optional<std::vector<metrics::MonitorLatest>> latest;
  if (metrics_) {
    Result<std::vector<std::string>> agents =
        store::CollectRows<std::string>(db_->Read().Query(ctx, detail::kSiteAgentsSQL, {site_id}));
    if (!agents) return agents.error();
    auto got = metrics_->LatestOfMonitors(ctx, *agents, kViewMetrics);
    if (!got) return got.error();
    latest = std::move(*got);
  }
  Result<store::Tx> tx = db_->Read().Begin(ctx);
  if (!tx) return tx.error();
  // One consistent snapshot of configuration, status, samples, streaks and signals; never
  // committed, so it rolls back when dropped.

  int64_t serial = 0;
  Error e = tx->QueryRow(ctx, "SELECT config_serial FROM sites WHERE id = ?", {site_id}).Scan(serial);
  if (errors::Is(e, store::ErrNoRows())) return ErrSiteNotFound();
  if (e) return e;

  Facts f;
  if (Error e = loadTargets(ctx, *tx, site_id, f)) return e;
  if (Error e = loadApplicablePairs(ctx, *tx, site_id, f)) return e;
  if (Error e = loadMonitorStatus(ctx, *tx, site_id, f)) return e;
  if (latest) {
    latestFromMemory(*latest, f);
  } else if (Error e = loadLatestSamples(ctx, *tx, site_id, f)) {
    return e;
  }
  if (Error e = loadDetectorState(ctx, *tx, site_id, f)) return e;
  if (Error e = loadFiringSignals(ctx, *tx, site_id, f)) return e;

  // Through the same transaction: this thread holds a reader already, and waiting for a second
  // one while holding it stalls every reader once enough views run at the same time. The day is
  // read by whole hours from the running hourly totals: the current hour so far and the 23
  // before it.
  Time dayAgo = now.Add(-(base::time::Hour * 24));
  f.targetRatio.assign(f.targets.size(), nullptr);
  f.agentRatios.assign(f.targets.size(), nullptr);
  f.fluctuated.assign(f.targets.size(), false);
  if (metrics_) {
    auto avail = metrics_->RecentAvailability(ctx, *tx, site_id, now.UnixSec(), 24);
    if (!avail) return avail.error();
    f.avail = std::move(*avail);
    indexAvailability(f);
  }
  if (Error e = loadFluctuationCounts(ctx, *tx, site_id, dayAgo, now, f)) return e;

  std::vector<uint32_t> order(f.targets.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return targetBefore(f.targets[a], f.targets[b]); });

  targetstatus::SiteStatuses res{.GeneratedAt = now, .SiteID = std::string(site_id), .Targets = {}};
  res.Targets.reserve(order.size());
  std::vector<agentAgg> aggs;
  // Moves the targets' ids out: the index by monitor id is not used from here on.
  f.targetIx.clear();
  for (uint32_t t : order) res.Targets.push_back(assembleTarget(t, f, now, aggs));
  return res;
}

}  // namespace quorvin::servercore::targetstatus
