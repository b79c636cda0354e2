// Statements of the game-run service shared with its tests, which read their query plans.
#pragma once

namespace quorvin::servercore::gamedata {

// Binds: now in Unix seconds, the quiet bound's maximum and minimum in seconds, and now minus the
// agent-gone delay as a Time (the agents' last contact is stored as TIMESTAMP text, so it is
// compared with that same text). The end set is the run's last captured second.
inline constexpr char kCloseAbandonedSQL[] =
    "UPDATE game_runs SET ended_at = last_seen_at "
    "WHERE ended_at IS NULL AND ("
    "last_seen_at < ? - MIN(?, MAX(?, 4 * COALESCE((SELECT MAX(m.upload_interval_seconds) "
    "FROM monitor_status m WHERE m.agent_id = game_runs.agent_id "
    "AND m.upload_interval_seconds > 0), 0))) "
    "OR EXISTS (SELECT 1 FROM agents a WHERE a.id = game_runs.agent_id "
    "AND (a.status <> 'online' OR a.revoked <> 0) "
    "AND (a.last_seen_at IS NULL OR a.last_seen_at < ?)))";

// The age sweeps; each binds its cutoff in Unix seconds.
inline constexpr char kSweepBucketsSQL[] = "DELETE FROM game_buckets WHERE ts < ?";
inline constexpr char kSweepHostSecondsSQL[] = "DELETE FROM game_host_seconds WHERE ts < ?";
inline constexpr char kSweepOldRunBucketsSQL[] =
    "DELETE FROM game_buckets WHERE run_id IN (SELECT id FROM game_runs WHERE last_seen_at < ?)";
inline constexpr char kSweepOldRunGapsSQL[] =
    "DELETE FROM game_run_gaps WHERE run_id IN (SELECT id FROM game_runs WHERE last_seen_at < ?)";
inline constexpr char kSweepOldRunsSQL[] = "DELETE FROM game_runs WHERE last_seen_at < ?";

}  // namespace quorvin::servercore::gamedata
