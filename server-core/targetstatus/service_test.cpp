#include "server-core/targetstatus/service.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/detection.h"
#include "server-core/store/collect.h"
#include "server-core/store/testing/plan.h"
#include "server-core/store/testing/tempdb.h"
#include "server-core/targetstatus/queries_internal.h"

namespace quorvin::servercore::targetstatus {
namespace {

using base::time::Second;

const Time kNow = Time::Unix(1'780'000'000);
Time Ago(int64_t s) { return kNow.Add(-(Second * s)); }

class TargetStatusTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    metrics_ = std::make_unique<metrics::Store>(db_.get(), [] { return kNow; });
    svc_ = std::make_unique<Service>(db_.get(), metrics_.get(), [] { return kNow; });
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home'), ('s2', 'Empty')");
    // g0: the default group, every agent; gs: scoped to agent group ag (a2 only); gn: nobody.
    Exec("INSERT INTO monitor_groups (id, site_id, name, is_default, all_agents) VALUES "
         "('g0', 's1', 'Default', 1, 1), ('gs', 's1', 'A scoped', 0, 0), "
         "('gn', 's1', 'Nobody', 0, 0)");
    Exec("INSERT INTO agents (id, site_id, public_key, token_hash, hostname, display_name, "
         "status) VALUES ('a1', 's1', x'00', 'h1', 'host1', 'Desk', 'online'), "
         "('a2', 's1', x'00', 'h2', 'host2', '', 'online'), "
         "('a3', 's1', x'00', 'h3', NULL, NULL, 'offline')");
    Exec("INSERT INTO agents (id, site_id, public_key, token_hash, revoked) VALUES "
         "('ax', 's1', x'00', 'hx', 1)");
    Exec("INSERT INTO agent_groups (id, site_id, name) VALUES ('ag', 's1', 'Lab')");
    Exec("INSERT INTO agent_group_members (group_id, agent_id) VALUES ('ag', 'a2')");
    Exec("INSERT INTO monitor_group_agent_groups (monitor_group_id, agent_group_id) VALUES "
         "('gs', 'ag')");
    Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name, params, "
         "config_serial) VALUES "
         "('t1', 's1', 'g0', 'icmp', '10.0.0.1', 'Router', '{\"packet_count\":5}', 2), "
         "('t2', 's1', 'gs', 'dns', 'example.com', 'DNS', NULL, 1), "
         "('t3', 's1', 'gn', 'tcp', '10.0.0.3:22', 'SSH', NULL, 1)");
  }

  void Status(const std::string& monitor, const std::string& agent, const std::string& status,
              int64_t serial) {
    Exec("INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, updated_at, "
         "target_config_serial) VALUES (?, ?, ?, 1, ?, ?)",
         {agent, monitor, status, kNow, serial});
  }
  void Sample(const std::string& monitor, const std::string& agent, const std::string& kind,
              int64_t serial, int64_t age, double value) {
    Exec("INSERT OR IGNORE INTO series (agent_id, site_id, monitor_id, kind, unit, "
         "config_serial) VALUES (?, 's1', ?, ?, '', ?)",
         {agent, monitor, kind, serial});
    Exec("INSERT INTO samples (series_id, ts, value) SELECT id, ?, ? FROM series WHERE "
         "agent_id = ? AND monitor_id = ? AND kind = ? AND config_serial = ?",
         {Ago(age).UnixSec(), value, agent, monitor, kind, serial});
  }
  void Signal(const std::string& id, const std::string& target, const std::string& agent,
              const std::string& severity, int64_t confirmed_age, const std::string& detector) {
    Exec("INSERT OR IGNORE INTO incidents (id, site_id, group_id, open_key, opened_at, "
         "attribution, attribution_evidence) VALUES (?, 's1', 'g0', ?, ?, 'router', "
         "'[{\"kind\":\"gateway_down\"}]')",
         {"inc_" + id, "k" + id, kNow});
    Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, probe_kind, "
         "target_name, target_addr, agent_name, severity, state, observed_at, confirmed_at, "
         "incident_id) VALUES (?, 's1', ?, ?, ?, 'icmp', 'Router', '10.0.0.1', "
         "'Desk', ?, 'firing', ?, ?, ?)",
         {id, agent, target, detector, severity, Ago(confirmed_age + 60), Ago(confirmed_age), "inc_" + id});
  }

  std::unique_ptr<metrics::Store> metrics_;
  std::unique_ptr<Service> svc_;
};

TEST_F(TargetStatusTest, UnknownAndEmptySites) {
  auto missing = svc_->SiteStatuses(ctx_, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::errors::Is(missing.error(), ErrSiteNotFound()));
  auto empty = svc_->SiteStatuses(ctx_, "s2");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->Targets.empty());
  auto json = base::json::Marshal(*empty);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"targets\":[]"), std::string::npos) << *json;
}

TEST_F(TargetStatusTest, SiteView) {
  Status("t1", "a1", "active", 2);
  Status("t1", "a2", "active", 1);  // an older generation: still pending
  Status("t2", "a2", "permission_blocked", 1);
  Sample("t1", "a1", "probe.icmp.loss_pct", 2, 10, 100);
  Sample("t1", "a1", "probe.icmp.loss_pct", 2, 70, 0);
  Sample("t1", "a1", "probe.icmp.sent", 2, 10, 5);
  Sample("t1", "a1", "probe.icmp.loss_pct", 1, 5, 0);  // an old generation's series
  // Availability over the day: 3 of 4 rounds of a1.
  for (int i = 0; i < 4; ++i) Sample("t1", "a1", "probe.round.ok", 2, 100 + i * 60, i == 0 ? 0 : 1);
  Signal("sg_warn", "t1", "a1", "warn", 100, "latency_degradation");
  Signal("sg_err_late", "t1", "a1", "error", 50, "availability");
  Signal("sg_err_early", "t1", "a1", "error", 80, "loss_degradation");
  Exec("INSERT INTO detector_state (target_id, agent_id, fail_rounds, first_fail_ts, updated_at) "
       "VALUES ('t1', 'a2', 2, ?, ?)",
       {Ago(40).UnixSec(), Ago(20)});
  Exec("INSERT INTO fluctuations (id, site_id, agent_id, target_id, fail_rounds, "
       "fail_threshold, started_at, ended_at) VALUES "
       "('f1', 's1', 'a1', 't1', 1, 3, ?, ?), ('f2', 's1', 'a1', 't1', 1, 3, ?, ?), "
       "('f3', 's1', 'a9', 't1', 1, 3, ?, ?), ('f4', 's1', 'a1', 't1', 1, 3, ?, ?)",
       {Ago(500), Ago(400), Ago(300), Ago(200), Ago(300), Ago(200), Ago(90000), Ago(89000)});

  auto got = svc_->SiteStatuses(ctx_, "s1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->GeneratedAt, kNow);
  ASSERT_EQ(got->Targets.size(), 3u);
  // The default group first, then by group name.
  EXPECT_EQ(got->Targets[0].TargetID, "t1");
  EXPECT_EQ(got->Targets[1].TargetID, "t2");
  EXPECT_EQ(got->Targets[2].TargetID, "t3");

  const TargetStatus& t1 = got->Targets[0];
  EXPECT_EQ(t1.DisplayState, "faulted");
  EXPECT_EQ(t1.AffectedAgents, 1);
  EXPECT_EQ(t1.ApplicableAgents, 3);  // not the revoked agent
  EXPECT_EQ(t1.WorstSeverity, "error");
  EXPECT_EQ(t1.SignalIDs, std::vector<std::string>{"sg_err_early"});
  EXPECT_EQ(t1.IncidentIDs, std::vector<std::string>{"inc_sg_err_early"});
  EXPECT_EQ(t1.Availability24h, 0.75);
  EXPECT_EQ(t1.Fluctuations24h, 2);  // a9 neither measured nor is meant to
  EXPECT_EQ(t1.LastObservedAt, Time::Unix(Ago(10).UnixSec()));
  ASSERT_EQ(t1.Agents.size(), 3u);
  // By agent name: "Desk" (a1), "a3" (no names), "host2" (a2).
  EXPECT_EQ(t1.Agents[0].AgentID, "a1");
  EXPECT_EQ(t1.Agents[1].AgentName, "a3");
  EXPECT_EQ(t1.Agents[2].AgentName, "host2");

  const AgentStatus& a1 = t1.Agents[0];
  EXPECT_EQ(a1.ExecutionState, "collecting");
  EXPECT_EQ(a1.ProbeState, "failed");
  EXPECT_EQ(a1.FaultState, "faulted");
  EXPECT_EQ(a1.ReasonCode, "fault_confirmed");
  EXPECT_EQ(a1.LastValue, 100);
  EXPECT_EQ(a1.Availability24h, 0.75);
  EXPECT_EQ(a1.Fluctuations24h, 2);
  ASSERT_TRUE(a1.Fault);
  EXPECT_EQ(a1.Fault->Severity, "error");
  EXPECT_FALSE(a1.Fault->Title.empty());
  EXPECT_EQ(a1.Fault->AttributionEvidence.text, "[{\"kind\":\"gateway_down\"}]");
  // On the wire the fault is an object between the streak and the availability, and a row
  // without one has no member of that name.
  auto a1json = base::json::Marshal(a1);
  ASSERT_TRUE(a1json);
  EXPECT_NE(a1json->find("\"fault\":{\"signal_id\":\"sg_err_early\",\"incident_id\":\"inc_sg_err_early\","
                         "\"severity\":\"error\",\"title\":"),
            std::string::npos)
      << *a1json;
  EXPECT_NE(a1json->find("\"attribution\":\"router\",\"attribution_evidence\":[{\"kind\":\"gateway_down\"}]},"
                         "\"availability_24h\":0.75,"),
            std::string::npos)
      << *a1json;

  EXPECT_EQ(t1.Agents[1].ExecutionState, "agent_offline");
  const AgentStatus& a2 = t1.Agents[2];
  EXPECT_EQ(a2.ExecutionState, "pending");
  EXPECT_EQ(a2.FaultState, "confirming");
  ASSERT_TRUE(a2.Confirm);
  EXPECT_EQ(a2.Confirm->NeedRounds, 3);
  auto a2json = base::json::Marshal(a2);
  ASSERT_TRUE(a2json);
  EXPECT_EQ(a2json->find("\"fault\""), std::string::npos) << *a2json;

  const TargetStatus& t2 = got->Targets[1];
  ASSERT_EQ(t2.Agents.size(), 1u);
  EXPECT_EQ(t2.Agents[0].AgentID, "a2");
  EXPECT_EQ(t2.DisplayState, "blocked");
  EXPECT_EQ(t2.Agents[0].ProbeState, "no_data");

  const TargetStatus& t3 = got->Targets[2];
  EXPECT_EQ(t3.DisplayState, "unassigned");
  EXPECT_EQ(t3.AffectedAgents, 0);
  auto json = base::json::Marshal(t3);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"signal_ids\":[],\"incident_ids\":[],\"agents\":[]"), std::string::npos)
      << *json;
}

// Every query of the view reaches the site's monitors, series, samples, statuses, streaks and
// signals through an index and each related row by its key, also once statistics describe a
// database where most rows belong to another, larger site (the planner would otherwise walk
// whole tables: every series of the database, every status row).
TEST_F(TargetStatusTest, QueriesSeekTheSitesRowsWhateverTheStatistics) {
  Exec("INSERT INTO sites (id, name) VALUES ('big', 'Big')");
  Exec("INSERT INTO monitor_groups (id, site_id, name, is_default, all_agents) VALUES "
       "('gb', 'big', 'Default', 1, 1)");
  Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
       "INSERT INTO agents (id, site_id, public_key, token_hash, status) "
       "SELECT printf('b%d', i), 'big', x'00', printf('hb%d', i), 'online' FROM n");
  Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
       "INSERT INTO probe_tasks (id, site_id, group_id, kind, target, config_serial) "
       "SELECT printf('m%d', i), 'big', 'gb', 'icmp', '10.1.0.1', 1 FROM n");
  Exec("INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, updated_at, "
       "target_config_serial) SELECT a.id, t.id, 'active', 1, ?, 1 FROM agents a "
       "JOIN probe_tasks t ON t.site_id = a.site_id WHERE a.site_id = 'big'",
       {kNow});
  Exec("INSERT INTO series (agent_id, site_id, monitor_id, kind, config_serial) SELECT a.id, 'big', "
       "t.id, k.kind, 1 FROM agents a JOIN probe_tasks t ON t.site_id = a.site_id, "
       "(SELECT 'probe.icmp.loss_pct' AS kind UNION ALL SELECT 'probe.round.ok') k WHERE a.site_id = 'big'");
  Exec("WITH RECURSIVE r(ts) AS (SELECT ? UNION ALL SELECT ts + 60 FROM r WHERE ts + 60 < ?) "
       "INSERT INTO samples (series_id, ts, value) SELECT s.id, r.ts, 0 FROM series s, r",
       {Ago(3600).UnixSec(), kNow.UnixSec()});
  Exec("INSERT INTO detector_state (target_id, agent_id, updated_at) SELECT t.id, a.id, ? "
       "FROM agents a JOIN probe_tasks t ON t.site_id = a.site_id WHERE a.site_id = 'big'",
       {kNow});
  Sample("t1", "a1", "probe.icmp.loss_pct", 2, 10, 0);
  Status("t1", "a1", "active", 2);
  Exec("ANALYZE");

  const std::string site = "s1";
  const fault::DetectionSettings def = fault::DefaultDetection();
  struct Case {
    const char* name;
    const char* sql;
    std::vector<store::Arg> args;
    std::vector<std::string> seeks;
  };
  const std::vector<Case> cases = {
      {"targets", detail::kTargetsSQL, {def.FailRounds, def.RecoverRounds, def.ICMPLossPct, site},
       {"SEARCH t USING INDEX"}},
      {"groups", detail::kSiteGroupsSQL, {site}, {}},
      {"group", detail::kGroupSQL, {"g0"}, {}},
      {"pairs", detail::kApplicablePairsSQL, {site}, {}},
      {"monitor status", detail::kMonitorStatusSQL, {site},
       {"SEARCH a USING INDEX idx_agents_site (site_id=?)", "SEARCH ms USING COVERING INDEX idx_monitor_status_view (agent_id=?)"}},
      {"latest samples", detail::kLatestSamplesSQL,
       {site, "probe.icmp.loss_pct", "probe.icmp.sent", "probe.dns.ok", "probe.nat.ok", "probe.tcp.ok", "probe.http.ok"},
       {"SEARCH s USING INDEX idx_series_site_kind (site_id=? AND kind=?)",
        "SEARCH x USING PRIMARY KEY (series_id=? AND ts=?)", "SEARCH y USING PRIMARY KEY (series_id=?)"}},
      {"site agents", detail::kSiteAgentsSQL, {site}, {}},
      {"detector state", detail::kDetectorStateSQL, {site},
       {"SEARCH t USING INDEX idx_probe_tasks_site (site_id=?)", "SEARCH ds USING COVERING INDEX idx_detector_state_failing (target_id=?)"}},
      {"firing signals", detail::kFiringSignalsSQL, {site},
       {"SEARCH f USING INDEX idx_fault_signals_site_state (site_id=? AND state=?)"}},
      {"fluctuations", detail::kFluctuationCountsSQL, {site, Ago(86400), kNow},
       {"SEARCH fluctuations USING INDEX idx_fluctuations_site (site_id=? AND ended_at>? AND ended_at<?)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plan;
    Error err = store::testing::ReadPlan(*db_, ctx_, c.sql, c.args, plan);
    ASSERT_FALSE(err) << err.text();
    // Tables that grow with monitors, agents and time; the few rows of groups and agents may be
    // walked where the planner finds that cheaper.
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);)
      for (const char* table : {"t", "ms", "s", "x", "y", "ds", "f", "i", "fluctuations"})
        EXPECT_NE(line, std::string("SCAN ") + table) << "walks a whole table:\n" << plan;
    for (const std::string& seek : c.seeks) EXPECT_NE(plan.find(seek), std::string::npos) << seek << "\n" << plan;
  }

  // Each site's view holds its own monitors and samples only.
  auto small = svc_->SiteStatuses(ctx_, "s1");
  ASSERT_TRUE(small) << small.error().text();
  ASSERT_EQ(small->Targets.size(), 3u);
  ASSERT_EQ(small->Targets[0].Agents.size(), 3u);
  EXPECT_EQ(small->Targets[0].Agents[0].LastObservedAt, Time::Unix(Ago(10).UnixSec()));
  auto big = svc_->SiteStatuses(ctx_, "big");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->Targets.size(), 100u);
  int observed = 0;
  for (const TargetStatus& t : big->Targets)
    for (const AgentStatus& a : t.Agents)
      if (a.ExecutionState == "collecting" && a.LastObservedAt == Time::Unix(kNow.UnixSec() - 60)) ++observed;
  EXPECT_EQ(observed, 100 * 5);
}

// The newest samples come from the metric store's memory when there is one: the same rows as the
// tables give (current generation only, the later of two series of one key), and a sample ingested
// after the first view shows in the next.
TEST_F(TargetStatusTest, NewestSamplesFromMemoryMatchTheTables) {
  Status("t1", "a1", "active", 2);
  Status("t1", "a2", "active", 2);
  Status("t2", "a2", "active", 1);
  Sample("t1", "a1", "probe.icmp.loss_pct", 2, 10, 100);
  Sample("t1", "a1", "probe.icmp.loss_pct", 2, 70, 0);
  Sample("t1", "a1", "probe.icmp.sent", 2, 10, 5);
  Sample("t1", "a1", "probe.icmp.loss_pct", 1, 5, 40);  // an older generation
  Sample("t1", "a2", "probe.icmp.loss_pct", 2, 30, 20);
  Sample("t2", "a2", "probe.dns.ok", 1, 15, 1);
  Sample("t2", "a2", "probe.dns.rtt_ms", 1, 5, 12);  // not a metric the view shows
  // A second series of one key in one generation (another target text): the later made wins.
  Exec("INSERT INTO series (agent_id, site_id, monitor_id, kind, target, unit, config_serial) VALUES "
       "('a2', 's1', 't2', 'probe.dns.ok', 'other', '', 1)");
  Exec("INSERT INTO samples (series_id, ts, value) SELECT id, ?, 0 FROM series WHERE target = 'other'",
       {Ago(600).UnixSec()});

  Service tables(db_.get(), nullptr, [] { return kNow; });
  auto fromTables = tables.SiteStatuses(ctx_, "s1");
  ASSERT_TRUE(fromTables) << fromTables.error().text();
  auto fromMemory = svc_->SiteStatuses(ctx_, "s1");
  ASSERT_TRUE(fromMemory) << fromMemory.error().text();
  ASSERT_EQ(fromMemory->Targets.size(), fromTables->Targets.size());
  int shown = 0;
  for (size_t i = 0; i < fromTables->Targets.size(); ++i) {
    const TargetStatus& want = fromTables->Targets[i];
    const TargetStatus& got = fromMemory->Targets[i];
    SCOPED_TRACE(want.TargetID);
    EXPECT_EQ(got.LastObservedAt, want.LastObservedAt);
    ASSERT_EQ(got.Agents.size(), want.Agents.size());
    for (size_t j = 0; j < want.Agents.size(); ++j) {
      EXPECT_EQ(got.Agents[j], want.Agents[j]) << want.Agents[j].AgentID;
      if (want.Agents[j].LastValue) ++shown;
    }
  }
  EXPECT_EQ(shown, 3);
  const AgentStatus& dns = fromMemory->Targets[1].Agents[0];
  ASSERT_EQ(fromMemory->Targets[1].TargetID, "t2");
  EXPECT_EQ(dns.LastValue, 0.0);
  EXPECT_EQ(dns.LastObservedAt, Time::Unix(Ago(600).UnixSec()));

  // Ingested through the store after the first view.
  protocol::telemetry::Metric m;
  m.TS = Ago(1);
  m.Kind = "probe.icmp.loss_pct";
  m.Value = 60;
  m.MonitorID = "t1";
  m.ConfigSerial = 2;
  std::vector<protocol::telemetry::Metric> ms{m};
  auto ids = metrics_->EnsureSeries(ctx_, "a2", "s1", ms);
  ASSERT_TRUE(ids) << ids.error().text();
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(metrics_->InsertSamples(ctx_, *tx, "a2", *ids, ms));
    ASSERT_FALSE(tx->Commit());
  }
  metrics_->UpdateLatest("a2", *ids, ms);
  auto after = svc_->SiteStatuses(ctx_, "s1");
  ASSERT_TRUE(after) << after.error().text();
  const TargetStatus& t1 = after->Targets[0];
  ASSERT_EQ(t1.TargetID, "t1");
  for (const AgentStatus& a : t1.Agents)
    if (a.AgentID == "a2") {
      EXPECT_EQ(a.LastValue, 60.0);
      EXPECT_EQ(a.LastObservedAt, Time::Unix(Ago(1).UnixSec()));
    }
  EXPECT_EQ(t1.LastObservedAt, Time::Unix(Ago(1).UnixSec()));
}

// A monitor counts the rounds and fluctuations of every agent that measured it, also of one no
// longer meant to run it (which gets no row of its own); a monitor filed under another site's
// group is shown with that group; a streak needs the rounds stored for its monitor.
// Each monitor's staleness window follows its own kind and parameters, also where monitors
// made one after another share a kind or a parameter text: max(3 x interval, interval + 2 x cycle
// deadline) + 60 s, the icmp deadline being the larger of 5 x 1 s and the interval, the nat
// deadline 25 s.
TEST_F(TargetStatusTest, StalenessWindowsOfMonitorsMadeAlike) {
  struct Case {
    const char* id;
    const char* kind;
    const char* params;  // null for none
    int64_t window;
  };
  const Case cases[] = {
      {"m1", "icmp", "{\"interval_seconds\":10}", 90},
      {"m2", "icmp", "{\"interval_seconds\":10}", 90},
      {"m3", "nat", "{\"interval_seconds\":10}", 120},
      {"m4", "icmp", "{\"interval_seconds\":60}", 240},
      {"m5", "icmp", "{\"interval_seconds\":60}", 240},
      {"m6", "icmp", nullptr, 90},
      {"m7", "nat", nullptr, 5460},
  };
  for (const Case& c : cases) {
    std::optional<std::string> params;
    if (c.params) params = c.params;
    Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind, target, params, config_serial) "
         "VALUES (?, 's1', 'g0', ?, '10.0.0.9', ?, 1)",
         {c.id, c.kind, params});
  }
  auto got = svc_->SiteStatuses(ctx_, "s1");
  ASSERT_TRUE(got) << got.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = std::find_if(got->Targets.begin(), got->Targets.end(),
                          [&](const TargetStatus& x) { return x.TargetID == c.id; });
    ASSERT_NE(t, got->Targets.end());
    ASSERT_EQ(t->Agents.size(), 3u);
    for (const AgentStatus& a : t->Agents) EXPECT_EQ(a.StaleAfterSeconds, c.window) << a.AgentID;
  }
}

// A streak is shown while it has failed rounds, through every change the detector writes to its
// row: it ends at 0 and a new one starts from 1.
TEST_F(TargetStatusTest, StreakShownWhileItHasFailedRounds) {
  Status("t1", "a1", "active", 2);
  auto confirmOf = [&]() -> std::optional<ConfirmProgress> {
    auto got = svc_->SiteStatuses(ctx_, "s1");
    EXPECT_TRUE(got) << got.error().text();
    if (!got) return std::nullopt;
    for (const TargetStatus& t : got->Targets)
      for (const AgentStatus& a : t.Agents)
        if (t.TargetID == "t1" && a.AgentID == "a1") return a.Confirm;
    ADD_FAILURE() << "no row of t1 and a1";
    return std::nullopt;
  };
  Exec("INSERT INTO detector_state (target_id, agent_id, fail_rounds, first_fail_ts, updated_at) "
       "VALUES ('t1', 'a1', 2, ?, ?)",
       {Ago(40).UnixSec(), Ago(20)});
  ASSERT_TRUE(confirmOf());
  EXPECT_EQ(confirmOf()->FailRounds, 2);
  Exec("UPDATE detector_state SET fail_rounds = 0, first_fail_ts = NULL, updated_at = ? "
       "WHERE target_id = 't1' AND agent_id = 'a1'",
       {Ago(10)});
  EXPECT_FALSE(confirmOf());
  Exec("UPDATE detector_state SET fail_rounds = 1, first_fail_ts = ?, updated_at = ? "
       "WHERE target_id = 't1' AND agent_id = 'a1'",
       {Ago(5).UnixSec(), Ago(5)});
  ASSERT_TRUE(confirmOf());
  EXPECT_EQ(confirmOf()->FailRounds, 1);
  EXPECT_EQ(confirmOf()->FirstFailAt, Time::Unix(Ago(5).UnixSec()));
  // Another detector's streak of the pair is not the availability streak.
  Exec("INSERT INTO detector_state (target_id, agent_id, detector_key, fail_rounds, updated_at) "
       "VALUES ('t1', 'a1', 'loss_degradation', 4, ?)",
       {Ago(5)});
  EXPECT_EQ(confirmOf()->FailRounds, 1);
}

TEST_F(TargetStatusTest, AgentsThatOnlyMeasuredAndGroupsOfOtherSites) {
  Exec("INSERT INTO monitor_groups (id, site_id, name, is_default, all_agents) VALUES "
       "('gx', 's2', 'B elsewhere', 0, 1)");
  Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name, config_serial) "
       "VALUES ('t4', 's1', 'gx', 'tcp', '10.0.0.4:80', 'Web', 1)");
  Exec("INSERT INTO probe_detection_settings (target_id, fail_rounds, updated_at) VALUES ('t2', 5, ?)", {kNow});
  Exec("INSERT INTO detector_state (target_id, agent_id, fail_rounds, first_fail_ts, updated_at) "
       "VALUES ('t2', 'a2', 1, ?, ?), ('t2', 'a1', 4, ?, ?)",
       {Ago(40).UnixSec(), Ago(20), Ago(40).UnixSec(), Ago(20)});
  // t2 is meant for a2 only; a1 and the revoked ax measured it all the same.
  Sample("t2", "a1", "probe.round.ok", 1, 100, 1);
  Sample("t2", "a1", "probe.round.ok", 1, 160, 0);
  Sample("t2", "ax", "probe.round.ok", 1, 100, 1);
  Sample("t2", "a2", "probe.round.ok", 1, 100, 1);
  Exec("INSERT INTO fluctuations (id, site_id, agent_id, target_id, fail_rounds, "
       "fail_threshold, started_at, ended_at) VALUES "
       "('f1', 's1', 'a1', 't2', 1, 3, ?, ?), ('f2', 's1', 'ax', 't2', 1, 3, ?, ?), "
       "('f3', 's1', 'a3', 't2', 1, 3, ?, ?), ('f4', 's1', 'a2', 't2', 1, 3, ?, ?)",
       {Ago(500), Ago(400), Ago(500), Ago(400), Ago(500), Ago(400), Ago(300), Ago(200)});

  auto got = svc_->SiteStatuses(ctx_, "s1");
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> order;
  for (const TargetStatus& t : got->Targets) order.push_back(t.TargetID);
  // By group name: "A scoped", "B elsewhere", "Nobody".
  EXPECT_EQ(order, (std::vector<std::string>{"t1", "t2", "t4", "t3"}));

  const TargetStatus& t2 = got->Targets[1];
  EXPECT_EQ(t2.Availability24h, 0.75);  // 3 of the 4 rounds of a1, a2 and ax
  EXPECT_EQ(t2.Fluctuations24h, 3);     // not a3's: it neither measured t2 nor is meant to
  ASSERT_EQ(t2.Agents.size(), 1u);
  const AgentStatus& a2 = t2.Agents[0];
  EXPECT_EQ(a2.AgentID, "a2");
  EXPECT_EQ(a2.Availability24h, 1.0);
  EXPECT_EQ(a2.Fluctuations24h, 1);
  ASSERT_TRUE(a2.Confirm);
  EXPECT_EQ(a2.Confirm->FailRounds, 1);
  EXPECT_EQ(a2.Confirm->NeedRounds, 5);

  const TargetStatus& t4 = got->Targets[2];
  EXPECT_EQ(t4.GroupID, "gx");
  EXPECT_EQ(t4.ApplicableAgents, 0);  // the group's scope is its own site's agents
  EXPECT_EQ(t4.DisplayState, "unassigned");
}

// Each view reads in one read transaction. With more views at once than the pool has readers,
// every one must still complete: none may wait for a second reader while holding its first. The
// deadline turns a stall into a failure instead of a hung test.
TEST_F(TargetStatusTest, MoreConcurrentViewsThanReadersAllComplete) {
  Status("t1", "a1", "active", 2);
  Sample("t1", "a1", "probe.icmp.loss_pct", 2, 10, 0);
  for (int i = 0; i < 4; ++i) Sample("t1", "a1", "probe.round.ok", 2, 100 + i * 60, 1);
  Exec("INSERT INTO fluctuations (id, site_id, agent_id, target_id, fail_rounds, "
       "fail_threshold, started_at, ended_at) VALUES ('f1', 's1', 'a1', 't1', 1, 3, ?, ?)",
       {Ago(500), Ago(400)});

  constexpr int kViews = 3 * store::kReaderConnections;
  constexpr int kCallsEach = 25;
  auto [ctx, cancel] = base::context::WithTimeout(ctx_, base::time::Second * 120);
  std::atomic<int> ready{0}, completed{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> views;
  for (int v = 0; v < kViews; ++v) {
    views.emplace_back([&, ctx = ctx] {
      ++ready;
      while (ready.load() < kViews) std::this_thread::yield();
      for (int i = 0; i < kCallsEach; ++i) {
        auto got = svc_->SiteStatuses(ctx, "s1");
        std::string failure;
        if (!got)
          failure = got.error().text();
        else if (got->Targets.size() != 3 || got->Targets[0].Availability24h != 1.0 ||
                 got->Targets[0].Fluctuations24h != 1)
          failure = "unexpected view";
        if (!failure.empty()) {
          std::lock_guard lk(mu);
          failures.push_back(failure);
          return;
        }
        ++completed;
      }
    });
  }
  for (std::thread& t : views) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(completed.load(), kViews * kCallsEach);
}

}  // namespace
}  // namespace quorvin::servercore::targetstatus
