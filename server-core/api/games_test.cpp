/*
 * Endpoint tests for game runs, game profiles and the collection setting, each made through the
 * API with a logged-in session. The fixture adds a second site and one agent. Runs are inserted
 * straight into game_runs, so list paging, site checks and deletes can be checked against known
 * rows. Each test ends by comparing the audit entries that were written.
 */
#include "server-core/api/endpoints_fixture_test.h"

namespace quorvin::servercore::api::testing {
namespace {

class GamesTest : public EndpointTest {
 protected:
  // site_b gives the site checks a second site, and agent_1 owns every inserted run.
  void SetUp() override {
    EndpointTest::SetUp();
    if (HasFatalFailure()) return;
    AddSite({.id = "site_b", .name = "B"});
    AddAgent({.id = "agent_1", .created_at = now_});
  }
  // Every run has proc game.exe, which shows up in the delete audit detail. last_seen_at is 60
  // seconds after the start.
  void AddRun(const std::string& id, const std::string& site, int64_t start, const std::string& title = "") {
    Exec("INSERT INTO game_runs (id, agent_id, site_id, proc, title, started_at, last_seen_at) "
         "VALUES (?, 'agent_1', ?, 'game.exe', ?, ?, ?)",
         {id, site, title, start, start + 60});
  }
  // Counts matches that may overlap, since each search restarts one character after the previous
  // hit.
  static size_t Count(const std::string& body, const std::string& needle) {
    size_t n = 0;
    for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) n++;
    return n;
  }
};

TEST_F(GamesTest, Runs) {
  // Inserts 60 runs in the default site, one second apart, plus one in site_b, so a default page
  // of 50 and a total of 60 can be told apart.
  for (int i = 0; i < 60; i++) AddRun("run_" + std::to_string(100 + i), "site_default", 1'700'000'000 + i);
  AddRun("run_b", "site_b", 1'700'000'000);
  StartLoggedIn();
  struct Case {
    std::string query;
    int status;
    size_t runs;
  };
  // No limit, limit=0 and limit=300 all return 50 runs, while limit=200 returns all 60.
  // runs=profiled finds none because no profiles exist. runs=Profiled fails because the check is
  // case-sensitive.
  const Case cases[] = {
      {"runs=Profiled", 400, 0}, {"runs=all", 200, 50},  {"runs=", 200, 50},        {"runs=other", 200, 50},
      {"runs=profiled", 200, 0}, {"since=-5", 200, 50},  {"since=abc", 200, 50},    {"limit=0", 200, 50},
      {"limit=300", 200, 50},    {"limit=200", 200, 60}, {"limit=5", 200, 5},
  };
  for (const Case& c : cases) {
    Reply r = Api("GET", "/agents/agent_1/game-runs?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(Count(r.body, "\"agent_id\":\"agent_1\""), c.runs) << c.query;
      // total counts every run matching the filter, not just the page: 60 for a non-empty page, 0
      // when profiled matches nothing.
      EXPECT_NE(r.body.find(c.runs ? "\"total\":60}" : "\"total\":0}"), std::string::npos) << c.query;
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"runs must be all, profiled or other\"}\n");
    }
  }

  // Another site's run is not found without its site, and stays.
  for (const char* path : {"/game-runs/run_b", "/game-runs/run_b/buckets", "/game-runs/run_b/gaps"})
    EXPECT_EQ(Api("GET", path).body, "{\"error\":\"game run not found\"}\n") << path;
  // The delete goes through the same site check, so site_b's run is kept.
  EXPECT_EQ(Api("DELETE", "/game-runs/run_b").status, 404);
  EXPECT_EQ(Api("GET", "/game-runs/run_b?site=site_b").status, 200);
  EXPECT_EQ(Api("GET", "/game-runs/run_b/buckets?site=site_b").body, "[]\n");
  EXPECT_EQ(Api("GET", "/game-runs/run_b/gaps?site=site_b").body, "[]\n");
  // An unknown agent lists no seconds rather than answering 404.
  EXPECT_EQ(Api("GET", "/agents/nobody/host-seconds").body, "[]\n");
  EXPECT_EQ(Api("GET", "/game-runs/nope").status, 404);

  // An empty title still gets the separator.
  EXPECT_EQ(Api("DELETE", "/game-runs/run_100").status, 204);
  // The second delete finds no run and answers 404.
  EXPECT_EQ(Api("DELETE", "/game-runs/run_100").status, 404);
  // 61 rows were inserted and one was deleted, leaving 60, run_b among them.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_runs"), 60);
  EXPECT_EQ(Audits(), "game_run.delete|run_100|game.exe · ");
}

TEST_F(GamesTest, ProfilesAndCollection) {
  StartLoggedIn();
  EXPECT_EQ(Api("GET", "/sites/site_default/game-profiles").body, "{\"items\":[]}\n");
  Reply r = Api("POST", "/sites/site_default/game-profiles",
                R"({"name":"Quake","exe":["quake.exe","q2.exe"],"tier":"base","extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  const size_t at = r.body.find("gprof_");
  ASSERT_NE(at, std::string::npos);
  // The new ID is cut from the reply, from its "gprof_" prefix up to the next quote.
  const std::string id = r.body.substr(at, r.body.find('"', at) - at);
  EXPECT_EQ(Api("POST", "/sites/site_default/game-profiles", "{\"name\":\"" + std::string(70000, 'x') + "\"}").body,
            "{\"error\":\"invalid body\"}\n");
  EXPECT_EQ(Api("POST", "/sites/nope/game-profiles", R"({"name":"X","exe":["x.exe"],"tier":"base"})").status, 404);
  // An empty name with no executables is rejected by the config service and answered with 400 and
  // its reason.
  Reply bad = Api("POST", "/sites/site_default/game-profiles", R"({"name":"","exe":[]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("invalid game profile: "), std::string::npos) << bad.body;

  // The profile belongs to site_default, so addressing it under site_b answers 404.
  EXPECT_EQ(Api("PUT", "/game-profiles/" + id + "?site=site_b", R"({"name":"Q"})").body,
            "{\"error\":\"game profile not found\"}\n");
  r = Api("PUT", "/game-profiles/" + id, R"({"name":"Quake II","exe":["q2.exe"],"tier":"base"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"Quake II\""), std::string::npos);
  EXPECT_EQ(Api("DELETE", "/game-profiles/" + id + "?site=site_b").status, 404);
  EXPECT_EQ(Api("DELETE", "/game-profiles/" + id).status, 204);
  EXPECT_EQ(Api("DELETE", "/game-profiles/" + id).status, 404);

  EXPECT_EQ(Api("GET", "/sites/nope/game-collection").body, "{\"error\":\"site not found\"}\n");
  EXPECT_EQ(Api("PUT", "/sites/nope/game-collection", "{}").body, "{\"error\":\"site not found\"}\n");
  // "{}" sets record_unmatched to false, and the reply echoes it.
  EXPECT_EQ(Api("PUT", "/sites/site_default/game-collection", "{}").body, "{\"record_unmatched\":false}\n");
  EXPECT_EQ(Api("GET", "/sites/site_default/game-collection").body, "{\"record_unmatched\":false}\n");
  EXPECT_EQ(Api("PUT", "/sites/site_default/game-collection", "{").status, 400);
  // Failed calls write no entries. Only the create, the update, the delete and the one successful
  // collection update appear, in that order.
  EXPECT_EQ(Audits(), "game_profile.create|" + id + "|Quake · quake.exe, q2.exe\n" +
                          "game_profile.update|" + id + "|Quake II · q2.exe\n" +
                          "game_profile.delete|" + id + "|Quake II · q2.exe\n" +
                          "game_collection.update|site_default|record_unmatched=false");
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
