// The target status view's queries, one per table, shared by service.cpp and the tests that
// check their plans. Each reaches the site's rows through an index and every per-row lookup
// through a key, so a call costs in proportion to the site's own monitors and series, never to
// the whole database. Internal to the package.
#pragma once

namespace quorvin::servercore::targetstatus::detail {

// ?1 .. ?3: the default detection numbers, ?4 the site. The monitor groups are read apart
// (kSiteGroupsSQL), so that no row of the site's monitors costs a seek for its group.
inline constexpr char kTargetsSQL[] =
    "SELECT t.id, t.group_id, COALESCE(t.name, ''), t.kind, COALESCE(t.target, ''), "
    "t.enabled, t.config_serial, t.config_changed_at, COALESCE(t.params, ''), "
    "COALESCE(d.fail_rounds, ?), COALESCE(d.recover_rounds, ?), COALESCE(d.icmp_loss_pct, ?) "
    "FROM probe_tasks t INDEXED BY idx_probe_tasks_site "
    "LEFT JOIN probe_detection_settings d ON d.target_id = t.id WHERE t.site_id = ?";

// The site's monitor groups. ?1: the site.
inline constexpr char kSiteGroupsSQL[] =
    "SELECT id, is_default, COALESCE(name, '') FROM monitor_groups WHERE site_id = ?";
// A group of another site that a monitor names (which nothing should make). ?1: the group.
inline constexpr char kGroupSQL[] =
    "SELECT id, is_default, COALESCE(name, '') FROM monitor_groups WHERE id = ?";

// ?1: the site.
inline constexpr char kApplicablePairsSQL[] =
    "WITH scope(group_id, agent_id) AS ("
    "SELECT g.id, a.id FROM monitor_groups g JOIN agents a ON a.site_id = ?1 "
    "WHERE g.site_id = ?1 AND g.all_agents = 1 "
    "UNION "
    "SELECT g.id, m.agent_id FROM monitor_groups g "
    "JOIN monitor_group_agent_groups mg ON mg.monitor_group_id = g.id "
    "JOIN agent_group_members m ON m.group_id = mg.agent_group_id "
    "WHERE g.site_id = ?1 AND g.all_agents <> 1) "
    "SELECT scope.group_id, a.id, COALESCE(NULLIF(a.display_name, ''), "
    "NULLIF(a.hostname, ''), a.id), a.status = 'online' FROM scope "
    "JOIN agents a ON a.id = scope.agent_id WHERE a.site_id = ?1 AND a.revoked = 0";

// Status rows are keyed by agent first, so they are reached through the site's agents: a row
// of an agent from elsewhere could never be shown, since only the site's own agents are meant
// to run its monitors. Rows of another site's monitors are dropped by the caller, which knows
// the site's monitors. ?1: the site.
inline constexpr char kMonitorStatusSQL[] =
    "SELECT ms.monitor_id, ms.agent_id, ms.status, ms.source, ms.target_config_serial, "
    "ms.assigned_at, ms.missing_permissions, COALESCE(ms.matched_selector, ''), "
    "COALESCE(ms.reason, ''), ms.effective_interval_seconds, ms.cycle_deadline_ms, "
    "ms.upload_interval_seconds FROM agents a INDEXED BY idx_agents_site "
    "CROSS JOIN monitor_status ms INDEXED BY idx_monitor_status_view ON ms.agent_id = a.id "
    "WHERE a.site_id = ?1";

// Without a metric store (whose memory holds the newest samples otherwise), the newest sample
// of each current-generation series of the given kinds: the site's series of
// those kinds through their index (in id order, so of two series with one key the later wins),
// each checked against its monitor's serial, then one seek to the series' last sample. The join
// order is fixed: with statistics of a large site the planner would otherwise walk every series
// of the database. A series' samples are in samples or, until moved, in recent_samples: the
// newer of the two last ones. ?1: the site, ?2 .. ?7: the kinds.
inline constexpr char kLatestSamplesSQL[] =
    "SELECT s.monitor_id, s.agent_id, s.kind, s.unit, "
    "CASE WHEN x.ts IS NULL OR r.ts > x.ts THEN r.ts ELSE x.ts END, "
    "CASE WHEN x.ts IS NULL OR r.ts > x.ts THEN r.value ELSE x.value END "
    "FROM series s INDEXED BY idx_series_site_kind "
    "CROSS JOIN probe_tasks t ON t.id = s.monitor_id AND t.config_serial = s.config_serial "
    "LEFT JOIN samples x ON x.series_id = s.id AND x.ts = (SELECT y.ts FROM samples y "
    "WHERE y.series_id = s.id ORDER BY y.ts DESC LIMIT 1) "
    "LEFT JOIN recent_samples r ON r.series_id = s.id AND r.ts = (SELECT z.ts FROM recent_samples z "
    "WHERE z.series_id = s.id ORDER BY z.ts DESC LIMIT 1) "
    "WHERE s.site_id = ? AND s.kind IN (?, ?, ?, ?, ?, ?) AND s.monitor_id <> '' "
    "AND (x.ts IS NOT NULL OR r.ts IS NOT NULL)";

// The site's agents whose newest samples the view may show. ?1: the site.
inline constexpr char kSiteAgentsSQL[] = "SELECT id FROM agents WHERE site_id = ? AND revoked = 0";

// The failing streaks only: a pair without failed rounds shows no progress, so its row would
// change nothing. The rounds a streak needs are the monitor's (kTargetsSQL). ?1: the site.
inline constexpr char kDetectorStateSQL[] =
    "SELECT ds.target_id, ds.agent_id, ds.fail_rounds, ds.first_fail_ts, ds.updated_at "
    "FROM probe_tasks t INDEXED BY idx_probe_tasks_site "
    "CROSS JOIN detector_state ds INDEXED BY idx_detector_state_failing ON ds.target_id = t.id "
    "WHERE t.site_id = ? AND ds.detector_key = 'availability' AND ds.fail_rounds > 0";

// ?1: the site.
inline constexpr char kFiringSignalsSQL[] =
    "SELECT f.target_id, f.agent_id, f.id, f.incident_id, f.severity, f.observed_at, "
    "f.confirmed_at, COALESCE(i.attribution, ''), "
    "COALESCE(i.attribution_evidence, '[]'), f.target_name, f.target_addr, "
    "f.target_port, f.probe_kind, f.detector_key, f.agent_name "
    "FROM fault_signals f INDEXED BY idx_fault_signals_site_state "
    "JOIN incidents i ON i.id = f.incident_id "
    "WHERE f.site_id = ? AND f.state = 'firing' AND f.target_id <> '' "
    "ORDER BY CASE f.severity WHEN 'critical' THEN 0 WHEN 'error' THEN 1 "
    "WHEN 'warn' THEN 2 ELSE 3 END, f.confirmed_at, f.id";

// ?1: the site, [?2, ?3) the window.
inline constexpr char kFluctuationCountsSQL[] =
    "SELECT target_id, agent_id, COUNT(*) FROM fluctuations INDEXED BY idx_fluctuations_site "
    "WHERE site_id = ? AND ended_at >= ? AND ended_at < ? AND target_id <> '' "
    "GROUP BY target_id, agent_id";

}  // namespace quorvin::servercore::targetstatus::detail
