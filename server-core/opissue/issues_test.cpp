/*
 * Tests the issue helpers and the Service reads against a temporary database that SetUp seeds with
 * two sites, three agents, two monitor groups and three monitors. A bus subscriber records the
 * site of every issue.changed message in published_, so tests can check when MarkRead publishes.
 * The helpers are called directly on *db_ with no transaction, and some tests change rows with raw
 * SQL to reach states the helpers do not produce on their own. Together they cover the key format,
 * the raise/resolve/reopen cycle, selective resolution, remediation hints, list content, order and
 * limit, MarkRead's scope, and clipping of agent text.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/eventbus/events.h"
#include "server-core/opissue/fixture_test.h"
#include "server-core/opissue/issues_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/store/collect.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::opissue {
namespace {

class IssuesTest : public store::testing::DBTest {
 protected:
  // The seed data is shaped for the name fallbacks. a1 has a display name, a2 only a hostname and
  // b1 neither. m1 has a name, while m2 and n1 have only a target.
  void SetUp() override {
    DBTest::SetUp();
    // Seeding stops if the base SetUp already failed fatally.
    if (HasFatalFailure()) return;
    AddSite({.id = "s1", .name = "Home"});
    AddSite({.id = "s2", .name = "Shop"});
    AddAgent({.id = "a1", .site_id = "s1", .hostname = std::string("host-a1"), .display_name = std::string("Desk")});
    AddAgent({.id = "a2", .site_id = "s1", .hostname = std::string("host-a2")});
    AddAgent({.id = "b1", .site_id = "s2"});
    AddMonitorGroup({.id = "g1", .site_id = "s1", .name = "G1"});
    AddMonitorGroup({.id = "g2", .site_id = "s2", .name = "G2"});
    AddMonitor({.id = "m1", .site_id = "s1", .group_id = "g1", .target = std::string("1.1.1.1"),
                .name = std::string("Cloud")});
    AddMonitor({.id = "m2", .site_id = "s1", .group_id = "g1", .target = std::string("9.9.9.9")});
    AddMonitor({.id = "n1", .site_id = "s2", .group_id = "g2", .target = std::string("8.8.8.8")});
    bus_.Subscribe(eventbus::kTopicIssueChanged, [this](const eventbus::Message& m) {
      // Only IssueChanged payloads are recorded; any other payload on the topic is ignored.
      if (const auto* e = std::any_cast<eventbus::IssueChanged>(&m.Payload)) published_.push_back(e->SiteID);
    });
    // svc_ shares the fixture's database and bus, so its reads see rows the helpers wrote and its
    // publications reach the subscriber.
    svc_ = Service{.db = db_.get(), .bus = &bus_};
  }

  issueInput Input(std::string site, std::string agent, std::string monitor, std::string reason,
                   std::string detail, int64_t at) {
    issueInput in{.SiteID = site, .AgentID = agent, .MonitorID = monitor, .Reason = reason, .DetailReason = detail};
    // The key is built with the production dedupeKey, so rows written by the test match what the
    // service would key.
    in.DedupeKey = dedupeKey(agent, monitor, reason, detail);
    in.At = At(at);
    return in;
  }

  bool Raise(const issueInput& in) {
    // A failed upsert records a non-fatal failure with its text and makes Raise return false.
    Result<bool> r = upsertIssue(ctx_, *db_, in);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }

  std::string Row(std::string_view key) {
    // Packs one row's state, read flag, count, resolved time and first-seen time into a single
    // string for whole-row comparison. A key with no row yields "missing".
    return QueryText(
               "SELECT state || ' read=' || read || ' count=' || count || ' resolved=' || COALESCE(resolved_at,'null') "
               "|| ' first=' || first_seen_at FROM operational_issues WHERE dedupe_key=?",
               {key})
        .value_or("missing");
  }

  eventbus::Bus bus_;
  std::vector<std::string> published_;
  Service svc_;
};

TEST_F(IssuesTest, DedupeKeyJoinsItsPartsAndEndsEmptyForHostMonitors) {
  EXPECT_EQ(dedupeKey("a1", "m1", "target_blocked", "denied"), "a1|monitor|m1|target_blocked|denied");
  // An empty detail still ends the key with a separator.
  EXPECT_EQ(dedupeKey("a1", "m1", "permission_blocked", ""), "a1|monitor|m1|permission_blocked|");
}

TEST_F(IssuesTest, LifecycleOfOneKey) {
  issueInput in = Input("s1", "a1", "m1", kReasonPermissionBlocked, "", 0);
  in.MissingPermissions = {"probe.icmp"};
  std::string first = FormatTimestamp(At(0));

  EXPECT_TRUE(Raise(in)) << "a new issue";
  EXPECT_EQ(Row(in.DedupeKey), "active read=0 count=1 resolved=null first=" + first);

  // The row is marked read directly to show that raising an active issue again keeps read=1.
  Exec("UPDATE operational_issues SET read=1");
  in.At = At(10);
  EXPECT_FALSE(Raise(in)) << "an active issue raised again is only counted";
  EXPECT_EQ(Row(in.DedupeKey), "active read=1 count=2 resolved=null first=" + first);

  // An empty keep reason resolves every active issue of a1/m1, here the single one, so true is
  // expected.
  Result<bool> resolved = resolveMonitorIssuesExcept(ctx_, *db_, "a1", "m1", "", At(20));
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(*resolved);
  EXPECT_EQ(Row(in.DedupeKey), "resolved read=1 count=2 resolved=" + FormatTimestamp(At(20)) + " first=" + first);

  in.At = At(30);
  in.MissingPermissions = {"probe.dns"};
  // Reopening bumps count to 3 and resets read to 0. It keeps first_seen_at from time 0 and
  // replaces the missing permissions and last-seen time.
  EXPECT_TRUE(Raise(in)) << "a resolved issue raised again is reopened";
  EXPECT_EQ(Row(in.DedupeKey), "active read=0 count=3 resolved=null first=" + first);
  EXPECT_EQ(QueryText("SELECT missing_permissions || ' ' || last_seen_at FROM operational_issues"),
            "[\"probe.dns\"] " + FormatTimestamp(At(30)));
  // All raises of the same key share one row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM operational_issues"), 1);

  // Another detail word is another issue.
  EXPECT_TRUE(Raise(Input("s1", "a1", "m1", kReasonPermissionBlocked, "other", 40)));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM operational_issues"), 2);
}

TEST_F(IssuesTest, ResolvingKeepsWhatIsNamed) {
  ASSERT_TRUE(Raise(Input("s1", "a1", "m1", kReasonUnsupported, "", 0)));
  ASSERT_TRUE(Raise(Input("s1", "a1", "m1", kReasonTargetBlocked, "deny", 0)));
  ASSERT_TRUE(Raise(Input("s1", "a1", "m2", kReasonTargetBlocked, "deny", 0)));
  ASSERT_TRUE(Raise(Input("s1", "a2", "m1", kReasonTargetBlocked, "deny", 0)));

  // Of a1/m1's two issues, only the target_blocked one is resolved, because unsupported is kept.
  // The same reason on m2 and on agent a2 is untouched, since the filter is per agent and monitor.
  Result<bool> r = resolveMonitorIssuesExcept(ctx_, *db_, "a1", "m1", kReasonUnsupported, At(5));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  r = resolveMonitorIssuesExcept(ctx_, *db_, "a1", "m1", kReasonUnsupported, At(6));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "nothing left to resolve";
  EXPECT_EQ(QueryText("SELECT group_concat(dedupe_key, ' ') FROM (SELECT dedupe_key FROM operational_issues "
                      "WHERE state='active' ORDER BY dedupe_key)"),
            "a1|monitor|m1|unsupported| a1|monitor|m2|target_blocked|deny a2|monitor|m1|target_blocked|deny");

  // Candidate SQL yielding id then dedupe_key for one agent's active issues, as resolveIssuesNotIn
  // requires.
  const char* candidates = "SELECT id, dedupe_key FROM operational_issues WHERE agent_id=? AND state='active'";
  // Of a1's remaining active issues, the m1 unsupported one is resolved and m2's named key is
  // kept. The repeat below finds nothing still active to change.
  r = resolveIssuesNotIn(ctx_, *db_, candidates, {store::Arg("a1")}, {"a1|monitor|m2|target_blocked|deny"}, At(7));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  r = resolveIssuesNotIn(ctx_, *db_, candidates, {store::Arg("a1")}, {"a1|monitor|m2|target_blocked|deny"}, At(8));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(QueryText("SELECT group_concat(dedupe_key, ' ') FROM (SELECT dedupe_key FROM operational_issues "
                      "WHERE state='active' ORDER BY dedupe_key)"),
            "a1|monitor|m2|target_blocked|deny a2|monitor|m1|target_blocked|deny");
}

TEST(RemediateTest, Cases) {
  struct Case {
    std::string reason;
    std::vector<std::string> missing, granted;
    Remediation want;
  };
  // Each case checks one branch of Remediate. The expected permission strings list the closure of
  // granted plus missing in the order the permission library returns. The matched selector
  // "cidr:10/8" is passed to every case but echoed only for target_blocked.
  const std::vector<Case> cases = {
      {kReasonPermissionBlocked, {"network.wifi.ssid.read"}, {"probe.icmp"},
       {.Reason = kReasonPermissionBlocked,
        .PermissionsEnv = "QUORVIN_AGENT_PERMISSIONS=probe.icmp,network.interface.status.read,"
                          "network.wifi.status.read,network.wifi.ssid.read"}},
      // Nothing missing still names the closed granted set.
      {kReasonPermissionBlocked, {}, {"network.wifi.ssid.read"},
       {.Reason = kReasonPermissionBlocked,
        .PermissionsEnv = "QUORVIN_AGENT_PERMISSIONS=network.interface.status.read,network.wifi.status.read,"
                          "network.wifi.ssid.read"}},
      {kReasonTargetBlocked, {"probe.icmp"}, {}, {.Reason = kReasonTargetBlocked, .MatchedSelector = "cidr:10/8"}},
      {kReasonUnsupported, {"probe.icmp"}, {}, {.Reason = kReasonUnsupported}},
      {"something_else", {}, {}, {.Reason = "something_else"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Remediate(c.reason, c.missing, c.granted, "cidr:10/8"), c.want) << c.reason;
  }
}

TEST_F(IssuesTest, ListsCarryNamesPermissionsAndRemediation) {
  // a1 is given probe.icmp as granted so that its remediation closure includes it alongside the
  // missing id.
  Exec("UPDATE agents SET perm_granted='[\"probe.icmp\"]' WHERE id='a1'");
  issueInput blocked = Input("s1", "a1", "m1", kReasonPermissionBlocked, "", 0);
  blocked.MissingPermissions = {"network.wifi.ssid.read"};
  ASSERT_TRUE(Raise(blocked));
  ASSERT_TRUE(Raise(Input("s1", "a2", "m2", kReasonUnsupported, "no_raw_socket", 10)));
  ASSERT_TRUE(Raise(Input("s2", "b1", "n1", kReasonUnsupported, "", 20)));

  // s2's issue is filtered out by site. Both s1 issues are active, so the one last seen at 10
  // sorts before the one at 0.
  Result<std::vector<Issue>> list = svc_.ListForConsole(ctx_, "s1");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const Issue& newest = (*list)[0];
  EXPECT_EQ(newest.AgentName, "host-a2") << "hostname when there is no display name";
  EXPECT_EQ(newest.MonitorName, "9.9.9.9") << "target when there is no name";
  Result<std::string> js = base::json::Marshal(newest);
  ASSERT_TRUE(js);
  std::string at = base::json::Marshal(At(10)).value();
  // Checks the whole JSON of one issue. Empty missing permissions serialize as [], resolved_at as
  // null, and a remediation for unsupported carries only its reason.
  EXPECT_EQ(*js, fmt::format(R"({{"id":"{}","site_id":"s1","agent_id":"a2","agent_name":"host-a2",)"
                             R"("category":"monitor","ref_id":"m2","monitor_name":"9.9.9.9","reason":"unsupported",)"
                             R"("detail_reason":"no_raw_socket","missing_permissions":[],"matched_selector":"",)"
                             R"("policy_hash":"","state":"active","read":false,"count":1,)"
                             R"("first_seen_at":{},"last_seen_at":{},"resolved_at":null,)"
                             R"("remediation":{{"reason":"unsupported"}}}})",
                             newest.ID, at, at));
  const Issue& first = (*list)[1];
  EXPECT_EQ(first.AgentName, "Desk");
  EXPECT_EQ(first.MonitorName, "Cloud");
  EXPECT_EQ(first.MissingPermissions, std::vector<std::string>{"network.wifi.ssid.read"});
  EXPECT_EQ(first.Remediation.PermissionsEnv,
            "QUORVIN_AGENT_PERMISSIONS=probe.icmp,network.interface.status.read,network.wifi.status.read,"
            "network.wifi.ssid.read");

  Result<std::vector<Issue>> agent = svc_.ListForAgent(ctx_, "a1");
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->size(), 1u);
  // a1 has a single active issue, the same row the console listed second.
  EXPECT_EQ((*agent)[0].ID, first.ID);
}

TEST_F(IssuesTest, ConsoleListHoldsAtMost200WithEveryActiveFirst) {
  // 150 resolved issues more recent than the 60 active ones, and one resolved issue of another site.
  for (int i = 0; i < 210; ++i) {
    std::string key = fmt::format("a1|monitor|m1|unsupported|d{:03}", i);
    bool resolved = i >= 60;
    Exec("INSERT INTO operational_issues (id, site_id, agent_id, ref_id, reason, dedupe_key, state, first_seen_at, "
         "last_seen_at, resolved_at) VALUES (?, 's1', 'a1', 'm1', 'unsupported', ?, ?, ?, ?, ?)",
         {fmt::format("issue_{:03}", i), key, resolved ? "resolved" : "active", At(i), At(i),
          resolved ? std::optional<Time>(At(1000 + i)) : std::nullopt});
  }
  ASSERT_TRUE(Raise(Input("s2", "b1", "n1", kReasonUnsupported, "", 5000)));

  Result<std::vector<Issue>> list = svc_.ListForConsole(ctx_, "s1");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 200u);
  // Active rows sort among themselves by last_seen_at descending, so issue_059 comes first and
  // issue_000 last.
  for (size_t i = 0; i < 60; ++i) {
    EXPECT_EQ((*list)[i].State, "active") << i;
    EXPECT_EQ((*list)[i].ID, fmt::format("issue_{:03}", 59 - i)) << "newest raise first";
  }
  EXPECT_EQ((*list)[60].ID, "issue_209") << "then the latest resolved";
  // The 200-row limit leaves 140 slots after the 60 active rows. Resolved rows run from issue_209
  // down to 209-139 = issue_070.
  EXPECT_EQ(list->back().ID, "issue_070");
}

TEST_F(IssuesTest, MarkReadTouchesOnlyTheSitesActiveUnreadIssues) {
  ASSERT_TRUE(Raise(Input("s1", "a1", "m1", kReasonUnsupported, "", 0)));
  ASSERT_TRUE(Raise(Input("s1", "a1", "m2", kReasonUnsupported, "", 0)));
  // The detail 'resolved' only labels this row so the next statements can resolve it by
  // detail_reason.
  ASSERT_TRUE(Raise(Input("s1", "a2", "m1", kReasonUnsupported, "resolved", 0)));
  ASSERT_TRUE(Raise(Input("s1", "a2", "m2", kReasonUnsupported, "", 0)));
  ASSERT_TRUE(Raise(Input("s2", "b1", "n1", kReasonUnsupported, "", 0)));
  Exec("UPDATE operational_issues SET state='resolved', resolved_at=? WHERE detail_reason='resolved'", {At(1)});
  // a2/m2 is made already read, leaving a1/m1 and a1/m2 as s1's two active unread issues.
  Exec("UPDATE operational_issues SET read=1 WHERE agent_id='a2' AND ref_id='m2'");
  auto idOf = [&](const char* agent, const char* monitor) {
    return QueryText("SELECT id FROM operational_issues WHERE agent_id=? AND ref_id=?", {agent, monitor}).value_or("");
  };

  // Another site's, a resolved and an already read issue: nothing changes, nothing is published.
  ASSERT_FALSE(svc_.MarkRead(ctx_, "s1", {idOf("b1", "n1"), idOf("a2", "m1"), idOf("a2", "m2"), "issue_nope"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM operational_issues WHERE read=1"), 1);
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(svc_.UnreadCount(ctx_, "s1").value(), 2);

  // The duplicated ID is collapsed, so one row changes and exactly one s1 message is published.
  ASSERT_FALSE(svc_.MarkRead(ctx_, "s1", {idOf("a1", "m1"), idOf("a1", "m1")}));
  EXPECT_EQ(svc_.UnreadCount(ctx_, "s1").value(), 1);
  EXPECT_EQ(published_, std::vector<std::string>{"s1"});

  // An empty list marks the remaining active unread issue of s1. The resolved row keeps read=0,
  // and s2's issue is untouched.
  ASSERT_FALSE(svc_.MarkRead(ctx_, "s1", {}));
  EXPECT_EQ(svc_.UnreadCount(ctx_, "s1").value(), 0);
  EXPECT_EQ(svc_.UnreadCount(ctx_, "s2").value(), 1) << "another site is left alone";
  EXPECT_EQ(QueryInt("SELECT read FROM operational_issues WHERE detail_reason='resolved'"), 0);
  EXPECT_EQ(published_, (std::vector<std::string>{"s1", "s1"}));
}

// An agent's own words are cut before they are stored or keyed.
TEST_F(IssuesTest, AgentTextsAreCutToTheirLimits) {
  std::string huge(100'000, 'x');
  std::string key = dedupeKey("a1", "m1", kReasonTargetBlocked, huge);
  EXPECT_EQ(key, "a1|monitor|m1|target_blocked|" + std::string(kMaxDetailLen, 'x'));
  // "\xC3\xA9" is one two-byte character, so a 3-byte cut would split it; clip backs off to 2
  // bytes.
  EXPECT_EQ(clip("ab\xC3\xA9", 3), "ab") << "never inside a character";

  issueInput in = Input("s1", "a1", "m1", kReasonTargetBlocked, huge, 0);
  in.MatchedSelector = huge;
  in.PolicyHash = huge;
  in.MissingPermissions = std::vector<std::string>(1000, huge);
  ASSERT_TRUE(Raise(in));
  EXPECT_EQ(QueryInt("SELECT length(detail_reason) FROM operational_issues"), int64_t(kMaxDetailLen));
  EXPECT_EQ(QueryInt("SELECT length(matched_selector) FROM operational_issues"), int64_t(kMaxSelectorLen));
  EXPECT_EQ(QueryInt("SELECT length(policy_hash) FROM operational_issues"), int64_t(kMaxPolicyHashLen));
  // 1000 permission entries are cut to kMaxPermissions, each clipped to kMaxPermissionIDLen.
  EXPECT_EQ(QueryInt("SELECT json_array_length(missing_permissions) FROM operational_issues"),
            int64_t(kMaxPermissions));
  // The bound allows each clipped ID plus two quotes and a comma, plus the array brackets:
  // 64*(64+3)+2 = 4290 bytes.
  EXPECT_LE(QueryInt("SELECT length(missing_permissions) FROM operational_issues"),
            int64_t(kMaxPermissions * (kMaxPermissionIDLen + 3) + 2));
}

}  // namespace
}  // namespace quorvin::servercore::opissue
