// The attribution rules and the recomputes that keep each incident's stored attribution in step
// with its facts: per incident, per agent after an evaluation, and for every open incident from
// the server's worker.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "protocol/config/config.h"
#include "server-core/fault/attribution_internal.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;
namespace config = protocol::config;
using notifytext::AttributionClue;

namespace {

// Caps the labels listed in a clue and the reason clues of one incident; Count still carries the
// full total.
constexpr size_t kMaxLabels = 3;

// Reasons that prove the target answered: refused, NXDOMAIN, SERVFAIL, no record, certificate
// expired, untrusted or for another name, HTTP status, content mismatch.
bool inRespondedSet(int64_t c) {
  // A member whose code is in this set is left out of the public failures in derive, and when all
  // members match, ruleTargetResponded claims the incident.
  return c == 2 || c == 41 || c == 42 || c == 43 || c == 51 || c == 52 || c == 53 || c == 71 ||
         c == 72;
}
// Name-resolution failures: resolution timeout and the three answers above.
bool inDNSSet(int64_t c) { return c == 4 || c == 41 || c == 42 || c == 43; }
// The egress proxy itself failed.
bool inProxySet(int64_t c) { return c >= 81 && c <= 85; }
// What the service alone can be blamed for when it is the only failing host.
bool inServiceReasonSet(int64_t c) {
  // Used only by ruleOnlyTarget, to decide whether the failing member's reason code becomes a
  // clue.
  return c == 5 || c == 51 || c == 52 || c == 53 || c == 71 || c == 72;
}

bool isHostResourceFamily(std::string_view key) {
  // Only the family part of the key is compared, so any host detector key in one of these five
  // families is excluded from attribution.
  std::string family = SplitHostDetectorKey(key).Family;
  return family == kDetectorHostCPU || family == kDetectorHostMem || family == kDetectorHostNet ||
         family == kDetectorHostDisk || family == kDetectorHostLoad;
}

// The name when set, otherwise the address.
const std::string& labelOf(const Member& m) {
  return m.TargetName.empty() ? m.TargetAddr : m.TargetName;
}
const std::string& labelOf(const refState& r) { return r.name.empty() ? r.target : r.name; }

AttributionClue clue(std::string kind) { return AttributionClue{.Kind = std::move(kind)}; }

// Count is the full total even when labels were already cut to kMaxLabels.
AttributionClue countClue(std::string kind, size_t count, std::vector<std::string> labels) {
  AttributionClue c = clue(std::move(kind));
  c.Count = static_cast<int64_t>(count);
  c.Targets = std::move(labels);
  return c;
}

std::vector<std::string> firstLabels(const std::vector<std::string>& labels) {
  // Keeps at most kMaxLabels from the front in their order; a shorter list is returned whole.
  return {labels.begin(), labels.begin() + std::min(labels.size(), kMaxLabels)};
}

// down: a gateway monitor is firing; healthy: some gateway reference passes; unconfirmed: gateway
// references exist but none passes; absent: no gateway reference.
enum class gatewayState { down, healthy, unconfirmed, absent };

// The working sets one decision reads, derived once from the loaded facts.
struct facts {
  // References to the caller's vectors, so a facts value must not outlive them.
  const std::vector<Member>& members;
  const std::vector<traceFact>& traces;
  std::vector<Member> firing;  // the agent's firing availability signals
  std::vector<refState> refs;

  gatewayState gateway = gatewayState::absent;
  std::vector<std::pair<std::string, std::string>> publicFails;  // target id, label
  // Distinct hosts among the agent's firing non-gateway signals; ruleOnlyTarget requires exactly
  // one.
  size_t failingHosts = 0;
  // Passing references that are not the gateway, use no proxy and whose target is not firing;
  // healthyPublicIP is the subset that is not DNS and names a public IP literal.
  std::vector<const refState*> direct;
  std::vector<const refState*> healthyPublicIP;

  // The newest trace of a subject kind for a target; null when there is none.
  const traceFact* trace(std::string_view kind, std::string_view target_id) const {
    // Takes the first match, so the order of traces decides which trace counts.
    for (const traceFact& t : traces)
      if (t.subjectKind == kind && t.targetID == target_id) return &t;
    return nullptr;
  }
  // Answered only from private addresses and never arrived.
  static bool diedInLAN(const traceFact* t) {
    // A null trace gives false: without a trace there is no evidence the path died in the LAN.
    return t && !t->reached && t->sawAnyHop && !t->sawPublicHop;
  }
  std::vector<std::string> publicFailLabels() const {
    std::vector<std::string> labels;
    // Labels keep publicFails order, first failing monitor first, before the kMaxLabels cut.
    for (const auto& [id, label] : publicFails) labels.push_back(label);
    return firstLabels(labels);
  }
};

void derive(facts& f) {
  std::set<std::string> firingTargets;
  for (const Member& m : f.firing) firingTargets.insert(m.TargetID);

  bool gatewayRef = false, gatewayHealthy = false;
  for (const refState& r : f.refs) {
    if (r.kind != config::kKindGateway) continue;
    gatewayRef = true;
    // One passing gateway reference is enough for healthy.
    gatewayHealthy = gatewayHealthy || r.healthy;
  }
  bool gatewayDown = std::any_of(f.firing.begin(), f.firing.end(), [](const Member& m) {
    return m.ProbeKind == config::kKindGateway;
  });
  // A firing gateway monitor wins over any passing reference; for example, a firing gateway
  // monitor plus a healthy gateway reference gives down.
  f.gateway = gatewayDown      ? gatewayState::down
              : gatewayHealthy ? gatewayState::healthy
              : gatewayRef     ? gatewayState::unconfirmed
                               : gatewayState::absent;

  // Direct monitors of distinct public addresses that failed without any sign of an answer.
  std::set<std::string> publicHosts, failingHosts;
  for (const Member& m : f.firing) {
    std::string host = attributionHost(m.TargetAddr);
    // Every non-gateway firing signal with a host counts toward failingHosts, proxied and DNS ones
    // included, before the filters below.
    if (m.ProbeKind != config::kKindGateway && !host.empty()) failingHosts.insert(host);
    // Skipped for public failures: the gateway, proxied monitors, codes showing the target
    // answered, and DNS probes or DNS codes.
    if (m.ProbeKind == config::kKindGateway || !m.ProxyID.empty() ||
        inRespondedSet(m.ReasonCode) || m.ProbeKind == config::kKindDNS ||
        inDNSSet(m.ReasonCode))
      continue;
    if (host.empty() || !isIPLiteral(host) || isPrivateHost(host)) continue;
    // insert(...).second is true only for a new host, so two monitors of one IP add one entry
    // labelled by the first.
    if (publicHosts.insert(host).second) f.publicFails.emplace_back(m.TargetID, labelOf(m));
  }
  f.failingHosts = failingHosts.size();

  // A reference counts as direct evidence only if it passes, has no proxy, is not the gateway and
  // its target is not among the firing ones.
  for (const refState& r : f.refs) {
    if (r.kind == config::kKindGateway || !r.proxyID.empty() || !r.healthy ||
        firingTargets.count(r.targetID))
      continue;
    f.direct.push_back(&r);
    std::string host = attributionHost(r.target);
    if (r.kind != config::kKindDNS && !host.empty() && isIPLiteral(host) && !isPrivateHost(host))
      f.healthyPublicIP.push_back(&r);
  }
}

// Rule 1: the gateway itself fails.
bool ruleRouter(const facts& f, attribution& out) {
  if (f.gateway != gatewayState::down) return false;
  out.clues.push_back(clue(vocab::kClueGatewayDown));
  // Public failures only add clues; the router cause holds without them.
  if (!f.publicFails.empty()) {
    out.clues.push_back(countClue(vocab::kClueConcurrentPublicFailures, f.publicFails.size(),
                                  f.publicFailLabels()));
    // Only the first public failure's trace is consulted.
    if (facts::diedInLAN(f.trace("target", f.publicFails.front().first)))
      out.clues.push_back(clue(vocab::kClueTraceDiedInLAN));
  }
  out.word = vocab::kCauseRouter;
  return true;
}

// Rule 2: every member goes through one proxy and at least one failed in the proxy.
bool ruleProxy(const facts& f, attribution& out) {
  // members is never empty here, since computeAttribution returns early on an empty list.
  const std::string& proxy = f.members.front().ProxyID;
  if (proxy.empty()) return false;
  const Member* p = nullptr;
  for (const Member& m : f.members) {
    // One member with another proxy, or none, rules out the proxy cause.
    if (m.ProxyID != proxy) return false;
    // p is the first member with a proxy-failure code; its proxy details fill the clue.
    if (!p && inProxySet(m.ReasonCode)) p = &m;
  }
  if (!p) return false;

  AttributionClue fail = clue(vocab::kClueProxyFail);
  std::vector<std::string> labels;
  // Counted over the agent's firing signals rather than the incident's members, so proxy failures
  // of other incidents through the same proxy are included.
  for (const Member& m : f.firing) {
    if (m.ProxyID != p->ProxyID || !inProxySet(m.ReasonCode)) continue;
    ++fail.Count;
    labels.push_back(labelOf(m));
  }
  fail.Targets = firstLabels(labels);
  // The name falls back to the address, then to the id.
  fail.Name = !p->ProxyName.empty() ? p->ProxyName
              : !p->ProxyAddr.empty() ? p->ProxyAddr
                                      : p->ProxyID;
  fail.Type = p->ProxyType;
  out.clues.push_back(std::move(fail));
  if (!f.direct.empty()) out.clues.push_back(clue(vocab::kClueDirectOK));
  if (const traceFact* t = f.trace("proxy", p->TargetID)) {
    // Reached gives reachable, hops without arrival give unreachable, and a trace without hops
    // adds nothing.
    if (t->reached)
      out.clues.push_back(clue(vocab::kClueTraceProxyReachable));
    else if (t->sawAnyHop)
      out.clues.push_back(clue(vocab::kClueTraceProxyUnreachable));
  }
  out.word = vocab::kCauseProxy;
  return true;
}

// Rule 3: every member got an answer that proves the target is reachable.
bool ruleTargetResponded(const facts& f, attribution& out) {
  // Every member needs a responded code; a single exception rejects the rule.
  for (const Member& m : f.members)
    if (!inRespondedSet(m.ReasonCode)) return false;
  out.clues.push_back(clue(vocab::kClueTargetResponded));
  // One reason per host, so that several monitors of one server do not crowd out the others.
  std::set<std::string> hosts;
  size_t reasons = 0;
  bool viaProxy = false;
  for (const Member& m : f.members) {
    viaProxy = viaProxy || !m.ProxyID.empty();
    std::string host = attributionHost(m.TargetAddr);
    // Members without a host each get a reason; a repeated host is skipped.
    if (!host.empty() && !hosts.insert(host).second) continue;
    // continue rather than break, so viaProxy still sees every member.
    if (reasons == kMaxLabels) continue;
    AttributionClue c = clue(vocab::kClueReason);
    c.ReasonCode = m.ReasonCode;
    out.clues.push_back(std::move(c));
    ++reasons;
  }
  if (viaProxy) out.clues.push_back(clue(vocab::kClueViaProxy));
  out.word = vocab::kCauseService;
  return true;
}

// Rule 4: the gateway passes but the internet beyond it does not.
bool ruleISP(const facts& f, attribution& out) {
  // Needs a passing gateway and at least one public failure.
  if (f.gateway != gatewayState::healthy || f.publicFails.empty()) return false;
  bool single = f.publicFails.size() == 1;
  // A lone public failure is blamed on the ISP only with a trace that died in the LAN; two or more
  // distinct public IPs suffice on their own.
  if (single && !facts::diedInLAN(f.trace("target", f.publicFails.front().first))) return false;
  out.clues.push_back(clue(vocab::kClueGatewayOK));
  out.clues.push_back(countClue(vocab::kClueConcurrentPublicFailures, f.publicFails.size(),
                                f.publicFailLabels()));
  if (single) out.clues.push_back(clue(vocab::kClueTraceDiedInLAN));
  out.word = vocab::kCauseISP;
  return true;
}

// Rule 5: only name resolution fails while public addresses answer directly.
bool ruleDNS(const facts& f, attribution& out) {
  auto dnsOnly = [](const Member& m) {
    return m.ProbeKind == config::kKindDNS || inDNSSet(m.ReasonCode);
  };
  // Every member and every firing signal of the agent must be a name-resolution failure, and at
  // least one public IP reference must pass.
  if (!std::all_of(f.members.begin(), f.members.end(), dnsOnly) ||
      !std::all_of(f.firing.begin(), f.firing.end(), dnsOnly) || f.healthyPublicIP.empty())
    return false;

  std::set<std::string> hosts;
  std::vector<std::string> labels;
  for (const Member& m : f.members) {
    std::string host = attributionHost(m.TargetAddr);
    if (host.empty() || !hosts.insert(host).second) continue;
    labels.push_back(labelOf(m));
  }
  // Count is the distinct hosts; members with no host are left out of both the count and the
  // labels.
  out.clues.push_back(countClue(vocab::kClueDNSFail, hosts.size(), firstLabels(labels)));
  for (const refState* r : f.healthyPublicIP)
    out.clues.push_back(countClue(vocab::kClueIPOK, 0, {labelOf(*r)}));
  if (f.gateway == gatewayState::healthy) out.clues.push_back(clue(vocab::kClueGatewayOK));
  out.word = vocab::kCauseDNS;
  return true;
}

// Rule 6: one host fails while the gateway, or other direct monitors, pass.
bool ruleOnlyTarget(const facts& f, attribution& out) {
  // Exactly one failing host across the agent's firing signals, not just this incident's.
  if (f.failingHosts != 1) return false;
  bool healthy = f.gateway == gatewayState::healthy;
  // Needs a healthy gateway or, with no gateway reference at all, a passing direct monitor; a down
  // or unconfirmed gateway rejects the rule.
  if (!healthy && !(f.gateway == gatewayState::absent && !f.direct.empty())) return false;

  // The first member names the target and supplies the reason and proxy facts.
  const Member& m = f.members.front();
  out.clues.push_back(countClue(vocab::kClueOnlyTargetFailing, 0, {labelOf(m)}));
  if (healthy)
    out.clues.push_back(clue(vocab::kClueGatewayOK));
  else
    out.clues.push_back(countClue(vocab::kClueOthersOK, f.direct.size(), {}));
  if (inServiceReasonSet(m.ReasonCode)) {
    AttributionClue c = clue(vocab::kClueReason);
    c.ReasonCode = m.ReasonCode;
    out.clues.push_back(std::move(c));
  }
  if (!m.ProxyID.empty()) out.clues.push_back(clue(vocab::kClueViaProxy));
  if (const traceFact* t = f.trace("target", m.TargetID)) {
    if (t->reached) {
      out.clues.push_back(clue(vocab::kClueTraceReached));
    } else if (t->sawPublicHop) {
      AttributionClue c = clue(vocab::kClueTracePublicThenLost);
      c.Name = t->lastPublicHop;
      out.clues.push_back(std::move(c));
    }
  }
  out.word = vocab::kCauseService;
  return true;
}

// Rule 7: nothing to blame; say what was missing to compare with.
void ruleNone(const facts& f, attribution& out) {
  // For a down or healthy gateway, or an absent one with direct references, no clue is added, and
  // out.word is not set here.
  if (f.gateway == gatewayState::unconfirmed)
    out.clues.push_back(clue(vocab::kClueGatewayUnconfirmed));
  else if (f.gateway == gatewayState::absent && f.direct.empty())
    out.clues.push_back(clue(vocab::kClueNoReference));
}

}  // namespace

Result<attribution> computeAttribution(const Context& ctx, store::Querier& q,
                                       const std::vector<Member>& members,
                                       const std::vector<traceFact>& traces, Time now) {
  attribution out;
  // An empty member list gives an empty attribution without touching the store.
  if (members.empty()) return out;
  // Attribution speaks of one agent's probe monitors only.
  const std::string& agent = members.front().AgentID;
  // Any agent-connectivity or host-resource member, or a member of another agent, leaves the
  // attribution empty.
  for (const Member& m : members) {
    if (m.DetectorKey == kDetectorAgentConnectivity || isHostResourceFamily(m.DetectorKey) ||
        m.AgentID != agent)
      return out;
  }

  facts f{.members = members, .traces = traces};
  auto firing = loadAgentFiring(ctx, q, agent);
  if (!firing) return firing.error();
  f.firing = std::move(*firing);
  auto refs = loadReferences(ctx, q, agent, now);
  if (!refs) return refs.error();
  f.refs = std::move(*refs);
  derive(f);

  // Rules are tried in this order and the first match wins, so a down gateway outranks a proxy
  // failure. Each rule checks its conditions before appending anything, so a declining rule leaves
  // out unchanged.
  if (ruleRouter(f, out) || ruleProxy(f, out) || ruleTargetResponded(f, out) ||
      ruleISP(f, out) || ruleDNS(f, out) || ruleOnlyTarget(f, out))
    return out;
  ruleNone(f, out);
  return out;
}

std::string marshalClues(const std::vector<AttributionClue>& clues) {
  // An empty list and a failed marshal both store [].
  if (clues.empty()) return "[]";
  auto text = base::json::Marshal(clues);
  return text ? *text : "[]";
}

Result<Attribution> attributeIncident(const Context& ctx, store::Querier& q,
                                      std::string_view incident_id,
                                      const std::vector<Member>& members, Time now) {
  auto traces = loadTraceFacts(ctx, q, incident_id);
  if (!traces) return traces.error();
  auto a = computeAttribution(ctx, q, members, *traces, now);
  if (!a) return a.error();
  return Attribution{.Word = a->word, .EvidenceJSON = marshalClues(a->clues)};
}

Result<AttributionRecompute> recomputeAttributionAt(const Context& ctx, store::Tx& tx,
                                                    std::string_view incident_id, Time now) {
  AttributionRecompute res;
  auto members = loadMembers(ctx, tx, incident_id);
  if (!members) return members.error();
  // Without firing members the attribution stays as it was while they fired.
  if (members->empty()) return res;
  // The site is taken from the first member.
  res.SiteID = members->front().SiteID;

  auto a = attributeIncident(ctx, tx, incident_id, *members, now);
  if (!a) return a.error();
  std::string word, evidence;
  Error err = tx.QueryRow(ctx, "SELECT attribution, attribution_evidence FROM incidents WHERE id = ?",
                          {incident_id})
                  .Scan(word, evidence);
  if (err) return errors::Wrap(err, "fault: read attribution");
  // An unchanged result skips the write and leaves Changed false, so callers publish nothing for
  // it.
  if (word == a->Word && evidence == a->EvidenceJSON) return res;

  auto upd = tx.Exec(ctx, "UPDATE incidents SET attribution = ?, attribution_evidence = ? WHERE id = ?",
                     {a->Word, a->EvidenceJSON, incident_id});
  if (!upd) return errors::Wrap(upd.error(), "fault: write attribution");
  res.Changed = true;
  return res;
}

Result<AttributionRecompute> RecomputeAttributionTx(const Context& ctx, store::Tx& tx,
                                                    std::string_view incident_id) {
  // Takes the time from base::time::Now rather than a Deps clock.
  return recomputeAttributionAt(ctx, tx, incident_id, base::time::Now());
}

namespace {

// The distinct non-empty targets of an incident's firing signals; a row that does not scan is
// left out.
Result<std::vector<std::string>> firingTargetsOf(const Context& ctx, store::Querier& q,
                                                 std::string_view incident_id) {
  std::vector<std::string> ids;
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT target_id FROM fault_signals WHERE incident_id = ? AND state = 'firing' "
              "AND target_id <> '' GROUP BY target_id ORDER BY MIN(rowid)",
              {incident_id}),
      [&ids](store::Rows& r) -> Error {
        std::string id;
        // Scan yields an error that is false on success, so only rows that scan are kept and a
        // scan error does not end the loop.
        if (!r.Scan(id)) ids.push_back(std::move(id));
        return Error();
      });
  if (err) return err;
  return ids;
}

}  // namespace

Result<AttributionChanges> recomputeAgentAttributions(const Context& ctx, store::Tx& tx,
                                                      std::string_view agent_id, Time now) {
  // Only the agent's firing availability signals select incidents, in order of their first firing
  // row.
  auto incidents = store::CollectRows<std::string>(
      tx.Query(ctx,
               "SELECT incident_id FROM fault_signals WHERE agent_id = ? AND state = 'firing' "
               "AND detector_key = ? GROUP BY incident_id ORDER BY MIN(rowid)",
               {agent_id, kDetectorAvailability}));
  if (!incidents) return errors::Wrap(incidents.error(), "fault: agent incidents");

  AttributionChanges out;
  for (const std::string& id : *incidents) {
    auto r = recomputeAttributionAt(ctx, tx, id, now);
    if (!r) return r.error();
    // Targets are gathered only for incidents whose stored attribution changed.
    if (!r->Changed) continue;
    out.IncidentIDs.push_back(id);
    auto targets = firingTargetsOf(ctx, tx, id);
    if (!targets) return errors::Wrap(targets.error(), "fault: incident targets");
    out.TargetIDs.insert(out.TargetIDs.end(), targets->begin(), targets->end());
  }
  return out;
}

void Service::RecomputeOpenAttributions(const Context& ctx) {
  struct candidate {
    std::string incident, site;
  };
  std::vector<candidate> candidates;
  Error err = store::ForEachRow(
      deps_.db.Read().Query(
          ctx,
          "SELECT s.incident_id, i.site_id FROM fault_signals s "
          "JOIN incidents i ON i.id = s.incident_id "
          "WHERE s.state = 'firing' AND s.detector_key = ? "
          "GROUP BY s.incident_id ORDER BY MIN(s.rowid)",
          {kDetectorAvailability}),
      [&candidates](store::Rows& r) -> Error {
        candidate c;
        if (!r.Scan(c.incident, c.site)) candidates.push_back(std::move(c));
        return Error();
      });
  // A failed read skips the whole pass without reporting.
  if (err) return;

  // One short transaction per incident, so ingest gets the writer in between.
  std::vector<candidate> changed;
  for (const candidate& c : candidates) {
    auto tx = deps_.db.Begin(ctx);
    // A failed begin skips that incident only.
    if (!tx) continue;
    // The time is read from the Deps clock for each incident.
    auto r = recomputeAttributionAt(ctx, *tx, c.incident, base::time::NowFrom(deps_.clock));
    if (!r) {
      (void)tx->Rollback();
      continue;
    }
    // Commit returns an error on failure, so an incident whose commit failed is not published.
    if (tx->Commit()) continue;
    if (r->Changed) changed.push_back({c.incident, r->SiteID});
  }

  // Events go out only after every transaction has finished; targets are read through the read
  // connection.
  for (const candidate& c : changed) {
    deps_.bus.Publish(eventbus::kTopicIncidentUpdated,
                      eventbus::IncidentEvent{.IncidentID = c.incident, .SiteID = c.site});
    auto targets = firingTargetsOf(ctx, deps_.db.Read(), c.incident);
    // An incident with no firing targets gets only the incident event.
    if (!targets || targets->empty()) continue;
    deps_.bus.Publish(eventbus::kTopicTargetStatusChanged,
                      eventbus::TargetStatusChanged{.SiteID = c.site, .TargetIDs = *targets});
  }
}

namespace {

// The package's own attribution steps wherever the Deps leaves them empty.
Deps withOwnAttribution(Deps deps) {
  // Hooks already set in Deps are kept; only empty ones are filled.
  if (!deps.hooks.Attribute) {
    // The clock is captured into the lambda, so the hook does not refer back to deps.
    deps.hooks.Attribute = [clock = deps.clock](const Context& ctx, store::Tx& tx,
                                                std::string_view incident_id,
                                                const std::vector<Member>& members) {
      return attributeIncident(ctx, tx, incident_id, members, base::time::NowFrom(clock));
    };
  }
  if (!deps.eval.RecomputeAgentAttributions) {
    // The unnamed string_view parameter is not used by this recompute.
    deps.eval.RecomputeAgentAttributions = [](const Context& ctx, store::Tx& tx,
                                              std::string_view agent_id, std::string_view,
                                              Time now) {
      return recomputeAgentAttributions(ctx, tx, agent_id, now);
    };
  }
  return deps;
}

}  // namespace

// Filling happens before deps_ is stored, so the Service only ever holds the filled hooks.
Service::Service(Deps deps) : deps_(withOwnAttribution(std::move(deps))) {}

}  // namespace quorvin::servercore::fault
