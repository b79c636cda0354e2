// The view's loaders, one query per table whatever the size of the site, and the assembly of
// each monitor from the per-pair lookup tables.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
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

template <class V>
using Table = std::unordered_map<std::string, V>;

// The key of a (monitor, agent) pair.
std::string pairKey(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a).push_back('\x1f');
  k.append(b);
  return k;
}

// The same built into buf, which keeps its storage from one lookup to the next.
const std::string& pairKeyIn(std::string& buf, std::string_view a, std::string_view b) {
  buf.clear();
  buf.append(a).push_back('\x1f');
  buf.append(b);
  return buf;
}

template <class V>
const V* find(const Table<V>& t, const std::string& key) {
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

Result<std::vector<targetRow>> loadTargets(const Context& ctx, store::Querier& q,
                                           std::string_view site_id) {
  const fault::DetectionSettings def = fault::DefaultDetection();
  return store::CollectRows<targetRow>(
      q.Query(ctx, detail::kTargetsSQL,
              {def.FailRounds, def.RecoverRounds, def.ICMPLossPct, site_id}),
      [](store::Rows& r, targetRow& t) {
        int64_t enabled = 0, is_default = 0;
        std::string params;
        fault::DetectionSettings d;
        if (Error e = r.Scan(t.id, t.groupID, t.name, t.kind, t.target, enabled, t.configSerial,
                             t.configChangedAt, params, is_default, t.groupName, d.FailRounds,
                             d.RecoverRounds, d.ICMPLossPct))
          return e;
        t.enabled = enabled == 1;
        t.groupIsDefault = is_default == 1;
        d.Profile = "";
        d.SmartEnabled = false;
        d.SmartSensitivity = "";
        d.Revision = 0;
        t.detection = d.Normalize();
        // Undecodable parameters keep what was decoded; the kind's defaults fill the rest. The
        // configured ping count is that of parameters that decode (the rule of
        // fault::ConfiguredPingCount, without decoding them twice).
        bool decoded = params.empty() || !base::json::Unmarshal(params, t.params);
        t.pingCount = (t.kind == protocol::config::kKindICMP || t.kind == protocol::config::kKindGateway) && decoded
                          ? protocol::config::PingCount(t.params)
                          : 0;
        return Error();
      });
}

// The agents in scope of each monitor group of the site: every active agent of the site for a
// group of all agents, else the members of the agent groups linked to it. A monitor's pairs are
// its group's; resolving scope per group rather than per monitor keeps the query as small as the
// number of groups and agents, however many monitors share them.
Result<Table<std::vector<applicablePair>>> loadApplicablePairs(const Context& ctx,
                                                                store::Querier& q,
                                                                std::string_view site_id) {
  Table<std::vector<applicablePair>> out;
  Error err = store::ForEachRow(
      q.Query(ctx, detail::kApplicablePairsSQL, {site_id}),
      [&](store::Rows& r) -> Error {
        std::string group;
        applicablePair p;
        int64_t online = 0;
        if (Error e = r.Scan(group, p.agentID, p.agentName, online)) return e;
        p.online = online == 1;
        out[group].push_back(std::move(p));
        return Error();
      });
  if (err) return err;
  // Agent rows are shown by name, then id.
  for (auto& [group, pairs] : out)
    std::sort(pairs.begin(), pairs.end(), [](const applicablePair& a, const applicablePair& b) {
      return std::tie(a.agentName, a.agentID) < std::tie(b.agentName, b.agentID);
    });
  return out;
}

Result<Table<msRow>> loadMonitorStatus(const Context& ctx, store::Querier& q,
                                       std::string_view site_id) {
  Table<msRow> out;
  Error err = store::ForEachRow(
      q.Query(ctx, detail::kMonitorStatusSQL, {site_id}),
      [&](store::Rows& r) -> Error {
        std::string monitor, agent;
        std::optional<std::string> missing;
        msRow m;
        if (Error e = r.Scan(monitor, agent, m.status, m.source, m.targetConfigSerial,
                             m.assignedAt, missing, m.matchedSelector, m.reason, m.effInterval,
                             m.cycleDeadline, m.uploadInterval))
          return e;
        if (missing && !missing->empty() && base::json::Unmarshal(*missing, m.missing))
          m.missing.clear();
        out[pairKey(monitor, agent)] = std::move(m);
        return Error();
      });
  if (err) return err;
  return out;
}

// The metrics the view reads: each kind's primary metric and the ICMP sent count.
constexpr std::string_view kViewMetrics[] = {"probe.icmp.loss_pct", "probe.icmp.sent", "probe.dns.ok",
                                             "probe.nat.ok", "probe.tcp.ok", "probe.http.ok"};

// The newest sample of each current-generation series of the view's metrics, keyed by monitor,
// agent and metric.
Result<Table<sampleVal>> loadLatestSamples(const Context& ctx, store::Querier& q,
                                           std::string_view site_id) {
  Table<sampleVal> out;
  Error err = store::ForEachRow(
      q.Query(ctx, detail::kLatestSamplesSQL,
              {site_id, kViewMetrics[0], kViewMetrics[1], kViewMetrics[2], kViewMetrics[3],
               kViewMetrics[4], kViewMetrics[5]}),
      [&](store::Rows& r) -> Error {
        std::string monitor, agent;
        sampleVal v;
        if (Error e = r.Scan(monitor, agent, v.kind, v.unit, v.ts, v.value)) return e;
        std::string key = pairKey(pairKey(monitor, agent), v.kind);
        out[std::move(key)] = std::move(v);
        return Error();
      });
  if (err) return err;
  return out;
}

// The same from the metric store's latest values, which it keeps in memory: the series of the
// site's monitors whose serial is their monitor's current one.
Table<sampleVal> latestFromMemory(std::vector<metrics::MonitorLatest>& latest,
                                  const std::vector<targetRow>& targets) {
  std::unordered_map<std::string_view, int64_t> serials;
  serials.reserve(targets.size());
  for (const targetRow& t : targets) serials.emplace(t.id, t.configSerial);
  Table<sampleVal> out;
  out.reserve(latest.size());
  for (metrics::MonitorLatest& l : latest) {
    auto cur = serials.find(l.MonitorID);
    if (cur == serials.end() || cur->second != l.ConfigSerial) continue;
    std::string key = pairKey(pairKey(l.MonitorID, l.AgentID), l.Kind);
    out.insert_or_assign(std::move(key), sampleVal{std::move(l.Kind), std::move(l.Unit), l.TS, l.Value});
  }
  return out;
}

Result<Table<detState>> loadDetectorState(const Context& ctx, store::Querier& q,
                                          std::string_view site_id) {
  Table<detState> out;
  Error err = store::ForEachRow(
      q.Query(ctx, detail::kDetectorStateSQL,
              {fault::DefaultDetection().FailRounds, site_id}),
      [&](store::Rows& r) -> Error {
        std::string target, agent;
        detState d;
        if (Error e = r.Scan(target, agent, d.failRounds, d.firstFailTS, d.updatedAt,
                             d.needRounds))
          return e;
        out[pairKey(target, agent)] = std::move(d);
        return Error();
      });
  if (err) return err;
  return out;
}

// The most severe firing signal of each pair; among equals the earliest confirmed, then the
// lowest id.
Result<Table<firingSignal>> loadFiringSignals(const Context& ctx, store::Querier& q,
                                              std::string_view site_id) {
  Table<firingSignal> out;
  Error err = store::ForEachRow(
      q.Query(ctx, detail::kFiringSignalsSQL, {site_id}),
      [&](store::Rows& r) -> Error {
        fault::Signal sig;
        firingSignal s;
        if (Error e = r.Scan(sig.TargetID, sig.AgentID, s.signalID, s.incidentID, s.severity,
                             s.observedAt, s.confirmedAt, s.attribution, s.attrEv,
                             sig.TargetName, sig.TargetAddr, sig.Port, sig.ProbeKind,
                             sig.DetectorKey, sig.AgentName))
          return e;
        std::string key = pairKey(sig.TargetID, sig.AgentID);
        if (out.count(key)) return Error();
        s.title = fault::SignalTitleLang("zh", sig);
        out.emplace(std::move(key), std::move(s));
        return Error();
      });
  if (err) return err;
  return out;
}

Result<Table<Table<int64_t>>> loadFluctuationCounts(const Context& ctx, store::Querier& q,
                                                    std::string_view site_id, Time from,
                                                    Time to) {
  Table<Table<int64_t>> out;
  Error err = store::ForEachRow(
      q.Query(ctx, detail::kFluctuationCountsSQL,
              {site_id, from, to}),
      [&](store::Rows& r) -> Error {
        std::string target, agent;
        int64_t n = 0;
        if (Error e = r.Scan(target, agent, n)) return e;
        out[target][agent] = n;
        return Error();
      });
  if (err) return err;
  return out;
}

// Everything one call loaded.
struct Facts {
  Table<std::vector<applicablePair>> pairs;  // by monitor group
  Table<msRow> status;
  Table<sampleVal> samples;
  Table<detState> det;
  Table<firingSignal> signals;
  metrics::SiteAvailability avail;
  Table<Table<int64_t>> fluct;
};

TargetStatus assembleTarget(const targetRow& t, const Facts& f, Time now) {
  TargetStatus ts;
  ts.TargetID = t.id;
  ts.GroupID = t.groupID;
  ts.Name = t.name;
  ts.Kind = t.kind;
  ts.Target = t.target;
  ts.Enabled = t.enabled;

  static const std::vector<applicablePair> kNone;
  const std::vector<applicablePair>* found = find(f.pairs, t.groupID);
  const std::vector<applicablePair>& pairs = found ? *found : kNone;  // sorted when loaded
  ts.ApplicableAgents = static_cast<int64_t>(pairs.size());

  auto ratio = f.avail.byMonitor.find(t.id);
  if (ratio != f.avail.byMonitor.end() && ratio->second.Rounds > 0)
    ts.Availability24h = ratio->second.Ratio;
  static const std::map<std::string, metrics::AvailabilityRatio> kNoRatios;
  auto agentRatios = f.avail.byAgent.find(t.id);
  const auto& ratios = agentRatios != f.avail.byAgent.end() ? agentRatios->second : kNoRatios;
  static const Table<int64_t> kNoCounts;
  const Table<int64_t>* fc = find(f.fluct, t.id);
  const Table<int64_t>& counts = fc ? *fc : kNoCounts;
  auto countOf = [&](const std::string& agent) {
    const int64_t* n = find(counts, agent);
    return n ? *n : 0;
  };

  // Fluctuations of the agents that measured the monitor or are meant to, each once.
  if (!counts.empty()) {
    std::vector<std::string_view> counted;
    counted.reserve(ratios.size() + pairs.size());
    for (const auto& [agent, r] : ratios) counted.push_back(agent);
    for (const applicablePair& p : pairs) counted.push_back(p.agentID);
    std::sort(counted.begin(), counted.end());
    counted.erase(std::unique(counted.begin(), counted.end()), counted.end());
    for (std::string_view agent : counted) ts.Fluctuations24h += countOf(std::string(agent));
  }

  std::set<std::string> signalIDs, incidentIDs;
  int worst = -1;
  std::vector<agentAgg> aggs;
  aggs.reserve(pairs.size());
  ts.Agents.reserve(pairs.size());
  const std::string_view primary = fault::SuccessMetricKind(t.kind);
  std::string key, metricKey;
  for (const applicablePair& p : pairs) {
    pairKeyIn(key, t.id, p.agentID);
    pairFacts pf{.ms = find(f.status, key),
                 .primary = primary.empty() ? nullptr : find(f.samples, pairKeyIn(metricKey, key, primary)),
                 .sent = find(f.samples, pairKeyIn(metricKey, key, "probe.icmp.sent")),
                 .det = find(f.det, key),
                 .signal = find(f.signals, key)};
    auto [row, agg] = deriveAgent(t, p, pf, now);
    auto r = ratios.find(p.agentID);
    if (r != ratios.end() && r->second.Rounds > 0) row.Availability24h = r->second.Ratio;
    row.Fluctuations24h = countOf(p.agentID);
    if (row.Fault) {
      signalIDs.insert(row.Fault->SignalID);
      if (!row.Fault->IncidentID.empty()) incidentIDs.insert(row.Fault->IncidentID);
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
  ts.SignalIDs.assign(signalIDs.begin(), signalIDs.end());
  ts.IncidentIDs.assign(incidentIDs.begin(), incidentIDs.end());
  static const char* const kSeverityNames[] = {vocab::kSeverityInfo, vocab::kSeverityWarn,
                                               vocab::kSeverityError, vocab::kSeverityCritical};
  if (ts.DisplayState == "faulted" && worst >= 0) ts.WorstSeverity = kSeverityNames[worst];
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

  Result<std::vector<targetRow>> targets = loadTargets(ctx, *tx, site_id);
  if (!targets) return targets.error();
  Facts f;
  auto pairs = loadApplicablePairs(ctx, *tx, site_id);
  if (!pairs) return pairs.error();
  f.pairs = std::move(*pairs);
  auto status = loadMonitorStatus(ctx, *tx, site_id);
  if (!status) return status.error();
  f.status = std::move(*status);
  if (latest) {
    f.samples = latestFromMemory(*latest, *targets);
  } else {
    auto samples = loadLatestSamples(ctx, *tx, site_id);
    if (!samples) return samples.error();
    f.samples = std::move(*samples);
  }
  auto det = loadDetectorState(ctx, *tx, site_id);
  if (!det) return det.error();
  f.det = std::move(*det);
  auto signals = loadFiringSignals(ctx, *tx, site_id);
  if (!signals) return signals.error();
  f.signals = std::move(*signals);

  // Through the same transaction: this thread holds a reader already, and waiting for a second
  // one while holding it stalls every reader once enough views run at the same time. The day is
  // read by whole hours from the running hourly totals: the current hour so far and the 23
  // before it.
  Time dayAgo = now.Add(-(base::time::Hour * 24));
  if (metrics_) {
    auto avail = metrics_->RecentAvailability(ctx, *tx, site_id, now.UnixSec(), 24);
    if (!avail) return avail.error();
    f.avail = std::move(*avail);
  }
  auto fluct = loadFluctuationCounts(ctx, *tx, site_id, dayAgo, now);
  if (!fluct) return fluct.error();
  f.fluct = std::move(*fluct);

  std::vector<sortable> out;
  out.reserve(targets->size());
  for (const targetRow& t : *targets)
    out.push_back(sortable{t.groupIsDefault, t.groupName, assembleTarget(t, f, now)});
  sortTargets(out);

  targetstatus::SiteStatuses res{.GeneratedAt = now, .SiteID = std::string(site_id), .Targets = {}};
  res.Targets.reserve(out.size());
  for (sortable& s : out) res.Targets.push_back(std::move(s.status));
  return res;
}

}  // namespace quorvin::servercore::targetstatus
