/*
 * Tests for the audit Service, run against the temporary database and context that DBTest provides
 * as db_ and ctx_. The first test checks that entries keep their texts, including empty ones, and
 * that they carry a fixed clock's time stored as UTC, even when the context has already ended. The
 * second drops the table so the write fails, and checks that the failure reaches the process log
 * without the detail.
 */
#include "server-core/audit/audit.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::audit {
namespace {

namespace fs = std::filesystem;
using base::Result;
using base::time::Time;

class AuditTest : public store::testing::DBTest {
 protected:
  // Closes the process log after each test, so the file that FailedEntryIsLogged opens is not
  // still open in later tests.
  void TearDown() override { base::log::Close(); }
};

TEST_F(AuditTest, EntriesKeepTheirTextsAndTime) {
  // 04:05:06.7 at +08:00 is 20:05:06.7 UTC on the day before, which is the ts every expected row
  // shows, because Log stores the clock's time in UTC.
  const Time at = Time::Date(2026, 2, 3, 4, 5, 6, 700000000, 8 * 3600);
  Service svc(db_.get(), [&] { return at; });
  svc.Log(ctx_, "agent_1", "agent.enroll", "site_default", "host-a");
  svc.Log(ctx_, "admin", "settings.update", "", "");
  // A request that ended after acting still leaves its entry.
  auto [ended, cancel] = base::context::WithCancel(ctx_);
  cancel();
  svc.Log(ended, "admin", "agent.delete", "agent_1", "");

  Result<store::Rows> rows =
      db_->Query(ctx_, "SELECT ts, actor, action, target, detail FROM audit_log ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string ts;
    std::optional<std::string> actor, action, target, detail;  // NULL would show as absent
    ASSERT_FALSE(rows->Scan(ts, actor, action, target, detail));
    got.push_back(ts + "|" + actor.value_or("NULL") + "|" + action.value_or("NULL") + "|" +
                  target.value_or("NULL") + "|" + detail.value_or("NULL"));
  }
  ASSERT_FALSE(rows->Err());
  EXPECT_THAT(got, ::testing::ElementsAre(
                       "2026-02-02 20:05:06.7 +0000 UTC|agent_1|agent.enroll|site_default|host-a",
                       "2026-02-02 20:05:06.7 +0000 UTC|admin|settings.update||",
                       "2026-02-02 20:05:06.7 +0000 UTC|admin|agent.delete|agent_1|"));
}

TEST_F(AuditTest, FailedEntryIsLogged) {
  const std::string log_path = (fs::path(db_.dir()) / "server.log").string();
  ASSERT_FALSE(base::log::Open(log_path));
  // With the table gone, the INSERT in Log fails, so Log has to take its error path.
  ASSERT_FALSE(db_->Exec(ctx_, "DROP TABLE audit_log").error());

  // Log returns nothing, so the line in the log file is the only trace of the failure.
  Service(db_.get()).Log(ctx_, "admin", "settings.update", "site_default", "secret detail");
  // The log is closed before its file is read back, so the read sees the finished file.
  base::log::Close();

  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::HasSubstr(
                              R"(audit: entry "settings.update" by "admin" on "site_default" not written: )"));
  // The detail must stay out of the process log. Only the action, actor and target are printed.
  EXPECT_THAT(text.str(), ::testing::Not(::testing::HasSubstr("secret detail")));
}

}  // namespace
}  // namespace quorvin::servercore::audit
