// The store's test kit: a real database file in a fresh temporary directory, opened with the real
// migration (its writer and its six readers), and the statement helpers tests use to arrange and
// inspect rows. Tests derive their fixture from DBTest, or hold a TempDB themselves; both remove
// the directory when they end. For one test thread; the DB they hold is as thread-safe as ever.
// Linked by tests only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/seed.h"

namespace quorvin::servercore::store::testing {

// A new directory under the test temporary directory, removed with all it holds when destroyed.
// When it cannot be made the test fails and path() is empty.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorvin");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // rel inside the directory.
  std::string Path(std::string_view rel) const;

 private:
  std::string path_;
};

// A database file "quorvin.db" in its own TempDir, opened by store::Open with opts (by default
// the built-in migrations). When opening fails the test fails, get() is null and open_error()
// says why. Destroying it closes the handle, then removes the directory.
class TempDB {
 public:
  explicit TempDB(OpenOptions opts = {});
  ~TempDB();
  TempDB(const TempDB&) = delete;
  TempDB& operator=(const TempDB&) = delete;

  DB* get() const { return db_.get(); }
  DB& operator*() const { return *db_; }
  DB* operator->() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }
  Error open_error() const { return open_error_; }

  const std::string& dir() const { return dir_.path(); }
  const std::string& path() const { return path_; }

  // Closes the handle; get() is null until Reopen.
  Error Close();
  // As a restarted process sees it: closes the handle and opens the same file again.
  Error Reopen();

 private:
  TempDir dir_;
  OpenOptions opts_;
  std::string path_;
  std::unique_ptr<DB> db_;
  Error open_error_;
};

// Runs one statement; the failure names the statement. ASSERT_TRUE(ExecOk(...)).
::testing::AssertionResult ExecOk(Querier& q, const base::Context& ctx, std::string_view sql,
                                  std::initializer_list<Arg> args = {});
::testing::AssertionResult ExecOk(Querier& q, const base::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args);
// The one integer a query returns (a count, a flag); a failure fails the test and returns -1.
int64_t QueryInt(Querier& q, const base::Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {});
int64_t QueryInt(Querier& q, const base::Context& ctx, std::string_view sql, std::span<const Arg> args);
// The one text a query returns; nullopt for NULL. A failure fails the test and returns nullopt.
std::optional<std::string> QueryText(Querier& q, const base::Context& ctx, std::string_view sql,
                                     std::initializer_list<Arg> args = {});

// A fixture holding a TempDB as db_ (db_.get(), db_->Exec, *db_ read like a std::unique_ptr<DB>)
// and a background Context as ctx_. A fixture deriving from it that overrides SetUp calls
// DBTest::SetUp() first and returns when HasFatalFailure(). The members run on the handle, that is on the writer.
class DBTest : public ::testing::Test {
 protected:
  // opts as for TempDB: a fixture with a schema of its own passes its migrations.
  explicit DBTest(OpenOptions opts = {}) : db_(std::move(opts)) {}
  void SetUp() override;

  void Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    ASSERT_TRUE(ExecOk(*db_, ctx_, sql, args));
  }
  void Exec(std::string_view sql, std::span<const Arg> args) { ASSERT_TRUE(ExecOk(*db_, ctx_, sql, args)); }
  int64_t QueryInt(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return testing::QueryInt(*db_, ctx_, sql, args);
  }
  std::optional<std::string> QueryText(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return testing::QueryText(*db_, ctx_, sql, args);
  }

  void AddSite(const SiteRow& r) { ASSERT_TRUE(testing::AddSite(*db_, ctx_, r)); }
  void AddAgent(const AgentRow& r) { ASSERT_TRUE(testing::AddAgent(*db_, ctx_, r)); }
  void AddAgentGroup(const AgentGroupRow& r) { ASSERT_TRUE(testing::AddAgentGroup(*db_, ctx_, r)); }
  void AddMonitorGroup(const MonitorGroupRow& r) { ASSERT_TRUE(testing::AddMonitorGroup(*db_, ctx_, r)); }
  void AddMonitor(const MonitorRow& r) { ASSERT_TRUE(testing::AddMonitor(*db_, ctx_, r)); }

  base::Context ctx_;
  TempDB db_;
};

}  // namespace quorvin::servercore::store::testing
