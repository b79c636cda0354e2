// The schema file's own rules: the statements a wrong DDL would let through or refuse.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::store {
namespace {

namespace fs = std::filesystem;

// Rows that every case starts from, inserted once outside any transaction: one site, two agents, a
// default monitor group, a proxy that probe_1 is pinned to, an unpinned probe_2, open incident
// inc_1 with open_key 'k1', open storm stm_1 for agent_1, run_1 and trace report tr_1. Cases refer
// to these ids directly, so changing one here means changing every case that uses it.
const char* const kSeed[] = {
    "INSERT INTO sites(id, name) VALUES('site_default', 'Default')",
    "INSERT INTO agents(id, site_id, public_key, token_hash) VALUES('agent_1', 'site_default', x'01', 'h1')",
    // agent_2 has no rows anywhere, so deleting it fails only for the row a case adds.
    "INSERT INTO agents(id, site_id, public_key, token_hash) VALUES('agent_2', 'site_default', x'02', 'h2')",
    "INSERT INTO monitor_groups(id, site_id, name, is_default) VALUES('mgrp_1', 'site_default', 'Default', 1)",
    "INSERT INTO proxies(id, site_id, name, type, created_at, updated_at) "
    "VALUES('prx_1', 'site_default', 'P', 'http', 't', 't')",
    "INSERT INTO probe_tasks(id, site_id, group_id, kind, proxy_id) "
    "VALUES('probe_1', 'site_default', 'mgrp_1', 'icmp', 'prx_1')",
    "INSERT INTO probe_tasks(id, site_id, group_id, kind) VALUES('probe_2', 'site_default', 'mgrp_1', 'host')",
    "INSERT INTO incidents(id, site_id, group_id, open_key, opened_at) "
    "VALUES('inc_1', 'site_default', 'mgrp_1', 'k1', 't')",
    "INSERT INTO alert_storms(id, site_id, agent_id, state, opened_at) "
    "VALUES('stm_1', 'site_default', 'agent_1', 'open', 't')",
    "INSERT INTO game_runs(id, agent_id, site_id, started_at, last_seen_at) "
    "VALUES('run_1', 'agent_1', 'site_default', 1, 1)",
    "INSERT INTO trace_reports(id, site_id, agent_id, dest_key, dest_host, mode, status, max_hops, "
    "attempts, received_at) VALUES('tr_1', 'site_default', 'agent_1', 'ip:1.1.1.1', '1.1.1.1', 'icmp', "
    "'succeeded', 30, 3, 't')",
};

// Builds a fault signal for agent_1, probe_1 and the availability detector, linked to inc_1. Only
// id and state vary, so two such rows differ in nothing except their state.
std::string Signal(const char* id, const char* state) {
  return fmt::format(
      "INSERT INTO fault_signals(id, site_id, agent_id, target_id, detector_key, state, observed_at, "
      "confirmed_at, incident_id) VALUES('{}', 'site_default', 'agent_1', 'probe_1', 'availability', "
      "'{}', 't', 't', 'inc_1')",
      id, state);
}
// Builds an incident in mgrp_1 with the given open_key. With key 'k1' it is refused while the
// seeded inc_1 is open and accepted once inc_1 is resolved.
std::string Incident(const char* id, const char* key) {
  return fmt::format(
      "INSERT INTO incidents(id, site_id, group_id, open_key, opened_at) "
      "VALUES('{}', 'site_default', 'mgrp_1', '{}', 't')",
      id, key);
}
// Builds a storm for agent_1 in the given state, next to the seeded open stm_1 for the same agent.
std::string Storm(const char* id, const char* state) {
  return fmt::format(
      "INSERT INTO alert_storms(id, site_id, agent_id, state, opened_at) "
      "VALUES('{}', 'site_default', 'agent_1', '{}', 't')",
      id, state);
}
// incident and storm are pasted into the SQL as they are, so callers pass a quoted literal such as
// "'inc_1'" or the bare word NULL. verb lets a case use INSERT OR IGNORE, showing that a repeated
// plan is dropped rather than refused.
std::string Delivery(const char* id, const char* incident, const char* storm, const char* verb = "INSERT") {
  return fmt::format(
      "{} INTO notification_deliveries(id, incident_id, storm_id, site_id, event_kind, channel_id, "
      "due_at, created_at) VALUES('{}', {}, {}, 'site_default', 'incident.opened', 'chan_1', 't', 't')",
      verb, id, incident, storm);
}
// started_at is fixed, so two calls with the same detector hit the statement's conflict target and
// the second is skipped by DO NOTHING. flx_1 and flx_2 both on host_cpu leave one row; host_cpu
// plus host_mem leave two. incident is pasted as raw SQL, like Delivery's subjects.
std::string Fluctuation(const char* id, const char* detector, const char* incident = "NULL") {
  return fmt::format(
      "INSERT INTO fluctuations(id, site_id, agent_id, target_id, detector_key, fail_rounds, "
      "fail_threshold, started_at, ended_at, incident_id) VALUES('{}', 'site_default', 'agent_1', "
      "'probe_1', '{}', 1, 3, '2026-01-01 00:00:00 +0000 UTC', 't', {}) "
      "ON CONFLICT(target_id, agent_id, detector_key, started_at) DO NOTHING",
      id, detector, incident);
}
// source is the column the list cases probe: 'reported' and 'predicted' are accepted, 'guessed' is
// refused.
std::string MonitorStatus(const char* agent, const char* monitor, const char* source) {
  return fmt::format(
      "INSERT INTO monitor_status(agent_id, monitor_id, status, config_version, updated_at, source) "
      "VALUES('{}', '{}', 'active', 1, 't', '{}')",
      agent, monitor, source);
}
// fail and loss are pasted as SQL numbers. The cases refuse fail_rounds 0 and 21 but accept 20,
// refuse icmp_loss_pct 0 but accept 100, and refuse the profile 'quick'.
std::string Detection(const char* fail, const char* loss, const char* profile = "balanced") {
  return fmt::format(
      "INSERT INTO probe_detection_settings(target_id, fail_rounds, icmp_loss_pct, profile, updated_at) "
      "VALUES('probe_1', {}, {}, '{}', 't')",
      fail, loss, profile);
}
// duration and rx are pasted as raw SQL, so rx may be NULL. The cases refuse cpu_duration_s 29 and
// 3601, accept 30 with no net_rx_mbps, and refuse a net_rx_mbps of 0.
std::string HostDetection(const char* target, const char* duration, const char* rx) {
  return fmt::format(
      "INSERT INTO host_detection_settings(target_id, cpu_duration_s, net_rx_mbps, updated_at) "
      "VALUES('{}', {}, {}, 't')",
      target, duration, rx);
}
// The monitor goes into ref_id. Two issues with the same dedupe_key are refused, and the deletion
// cases add one so that deleting its agent or its monitor must remove it.
std::string Issue(const char* id, const char* agent, const char* monitor, const char* key) {
  return fmt::format(
      "INSERT INTO operational_issues(id, site_id, agent_id, ref_id, reason, dedupe_key, first_seen_at, "
      "last_seen_at) VALUES('{}', 'site_default', '{}', '{}', 'unsupported', '{}', 't', 't')",
      id, agent, monitor, key);
}
// layout and hist are raw SQL literals, so passing NULL for either one shows that the column is
// required. The rest of the bucket is fixed: run_1 at ts 1.
std::string Bucket(const char* layout, const char* hist) {
  return fmt::format(
      "INSERT INTO game_buckets(run_id, ts, presented, ft_avg, ft_p50, ft_p95, ft_p99, ft_max, ft_sd, "
      "hist_layout, hist) VALUES('run_1', 1, 60, 16, 16, 17, 18, 20, 1, {}, {})",
      layout, hist);
}
// The token is stored even when empty. Two jobs with 'tok' are refused, while two jobs with '' are
// accepted.
std::string CleanupJob(const char* id, const char* token) {
  return fmt::format(
      "INSERT INTO cleanup_jobs(id, site_id, client_token, mode) VALUES('{}', 'site_default', '{}', 'all')", id,
      token);
}
// Always uses id tr_2 with status 'failed', beside the seeded tr_1; only mode, subject_kind and
// path_scope vary.
std::string TraceReport(const char* mode, const char* subject, const char* scope) {
  return fmt::format(
      "INSERT INTO trace_reports(id, site_id, agent_id, dest_key, dest_host, mode, status, max_hops, "
      "attempts, received_at, subject_kind, path_scope) VALUES('tr_2', 'site_default', 'agent_1', "
      "'ip:1.1.1.1', '1.1.1.1', '{}', 'failed', 30, 3, 't', '{}', '{}')",
      mode, subject, scope);
}
// scope is stored as given, even when empty, and is_default goes in as a number. A second site
// policy, or a second default of any scope, is refused; a non-default agent policy next to the
// site default is accepted.
std::string Policy(const char* id, const char* kind, const char* scope, int is_default) {
  return fmt::format(
      "INSERT INTO notification_policies(id, site_id, name, scope_kind, scope_id, is_default) "
      "VALUES('{}', 'site_default', 'P', '{}', '{}', {})",
      id, kind, scope, is_default);
}

// Timeline row for inc_1, used to show that deleting the incident removes it.
const char* kTimeline = "INSERT INTO incident_timeline(id, incident_id, ts, kind) VALUES('tl_1', 'inc_1', 't', 'x')";
// Snapshot isnap_1 for inc_1; kEntry refers to it, so a setup must insert this one first.
const char* kSnapshot =
    "INSERT INTO incident_snapshots(id, incident_id, deadline_at, created_at) VALUES('isnap_1', 'inc_1', 't', 't')";
// Entry with request_id 'req_1' for agent_1 under isnap_1. The unique-request case reuses that
// request_id with agent_2.
const char* kEntry =
    "INSERT INTO incident_snapshot_entries(id, snapshot_id, request_id, agent_id, requested_at) "
    "VALUES('isne_1', 'isnap_1', 'req_1', 'agent_1', 't')";
// Links tr_1 to inc_1. While this row exists, neither the incident nor the report can be deleted.
const char* kTraceRef =
    "INSERT INTO trace_report_refs(report_id, incident_id, signal_id, created_at) VALUES('tr_1', 'inc_1', 'sig_x', 't')";
// Agent group grp_1, which membership and scope rows need to exist before they refer to it.
const char* kAgentGroup = "INSERT INTO agent_groups(id, site_id, name) VALUES('grp_1', 'site_default', 'A')";

// One schema rule under test. setup runs inside the case's transaction, then stmt must succeed
// when ok is set, or else fail with a constraint violation.
struct Case {
  const char* name;
  std::vector<std::string> setup;  // each must succeed
  std::string stmt;
  bool ok;
  // Single-value query run after stmt, inside the same transaction.
  std::string check = {};  // when set: must give want
  // Expected result of check. Left at 0, it means the counted rows are all gone, as in the
  // deletion cases that add up several COUNT(*)s.
  int64_t want = 0;
};

// Cases are grouped by area. Each runs in its own rolled-back transaction, so ids such as mgrp_2,
// issue_1 or nd_1 can be reused across cases without clashing.
std::vector<Case> Cases() {
  // A check with no want expects 0. In the monitor deletion case, six setup rows for probe_2 go
  // into six tables that have no seeded rows, so the sum falls from 6 to 0 only if the delete
  // removed every one of them.
  return {
      // Monitoring configuration.
      {"second default monitor group",
       {},
       "INSERT INTO monitor_groups(id, site_id, name, is_default) VALUES('mgrp_2', 'site_default', 'G', 1)",
       false},
      {"non-default monitor groups without limit",
       {"INSERT INTO monitor_groups(id, site_id, name) VALUES('mgrp_2', 'site_default', 'G')"},
       "INSERT INTO monitor_groups(id, site_id, name) VALUES('mgrp_3', 'site_default', 'G')",
       true},
      {"monitor group deletion takes its agent-group scope",
       {kAgentGroup, "INSERT INTO monitor_groups(id, site_id, name) VALUES('mgrp_2', 'site_default', 'G')",
        "INSERT INTO monitor_group_agent_groups(monitor_group_id, agent_group_id) VALUES('mgrp_2', 'grp_1')"},
       "DELETE FROM monitor_groups WHERE id = 'mgrp_2'",
       true,
       "SELECT COUNT(*) FROM monitor_group_agent_groups"},
      {"monitor deletion takes status, settings, streaks, baselines and issues",
       {MonitorStatus("agent_1", "probe_2", "reported"),
        "INSERT INTO probe_detection_settings(target_id, updated_at) VALUES('probe_2', 't')",
        HostDetection("probe_2", "300", "NULL"),
        "INSERT INTO detector_state(target_id, agent_id, updated_at) VALUES('probe_2', 'agent_1', 't')",
        "INSERT INTO baseline_daily(target_id, agent_id, metric_kind, day, daypart, weekend, config_serial, "
        "cnt, p50, p95, updated_at) VALUES('probe_2', 'agent_1', 'rtt', 20260101, 0, 0, 0, 1, 1, 1, 't')",
        Issue("issue_1", "agent_1", "probe_2", "k")},
       "DELETE FROM probe_tasks WHERE id = 'probe_2'",
       true,
       "SELECT (SELECT COUNT(*) FROM monitor_status) + (SELECT COUNT(*) FROM probe_detection_settings) + "
       "(SELECT COUNT(*) FROM host_detection_settings) + (SELECT COUNT(*) FROM detector_state) + "
       "(SELECT COUNT(*) FROM baseline_daily) + (SELECT COUNT(*) FROM operational_issues)"},
      {"pinned proxy cannot be deleted", {}, "DELETE FROM proxies WHERE id = 'prx_1'", false},
      {"unpinned proxy can be deleted",
       {"UPDATE probe_tasks SET proxy_id = NULL"},
       "DELETE FROM proxies WHERE id = 'prx_1'",
       true},
      {"proxy name is unique within the site",
       {},
       "INSERT INTO proxies(id, site_id, name, type, created_at, updated_at) "
       "VALUES('prx_2', 'site_default', 'P', 'socks5', 't', 't')",
       false},
      {"monitor_status source outside its list", {}, MonitorStatus("agent_1", "probe_1", "guessed"), false},
      {"monitor_status predicted", {}, MonitorStatus("agent_1", "probe_1", "predicted"), true},
      {"fail_rounds 0", {}, Detection("0", "100"), false},
      {"fail_rounds 21", {}, Detection("21", "100"), false},
      {"fail_rounds 20", {}, Detection("20", "100"), true},
      {"icmp_loss_pct 0", {}, Detection("3", "0"), false},
      {"icmp_loss_pct 100", {}, Detection("3", "100"), true},
      {"profile outside its list", {}, Detection("3", "100", "quick"), false},
      {"cpu_duration_s 29", {}, HostDetection("probe_2", "29", "NULL"), false},
      {"cpu_duration_s 3601", {}, HostDetection("probe_2", "3601", "NULL"), false},
      {"net_rx_mbps NULL", {}, HostDetection("probe_2", "30", "NULL"), true},
      {"net_rx_mbps 0", {}, HostDetection("probe_2", "3600", "0"), false},

      // Agents.
      {"agent with status history cannot be deleted",
       {"INSERT INTO agent_status_history(id, agent_id, status, changed_at) VALUES('ash_1', 'agent_2', 'online', 't')"},
       "DELETE FROM agents WHERE id = 'agent_2'",
       false},
      {"agent in a group cannot be deleted",
       {kAgentGroup, "INSERT INTO agent_group_members(group_id, agent_id) VALUES('grp_1', 'agent_2')"},
       "DELETE FROM agents WHERE id = 'agent_2'",
       false},
      {"agent with interfaces cannot be deleted",
       {"INSERT INTO interfaces(id, agent_id, name) VALUES('agent_2/eth0', 'agent_2', 'eth0')"},
       "DELETE FROM agents WHERE id = 'agent_2'",
       false},
      {"agent deletion takes its reinstall tokens, monitor status and issues",
       {"INSERT INTO enrollment_tokens(token_hash, site_id, expires_at, agent_id) VALUES('th', 'site_default', 't', 'agent_2')",
        MonitorStatus("agent_2", "probe_1", "reported"), Issue("issue_1", "agent_2", "probe_1", "k")},
       "DELETE FROM agents WHERE id = 'agent_2'",
       true,
       "SELECT (SELECT COUNT(*) FROM enrollment_tokens) + (SELECT COUNT(*) FROM monitor_status) + "
       "(SELECT COUNT(*) FROM operational_issues)"},
      {"one device per site and MAC",
       {"INSERT INTO devices(id, site_id, mac) VALUES('d1', 'site_default', 'aa:bb')"},
       "INSERT INTO devices(id, site_id, mac) VALUES('d2', 'site_default', 'aa:bb')",
       false},
      {"operational issue dedupe key", {Issue("issue_1", "agent_1", "probe_1", "k")}, Issue("issue_2", "agent_1", "probe_1", "k"), false},

      // Time series.
      {"second sample in the same second",
       {"INSERT INTO samples(series_id, ts, value) VALUES(1, 100, 1)"},
       "INSERT INTO samples(series_id, ts, value) VALUES(1, 100, 2)",
       false},
      {"ignored duplicate sample keeps the first",
       {"INSERT INTO samples(series_id, ts, value) VALUES(1, 100, 1)"},
       "INSERT OR IGNORE INTO samples(series_id, ts, value) VALUES(1, 100, 2)",
       true,
       "SELECT value FROM samples",
       1},
      {"series differing only in config_serial",
       {"INSERT INTO series(agent_id, site_id, kind, config_serial) VALUES('agent_1', 'site_default', 'rtt', 1)"},
       "INSERT INTO series(agent_id, site_id, kind, config_serial) VALUES('agent_1', 'site_default', 'rtt', 2)",
       true},
      {"same series twice",
       {"INSERT INTO series(agent_id, site_id, kind, config_serial) VALUES('agent_1', 'site_default', 'rtt', 1)"},
       "INSERT INTO series(agent_id, site_id, kind, config_serial) VALUES('agent_1', 'site_x', 'rtt', 1)",
       false},

      // Incidents, signals, storms.
      {"second open incident with the same key", {}, Incident("inc_2", "k1"), false},
      {"open incident again after the first resolved",
       {"UPDATE incidents SET state = 'resolved' WHERE id = 'inc_1'"},
       Incident("inc_2", "k1"),
       true},
      {"second firing signal", {Signal("sig_1", "firing")}, Signal("sig_2", "firing"), false},
      {"resolved signal does not count", {Signal("sig_1", "resolved")}, Signal("sig_2", "firing"), true},
      {"second open storm for the agent", {}, Storm("stm_2", "open"), false},
      {"resolved storm beside an open one", {}, Storm("stm_2", "resolved"), true},
      {"incident deletion takes timeline, snapshot, entries, deliveries and linked fluctuations",
       {kTimeline, kSnapshot, kEntry, Delivery("nd_1", "'inc_1'", "NULL"), Fluctuation("flx_1", "availability", "'inc_1'")},
       "DELETE FROM incidents WHERE id = 'inc_1'",
       true,
       "SELECT (SELECT COUNT(*) FROM incident_timeline) + (SELECT COUNT(*) FROM incident_snapshots) + "
       "(SELECT COUNT(*) FROM incident_snapshot_entries) + (SELECT COUNT(*) FROM notification_deliveries) + "
       "(SELECT COUNT(*) FROM fluctuations)"},
      {"incident with a fault signal cannot be deleted",
       {Signal("sig_1", "resolved")},
       "DELETE FROM incidents WHERE id = 'inc_1'",
       false},
      {"incident with a trace link cannot be deleted", {kTraceRef}, "DELETE FROM incidents WHERE id = 'inc_1'", false},
      {"fluctuation streak recorded once", {Fluctuation("flx_1", "host_cpu")}, Fluctuation("flx_2", "host_cpu"), true,
       "SELECT COUNT(*) FROM fluctuations", 1},
      {"two detectors starting in the same second", {Fluctuation("flx_1", "host_cpu")}, Fluctuation("flx_2", "host_mem"),
       true, "SELECT COUNT(*) FROM fluctuations", 2},

      // Diagnostics.
      {"one scene snapshot per incident",
       {kSnapshot},
       "INSERT INTO incident_snapshots(id, incident_id, deadline_at, created_at) VALUES('isnap_2', 'inc_1', 't', 't')",
       false},
      {"one entry per snapshot and agent",
       {kSnapshot, kEntry},
       "INSERT INTO incident_snapshot_entries(id, snapshot_id, request_id, agent_id, requested_at) "
       "VALUES('isne_2', 'isnap_1', 'req_2', 'agent_1', 't')",
       false},
      {"request ids are unique",
       {kSnapshot, kEntry},
       "INSERT INTO incident_snapshot_entries(id, snapshot_id, request_id, agent_id, requested_at) "
       "VALUES('isne_2', 'isnap_1', 'req_1', 'agent_2', 't')",
       false},
      {"trace report still linked cannot be deleted", {kTraceRef}, "DELETE FROM trace_reports WHERE id = 'tr_1'", false},
      {"trace report deletion takes its hops",
       {"INSERT INTO trace_hops(report_id, ttl, attempt) VALUES('tr_1', 1, 0)"},
       "DELETE FROM trace_reports WHERE id = 'tr_1'",
       true,
       "SELECT COUNT(*) FROM trace_hops"},
      {"trace mode outside its list", {}, TraceReport("udp", "target", "direct"), false},
      {"trace subject outside its list", {}, TraceReport("tcp", "gateway", "direct"), false},
      {"trace path scope outside its list", {}, TraceReport("icmp", "target", "tunnel"), false},
      {"trace report within its lists", {}, TraceReport("tcp", "wg_endpoint", "wireguard_physical"), true},

      // Notifications.
      {"delivery with both subjects", {}, Delivery("nd_1", "'inc_1'", "'stm_1'"), false},
      {"delivery with neither subject", {}, Delivery("nd_1", "NULL", "NULL"), false},
      {"incident delivery planned twice", {Delivery("nd_1", "'inc_1'", "NULL")},
       Delivery("nd_2", "'inc_1'", "NULL", "INSERT OR IGNORE"), true, "SELECT COUNT(*) FROM notification_deliveries", 1},
      {"storm delivery planned twice", {Delivery("nd_1", "NULL", "'stm_1'")},
       Delivery("nd_2", "NULL", "'stm_1'", "INSERT OR IGNORE"), true, "SELECT COUNT(*) FROM notification_deliveries", 1},
      {"storm deletion takes its deliveries", {Delivery("nd_1", "NULL", "'stm_1'")},
       "DELETE FROM alert_storms WHERE id = 'stm_1'", true, "SELECT COUNT(*) FROM notification_deliveries"},
      {"second site policy", {Policy("np_1", "site", "", 1)}, Policy("np_2", "site", "", 0), false},
      {"second default policy", {Policy("np_1", "site", "", 1)}, Policy("np_2", "group", "mgrp_1", 1), false},
      {"agent policy beside the site default", {Policy("np_1", "site", "", 1)}, Policy("np_2", "agent", "", 0), true},
      {"policy scope outside its list", {}, Policy("np_1", "monitor", "", 0), false},

      // Game data.
      {"run deletion takes buckets and gaps",
       {Bucket("'log24_v1'", "x'00'"),
        "INSERT INTO game_run_gaps(id, run_id, reason, started_at, ended_at) VALUES('gap_1', 'run_1', 'background', 1, 2)"},
       "DELETE FROM game_runs WHERE id = 'run_1'",
       true,
       "SELECT (SELECT COUNT(*) FROM game_buckets) + (SELECT COUNT(*) FROM game_run_gaps)"},
      {"profile deletion leaves its runs",
       {"INSERT INTO game_profiles(id, site_id, name, created_at, updated_at) VALUES('gprof_1', 'site_default', 'G', 1, 1)",
        "UPDATE game_runs SET profile_id = 'gprof_1'"},
       "DELETE FROM game_profiles WHERE id = 'gprof_1'",
       true,
       "SELECT COUNT(*) FROM game_runs WHERE profile_id = 'gprof_1'",
       1},
      {"bucket without hist_layout", {}, Bucket("NULL", "x'00'"), false},
      {"bucket without hist", {}, Bucket("'log24_v1'", "NULL"), false},
      {"bucket with only the required columns", {}, Bucket("'log24_v1'", "x'00'"), true},
      {"host second replayed",
       {"INSERT INTO game_host_seconds(agent_id, site_id, ts) VALUES('agent_1', 'site_default', 1)"},
       "INSERT INTO game_host_seconds(agent_id, site_id, ts) VALUES('agent_1', 'site_default', 1)",
       false},

      // Maintenance.
      {"two jobs with one client token", {CleanupJob("cj_1", "tok")}, CleanupJob("cj_2", "tok"), false},
      {"jobs without a client token", {CleanupJob("cj_1", "")}, CleanupJob("cj_2", ""), true},
      {"job state outside its list", {}, "INSERT INTO cleanup_jobs(id, site_id, mode, state) VALUES('cj_1', 's', 'all', 'paused')",
       false},
  };
}

// Fixture holding a temporary directory per test and the Context passed to every store call.
class SchemaTest : public ::testing::Test {
 protected:
  // Stops the test before any case runs if the temporary directory has an empty path.
  void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
  testing::TempDir root_{"schema"};
  Context ctx_;
};

// Opens a real database file, seeds it once, then runs every case from Cases in order against it.
TEST_F(SchemaTest, EdgeRules) {
  Result<std::unique_ptr<DB>> db = Open(root_.Path("quorvin.db"));
  ASSERT_TRUE(db) << db.error().text();
  // Seed rows are committed outside any transaction, so every case sees them.
  for (const char* s : kSeed) ASSERT_TRUE((*db)->Exec(ctx_, s)) << s;

  for (const Case& c : Cases()) {
    // Tags any failure below with the case name, since one test body runs all the cases.
    SCOPED_TRACE(c.name);
    Result<Tx> tx = (*db)->Begin(ctx_);  // rolled back at the end of each case
    ASSERT_TRUE(tx);
    // Setup must succeed in full. A failing setup statement ends the whole test with that
    // statement and its error, so a refusal can only come from stmt.
    for (const std::string& s : c.setup) {
      Result<ExecResult> r = tx->Exec(ctx_, s);
      ASSERT_TRUE(r) << s << ": " << r.error().text();
    }
    Result<ExecResult> r = tx->Exec(ctx_, c.stmt);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // Refused by a constraint, not by a mistake in the statement.
      EXPECT_TRUE(IsConstraintViolation(r.error())) << r.error().text();
    }
    // Runs with stmt's effects, if any, visible inside the still-open transaction.
    if (!c.check.empty()) {
      // -1 is never a count or a stored value here, so a Scan that leaves got untouched fails the
      // comparison.
      int64_t got = -1;
      // Scan returns an Error that tests true only on failure, so ASSERT_FALSE requires that a row
      // was read.
      ASSERT_FALSE(tx->QueryRow(ctx_, c.check).Scan(got));
      EXPECT_EQ(got, c.want);
    }
  }
}

// Runs cmd through the shell with popen and returns everything it wrote to stdout; stderr is
// captured only where the command itself adds 2>&1.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // If the pipe cannot be opened, the result is empty.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the command's wait status. A nonzero status is appended, so tests that expect
  // exact output fail and show it.
  int rc = ::pclose(p);
  if (rc != 0) out += "\n(exit " + std::to_string(rc) + ")";
  return out;
}

// Checks that the migration file alone, fed to the stock sqlite3 shell, builds the schema without
// the server's code.
TEST_F(SchemaTest, SqliteShellBuildsTheSchemaFromTheFileAlone) {
  // Skipped when no sqlite3 binary is found on PATH.
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 shell not installed";
  std::string db = root_.Path("shell.db");
  // QUORVIN_STORE_MIGRATIONS is a compile-time define naming the migrations directory.
  fs::path sql = fs::path(QUORVIN_STORE_MIGRATIONS) / "0001_init.sql";
  // -bail stops at the first failing statement and 2>&1 folds its error text into the result, so
  // an empty string means every statement ran. synchronous OFF only skips disk syncs for this
  // throwaway file.
  std::string quiet = Shell("sqlite3 -bail -cmd 'PRAGMA synchronous = OFF' '" + db + "' < '" + sql.string() + "' 2>&1");
  EXPECT_EQ(quiet, "");
  // Counts user tables, leaving out SQLite's internal sqlite_ ones; the file must create exactly
  // 52.
  EXPECT_EQ(Shell("sqlite3 '" + db +
                "' \"SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'\""),
            "52\n");
  // foreign_key_check prints a line for each problem it finds, so empty output means it reported
  // nothing.
  EXPECT_EQ(Shell("sqlite3 '" + db + "' 'PRAGMA foreign_keys = ON; PRAGMA foreign_key_check;' 2>&1"), "");
  // integrity_check prints only "ok" when the database file is consistent.
  EXPECT_EQ(Shell("sqlite3 '" + db + "' 'PRAGMA integrity_check'"), "ok\n");
}

}  // namespace
}  // namespace quorvin::servercore::store
