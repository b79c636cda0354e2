/*
 * Implements the store's test kit. TempDir makes a unique directory with mkdtemp and removes it
 * recursively when destroyed. TempDB opens quorvin.db inside its own TempDir, and after each open
 * it adds the all_samples view if the recent_samples table exists. The free helpers run one
 * statement or read one value, and report any failure through gtest. DBTest's SetUp refuses to run
 * a test whose database did not open.
 */
#include "server-core/store/testing/tempdb.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace quorvin::servercore::store::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp rewrites the trailing "XXXXXX" in place, so the template ends in six X's and is passed
  // as writable data.
  std::string tmpl = (fs::path(::testing::TempDir()) / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // On failure path_ stays empty and the test is failed non-fatally; callers check path().
    ADD_FAILURE() << "make a temporary directory from " << tmpl << ": " << base::errors::ErrnoText(errno);
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const { return (fs::path(path_) / rel).string(); }

// dir_ is declared before path_, so the directory exists before path_ is built from it.
TempDB::TempDB(OpenOptions opts) : dir_("db"), opts_(std::move(opts)) {
  if (dir_.path().empty()) {
    open_error_ = base::errors::New("no temporary directory");
    return;
  }
  path_ = dir_.Path("quorvin.db");
  if (Error e = Reopen()) ADD_FAILURE() << "open the test database: " << e.text();
}

TempDB::~TempDB() { (void)Close(); }

Error TempDB::Close() {
  if (!db_) return Error();
  Error e = db_->Close();
  // The handle is dropped even when Close reports an error, so get() is null afterwards either
  // way.
  db_.reset();
  return e;
}

Error TempDB::Reopen() {
  (void)Close();
  Result<std::unique_ptr<DB>> db = Open(path_, opts_);
  open_error_ = db.error();
  if (db) db_ = std::move(*db);
  if (db_) {
    // Every raw sample as readers see it: in samples or, until moved, in recent_samples. Tests
    // that inspect raw rows read this view; the product reads both tables by key.
    base::Context ctx;
    int64_t has = 0;
    (void)db_->QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'recent_samples'").Scan(has);
    if (has > 0) {
      // IF NOT EXISTS lets a later Reopen of the same file reuse the view that an earlier open
      // created.
      Result<ExecResult> r = db_->Exec(ctx,
                                       "CREATE VIEW IF NOT EXISTS all_samples AS SELECT series_id, ts, value FROM samples "
                                       "UNION ALL SELECT series_id, ts, value FROM recent_samples");
      // A view failure is reported through open_error_ even though db_ stays open.
      if (!r) open_error_ = r.error();
    }
  }
  return open_error_;
}

::testing::AssertionResult ExecOk(Querier& q, const base::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) {
  Result<ExecResult> r = q.Exec(ctx, sql, args);
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << sql << ": " << r.error().text();
}

::testing::AssertionResult ExecOk(Querier& q, const base::Context& ctx, std::string_view sql,
                                  std::initializer_list<Arg> args) {
  return ExecOk(q, ctx, sql, std::span<const Arg>(args.begin(), args.size()));
}

int64_t QueryInt(Querier& q, const base::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  // -1 is what callers see when the query fails.
  int64_t n = -1;
  Error e = q.QueryRow(ctx, sql, args).Scan(n);
  EXPECT_FALSE(e) << sql << ": " << e.text();
  return e ? -1 : n;
}

int64_t QueryInt(Querier& q, const base::Context& ctx, std::string_view sql, std::initializer_list<Arg> args) {
  return QueryInt(q, ctx, sql, std::span<const Arg>(args.begin(), args.size()));
}

std::optional<std::string> QueryText(Querier& q, const base::Context& ctx, std::string_view sql,
                                     std::initializer_list<Arg> args) {
  std::optional<std::string> s;
  // Scanning into an optional turns a NULL cell into nullopt rather than an error.
  Error e = q.QueryRow(ctx, sql, args).Scan(s);
  EXPECT_FALSE(e) << sql << ": " << e.text();
  return e ? std::nullopt : s;
}

// Fatal here, so a derived fixture's SetUp that checks HasFatalFailure stops before touching a
// null handle.
void DBTest::SetUp() { ASSERT_TRUE(db_) << "open the test database: " << db_.open_error().text(); }

}  // namespace quorvin::servercore::store::testing
