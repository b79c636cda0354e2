/*
 * Tests the operational-issue, monitor-status and target-status endpoints through EndpointTest.
 * SetUp adds site_b and one agent per site, and counts every message on the issue-changed topic
 * into published_. AddIssue seeds a row with a distinct dedupe key, marking it active or resolved,
 * and Unread reads the active unread count straight from the database so results can be checked
 * without the API.
 */
#include "server-core/api/endpoints_fixture_test.h"
#include "server-core/eventbus/events.h"

namespace quorvin::servercore::api::testing {
namespace {

class IssuesTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    if (HasFatalFailure()) return;
    AddSite({.id = "site_b", .name = "B"});
    AddAgent({.id = "agent_1", .created_at = now_});
    AddAgent({.id = "agent_b", .site_id = "site_b", .created_at = now_});
    // Atomic counter, read in the tests through load.
    bus_.Subscribe(eventbus::kTopicIssueChanged, [this](const eventbus::Message&) { published_++; });
  }
  void AddIssue(const std::string& id, const std::string& agent, const std::string& site, bool active,
                base::time::Time last_seen) {
    Exec("INSERT INTO operational_issues (id, site_id, agent_id, reason, dedupe_key, state, first_seen_at, "
         "last_seen_at, resolved_at) VALUES (?, ?, ?, 'permission_blocked', ?, ?, ?, ?, ?)",
         {id, site, agent, "k-" + id, active ? "active" : "resolved", last_seen, last_seen,
          active ? store::Arg(nullptr) : store::Arg(last_seen)});
  }
  int64_t Unread(const std::string& site) {
    return QueryInt("SELECT COUNT(*) FROM operational_issues WHERE site_id = ? AND state = 'active' AND read = 0",
                    {site});
  }
  std::atomic<int> published_{0};
};

// 250 active issues plus one resolved one: the list stops at 200 items, yet unread_count reports
// all 250, and the resolved row falls beyond the cap.
TEST_F(IssuesTest, ListAndCounts) {
  StartLoggedIn();
  EXPECT_EQ(Api("GET", "/issues").body, "{\"items\":[],\"unread_count\":0}\n");
  AddIssue("old_resolved", "agent_1", "site_default", false, now_.Add(-base::time::Second * 60));
  for (int i = 0; i < 250; i++)
    AddIssue("i" + std::to_string(1000 + i), "agent_1", "site_default", true, now_.Add(-base::time::Hour * 24));
  AddIssue("other_site", "agent_b", "site_b", true, now_);

  Reply r = Api("GET", "/issues");
  EXPECT_EQ(r.status, 200);
  size_t items = 0;
  // Counts listed items by counting each occurrence of an object starting with "id".
  for (size_t at = r.body.find("{\"id\":"); at != std::string::npos; at = r.body.find("{\"id\":", at + 1)) items++;
  EXPECT_EQ(items, 200u);
  EXPECT_NE(r.body.find(",\"unread_count\":250}"), std::string::npos);
  EXPECT_EQ(r.body.find("old_resolved"), std::string::npos);  // beyond the 200 active ones
  EXPECT_EQ(Api("GET", "/issues/unread-count").body, "{\"unread_count\":250}\n");
  EXPECT_EQ(Api("GET", "/issues/unread-count?site=site_b").body, "{\"unread_count\":1}\n");

  // The agent's active issues, whatever the site parameter.
  Reply b = Api("GET", "/agents/agent_b/issues?site=site_default");
  EXPECT_NE(b.body.find("other_site"), std::string::npos);
  EXPECT_EQ(Api("GET", "/agents/nobody/issues").body, "[]\n");
  EXPECT_EQ(Api("GET", "/agents/nobody/monitor-status").body, "[]\n");
}

// An active issue last seen 30 days ago still comes before a resolved one from a minute ago.
TEST_F(IssuesTest, ResolvedAfterActive) {
  AddIssue("fresh_resolved", "agent_1", "site_default", false, now_.Add(-base::time::Second * 60));
  AddIssue("old_active", "agent_1", "site_default", true, now_.Add(-base::time::Hour * 24 * 30));
  StartLoggedIn();
  const std::string body = Api("GET", "/issues").body;
  ASSERT_NE(body.find("fresh_resolved"), std::string::npos);
  EXPECT_LT(body.find("old_active"), body.find("fresh_resolved"));
}

TEST_F(IssuesTest, MarkRead) {
  AddIssue("a1", "agent_1", "site_default", true, now_);
  AddIssue("a2", "agent_1", "site_default", true, now_);
  AddIssue("b1", "agent_b", "site_b", true, now_);
  StartLoggedIn();

  // Named: only issues of the request's site.
  EXPECT_EQ(Api("POST", "/issues/mark-read", R"({"ids":["a1","b1"]})").body, "{\"ok\":true}\n");
  EXPECT_EQ(Unread("site_default"), 1);
  EXPECT_EQ(Unread("site_b"), 1);
  EXPECT_EQ(published_.load(), 1);
  // An unreadable body names nothing, which marks every unread issue of the site read.
  EXPECT_EQ(Api("POST", "/issues/mark-read", "not json").status, 200);
  EXPECT_EQ(Unread("site_default"), 0);
  EXPECT_EQ(Unread("site_b"), 1);
  // Nothing left to mark: no event.
  const int before = published_.load();
  // With no body and nothing left unread on the site, the reply is still ok and no event is
  // published.
  EXPECT_EQ(Api("POST", "/issues/mark-read").body, "{\"ok\":true}\n");
  EXPECT_EQ(published_.load(), before);
  // The site parameter moves the mark-all to site_b.
  EXPECT_EQ(Api("POST", "/issues/mark-read?site=site_b").status, 200);
  EXPECT_EQ(Unread("site_b"), 0);
  // Marking issues read writes no audit record.
  EXPECT_EQ(Audits(), "");
}

TEST_F(IssuesTest, TargetStatuses) {
  StartLoggedIn();
  // An unknown site gives the 404 body from the not-found error.
  EXPECT_EQ(Api("GET", "/sites/nope/target-statuses").body, "{\"error\":\"site not found\"}\n");
  Reply r = Api("GET", "/sites/site_b/target-statuses");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"site_id\":\"site_b\""), std::string::npos) << r.body;
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
