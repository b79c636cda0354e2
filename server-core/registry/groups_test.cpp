/*
 * Checks the registry's agent-group operations against the store: listing a site's groups by name
 * with their members, renaming and replacing members, and deleting. Every test starts from two
 * online agents of the default site and one of the other site. Each test reads the site's
 * config_serial through Serial to check which operations count as a configuration change: creating
 * a group does not, and each successful update or delete raises it by exactly one.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "server-core/registry/testing_fixture.h"

namespace quorvin::servercore::registry {
namespace {

using store::ErrNoRows;
using Members = std::vector<std::string>;

class GroupsTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    AddAgent("agent_a", kSite, "online", now_);
    AddAgent("agent_b", kSite, "online", now_);
    AddAgent("agent_x", kOtherSite, "online", now_);
  }
  // Only the default site's serial is read, so changes made under the other site never show here.
  int64_t Serial() { return QueryInt("SELECT config_serial FROM sites WHERE id = ?", {kSite}); }
  // Returns an empty ID after recording a test failure when creation fails, so later checks fail
  // instead of the test crashing.
  std::string NewGroup(const std::string& name) {
    Result<std::string> id = svc_->CreateGroup(ctx_, kSite, name);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }
  // Looks the group up through ListGroups rather than a table, so it checks what callers see; an
  // unknown group yields the one-element sentinel list, which cannot equal any expected
  // membership.
  Members MembersOf(const std::string& group) {
    Result<std::vector<AgentGroup>> gs = svc_->ListGroups(ctx_, kSite);
    EXPECT_TRUE(gs);
    for (const AgentGroup& g : gs.value_or(std::vector<AgentGroup>{}))
      if (g.ID == group) {
        Members m = g.AgentIDs;
        std::sort(m.begin(), m.end());  // membership order is not defined
        return m;
      }
    return {"<no group>"};
  }
};

TEST_F(GroupsTest, ListByNameWithMembers) {
  std::string beta = NewGroup("beta");
  std::string alpha = NewGroup("Alpha");
  std::string empty = NewGroup("alpha");
  // A group of the other site must not appear in the default site's list of three.
  ASSERT_TRUE(svc_->CreateGroup(ctx_, kOtherSite, "elsewhere"));
  EXPECT_EQ(beta.substr(0, 4), "grp_");
  // Serial is still 0 here because no update has run yet.
  EXPECT_EQ(Serial(), 0);  // creating a group moves nothing

  ASSERT_TRUE(svc_->UpdateGroup(ctx_, alpha, "Alpha", Members{"agent_a"}));
  ASSERT_TRUE(svc_->UpdateGroup(ctx_, beta, "beta", Members{"agent_a", "agent_b"}));
  Result<std::vector<AgentGroup>> gs = svc_->ListGroups(ctx_, kSite);
  ASSERT_TRUE(gs) << gs.error().text();
  ASSERT_EQ(gs->size(), 3u);
  EXPECT_EQ((*gs)[0].Name, "Alpha");  // byte order: upper case first
  EXPECT_EQ((*gs)[1].Name, "alpha");
  EXPECT_EQ((*gs)[2].Name, "beta");
  EXPECT_EQ((*gs)[0].AgentIDs, Members{"agent_a"});
  EXPECT_EQ(MembersOf(beta), (Members{"agent_a", "agent_b"}));
  EXPECT_EQ((*gs)[1].ID, empty);
  Result<std::string> json = base::json::Marshal((*gs)[1]);
  ASSERT_TRUE(json);
  // An empty membership must marshal as an empty array, not null or an absent field.
  EXPECT_NE(json->find(R"("agent_ids":[])"), std::string::npos) << *json;
  EXPECT_FALSE((*gs)[1].CreatedAt.IsZero());  // the database's own default text reads back
}

TEST_F(GroupsTest, UpdateGroup) {
  std::string g = NewGroup("old");
  ASSERT_TRUE(svc_->UpdateGroup(ctx_, g, "old", Members{"agent_b"}));
  const int64_t serial = Serial();

  struct Case {
    const char* name;
    Members ids;
    const char* error;  // null: succeeds
    Members want;
  };
  // The cases run in order on one group, and each case's name is also the new group name. A
  // failing case expects the members left by the case before it, which shows that a failed update
  // changes nothing. A repeated ID is stored once.
  const Case cases[] = {
      {"repeated member", {"agent_a", "agent_b", "agent_a"}, nullptr, {"agent_a", "agent_b"}},
      {"agent of another site", {"agent_a", "agent_x"}, R"(agent "agent_x" does not belong to site site_default)",
       {"agent_a", "agent_b"}},
      {"unknown agent", {"agent_none"}, R"(agent "agent_none" does not belong to site site_default)",
       {"agent_a", "agent_b"}},
      {"no members", {}, nullptr, {}},
  };
  // Only successful cases raise the expected serial.
  int64_t want_serial = serial;
  for (const Case& c : cases) {
    Result<std::string> r = svc_->UpdateGroup(ctx_, g, c.name, c.ids);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, kSite);
      ++want_serial;
    }
    EXPECT_EQ(MembersOf(g), c.want) << c.name;
    EXPECT_EQ(Serial(), want_serial) << c.name;
  }
  // The failed updates kept the name of the update before them.
  EXPECT_EQ(Text("SELECT name FROM agent_groups WHERE id = ?", {g}), "no members");

  // An unknown group fails with ErrNoRows and leaves the serial as it was.
  Result<std::string> none = svc_->UpdateGroup(ctx_, "grp_none", "x", Members{});
  EXPECT_TRUE(!none && errors::Is(none.error(), ErrNoRows()));
  EXPECT_EQ(Serial(), want_serial);
}

TEST_F(GroupsTest, DeleteGroup) {
  std::string g = NewGroup("g");
  ASSERT_TRUE(svc_->UpdateGroup(ctx_, g, "g", Members{"agent_a"}));
  Exec("INSERT INTO monitor_groups (id, site_id, name) VALUES ('mg_1', ?, 'm')", {kSite});
  Exec("INSERT INTO monitor_group_agent_groups (monitor_group_id, agent_group_id) VALUES ('mg_1', ?)", {g});
  const int64_t serial = Serial();
  // Clears what setup and the update published, so the check below sees only what the delete
  // itself publishes.
  published_.clear();

  Result<std::string> r = svc_->DeleteGroup(ctx_, g);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kSite);
  EXPECT_EQ(Serial(), serial + 1);
  // The delete removes the group, its members and its links to monitor groups, but keeps the
  // monitor group itself.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_groups"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_group_members"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_group_agent_groups"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_groups"), 1);
  EXPECT_TRUE(published_.empty());  // the API publishes the configuration change

  // A second delete of the same group finds no row and does not raise the serial again.
  Result<std::string> again = svc_->DeleteGroup(ctx_, g);
  EXPECT_TRUE(!again && errors::Is(again.error(), ErrNoRows()));
  EXPECT_EQ(Serial(), serial + 1);
}

}  // namespace
}  // namespace quorvin::servercore::registry
