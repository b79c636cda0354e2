/*
 * Stores path-trace reports that agents send and links them to incidents whose firing fault
 * signals point at the same destination. IngestTracesTx runs inside the caller's transaction. It
 * normalises and clamps each report, writes the report and its hop attempts, and calls attachTrace
 * to make links. It then recomputes attribution once per touched incident and returns a
 * TraceOutcome for PublishTraceOutcome. OnSignalConfirmed links from the other side, claiming
 * recent reports in a transaction of its own. OnSignalResolved only marks links inactive, so a
 * later confirmation can revive them, and each new or revived link adds a diag.completed timeline
 * entry.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "base/crypto/crypto.h"
#include "base/errors/error.h"
#include "base/log/log.h"
#include "protocol/destkey/destkey.h"
#include "server-core/fault/attribution.h"
#include "server-core/incidentops/service.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::incidentops {

namespace tel = protocol::telemetry;
using base::errors::Wrap;

namespace {

// Ceilings for the hop count and the attempts per hop that an agent sends; zero, negative or
// larger values are replaced by the ceiling rather than rejected.
constexpr int64_t kMaxHops = 64;
constexpr int64_t kMaxAttempts = 5;
// Every free-text field passes through cut(), which keeps at most this many bytes.
constexpr size_t kMaxText = 512;
// Links look this far back from a fault's first failing round.
const base::time::Duration kStreakSlack = base::time::Second * 120;
// Confirmation only claims reports received within the last 900 s, so a report received 16 minutes
// earlier is left alone.
const base::time::Duration kClaimWindow = base::time::Second * 900;

std::string cut(std::string_view s) { return std::string(s.substr(0, std::min(s.size(), kMaxText))); }

bool oneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// Signals from these two detectors never get trace links, either at ingest or on confirmation.
bool degradation(std::string_view detector) {
  return detector == "latency_degradation" || detector == "loss_degradation";
}

// A zero time is stored as SQL NULL rather than as a zero timestamp, so unset start or
// first-failure times read back as null.
std::optional<Time> timeOrNull(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t.UTC();
}

// Microseconds of a reported round trip; absent when it timed out, is not positive, or does not
// fit (a non-finite or absurd value from the agent).
std::optional<int64_t> rttMicros(const tel::TraceAttempt& a) {
  // Example: 12.3456 ms becomes 12345.6 and is truncated to 12345 µs. 1e300 ms becomes 1e303,
  // which passes the bound set just under the int64 limit, so it is stored as NULL.
  if (a.Timeout || !(a.RTTMs > 0) || !std::isfinite(a.RTTMs)) return std::nullopt;
  double us = std::trunc(a.RTTMs * 1000);
  if (us >= 9.0e18) return std::nullopt;
  return static_cast<int64_t>(us);
}

// Fills a Subject with the signal's destination fields and writes its metric kind into
// metric_kind. A missing signal returns an empty optional rather than an error, so callers simply
// skip it.
Result<std::optional<protocol::destkey::Subject>> readSignalEvidence(const Context& ctx, store::Querier& q,
                                                                     std::string_view signal_id,
                                                                     std::string& metric_kind) {
  protocol::destkey::Subject s;
  Error err = q.QueryRow(ctx,
                         "SELECT probe_kind, target_addr, metric_kind, reason_code, resolver_addr, resolver_protocol, "
                         "stun_addr, stun_transport, proxy_id, proxy_type, proxy_addr FROM fault_signals WHERE id = ?",
                         {signal_id})
                  .Scan(s.ProbeKind, s.TargetAddr, metric_kind, s.ReasonCode, s.ResolverAddr, s.ResolverProtocol,
                        s.STUNAddr, s.STUNTransport, s.ProxyID, s.ProxyType, s.ProxyAddr);
  if (err && base::errors::Is(err, store::ErrNoRows())) return std::optional<protocol::destkey::Subject>();
  if (err) return err;
  return std::optional<protocol::destkey::Subject>(std::move(s));
}

// Adds one 'diag.completed' entry with an empty message whose ref is the trace report id. Its id
// is "tl_" plus a fresh UUID.
Error addTimeline(const Context& ctx, store::Querier& q, std::string_view incident, Time at, std::string_view ref) {
  Result<std::string> uuid = base::crypto::NewUUID();
  if (!uuid) return uuid.error();
  Result<store::ExecResult> r = q.Exec(
      ctx, "INSERT INTO incident_timeline(id, incident_id, ts, kind, message, ref) VALUES(?,?,?,'diag.completed','',?)",
      {"tl_" + *uuid, incident, at, ref});
  return r ? Error() : r.error();
}

}  // namespace

// Only dns, nat, tcp, http and icmp probes qualify, and the metric must start with "probe.<kind>."
// including the final dot. For http, "probe.http.status" passes, while "probe.https.status" and a
// bare "probe.http" fail.
bool Service::TraceEligibleMetric(std::string_view probe_kind, std::string_view metric_kind) {
  if (!oneOf(probe_kind, {"dns", "nat", "tcp", "http", "icmp"})) return false;
  std::string prefix = "probe." + std::string(probe_kind) + ".";
  return metric_kind.substr(0, prefix.size()) == prefix;
}

// Returns an empty optional both when no traces arrive and when no report linked to any incident.
// Any write error aborts the whole batch, so the caller's transaction should then be dropped.
Result<std::optional<TraceOutcome>> Service::IngestTracesTx(const Context& ctx, store::Tx& tx,
                                                            std::string_view agent_id, std::string_view site_id,
                                                            const std::vector<tel::TraceResult>& traces) {
  if (traces.empty()) return std::optional<TraceOutcome>();
  const Time t = now();
  const std::string name = agentName(ctx, agent_id);
  std::vector<std::string> incidents;

  for (const tel::TraceResult& r : traces) {
    // Reports without an id are dropped silently, since the id is what repeats are recognised by.
    if (r.ReportID.empty()) continue;
    std::string mode = r.Mode, status = r.Status;
    // Unknown statuses become "failed". An unknown mode becomes "icmp" and also forces "failed",
    // so mode "udp" with status "succeeded" is stored as icmp, failed.
    if (!oneOf(status, {"failed", "partial", "canceled", "succeeded", "timed_out", "unsupported"})) status = "failed";
    if (!oneOf(mode, {"icmp", "tcp"})) {
      mode = "icmp";
      status = "failed";
    }
    // Unknown subject kinds fall back to "target", and an empty path scope means "direct".
    std::string subject = oneOf(r.SubjectKind, {"proxy", "target", "resolver", "stun_server", "wg_endpoint"})
                              ? r.SubjectKind
                              : "target";
    std::string scope = r.PathScope.empty() ? "direct" : r.PathScope;
    // An unknown word would fail the insert and with it the whole packet, which the agent would
    // then resend for ever.
    const bool unknownScope = !oneOf(scope, {"direct", "wireguard_physical", "wireguard_inner"});
    if (unknownScope) scope = "direct";
    // Example: MaxHops 100 or 0 becomes 64 and AttemptsPerHop 9 becomes 5, while in-range values
    // are kept; maxHops also bounds which hop TTLs are stored.
    const int64_t maxHops = (r.MaxHops <= 0 || r.MaxHops > kMaxHops) ? kMaxHops : r.MaxHops;
    const int64_t attempts = (r.AttemptsPerHop <= 0 || r.AttemptsPerHop > kMaxAttempts) ? kMaxAttempts : r.AttemptsPerHop;
    const std::string id = cut(r.ReportID);

    // INSERT OR IGNORE turns a resent report into a no-op. received_at is the server clock t,
    // which the claim window in OnSignalConfirmed compares against.
    Result<store::ExecResult> ins = tx.Exec(
        ctx,
        "INSERT OR IGNORE INTO trace_reports(id, site_id, agent_id, agent_name, dest_key, dest_host, dest_ip, mode, "
        "port, status, reason, max_hops, attempts, reached, reached_ttl, trigger_reason, trigger_streak, "
        "first_failed_at, started_at, completed_at, received_at, fallback_from, fallback_reason, subject_kind, "
        "subject_reason, path_scope, egress_id, egress_config_serial) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {id, site_id, agent_id, name, cut(r.DestKey), cut(r.DestHost), cut(r.DestinationIP), mode, r.Port, status,
         cut(r.Reason), maxHops, attempts, r.Reached, r.ReachedTTL, cut(r.TriggerReason), r.TriggerStreak,
         timeOrNull(r.FirstFailedAt), timeOrNull(r.StartedAt), timeOrNull(r.CompletedAt), t, cut(r.FallbackFrom),
         cut(r.FallbackReason), subject, cut(r.SubjectReason), scope, cut(r.EgressProxyID), r.EgressConfigSerial});
    if (!ins) return Wrap(ins.error(), "trace report");
    // No inserted row means the id already exists. The repeat is skipped whole, so its hops are
    // not merged and no links are made. The log line only fires when a different agent owns the
    // id.
    if (ins->rows_affected == 0) {
      // Report ids are minted by agents; one agent must not pre-empt or rewrite another's.
      std::string owner;
      if (!tx.QueryRow(ctx, "SELECT agent_id FROM trace_reports WHERE id = ?", {id}).Scan(owner) &&
          owner != agent_id) {
        base::log::Printf("trace report {:?} of agent {}: the id belongs to another agent; refused", id, agent_id);
      }
      continue;
    }
    // Logged only after a successful insert, so resends of the same report do not log again.
    if (unknownScope) {
      base::log::Printf("trace report {:?} of agent {}: unknown path scope {:?}, stored as direct", id, agent_id,
                        cut(r.PathScope));
    }
    for (const tel::TraceHop& h : r.Hops) {
      // Hops whose TTL is outside 1..maxHops are dropped. Only the first `attempts` entries of a
      // hop are kept, and their position becomes the stored attempt number.
      if (h.TTL <= 0 || h.TTL > maxHops) continue;
      for (size_t i = 0; i < h.Attempts.size() && static_cast<int64_t>(i) < attempts; ++i) {
        const tel::TraceAttempt& a = h.Attempts[i];
        Result<store::ExecResult> hop = tx.Exec(
            ctx,
            "INSERT OR IGNORE INTO trace_hops(report_id, ttl, attempt, addr, hostname, rtt_us, timed_out) "
            "VALUES(?,?,?,?,?,?,?)",
            {id, h.TTL, static_cast<int64_t>(i), cut(a.ResponderAddr), cut(a.Hostname), rttMicros(a), a.Timeout});
        if (!hop) return Wrap(hop.error(), "trace hops");
      }
    }
    // Incident ids are collected without duplicates across all reports in the batch, so each
    // incident is recomputed once below.
    Result<std::vector<std::string>> linked = attachTrace(ctx, tx, agent_id, r, id, t);
    if (!linked) return linked.error();
    for (std::string& inc : *linked) {
      if (std::find(incidents.begin(), incidents.end(), inc) == incidents.end()) incidents.push_back(std::move(inc));
    }
  }

  // Every linked incident goes into Touched, and only those whose attribution changed also go into
  // Attributed. The site comes from the recompute and falls back to the caller's site.
  TraceOutcome out;
  for (const std::string& inc : incidents) {
    Result<fault::AttributionRecompute> rc = fault::RecomputeAttributionTx(ctx, tx, inc);
    if (!rc) return Wrap(rc.error(), "trace attribution");
    eventbus::IncidentEvent ev{.IncidentID = inc, .SiteID = rc->SiteID.empty() ? std::string(site_id) : rc->SiteID};
    out.Touched.push_back(ev);
    if (rc->Changed) out.Attributed.push_back(ev);
  }
  if (out.Touched.empty()) return std::optional<TraceOutcome>();
  return std::optional<TraceOutcome>(std::move(out));
}

// Links one stored report to the same agent's firing signals that belong to an incident and whose
// destination key equals the report's. Returns the incidents that got a timeline entry, each
// listed once.
Result<std::vector<std::string>> Service::attachTrace(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                                                      const tel::TraceResult& r, std::string_view report_id, Time t) {
  std::vector<std::string> incidents;
  // A report without a destination key can match no signal.
  if (r.DestKey.empty()) return incidents;
  struct ref {
    std::string SignalID, IncidentID, Detector;
    Time ObservedAt;
  };
  Result<std::vector<ref>> refs = store::CollectRows<ref>(
      tx.Query(ctx,
               "SELECT id, incident_id, detector_key, observed_at FROM fault_signals "
               "WHERE agent_id = ? AND state = 'firing' AND incident_id <> ''",
               {agent_id}),
      [](store::Rows& rows, ref& x) { return rows.Scan(x.SignalID, x.IncidentID, x.Detector, x.ObservedAt); });
  if (!refs) return Wrap(refs.error(), "trace attach");
  for (const ref& s : *refs) {
    if (degradation(s.Detector)) continue;
    // Example: for a signal observed at T, a report that first failed at T−121 s is skipped, while
    // one at T−120 s or later is linked. A zero time on either side disables this check.
    if (!r.FirstFailedAt.IsZero() && !s.ObservedAt.IsZero() && r.FirstFailedAt < s.ObservedAt.Add(-kStreakSlack)) {
      continue;  // the report explains an earlier failing streak
    }
    std::string metric;
    Result<std::optional<protocol::destkey::Subject>> subj = readSignalEvidence(ctx, tx, s.SignalID, metric);
    if (!subj) return Wrap(subj.error(), "trace attach: signal");
    // Signals that have vanished, or whose metric is not trace-eligible, are skipped with no
    // error.
    if (!*subj || !TraceEligibleMetric((*subj)->ProbeKind, metric)) continue;
    std::optional<std::string> key = protocol::destkey::SignalDestKey(**subj);
    if (!key || *key != r.DestKey) continue;
    // On conflict an existing link is made active again instead of failing the insert.
    Result<store::ExecResult> link = tx.Exec(
        ctx,
        "INSERT INTO trace_report_refs(report_id, incident_id, signal_id, active, created_at) VALUES(?,?,?,1,?) "
        "ON CONFLICT(report_id, incident_id, signal_id) DO UPDATE SET active = 1",
        {report_id, s.IncidentID, s.SignalID, t});
    if (!link) return Wrap(link.error(), "trace attach: link");
    // One timeline entry per incident per report, even when several of its signals match.
    if (std::find(incidents.begin(), incidents.end(), s.IncidentID) == incidents.end()) {
      if (Error e = addTimeline(ctx, tx, s.IncidentID, t, report_id)) return Wrap(e, "trace attach: timeline");
      incidents.push_back(s.IncidentID);
    }
  }
  return incidents;
}

// Without a bus nothing is sent. Otherwise it publishes incident-updated, then one target-status
// change listing the distinct targets of the incident's firing signals. A failed query or an
// unscannable row just drops those targets, since nothing is returned.
void Service::publishAttributionRefresh(const Context& ctx, const std::string& incident, const std::string& site) {
  if (!deps_.bus) return;
  deps_.bus->Publish(eventbus::kTopicIncidentUpdated, eventbus::IncidentEvent{.IncidentID = incident, .SiteID = site});
  Result<store::Rows> rows = deps_.db.Read().Query(
      ctx, "SELECT DISTINCT target_id FROM fault_signals WHERE incident_id = ? AND state = 'firing' AND target_id <> ''",
      {incident});
  if (!rows) return;
  std::vector<std::string> ids;
  while (rows->Next()) {
    std::string id;
    if (!rows->Scan(id)) ids.push_back(std::move(id));
  }
  rows->Close();
  if (!ids.empty()) {
    deps_.bus->Publish(eventbus::kTopicTargetStatusChanged,
                       eventbus::TargetStatusChanged{.SiteID = site, .TargetIDs = std::move(ids)});
  }
}

// Incidents whose attribution changed get the full refresh, including target status. Other touched
// incidents only get incident-updated, and the set keeps an incident from being published twice.
void Service::PublishTraceOutcome(const Context& ctx, const TraceOutcome* out) {
  if (!out) return;
  std::set<std::string> refreshed;
  for (const eventbus::IncidentEvent& ev : out->Attributed) {
    refreshed.insert(ev.IncidentID);
    publishAttributionRefresh(ctx, ev.IncidentID, ev.SiteID);
  }
  if (!deps_.bus) return;
  for (const eventbus::IncidentEvent& ev : out->Touched) {
    if (!refreshed.count(ev.IncidentID)) deps_.bus->Publish(eventbus::kTopicIncidentUpdated, ev);
  }
}

// Claims this agent's reports for the signal's destination that were received in the last 15
// minutes. A report whose first failure is more than 120 s before the signal's observation is
// excluded. Does nothing when diagnostics are off.
Error Service::OnSignalConfirmed(const Context& ctx, const eventbus::SignalEvent& ev) {
  if (!diagEnabled(ctx) || degradation(ev.DetectorKey)) return Error();
  std::string metric;
  Result<std::optional<protocol::destkey::Subject>> subj = readSignalEvidence(ctx, deps_.db.Read(), ev.SignalID, metric);
  if (!subj) return Wrap(subj.error(), "trace claim: signal");
  // The same eligibility rule as ingest, so both paths link the same kinds of signals.
  if (!*subj || !TraceEligibleMetric((*subj)->ProbeKind, metric)) return Error();
  std::optional<std::string> key = protocol::destkey::SignalDestKey(**subj);
  if (!key) return Error();
  Time observed;
  Error oerr = deps_.db.Read().QueryRow(ctx, "SELECT observed_at FROM fault_signals WHERE id = ?", {ev.SignalID}).Scan(observed);
  if (oerr && base::errors::Is(oerr, store::ErrNoRows())) return Error();
  if (oerr) return Wrap(oerr, "trace claim: observed");
  // Example: at time N the window starts at N−900 s, so a report received at N−16 min is out and
  // one at N−14 min is in. Reports with a null first_failed_at always pass the floor.
  const Time windowStart = now().Add(-kClaimWindow);
  const Time floor = observed.UTC().Add(-kStreakSlack);
  Result<std::vector<std::string>> ids = store::CollectRows<std::string>(deps_.db.Read().Query(
      ctx,
      "SELECT id FROM trace_reports WHERE agent_id = ? AND dest_key = ? AND received_at >= ? "
      "AND (first_failed_at IS NULL OR first_failed_at >= ?) ORDER BY received_at",
      {ev.AgentID, *key, windowStart, floor}));
  if (!ids) return Wrap(ids.error(), "trace claim: reports");
  if (ids->empty()) return Error();

  // The lookups above read outside any transaction; all links, timeline rows and the recompute
  // happen in this one.
  Result<store::Tx> tx = deps_.db.Begin(ctx);
  if (!tx) return Wrap(tx.error(), "trace claim: begin");
  const Time t = now();
  int changed = 0;
  for (const std::string& id : *ids) {
    Result<store::ExecResult> link = tx->Exec(
        ctx,
        "INSERT INTO trace_report_refs(report_id, incident_id, signal_id, active, created_at) VALUES(?,?,?,1,?) "
        "ON CONFLICT(report_id, incident_id, signal_id) DO UPDATE SET active = 1 WHERE active = 0",
        {id, ev.IncidentID, ev.SignalID, t});
    if (!link) return Wrap(link.error(), "trace claim: link");
    // Because of DO UPDATE … WHERE active = 0, an already active link is left as is and reports 0
    // rows. Repeated confirmations therefore add no timeline entry and publish nothing.
    if (link->rows_affected == 0) continue;
    if (Error e = addTimeline(ctx, *tx, ev.IncidentID, t, id)) return Wrap(e, "trace claim: timeline");
    ++changed;
  }
  // With nothing new, the transaction is rolled back, its result is returned and no event is sent.
  if (changed == 0) return tx->Rollback();
  Result<fault::AttributionRecompute> rc = fault::RecomputeAttributionTx(ctx, *tx, ev.IncidentID);
  if (!rc) return Wrap(rc.error(), "trace claim: attribution");
  // Events go out only after the commit succeeds.
  if (Error e = tx->Commit()) return Wrap(e, "trace claim: commit");
  if (rc->Changed) {
    publishAttributionRefresh(ctx, ev.IncidentID, rc->SiteID.empty() ? ev.SiteID : rc->SiteID);
  } else if (deps_.bus) {
    deps_.bus->Publish(eventbus::kTopicIncidentUpdated,
                       eventbus::IncidentEvent{.IncidentID = ev.IncidentID, .SiteID = ev.SiteID});
  }
  return Error();
}

// Links are deactivated, not deleted, so OnSignalConfirmed can revive them through its active = 0
// branch and add a fresh timeline entry.
Error Service::OnSignalResolved(const Context& ctx, std::string_view signal_id) {
  Result<store::ExecResult> r =
      deps_.db.Exec(ctx, "UPDATE trace_report_refs SET active = 0 WHERE signal_id = ? AND active = 1", {signal_id});
  return r ? Error() : Wrap(r.error(), "trace links: resolve");
}

}  // namespace quorvin::servercore::incidentops
