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
  std::vector<metrics::AvailabilityRatio> avail;  // by monitor, then agent
  // Per target: its availability over all agents when it had rounds, its records per agent (a
  // range of avail), and whether any fluctuation row names it.
  std::vector<std::optional<double>> targetRatio;
  std::vector<std::pair<uint32_t, uint32_t>> agentRatios;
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
  // Monitors made alike carry the same parameters, and rows come in the order they were made:
  // a row whose kind and parameters are those of the row before takes its timing unparsed.
  std::string lastKind, lastParams;
  size_t last = SIZE_MAX;  // that row's place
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
        if (last != SIZE_MAX && t.kind == lastKind && params == lastParams) {
          const targetRow& before = f.targets[last];
          t.interval = before.interval;
          t.cycleDeadline = before.cycleDeadline;
          t.pingCount = before.pingCount;
          last = f.targets.size() - 1;
          return Error();
        }
        // Undecodable parameters keep what was decoded; the kind's defaults fill the rest. The
        // configured ping count is that of parameters that decode (the rule of
        // fault::ConfiguredPingCount, without decoding them twice).
        protocol::config::ProbeParams p;
        bool decoded = params.empty() || !base::json::Unmarshal(params, p);
        setTiming(t, p);
        t.pingCount = (t.kind == protocol::config::kKindICMP || t.kind == protocol::config::kKindGateway) && decoded
                          ? protocol::config::PingCount(p)
                          : 0;
        lastKind = t.kind;
        lastParams.swap(params);
        last = f.targets.size() - 1;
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
void keepSample(Facts& f, uint32_t t, uint32_t a, std::string_view kind, std::string_view unit, int64_t ts,
                double value) {
  uint32_t* at = nullptr;
  if (kind == fault::SuccessMetricKind(f.targets[t].kind)) {
    at = &f.slot(t, a).primary;
  } else if (kind == kSentMetric) {
    at = &f.slot(t, a).sent;
  } else {
    return;
  }
  // The name is kept as the view's own constant, which outlives every row.
  auto known = std::find(std::begin(kViewMetrics), std::end(kViewMetrics), kind);
  if (known == std::end(kViewMetrics)) return;
  *at = static_cast<uint32_t>(f.samples.size());
  f.samples.push_back(sampleVal{*known, std::string(unit), ts, value});
}

// The newest sample of each current-generation series of the view's metrics.
Error loadLatestSamples(const Context& ctx, store::Querier& q, std::string_view site_id,
                        Facts& f) {
  std::string monitor, agent, kind, unit;
  return store::ForEachRow(
      q.Query(ctx, detail::kLatestSamplesSQL,
              {site_id, kViewMetrics[0], kViewMetrics[1], kViewMetrics[2], kViewMetrics[3],
               kViewMetrics[4], kViewMetrics[5]}),
      [&](store::Rows& r) -> Error {
        int64_t ts = 0;
        double value = 0;
        if (Error e = r.Scan(monitor, agent, kind, unit, ts, value)) return e;
        uint32_t t = indexOf(f.targetIx, monitor), a = t == kNone ? kNone : indexOf(f.agentIx, agent);
        if (a != kNone) keepSample(f, t, a, kind, unit, ts, value);
        return Error();
      });
}

// A newest value of the metric store's memory, read before the call's transaction: its agent by
// place among the site's agents and its metric by place among the view's metrics.
struct memSample {
  std::string monitor, unit;
  uint32_t agent = 0;
  uint32_t kind = 0;
  int64_t configSerial = 0, ts = 0;
  double value = 0;
};

struct memLatest {
  std::vector<std::string> agents;  // the site's
  std::vector<memSample> samples;
};

Result<memLatest> readMemory(const Context& ctx, store::DB& db, metrics::Store& m, std::string_view site_id) {
  memLatest out;
  Result<std::vector<std::string>> agents =
      store::CollectRows<std::string>(db.Read().Query(ctx, detail::kSiteAgentsSQL, {site_id}));
  if (!agents) return agents.error();
  out.agents = std::move(*agents);
  uint32_t at = 0;  // the values come agent by agent, in the order asked
  Error err = m.ForEachLatestOfMonitors(ctx, out.agents, kViewMetrics, [&](const metrics::MonitorLatestRef& l) {
    if (at >= out.agents.size() || out.agents[at] != l.AgentID) {
      auto it = std::find(out.agents.begin(), out.agents.end(), l.AgentID);
      if (it == out.agents.end()) return;
      at = static_cast<uint32_t>(it - out.agents.begin());
    }
    auto kind = std::find(std::begin(kViewMetrics), std::end(kViewMetrics), l.Kind);
    if (kind == std::end(kViewMetrics)) return;
    out.samples.push_back(memSample{.monitor = std::string(l.MonitorID),
                                    .unit = std::string(l.Unit),
                                    .agent = at,
                                    .kind = static_cast<uint32_t>(kind - std::begin(kViewMetrics)),
                                    .configSerial = l.ConfigSerial,
                                    .ts = l.TS,
                                    .value = l.Value});
  });
  if (err) return err;
  return out;
}

// The values read from memory, for the series of the site's monitors whose serial is their
// monitor's current one.
void latestFromMemory(const memLatest& m, Facts& f) {
  std::vector<uint32_t> agentAt(m.agents.size());
  for (size_t i = 0; i < m.agents.size(); ++i) agentAt[i] = indexOf(f.agentIx, m.agents[i]);
  for (const memSample& v : m.samples) {
    uint32_t a = agentAt[v.agent], t = a == kNone ? kNone : indexOf(f.targetIx, v.monitor);
    if (t == kNone || f.targets[t].configSerial != v.configSerial) continue;
    keepSample(f, t, a, kViewMetrics[v.kind], v.unit, v.ts, v.value);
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
  for (size_t i = 0; i < f.avail.size();) {
    const std::string& monitor = f.avail[i].MonitorID;
    size_t end = i + 1;
    while (end < f.avail.size() && f.avail[end].MonitorID == monitor) ++end;
    uint32_t t = indexOf(f.targetIx, monitor);
    if (t != kNone) {
      metrics::AvailabilityRatio total;
      for (size_t j = i; j < end; ++j) {
        const metrics::AvailabilityRatio& r = f.avail[j];
        total.Rounds += r.Rounds;
        total.OKRounds += r.OKRounds;
        f.slot(t, f.internAgent(r.AgentID)).ratio = &r;
      }
      if (total.Rounds > 0) f.targetRatio[t] = total.withRatio().Ratio;
      f.agentRatios[t] = {static_cast<uint32_t>(i), static_cast<uint32_t>(end)};
    }
    i = end;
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

  ts.Availability24h = f.targetRatio[ti];

  // Fluctuations of the agents that measured the monitor or are meant to, each once.
  if (f.fluctuated[ti]) {
    std::vector<uint32_t> counted;
    for (uint32_t i = f.agentRatios[ti].first; i < f.agentRatios[ti].second; ++i)
      counted.push_back(indexOf(f.agentIx, f.avail[i].AgentID));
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
  std::optional<memLatest> latest;
  if (metrics_) {
    Result<memLatest> got = readMemory(ctx, *db_, *metrics_, site_id);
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
  // A site's monitors usually have a status, a streak and a sample or two for each pair: room
  // made at once is not grown (and copied) step by step.
  size_t pairs = 0;
  for (const targetRow& t : f.targets)
    if (auto it = f.pairs.find(t.groupID); it != f.pairs.end()) pairs += it->second.size();
  f.status.reserve(pairs);
  f.det.reserve(pairs);
  f.samples.reserve(2 * pairs);
  f.slots.reserve(pairs);
  f.slotIx.reserve(pairs);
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
  f.targetRatio.assign(f.targets.size(), std::nullopt);
  f.agentRatios.assign(f.targets.size(), {0, 0});
  f.fluctuated.assign(f.targets.size(), false);
  if (metrics_) {
    auto avail = metrics_->RecentAvailabilityByAgent(ctx, *tx, site_id, now.UnixSec(), 24);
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
