/*
 * Reads stored trace reports back for display, both as a per-incident list with counts of active
 * links and as a single report with its hops grouped by TTL. One shared column list and
 * scanSummary keep the SELECT order and the scan order in step; both queries append their extra
 * columns after it.
 */
#include "base/errors/error.h"
#include "server-core/incidentops/service.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::incidentops {

using base::errors::Wrap;

namespace {

// The order here must match the argument order in scanSummary, so adding a column means changing
// both.
constexpr char kSummaryColumns[] =
    "r.id, r.agent_id, r.agent_name, r.mode, r.dest_host, r.dest_ip, r.port, r.status, r.reason, r.reached, "
    "r.reached_ttl, r.trigger_reason, r.trigger_streak, r.first_failed_at, r.fallback_from, r.fallback_reason, "
    "r.subject_kind, r.subject_reason, r.path_scope, r.egress_id, r.egress_config_serial, r.started_at, "
    "r.completed_at, r.received_at";

// Scans kSummaryColumns followed by the extra columns.
template <class... Extra>
Error scanSummary(store::Rows& r, TraceSummary& s, Extra&... extra) {
  // reached is read as an integer, and only 1 counts as true.
  int64_t reached = 0;
  Error e = r.Scan(s.ReportID, s.AgentID, s.AgentName, s.Mode, s.DestHost, s.DestIP, s.Port, s.Status, s.Reason,
                   reached, s.ReachedTTL, s.TriggerReason, s.TriggerStreak, s.FirstFailedAt, s.FallbackFrom,
                   s.FallbackReason, s.SubjectKind, s.SubjectReason, s.PathScope, s.EgressID, s.EgressConfigSerial,
                   s.StartedAt, s.CompletedAt, s.ReceivedAt, extra...);
  s.Reached = reached == 1;
  return e;
}

}  // namespace

// Newest first. ?1 is bound once and used twice, and the extra column counts only this incident's
// active links, so a report whose links are all inactive is still listed with 0.
Result<std::vector<TraceSummary>> Service::TracesForIncident(const Context& ctx, std::string_view incident_id) {
  std::string sql = std::string("SELECT ") + kSummaryColumns +
                    ", (SELECT COUNT(*) FROM trace_report_refs a WHERE a.report_id = r.id AND a.incident_id = ?1 "
                    "AND a.active = 1) FROM trace_reports r WHERE r.id IN "
                    "(SELECT report_id FROM trace_report_refs WHERE incident_id = ?1) ORDER BY r.received_at DESC";
  Result<std::vector<TraceSummary>> out = store::CollectRows<TraceSummary>(
      deps_.db.Read().Query(ctx, sql, {incident_id}),
      [](store::Rows& r, TraceSummary& s) { return scanSummary(r, s, s.ActiveRefs); });
  if (!out) return Wrap(out.error(), "traces of incident");
  return out;
}

// Returns an empty optional when no report has this id. Otherwise it returns the summary, the site
// id and the hops ordered by TTL and attempt.
Result<std::optional<FoundTraceReport>> Service::TraceReport(const Context& ctx, std::string_view report_id) {
  std::string sql = std::string("SELECT ") + kSummaryColumns + ", r.site_id FROM trace_reports r WHERE r.id = ?";
  Result<store::Rows> rows = deps_.db.Read().Query(ctx, sql, {report_id});
  if (!rows) return Wrap(rows.error(), "trace report");
  FoundTraceReport found;
  bool any = false;
  while (rows->Next()) {
    if (Error e = scanSummary(*rows, found.View.Summary, found.SiteID)) return Wrap(e, "trace report");
    any = true;
  }
  if (Error e = rows->Err()) return Wrap(e, "trace report");
  rows->Close();
  if (!any) return std::optional<FoundTraceReport>();
  Error err = store::ForEachRow(
      deps_.db.Read().Query(ctx,
                            "SELECT ttl, attempt, addr, hostname, rtt_us, timed_out FROM trace_hops "
                            "WHERE report_id = ? ORDER BY ttl, attempt",
                            {report_id}),
      [&](store::Rows& r) -> Error {
        int64_t ttl = 0, timedOut = 0;
        std::optional<int64_t> rtt;
        TraceAttemptView a;
        if (Error e = r.Scan(ttl, a.Attempt, a.Addr, a.Hostname, rtt, timedOut)) return e;
        // Example: 12345 µs gives 12.345 ms. A null rtt gives 0, so a timed-out attempt shows zero
        // alongside Timeout.
        a.RTTMs = rtt ? static_cast<double>(*rtt) / 1000.0 : 0;
        a.Timeout = timedOut == 1;
        std::vector<TraceHopView>& hops = found.View.Hops;
        // Rows arrive sorted by ttl then attempt, so a new hop starts exactly when the TTL
        // changes.
        if (hops.empty() || hops.back().TTL != ttl) hops.push_back(TraceHopView{.TTL = ttl});
        hops.back().Attempts.push_back(std::move(a));
        return Error();
      });
  if (err) return Wrap(err, "trace hops");
  return std::optional<FoundTraceReport>(std::move(found));
}

}  // namespace quorvin::servercore::incidentops
