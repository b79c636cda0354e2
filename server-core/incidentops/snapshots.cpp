/*
 * Builds and collects incident snapshots. WriteIncidentBase freezes the incident, its fault
 * signals, agents, monitors and recent metric samples into one incident_snapshots row inside the
 * opening transaction. OnIncidentOpened then adds one incident_snapshot_entries row per signalling
 * agent and pushes each agent a request carrying its frozen targets and the time left before the
 * snapshot deadline. OnAgentConnected re-pushes entries that are still collecting and whose
 * deadline has not passed. IngestSnapshot matches a reply to its entry by request ID, filters and
 * sizes it, and stores it; here entries only ever leave 'collecting', and both OnIncidentOpened
 * and a stored reply end by calling finalizeSnapshot.
 */
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/crypto/crypto.h"
#include "base/errors/error.h"
#include "base/log/log.h"
#include "server-core/incidentops/base_internal.h"
#include "server-core/incidentops/service.h"
#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::incidentops {

namespace cfg = protocol::config;
namespace tel = protocol::telemetry;
using base::errors::Wrap;

namespace {

// Upper bound on the metric samples kept per member in the base: the metrics query is limited to
// this count, and after sorting only the last this many are copied.
constexpr int kRecentSamples = 12;
// Clock skew above this many milliseconds marks an entry as skewed; a reply collected 6 s before
// it arrives gives 6000 > 5000, so skewed is set.
constexpr int64_t kSkewedMs = 5000;
// Agent-supplied texts are cut to this many bytes before they are stored.
constexpr size_t kMaxAgentText = 512;
// A reply larger than this is stored without its target results, then without anything but
// its group results: the size cap only runs at finalisation.
constexpr size_t kMaxReplyBytes = 1 << 20;

// The limit counts bytes; texts at or under it come back as they are.
std::string cut(std::string s) {
  if (s.size() > kMaxAgentText) s.resize(kMaxAgentText);
  return s;
}

// When UUID generation fails, the result is the prefix alone.
std::string newID(std::string_view prefix) {
  Result<std::string> id = base::crypto::NewUUID();
  return std::string(prefix) + (id ? *id : std::string());
}

// These are the only reply groups IngestSnapshot keeps; results for any other group name are
// discarded and do not count toward the entry status.
bool knownGroup(std::string_view g) {
  return g == "network" || g == "agent" || g == "resources" || g == "targets";
}

// The probe parameters a target reference reads.
struct refParams {
  // Port stays zero and Interface stays empty when the params JSON lacks the field or cannot be
  // parsed.
  int64_t Port = 0;
  std::string Interface;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("port", &refParams::Port), json::Field("interface", &refParams::Interface));
  }
};

// Empty text leaves the defaults; on a parse error the partly filled struct is reset, so no
// half-read values are returned.
refParams parseParams(std::string_view text) {
  refParams p;
  if (!text.empty()) {
    if (Error e = json::Unmarshal(text, p)) p = refParams{};
  }
  return p;
}

}  // namespace

// Reads an integer setting from the settings service when one is wired in, ignoring the second
// element of its pair; otherwise it falls back to the key's declared default, or 0 for a key with
// no bounds.
int64_t Service::setting(const Context& ctx, std::string_view key) const {
  if (deps_.settings) return deps_.settings->Int(ctx, key).first;
  std::optional<settings::IntBounds> b = settings::BoundsOf(key);
  return b ? b->Default : 0;
}

// Any nonzero value counts as enabled.
bool Service::diagEnabled(const Context& ctx) const { return setting(ctx, settings::kDiagEnabled) != 0; }

// Prefers a non-empty display name, then the hostname; a missing agent row or a scan error yields
// an empty name.
std::string Service::agentName(const Context& ctx, std::string_view agent_id) {
  std::optional<std::string> display, host;
  store::Row row = deps_.db.Read().QueryRow(ctx, "SELECT display_name, hostname FROM agents WHERE id = ?",
                                            {agent_id});
  if (row.Scan(display, host)) return "";
  if (display && !display->empty()) return *display;
  return host.value_or("");
}

// --- The base, in the opening transaction.

Error Service::WriteIncidentBase(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                                 Time at) {
  // The base row is written even when the incident or its signals cannot be read: status becomes
  // failed, the row is still inserted, and the read error is returned only after a successful
  // insert.
  SnapshotBase b;
  b.IncidentID = std::string(incident_id);
  b.ReceivedAt = at;
  std::string status = kCollecting;
  Error failure;

  std::optional<std::string> evidence;
  Error err = tx.QueryRow(ctx,
                          "SELECT site_id, group_id, group_name, severity, suspected_layer, opened_at, "
                          "attribution, attribution_evidence FROM incidents WHERE id = ?",
                          {incident_id})
                  .Scan(b.SiteID, b.Group.ID, b.Group.Name, b.Severity, b.SuspectedLayer, b.TriggeredAt,
                        b.Attribution, evidence);
  if (err) {
    status = kFailed;
    failure = Wrap(err, "snapshot base: incident");
  } else {
    // A stored empty evidence array is treated like no evidence, leaving the field unset.
    if (evidence && !evidence->empty() && *evidence != "[]") b.AttributionEvidence.text = *evidence;
    std::vector<std::string> agentIDs, targetIDs;
    Error merr = store::ForEachRow(
        tx.Query(ctx,
                 "SELECT id, detector_key, agent_id, agent_name, severity, layer, observed_at, confirmed_at, "
                 "target_id, target_name, target_addr, probe_kind, metric_kind, comparator, threshold, value, "
                 "reason_code, reason_detail FROM fault_signals WHERE incident_id = ? ORDER BY confirmed_at",
                 {incident_id}),
        [&](store::Rows& r) -> Error {
          baseMember m;
          baseEvidence& e = m.Evidence;
          if (Error se = r.Scan(m.SignalID, m.DetectorKey, m.AgentID, m.AgentName, m.Severity, m.Layer,
                                m.ObservedAt, m.ConfirmedAt, e.TargetID, e.TargetName, e.TargetAddr, e.ProbeKind,
                                e.MetricKind, e.Comparator, e.Threshold, e.Value, e.ReasonCode, e.ReasonDetail)) {
            return se;
          }
          // Agent and target IDs are collected once each, in order of first confirmed signal,
          // which fixes the order of b.Agents and b.Targets; signals with an empty target add no
          // monitor.
          if (std::find(agentIDs.begin(), agentIDs.end(), m.AgentID) == agentIDs.end()) agentIDs.push_back(m.AgentID);
          if (!e.TargetID.empty() && std::find(targetIDs.begin(), targetIDs.end(), e.TargetID) == targetIDs.end()) {
            targetIDs.push_back(e.TargetID);
          }
          b.Members.push_back(std::move(m));
          return Error();
        });
    if (merr) {
      status = kFailed;
      failure = Wrap(merr, "snapshot base: members");
      // Drops the members scanned before the failing row, so a failed base holds none.
      b.Members.clear();
    } else {
      // The newest samples of the last five minutes, in time order.
      const int64_t from = now().Add(-base::time::Second * 300).UnixSec();
      for (baseMember& m : b.Members) {
        // Members get no samples when there is no metrics store, no metric kind or no target; a
        // failed query also just leaves them empty.
        if (!deps_.metrics || m.Evidence.MetricKind.empty() || m.Evidence.TargetID.empty()) continue;
        Result<std::vector<metrics::Point>> pts = deps_.metrics->Query(
            ctx, m.AgentID, m.Evidence.MetricKind, "", m.Evidence.TargetID, from, 0, kRecentSamples);
        if (!pts) continue;
        std::vector<metrics::Point>& v = *pts;
        std::stable_sort(v.begin(), v.end(), [](const metrics::Point& a, const metrics::Point& c) { return a.TS < c.TS; });
        size_t first = v.size() > kRecentSamples ? v.size() - kRecentSamples : 0;
        for (size_t i = first; i < v.size(); ++i) m.Evidence.RecentSamples.push_back({v[i].TS, v[i].Value});
      }
      for (const std::string& id : agentIDs) {
        baseAgent a{.AgentID = id};
        std::optional<std::string> host, platform, version;
        // Agent details come from the read connection, not the transaction; a missing agent keeps
        // only its ID, with empty name and host fields.
        if (!deps_.db.Read()
                 .QueryRow(ctx, "SELECT hostname, platform, agent_version FROM agents WHERE id = ?", {id})
                 .Scan(host, platform, version)) {
          a.Name = agentName(ctx, id);
          a.Hostname = host.value_or("");
          a.Platform = platform.value_or("");
          a.AgentVersion = version.value_or("");
        }
        b.Agents.push_back(std::move(a));
      }
      for (const std::string& id : targetIDs) {
        std::optional<std::string> target, params;
        baseTarget t{.MonitorID = id};
        Error terr = tx.QueryRow(ctx, "SELECT kind, target, params FROM probe_tasks WHERE id = ?", {id})
                         .Scan(t.Kind, target, params);
        if (terr) continue;  // the monitor is gone
        t.Target = target.value_or("");
        refParams p = parseParams(params.value_or(""));
        t.Port = p.Port;
        // Only gateway monitors carry an interface.
        if (t.Kind == "gateway") t.Iface = p.Interface;
        b.Targets.push_back(std::move(t));
      }
    }
  }

  // A marshal failure stores an empty base. truncateBase cuts the text to the byte cap setting,
  // and total_bytes records the stored, possibly shortened, length.
  Result<std::string> text = json::Marshal(b);
  std::string stored = text ? *text : std::string();
  bool truncated = false;
  const int64_t cap = setting(ctx, settings::kIncidentSnapshotMaxBytes);
  if (auto [shorter, cutSome] = truncateBase(stored, cap); cutSome) {
    stored = std::move(shorter);
    truncated = true;
  }
  const int64_t deadlineMs = setting(ctx, settings::kIncidentSnapshotDeadlineMs);
  // The deadline is measured from the base's receive time, not from now, so a base written late
  // can start with its deadline already past. OR IGNORE leaves any conflicting existing row
  // untouched.
  Result<store::ExecResult> ins = tx.Exec(
      ctx,
      "INSERT OR IGNORE INTO incident_snapshots(id, incident_id, status, base, total_bytes, truncated, "
      "deadline_at, created_at) VALUES(?,?,?,?,?,?,?,?)",
      {newID("isnap_"), incident_id, status, stored, static_cast<int64_t>(stored.size()), truncated,
       at.Add(base::time::Millisecond * deadlineMs).UTC(), at.UTC()});
  // An insert failure is returned in preference to an earlier read failure.
  if (!ins) return Wrap(ins.error(), "snapshot base: insert");
  return failure;
}

// --- Requests.

std::vector<cfg::SnapshotTargetRef> Service::snapshotTargets(const Context& ctx, std::string_view incident_id,
                                                            std::string_view agent_id, std::string_view baseText) {
  // The monitors as the base froze them, so a later edit does not change what is asked.
  std::map<std::string, baseTarget> frozen;
  // An unparseable base leaves the map empty, so every target falls back to the live monitor row.
  if (!baseText.empty()) {
    SnapshotBase b;
    if (!json::Unmarshal(baseText, b)) {
      for (baseTarget& t : b.Targets) frozen[t.MonitorID] = t;
    }
  }
  std::vector<cfg::SnapshotTargetRef> refs;
  // COALESCE falls back to the signal's own probe kind and address when the monitor row is gone;
  // DISTINCT collapses repeated signals on the same target.
  Result<store::Rows> rows = deps_.db.Read().Query(
      ctx,
      "SELECT DISTINCT s.target_id, COALESCE(p.kind, s.probe_kind), COALESCE(p.target, s.target_addr), "
      "COALESCE(p.params, '') FROM fault_signals s LEFT JOIN probe_tasks p ON p.id = s.target_id "
      "WHERE s.incident_id = ? AND s.agent_id = ? AND s.target_id <> ''",
      {incident_id, agent_id});
  // A query error yields no targets rather than an error; a scan error stops the loop and keeps
  // the refs read so far.
  if (!rows) return refs;
  while (rows->Next()) {
    std::string id, kind, target, params;
    if (rows->Scan(id, kind, target, params)) break;
    cfg::SnapshotTargetRef ref{.MonitorID = id};
    if (auto it = frozen.find(id); it != frozen.end()) {
      ref.Kind = it->second.Kind;
      ref.Target = it->second.Target;
      ref.Port = it->second.Port;
      ref.Iface = it->second.Iface;
    } else {
      refParams p = parseParams(params);
      ref.Kind = kind;
      ref.Target = target;
      ref.Port = p.Port;
      if (kind == "gateway") ref.Iface = p.Interface;
    }
    // Host monitors are never sent as snapshot targets.
    if (ref.Kind == "host") continue;
    refs.push_back(std::move(ref));
  }
  return refs;
}

// The budget is the milliseconds left before the deadline. With no pusher or no time left nothing
// is sent. The push result is ignored, so the entry stays collecting and OnAgentConnected can send
// it again: with a 10 s deadline, a reconnect after 4 s gets a budget of 6000.
void Service::dispatchSnapshot(std::string_view agent_id, std::string_view incident_id, std::string_view request_id,
                               Time deadline, std::vector<cfg::SnapshotTargetRef> refs) {
  Pusher* p = pusher_.load();
  if (!p) return;
  const int64_t budget = deadline.Sub(now()).WholeMilliseconds();
  if (budget <= 0) return;
  cfg::IncidentSnapshotRequest req{.RequestID = std::string(request_id),
                                   .IncidentID = std::string(incident_id),
                                   .BudgetMs = budget,
                                   .Targets = std::move(refs)};
  (void)p->PushIncidentSnapshotRequest(agent_id, req);
}

// Reuses the snapshot the base created. When none exists, it inserts an empty collecting one with
// a deadline counted from now and reads again, so the row kept by OR IGNORE, possibly inserted
// concurrently, is the one used.
Error Service::OnIncidentOpened(const Context& ctx, const eventbus::IncidentEvent& ev) {
  const std::string& incident = ev.IncidentID;
  std::string snapID, baseText;
  Time deadline;
  auto readSnapshot = [&] {
    return deps_.db.Read()
        .QueryRow(ctx, "SELECT id, deadline_at, base FROM incident_snapshots WHERE incident_id = ?", {incident})
        .Scan(snapID, deadline, baseText);
  };
  Error err = readSnapshot();
  if (err && base::errors::Is(err, store::ErrNoRows())) {
    Time t = now();
    const int64_t deadlineMs = setting(ctx, settings::kIncidentSnapshotDeadlineMs);
    Result<store::ExecResult> ins = deps_.db.Exec(
        ctx,
        "INSERT OR IGNORE INTO incident_snapshots(id, incident_id, status, base, total_bytes, truncated, "
        "deadline_at, created_at) VALUES(?,?,'collecting','',0,0,?,?)",
        {newID("isnap_"), incident, t.Add(base::time::Millisecond * deadlineMs), t});
    if (!ins) return Wrap(ins.error(), "snapshot: create");
    err = readSnapshot();
  }
  if (err) return Wrap(err, "snapshot: read");

  // One entry is made per distinct agent with a signal on the incident.
  Result<std::vector<std::string>> agents = store::CollectRows<std::string>(deps_.db.Read().Query(
      ctx, "SELECT DISTINCT agent_id FROM fault_signals WHERE incident_id = ?", {incident}));
  if (!agents) return Wrap(agents.error(), "snapshot: agents");

  const Time requested = now();
  for (const std::string& agent : *agents) {
    std::string reqID = newID("isnapreq_");
    std::vector<cfg::SnapshotTargetRef> refs = snapshotTargets(ctx, incident, agent, baseText);
    // An agent with no targets stores the JSON text null.
    std::string refsText = "null";
    if (!refs.empty()) {
      Result<std::string> t = json::Marshal(refs);
      refsText = t ? *t : std::string();
    }
    Result<store::ExecResult> ins = deps_.db.Exec(
        ctx,
        "INSERT OR IGNORE INTO incident_snapshot_entries(id, snapshot_id, request_id, agent_id, agent_name, "
        "status, targets, requested_at) VALUES(?,?,?,?,?,'collecting',?,?)",
        {newID("isne_"), snapID, reqID, agent, agentName(ctx, agent), refsText, requested});
    if (!ins) return Wrap(ins.error(), "snapshot: entry");
    // Only a newly inserted entry is pushed; an ignored insert sends nothing.
    if (ins->rows_affected > 0) dispatchSnapshot(agent, incident, reqID, deadline, std::move(refs));
  }
  // A snapshot whose deadline is already past ends here, its entries timed out, without waiting
  // for a tick.
  return finalizeSnapshot(ctx, snapID, false);
}

// Re-sends each still-collecting entry of this agent whose snapshot deadline lies ahead. It reuses
// the stored request ID and targets, so a later reply still matches its entry.
void Service::OnAgentConnected(const Context& ctx, std::string_view agent_id) {
  if (!pusher_.load()) return;
  Result<store::Rows> rows = deps_.db.Read().Query(
      ctx,
      "SELECT e.request_id, e.targets, s.incident_id, s.deadline_at FROM incident_snapshot_entries e "
      "JOIN incident_snapshots s ON s.id = e.snapshot_id "
      "WHERE e.agent_id = ? AND e.status = 'collecting' AND s.deadline_at > ?",
      {agent_id, now()});
  if (!rows) return;
  struct pend {
    std::string RequestID, IncidentID;
    Time Deadline;
    std::vector<cfg::SnapshotTargetRef> Refs;
  };
  std::vector<pend> pending;
  while (rows->Next()) {
    pend p;
    std::string refs;
    // A scan error ends the loop; entries already read are still pushed.
    if (rows->Scan(p.RequestID, refs, p.IncidentID, p.Deadline)) break;
    // Stored targets that cannot be parsed are sent as an empty list.
    if (!refs.empty() && json::Unmarshal(refs, p.Refs)) p.Refs.clear();
    pending.push_back(std::move(p));
  }
  rows->Close();  // the push may block; give the reader back first
  for (pend& p : pending) dispatchSnapshot(agent_id, p.IncidentID, p.RequestID, p.Deadline, std::move(p.Refs));
}

// --- Replies.

Error Service::IngestSnapshot(const Context& ctx, std::string_view agent_id, const tel::IncidentSnapshot& reply) {
  std::string snapID, entryAgent, entryStatus, incident;
  Error err = deps_.db.Read()
                  .QueryRow(ctx,
                            "SELECT s.id, e.agent_id, e.status, s.incident_id FROM incident_snapshot_entries e "
                            "JOIN incident_snapshots s ON s.id = e.snapshot_id WHERE e.request_id = ?",
                            {reply.RequestID})
                  .Scan(snapID, entryAgent, entryStatus, incident);
  // A reply for an unknown request is dropped without an error.
  if (err && base::errors::Is(err, store::ErrNoRows())) return Error();
  if (err) return Wrap(err, "snapshot reply: lookup");
  // Replies from another agent, for another incident, or for an entry that is already finished are
  // dropped silently.
  if (entryAgent != agent_id || incident != reply.IncidentID || entryStatus != kCollecting) return Error();

  entryPayload p;
  int kept = 0, collected = 0;
  std::set<std::string> got;
  if (reply.Groups) {
    for (const tel::SnapshotGroupResult& g : *reply.Groups) {
      // kept counts known groups and collected counts those reported as collected; only collected
      // groups have their data copied below.
      if (!knownGroup(g.Group)) continue;
      if (!p.Groups) p.Groups.emplace();
      tel::SnapshotGroupResult kept_g = g;
      kept_g.Reason = cut(kept_g.Reason);
      p.Groups->push_back(std::move(kept_g));
      ++kept;
      if (g.Status == "collected") {
        ++collected;
        got.insert(g.Group);
      }
    }
  }
  if (got.count("network")) p.Network = reply.Network;
  if (got.count("agent")) p.Agent = reply.Agent;
  if (got.count("resources")) p.Resources = reply.Resources;
  if (got.count("targets")) p.Targets = reply.Targets;
  if (p.Agent) {
    p.Agent->Hostname = cut(p.Agent->Hostname);
    p.Agent->AgentVersion = cut(p.Agent->AgentVersion);
  }
  // Example: network collected, resources failed and one unknown group give kept 2 and collected
  // 1, hence partial, and the resources data is not stored.
  std::string status = (kept == 0 || collected == 0) ? kFailed : (collected == kept ? kComplete : kPartial);

  const Time t = now();
  // Saturating: a wildly wrong agent clock must not overflow the difference.
  int64_t skew = t.Sub(reply.CollectedAt).WholeMilliseconds();
  // Skew is the absolute difference, so an agent clock ahead of the server counts the same as one
  // behind it.
  skew = skew < 0 ? -skew : skew;
  std::string reason = status == kFailed ? "no_groups_collected" : "";

  Result<std::string> text = json::Marshal(p);
  std::string payload = text ? *text : std::string();
  // An oversized payload loses its targets, network and resources together, keeping the groups and
  // agent data; if it is still over the limit or fails to marshal, the payload is stored empty.
  if (payload.size() > kMaxReplyBytes) {
    p.Targets.clear();
    p.Network.reset();
    p.Resources.reset();
    Result<std::string> smaller = json::Marshal(p);
    payload = smaller && smaller->size() <= kMaxReplyBytes ? *smaller : std::string();
    base::log::Printf("snapshot reply: agent {} sent {} bytes for request {}; stored without its details",
                      agent_id, text->size(), reply.RequestID);
  }
  // The status guard makes the update happen at most once per entry; a reply racing one that
  // already finished the entry affects no rows and skips finalizing.
  Result<store::ExecResult> up = deps_.db.Exec(
      ctx,
      "UPDATE incident_snapshot_entries SET status = ?, reason = ?, clock_skew_ms = ?, skewed = ?, payload = ?, "
      "received_at = ? WHERE request_id = ? AND status = 'collecting'",
      {status, reason, skew, skew > kSkewedMs, payload, t, reply.RequestID});
  if (!up) return Wrap(up.error(), "snapshot reply: store");
  if (up->rows_affected == 0) return Error();
  return finalizeSnapshot(ctx, snapID, false);
}

}  // namespace quorvin::servercore::incidentops
