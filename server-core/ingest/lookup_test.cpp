/*
 * Checks ingest's lookups: roundGap and proxyAddr as pure functions over table cases, then
 * probeMeta and hostMeta against a temporary database seeded by LookupTest. The fixture builds two
 * sites, two agents and three monitor groups, of which only mgrp_some is limited to agent_a's
 * group, so each lookup runs for both agents to show scope filtering. The probe test reuses the
 * reported-schedule figures of the RoundGap cases, so changing roundGap's rules means updating
 * both tests.
 */
#include <gtest/gtest.h>

#include "server-core/ingest/lookup_internal.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::ingest {
namespace {

using base::time::Second;

TEST(RoundGap, ReportedScheduleCountsOnlyForTheCurrentSerial) {
  // A schedule reported for serial 7 with interval, deadline and upload; the copies below each
  // change one field so the cases show which change makes the reported figures stop counting.
  reportedSchedule rep{.source = "reported", .configSerial = 7, .intervalSeconds = 10,
                       .cycleDeadlineMs = 5000, .uploadSeconds = 15};
  reportedSchedule noUpload = rep;
  noUpload.uploadSeconds.reset();
  reportedSchedule predicted = rep;
  predicted.source = "predicted";
  // Only the first case, with serial 7, a reported source and an upload interval, expects 60
  // seconds. An older serial or a predicted source gives the same 150 as an http target without a
  // schedule, and a configured interval_seconds of 60 raises a tcp gap to 240.
  struct {
    const char* name;
    std::string kind, params;
    int64_t serial;
    reportedSchedule sched;
    int64_t wantSec;
  } cases[] = {
      {"reported", "icmp", "", 7, rep, 60},
      {"reported without upload", "icmp", "", 7, noUpload, 30 + 60},
      {"older serial", "http", "", 8, rep, 90 + 60},
      {"predicted", "http", "", 7, predicted, 150},
      {"configured interval", "tcp", R"({"interval_seconds":60})", 0, {}, 180 + 60},
      {"invalid params", "dns", "{", 0, {}, 90 + 60},
      {"unknown kind", "host", "", 0, {}, 30 + 60},
  };
  // The case name is streamed into the failure message so a mismatch names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(roundGap(c.kind, c.params, c.serial, c.sched), Second * c.wantSec) << c.name;
  }
}

TEST(ProxyAddr, Forms) {
  // A WireGuard endpoint wins over host and port and is trimmed of surrounding spaces; an empty
  // host or a zero port gives ""; an IPv6 literal host is bracketed before the port.
  EXPECT_EQ(proxyAddr("wireguard", "h", 1, " 1.2.3.4:51820 "), "1.2.3.4:51820");
  EXPECT_EQ(proxyAddr("http", "", 8080, ""), "");
  EXPECT_EQ(proxyAddr("socks5", "proxy", 0, ""), "");
  EXPECT_EQ(proxyAddr("socks5", "proxy", 1080, ""), "proxy:1080");
  EXPECT_EQ(proxyAddr("http", "::1", 8080, ""), "[::1]:8080");
  // The port is read from JSON parameters, with 0 for text that does not parse.
  EXPECT_EQ(portFromParams(R"({"port":443})"), 443);
  EXPECT_EQ(portFromParams("not json"), 0);
}

class LookupTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Stops before seeding when the base fixture failed fatally, since the rows would go into a
    // database that was not set up.
    if (HasFatalFailure()) return;
    AddSite({});
    AddSite({.id = "site_b", .name = "B"});
    AddAgent({.id = "agent_a"});
    AddAgent({.id = "agent_b"});
    // agent_a is in grp_1 and agent_b is in no group, so monitors of mgrp_some reach agent_a only,
    // while mgrp_b belongs to site_b and is out of reach of any site_default lookup.
    AddAgentGroup({.id = "grp_1", .name = "g", .members = {"agent_a"}});
    AddMonitorGroup({.id = "mgrp_all", .name = "all"});
    AddMonitorGroup({.id = "mgrp_some", .name = "some", .all_agents = false});
    AddMonitorGroup({.id = "mgrp_b", .site_id = "site_b", .name = "b"});
    Exec("INSERT INTO monitor_group_agent_groups VALUES('mgrp_some','grp_1')");
  }
};

TEST_F(LookupTest, ProbeTargetsInScopeWithSettingsScheduleAndProxy) {
  Exec("INSERT INTO proxies(id, site_id, name, type, host, port, config_serial, created_at, "
       "updated_at) VALUES('prx_1','site_default','p','socks5','10.0.0.5',1080,4,?,?)",
       {Time::Unix(0), Time::Unix(0)});
  // Disabled, yet probeMeta must still return it; its port and ping count come from the params,
  // and its proxy is the socks5 row above with config_serial 4.
  AddMonitor({.id = "probe_all", .group_id = "mgrp_all", .kind = "icmp", .target = "1.1.1.1",
              .params = R"({"packet_count":3,"port":7})", .proxy_id = "prx_1", .enabled = false,
              .config_serial = 3});
  AddMonitor({.id = "probe_some", .group_id = "mgrp_some", .kind = "tcp", .config_serial = 2});
  AddMonitor({.id = "probe_b", .site_id = "site_b", .group_id = "mgrp_b", .kind = "tcp"});
  // Only probe_some gets detection settings, so probe_all is expected to carry
  // fault::DefaultDetection.
  Exec("INSERT INTO probe_detection_settings(target_id, fail_rounds, recover_rounds, "
       "icmp_loss_pct, smart_enabled, smart_sensitivity, revision, updated_at) "
       "VALUES('probe_some', 5, 3, 50, 0, 'loose', 4, ?)", {Time::Unix(0)});
  // target_config_serial 2 equals probe_some's config_serial, with interval 10, deadline 5000 ms
  // and upload 15, the figures of the reported RoundGap case, hence the 60-second MaxRoundGap
  // expected below.
  Exec("INSERT INTO monitor_status(agent_id, monitor_id, status, config_version, updated_at, "
       "target_config_serial, effective_interval_seconds, cycle_deadline_ms, "
       "upload_interval_seconds) VALUES('agent_a','probe_some','active',2,?,2,10,5000,15)",
       {Time::Unix(0)});

  // probe_b belongs to site_b and probe_gone has no row, so only two of the four ids come back for
  // agent_a.
  std::vector<std::string> ids = {"probe_all", "probe_some", "probe_b", "probe_gone"};
  Result<std::map<std::string, fault::TargetMeta>> a = probeMeta(ctx_, *db_, "agent_a", "site_default", ids);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->size(), 2u);
  const fault::TargetMeta& all = a->at("probe_all");
  EXPECT_FALSE(all.Enabled);
  EXPECT_EQ(all.Addr, "1.1.1.1");
  EXPECT_EQ(all.Port, 7);
  EXPECT_EQ(all.PingCount, 3);
  EXPECT_EQ(all.ConfigSerial, 3);
  EXPECT_EQ(all.Det, fault::DefaultDetection());
  EXPECT_EQ(all.ProxyAddr, "10.0.0.5:1080");
  EXPECT_EQ(all.ProxyType, "socks5");
  EXPECT_EQ(all.ProxyConfigSerial, 4);
  const fault::TargetMeta& some = a->at("probe_some");
  EXPECT_EQ(some.Det.Profile, "stable");
  EXPECT_FALSE(some.Det.SmartEnabled);
  EXPECT_EQ(some.Det.Revision, 4);
  EXPECT_EQ(some.MaxRoundGap, Second * 60);

  // This lookup goes through db_->Read() to cover the reader; agent_b is outside grp_1, so
  // probe_some drops out and no status row exists for probe_all.
  Result<std::map<std::string, fault::TargetMeta>> b = probeMeta(ctx_, db_->Read(), "agent_b", "site_default", ids);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 1u);
  EXPECT_TRUE(b->count("probe_all"));
  EXPECT_EQ(b->at("probe_all").MaxRoundGap, Second * (30 + 60));  // icmp defaults, not reported
}

TEST_F(LookupTest, LongIdListsAreQueriedInChunks) {
  AddMonitor({.id = "probe_x", .group_id = "mgrp_all", .kind = "tcp"});
  std::vector<std::string> ids;
  // 40000 missing ids plus probe_x make 40001, so with kInChunk of 500 there are 81 chunks and
  // probe_x sits alone in the last one; dropping the final partial chunk would fail this test.
  for (int i = 0; i < 40000; ++i) ids.push_back("probe_missing_" + std::to_string(i));
  ids.push_back("probe_x");
  Result<std::map<std::string, fault::TargetMeta>> got = probeMeta(ctx_, *db_, "agent_a", "site_default", ids);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(LookupTest, HostMonitorsEnabledAndInScopeWithDefaults) {
  // Of the four monitors only host_1 and host_2 are enabled host monitors; host_off is disabled
  // and tcp_1 is another kind.
  AddMonitor({.id = "host_1", .group_id = "mgrp_all", .kind = "host", .name = "PC"});
  AddMonitor({.id = "host_2", .group_id = "mgrp_some", .kind = "host"});
  AddMonitor({.id = "host_off", .group_id = "mgrp_all", .kind = "host", .enabled = false});
  AddMonitor({.id = "tcp_1", .group_id = "mgrp_all", .kind = "tcp"});
  // host_2's row leaves net_tx_mbps unset, and the test expects 0 for it beside the given rx
  // figure and revision.
  Exec("INSERT INTO host_detection_settings(target_id, cpu_enabled, net_enabled, net_rx_mbps, "
       "revision, updated_at) VALUES('host_2', 0, 1, 50, 3, ?)", {Time::Unix(0)});
  // The interval of 30 and the 8 cores are expected unchanged in each returned monitor.
  Result<std::vector<fault::HostTargetMeta>> a = hostMeta(ctx_, *db_, "agent_a", "site_default", 30, 8);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].ID, "host_1");
  EXPECT_EQ((*a)[0].Name, "PC");
  EXPECT_EQ((*a)[0].Set, fault::DefaultHostSettings());
  EXPECT_EQ((*a)[0].Cores, 8);
  EXPECT_EQ((*a)[0].IntervalSeconds, 30);
  EXPECT_FALSE((*a)[1].Set.CPUEnabled);
  EXPECT_TRUE((*a)[1].Set.NetEnabled);
  EXPECT_EQ((*a)[1].Set.NetRxMbps, 50);
  EXPECT_EQ((*a)[1].Set.NetTxMbps, 0);
  EXPECT_EQ((*a)[1].Set.Revision, 3);
  // agent_b only sees mgrp_all, which leaves host_1.
  Result<std::vector<fault::HostTargetMeta>> b = hostMeta(ctx_, *db_, "agent_b", "site_default", 30, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 1u);
}

}  // namespace
}  // namespace quorvin::servercore::ingest
