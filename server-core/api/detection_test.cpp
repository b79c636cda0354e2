#include "server-core/api/testing_fixture_test.h"
#include "server-core/baseline/service.h"
#include "server-core/config/service.h"
#include "server-core/opissue/service.h"

namespace quorvin::servercore::api::testing {
namespace {

class DetectionApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    AddMonitorGroup({.id = "g1", .name = "Default", .is_default = true, .all_agents = true});
    AddMonitor({.id = "icmp1", .group_id = "g1", .kind = "icmp", .target = "1.1.1.1"});
    AddMonitor({.id = "host1", .group_id = "g1", .kind = "host"});
    config_ = config::Service{.db = db_.get(), .reg = registry_.get(), .set = settings_.get()};
    deps_.Config = &config_;
    Start();
    token_ = Login();
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(method, "/api/v1" + path, {Cookie(token_)}, body);
  }
  int64_t Audits(const std::string& action) {
    return QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = ?", {action});
  }

  config::Service config_;
  opissue::Service opissue_;
  std::string token_;
};

TEST_F(DetectionApiTest, DetectionPatchMergesOverTheCurrentSettings) {
  Reply r = Call("GET", "/targets/icmp1/detection-settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"target_id":"icmp1","kind":"icmp","profile":"balanced","fail_rounds":3,"recover_rounds":2,)"
                    R"("icmp_loss_pct":100,"smart_enabled":true,"smart_sensitivity":"standard","revision":1})"
                    "\n");

  // {} stores the current settings (the first stored row is revision 1), then again under the
  // next revision; each is audited.
  r = Call("PATCH", "/targets/icmp1/detection-settings", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("revision":1,"updated_at":)"), std::string::npos) << r.body;
  EXPECT_EQ(QueryText("SELECT target || '|' || detail FROM audit_log WHERE action = 'detection_settings.update'"),
            "icmp1|balanced");
  r = Call("PATCH", "/targets/icmp1/detection-settings", "{}");
  EXPECT_NE(r.body.find(R"("revision":2,"updated_at":)"), std::string::npos) << r.body;
  EXPECT_EQ(Audits("detection_settings.update"), 2);

  // null is absent; a preset word brings its own counts.
  r = Call("PATCH", "/targets/icmp1/detection-settings", R"({"profile":null,"smart_sensitivity":"loose"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("profile":"balanced","fail_rounds":3)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("smart_sensitivity":"loose","revision":3)"), std::string::npos) << r.body;

  // Counts alone are the user's own: stored as custom, not replaced by the balanced preset.
  r = Call("PATCH", "/targets/icmp1/detection-settings", R"({"fail_rounds":7,"recover_rounds":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("profile":"custom","fail_rounds":7,"recover_rounds":5)"), std::string::npos) << r.body;
  r = Call("GET", "/targets/icmp1/detection-settings");
  EXPECT_NE(r.body.find(R"("profile":"custom","fail_rounds":7,"recover_rounds":5)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("updated_at":)"), std::string::npos) << r.body;
}

TEST_F(DetectionApiTest, DetectionPatchErrors) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"/targets/icmp1/detection-settings", R"({"fail_rounds":"3"})", 400, "invalid detection settings body"},
      {"/targets/icmp1/detection-settings", "[1]", 400, "invalid detection settings body"},
      {"/targets/icmp1/detection-settings", R"({"profile":"custom","fail_rounds":0})", 400,
       "fail_rounds and recover_rounds must be between 1 and 20"},
      {"/targets/nope/detection-settings", "{}", 404, "target not found"},
  };
  for (const Case& c : cases) {
    Reply r = Call("PATCH", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}\n") << c.body;
  }
  EXPECT_EQ(Call("GET", "/targets/nope/detection-settings").status, 404);
  EXPECT_EQ(Audits("detection_settings.update"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM probe_detection_settings"), 0);
}

TEST_F(DetectionApiTest, HostThresholds) {
  Reply r = Call("GET", "/targets/icmp1/host-detection");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"target icmp1 is not a host monitor\"}\n");
  r = Call("PATCH", "/targets/nope/host-detection", R"({"cpu":{"pct":90}})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"target not found\"}\n");
  r = Call("PATCH", "/targets/host1/host-detection", R"({"cpu":{"pct":"high"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid host detection body\"}\n");

  r = Call("PATCH", "/targets/host1/host-detection", R"({"cpu":{"enabled":true,"pct":91},"net":{"rx_mbps":null}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("cpu":{"enabled":true,"pct":91,)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("rx_mbps":null)"), std::string::npos) << r.body;
  EXPECT_EQ(QueryText("SELECT target || '|' || detail FROM audit_log WHERE action = 'host_detection.update'"), "host1|");
}

TEST_F(DetectionApiTest, FailingReevaluationKeepsTheThresholdsAndWritesNoAudit) {
  AddAgent({.id = "a1"});
  opissue_ = opissue::Service{.db = db_.get()};
  deps_.OpIssue = &opissue_;
  Start();
  Exec("CREATE TRIGGER status_down BEFORE INSERT ON monitor_status BEGIN SELECT RAISE(ABORT, 'status down'); END");
  Reply r = Call("PATCH", "/targets/host1/host-detection", R"({"disk":{"pct":97}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("status down"), std::string::npos) << r.body;
  EXPECT_EQ(Audits("host_detection.update"), 0);
  r = Call("GET", "/targets/host1/host-detection");
  EXPECT_NE(r.body.find(R"("disk":{"enabled":true,"pct":97})"), std::string::npos) << r.body;

  Exec("DROP TRIGGER status_down");
  r = Call("PATCH", "/targets/host1/host-detection", R"({"disk":{"pct":96}})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_status WHERE agent_id = 'a1' AND monitor_id = 'host1'"), 1);
}

TEST_F(DetectionApiTest, Baseline) {
  // Without the service; then agent_id is asked for before the target is looked up.
  EXPECT_EQ(Call("GET", "/targets/icmp1/baseline?agent_id=a1").body, "{\"error\":\"baselines unavailable\"}\n");
  baseline::Service bl(db_.get());
  deps_.Baseline = &bl;
  Start();
  Reply r = Call("GET", "/targets/nope/baseline");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"agent_id is required\"}\n");
  r = Call("GET", "/targets/nope/baseline?agent_id=a1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"target not found\"}\n");
  r = Call("GET", "/targets/icmp1/baseline?agent_id=a1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind(R"({"target_id":"icmp1","agent_id":"a1",)", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(R"("learning":true)"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
