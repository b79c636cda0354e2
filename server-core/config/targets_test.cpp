/*
 * Tests SetSiteTargets and ListSiteTargets against the shared ConfigTest fixture. Each test reads
 * results from the database and from the fixture's single log of terminator calls, publish steps
 * and bus events. A second group in s1 lets targets move, and a group in s2 gives a foreign group.
 * Seed stores a starting set and empties the log, so later assertions see only the call under
 * test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/config/service_internal.h"
#include "server-core/config/testing_fixture.h"

namespace quorvin::servercore::config {
namespace {

using Strings = std::vector<std::string>;
using protocol::config::ProbeParams;

class TargetsTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // If the base setup failed fatally there is no usable database, so the groups are not added.
    if (HasFatalFailure()) return;
    // g2 is the non-default group that targets move into. gX, in s2, serves as the foreign group.
    AddMonitorGroup({.id = "g2", .site_id = "s1", .name = "Lab", .all_agents = true});
    AddMonitorGroup({.id = "gX", .site_id = "s2", .name = "Shop", .all_agents = true});
  }
  static ProbeTarget Ping(std::string id, std::string target = "1.1.1.1") {
    // The name is built from the target, so every Ping has a non-zero interval and packet count
    // and a name tied to its address.
    return ProbeTarget{.ID = std::move(id), .Kind = "icmp", .Name = "Ping " + target, .Target = target,
                       .Params = ProbeParams{.IntervalSeconds = 10, .PacketCount = 4}, .Enabled = true};
  }
  // Stores set as the site's targets and forgets what that logged.
  std::vector<ProbeTarget> Seed(std::vector<ProbeTarget> set) {
    // Always seeds site s1. The returned copy carries any generated IDs.
    Error err = svc_.SetSiteTargets(ctx_, "s1", set);
    EXPECT_FALSE(err) << err.text();
    TakeLog();
    return set;
  }
  int64_t TargetSerial(const std::string& id) {
    return QueryInt("SELECT config_serial FROM probe_tasks WHERE id=?", {id});
  }
};

TEST_F(TargetsTest, NewTargetsGetIDsDefaultGroupAndOneGeneration) {
  std::vector<ProbeTarget> set = {Ping(""), Ping("", "8.8.8.8")};
  ASSERT_FALSE(svc_.SetSiteTargets(ctx_, "s1", set));
  ASSERT_TRUE(set[0].ID.starts_with("probe_") && set[1].ID.starts_with("probe_"));
  Result<std::string> def = svc_.EnsureDefaultGroup(ctx_, "s1");
  EXPECT_EQ(set[0].GroupID, *def);
  // Creating targets raises the serial from 0 to 1. Both rows take that generation and the same
  // single clock time.
  EXPECT_EQ(SiteSerial(), 1);
  EXPECT_EQ(TargetSerial(set[0].ID), 1);
  EXPECT_EQ(TargetSerial(set[1].ID), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT config_changed_at) FROM probe_tasks"), 1);
  // Only the non-zero members are stored, in record order.
  EXPECT_EQ(QueryText("SELECT params FROM probe_tasks WHERE id=?", {set[0].ID}),
            R"({"interval_seconds":10,"packet_count":4})");
  EXPECT_EQ(TakeLog(), (Strings{"config.changed s1", "target.status.changed s1 " + set[0].ID + "," + set[1].ID}));

  Result<std::vector<ProbeTarget>> list = svc_.ListSiteTargets(ctx_, "s1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], set[0]);
}

TEST_F(TargetsTest, ResubmittingTheStoredSetChangesNothing) {
  ProbeTarget web{.ID = "web", .GroupID = "g2", .Kind = "http", .Target = "https://example.com",
                  .Params = ProbeParams{.Headers = {{"b", "2"}, {"a", "1"}}}, .Enabled = true};
  Seed({Ping("p1"), web});
  // Stored by an older writer: other key order, zero members spelt out.
  Exec(R"(UPDATE probe_tasks SET params='{"packet_count":4,"timeout_ms":0,"interval_seconds":10,"body":""}' WHERE id='p1')");
  Exec(R"(UPDATE probe_tasks SET params='{"headers":{"b":"2","a":"1"},"tls":false}' WHERE id='web')");
  Result<std::vector<ProbeTarget>> stored = svc_.ListSiteTargets(ctx_, "s1");
  ASSERT_TRUE(stored);
  // Submitting in reverse order shows that order alone is not a change either.
  std::reverse(stored->begin(), stored->end());
  ASSERT_FALSE(svc_.SetSiteTargets(ctx_, "s1", *stored));
  EXPECT_EQ(SiteSerial(), 1);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(TargetsTest, AnEmptyListDeletesEverything) {
  Seed({Ping("p1"), Ping("p2", "9.9.9.9")});
  std::vector<ProbeTarget> none;
  ASSERT_FALSE(svc_.SetSiteTargets(ctx_, "s1", none));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM probe_tasks"), 0);
  // Deleting raises the serial once, from 1 to 2, for the whole call.
  EXPECT_EQ(SiteSerial(), 2);
  EXPECT_EQ(TakeLog(), (Strings{"terminate target_deleted p1,p2", "clear p1,p2", "config.changed s1",
                                "target.status.changed s1 p1,p2"}));
  // s2 has no stored targets, so nothing is classified and there is no bump. Only the default
  // group is created.
  ASSERT_FALSE(svc_.SetSiteTargets(ctx_, "s2", none));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_groups WHERE site_id='s2' AND is_default=1"), 1);
  EXPECT_EQ(SiteSerial("s2"), 0);
}

TEST_F(TargetsTest, EachChangeEndsWithItsReason) {
  // Each seeded target gets one edit below, and "gone" is dropped. Reasons follow the
  // first-set-wins order: "both", moved and disabled, ends as agent_scope_changed. "still" is
  // stored disabled and submitted enabled, so it ends as configuration_changed.
  std::vector<ProbeTarget> set = Seed({Ping("move"), Ping("off"), Ping("both"), Ping("edit"), Ping("rename"),
                                       Ping("still"), Ping("gone")});
  // A NULL time on a target that is only moved must stay NULL after the call.
  Exec("UPDATE probe_tasks SET config_changed_at=NULL WHERE id='move'");
  Exec("UPDATE probe_tasks SET enabled=0 WHERE id='still'");  // re-enabled below
  term_.firing = {"both", "edit"};
  // Moving the clock 60 seconds shows which rows take a new changed time.
  now_ = now_.Add(base::time::Second * 60);
  set.pop_back();
  set[0].GroupID = "g2";
  set[1].Enabled = false;
  set[2].GroupID = "g2";
  set[2].Enabled = false;
  set[3].Params.PacketCount = 5;
  set[4].Name = "New name";
  ASSERT_FALSE(svc_.SetSiteTargets(ctx_, "s1", set));
  // Steps for the firing targets run after the clear. The ended "both" and "edit" are not repeated
  // in the status event, and "rename" comes last as a rename.
  EXPECT_EQ(TakeLog(), (Strings{"terminate target_deleted gone", "terminate agent_scope_changed move,both",
                                "terminate target_disabled off", "terminate configuration_changed edit,still",
                                "clear gone,move,both,off,edit,still", "step both", "step edit",
                                "config.changed s1",
                                "target.status.changed s1 gone,move,both,off,edit,still,rename"}));
  EXPECT_EQ(SiteSerial(), 2);
  // Moved alone keeps its generation (and its missing time); material changes take the new one.
  EXPECT_EQ(TargetSerial("move"), 1);
  EXPECT_EQ(QueryText("SELECT config_changed_at FROM probe_tasks WHERE id='move'"), std::nullopt);
  // "both" counts as material because its enabled flag changed, so it takes generation 2 like the
  // others.
  for (const char* id : {"off", "both", "edit", "still"}) EXPECT_EQ(TargetSerial(id), 2) << id;
  EXPECT_EQ(TargetSerial("rename"), 1);
  EXPECT_EQ(QueryText("SELECT name FROM probe_tasks WHERE id='rename'"), "New name");
}

TEST_F(TargetsTest, ARenameOnlyAnnounces) {
  std::vector<ProbeTarget> set = Seed({Ping("p1")});
  set[0].Name = "";
  // Clearing the name is still a rename: no terminate, no clear, and no serial bump.
  ASSERT_FALSE(svc_.SetSiteTargets(ctx_, "s1", set));
  EXPECT_EQ(SiteSerial(), 1);
  EXPECT_EQ(TakeLog(), Strings{"target.status.changed s1 p1"});
  EXPECT_EQ(QueryText("SELECT name FROM probe_tasks WHERE id='p1'"), "");
}

TEST_F(TargetsTest, AFailureRollsEverythingBack) {
  std::vector<ProbeTarget> set = Seed({Ping("p1"), Ping("p2")});
  // Next deletes p2 and changes p1. The calls are therefore terminate target_deleted p2, terminate
  // configuration_changed p1, then clear. With failAt 2, p2's step has already been returned when
  // the second call fails.
  term_.firing = {"p2"};  // the first call returns a step, which must never run
  for (int failAt : {1, 2}) {
    // Reset clears the call count and failAt but keeps firing.
    term_.Reset();
    term_.failAt = failAt;
    std::vector<ProbeTarget> next = {Ping("p1", "2.2.2.2"), Ping("p3")};
    Error err = svc_.SetSiteTargets(ctx_, "s1", next);
    EXPECT_EQ(err.text(), "terminator down");
    // The serial and the rows both stay as seeded, so the failed transaction left nothing behind.
    EXPECT_EQ(SiteSerial(), 1);
    EXPECT_EQ(QueryText("SELECT group_concat(id || '=' || target) FROM (SELECT * FROM probe_tasks ORDER BY id)"),
              "p1=1.1.1.1,p2=1.1.1.1");
    for (const std::string& line : TakeLog()) {
      // Only terminator calls may appear. No step, clear after the failure, or bus event is
      // logged.
      EXPECT_TRUE(line.starts_with("terminate")) << line;
    }
  }
  Service bare = svc_;
  // This copy shares the database and bus but has no terminator. The same kind of change then
  // succeeds, with no terminate or clear lines.
  bare.term = nullptr;
  term_.firing.clear();
  std::vector<ProbeTarget> next = {Ping("p1", "2.2.2.2")};
  ASSERT_FALSE(bare.SetSiteTargets(ctx_, "s1", next));
  EXPECT_EQ(SiteSerial(), 2);
  // p2 comes before p1 because deleted targets come ahead of material ones.
  EXPECT_EQ(TakeLog(), (Strings{"config.changed s1", "target.status.changed s1 p2,p1"}));
}

TEST_F(TargetsTest, RefusedSubmissions) {
  Seed({Ping("p1")});
  AddMonitor({.id = "theirs", .site_id = "s2", .group_id = "gX"});
  Exec("INSERT INTO proxies(id, site_id, name, type, created_at, updated_at) VALUES"
       " ('socks', 's1', 'Office SOCKS', 'socks5', 0, 0), ('far', 's2', 'Far', 'http', 0, 0)");
  // Returns an edited copy of t, so a case can change one field of a Ping.
  auto with = [](ProbeTarget t, auto edit) {
    edit(t);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<ProbeTarget> set;
    std::string text;
    const Error* sentinel;
  } cases[] = {
      {"duplicate", {Ping("a"), Ping("b"), Ping("a")}, "duplicate target id in the submitted set: \"a\"",
       &ErrDuplicateTargetID()},
      {"unaddressable id", {Ping("a/b")},
       "invalid target id: \"a/b\" (at most 128 bytes, without \"/\", \"?\", \"#\", \"%\", blanks or control "
       "characters)",
       &ErrInvalidTargetID()},
      {"foreign group", {with(Ping("a"), [](auto& t) { t.GroupID = "gX"; })},
       "monitor group \"gX\" does not belong to site s1", nullptr},
      {"foreign target", {Ping("theirs")}, "target \"theirs\" belongs to another site", nullptr},
      {"foreign proxy", {with(Ping("a"), [](auto& t) { t.ProxyID = "far"; })},
       "invalid proxy for target: proxy \"far\" does not belong to site s1", &ErrInvalidTargetProxy()},
      {"incapable proxy", {with(Ping("a"), [](auto& t) { t.ProxyID = "socks"; })},
       "invalid proxy for target: a icmp monitor cannot run through the socks5 proxy \"Office SOCKS\"",
       &ErrInvalidTargetProxy()},
  };
  for (const Case& c : cases) {
    std::vector<ProbeTarget> set = c.set;
    Error err = svc_.SetSiteTargets(ctx_, "s1", set);
    EXPECT_EQ(err.text(), c.text) << c.name;
    // Errors built with base::errors::New carry no sentinel, so those cases only compare the text.
    if (c.sentinel) {
      EXPECT_TRUE(base::errors::Is(err, *c.sentinel)) << c.name;
    }
    EXPECT_EQ(QueryText("SELECT group_concat(id) FROM probe_tasks WHERE site_id='s1'"), "p1") << c.name;
  }
  EXPECT_EQ(SiteSerial(), 1);
  EXPECT_TRUE(TakeLog().empty());
}

// Lists longer than one IN chunk are checked whole: the foreign target sits in the last chunk.
TEST_F(TargetsTest, LongListsAreCheckedInChunks) {
  AddMonitor({.id = "theirs", .site_id = "s2", .group_id = "gX"});
  std::vector<ProbeTarget> set;
  // 1003 targets plus "theirs" make 1004 IDs, split into chunks of 500, 500 and 4. The foreign ID
  // lands in the last chunk.
  for (size_t i = 0; i < 2 * kInChunk + 3; ++i) set.push_back(Ping(fmt::format("t{}", i)));
  set.push_back(Ping("theirs"));
  EXPECT_EQ(svc_.SetSiteTargets(ctx_, "s1", set).text(), "target \"theirs\" belongs to another site");
  set.pop_back();
  ASSERT_FALSE(svc_.SetSiteTargets(ctx_, "s1", set));
  // With "theirs" removed, all 1003 targets are stored across three chunks.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM probe_tasks WHERE site_id='s1'"), 2 * kInChunk + 3);
}

}  // namespace
}  // namespace quorvin::servercore::config
