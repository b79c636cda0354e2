/*
 * Store helpers behind fault signals and incidents, all run through a store::Querier the caller
 * passes in. A signal is written as a firing row with its rounds encoded as JSON. An incident is
 * found by its open key or created, and a concurrent creator's incident is joined if the insert
 * fails. Timeline entries are appended on a best-effort basis. Group and agent names are looked up
 * with fallbacks when rows or values are missing. An incident summary is rendered from the details
 * of its firing signals.
 */
#include "server-core/fault/signals_internal.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "server-core/fault/vocab.h"
#include "server-core/notifytext/titles.h"
#include "server-core/store/collect.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;

// The port comes in as a separate argument rather than from the signal. State is always written as
// 'firing'. An empty round list is stored as "[]" without calling the encoder.
Error insertSignal(const Context& ctx, store::Querier& q, const Signal& sig, int64_t port) {
  // Encode first so a bad record writes nothing.
  std::string rounds = "[]";
  if (!sig.Rounds.empty()) {
    auto enc = base::json::Marshal(sig.Rounds);
    // An encoding failure returns before any SQL runs, so no partial row exists.
    if (!enc) return errors::Wrap(enc.error(), "fault: encode rounds");
    rounds = std::move(*enc);
  }
  auto res = q.Exec(
      ctx,
      "INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, probe_kind, "
      "group_id, group_name, target_name, target_addr, target_port, agent_name, layer, severity, "
      "state, fail_threshold, recover_threshold, metric_kind, comparator, value, threshold, "
      "reason_code, reason_detail, baseline_p50, baseline_p95, resolver_addr, resolver_protocol, "
      "stun_addr, stun_transport, proxy_id, proxy_type, proxy_addr, proxy_config_serial, "
      "rounds_json, observed_at, confirmed_at, incident_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, 'firing', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {sig.ID, sig.SiteID, sig.AgentID, sig.TargetID, sig.DetectorKey, sig.ProbeKind, sig.GroupID,
       sig.GroupName, sig.TargetName, sig.TargetAddr, port, sig.AgentName, sig.Layer, sig.Severity,
       sig.FailThreshold, sig.RecoverThreshold, sig.MetricKind, sig.Comparator, sig.Value,
       sig.Threshold, sig.ReasonCode, sig.ReasonDetail, sig.BaselineP50, sig.BaselineP95,
       sig.ResolverAddr, sig.ResolverProtocol, sig.StunAddr, sig.StunTransport, sig.ProxyID,
       sig.ProxyType, sig.ProxyAddr, sig.ProxyConfigSerial, rounds, sig.ObservedAt,
       sig.ConfirmedAt, sig.IncidentID});
  if (!res) return errors::Wrap(res.error(), "fault: insert signal");
  return Error();
}

namespace {

// The open incident of a key; ErrNoRows when there is none.
Result<IncidentRef> openIncident(const Context& ctx, store::Querier& q, std::string_view key) {
  // Returns the Scan error as is, so callers can test it for ErrNoRows with errors::Is.
  IncidentRef ref;
  Error err = q.QueryRow(ctx, "SELECT id, severity FROM incidents WHERE open_key = ? AND state = 'open'",
                         {key})
                  .Scan(ref.ID, ref.Severity);
  if (err) return err;
  return ref;
}

}  // namespace

Result<IncidentRef> findOrCreateIncident(const Context& ctx, store::Querier& q,
                                         std::string_view open_key, std::string_view site_id,
                                         std::string_view group_id, std::string_view group_name,
                                         std::string_view title, std::string_view severity,
                                         std::string_view layer, Time opened_at) {
  auto found = openIncident(ctx, q, open_key);
  // An incident that is already open is reused. Only ErrNoRows leads on to creating one, and any
  // other lookup error is wrapped and returned.
  if (found) return found;
  if (!errors::Is(found.error(), store::ErrNoRows()))
    return errors::Wrap(found.error(), "fault: find incident");

  // The new incident gets a fresh "inc_"-prefixed ID. If ID generation fails, nothing is inserted.
  auto id = base::crypto::NewID("inc_");
  if (!id) return errors::Wrap(id.error(), "fault: incident id");
  auto ins = q.Exec(ctx,
                    "INSERT INTO incidents (id, site_id, group_id, group_name, open_key, title, "
                    "suspected_layer, state, severity, opened_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, 'open', ?, ?)",
                    {*id, site_id, group_id, group_name, open_key, title, layer, severity,
                     opened_at});
  // A created incident returns its new ID directly, while a found one carries the ID and severity
  // read from its row.
  if (ins) return IncidentRef{*id, true, ""};
  // Another writer may have opened the key in between: join its incident.
  auto again = openIncident(ctx, q, open_key);
  if (again) return again;
  // When both the insert and the second lookup fail, the insert's error is the one reported.
  return errors::Wrap(ins.error(), "fault: create incident");
}

// Best-effort: an empty incident ID, a failed ID generation or a failed insert all return
// silently, and the caller cannot tell.
void addTimeline(const Context& ctx, store::Querier& q, std::string_view incident_id,
                 std::string_view kind, std::string_view message, std::string_view ref, Time ts) {
  if (incident_id.empty()) return;
  auto id = base::crypto::NewID("tl_");
  if (!id) return;
  (void)q.Exec(ctx,
               "INSERT INTO incident_timeline (id, incident_id, ts, kind, message, ref) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               {*id, incident_id, ts, kind, message, ref});
}

// An empty group ID returns empty metadata without querying, and so does a missing group row.
// Merge is true only when merge_enabled is exactly 1.
Result<GroupMeta> groupMeta(const Context& ctx, store::Querier& q, std::string_view group_id) {
  GroupMeta meta;
  if (group_id.empty()) return meta;
  int64_t merge = 0;
  Error err = q.QueryRow(ctx, "SELECT name, merge_enabled FROM monitor_groups WHERE id = ?",
                         {group_id})
                  .Scan(meta.Name, merge);
  if (errors::Is(err, store::ErrNoRows())) return GroupMeta{};
  if (err) return errors::Wrap(err, "fault: group meta");
  meta.Merge = merge == 1;
  return meta;
}

// Picks the first non-null, non-empty value among display_name and hostname. It falls back to the
// agent ID itself, including when the agent row does not exist.
Result<std::string> agentDisplayName(const Context& ctx, store::Querier& q,
                                     std::string_view agent_id) {
  std::optional<std::string> display, host;
  Error err = q.QueryRow(ctx, "SELECT display_name, hostname FROM agents WHERE id = ?", {agent_id})
                  .Scan(display, host);
  if (errors::Is(err, store::ErrNoRows())) return std::string(agent_id);
  if (err) return errors::Wrap(err, "fault: agent name");
  if (display && !display->empty()) return *display;
  if (host && !host->empty()) return *host;
  return std::string(agent_id);
}

// Scans twelve columns in this fixed order. The SELECT list built from kDetailColumns must name
// the same columns in the same order.
Result<std::vector<notifytext::FaultDetail>> ScanDetails(Result<store::Rows> rows) {
  return store::CollectRows<notifytext::FaultDetail>(
      std::move(rows), [](store::Rows& r, notifytext::FaultDetail& d) {
        return r.Scan(d.ProbeKind, d.MetricKind, d.Comparator, d.Threshold, d.Value, d.ReasonCode,
                      d.ReasonDetail, d.TargetName, d.Target, d.Layer, d.Severity, d.AgentHost);
      });
}

// Only signals of this incident that are still firing enter the summary, rendered with the "zh"
// language code. A query or scan failure is wrapped and returned.
Result<std::string> renderIncidentSummary(const Context& ctx, store::Querier& q,
                                          std::string_view incident_id) {
  auto details = ScanDetails(q.Query(ctx,
                                     std::string("SELECT ") + kDetailColumns +
                                         " FROM fault_signals WHERE incident_id = ? AND state = "
                                         "'firing'",
                                     {incident_id}));
  if (!details) return errors::Wrap(details.error(), "fault: summary");
  notifytext::Payload p;
  p.Details = std::move(*details);
  return notifytext::RenderSummary("zh", p);
}

}  // namespace quorvin::servercore::fault
