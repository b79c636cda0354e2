// The notices of planned messages, assembled when they are sent from what the incident and storm
// tables hold then.
#include "server-core/notifypolicy/payload_internal.h"

#include <set>
#include <utility>

#include "base/json/json.h"
#include "server-core/fault/signals.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"
#include "server-core/vocab/vocab.h"

namespace quorvin::servercore::notifypolicy {

namespace errors = base::errors;

namespace {

// The notice's scope is single for at most one distinct agent host and site for more.
constexpr char kScopeSingle[] = "single";
constexpr char kScopeWholeSite[] = "site";

// Encodes byte by byte. Letters, digits and "-_.~" are kept, a space becomes '+', and anything
// else becomes %XX in uppercase hex. Example: "a b/c" becomes "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The fault details of an incident's signals, of one state when state is given; a failure gives
// none, as details only enrich a notice.
std::vector<notifytext::FaultDetail> details(const Context& ctx, store::Querier& q,
                                             std::string_view incident_id,
                                             std::string_view state) {
  // The columns come from fault::kDetailColumns, the same list fault::ScanDetails scans in. An
  // empty state selects every signal of the incident.
  std::string sql = std::string("SELECT ") + fault::kDetailColumns +
                    " FROM fault_signals WHERE incident_id = ?";
  Result<std::vector<notifytext::FaultDetail>> out =
      state.empty() ? fault::ScanDetails(q.Query(ctx, sql, {incident_id}))
                    : fault::ScanDetails(q.Query(ctx, sql + " AND state = ?", {incident_id, state}));
  return out ? std::move(*out) : std::vector<notifytext::FaultDetail>{};
}

// One entry per signal of an agent-offline incident; unreadable rows are skipped.
std::vector<notifytext::AgentDetail> agents(const Context& ctx, store::Querier& q,
                                            std::string_view incident_id) {
  // The callback never returns an error, so a row that fails to scan is dropped and the rest are
  // still read. The result of ForEachRow is ignored, so a failed query gives an empty list.
  std::vector<notifytext::AgentDetail> out;
  (void)store::ForEachRow(
      q.Query(ctx,
              "SELECT agent_id, agent_name, observed_at, reason_detail FROM fault_signals "
              "WHERE incident_id = ? ORDER BY confirmed_at, id",
              {incident_id}),
      [&](store::Rows& r) -> Error {
        notifytext::AgentDetail a;
        if (!r.Scan(a.AgentID, a.Name, a.LastSeenAt, a.Reason)) out.push_back(std::move(a));
        return Error();
      });
  return out;
}

// The distinct targets whose signals recovered, sorted; unreadable rows are skipped.
std::vector<notifytext::RecoveredTarget> recoveredTargets(const Context& ctx, store::Querier& q,
                                                          std::string_view incident_id) {
  // Only signals resolved as recovered are read. DISTINCT merges signals with the same name,
  // address and kind into one entry.
  std::vector<notifytext::RecoveredTarget> out;
  (void)store::ForEachRow(
      q.Query(ctx,
              "SELECT DISTINCT target_name, target_addr, probe_kind FROM fault_signals "
              "WHERE incident_id = ? AND resolve_reason = 'recovered' "
              "ORDER BY probe_kind, target_name, target_addr",
              {incident_id}),
      [&](store::Rows& r) -> Error {
        notifytext::RecoveredTarget t;
        if (!r.Scan(t.Name, t.Addr, t.ProbeKind)) out.push_back(std::move(t));
        return Error();
      });
  return out;
}

// The monitor groups of the members that count, in order of their first member; a group takes
// the worst severity of its members and the layer of its first.
Result<std::vector<notifytext::StormGroup>> stormGroups(const Context& ctx, store::Querier& q,
                                                        std::string_view storm_id,
                                                        bool recovered_only) {
  // COALESCE turns a missing group into '', so ungrouped members share one entry. Entries merge
  // only when both id and name match. Rows are visited by opening time, so the first member fixes
  // a group's position and layer.
  std::string sql =
      "SELECT COALESCE(group_id, ''), COALESCE(group_name, ''), severity, "
      "COALESCE(suspected_layer, '') FROM incidents WHERE storm_id = ?";
  if (recovered_only) sql += " AND resolve_reason = 'recovered'";
  sql += " ORDER BY opened_at, rowid";
  std::vector<std::pair<std::string, notifytext::StormGroup>> groups;  // keyed by group id
  Error err = store::ForEachRow(q.Query(ctx, sql, {storm_id}), [&](store::Rows& r) -> Error {
    std::string id;
    notifytext::StormGroup g;
    // One unreadable row ends the whole read, and the error is returned.
    if (Error e = r.Scan(id, g.Name, g.Severity, g.Layer)) return e;
    // A linear search over the groups seen so far. Only a strictly higher severity rank replaces
    // the kept one, so on a tie the earlier member's severity stays.
    for (auto& [gid, have] : groups) {
      if (gid != id || have.Name != g.Name) continue;
      if (vocab::SeverityRankOf(g.Severity) > vocab::SeverityRankOf(have.Severity))
        have.Severity = g.Severity;
      return Error();
    }
    groups.emplace_back(std::move(id), std::move(g));
    return Error();
  });
  if (err) return err;
  std::vector<notifytext::StormGroup> out;
  for (auto& [id, g] : groups) out.push_back(std::move(g));
  return out;
}

}  // namespace

// A storm id takes precedence over an incident id. With base B and incident "in 1", the link is B
// + "/incidents?incident=in+1".
std::string consoleLink(std::string_view base_url, const Subject& s) {
  if (base_url.empty()) return "";
  bool storm = !s.stormID.empty();
  return std::string(base_url) + "/incidents?" + (storm ? "storm" : "incident") + "=" +
         queryEscape(storm ? s.stormID : s.incidentID);
}

Result<notifytext::Payload> buildIncidentPayload(const Context& ctx, store::Querier& q,
                                                 std::string_view incident_id,
                                                 std::string_view event, std::string_view url,
                                                 Time now) {
  notifytext::Payload p;
  std::string open_key, evidence;
  // Nullable columns are coalesced so they scan into plain strings. Missing evidence reads as
  // "[]". This read is the only failure the function reports.
  if (Error e = q.QueryRow(ctx,
                           "SELECT site_id, severity, COALESCE(suspected_layer, ''), "
                           "COALESCE(group_name, ''), open_key, state, COALESCE(attribution, ''), "
                           "COALESCE(attribution_evidence, '[]') FROM incidents WHERE id = ?",
                           {incident_id})
                    .Scan(p.SiteID, p.Severity, p.SuspectedLayer, p.GroupName, open_key, p.State,
                          p.Attribution, evidence))
    return errors::Wrap(e, "read incident");
  p.Event = std::string(event);
  p.IncidentID = std::string(incident_id);
  p.URL = std::string(url);
  p.At = now;
  // The "grp:" prefix of the open key marks an incident merged at group level.
  p.GroupMerged = open_key.starts_with("grp:");
  if (!p.Attribution.empty() && !evidence.empty() && evidence != "[]") {
    // Evidence that does not decode is left out; the cause alone still informs.
    if (base::json::Unmarshal(evidence, p.AttributionEvidence)) p.AttributionEvidence.clear();
  }

  // Agent-connectivity incidents are renamed: a resolution becomes agent.recovered and any other
  // event agent.offline. They list every signal's agent, always have single scope, and never carry
  // fault details.
  if (open_key.starts_with("agent:")) {
    p.Event = event == kEventIncidentResolved ? kEventAgentRecovered : kEventAgentOffline;
    p.Agents = agents(ctx, q, incident_id);
    p.AgentCount = static_cast<int64_t>(p.Agents.size());
    p.Scope = kScopeSingle;
    return p;
  }

  std::vector<notifytext::FaultDetail> read;
  // On resolution, every signal is read only to count hosts and Details stays empty. On opening,
  // only firing signals become Details.
  if (event == kEventIncidentResolved) {
    p.RecoveredTargets = recoveredTargets(ctx, q, incident_id);
    read = details(ctx, q, incident_id, "");
  } else {
    p.Details = details(ctx, q, incident_id, fault::kSignalFiring);
    read = p.Details;
  }
  // Counts distinct agent hosts. Two signals from "Desk" and one from another host give AgentCount
  // 2 and scope "site". Empty host names count as one host.
  std::set<std::string> hosts;
  for (const notifytext::FaultDetail& d : read) hosts.insert(d.AgentHost);
  p.AgentCount = static_cast<int64_t>(hosts.size());
  p.Scope = hosts.size() > 1 ? kScopeWholeSite : kScopeSingle;
  return p;
}

Result<notifytext::Payload> buildStormPayload(const Context& ctx, store::Querier& q,
                                              std::string_view storm_id, std::string_view event,
                                              std::string_view url, Time now) {
  notifytext::Payload p;
  notifytext::StormDetail detail;
  Time opened;
  std::optional<Time> resolved;
  if (Error e = q.QueryRow(ctx,
                           "SELECT site_id, COALESCE(agent_name, ''), severity, "
                           "COALESCE(suspected_layer, ''), state, opened_at, resolved_at "
                           "FROM alert_storms WHERE id = ?",
                           {storm_id})
                    .Scan(p.SiteID, detail.AgentName, p.Severity, p.SuspectedLayer, p.State,
                          opened, resolved))
    return errors::Wrap(e, "read storm");
  p.Scope = kScopeSingle;
  p.AgentCount = 1;
  p.Event = std::string(event);
  p.StormID = std::string(storm_id);
  p.URL = std::string(url);
  p.At = now;

  bool recovery = event == kEventStormResolved;
  if (recovery) {
    // A storm still unresolved measures up to now. Opened at kT and resolved at kT+90 gives 90; a
    // zero or negative span leaves DurationS unset.
    int64_t secs = resolved.value_or(now).Sub(opened).WholeSeconds();
    if (secs > 0) detail.DurationS = secs;
  }
  std::string count_sql = "SELECT COUNT(*) FROM incidents WHERE storm_id = ?";
  if (recovery) count_sql += " AND resolve_reason = 'recovered'";
  // For a recovery, only members resolved as recovered are counted, matching the filter
  // stormGroups applies.
  if (Error e = q.QueryRow(ctx, count_sql, {storm_id}).Scan(detail.FaultCount))
    return errors::Wrap(e, "count storm members");
  Result<std::vector<notifytext::StormGroup>> groups = stormGroups(ctx, q, storm_id, recovery);
  if (!groups) return errors::Wrap(groups.error(), "storm groups");
  detail.Groups = std::move(*groups);
  detail.GroupCount = static_cast<int64_t>(detail.Groups.size());
  // A storm recovery with no recovered member is an error, so no empty recovery notice is built.
  if (recovery && detail.FaultCount == 0)
    return errors::New("storm recovery without a recovered member");
  p.Storm = std::move(detail);
  return p;
}

}  // namespace quorvin::servercore::notifypolicy
