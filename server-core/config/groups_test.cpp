/*
 * Exercises the group functions on the ConfigTest fixture. SetUp seeds agent groups ag1 and ag2 in
 * site s1 and agX in s2, plus group g1 covering all agents with merging on. It also adds targets
 * t1 and t2 in g1 with serials 4 and 5. Results are read back with QueryInt and QueryText,
 * published events with TakeLog, and the term_ settings steer what the terminator does.
 */
#include <gtest/gtest.h>

#include "server-core/config/service_internal.h"
#include "server-core/config/testing_fixture.h"

namespace quorvin::servercore::config {
namespace {

using Strings = std::vector<std::string>;

class GroupsTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // Seeding is skipped when the base fixture already failed fatally.
    if (HasFatalFailure()) return;
    AddAgent({.id = "a1", .site_id = "s1"});
    AddAgentGroup({.id = "ag1", .site_id = "s1", .name = "Desks", .members = {"a1"}});
    AddAgentGroup({.id = "ag2", .site_id = "s1", .name = "Lab"});
    AddAgentGroup({.id = "agX", .site_id = "s2", .name = "Shop desks"});
    AddMonitorGroup({.id = "g1", .site_id = "s1", .name = "Apps", .all_agents = true, .merge_enabled = 1});
    AddMonitor({.id = "t1", .site_id = "s1", .group_id = "g1", .config_serial = 4});
    AddMonitor({.id = "t2", .site_id = "s1", .group_id = "g1", .config_serial = 5});
  }
  // Returns a group's scope rows sorted, so comparisons do not depend on insert order; a failed
  // query is recorded and yields an empty list.
  Strings ScopeRows(const std::string& group) {
    Result<Strings> ids = scanIDs(db_->Query(
        ctx_, "SELECT agent_group_id FROM monitor_group_agent_groups WHERE monitor_group_id=? ORDER BY 1",
        {group}));
    EXPECT_TRUE(ids);
    return ids.value_or(Strings{});
  }
};

TEST_F(GroupsTest, DefaultGroupIsMadeOnce) {
  Result<std::string> first = svc_.EnsureDefaultGroup(ctx_, "s1");
  Result<std::string> second = svc_.EnsureDefaultGroup(ctx_, "s1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(first->starts_with("mgrp_"));
  EXPECT_EQ(QueryText("SELECT name FROM monitor_groups WHERE id=?", {*first}), kDefaultGroupName);
  // The sum is 2 only when both merge_enabled and all_agents are 1.
  EXPECT_EQ(QueryInt("SELECT merge_enabled + all_agents FROM monitor_groups WHERE id=?", {*first}), 2);

  Result<std::vector<MonitorGroup>> list = svc_.ListGroups(ctx_, "s1");
  ASSERT_TRUE(list);
  // Two groups: the new default plus g1.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, *first);  // first although "Apps" sorts before it
  EXPECT_TRUE((*list)[0].IsDefault);
  EXPECT_EQ((*list)[1].ID, "g1");
}

TEST_F(GroupsTest, RenameBumpsAndAnnouncesButEndsNothing) {
  // Merge stays true as stored, so no terminator call is expected. The site serial goes from 0 to
  // 1, and both of g1's targets are announced.
  Result<std::string> site = svc_.UpdateGroup(ctx_, "g1", "Applications", true, true, {});
  ASSERT_TRUE(site) << site.error().text();
  EXPECT_EQ(*site, "s1");
  EXPECT_EQ(SiteSerial(), 1);
  EXPECT_EQ(TakeLog(), (Strings{"config.changed s1", "target.status.changed s1 t1,t2"}));
}

TEST_F(GroupsTest, MergeToggleEndsTheGroupsSignalsAfterCommit) {
  // Turning merge off flips the stored flag, so the terminator runs. Its step for t2 is logged
  // before the config and status events, matching the order in afterGroupChange.
  term_.firing = {"t2"};
  ASSERT_TRUE(svc_.UpdateGroup(ctx_, "g1", "Apps", false, true, {}));
  EXPECT_EQ(TakeLog(), (Strings{"terminate group g1", "step t2", "config.changed s1",
                                "target.status.changed s1 t1,t2"}));
  EXPECT_EQ(QueryInt("SELECT merge_enabled FROM monitor_groups WHERE id='g1'"), 0);
}

TEST_F(GroupsTest, FailingTerminatorLeavesTheGroupAlone) {
  // The terminator error must surface unchanged. The name, the site serial and the log must show
  // nothing past the terminate call.
  term_.failAt = 1;
  Result<std::string> site = svc_.UpdateGroup(ctx_, "g1", "Renamed", false, true, {});
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error().text(), "terminator down");
  EXPECT_EQ(QueryText("SELECT name FROM monitor_groups WHERE id='g1'"), "Apps");
  EXPECT_EQ(SiteSerial(), 0);
  EXPECT_EQ(TakeLog(), Strings{"terminate group g1"});
}

TEST_F(GroupsTest, DeleteMovesTargetsAndDropsGroupPolicies) {
  // Narrowing g1 to ag1 raises the site serial to 1, so the delete below brings it to 2.
  ASSERT_TRUE(svc_.UpdateGroup(ctx_, "g1", "Apps", true, false, {"ag1"}));
  // np1 is scoped to g1 and must go; np2 is scoped to the site and must stay.
  Exec("INSERT INTO notification_policies(id, site_id, name, scope_kind, scope_id) VALUES"
       " ('np1', 's1', 'Apps', 'group', 'g1'), ('np2', 's1', 'Site', 'site', '')");
  TakeLog();
  Result<std::string> site = svc_.DeleteGroup(ctx_, "g1");
  ASSERT_TRUE(site) << site.error().text();
  Result<std::string> def = svc_.EnsureDefaultGroup(ctx_, "s1");
  ASSERT_TRUE(def);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM probe_tasks WHERE group_id=?", {*def}), 2);
  // Moved targets keep their own serials, 4 and 5.
  EXPECT_EQ(QueryInt("SELECT config_serial FROM probe_tasks WHERE id='t1'"), 4);
  EXPECT_EQ(QueryInt("SELECT config_serial FROM probe_tasks WHERE id='t2'"), 5);
  EXPECT_EQ(QueryText("SELECT group_concat(id) FROM notification_policies"), "np2");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_groups WHERE id='g1'"), 0);
  EXPECT_TRUE(ScopeRows("g1").empty());
  EXPECT_EQ(SiteSerial(), 2);
  EXPECT_EQ(TakeLog(), (Strings{"terminate group g1", "config.changed s1", "target.status.changed s1 t1,t2"}));

  // Only the default group is left, and deleting it is refused. The later calls check that unknown
  // ids surface store::ErrNoRows.
  Result<std::string> again = svc_.DeleteGroup(ctx_, *def);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::errors::Is(again.error(), ErrDefaultGroupUndeletable()));
  EXPECT_TRUE(base::errors::Is(svc_.DeleteGroup(ctx_, "g1").error(), store::ErrNoRows()));
  EXPECT_TRUE(base::errors::Is(svc_.UpdateGroup(ctx_, "nope", "x", true, true, {}).error(), store::ErrNoRows()));
  EXPECT_TRUE(base::errors::Is(svc_.GetGroup(ctx_, "nope").error(), store::ErrNoRows()));
}

TEST_F(GroupsTest, ScopeRows) {
  struct Case {
    const char* name;
    bool all;
    Strings ids;
    Strings rows;  // empty with err set: refused
    std::string err;
  } cases[] = {
      {"all agents ignores the ids", true, {"ag1", "agX", "nope"}, {}, ""},
      {"repeated and empty ids are stored once", false, {"ag2", "", "ag1", "ag2"}, {"ag1", "ag2"}, ""},
      {"an agent group of another site", false, {"ag1", "agX"}, {},
       "agent group \"agX\" does not belong to site s1"},
      {"a missing agent group", false, {"ghost"}, {}, "agent group \"ghost\" does not belong to site s1"},
  };
  // Each case feeds the same inputs to CreateGroup, ValidateGroupScope and UpdateGroup on g1, so
  // all three must agree on refusing or accepting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t groups = QueryInt("SELECT COUNT(*) FROM monitor_groups");
    Result<std::string> id = svc_.CreateGroup(ctx_, "s1", "New", true, c.all, c.ids);
    // An Error holding no error prints as <nil>.
    EXPECT_EQ(svc_.ValidateGroupScope(ctx_, "s1", c.all, c.ids).text(), c.err.empty() ? "<nil>" : c.err);
    Result<std::string> site = svc_.UpdateGroup(ctx_, "g1", "Changed", true, c.all, c.ids);
    // A refused scope must leave both the group count and g1's name untouched.
    if (!c.err.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text(), c.err);
      EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_groups"), groups);
      ASSERT_FALSE(site);
      EXPECT_EQ(QueryText("SELECT name FROM monitor_groups WHERE id='g1'"), "Apps");
      continue;
    }
    ASSERT_TRUE(id && site);
    EXPECT_EQ(ScopeRows(*id), c.rows);
    Result<MonitorGroup> g = svc_.GetGroup(ctx_, "g1");
    ASSERT_TRUE(g);
    std::sort(g->AgentGroupIDs.begin(), g->AgentGroupIDs.end());
    EXPECT_EQ(g->AgentGroupIDs, c.rows);
    EXPECT_EQ(g->AllAgents, c.all);
    // Puts g1 back to all agents so the next case starts from the same state.
    ASSERT_TRUE(svc_.UpdateGroup(ctx_, "g1", "Apps", true, true, {}));
  }
  // Only the two accepted cases created a group named New.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_groups WHERE name='New'"), 2);
}

}  // namespace
}  // namespace quorvin::servercore::config
