-- Quorvin server schema, version 1.
--
-- One SQLite file holds everything the server knows. Tables come in ten groups: metadata,
-- agents, monitoring configuration, time series, baselines, game presentation, fault detection
-- and incidents, incident diagnostics, notifications and maintenance; each table is followed by
-- its indexes.
--
-- Conventions:
--   * TIMESTAMP columns hold UTC text "2006-01-02 15:04:05.999999999 +0000 UTC"; a column that
--     defaults to CURRENT_TIMESTAMP gets SQLite's "2006-01-02 15:04:05" instead. Both compare as
--     text, so writers bind times only in the first form. INTEGER time columns are Unix seconds.
--   * Flags are INTEGER 0 or 1. JSON columns default to '[]' (arrays) or '{}' (objects).
--   * Server-minted ids are a prefix plus a lower-case random UUID; the one site is site_default.
--   * Foreign keys are enforced. A reference without ON DELETE blocks deleting a parent that
--     still has children; forward references to tables created further down are intended.
--   * Partial unique indexes carry the "at most one open/firing/default" invariants that writers
--     rely on instead of checking first.

---------------------------------------------------------------------------------------------------
-- Metadata (single user, no tenant)
---------------------------------------------------------------------------------------------------

CREATE TABLE users (
    id            TEXT PRIMARY KEY,
    username      TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    created_at    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE sessions (
    id         TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL REFERENCES users(id),
    created_at TIMESTAMP NOT NULL,
    expires_at TIMESTAMP NOT NULL
);
CREATE INDEX idx_sessions_expiry ON sessions(expires_at);

-- config_serial versions the probe configuration pushed to agents; game_config_serial versions
-- the game-capture configuration separately, so a game-profile edit never looks like a probe
-- change and vice versa.
CREATE TABLE sites (
    id                    TEXT PRIMARY KEY,
    name                  TEXT NOT NULL,
    created_at            TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    config_serial         INTEGER NOT NULL DEFAULT 0,
    game_config_serial    INTEGER NOT NULL DEFAULT 0,
    game_record_unmatched INTEGER NOT NULL DEFAULT 1
);

-- agent_id is set only on reinstall tokens, which re-use an existing agent's row.
CREATE TABLE enrollment_tokens (
    token_hash TEXT PRIMARY KEY,
    site_id    TEXT NOT NULL REFERENCES sites(id),
    note       TEXT,
    expires_at TIMESTAMP NOT NULL,
    used_at    TIMESTAMP,
    agent_id   TEXT REFERENCES agents(id) ON DELETE CASCADE,
    revoked    INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_enrollment_tokens_agent ON enrollment_tokens(agent_id);

CREATE TABLE app_settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE audit_log (
    id     INTEGER PRIMARY KEY AUTOINCREMENT,
    ts     TIMESTAMP NOT NULL,
    actor  TEXT,
    action TEXT NOT NULL,
    target TEXT,
    detail TEXT
);

---------------------------------------------------------------------------------------------------
-- Agents
---------------------------------------------------------------------------------------------------

CREATE TABLE agents (
    id                         TEXT PRIMARY KEY,
    site_id                    TEXT NOT NULL REFERENCES sites(id),
    public_key                 BLOB NOT NULL,
    token_hash                 TEXT NOT NULL,
    hostname                   TEXT,
    platform                   TEXT,
    agent_version              TEXT,
    perm_supported             TEXT NOT NULL DEFAULT '[]',
    perm_granted               TEXT NOT NULL DEFAULT '[]',
    perm_effective             TEXT NOT NULL DEFAULT '[]',
    policy_source              TEXT NOT NULL DEFAULT '',
    policy_hash                TEXT NOT NULL DEFAULT '',
    last_status_config_version INTEGER NOT NULL DEFAULT -1,
    status                     TEXT NOT NULL DEFAULT 'online',
    reported_config_version    INTEGER NOT NULL DEFAULT 0,
    last_seen_at               TIMESTAMP,
    revoked                    INTEGER NOT NULL DEFAULT 0,
    created_at                 TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    display_name               TEXT,
    first_connected_at         TIMESTAMP,
    last_disconnect_kind       TEXT NOT NULL DEFAULT '',
    connectivity_alerts_muted  INTEGER NOT NULL DEFAULT 0,
    perm_unsupported_reasons   TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_agents_site ON agents(site_id);

CREATE TABLE agent_status_history (
    id         TEXT PRIMARY KEY,
    agent_id   TEXT NOT NULL REFERENCES agents(id),
    status     TEXT NOT NULL,
    changed_at TIMESTAMP NOT NULL,
    reason     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_ash_agent ON agent_status_history(agent_id, changed_at);

CREATE TABLE agent_groups (
    id         TEXT PRIMARY KEY,
    site_id    TEXT NOT NULL REFERENCES sites(id),
    name       TEXT NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_agent_groups_site ON agent_groups(site_id);

CREATE TABLE agent_group_members (
    group_id TEXT NOT NULL REFERENCES agent_groups(id),
    agent_id TEXT NOT NULL REFERENCES agents(id),
    PRIMARY KEY (group_id, agent_id)
);
CREATE INDEX idx_agm_agent ON agent_group_members(agent_id);

-- Ledger of stored telemetry packets: a present key means the packet was already committed.
CREATE TABLE agent_packets (
    agent_id    TEXT NOT NULL,
    sequence    INTEGER NOT NULL,
    received_at TIMESTAMP NOT NULL,
    sent_at     TIMESTAMP,
    PRIMARY KEY (agent_id, sequence)
);
CREATE INDEX idx_agent_packets_received ON agent_packets(received_at);

CREATE TABLE devices (
    id         TEXT PRIMARY KEY,
    site_id    TEXT NOT NULL REFERENCES sites(id),
    mac        TEXT NOT NULL,
    ip         TEXT,
    hostname   TEXT,
    vendor     TEXT,
    first_seen TIMESTAMP,
    last_seen  TIMESTAMP,
    UNIQUE (site_id, mac)
);

-- Replaced wholesale per agent on every changed snapshot; Wi-Fi figures are never carried over
-- from an earlier round.
CREATE TABLE interfaces (
    id               TEXT PRIMARY KEY,
    agent_id         TEXT NOT NULL REFERENCES agents(id),
    name             TEXT NOT NULL,
    addrs            TEXT,
    gateway          TEXT,
    dns              TEXT,
    up               INTEGER,
    is_wireless      INTEGER,
    wifi_state       TEXT,
    wifi_reason      TEXT,
    wifi_ssid        TEXT,
    wifi_band        TEXT,
    wifi_channel     INTEGER,
    wifi_signal_dbm  INTEGER,
    wifi_quality_pct INTEGER,
    wifi_rx_mbps     REAL,
    wifi_tx_mbps     REAL,
    updated_at       TIMESTAMP,
    UNIQUE (agent_id, name)
);

CREATE TABLE agent_wifi (
    agent_id          TEXT PRIMARY KEY REFERENCES agents(id),
    state             TEXT NOT NULL,
    reason            TEXT,
    sampled_at        TIMESTAMP NOT NULL,
    last_sequence     INTEGER NOT NULL DEFAULT 0,
    default_gateway   TEXT,
    default_interface TEXT,
    iface_hash        INTEGER NOT NULL DEFAULT 0
);

---------------------------------------------------------------------------------------------------
-- Monitoring configuration
---------------------------------------------------------------------------------------------------

CREATE TABLE monitor_groups (
    id            TEXT PRIMARY KEY,
    site_id       TEXT NOT NULL REFERENCES sites(id),
    name          TEXT NOT NULL,
    is_default    INTEGER NOT NULL DEFAULT 0,
    merge_enabled INTEGER NOT NULL DEFAULT 1,
    all_agents    INTEGER NOT NULL DEFAULT 1,
    created_at    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_monitor_groups_site ON monitor_groups(site_id);
CREATE UNIQUE INDEX idx_monitor_groups_default ON monitor_groups(site_id) WHERE is_default = 1;

CREATE TABLE monitor_group_agent_groups (
    monitor_group_id TEXT NOT NULL REFERENCES monitor_groups(id) ON DELETE CASCADE,
    agent_group_id   TEXT NOT NULL REFERENCES agent_groups(id) ON DELETE CASCADE,
    PRIMARY KEY (monitor_group_id, agent_group_id)
);
CREATE INDEX idx_mgag_agent_group ON monitor_group_agent_groups(agent_group_id);

-- config_serial is the monitor's material generation (kind, target, params, enabled); a NULL or
-- empty proxy_id dials directly.
CREATE TABLE probe_tasks (
    id                TEXT PRIMARY KEY,
    site_id           TEXT NOT NULL REFERENCES sites(id),
    group_id          TEXT NOT NULL REFERENCES monitor_groups(id),
    kind              TEXT NOT NULL,
    target            TEXT,
    params            TEXT,
    enabled           INTEGER NOT NULL DEFAULT 1,
    name              TEXT,
    config_serial     INTEGER NOT NULL DEFAULT 0,
    config_changed_at TIMESTAMP,
    proxy_id          TEXT REFERENCES proxies(id)
);
CREATE INDEX idx_probe_tasks_site ON probe_tasks(site_id);
CREATE INDEX idx_probe_tasks_group ON probe_tasks(group_id);
CREATE INDEX idx_probe_tasks_proxy ON probe_tasks(proxy_id);

-- config_serial moves only when how agents dial the proxy changes; agents key dialers on
-- (id, config_serial).
CREATE TABLE proxies (
    id                   TEXT PRIMARY KEY,
    site_id              TEXT NOT NULL REFERENCES sites(id),
    name                 TEXT NOT NULL,
    type                 TEXT NOT NULL,
    enabled              INTEGER NOT NULL DEFAULT 1,
    host                 TEXT NOT NULL DEFAULT '',
    port                 INTEGER NOT NULL DEFAULT 0,
    username             TEXT NOT NULL DEFAULT '',
    password             TEXT NOT NULL DEFAULT '',
    dns_mode             TEXT NOT NULL DEFAULT 'local',
    connect_timeout_ms   INTEGER NOT NULL DEFAULT 0,
    wg_private_key       TEXT NOT NULL DEFAULT '',
    wg_peer_public_key   TEXT NOT NULL DEFAULT '',
    wg_preshared_key     TEXT NOT NULL DEFAULT '',
    wg_endpoint          TEXT NOT NULL DEFAULT '',
    wg_allowed_ips       TEXT NOT NULL DEFAULT '',
    wg_local_addrs       TEXT NOT NULL DEFAULT '',
    wg_dns               TEXT NOT NULL DEFAULT '',
    wg_mtu               INTEGER NOT NULL DEFAULT 0,
    wg_keepalive_seconds INTEGER NOT NULL DEFAULT 0,
    config_serial        INTEGER NOT NULL DEFAULT 1,
    created_at           TIMESTAMP NOT NULL,
    updated_at           TIMESTAMP NOT NULL
);
CREATE UNIQUE INDEX idx_proxies_site_name ON proxies(site_id, name);
CREATE INDEX idx_proxies_site ON proxies(site_id);

-- Whether a monitor can run on an agent, and whether the agent said so or the server predicted
-- it, for which target generation.
CREATE TABLE monitor_status (
    agent_id                   TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
    monitor_id                 TEXT NOT NULL REFERENCES probe_tasks(id) ON DELETE CASCADE,
    status                     TEXT NOT NULL,
    missing_permissions        TEXT NOT NULL DEFAULT '[]',
    matched_selector           TEXT NOT NULL DEFAULT '',
    reason                     TEXT NOT NULL DEFAULT '',
    policy_hash                TEXT NOT NULL DEFAULT '',
    config_version             INTEGER NOT NULL,
    updated_at                 TIMESTAMP NOT NULL,
    source                     TEXT NOT NULL DEFAULT 'reported'
                                   CHECK (source IN ('reported', 'predicted')),
    target_config_serial       INTEGER NOT NULL DEFAULT 0,
    assigned_at                TIMESTAMP,
    effective_interval_seconds INTEGER,
    cycle_deadline_ms          INTEGER,
    upload_interval_seconds    INTEGER,
    PRIMARY KEY (agent_id, monitor_id)
);

CREATE TABLE probe_detection_settings (
    target_id         TEXT PRIMARY KEY REFERENCES probe_tasks(id) ON DELETE CASCADE,
    profile           TEXT NOT NULL DEFAULT 'balanced'
                          CHECK (profile IN ('balanced', 'fast', 'stable', 'custom')),
    fail_rounds       INTEGER NOT NULL DEFAULT 3 CHECK (fail_rounds BETWEEN 1 AND 20),
    recover_rounds    INTEGER NOT NULL DEFAULT 2 CHECK (recover_rounds BETWEEN 1 AND 20),
    icmp_loss_pct     REAL NOT NULL DEFAULT 100 CHECK (icmp_loss_pct > 0 AND icmp_loss_pct <= 100),
    smart_enabled     INTEGER NOT NULL DEFAULT 1,
    smart_sensitivity TEXT NOT NULL DEFAULT 'standard'
                          CHECK (smart_sensitivity IN ('loose', 'standard', 'sensitive')),
    revision          INTEGER NOT NULL DEFAULT 1,
    updated_at        TIMESTAMP NOT NULL
);

-- Server-side only: never pushed to agents. A NULL network threshold means that direction is not
-- watched; durations are seconds and turned into round counts when evaluated.
CREATE TABLE host_detection_settings (
    target_id       TEXT PRIMARY KEY REFERENCES probe_tasks(id) ON DELETE CASCADE,
    cpu_enabled     INTEGER NOT NULL DEFAULT 1,
    cpu_pct         REAL NOT NULL DEFAULT 90 CHECK (cpu_pct > 0 AND cpu_pct <= 100),
    cpu_duration_s  INTEGER NOT NULL DEFAULT 300 CHECK (cpu_duration_s BETWEEN 30 AND 3600),
    mem_enabled     INTEGER NOT NULL DEFAULT 1,
    mem_pct         REAL NOT NULL DEFAULT 90 CHECK (mem_pct > 0 AND mem_pct <= 100),
    mem_duration_s  INTEGER NOT NULL DEFAULT 300 CHECK (mem_duration_s BETWEEN 30 AND 3600),
    load_enabled    INTEGER NOT NULL DEFAULT 1,
    load_per_core   REAL NOT NULL DEFAULT 2.0 CHECK (load_per_core > 0 AND load_per_core <= 100),
    load_duration_s INTEGER NOT NULL DEFAULT 300 CHECK (load_duration_s BETWEEN 30 AND 3600),
    net_enabled     INTEGER NOT NULL DEFAULT 0,
    net_rx_mbps     REAL CHECK (net_rx_mbps IS NULL OR net_rx_mbps > 0),
    net_tx_mbps     REAL CHECK (net_tx_mbps IS NULL OR net_tx_mbps > 0),
    net_duration_s  INTEGER NOT NULL DEFAULT 300 CHECK (net_duration_s BETWEEN 30 AND 3600),
    disk_enabled    INTEGER NOT NULL DEFAULT 1,
    disk_pct        REAL NOT NULL DEFAULT 90 CHECK (disk_pct > 0 AND disk_pct <= 100),
    revision        INTEGER NOT NULL DEFAULT 1,
    updated_at      TIMESTAMP NOT NULL
);

---------------------------------------------------------------------------------------------------
-- Time series: a dictionary of series, narrow raw samples and three rollup tiers
---------------------------------------------------------------------------------------------------

-- A material monitor edit changes config_serial and so starts a fresh series.
CREATE TABLE series (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id      TEXT NOT NULL,
    site_id       TEXT NOT NULL,
    monitor_id    TEXT NOT NULL DEFAULT '',
    kind          TEXT NOT NULL,
    target        TEXT NOT NULL DEFAULT '',
    layer         TEXT NOT NULL DEFAULT '',
    unit          TEXT NOT NULL DEFAULT '',
    config_serial INTEGER NOT NULL DEFAULT 0,
    UNIQUE (agent_id, monitor_id, kind, target, config_serial)
);
CREATE INDEX idx_series_agent_kind ON series(agent_id, kind, target);
CREATE INDEX idx_series_monitor ON series(monitor_id);
CREATE INDEX idx_series_site_kind ON series(site_id, kind);

CREATE TABLE samples (
    series_id INTEGER NOT NULL,
    ts        INTEGER NOT NULL,
    value     REAL NOT NULL,
    PRIMARY KEY (series_id, ts)
) WITHOUT ROWID;

CREATE TABLE rollup_1m (
    series_id INTEGER NOT NULL,
    ts        INTEGER NOT NULL,
    cnt       INTEGER NOT NULL,
    total     REAL NOT NULL,
    vmin      REAL NOT NULL,
    vmax      REAL NOT NULL,
    PRIMARY KEY (series_id, ts)
) WITHOUT ROWID;

CREATE TABLE rollup_1h (
    series_id INTEGER NOT NULL,
    ts        INTEGER NOT NULL,
    cnt       INTEGER NOT NULL,
    total     REAL NOT NULL,
    vmin      REAL NOT NULL,
    vmax      REAL NOT NULL,
    PRIMARY KEY (series_id, ts)
) WITHOUT ROWID;

CREATE TABLE rollup_1d (
    series_id INTEGER NOT NULL,
    ts        INTEGER NOT NULL,
    cnt       INTEGER NOT NULL,
    total     REAL NOT NULL,
    vmin      REAL NOT NULL,
    vmax      REAL NOT NULL,
    PRIMARY KEY (series_id, ts)
) WITHOUT ROWID;

CREATE TABLE rollup_state (
    resolution TEXT NOT NULL,
    series_id  INTEGER NOT NULL,
    last_ts    INTEGER NOT NULL,
    PRIMARY KEY (resolution, series_id)
) WITHOUT ROWID;

---------------------------------------------------------------------------------------------------
-- Baselines (and the agents' reported events)
---------------------------------------------------------------------------------------------------

-- One row per local calendar day and six-hour daypart; a band aggregates at most 14 of them.
CREATE TABLE baseline_daily (
    target_id     TEXT NOT NULL REFERENCES probe_tasks(id) ON DELETE CASCADE,
    agent_id      TEXT NOT NULL,
    metric_kind   TEXT NOT NULL,
    day           INTEGER NOT NULL,
    daypart       INTEGER NOT NULL,
    weekend       INTEGER NOT NULL,
    config_serial INTEGER NOT NULL,
    cnt           INTEGER NOT NULL,
    p50           REAL NOT NULL,
    p95           REAL NOT NULL,
    updated_at    TIMESTAMP NOT NULL,
    PRIMARY KEY (target_id, agent_id, metric_kind, day, daypart)
) WITHOUT ROWID;
CREATE INDEX idx_baseline_daily_day ON baseline_daily(day);

CREATE TABLE baseline_state (
    series_id INTEGER PRIMARY KEY,
    last_ts   INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE events (
    id       TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    site_id  TEXT NOT NULL,
    ts       TIMESTAMP NOT NULL,
    type     TEXT NOT NULL,
    layer    TEXT,
    severity TEXT,
    message  TEXT,
    attrs    TEXT,
    PRIMARY KEY (agent_id, id)
);
CREATE INDEX idx_events_site_ts ON events(site_id, ts);

---------------------------------------------------------------------------------------------------
-- Game presentation. NULL means "not measured", never zero.
---------------------------------------------------------------------------------------------------

CREATE TABLE game_profiles (
    id          TEXT PRIMARY KEY,
    site_id     TEXT NOT NULL REFERENCES sites(id),
    name        TEXT NOT NULL,
    exe_match   TEXT NOT NULL DEFAULT '[]',
    target_fps  INTEGER,
    tier        TEXT NOT NULL DEFAULT 'diag',
    monitor_ids TEXT NOT NULL DEFAULT '[]',
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX idx_game_profiles_site ON game_profiles(site_id);

-- profile_id deliberately has no reference: deleting a profile leaves its runs alone.
CREATE TABLE game_runs (
    id                TEXT PRIMARY KEY,
    agent_id          TEXT NOT NULL REFERENCES agents(id),
    site_id           TEXT NOT NULL,
    proc              TEXT NOT NULL DEFAULT '',
    title             TEXT NOT NULL DEFAULT '',
    profile_id        TEXT,
    started_at        INTEGER NOT NULL,
    last_seen_at      INTEGER NOT NULL,
    ended_at          INTEGER,
    source            TEXT NOT NULL DEFAULT '',
    caps              TEXT NOT NULL DEFAULT '[]',
    presented         INTEGER NOT NULL DEFAULT 0,
    displayed         INTEGER,
    dropped           INTEGER,
    hist_layout       TEXT,
    hist              BLOB,
    stutter_count     INTEGER,
    stutter_excess_ms REAL
);
CREATE INDEX idx_game_runs_agent ON game_runs(agent_id, started_at DESC);
CREATE INDEX idx_game_runs_open ON game_runs(last_seen_at) WHERE ended_at IS NULL;

-- One second of play. hist is little-endian uint32 bin counts under the named layout.
CREATE TABLE game_buckets (
    run_id                 TEXT NOT NULL REFERENCES game_runs(id) ON DELETE CASCADE,
    ts                     INTEGER NOT NULL,
    presented              INTEGER NOT NULL,
    displayed              INTEGER,
    dropped                INTEGER,
    app_frames             INTEGER,
    generated_frames       INTEGER,
    ft_avg                 REAL NOT NULL,
    ft_p50                 REAL NOT NULL,
    ft_p95                 REAL NOT NULL,
    ft_p99                 REAL NOT NULL,
    ft_max                 REAL NOT NULL,
    ft_sd                  REAL NOT NULL,
    hist_layout            TEXT NOT NULL,
    hist                   BLOB NOT NULL,
    disp_ft_avg            REAL,
    disp_ft_p95            REAL,
    present_mode           TEXT,
    sync_interval          INTEGER,
    tearing                INTEGER,
    api                    TEXT,
    present_changed        INTEGER,
    stutter_count          INTEGER,
    stutter_excess_ms      REAL,
    proc_cpu_pct           REAL,
    proc_ws_bytes          INTEGER,
    proc_priv_bytes        INTEGER,
    cpu_busy_avg           REAL,
    cpu_busy_p95           REAL,
    cpu_wait_avg           REAL,
    cpu_wait_p95           REAL,
    gpu_latency_avg        REAL,
    gpu_time_avg           REAL,
    gpu_time_p95           REAL,
    gpu_busy_avg           REAL,
    gpu_busy_p95           REAL,
    gpu_wait_avg           REAL,
    gpu_in_present_avg     REAL,
    gpu_render_latency_avg REAL,
    lat_display_avg        REAL,
    lat_anim_err_avg       REAL,
    lat_anim_err_p95       REAL,
    proc_vram_used         INTEGER,
    proc_vram_budget       INTEGER,
    quality                TEXT,
    PRIMARY KEY (run_id, ts)
) WITHOUT ROWID;
CREATE INDEX idx_game_buckets_ts ON game_buckets(ts);

-- Keyed by machine and second, so overlapping runs share a row and deleting a run keeps it.
CREATE TABLE game_host_seconds (
    agent_id        TEXT NOT NULL REFERENCES agents(id),
    site_id         TEXT NOT NULL,
    ts              INTEGER NOT NULL,
    cpu_total_pct   REAL,
    cpu_busiest_pct REAL,
    cpu_mhz         REAL,
    cpu_max_mhz     REAL,
    mem_used        INTEGER,
    mem_total       INTEGER,
    gpu_util_pct    REAL,
    gpu_mem_used    INTEGER,
    gpu_mem_size    INTEGER,
    gpu_core_mhz    REAL,
    gpu_mem_mhz     REAL,
    quality         TEXT,
    PRIMARY KEY (agent_id, ts)
) WITHOUT ROWID;
CREATE INDEX idx_game_host_seconds_ts ON game_host_seconds(ts);

CREATE TABLE game_run_gaps (
    id         TEXT PRIMARY KEY,
    run_id     TEXT NOT NULL REFERENCES game_runs(id) ON DELETE CASCADE,
    reason     TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at   INTEGER NOT NULL
);
CREATE INDEX idx_game_run_gaps_run ON game_run_gaps(run_id, started_at);

---------------------------------------------------------------------------------------------------
-- Fault detection and incidents
---------------------------------------------------------------------------------------------------

-- Streak state per monitor, agent and detector. Multi-subject host families put the subject
-- after a "|" in detector_key ("host_disk|C:"), so two subjects never share a key.
CREATE TABLE detector_state (
    target_id        TEXT NOT NULL REFERENCES probe_tasks(id) ON DELETE CASCADE,
    agent_id         TEXT NOT NULL,
    detector_key     TEXT NOT NULL DEFAULT 'availability',
    config_serial    INTEGER NOT NULL DEFAULT 0,
    detection_rev    INTEGER NOT NULL DEFAULT 1,
    fail_rounds      INTEGER NOT NULL DEFAULT 0,
    ok_rounds        INTEGER NOT NULL DEFAULT 0,
    last_round_ts    INTEGER NOT NULL DEFAULT 0,
    first_fail_ts    INTEGER,
    active_signal_id TEXT,
    last_value       REAL,
    pending_fails    TEXT NOT NULL DEFAULT '[]',
    subject_misses   INTEGER NOT NULL DEFAULT 0,
    updated_at       TIMESTAMP NOT NULL,
    PRIMARY KEY (target_id, agent_id, detector_key)
);
CREATE INDEX idx_detector_state_agent ON detector_state(agent_id);

CREATE TABLE alert_storms (
    id              TEXT PRIMARY KEY,
    site_id         TEXT NOT NULL,
    agent_id        TEXT NOT NULL,
    agent_name      TEXT NOT NULL DEFAULT '',
    state           TEXT NOT NULL CHECK (state IN ('open', 'resolved')),
    severity        TEXT NOT NULL DEFAULT 'warn',
    suspected_layer TEXT NOT NULL DEFAULT '',
    opened_at       TIMESTAMP NOT NULL,
    resolved_at     TIMESTAMP
);
CREATE UNIQUE INDEX idx_alert_storms_open ON alert_storms(site_id, agent_id) WHERE state = 'open';
CREATE INDEX idx_alert_storms_site ON alert_storms(site_id, opened_at);

CREATE TABLE incidents (
    id                   TEXT PRIMARY KEY,
    site_id              TEXT NOT NULL,
    group_id             TEXT NOT NULL,
    group_name           TEXT NOT NULL DEFAULT '',
    open_key             TEXT NOT NULL,
    title                TEXT NOT NULL DEFAULT '',
    suspected_layer      TEXT NOT NULL DEFAULT '',
    attribution          TEXT NOT NULL DEFAULT '',
    attribution_evidence TEXT NOT NULL DEFAULT '[]',
    state                TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'resolved')),
    severity             TEXT NOT NULL DEFAULT 'warn',
    summary              TEXT NOT NULL DEFAULT '',
    resolve_reason       TEXT NOT NULL DEFAULT '',
    evidence_expired     INTEGER NOT NULL DEFAULT 0,
    opened_at            TIMESTAMP NOT NULL,
    resolved_at          TIMESTAMP,
    storm_id             TEXT REFERENCES alert_storms(id)
);
CREATE UNIQUE INDEX idx_incidents_open_key ON incidents(open_key) WHERE state = 'open';
CREATE INDEX idx_incidents_site_state ON incidents(site_id, state, opened_at);
CREATE INDEX idx_incidents_storm ON incidents(storm_id);

-- Sensitivity, breaching round and diagnosis subject are frozen at confirmation so later edits
-- never rewrite the evidence behind a past alert.
CREATE TABLE fault_signals (
    id                  TEXT PRIMARY KEY,
    site_id             TEXT NOT NULL,
    agent_id            TEXT NOT NULL,
    target_id           TEXT NOT NULL DEFAULT '',
    detector_key        TEXT NOT NULL,
    probe_kind          TEXT NOT NULL DEFAULT '',
    group_id            TEXT NOT NULL DEFAULT '',
    group_name          TEXT NOT NULL DEFAULT '',
    target_name         TEXT NOT NULL DEFAULT '',
    target_addr         TEXT NOT NULL DEFAULT '',
    target_port         INTEGER NOT NULL DEFAULT 0,
    agent_name          TEXT NOT NULL DEFAULT '',
    layer               TEXT NOT NULL DEFAULT '',
    severity            TEXT NOT NULL DEFAULT 'warn',
    state               TEXT NOT NULL CHECK (state IN ('firing', 'resolved')),
    resolve_reason      TEXT NOT NULL DEFAULT '',
    fail_threshold      INTEGER NOT NULL DEFAULT 3,
    recover_threshold   INTEGER NOT NULL DEFAULT 2,
    metric_kind         TEXT NOT NULL DEFAULT '',
    comparator          TEXT NOT NULL DEFAULT '',
    value               REAL NOT NULL DEFAULT 0,
    threshold           REAL NOT NULL DEFAULT 0,
    reason_code         INTEGER NOT NULL DEFAULT 0,
    reason_detail       TEXT NOT NULL DEFAULT '',
    baseline_p50        REAL NOT NULL DEFAULT 0,
    baseline_p95        REAL NOT NULL DEFAULT 0,
    resolver_addr       TEXT NOT NULL DEFAULT '',
    resolver_protocol   TEXT NOT NULL DEFAULT '',
    stun_addr           TEXT NOT NULL DEFAULT '',
    stun_transport      TEXT NOT NULL DEFAULT '',
    proxy_id            TEXT NOT NULL DEFAULT '',
    proxy_type          TEXT NOT NULL DEFAULT '',
    proxy_addr          TEXT NOT NULL DEFAULT '',
    proxy_config_serial INTEGER NOT NULL DEFAULT 0,
    rounds_json         TEXT NOT NULL DEFAULT '[]',
    observed_at         TIMESTAMP NOT NULL,
    confirmed_at        TIMESTAMP NOT NULL,
    resolved_at         TIMESTAMP,
    incident_id         TEXT NOT NULL REFERENCES incidents(id)
);
CREATE UNIQUE INDEX idx_fault_signals_open ON fault_signals(agent_id, target_id, detector_key)
    WHERE state = 'firing';
CREATE INDEX idx_fault_signals_incident ON fault_signals(incident_id);
CREATE INDEX idx_fault_signals_site_state ON fault_signals(site_id, state, confirmed_at);
CREATE INDEX idx_fault_signals_target ON fault_signals(target_id, confirmed_at);
CREATE INDEX idx_fault_signals_agent ON fault_signals(agent_id, confirmed_at);

-- Failing streaks that recovered before confirming. target_id has no reference: the history
-- outlives the monitor. A row linked to an incident is that incident's evidence.
CREATE TABLE fluctuations (
    id             TEXT PRIMARY KEY,
    site_id        TEXT NOT NULL,
    agent_id       TEXT NOT NULL,
    agent_name     TEXT NOT NULL DEFAULT '',
    target_id      TEXT NOT NULL DEFAULT '',
    target_name    TEXT NOT NULL DEFAULT '',
    target_addr    TEXT NOT NULL DEFAULT '',
    target_port    INTEGER NOT NULL DEFAULT 0,
    probe_kind     TEXT NOT NULL DEFAULT '',
    group_id       TEXT NOT NULL DEFAULT '',
    layer          TEXT NOT NULL DEFAULT '',
    detector_key   TEXT NOT NULL DEFAULT 'availability',
    fail_rounds    INTEGER NOT NULL,
    fail_threshold INTEGER NOT NULL,
    metric_kind    TEXT NOT NULL DEFAULT '',
    comparator     TEXT NOT NULL DEFAULT '',
    value          REAL NOT NULL DEFAULT 0,
    threshold      REAL NOT NULL DEFAULT 0,
    reason_code    INTEGER NOT NULL DEFAULT 0,
    reason_detail  TEXT NOT NULL DEFAULT '',
    rounds_json    TEXT NOT NULL DEFAULT '[]',
    started_at     TIMESTAMP NOT NULL,
    ended_at       TIMESTAMP NOT NULL,
    incident_id    TEXT REFERENCES incidents(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX idx_fluctuations_streak
    ON fluctuations(target_id, agent_id, detector_key, started_at);
CREATE INDEX idx_fluctuations_target ON fluctuations(target_id, ended_at);
CREATE INDEX idx_fluctuations_site ON fluctuations(site_id, ended_at);
CREATE INDEX idx_fluctuations_agent ON fluctuations(agent_id, ended_at);
CREATE INDEX idx_fluctuations_incident ON fluctuations(incident_id);

CREATE TABLE incident_timeline (
    id          TEXT PRIMARY KEY,
    incident_id TEXT NOT NULL REFERENCES incidents(id) ON DELETE CASCADE,
    ts          TIMESTAMP NOT NULL,
    kind        TEXT NOT NULL,
    message     TEXT,
    ref         TEXT
);
CREATE INDEX idx_timeline_incident ON incident_timeline(incident_id, ts);

-- Kept once per dedupe key instead of being raised again every round.
CREATE TABLE operational_issues (
    id                  TEXT PRIMARY KEY,
    site_id             TEXT NOT NULL REFERENCES sites(id),
    agent_id            TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
    category            TEXT NOT NULL DEFAULT 'monitor',
    ref_id              TEXT REFERENCES probe_tasks(id) ON DELETE CASCADE,
    reason              TEXT NOT NULL,
    dedupe_key          TEXT NOT NULL UNIQUE,
    missing_permissions TEXT NOT NULL DEFAULT '[]',
    matched_selector    TEXT NOT NULL DEFAULT '',
    policy_hash         TEXT NOT NULL DEFAULT '',
    state               TEXT NOT NULL DEFAULT 'active',
    read                INTEGER NOT NULL DEFAULT 0,
    count               INTEGER NOT NULL DEFAULT 1,
    first_seen_at       TIMESTAMP NOT NULL,
    last_seen_at        TIMESTAMP NOT NULL,
    resolved_at         TIMESTAMP,
    detail_reason       TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_opissues_active ON operational_issues(site_id, state, read);

---------------------------------------------------------------------------------------------------
-- Incident diagnostics: scene snapshots and traceroute reports
---------------------------------------------------------------------------------------------------

CREATE TABLE incident_snapshots (
    id          TEXT PRIMARY KEY,
    incident_id TEXT NOT NULL UNIQUE REFERENCES incidents(id) ON DELETE CASCADE,
    status      TEXT NOT NULL DEFAULT 'collecting',
    base        TEXT NOT NULL DEFAULT '',
    total_bytes INTEGER NOT NULL DEFAULT 0,
    truncated   INTEGER NOT NULL DEFAULT 0,
    deadline_at TIMESTAMP NOT NULL,
    created_at  TIMESTAMP NOT NULL
);

-- targets is frozen when the entry is made; a re-push after a reconnect reads it from here.
CREATE TABLE incident_snapshot_entries (
    id            TEXT PRIMARY KEY,
    snapshot_id   TEXT NOT NULL REFERENCES incident_snapshots(id) ON DELETE CASCADE,
    request_id    TEXT NOT NULL,
    agent_id      TEXT NOT NULL,
    agent_name    TEXT NOT NULL DEFAULT '',
    status        TEXT NOT NULL DEFAULT 'collecting',
    reason        TEXT NOT NULL DEFAULT '',
    clock_skew_ms INTEGER NOT NULL DEFAULT 0,
    skewed        INTEGER NOT NULL DEFAULT 0,
    payload       TEXT NOT NULL DEFAULT '',
    targets       TEXT NOT NULL DEFAULT '',
    requested_at  TIMESTAMP NOT NULL,
    received_at   TIMESTAMP,
    UNIQUE (snapshot_id, agent_id)
);
CREATE UNIQUE INDEX idx_snap_entry_req ON incident_snapshot_entries(request_id);

-- Every report is final on arrival: the server never commands or tracks a running trace.
CREATE TABLE trace_reports (
    id                   TEXT PRIMARY KEY,
    site_id              TEXT NOT NULL,
    agent_id             TEXT NOT NULL,
    agent_name           TEXT NOT NULL DEFAULT '',
    dest_key             TEXT NOT NULL,
    dest_host            TEXT NOT NULL,
    dest_ip              TEXT NOT NULL DEFAULT '',
    mode                 TEXT NOT NULL CHECK (mode IN ('icmp', 'tcp')),
    port                 INTEGER NOT NULL DEFAULT 0,
    status               TEXT NOT NULL,
    reason               TEXT NOT NULL DEFAULT '',
    max_hops             INTEGER NOT NULL,
    attempts             INTEGER NOT NULL,
    reached              INTEGER NOT NULL DEFAULT 0,
    reached_ttl          INTEGER NOT NULL DEFAULT 0,
    trigger_reason       TEXT NOT NULL DEFAULT '',
    trigger_streak       INTEGER NOT NULL DEFAULT 0,
    first_failed_at      TIMESTAMP,
    started_at           TIMESTAMP,
    completed_at         TIMESTAMP,
    received_at          TIMESTAMP NOT NULL,
    fallback_from        TEXT NOT NULL DEFAULT '',
    fallback_reason      TEXT NOT NULL DEFAULT '',
    subject_kind         TEXT NOT NULL DEFAULT 'target'
                             CHECK (subject_kind IN ('target', 'resolver', 'proxy',
                                                     'wg_endpoint', 'stun_server')),
    subject_reason       TEXT NOT NULL DEFAULT '',
    path_scope           TEXT NOT NULL DEFAULT 'direct'
                             CHECK (path_scope IN ('direct', 'wireguard_physical',
                                                   'wireguard_inner')),
    egress_id            TEXT NOT NULL DEFAULT '',
    egress_config_serial INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_trace_claim ON trace_reports(agent_id, dest_key, received_at);

CREATE TABLE trace_hops (
    report_id TEXT NOT NULL REFERENCES trace_reports(id) ON DELETE CASCADE,
    ttl       INTEGER NOT NULL,
    attempt   INTEGER NOT NULL,
    addr      TEXT NOT NULL DEFAULT '',
    hostname  TEXT NOT NULL DEFAULT '',
    rtt_us    INTEGER,
    timed_out INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (report_id, ttl, attempt)
) WITHOUT ROWID;

-- No cascade on either reference: a report stays while any link names it, and an incident cannot
-- be deleted while links to it remain.
CREATE TABLE trace_report_refs (
    report_id   TEXT NOT NULL REFERENCES trace_reports(id),
    incident_id TEXT NOT NULL REFERENCES incidents(id),
    signal_id   TEXT NOT NULL,
    active      INTEGER NOT NULL DEFAULT 1,
    created_at  TIMESTAMP NOT NULL,
    PRIMARY KEY (report_id, incident_id, signal_id)
);
CREATE INDEX idx_trr_incident ON trace_report_refs(incident_id);
CREATE INDEX idx_trr_signal ON trace_report_refs(signal_id, active);

---------------------------------------------------------------------------------------------------
-- Notifications
---------------------------------------------------------------------------------------------------

CREATE TABLE notification_channels (
    id          TEXT PRIMARY KEY,
    type        TEXT NOT NULL,
    config      TEXT NOT NULL,
    enabled     INTEGER NOT NULL DEFAULT 1,
    name        TEXT,
    storm_merge INTEGER NOT NULL DEFAULT 1
);

-- One policy per scope (the site and agent scopes have an empty scope_id, which makes them
-- singletons) and one default per site.
CREATE TABLE notification_policies (
    id                 TEXT PRIMARY KEY,
    site_id            TEXT NOT NULL REFERENCES sites(id),
    name               TEXT NOT NULL,
    scope_kind         TEXT NOT NULL CHECK (scope_kind IN ('site', 'group', 'agent')),
    scope_id           TEXT NOT NULL DEFAULT '',
    enabled            INTEGER NOT NULL DEFAULT 1,
    min_severity       TEXT NOT NULL DEFAULT 'warn',
    warn_delay_sec     INTEGER NOT NULL DEFAULT 300,
    critical_delay_sec INTEGER NOT NULL DEFAULT 60,
    notify_recovery    INTEGER NOT NULL DEFAULT 1,
    channel_ids        TEXT NOT NULL DEFAULT '[]',
    is_default         INTEGER NOT NULL DEFAULT 0,
    created_at         TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_np_scope ON notification_policies(site_id, scope_kind, scope_id);
CREATE UNIQUE INDEX idx_np_default ON notification_policies(site_id) WHERE is_default = 1;

-- Each unique key constrains only its own kind of row (the other subject column is NULL, and
-- NULLs never collide), so INSERT OR IGNORE plans every message at most once.
CREATE TABLE notification_deliveries (
    id               TEXT PRIMARY KEY,
    incident_id      TEXT REFERENCES incidents(id) ON DELETE CASCADE,
    storm_id         TEXT REFERENCES alert_storms(id) ON DELETE CASCADE,
    site_id          TEXT NOT NULL,
    event_kind       TEXT NOT NULL CHECK (event_kind IN ('incident.opened', 'incident.resolved',
                                                         'storm.opened', 'storm.resolved')),
    channel_id       TEXT NOT NULL,
    policy_id        TEXT NOT NULL DEFAULT '',
    recovery_enabled INTEGER NOT NULL DEFAULT 1,
    status           TEXT NOT NULL DEFAULT 'pending'
                         CHECK (status IN ('pending', 'sent', 'failed', 'canceled')),
    due_at           TIMESTAMP NOT NULL,
    created_at       TIMESTAMP NOT NULL,
    sent_at          TIMESTAMP,
    CHECK ((incident_id IS NULL) <> (storm_id IS NULL)),
    UNIQUE (incident_id, event_kind, channel_id),
    UNIQUE (storm_id, event_kind, channel_id)
);
CREATE INDEX idx_nd_due ON notification_deliveries(status, due_at);
CREATE INDEX idx_nd_incident ON notification_deliveries(incident_id);
CREATE INDEX idx_nd_storm ON notification_deliveries(storm_id);

---------------------------------------------------------------------------------------------------
-- Maintenance
---------------------------------------------------------------------------------------------------

CREATE TABLE cleanup_jobs (
    id           TEXT PRIMARY KEY,
    site_id      TEXT NOT NULL,
    client_token TEXT NOT NULL DEFAULT '',
    mode         TEXT NOT NULL,
    from_ts      INTEGER NOT NULL DEFAULT 0,
    to_ts        INTEGER NOT NULL DEFAULT 0,
    allow_live   INTEGER NOT NULL DEFAULT 0,
    state        TEXT NOT NULL DEFAULT 'queued'
                     CHECK (state IN ('queued', 'running', 'done', 'failed', 'interrupted')),
    total_items  INTEGER NOT NULL DEFAULT 0,
    done_items   INTEGER NOT NULL DEFAULT 0,
    failed_items INTEGER NOT NULL DEFAULT 0,
    del_samples  INTEGER NOT NULL DEFAULT 0,
    del_rollups  INTEGER NOT NULL DEFAULT 0,
    del_series   INTEGER NOT NULL DEFAULT 0,
    error        TEXT NOT NULL DEFAULT '',
    created_at   TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    started_at   TIMESTAMP,
    finished_at  TIMESTAMP
);
CREATE UNIQUE INDEX idx_cleanup_jobs_token ON cleanup_jobs(client_token) WHERE client_token <> '';
CREATE INDEX idx_cleanup_jobs_state ON cleanup_jobs(state);
CREATE INDEX idx_cleanup_jobs_site ON cleanup_jobs(site_id, created_at);

CREATE TABLE cleanup_job_items (
    job_id     TEXT NOT NULL REFERENCES cleanup_jobs(id) ON DELETE CASCADE,
    idx        INTEGER NOT NULL,
    agent_id   TEXT NOT NULL,
    monitor_id TEXT NOT NULL DEFAULT '',
    kind       TEXT NOT NULL,
    target     TEXT NOT NULL DEFAULT '',
    label      TEXT NOT NULL,
    state      TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'done', 'failed')),
    detail     TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (job_id, idx)
);
