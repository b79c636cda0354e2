// The console's read side of fault signals. Reads go through the reader pool and see committed
// rows only; nothing here writes.
#include <string>
#include <vector>

#include "server-core/fault/fluctuations_internal.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::fault {

namespace {

// The last column says whether the fault is failing right now: never once resolved, always for a
// firing agent-offline signal (it has no detector state), otherwise while the detector counts
// failing rounds.
const std::string kSignalSelect = std::string(
    "SELECT s.id, s.site_id, s.agent_id, s.agent_name, s.target_id, s.target_name, "
    "s.target_addr, s.target_port, s.detector_key, s.probe_kind, s.group_id, s.group_name, "
    "s.layer, s.severity, s.state, s.resolve_reason, s.fail_threshold, s.recover_threshold, "
    "s.metric_kind, s.comparator, s.value, s.threshold, s.reason_code, s.reason_detail, "
    "s.baseline_p50, s.baseline_p95, s.rounds_json, s.observed_at, s.confirmed_at, "
    "s.resolved_at, s.incident_id, "
    "CASE WHEN s.state <> 'firing' THEN 0 "
    "WHEN s.detector_key = '") + kDetectorAgentConnectivity + "' THEN 1 "
    "WHEN COALESCE(d.fail_rounds, 0) > 0 THEN 1 ELSE 0 END "
    "FROM fault_signals s LEFT JOIN detector_state d ON d.target_id = s.target_id "
    "AND d.agent_id = s.agent_id AND d.detector_key = s.detector_key";

// Used whenever the caller asks for fewer than one or more than kMaxSignalLimit rows. An
// out-of-range limit falls back to this value rather than being clamped, so 1000 gives 50 rows,
// not 500.
constexpr int64_t kDefaultSignalLimit = 50;
constexpr int64_t kMaxSignalLimit = 500;

}  // namespace

// Runs any query whose columns match kSignalSelect in order, ending with the currently-abnormal
// flag, and turns each row into a Signal. A query or scan error, including a row with too few
// columns, comes back as the error instead of a partial list.
Result<std::vector<Signal>> querySignals(const Deps& deps, const Context& ctx,
                                         std::string_view sql, std::span<const store::Arg> args) {
  return store::CollectRows<Signal>(
      deps.db.Read().Query(ctx, sql, args), [&deps](store::Rows& rows, Signal& s) {
        std::string rounds;
        int64_t abnormal = 0;
        Error e = rows.Scan(s.ID, s.SiteID, s.AgentID, s.AgentName, s.TargetID, s.TargetName,
                            s.TargetAddr, s.Port, s.DetectorKey, s.ProbeKind, s.GroupID,
                            s.GroupName, s.Layer, s.Severity, s.State, s.ResolveReason,
                            s.FailThreshold, s.RecoverThreshold, s.MetricKind, s.Comparator,
                            s.Value, s.Threshold, s.ReasonCode, s.ReasonDetail, s.BaselineP50,
                            s.BaselineP95, rounds, s.ObservedAt, s.ConfirmedAt, s.ResolvedAt,
                            s.IncidentID, abnormal);
        if (e) return e;
        // Rounds are stored as JSON text; the tests expect an empty or malformed value to give no
        // rounds rather than an error.
        s.Rounds = decodeRounds(rounds);
        // Times are normalised to UTC, so every returned Signal has offset zero; a null
        // resolved_at stays empty.
        s.ObservedAt = s.ObservedAt.UTC();
        s.ConfirmedAt = s.ConfirmedAt.UTC();
        if (s.ResolvedAt) s.ResolvedAt = s.ResolvedAt->UTC();
        // The CASE column yields only 0 or 1.
        s.CurrentlyAbnormal = abnormal == 1;
        // Rendered on each read because the title is never stored.
        s.Title = titleOf(deps, s);
        return Error();
      });
}

// Builds a WHERE clause from the non-empty filters, each an equality on a fault_signals column
// joined with AND. With every filter empty, signals of all sites are listed.
Result<std::vector<Signal>> Service::ListSignals(const Context& ctx, std::string_view site_id,
                                                 std::string_view agent_id,
                                                 std::string_view target_id,
                                                 std::string_view detector_key,
                                                 std::string_view state, int64_t limit) {
  std::string where;
  std::vector<store::Arg> args;
  auto add = [&](const char* column, std::string_view value) {
    if (value.empty()) return;
    where += where.empty() ? " WHERE " : " AND ";
    where += std::string("s.") + column + " = ?";
    args.emplace_back(value);  // Arg keeps a view; value outlives the query
  };
  add("site_id", site_id);
  add("agent_id", agent_id);
  add("target_id", target_id);
  add("detector_key", detector_key);
  // State filters only on the two known values. Any other text, such as "open", is ignored rather
  // than matching nothing.
  if (state == kSignalFiring || state == kSignalResolved) add("state", state);
  if (limit < 1 || limit > kMaxSignalLimit) limit = kDefaultSignalLimit;
  // The limit is bound last because its placeholder follows every filter placeholder in the SQL.
  args.emplace_back(limit);
  // Equal confirmation times are ordered by id descending, so the order stays stable.
  return querySignals(deps_, ctx, kSignalSelect + where + " ORDER BY s.confirmed_at DESC, s.id DESC LIMIT ?",
               args);
}

// Lists every signal of the incident without a limit: firing ones first, each group newest first.
// An unknown id yields an empty list, not an error.
Result<std::vector<Signal>> Service::IncidentSignals(const Context& ctx,
                                                     std::string_view incident_id) {
  std::vector<store::Arg> args{incident_id};
  return querySignals(deps_, ctx,
                      kSignalSelect +
                          " WHERE s.incident_id = ? ORDER BY CASE WHEN s.state = 'firing' THEN 0 "
                          "ELSE 1 END, s.confirmed_at DESC",
                      args);
}

// Counts distinct targets, so one target failing for two agents counts once. The inner join drops
// signals without a detector_state row, so agent-offline signals never count here, unlike the
// currently-abnormal flag of kSignalSelect.
Result<int64_t> Service::CountAbnormalTargets(const Context& ctx, std::string_view incident_id) {
  int64_t n = 0;
  Error e = deps_.db.Read()
                .QueryRow(ctx,
                          "SELECT COUNT(DISTINCT s.target_id) FROM fault_signals s "
                          "JOIN detector_state d ON d.target_id = s.target_id "
                          "AND d.agent_id = s.agent_id AND d.detector_key = s.detector_key "
                          "WHERE s.incident_id = ? AND s.state = 'firing' AND d.fail_rounds > 0",
                          {incident_id})
                .Scan(n);
  if (e) return e;
  return n;
}

// A Fluctuations reader is built for each call from the store and the clock.
Result<FluctuationPage> Service::ListFluctuations(const Context& ctx, const FluctuationFilter& filter) {
  return Fluctuations(deps_.db, deps_.clock).ListFluctuations(ctx, filter);
}

}  // namespace quorvin::servercore::fault
