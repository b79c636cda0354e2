/*
 * Runs the service against a temporary database seeded with two sites, three groups and one probe
 * target. Each test starts with the built-ins of s1 ensured and a clock fixed at kNow, so creation
 * times can be checked exactly. Helpers read a scope's policy straight through policyByScope,
 * create group policies through the service, and toggle the built-ins through Update. The tests
 * cover built-in creation and races, ordering, resolution chains, refusals on create and update,
 * deletion, channel attachment and how raw stored rows are read.
 */
#include "server-core/notifypolicy/service_internal.h"
#include "server-core/store/testing/tempdb.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::notifypolicy {
namespace {

namespace errors = base::errors;

// A fixed instant handed to the service as its clock; every created_at written in these tests
// equals it.
const Time kNow = Time::Unix(1'780'000'000);

class ServiceTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // s2 is left without built-ins and x1 belongs to s2, so tests can check that sites stay
    // separate.
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home'), ('s2', 'Away')");
    Exec("INSERT INTO monitor_groups (id, site_id, name) VALUES "
         "('g1', 's1', 'Office'), ('g2', 's1', 'Lab'), ('x1', 's2', 'Elsewhere')");
    Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind) VALUES ('t1', 's1', 'g1', 'icmp')");
    // The service gets only the database and the fixed clock; policy tests need no settings or
    // notifier.
    svc_ = std::make_unique<Service>(db_.get(), [] { return kNow; });
    ASSERT_FALSE(svc_->EnsureBuiltins(ctx_, "s1"));
  }

 public:  // the case tables' setup steps call these through a fixture reference
  void Exec(const std::string& sql) { DBTest::Exec(sql); }
  // Returns the text of the query, or "" when QueryText has no value.
  std::string Text(const std::string& sql) { return QueryText(sql).value_or(""); }
  // Reads a policy of s1 straight from the table, bypassing Service, and records a test failure
  // when none exists.
  Policy Scope(const char* kind, const char* id = "") {
    auto p = policyByScope(ctx_, db_->Read(), "s1", kind, id);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Policy{};
  }
  // Creates a group policy with severity error and channel ch_g. Its name is "policy " plus the
  // group id, which the Resolve cases match on.
  Policy Group(const char* group, bool enabled = true) {
    Policy p;
    p.Name = std::string("policy ") + group;
    p.ScopeKind = kScopeGroup;
    p.ScopeID = group;
    p.Enabled = enabled;
    p.MinSeverity = "error";
    p.ChannelIDs = {"ch_g"};
    auto created = svc_->Create(ctx_, "s1", p);
    EXPECT_TRUE(created) << created.error().text();
    return created ? *created : Policy{};
  }
  // Changes only the enabled flag of a built-in, going through Update so the other fields are kept
  // as read.
  void SetEnabled(const char* kind, bool enabled) {
    Policy p = Scope(kind);
    p.Enabled = enabled;
    ASSERT_TRUE(svc_->Update(ctx_, p.ID, p));
  }

  std::unique_ptr<Service> svc_;
};

TEST_F(ServiceTest, BuiltinsAreCreatedOnceAndKeepEdits) {
  auto list = svc_->List(ctx_, "s1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const Policy& def = (*list)[0];
  EXPECT_TRUE(def.ID.starts_with("np_")) << def.ID;
  // The id is np_ followed by 36 more characters.
  EXPECT_EQ(def.ID.size(), 3u + 36u);
  EXPECT_EQ(def.Name, "默认通知策略");
  EXPECT_EQ(def.ScopeKind, "site");
  EXPECT_TRUE(def.Enabled);
  EXPECT_TRUE(def.IsDefault);
  EXPECT_EQ(def.MinSeverity, "warn");
  EXPECT_EQ(def.WarnDelaySec, 300);
  EXPECT_EQ(def.CriticalDelaySec, 60);
  EXPECT_TRUE(def.NotifyRecovery);
  EXPECT_TRUE(def.ChannelIDs.empty());
  // The creation time equals the fixed clock and reads back with a zero offset.
  EXPECT_EQ(def.CreatedAt, kNow);
  EXPECT_EQ(def.CreatedAt.Offset(), 0);
  const Policy& agent = (*list)[1];
  EXPECT_EQ(agent.Name, "Agent 连通性通知策略");
  EXPECT_EQ(agent.ScopeKind, "agent");
  EXPECT_FALSE(agent.Enabled);
  EXPECT_FALSE(agent.IsDefault);

  Policy edited = def;
  edited.Name = "Renamed";
  edited.Enabled = false;
  ASSERT_TRUE(svc_->Update(ctx_, def.ID, edited));
  // A second ensure leaves the edited default and the untouched agent policy exactly as they were.
  ASSERT_FALSE(svc_->EnsureBuiltins(ctx_, "s1"));
  auto again = svc_->List(ctx_, "s1");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].Name, "Renamed");
  EXPECT_FALSE((*again)[0].Enabled);
  EXPECT_EQ((*again)[1], agent);

  // Other sites are separate.
  auto other = svc_->List(ctx_, "s2");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(ServiceTest, ConcurrentEnsureCreatesEachBuiltinOnce) {
  // Four threads race to create the built-ins of s2. Each call must succeed and exactly two rows
  // must result, which drives the INSERT OR IGNORE path.
  std::vector<std::thread> threads;
  std::vector<Error> errs(4);
  for (size_t i = 0; i < errs.size(); ++i)
    threads.emplace_back([&, i] { errs[i] = svc_->EnsureBuiltins(ctx_, "s2"); });
  for (std::thread& t : threads) t.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM notification_policies WHERE site_id = 's2'"), "2");
}

TEST_F(ServiceTest, ListOrder) {
  // The renamed g1 policy "aaa" sorts ahead of "policy g2" by name. The built-ins stay in front:
  // the default first, then the agent policy by scope kind.
  Group("g2");
  Policy p = Group("g1");
  p.Name = "aaa";
  ASSERT_TRUE(svc_->Update(ctx_, p.ID, p));
  auto list = svc_->List(ctx_, "s1");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const Policy& q : *list) names.push_back(q.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"默认通知策略", "Agent 连通性通知策略", "aaa",
                                             "policy g2"}));
}

TEST_F(ServiceTest, Resolve) {
  struct Case {
    const char* name;
    std::function<void(ServiceTest&)> setup;
    const char* group;
    bool agent;
    const char* source;
    std::vector<std::string> chain;
    const char* policy;  // name, "" for none
  };
  // Each case gives the scopes looked at and where resolution stopped. A disabled or missing
  // policy at one step lets the next wider scope decide.
  const Case cases[] = {
      {"group without policy", nullptr, "g1", false, "site", {"group", "site"}, "默认通知策略"},
      {"no group", nullptr, "", false, "site", {"site"}, "默认通知策略"},
      {"agent policy starts disabled", nullptr, "", true, "site", {"agent", "site"},
       "默认通知策略"},
      {"agent flag ignores group", nullptr, "g1", true, "site", {"agent", "site"},
       "默认通知策略"},
      {"enabled agent policy", [](ServiceTest& t) { t.SetEnabled("agent", true); }, "", true,
       "agent", {"agent"}, "Agent 连通性通知策略"},
      {"group policy", [](ServiceTest& t) { t.Group("g1"); }, "g1", false, "group", {"group"},
       "policy g1"},
      {"other group's policy", [](ServiceTest& t) { t.Group("g2"); }, "g1", false, "site",
       {"group", "site"}, "默认通知策略"},
      {"disabled group policy falls through", [](ServiceTest& t) { t.Group("g1", false); }, "g1",
       false, "site", {"group", "site"}, "默认通知策略"},
      {"default disabled", [](ServiceTest& t) { t.SetEnabled("site", false); }, "", false, "none",
       {"site"}, ""},
      {"everything disabled for agents", [](ServiceTest& t) { t.SetEnabled("site", false); }, "",
       true, "none", {"agent", "site"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from freshly ensured built-ins, so edits from one case do not carry over.
    Exec("DELETE FROM notification_policies");
    ASSERT_FALSE(svc_->EnsureBuiltins(ctx_, "s1"));
    if (c.setup) c.setup(*this);
    auto eff = svc_->Resolve(ctx_, "s1", c.group, c.agent);
    ASSERT_TRUE(eff) << eff.error().text();
    EXPECT_EQ(eff->Source, c.source);
    EXPECT_EQ(eff->Chain, c.chain);
    if (*c.policy == '\0') {
      EXPECT_FALSE(eff->Policy.has_value());
    } else {
      ASSERT_TRUE(eff->Policy.has_value());
      EXPECT_EQ(eff->Policy->Name, c.policy);
    }
  }
}

TEST_F(ServiceTest, GroupPolicyReplacesSiteSettingsWhole) {
  Policy def = Scope("site");
  def.ChannelIDs = {"ch_site"};
  ASSERT_TRUE(svc_->Update(ctx_, def.ID, def));
  Group("g1");
  // t1 is in g1, so its group policy wins. Its channels and severity replace the default's
  // entirely rather than being merged with them.
  auto eff = svc_->ResolveForTarget(ctx_, "t1");
  ASSERT_TRUE(eff) << eff.error().text();
  EXPECT_EQ(eff->Source, "group");
  ASSERT_TRUE(eff->Policy);
  EXPECT_EQ(eff->Policy->ChannelIDs, std::vector<std::string>{"ch_g"});
  EXPECT_EQ(eff->Policy->MinSeverity, "error");

  auto missing = svc_->ResolveForTarget(ctx_, "nope");
  EXPECT_TRUE(errors::Is(missing.error(), store::ErrNoRows())) << missing.error().text();
}

TEST_F(ServiceTest, CreateRefusals) {
  struct Case {
    const char* kind;
    const char* scope_id;
    const char* name;
    const char* want;
  };
  // Refusals before and during validation all match ErrInvalidPolicy. The built-in check trims the
  // kind first, and a group must belong to the same site.
  const Case cases[] = {
      {"  site ", "", "x", "the site policy already exists; edit it instead"},
      {"agent", "", "x", "the agent policy already exists; edit it instead"},
      {"group", "   ", "x", "a group policy needs a scope id"},
      {"Group", "g1", "x", "invalid scope kind \"Group\""},
      {"group", "g1", "  ", "policy name is required"},
      {"group", "g9", "x", "monitor group not found"},
      {"group", "x1", "x", "monitor group not found"},  // a group of another site
  };
  for (const Case& c : cases) {
    Policy p;
    p.ScopeKind = c.kind;
    p.ScopeID = c.scope_id;
    p.Name = c.name;
    auto r = svc_->Create(ctx_, "s1", p);
    EXPECT_EQ(r.error().text(), c.want) << c.kind;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidPolicy())) << c.kind;
  }
  // No refused create leaves a row behind; only the two built-ins remain.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM notification_policies"), "2");
}

TEST_F(ServiceTest, CreateStoresWhatItReturns) {
  Policy p;
  // The id, site and default flag set by the caller are all replaced by Create.
  p.ID = "np_mine";
  p.SiteID = "s2";
  p.IsDefault = true;
  p.Name = "  Lab  ";
  p.ScopeKind = " group ";
  p.ScopeID = " g2 ";  // stored trimmed, so that it matches its group
  p.Enabled = true;
  // Delays at both ends of the 0 to 86400 range are accepted.
  p.WarnDelaySec = 0;
  p.CriticalDelaySec = 86400;
  auto r = svc_->Create(ctx_, "s1", p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->ID, "np_mine");
  EXPECT_EQ(r->SiteID, "s1");
  EXPECT_FALSE(r->IsDefault);
  EXPECT_EQ(r->Name, "Lab");
  EXPECT_EQ(r->ScopeKind, "group");
  EXPECT_EQ(r->ScopeID, "g2");
  // The empty severity was filled in as warn during validation.
  EXPECT_EQ(r->MinSeverity, "warn");
  EXPECT_EQ(r->CriticalDelaySec, 86400);
  EXPECT_EQ(r->CreatedAt, kNow);
  // An empty channel list is stored as the text [].
  EXPECT_EQ(Text("SELECT channel_ids FROM notification_policies WHERE id = '" + r->ID + "'"),
            "[]");
  auto got = svc_->Get(ctx_, r->ID);
  ASSERT_TRUE(got);
  // Get reads back a row equal to what Create returned.
  EXPECT_EQ(*got, *r);

  // A second policy for the same group is the store's unique-index failure, not a validation one.
  auto dup = svc_->Create(ctx_, "s1", p);
  ASSERT_FALSE(dup);
  EXPECT_FALSE(errors::Is(dup.error(), ErrInvalidPolicy())) << dup.error().text();
}

TEST_F(ServiceTest, UpdateKeepsScopeAndDefault) {
  Policy def = Scope("site");
  // The request tries to move the default to another site and scope and to drop its default flag;
  // only the settings fields take effect.
  Policy req = def;
  req.ScopeKind = "group";
  req.ScopeID = "g1";
  req.SiteID = "s2";
  req.IsDefault = false;
  req.Enabled = false;
  req.WarnDelaySec = 10;
  req.ChannelIDs = {"c1", "c2"};
  auto r = svc_->Update(ctx_, def.ID, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ScopeKind, "site");
  EXPECT_EQ(r->ScopeID, "");
  EXPECT_EQ(r->SiteID, "s1");
  EXPECT_TRUE(r->IsDefault);
  EXPECT_FALSE(r->Enabled);
  EXPECT_EQ(r->WarnDelaySec, 10);
  EXPECT_EQ(r->ChannelIDs, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(r->CreatedAt, def.CreatedAt);

  req.WarnDelaySec = 86401;
  EXPECT_EQ(svc_->Update(ctx_, def.ID, req).error().text(), "warn delay out of range (0-86400s)");
  // Updating an unknown id fails with ErrNotFound from its first Get.
  EXPECT_TRUE(errors::Is(svc_->Update(ctx_, "np_none", req).error(), ErrNotFound()));
  EXPECT_TRUE(errors::Is(svc_->Get(ctx_, "np_none").error(), ErrNotFound()));
}

TEST_F(ServiceTest, Delete) {
  Policy g = Group("g1");
  // Deleting a missing policy is not an error.
  EXPECT_FALSE(svc_->Delete(ctx_, "np_none"));
  EXPECT_TRUE(errors::Is(svc_->Delete(ctx_, Scope("site").ID), ErrUndeletable()));
  EXPECT_TRUE(errors::Is(svc_->Delete(ctx_, Scope("agent").ID), ErrUndeletable()));
  EXPECT_EQ(svc_->Delete(ctx_, Scope("agent").ID).text(),
            "this notification policy cannot be deleted");
  EXPECT_FALSE(svc_->Delete(ctx_, g.ID));
  EXPECT_TRUE(errors::Is(svc_->Get(ctx_, g.ID).error(), ErrNotFound()));
  // After the g1 policy is deleted, only the built-ins remain.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM notification_policies"), "2");
}

TEST_F(ServiceTest, AttachChannel) {
  Policy g = Group("g1");
  // Attaching ch_1 a second time leaves a single copy, and the group policy's channels stay
  // untouched.
  ASSERT_FALSE(svc_->AttachChannelToBuiltins(ctx_, "s1", "ch_1"));
  ASSERT_FALSE(svc_->AttachChannelToBuiltins(ctx_, "s1", "ch_2"));
  ASSERT_FALSE(svc_->AttachChannelToBuiltins(ctx_, "s1", "ch_1"));
  const std::vector<std::string> want{"ch_1", "ch_2"};
  EXPECT_EQ(Scope("site").ChannelIDs, want);
  EXPECT_EQ(Scope("agent").ChannelIDs, want);
  EXPECT_EQ(Scope("group", "g1").ChannelIDs, g.ChannelIDs);

  // A damaged list reads as empty and is rewritten holding only the new channel.
  Exec("UPDATE notification_policies SET channel_ids = '[\"ch_1\"' WHERE scope_kind = 'agent'");
  EXPECT_TRUE(Scope("agent").ChannelIDs.empty());
  ASSERT_FALSE(svc_->AttachChannelToBuiltins(ctx_, "s1", "ch_3"));
  EXPECT_EQ(Text("SELECT channel_ids FROM notification_policies WHERE scope_kind = 'agent'"),
            "[\"ch_3\"]");
}

TEST_F(ServiceTest, AttachChannelIsAllOrNothing) {
  // Whichever built-in is updated second fails; the first one's change must not survive it.
  Exec("CREATE TRIGGER second_fails BEFORE UPDATE ON notification_policies "
       "WHEN EXISTS (SELECT 1 FROM notification_policies o WHERE o.id <> OLD.id "
       "AND o.channel_ids <> '[]') BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  // The call reports the trigger's failure, and both lists still read empty afterwards.
  EXPECT_TRUE(svc_->AttachChannelToBuiltins(ctx_, "s1", "ch_1"));
  EXPECT_TRUE(Scope("site").ChannelIDs.empty());
  EXPECT_TRUE(Scope("agent").ChannelIDs.empty());
}

TEST_F(ServiceTest, StoredRowsAreReadStrictly) {
  // The enabled value 2 and the notify_recovery value 7 are neither 0 nor 1. The row also has an
  // empty channel text and a text timestamp, which test the reading path.
  Exec("INSERT INTO notification_policies (id, site_id, name, scope_kind, scope_id, enabled, "
       "notify_recovery, channel_ids, created_at) VALUES "
       "('np_raw', 's1', 'raw', 'group', 'g2', 2, 7, '', '2026-01-02 03:04:05')");
  auto p = svc_->Get(ctx_, "np_raw");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->Enabled);
  EXPECT_FALSE(p->NotifyRecovery);
  EXPECT_TRUE(p->ChannelIDs.empty());
  // The text timestamp reads back as the given Unix instant.
  EXPECT_EQ(p->CreatedAt, Time::Unix(1'767'323'045));
  // Not exactly 1 means disabled, so resolution passes it over.
  auto eff = svc_->Resolve(ctx_, "s1", "g2", false);
  ASSERT_TRUE(eff);
  EXPECT_EQ(eff->Source, "site");
}

}  // namespace
}  // namespace quorvin::servercore::notifypolicy
