/*
 * Drives the target, agent-group and monitor-group endpoints over HTTP through the base fixture's
 * logged-in API helper, checking status codes, exact JSON bodies, stored rows and audit entries.
 * TargetsTest subscribes to the config-changed bus topic and records each announced site ID under
 * a mutex, so the list can be read while handlers publish. Several tests break the work that runs
 * after a save, by renaming a table or adding a failing trigger. They show that the save, the
 * announcement and the audit entry still happen, and that the reply is 200 with a follow_up_failed
 * warning.
 */
#include "server-core/api/endpoints_fixture_test.h"
#include "server-core/eventbus/events.h"

namespace quorvin::servercore::api::testing {
namespace {

class TargetsTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // Skip subscribing when the base setup failed fatally, since its state may be incomplete.
    if (HasFatalFailure()) return;
    bus_.Subscribe(eventbus::kTopicConfigChanged, [this](const eventbus::Message& m) {
      // any_cast on a pointer yields null for other payload types, so such messages are ignored.
      if (auto* c = std::any_cast<eventbus::ConfigChanged>(&m.Payload)) {
        std::lock_guard lock(mu_);
        config_changed_.push_back(c->SiteID);
      }
    });
  }
  // Returns a copy taken under the lock, so callers compare against a stable snapshot.
  std::vector<std::string> ConfigChanged() {
    std::lock_guard lock(mu_);
    return config_changed_;
  }
  // Makes every scope follow-up fail at its first step, or mends it again.
  void BreakFollowUp(bool broken) {
    // Calls must alternate, starting with true: a second rename in the same direction finds no
    // table by that name.
    if (broken) {
      Exec("ALTER TABLE fault_signals RENAME TO fault_signals_away");
    } else {
      Exec("ALTER TABLE fault_signals_away RENAME TO fault_signals");
    }
  }
  // Used to see whether reconciliation added or removed a monitor's status row.
  int64_t StatusRows(const std::string& monitor) {
    return QueryInt("SELECT COUNT(*) FROM monitor_status WHERE monitor_id = ?", {monitor});
  }

  std::mutex mu_;
  std::vector<std::string> config_changed_;
};

TEST_F(TargetsTest, SetTargets) {
  StartLoggedIn();
  Reply r = Api("PUT", "/sites/site_default/targets", R"({"targets":[]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"warnings\":[]}\n");

  // A lone "{" is malformed JSON.
  EXPECT_EQ(Api("PUT", "/sites/site_default/targets", "{").body, "{\"error\":\"invalid body\"}\n");
  // The list goes in the member targets; a bare list is not the body.
  EXPECT_EQ(Api("PUT", "/sites/site_default/targets", R"([{"kind":"icmp","target":"a.example"}])").body,
            "{\"error\":\"invalid body\"}\n");
  // The label is the name when set, else the target, quoted.
  r = Api("PUT", "/sites/site_default/targets",
          R"({"targets":[{"kind":"icmp","target":"ok.example"},{"kind":"icmp","name":" Edge \"A\" ","target":"a b"}]})");
  // The whole list is rejected even though the first entry is valid. The name is trimmed before
  // quoting, so ` Edge "A" ` appears as `Edge "A"`, escaped once inside the message and again for
  // JSON.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            R"({"error":"monitor \"Edge \\\"A\\\"\": icmp monitor target must not contain spaces: \"a b\""})"
            "\n");
  r = Api("PUT", "/sites/site_default/targets", R"({"targets":[{"kind":"http","target":" ftp://x "}]})");
  EXPECT_EQ(r.body, R"({"error":"monitor \"ftp://x\": http monitor url must start with http:// or https://"})"
                    "\n");
  r = Api("PUT", "/sites/site_default/targets",
          R"({"targets":[{"id":"mon_1","kind":"icmp","target":"a.example"},{"id":"mon_1","kind":"icmp","target":"b.example"}]})");
  // A repeated id (mon_1 twice) is rejected, and no rejected request above stored any probe task.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM probe_tasks"), 0);

  r = Api("PUT", "/sites/site_default/targets",
          R"({"targets":[{"kind":"http","name":"web","target":"host:8080/path","enabled":true},{"kind":"gateway"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = Api("GET", "/sites/site_default/targets");
  EXPECT_NE(r.body.find("\"target\":\"https://host:8080/path\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"kind\":\"gateway\",\"target\":\"gateway\",\"params\":{},\"enabled\":false"),
            std::string::npos)
      << r.body;
  // Only the two successful saves are audited: the empty list and the two-target list.
  EXPECT_EQ(Audits(), "monitoring.set_targets|site_default|0 targets\nmonitoring.set_targets|site_default|2 targets");
}

TEST_F(TargetsTest, FollowUpRunsInOrderAndAFailureStillAnswers200) {
  AddAgent({.id = "agent_1", .created_at = now_});
  StartLoggedIn();
  // With agent_1 present, the enabled icmp monitor gets a predicted status row.
  Reply r = Api("PUT", "/sites/site_default/targets", R"({"targets":[{"id":"mon_a","kind":"icmp","target":"a.example","enabled":true}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Predicted: the agent has no permission for icmp.
  EXPECT_NE(r.body.find("\"monitor_id\":\"mon_a\""), std::string::npos) << r.body;
  EXPECT_EQ(StatusRows("mon_a"), 1);

  // Reconciling the disabled monitor's row fails: the prediction after it does not run, and
  // the reply is still 200 because the new targets are stored and announced.
  Exec("CREATE TRIGGER no_delete BEFORE DELETE ON monitor_status BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // mon_a is now disabled because enabled is omitted, so reconciling must delete its row, and
  // mon_b is newly enabled.
  const std::string body =
      R"({"targets":[{"id":"mon_a","kind":"icmp","target":"a.example"},{"id":"mon_b","kind":"icmp","target":"b.example","enabled":true}]})";
  // Baseline, so the check below counts only this request's announcements.
  const size_t announced = ConfigChanged().size();
  r = Api("PUT", "/sites/site_default/targets", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"status\":\"follow_up_failed\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"message\":\"saved, but updating monitor status failed: "), std::string::npos);
  EXPECT_NE(r.body.find("boom"), std::string::npos);
  EXPECT_GT(ConfigChanged().size(), announced);
  // mon_a's row survives and mon_b got no prediction, yet the stored task shows mon_a disabled.
  EXPECT_EQ(StatusRows("mon_a"), 1);
  EXPECT_EQ(StatusRows("mon_b"), 0);
  EXPECT_EQ(QueryInt("SELECT enabled FROM probe_tasks WHERE id = 'mon_a'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'monitoring.set_targets'"), 2);

  // Without the trigger, the same body runs the whole follow-up: mon_a's row goes and mon_b is
  // predicted.
  Exec("DROP TRIGGER no_delete");
  r = Api("PUT", "/sites/site_default/targets", body);
  EXPECT_EQ(r.body.find("follow_up_failed"), std::string::npos) << r.body;
  EXPECT_EQ(StatusRows("mon_a"), 0);
  EXPECT_EQ(StatusRows("mon_b"), 1);
}

TEST_F(TargetsTest, AgentGroups) {
  AddAgent({.id = "agent_1", .created_at = now_});
  StartLoggedIn();
  Reply r = Api("POST", "/sites/site_default/agent-groups", R"({"name":"  Office  "})");
  ASSERT_EQ(r.status, 200);
  // The body is {"id":"X"}\n. The prefix {"id":" is 7 characters and the suffix "}\n is 3, so X
  // runs from offset 7 for size minus 10 characters.
  const std::string id = r.body.substr(7, r.body.size() - 10);
  EXPECT_EQ(r.body, "{\"id\":\"" + id + "\"}\n");
  // A name that is blank after trimming and a 129-character name are both refused; the limit is
  // 128.
  for (const std::string& name : {std::string("  "), std::string(129, 'x')})
    EXPECT_EQ(Api("POST", "/sites/site_default/agent-groups", R"({"name":")" + name + R"("})").body,
              "{\"error\":\"group name is required (max 128)\"}\n");
  EXPECT_EQ(Api("POST", "/sites/site_default/agent-groups", "nope").body, "{\"error\":\"invalid body\"}\n");

  // A failing follow-up: the members are stored, the agents were told, the entry is written.
  BreakFollowUp(true);
  r = Api("PUT", "/agent-groups/" + id, R"({"name":"Office","agent_ids":["agent_1"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"ok\":true,\"warnings\":[{"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("follow_up_failed"), std::string::npos);
  // Creating the group announced nothing, so this single entry comes from the update.
  EXPECT_EQ(ConfigChanged(), std::vector<std::string>{"site_default"});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_group_members WHERE group_id = ?", {id}), 1);
  BreakFollowUp(false);

  // With no members and a working follow-up there are no warnings, so the body is the bare ok.
  r = Api("PUT", "/agent-groups/" + id, R"({"name":"Office 2","agent_ids":[]})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(Api("PUT", "/agent-groups/nope", R"({"name":"x"})").body, "{\"error\":\"group not found\"}\n");
  // An unknown agent id is answered with 500, not 400.
  EXPECT_EQ(Api("PUT", "/agent-groups/" + id, R"({"name":"x","agent_ids":["ghost"]})").status, 500);
  EXPECT_NE(Api("GET", "/sites/site_default/agent-groups").body.find("\"name\":\"Office 2\""), std::string::npos);
  EXPECT_EQ(Api("DELETE", "/agent-groups/" + id).status, 204);
  EXPECT_EQ(Api("DELETE", "/agent-groups/" + id).status, 404);
  EXPECT_EQ(Api("GET", "/sites/site_default/agent-groups").body, "[]\n");
  // Three announcements over the whole test.
  EXPECT_EQ(ConfigChanged().size(), 3u);
  // The not-found and 500 requests leave no audit entry, and update and delete entries are keyed
  // by the group id.
  EXPECT_EQ(Audits(),
            "agent_group.create|site_default|Office\n"
            "agent_group.update|" + id + "|Office\n"
            "agent_group.update|" + id + "|Office 2\n"
            "agent_group.delete|" + id + "|");
}

TEST_F(TargetsTest, MonitorGroups) {
  AddSite({.id = "site_b", .name = "B"});
  StartLoggedIn();
  // With all_agents set, the listed agent group ids are not linked; the count below is 0.
  Reply r = Api("POST", "/sites/site_b/monitor-groups",
                R"({"name":"B","all_agents":true,"agent_group_ids":["ag_elsewhere"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.body.substr(7, r.body.size() - 10);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM monitor_group_agent_groups"), 0);
  EXPECT_EQ(Api("POST", "/sites/nope/monitor-groups", R"({"name":"x"})").status, 404);

  const std::string update = R"({"name":"B2","merge_enabled":true})";
  // Without ?site= the site_b group is not found, and naming the wrong site fails the same way.
  EXPECT_EQ(Api("PUT", "/monitor-groups/" + id, update).body, "{\"error\":\"monitor group not found\"}\n");
  EXPECT_EQ(Api("PUT", "/monitor-groups/" + id + "?site=site_default", update).status, 404);
  EXPECT_EQ(Api("PUT", "/monitor-groups/nope?site=site_b", update).status, 404);
  // On update, an unknown agent group id is rejected with 400, unlike on creation where it was
  // dropped.
  EXPECT_EQ(Api("PUT", "/monitor-groups/" + id + "?site=site_b", R"({"name":"B2","agent_group_ids":["ag_x"]})").status,
            400);
  EXPECT_EQ(Api("PUT", "/monitor-groups/" + id + "?site=site_b", update).body, "{\"ok\":true}\n");
  EXPECT_NE(Api("GET", "/sites/site_b/monitor-groups").body.find("\"name\":\"B2\""), std::string::npos);
  // Deleting also needs the site query.
  EXPECT_EQ(Api("DELETE", "/monitor-groups/" + id).status, 404);
  EXPECT_EQ(Api("DELETE", "/monitor-groups/" + id + "?site=site_b").status, 204);

  // Fetches site_default's default group so that deleting it can be shown to be refused.
  base::Result<std::string> def = config_.EnsureDefaultGroup(ctx_, "site_default");
  ASSERT_TRUE(def);
  EXPECT_EQ(Api("DELETE", "/monitor-groups/" + *def).body,
            "{\"error\":\"the default monitor group cannot be deleted\"}\n");
  EXPECT_EQ(Audits(), "monitor_group.create|site_b|B\nmonitor_group.update|" + id + "|B2\nmonitor_group.delete|" + id + "|");
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
