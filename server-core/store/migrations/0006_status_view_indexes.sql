-- Indexes the target status view reads from, so that its rows come from an index alone.
--
-- A site's monitor statuses are reached agent by agent; the index holds every column the view
-- shows, so no row of the table is read. Statuses change when an agent reports, not with every
-- packet.
CREATE INDEX idx_monitor_status_view ON monitor_status(
    agent_id, monitor_id, status, source, target_config_serial, assigned_at, missing_permissions,
    matched_selector, reason, effective_interval_seconds, cycle_deadline_ms, upload_interval_seconds);

-- Only failing streaks of the availability detector are shown, and on a sound site few pairs
-- have one. The index holds those alone; a round that leaves a pair's streak at 0 leaves the
-- index as it is.
CREATE INDEX idx_detector_state_failing ON detector_state(
    target_id, agent_id, detector_key, fail_rounds, first_fail_ts, updated_at)
WHERE detector_key = 'availability' AND fail_rounds > 0;
