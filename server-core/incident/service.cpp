/*
 * Reads incidents, alert storms and timelines for a site with plain SELECTs, and turns each row
 * into an Incident, Storm or TimelineEntry. Two fixed SELECT texts compute every derived count as
 * a correlated sub-query. where() turns a Filter into an AND-joined condition with its bound
 * values, and each Service method adds its own WHERE, ORDER BY and LIMIT before passing the rows
 * to a scanner. The scanner templates accept both a single Row and a Rows cursor, so Get and List
 * read the same column order. Every query goes through db_->Read().
 */
#include "server-core/incident/service_internal.h"

#include <utility>

#include "base/text/text.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::incident {

namespace {

// Every count is a sub-query served by an index on the counted table's incident or storm column;
// a storm's deliveries are counted apart so that no OR defeats those indexes.
constexpr char kIncidentSelect[] =
    "SELECT i.id, i.site_id, i.group_id, COALESCE(i.group_name, ''), COALESCE(i.title, ''), "
    "COALESCE(i.suspected_layer, ''), i.state, i.severity, COALESCE(i.summary, ''), "
    "COALESCE(i.resolve_reason, ''), i.evidence_expired, "
    "COALESCE((SELECT s.status FROM incident_snapshots s WHERE s.incident_id = i.id), ''), "
    "(SELECT COUNT(DISTINCT r.report_id) FROM trace_report_refs r WHERE r.incident_id = i.id), "
    "(SELECT COUNT(*) FROM fault_signals f WHERE f.incident_id = i.id), "
    "(SELECT COUNT(*) FROM fault_signals f WHERE f.incident_id = i.id AND f.state = 'firing'), "
    "(SELECT COUNT(*) FROM notification_deliveries d WHERE d.incident_id = i.id AND "
    "d.status = 'sent') + (SELECT COUNT(*) FROM notification_deliveries d WHERE "
    "d.storm_id = i.storm_id AND d.status = 'sent'), "
    "(SELECT COUNT(*) FROM notification_deliveries d WHERE d.incident_id = i.id AND "
    "d.status = 'pending') + (SELECT COUNT(*) FROM notification_deliveries d WHERE "
    "d.storm_id = i.storm_id AND d.status = 'pending'), "
    "COALESCE(i.attribution, ''), COALESCE(i.attribution_evidence, ''), "
    "COALESCE(i.storm_id, ''), i.opened_at, i.resolved_at FROM incidents i";

// A storm's counts run over its incidents, not over signals: FaultCount is the number of incidents
// with this storm_id, OpenFaultCount those still open, and GroupCount their distinct groups.
// Unlike kIncidentSelect, only the storm's own deliveries are counted.
constexpr char kStormSelect[] =
    "SELECT s.id, s.site_id, s.agent_id, COALESCE(s.agent_name, ''), s.state, s.severity, "
    "COALESCE(s.suspected_layer, ''), "
    "(SELECT COUNT(*) FROM incidents i WHERE i.storm_id = s.id), "
    "(SELECT COUNT(*) FROM incidents i WHERE i.storm_id = s.id AND i.state = 'open'), "
    "(SELECT COUNT(DISTINCT i.group_id) FROM incidents i WHERE i.storm_id = s.id), "
    "(SELECT COUNT(*) FROM notification_deliveries d WHERE d.storm_id = s.id AND "
    "d.status = 'sent'), "
    "(SELECT COUNT(*) FROM notification_deliveries d WHERE d.storm_id = s.id AND "
    "d.status = 'pending'), "
    "s.opened_at, s.resolved_at FROM alert_storms s";

// Reads one incident row of kIncidentSelect from a Row or a Rows.
template <class Scanner>
Error scanIncident(Scanner& s, Incident& in) {
  // evidence_expired is read as an integer and the evidence as plain text; both are converted
  // after the scan.
  int64_t expired = 0;
  std::string evidence;
  // The Scan arguments must follow kIncidentSelect's column order exactly; a column added there
  // needs a matching member in the same position here.
  if (Error e = s.Scan(in.ID, in.SiteID, in.GroupID, in.GroupName, in.Title, in.SuspectedLayer,
                       in.State, in.Severity, in.Summary, in.ResolveReason, expired,
                       in.SnapshotStatus, in.TraceCount, in.MemberCount, in.ActiveMemberCount,
                       in.NotifiedCount, in.PendingNotifyCount, in.Attribution, evidence,
                       in.StormID, in.OpenedAt, in.ResolvedAt))
    return e;
  // Only a stored 1 counts as expired; any other value reads as false.
  in.EvidenceExpired = expired == 1;
  // Passed through as stored; a damaged text is left out rather than breaking the whole answer.
  if (!evidence.empty() && evidence != "[]" && base::json::Valid(evidence))
    in.AttributionEvidence.text = std::move(evidence);
  return Error();
}

// Same column-order rule as scanIncident, but against kStormSelect.
template <class Scanner>
Error scanStorm(Scanner& s, Storm& st) {
  if (Error e = s.Scan(st.ID, st.SiteID, st.AgentID, st.AgentName, st.State, st.Severity,
                       st.SuspectedLayer, st.FaultCount, st.OpenFaultCount, st.GroupCount,
                       st.NotifiedCount, st.PendingNotifyCount, st.OpenedAt, st.ResolvedAt))
    return e;
  // Both times are converted to UTC after scanning; ResolvedAt only when present, since an open
  // storm's NULL leaves the optional empty.
  st.OpenedAt = st.OpenedAt.UTC();
  if (st.ResolvedAt) st.ResolvedAt = st.ResolvedAt->UTC();
  return Error();
}

}  // namespace

// The site condition always comes first, so sql is never empty and callers can prepend " WHERE "
// without checking. The other conditions follow in a fixed order, joined by AND.
Where where(const Filter& f, std::string_view site_id) {
  Where w;
  // Keeps sql and args in step: a condition with n placeholders must come with exactly n values,
  // in placeholder order.
  auto add = [&](std::string_view cond, std::initializer_list<store::Arg> args) {
    if (!w.sql.empty()) w.sql += " AND ";
    w.sql += cond;
    w.args.insert(w.args.end(), args);
  };
  add("i.site_id = ?", {site_id});
  // Only the two known words filter; for example State "closed" adds no condition, and all of the
  // site's incidents match.
  if (f.State == "open" || f.State == "resolved") add("i.state = ?", {f.State});
  if (!f.Severity.empty()) add("i.severity = ?", {f.Severity});
  if (!f.GroupID.empty()) add("i.group_id = ?", {f.GroupID});
  if (!f.StormID.empty()) add("i.storm_id = ?", {f.StormID});
  // Agent, target and probe filters use EXISTS over the incident's signals, so an incident matches
  // once however many signals match, firing or resolved.
  if (!f.AgentID.empty())
    add("EXISTS (SELECT 1 FROM fault_signals f WHERE f.incident_id = i.id AND f.agent_id = ?)",
        {f.AgentID});
  if (!f.TargetID.empty())
    add("EXISTS (SELECT 1 FROM fault_signals f WHERE f.incident_id = i.id AND f.target_id = ?)",
        {f.TargetID});
  // ProbeKind is bound twice because it is matched against either column; "availability" therefore
  // matches by detector key across all probe kinds.
  if (!f.ProbeKind.empty())
    add("EXISTS (SELECT 1 FROM fault_signals f WHERE f.incident_id = i.id AND "
        "(f.probe_kind = ? OR f.detector_key = ?))",
        {f.ProbeKind, f.ProbeKind});
  // Surrounding spaces are trimmed, so a blank query adds nothing and " router " becomes the
  // pattern "%router%".
  std::string_view query = base::text::TrimSpace(f.Query);
  if (!query.empty()) {
    // The user's text is only ever a bound LIKE pattern; its own % and _ stay wildcards.
    // Built by appending: g++ 12 warns falsely of overlapping copies in "%" + std::string(...).
    std::string pattern;
    pattern.reserve(query.size() + 2);
    pattern += '%';
    pattern += query;
    pattern += '%';
    // The pattern is kept in w.owned, a deque whose elements keep their address when more are
    // added, so the five args referring to p stay valid as long as w.owned lives.
    const std::string& p = w.owned.emplace_back(std::move(pattern));
    // One pattern fills five placeholders: title, summary, and the target name, target address and
    // agent name of any of the incident's signals.
    add("(i.title LIKE ? OR i.summary LIKE ? OR EXISTS (SELECT 1 FROM fault_signals f WHERE "
        "f.incident_id = i.id AND (f.target_name LIKE ? OR f.target_addr LIKE ? OR "
        "f.agent_name LIKE ?)))",
        {p, p, p, p, p});
  }
  // Since is inclusive and Until exclusive, so back-to-back windows never count an incident twice.
  if (f.Since) add("i.opened_at >= ?", {*f.Since});
  if (f.Until) add("i.opened_at < ?", {*f.Until});
  return w;
}

// limit and offset are appended after the filter's values to match the final two placeholders. The
// id tie-break keeps incidents with the same opening time in a fixed order, so pages neither
// repeat nor skip rows.
Result<std::vector<Incident>> Service::List(const Context& ctx, std::string_view site_id,
                                            int64_t limit, int64_t offset, const Filter& f) {
  Where w = where(f, site_id);
  std::string sql = std::string(kIncidentSelect) + " WHERE " + w.sql +
                    " ORDER BY i.opened_at DESC, i.id DESC LIMIT ? OFFSET ?";
  w.args.emplace_back(limit);
  w.args.emplace_back(offset);
  return store::CollectRows<Incident>(db_->Read().Query(ctx, sql, w.args),
                                      scanIncident<store::Rows>);
}

// Uses the same where() without kIncidentSelect's sub-queries, so the total equals the number of
// rows List would return without paging.
Result<int64_t> Service::Count(const Context& ctx, std::string_view site_id, const Filter& f) {
  Where w = where(f, site_id);
  int64_t n = 0;
  if (Error e = db_->Read()
                    .QueryRow(ctx, "SELECT COUNT(*) FROM incidents i WHERE " + w.sql, w.args)
                    .Scan(n))
    return e;
  return n;
}

// No site condition: any incident by id. A missing id comes back as the row's scan error.
Result<Incident> Service::Get(const Context& ctx, std::string_view id) {
  store::Row row =
      db_->Read().QueryRow(ctx, std::string(kIncidentSelect) + " WHERE i.id = ?", {id});
  Incident in;
  if (Error e = scanIncident(row, in)) return e;
  return in;
}

// rowid breaks ties between entries with the same ts, so they keep their insertion order; a NULL
// message or ref reads as an empty string.
Result<std::vector<TimelineEntry>> Service::Timeline(const Context& ctx, std::string_view id) {
  return store::CollectRows<TimelineEntry>(
      db_->Read().Query(ctx,
                        "SELECT ts, kind, COALESCE(message, ''), COALESCE(ref, '') "
                        "FROM incident_timeline WHERE incident_id = ? ORDER BY ts, rowid",
                        {id}),
      [](store::Rows& r, TimelineEntry& t) { return r.Scan(t.TS, t.Kind, t.Message, t.Ref); });
}

// Site and state only, with no Filter and no sub-queries.
Result<int64_t> Service::CountOpen(const Context& ctx, std::string_view site_id) {
  int64_t n = 0;
  if (Error e = db_->Read()
                    .QueryRow(ctx,
                              "SELECT COUNT(*) FROM incidents WHERE site_id = ? AND state = 'open'",
                              {site_id})
                    .Scan(n))
    return e;
  return n;
}

// Each comparison yields 0 or 1, so SUM counts matching rows. COALESCE turns the NULL sum of a
// site without incidents into 0.
std::pair<Stats, Error> Service::OverviewStats(const Context& ctx, std::string_view site_id,
                                               Time since) {
  Stats st;
  if (Error e = db_->Read()
                    .QueryRow(ctx,
                              "SELECT COALESCE(SUM(state = 'open'), 0), "
                              "COALESCE(SUM(opened_at >= ?), 0), "
                              "COALESCE(SUM(resolved_at IS NOT NULL AND resolved_at >= ?), 0) "
                              "FROM incidents WHERE site_id = ?",
                              {since, since, site_id})
                    .Scan(st.Open, st.Opened24h, st.Resolved24h))
    return {Stats{}, e};
  // Counts layers over open incidents and incidents opened since the given moment, highest count
  // first with ties broken by text order; dns 2 and lan 2 give dns.
  Error e = db_->Read()
                .QueryRow(ctx,
                          "SELECT suspected_layer FROM incidents WHERE site_id = ? AND "
                          "(state = 'open' OR opened_at >= ?) AND "
                          "COALESCE(suspected_layer, '') <> '' GROUP BY suspected_layer "
                          "ORDER BY COUNT(*) DESC, suspected_layer ASC LIMIT 1",
                          {site_id, since})
                .Scan(st.TopLayer);
  // No row, meaning no such incident has a layer, is not an error and leaves TopLayer empty. Any
  // other error is returned together with the counts already read.
  if (e && !base::errors::Is(e, store::ErrNoRows())) return {st, e};
  return {st, Error()};
}

// Newest first, with the same id tie-break as List.
Result<std::vector<Storm>> Service::OpenStorms(const Context& ctx, std::string_view site_id) {
  return store::CollectRows<Storm>(
      db_->Read().Query(ctx,
                        std::string(kStormSelect) +
                            " WHERE s.site_id = ? AND s.state = 'open' "
                            "ORDER BY s.opened_at DESC, s.id DESC",
                        {site_id}),
      scanStorm<store::Rows>);
}

// No state or site condition: a resolved storm of any site is returned too.
Result<Storm> Service::GetStorm(const Context& ctx, std::string_view id) {
  store::Row row = db_->Read().QueryRow(ctx, std::string(kStormSelect) + " WHERE s.id = ?", {id});
  Storm st;
  if (Error e = scanStorm(row, st)) return e;
  return st;
}

}  // namespace quorvin::servercore::incident
