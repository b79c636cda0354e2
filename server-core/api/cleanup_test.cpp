#include "server-core/api/endpoints_fixture_test.h"

namespace quorvin::servercore::api::testing {
namespace {

class CleanupTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    if (HasFatalFailure()) return;
    AddAgent({.id = "agent_1", .created_at = now_});
    std::vector<protocol::telemetry::Metric> ms(1);
    ms[0].TS = base::time::Now().Add(-base::time::Second * 30);
    ms[0].Kind = "host.cpu.percent";
    ms[0].Value = 5;
    base::Result<metrics::SeriesIDs> ids = metrics_->EnsureSeries(ctx_, "agent_1", "site_default", ms);
    ASSERT_TRUE(ids);
    base::Result<store::Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(metrics_->InsertSamples(ctx_, *tx, "agent_1", *ids, ms));
    ASSERT_FALSE(tx->Commit());
  }
  std::string JobID(const Reply& r) {
    const size_t at = r.body.find("\"job_id\":\"");
    if (at == std::string::npos) return "";
    const size_t start = at + 10;
    return r.body.substr(start, r.body.find('"', start) - start);
  }
};

TEST_F(CleanupTest, PreviewAndErrors) {
  StartLoggedIn();
  const std::string item = R"({"agent_id":"agent_1","kind":"host.cpu.percent","target":""})";
  struct Case {
    std::string body;
    int status;
    std::string want;  // a part of the reply
  };
  const Case cases[] = {
      {R"({"mode":"all","from_ts":100,"to_ts":0})", 400, "{\"error\":\"to_ts must be greater than from_ts\"}\n"},
      {R"({"mode":"all","from_ts":0,"to_ts":100})", 200, "\"not_cascaded\":[\"incidents\",\"alerts\",\"snapshots\",\"audit\"]"},
      {R"({"mode":"selection","items":[]})", 400, "{\"error\":\"no series selected\"}\n"},
      {R"({"items":[)" + item + "]}", 200, "\"blocked\":true,\"blocked_reason\":\"live_protected\""},
      {R"({"items":[)" + item + R"(],"allow_live":true})", 200, "\"blocked\":false"},
      {"{\"mode\":\"all\",\"x\":\"" + std::string(MiB, 'x') + "\"}", 400, "{\"error\":\"invalid body\"}\n"},
      {"[", 400, "{\"error\":\"invalid body\"}\n"},
  };
  for (const Case& c : cases) {
    Reply r = Api("POST", "/sites/site_default/cleanup/preview", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.body.substr(0, 80) << ": " << r.body;
  }
  // A live series without allow_live is refused as a job, with or without a range.
  for (const std::string& range : {std::string(""), std::string(R"(,"from_ts":1,"to_ts":2)")}) {
    Reply r = Api("POST", "/sites/site_default/cleanup/jobs", R"({"items":[)" + item + "]" + range + "}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("is protected (live_protected)"), std::string::npos) << r.body;
  }
  EXPECT_NE(Api("GET", "/sites/site_default/cleanup/series").body.find("\"agent_id\":\"agent_1\""), std::string::npos);

  // A database failure is no validation error.
  Exec("ALTER TABLE cleanup_jobs RENAME TO cleanup_jobs_away");
  Reply r = Api("POST", "/sites/site_default/cleanup/jobs", R"({"mode":"all","allow_live":true})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Api("GET", "/sites/site_default/cleanup/jobs").status, 500);
  Exec("ALTER TABLE cleanup_jobs_away RENAME TO cleanup_jobs");
  EXPECT_EQ(Audits(), "");
}

TEST_F(CleanupTest, Jobs) {
  StartLoggedIn();
  const std::string body = R"({"mode":"all","allow_live":true,"client_token":"t1"})";
  Reply first = Api("POST", "/sites/site_default/cleanup/jobs", body);
  EXPECT_EQ(first.status, 202) << first.body;
  const std::string id = JobID(first);
  ASSERT_FALSE(id.empty());
  Reply again = Api("POST", "/sites/site_default/cleanup/jobs", body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"job_id\":\"" + id + "\"}\n");

  Reply busy = Api("POST", "/sites/site_default/cleanup/jobs", R"({"mode":"all","allow_live":true,"client_token":"t2"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"cleanup job already running (job " + id + ")\",\"job_id\":\"" + id + "\"}\n");

  Reply job = Api("GET", "/cleanup/jobs/" + id);
  EXPECT_EQ(job.status, 200);
  EXPECT_NE(job.body.find("\"started_at\":null,\"finished_at\":null}"), std::string::npos) << job.body;
  EXPECT_EQ(Api("GET", "/cleanup/jobs/nope").body, "{\"error\":\"job not found\"}\n");

  // Once it is done, another mode: an unknown word is a selection.
  Exec("UPDATE cleanup_jobs SET state = 'done' WHERE id = ?", {id});
  Reply sel = Api("POST", "/sites/site_default/cleanup/jobs",
                  R"({"mode":"everything","allow_live":true,"from_ts":100,"to_ts":200,)"
                  R"("items":[{"agent_id":"agent_1","kind":"host.cpu.percent","target":""}]})");
  EXPECT_EQ(sel.status, 202) << sel.body;
  EXPECT_EQ(Audits(), "metrics.cleanup|" + id + "|all, 1 items\nmetrics.cleanup|" + JobID(sel) +
                          "|selection, 1 items, range 100-200");

  Exec("UPDATE cleanup_jobs SET state = 'done'");
  for (int i = 0; i < 11; i++) {
    Reply r = Api("POST", "/sites/site_default/cleanup/jobs", R"({"mode":"all","allow_live":true})");
    ASSERT_EQ(r.status, 202);
    Exec("UPDATE cleanup_jobs SET state = 'done'");
  }
  auto jobs = [&](const std::string& q) {
    const std::string b = Api("GET", "/sites/site_default/cleanup/jobs" + q).body;
    size_t n = 0;
    for (size_t at = b.find("\"id\":"); at != std::string::npos; at = b.find("\"id\":", at + 1)) n++;
    return n;
  };
  EXPECT_EQ(jobs(""), 10u);
  EXPECT_EQ(jobs("?limit=500"), 10u);
  EXPECT_EQ(jobs("?limit=-1"), 10u);
  EXPECT_EQ(jobs("?limit=50"), 13u);
  EXPECT_EQ(jobs("?limit=2"), 2u);
  AddSite({.id = "site_b", .name = "B"});
  EXPECT_EQ(Api("GET", "/sites/site_b/cleanup/jobs").body, "[]\n");
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
