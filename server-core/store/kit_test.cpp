// The store's test kit against the real schema: other packages' tests rely on what it seeds.
#include <string>

#include <gtest/gtest.h>

#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::store {
namespace {

using base::time::Time;

using KitTest = testing::DBTest;

// Seeds with only a few fields given and pins what the kit or the schema fills in for the rest.
// Other packages' tests depend on these values.
TEST_F(KitTest, SeedRowsSetWhatIsGivenAndLeaveTheRestToTheSchema) {
  const Time seen = Time::Date(2026, 4, 5, 6, 7, 8, 900000000);
  // An empty spec yields the row site_default named "Default Site", which agent_a below refers to
  // without naming it.
  AddSite({});
  AddSite({.id = "site_lab", .name = "Lab", .created_at = seen});
  AddAgent({.id = "agent_a"});
  AddAgent({.id = "agent_b", .site_id = "site_lab", .token_hash = "t", .hostname = "pc-b", .status = "offline",
            .last_seen_at = seen, .revoked = true});
  AddAgentGroup({.id = "grp_1", .name = "Desks", .members = {"agent_a"}});
  AddMonitorGroup({.id = "mg_1", .name = "Default", .is_default = true});
  AddMonitor({.id = "mon_1", .group_id = "mg_1"});
  AddMonitor({.id = "mon_2", .group_id = "mg_1", .kind = "http", .target = "example.net", .enabled = false,
              .config_serial = 3});

  EXPECT_EQ(QueryText("SELECT name FROM sites WHERE id = 'site_default'"), "Default Site");
  // The timestamp comes back as text with the fraction trimmed to its significant digits
  // (900000000 ns gives .9) and a "+0000 UTC" suffix.
  EXPECT_EQ(QueryText("SELECT created_at FROM sites WHERE id = 'site_lab'"),
            "2026-04-05 06:07:08.9 +0000 UTC");
  // With only an id given, agent_a gets site_default, token hash "hash-agent_a", a one-byte zero
  // public key, status online, not revoked, and NULL hostname and last_seen_at.
  EXPECT_EQ(QueryText("SELECT site_id || ' ' || token_hash || ' ' || hex(public_key) || ' ' || status || ' ' || "
                      "revoked || ' ' || COALESCE(hostname, 'null') || ' ' || COALESCE(last_seen_at, 'null') "
                      "FROM agents WHERE id = 'agent_a'"),
            "site_default hash-agent_a 00 online 0 null null");
  EXPECT_EQ(QueryText("SELECT site_id || ' ' || token_hash || ' ' || status || ' ' || revoked || ' ' || hostname "
                      "FROM agents WHERE id = 'agent_b'"),
            "site_lab t offline 1 pc-b");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_group_members WHERE group_id = 'grp_1' AND agent_id = 'agent_a'"), 1);
  // Packs three flags into one number: 111 means is_default, merge_enabled and all_agents are all
  // 1, although only is_default was given.
  EXPECT_EQ(QueryInt("SELECT is_default * 100 + merge_enabled * 10 + all_agents FROM monitor_groups"), 111);
  // Monitors are stored in probe_tasks. Left unset, kind is icmp, target is NULL, enabled is 1 and
  // config_serial is 0.
  EXPECT_EQ(QueryText("SELECT kind || ' ' || COALESCE(target, 'null') || ' ' || enabled || ' ' || config_serial "
                      "FROM probe_tasks WHERE id = 'mon_1'"),
            "icmp null 1 0");
  EXPECT_EQ(QueryText("SELECT kind || ' ' || target || ' ' || enabled || ' ' || config_serial "
                      "FROM probe_tasks WHERE id = 'mon_2'"),
            "http example.net 0 3");
}

TEST_F(KitTest, AFailedSeedNamesItsTable) {
  ::testing::AssertionResult r = testing::AddAgent(*db_, ctx_, {.id = "agent_a", .site_id = "site_missing"});
  EXPECT_FALSE(r);
  // The failure message is prefixed with the table name, "seed agents: ".
  EXPECT_NE(std::string(r.message()).find("seed agents: "), std::string::npos) << r.message();
}

}  // namespace
}  // namespace quorvin::servercore::store
