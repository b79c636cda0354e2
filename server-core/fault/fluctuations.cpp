/*
 * Records failing streaks that ended before confirming a fault as fluctuation rows, links them to
 * an incident, prunes them and lists them for the console. insertFluctuation turns a Round and the
 * detector's pre-round state into a fluctuationRow, and insertFluctuationRow encodes its evidence
 * and inserts it inside the caller's transaction. linkPrecursors later claims unlinked rows that
 * ended in the hour before a confirmation. Listing builds one WHERE clause from the filter for
 * both the count and the page, then annotateConcurrency reads each agent's fluctuations and fault
 * signals over the page's time span and counts the distinct other targets overlapping each item.
 */
#include "server-core/fault/fluctuations_internal.h"

#include <map>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;

// Precursors are fluctuations that ended at most this long before the confirming streak began.
constexpr base::time::Duration kPrecursorWindow = base::time::Hour;
// Slack around each fluctuation when looking for what else went wrong at the same time.
constexpr base::time::Duration kConcurrencySlack = base::time::Second * 60;
// Caps each of the two per-agent reads in annotateConcurrency; intervals beyond the cap are not
// counted.
constexpr int64_t kConcurrencyRowCap = 5000;

// The detector key is fixed to availability, so this path records only availability streaks; other
// detectors fill a fluctuationRow themselves.
Error insertFluctuation(const Context& ctx, store::Querier& tx, std::string_view agent_id,
                        std::string_view site_id, std::string_view agent_name, const Round& round,
                        const detectorState& st) {
  fluctuationRow row;
  row.SiteID = site_id;
  row.AgentID = agent_id;
  row.AgentName = agent_name;
  row.TargetID = round.TargetID;
  row.TargetName = round.Meta->Name;
  row.TargetAddr = round.Meta->Addr;
  row.TargetPort = round.Meta->Port;
  row.ProbeKind = round.Kind;
  row.GroupID = round.GroupID;
  row.Layer = round.Layer;
  row.DetectorKey = kDetectorAvailability;
  // Counts come from the state as it was before this round cleared the streak, so they describe
  // the streak that just ended.
  row.FailRounds = st.streak.FailRounds;
  row.FailThreshold = round.Det.FailRounds;
  row.Comparator = round.Comparator;
  row.Threshold = round.Threshold;
  row.Rounds = st.streak.PendingFails;
  // A streak with no recorded first failure starts at the round itself. With first fail 100 and
  // round TS 160 the row spans 100..160; without a first fail it spans 160..160.
  row.StartedAt = timeFromUnix(st.streak.FirstFailTS.value_or(round.TS));
  row.EndedAt = timeFromUnix(round.TS);
  return insertFluctuationRow(ctx, tx, row);
}

// The summary columns come from the newest evidence; with no rounds, `last` stays
// default-constructed and its default metric kind, value and reason are stored.
Error insertFluctuationRow(const Context& ctx, store::Querier& tx, const fluctuationRow& row) {
  FailEvidence last;
  std::string rounds = "[]";
  if (!row.Rounds.empty()) {
    last = row.Rounds.back();
    // Encode before writing so evidence that cannot be stored leaves no row behind.
    auto enc = base::json::Marshal(row.Rounds);
    if (!enc) return errors::Wrap(enc.error(), "fault: encode fluctuation rounds");
    rounds = std::move(*enc);
  }
  // The id is made before the insert; if the conflict clause skips the row, this id is simply
  // unused.
  auto id = base::crypto::NewID("flx_");
  if (!id) return errors::Wrap(id.error(), "fault: fluctuation id");
  // The unique key (target, agent, detector, started_at) makes a second insert of the same streak
  // a no-op rather than an error.
  auto res = tx.Exec(
      ctx,
      "INSERT INTO fluctuations (id, site_id, agent_id, agent_name, target_id, target_name, "
      "target_addr, target_port, probe_kind, group_id, layer, detector_key, fail_rounds, "
      "fail_threshold, metric_kind, comparator, value, threshold, reason_code, reason_detail, "
      "rounds_json, started_at, ended_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (target_id, agent_id, detector_key, started_at) DO NOTHING",
      {*id, row.SiteID, row.AgentID, row.AgentName, row.TargetID, row.TargetName, row.TargetAddr,
       row.TargetPort, row.ProbeKind, row.GroupID, row.Layer, row.DetectorKey, row.FailRounds,
       row.FailThreshold, last.MetricKind, row.Comparator, last.Value, row.Threshold,
       last.ReasonCode, last.ReasonDetail, rounds, row.StartedAt.UTC(), row.EndedAt.UTC()});
  if (!res) return errors::Wrap(res.error(), "fault: insert fluctuation");
  return Error();
}

// Only rows with no incident yet are claimed, so a fluctuation already linked to another incident
// keeps that link. Example: observed_at 12:00 claims rows that ended from 11:00 through 12:00.
void linkPrecursors(const Context& ctx, store::Querier& tx, std::string_view incident_id,
                    std::string_view target_id, std::string_view agent_id, Time observed_at,
                    Time now) {
  auto res = tx.Exec(ctx,
                     "UPDATE fluctuations SET incident_id = ? WHERE target_id = ? AND agent_id = ? "
                     "AND incident_id IS NULL AND ended_at >= ? AND ended_at <= ?",
                     {incident_id, target_id, agent_id, observed_at.Add(-kPrecursorWindow),
                      observed_at});
  if (!res) {
    base::log::Printf("fault: link precursor fluctuations for {}: {}", incident_id,
                      res.error().text());
    return;
  }
  // A timeline entry is written only when at least one row was linked; its detail is the count as
  // text.
  if (res->rows_affected > 0)
    addTimeline(ctx, tx, incident_id, kTimelineFluctuationLinked,
                std::to_string(res->rows_affected), "", now);
}

// "[]" is the stored form of no evidence and is skipped without parsing. On a parse error the
// whole list is dropped rather than returning a partly filled one.
std::vector<FailEvidence> decodeRounds(std::string_view text) {
  std::vector<FailEvidence> out;
  if (text.empty() || text == "[]") return out;
  if (Error e = base::json::Unmarshal(text, out)) {
    base::log::Printf("fault: decode round evidence: {}", e.text());
    return {};
  }
  return out;
}

// Conditions are appended in a fixed order and each pushes its argument, so placeholders and args
// always line up. Example: SiteID "s1" and Since 100 give "site_id=? AND ended_at >= ?" with args
// ("s1", time 100). Since is inclusive, Until exclusive.
std::pair<std::string, std::vector<store::Arg>> fluctuationWhere(const FluctuationFilter& filter) {
  std::string cond;
  std::vector<store::Arg> args;
  auto add = [&](const char* part, store::Arg arg) {
    if (!cond.empty()) cond += " AND ";
    cond += part;
    args.push_back(std::move(arg));
  };
  if (!filter.SiteID.empty()) add("site_id=?", filter.SiteID);
  if (!filter.AgentID.empty()) add("agent_id=?", filter.AgentID);
  if (!filter.TargetID.empty()) add("target_id=?", filter.TargetID);
  if (!filter.IncidentID.empty()) add("incident_id=?", filter.IncidentID);
  if (filter.Since > 0) add("ended_at >= ?", timeFromUnix(filter.Since));
  if (filter.Until > 0) add("ended_at < ?", timeFromUnix(filter.Until));
  return {std::move(cond), std::move(args)};
}

// A NULL end means the interval is still open, so it is stretched to now; a still-firing signal
// therefore overlaps any window up to the present.
Result<std::vector<interval>> collectIntervals(Result<store::Rows> rows, Time now) {
  return store::CollectRows<interval>(std::move(rows), [now](store::Rows& r, interval& iv) {
    std::optional<Time> to;
    if (Error e = r.Scan(iv.TargetID, iv.From, to)) return e;
    iv.From = iv.From.UTC();
    iv.To = to ? to->UTC() : now.UTC();
    return Error();
  });
}

std::set<std::string> overlappingTargets(const std::vector<interval>& intervals,
                                         std::string_view own, Time from, Time to) {
  std::set<std::string> out;
  for (const interval& iv : intervals) {
    if (iv.TargetID == own) continue;
    // Endpoints are inclusive: an interval ending exactly at `from` still counts.
    if (iv.From.After(to) || iv.To.Before(from)) continue;
    out.insert(iv.TargetID);
  }
  return out;
}

// Deletes unlinked rows older than cutoff regardless of incident, and linked rows of any age once
// their incident's evidence has expired.
Result<int64_t> Fluctuations::PruneFluctuations(const Context& ctx, Time cutoff) {
  auto res = db_.Exec(ctx,
                      "DELETE FROM fluctuations WHERE (incident_id IS NULL AND ended_at < ?) "
                      "OR incident_id IN (SELECT id FROM incidents WHERE evidence_expired = 1)",
                      {cutoff.UTC()});
  if (!res) return errors::Wrap(res.error(), "fault: prune fluctuations");
  return res->rows_affected;
}

namespace {

constexpr char kFluctuationColumns[] =
    "id, site_id, agent_id, agent_name, target_id, target_name, target_addr, target_port, "
    "probe_kind, group_id, layer, detector_key, fail_rounds, fail_threshold, metric_kind, "
    "comparator, value, threshold, reason_code, reason_detail, rounds_json, started_at, ended_at, "
    "COALESCE(incident_id, '')";

}  // namespace

Result<FluctuationPage> Fluctuations::ListFluctuations(const Context& ctx,
                                                       const FluctuationFilter& filter) {
  auto [cond, args] = fluctuationWhere(filter);
  // The same clause and args serve the count and the page, so both see the same filter.
  std::string clause = cond.empty() ? "" : " WHERE " + cond;

  FluctuationPage page;
  Error err = db_.Read().QueryRow(ctx, "SELECT COUNT(*) FROM fluctuations" + clause, args)
                  .Scan(page.Total);
  if (err) return errors::Wrap(err, "fault: count fluctuations");

  int64_t limit = filter.Limit;
  // Example: Limit 0 or 501 becomes 50; 500 stays 500.
  if (limit < 1 || limit > kMaxFluctuationLimit) limit = kDefaultFluctuationLimit;
  std::string query = std::string("SELECT ") + kFluctuationColumns + " FROM fluctuations" +
                      clause + " ORDER BY started_at DESC, id DESC LIMIT ?";
  // The limit is pushed after the filter args because its placeholder is the last one in the
  // query.
  args.push_back(limit);
  auto items = queryFluctuations(ctx, query, args);
  // Returned unwrapped since queryFluctuations already adds its own context.
  if (!items) return items.error();
  page.Items = std::move(*items);
  if (Error e = annotateConcurrency(ctx, page.Items)) return e;
  return page;
}

Result<std::vector<Fluctuation>> Fluctuations::queryFluctuations(const Context& ctx,
                                                                 std::string_view query,
                                                                 std::span<const store::Arg> args) {
  auto rows = db_.Read().Query(ctx, query, args);
  if (!rows) return errors::Wrap(rows.error(), "fault: list fluctuations");
  // Set inside the row callback, so after a failure a non-empty value means a row failed to scan
  // rather than the query or cursor.
  Error scanned;  // a row that did not scan, told apart from a failing cursor
  auto out = store::CollectRows<Fluctuation>(
      std::move(rows), [&scanned](store::Rows& r, Fluctuation& f) {
        std::string rounds;
        scanned = r.Scan(f.ID, f.SiteID, f.AgentID, f.AgentName, f.TargetID, f.TargetName,
                         f.TargetAddr, f.Port, f.ProbeKind, f.GroupID, f.Layer, f.DetectorKey,
                         f.FailRounds, f.FailThreshold, f.MetricKind, f.Comparator, f.Value,
                         f.Threshold, f.ReasonCode, f.ReasonDetail, rounds, f.StartedAt,
                         f.EndedAt, f.IncidentID);
        if (scanned) return scanned;
        f.StartedAt = f.StartedAt.UTC();
        f.EndedAt = f.EndedAt.UTC();
        f.Rounds = decodeRounds(rounds);
        return Error();
      });
  if (!out) {
    return errors::Wrap(out.error(),
                        scanned ? "fault: scan fluctuation" : "fault: list fluctuations");
  }
  return out;
}

// Three passes: merge each agent's page items into one span, run two reads per agent over that
// span widened by the slack, then count per item against its own slack-widened window. The
// per-agent merge keeps reads at two per agent instead of two per item.
Error Fluctuations::annotateConcurrency(const Context& ctx, std::vector<Fluctuation>& items) {
  if (items.empty()) return Error();
  struct window {
    Time From;
    Time To;
  };
  std::map<std::string, window> windows;
  for (const Fluctuation& f : items) {
    // The first item of an agent seeds its window; later ones only widen it.
    auto [it, fresh] = windows.try_emplace(f.AgentID, window{f.StartedAt, f.EndedAt});
    if (fresh) continue;
    if (f.StartedAt.Before(it->second.From)) it->second.From = f.StartedAt;
    if (f.EndedAt.After(it->second.To)) it->second.To = f.EndedAt;
  }
  // One `now` for the whole listing, so every open interval is closed at the same instant.
  const Time now = base::time::NowFrom(clock_).UTC();
  const std::string cap = std::to_string(kConcurrencyRowCap);

  struct agentIntervals {
    std::vector<interval> fluctuations;
    std::vector<interval> faults;
  };
  std::map<std::string, agentIntervals> byAgent;
  for (const auto& [agent, w] : windows) {
    Time from = w.From.Add(-kConcurrencySlack);
    Time to = w.To.Add(kConcurrencySlack);
    agentIntervals& got = byAgent[agent];

    auto fi = collectIntervals(
        db_.Read().Query(ctx,
                         "SELECT target_id, started_at, ended_at FROM fluctuations "
                         "WHERE agent_id = ? AND ended_at >= ? AND started_at <= ? LIMIT " + cap,
                         {agent, from, to}),
        now);
    if (!fi) return errors::Wrap(fi.error(), "fault: concurrent fluctuations");
    got.fluctuations = std::move(*fi);

    auto si = collectIntervals(
        db_.Read().Query(ctx,
                         "SELECT target_id, observed_at, resolved_at FROM fault_signals "
                         "WHERE agent_id = ? AND target_id <> '' "
                         "AND COALESCE(resolved_at, ?) >= ? AND observed_at <= ? LIMIT " + cap,
                         {agent, now, from, to}),
        now);
    if (!si) return errors::Wrap(si.error(), "fault: concurrent faults");
    got.faults = std::move(*si);
  }

  for (Fluctuation& f : items) {
    // Every item's agent has an entry because windows and byAgent were built from these same
    // items.
    const agentIntervals& got = byAgent[f.AgentID];
    Time from = f.StartedAt.Add(-kConcurrencySlack);
    Time to = f.EndedAt.Add(kConcurrencySlack);
    std::set<std::string> fl = overlappingTargets(got.fluctuations, f.TargetID, from, to);
    std::set<std::string> fa = overlappingTargets(got.faults, f.TargetID, from, to);
    f.ConcurrentFluctuations = static_cast<int64_t>(fl.size());
    f.ConcurrentFaults = static_cast<int64_t>(fa.size());
    // Merging unions the two sets, so a target that both fluctuated and faulted counts once.
    // Example: fluctuations on t2 and t3 plus a fault on t3 give 2 fluctuations, 1 fault, 2
    // targets.
    fl.merge(fa);
    f.ConcurrentTargets = static_cast<int64_t>(fl.size());
  }
  return Error();
}

}  // namespace quorvin::servercore::fault
