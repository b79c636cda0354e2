// The grown site the status-view benchmarks read: monitors in groups of 20, each group run by an
// agent of its own (one monitor-agent pair per monitor), rounds every 5 minutes for a week (raw
// samples for the raw tier's 2 days, minute and hour rollups of the round results for the whole
// week, cursors where the rollup worker would leave them), a reported status and a detector streak
// for every pair, and a firing fault and a fluctuation on every tenth. Generated in SQL (counters
// from recursive CTEs), so even 3,000 monitors are written in seconds; ANALYZE runs last.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context/context.h"
#include "base/time/time.h"
#include "server-core/store/db.h"

namespace statusview {

namespace store = quorvin::servercore::store;
namespace qtime = quorvin::base::time;
using quorvin::base::Context;

inline constexpr int kPerAgent = 20;
inline constexpr int64_t kStep = 300;            // seconds between rounds
inline constexpr int64_t kWeek = 7 * 86400;
inline constexpr int64_t kRawSpan = 2 * 86400;   // the raw tier's retention

inline void Must(const quorvin::base::Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
    std::abort();
  }
}

inline void Exec(store::Querier& q, const std::string& sql, std::initializer_list<store::Arg> args = {}) {
  auto r = q.Exec(Context(), sql, args);
  if (!r) Must(r.error(), sql.c_str());
}

// Writes the site with monitorCount monitors (a multiple of kPerAgent) as of nowSec.
inline void FillSite(store::DB& db, const std::string& site, int monitorCount, int64_t nowSec) {
  Context ctx;
  auto tx = db.Begin(ctx);
  if (!tx) Must(tx.error(), "begin");
  store::Tx& t = *tx;
  qtime::Time now = qtime::Time::Unix(nowSec);
  const int64_t kNow = nowSec;
  const int kAgents = monitorCount / kPerAgent;
  const std::string S = "'" + site + "'";  // a constant of the caller, never outside input
  Exec(t, "INSERT INTO sites (id, name) VALUES (" + S + ", 'Home')");
  const std::string agents =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kAgents - 1) + ") ";
  const std::string monitors =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kAgents * kPerAgent - 1) + ") ";
  Exec(t, agents + "INSERT INTO agents (id, site_id, public_key, token_hash, hostname, status, "
                   "first_connected_at, created_at) SELECT printf('agent_%03d', i), " + S + ", x'00', "
                   "printf('h%d', i), printf('host-%03d', i), 'online', ?, ? FROM n",
       {now, now});
  Exec(t, agents + "INSERT INTO agent_groups (id, site_id, name) "
                   "SELECT printf('ag_%03d', i), " + S + ", printf('Agents %03d', i) FROM n");
  Exec(t, agents + "INSERT INTO agent_group_members (group_id, agent_id) "
                   "SELECT printf('ag_%03d', i), printf('agent_%03d', i) FROM n");
  Exec(t, agents + "INSERT INTO monitor_groups (id, site_id, name, is_default, all_agents) "
                   "SELECT printf('mg_%03d', i), " + S + ", printf('Group %03d', i), i = 0, 0 FROM n");
  Exec(t, agents + "INSERT INTO monitor_group_agent_groups (monitor_group_id, agent_group_id) "
                   "SELECT printf('mg_%03d', i), printf('ag_%03d', i) FROM n");
  Exec(t, monitors + "INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name, "
                     "params, config_serial) SELECT printf('mon_%04d', i), " + S + ", "
                     "printf('mg_%03d', i / " + std::to_string(kPerAgent) + "), 'icmp', "
                     "printf('10.0.%d.%d', i / 250, i % 250), printf('Monitor %04d', i), "
                     "'{\"interval_seconds\":300,\"packet_count\":5}', 1 FROM n");
  // One pair per monitor: the monitor's group's agent.
  const std::string pair = "printf('agent_%03d', i / " + std::to_string(kPerAgent) + ")";
  Exec(t, monitors + "INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, "
                     "updated_at, target_config_serial, effective_interval_seconds, "
                     "cycle_deadline_ms) SELECT " + pair + ", printf('mon_%04d', i), 'active', "
                     "1, ?, 1, 300, 5000 FROM n",
       {now});
  for (const char* kind : {"probe.icmp.loss_pct", "probe.icmp.sent", "probe.round.ok",
                           "probe.icmp.rtt_ms"}) {
    Exec(t, monitors + "INSERT INTO series (agent_id, site_id, monitor_id, kind, unit, "
                       "config_serial) SELECT " + pair + ", " + S + ", printf('mon_%04d', i), ?, '', "
                       "1 FROM n",
         {kind});
  }
  // Raw rounds of the last two days for every series; minute rollups of the round results
  // for the whole week before the rollup cursor.
  int64_t rawFrom = kNow - kRawSpan;
  int64_t cursor = kNow - 600;
  Exec(t, "WITH RECURSIVE r(ts) AS (SELECT ? UNION ALL SELECT ts + ? FROM r WHERE ts + ? <= ?) "
          "INSERT INTO samples (series_id, ts, value) SELECT s.id, r.ts, CASE s.kind "
          "WHEN 'probe.icmp.sent' THEN 5 WHEN 'probe.round.ok' THEN (r.ts / 300 + s.id) % 50 <> 0 "
          "WHEN 'probe.icmp.rtt_ms' THEN 12.5 ELSE ((r.ts / 300 + s.id) % 50 = 0) * 100 END "
          "FROM series s, r",
       {rawFrom, kStep, kStep, kNow});
  Exec(t, "WITH RECURSIVE r(ts) AS (SELECT ? UNION ALL SELECT ts + ? FROM r WHERE ts + ? < ?) "
          "INSERT INTO rollup_1m (series_id, ts, cnt, total, vmin, vmax) SELECT s.id, r.ts, 1, "
          "(r.ts / 300 + s.id) % 50 <> 0, 0, 1 FROM series s, r WHERE s.kind = 'probe.round.ok'",
       {kNow - kWeek, kStep, kStep, cursor});
  Exec(t, "INSERT INTO rollup_state (resolution, series_id, last_ts) SELECT '1m', id, ? "
          "FROM series WHERE kind = 'probe.round.ok'",
       {cursor});
  // Hour rollups of those minutes, as the rollup worker leaves them: every hour the minute
  // cursor has passed, with the hour cursor on the last whole hour.
  const int64_t hourCursor = cursor / 3600 * 3600;
  Exec(t, "INSERT INTO rollup_1h (series_id, ts, cnt, total, vmin, vmax) SELECT series_id, "
          "ts / 3600 * 3600, SUM(cnt), SUM(total), MIN(vmin), MAX(vmax) FROM rollup_1m WHERE ts < ? "
          "GROUP BY series_id, ts / 3600",
       {hourCursor});
  Exec(t, "INSERT INTO rollup_state (resolution, series_id, last_ts) SELECT '1h', id, ? "
          "FROM series WHERE kind = 'probe.round.ok'",
       {hourCursor});
  // Streaks on every pair; a firing fault and a fluctuation on every tenth.
  Exec(t, monitors + "INSERT INTO detector_state (target_id, agent_id, fail_rounds, "
                     "first_fail_ts, updated_at) SELECT printf('mon_%04d', i), " + pair +
                     ", i % 3, ?, ? FROM n",
       {kNow - 600, now});
  Exec(t, monitors + "INSERT INTO incidents (id, site_id, group_id, open_key, opened_at, "
                     "attribution, attribution_evidence) SELECT printf('inc_%04d', i), " + S + ", "
                     "printf('mg_%03d', i / " + std::to_string(kPerAgent) + "), "
                     "printf('sig:%d', i), ?, 'router', '[{\"kind\":\"gateway_down\"}]' FROM n "
                     "WHERE i % 10 = 0",
       {now});
  Exec(t, monitors + "INSERT INTO fault_signals (id, site_id, agent_id, target_id, "
                     "detector_key, probe_kind, target_name, target_addr, agent_name, "
                     "severity, state, observed_at, confirmed_at, incident_id) SELECT "
                     "printf('sig_%04d', i), " + S + ", " + pair + ", printf('mon_%04d', i), "
                     "'availability', 'icmp', printf('Monitor %04d', i), '10.0.0.1', 'host', "
                     "'error', 'firing', ?, ?, printf('inc_%04d', i) FROM n WHERE i % 10 = 0",
       {now, now});
  Exec(t, monitors + "INSERT INTO fluctuations (id, site_id, agent_id, target_id, fail_rounds, "
                     "fail_threshold, started_at, ended_at) SELECT printf('fl_%04d', i), " + S + ", " +
                     pair + ", printf('mon_%04d', i), 1, 3, ?, ? FROM n WHERE i % 10 = 5",
       {qtime::Time::Unix(kNow - 3600), qtime::Time::Unix(kNow - 3300)});
  Must(t.Commit(), "commit");
  Exec(db, "ANALYZE");
}

}  // namespace statusview
