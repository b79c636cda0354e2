/*
 * Exercises Migrate through Open on a file in a temporary directory. The tests cover file-name
 * rules, numeric ordering, all-or-nothing application of each file, skipping of recorded versions,
 * and whether the built-in list matches the migrations directory on disk. The fixture's helpers
 * list user tables and recorded versions in rowid order, so a test can see what ran and in which
 * order. Tests reopen the same path, often with no files, to inspect exactly what an earlier Open
 * left behind.
 */
#include "server-core/store/migrate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::store {
namespace {

namespace fs = std::filesystem;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.path().empty()); }

  Result<std::unique_ptr<DB>> OpenWith(std::vector<MigrationFile> files) {
    // The given files serve as the whole migration directory; the other options keep their
    // defaults.
    return Open(path_, OpenOptions{std::move(files), {}});
  }

  // Table names of the file, in creation order, without SQLite's own.
  std::vector<std::string> Tables(DB& db) {
    std::vector<std::string> out;
    // The sqlite_master rowid follows creation order. Internal sqlite_ tables and the bookkeeping
    // table are excluded so that only migration effects show.
    Result<Rows> rows = db.Query(Context(),
                                 "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                 "name NOT LIKE 'sqlite_%' AND name <> 'schema_migrations' ORDER BY rowid");
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      std::string n;
      EXPECT_FALSE(rows->Scan(n));
      out.push_back(n);
    }
    EXPECT_FALSE(rows->Err());
    return out;
  }

  std::vector<int64_t> Versions(DB& db) {
    std::vector<int64_t> out;
    // Rowid order is application order, since each version's row is inserted as that file is
    // applied.
    Result<Rows> rows = db.Query(Context(), "SELECT version FROM schema_migrations ORDER BY rowid");
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      int64_t v = 0;
      EXPECT_FALSE(rows->Scan(v));
      out.push_back(v);
    }
    return out;
  }

  testing::TempDir root_{"migrate"};
  std::string path_ = root_.Path("quorvin.db");
};

TEST_F(MigrateTest, FileNameRules) {
  // 10 must follow 9 although "10_" sorts before "9_" as text: it alters 9's table.
  Result<std::unique_ptr<DB>> db = OpenWith({
      {"10_more.sql", "ALTER TABLE a ADD COLUMN y INTEGER;"},
      {"README.md", "not sql at all"},
      {"0009_first.sql", "CREATE TABLE a(x INTEGER);"},
      {"0011_dir.sql", "", /*is_dir=*/true},
      {"sql", "CREATE TABLE never(x);"},
      {"0012_notes.sql.bak", "CREATE TABLE never(x);"},
  });
  ASSERT_TRUE(db) << db.error().text();
  // Only the two numbered .sql files count. README.md, the directory entry, the bare "sql" and the
  // ".sql.bak" name are all skipped, so the table "never" is never created.
  EXPECT_EQ(Versions(**db), (std::vector<int64_t>{9, 10}));
  EXPECT_EQ(Tables(**db), (std::vector<std::string>{"a"}));
  // Succeeds only if column y from version 10 exists on a, which proves the ALTER ran after the
  // CREATE.
  ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO a(x, y) VALUES(1, 2)"));
}

// Every version is parsed before anything is applied, so a bad name anywhere keeps even
// 0001_ok.sql from running. The twenty-nines case exceeds 2^64 and reports out of range rather
// than invalid syntax.
TEST_F(MigrateTest, BadVersionStopsOpenBeforeAnythingIsApplied) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"init.sql", "bad migration filename \"init.sql\": strconv.Atoi: parsing \"init.sql\": invalid syntax"},
      {"v2_x.sql", "bad migration filename \"v2_x.sql\": strconv.Atoi: parsing \"v2\": invalid syntax"},
      {"_x.sql", "bad migration filename \"_x.sql\": strconv.Atoi: parsing \"\": invalid syntax"},
      {"99999999999999999999_x.sql",
       "bad migration filename \"99999999999999999999_x.sql\": strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh database file.
    fs::remove(path_);
    Result<std::unique_ptr<DB>> db =
        OpenWith({{"0001_ok.sql", "CREATE TABLE ok(x);"}, {c.name, "CREATE TABLE bad(x);"}});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), c.want);

    Result<std::unique_ptr<DB>> look = OpenWith({});
    ASSERT_TRUE(look);
    // No tables at all, so 0001_ok.sql was never applied.
    EXPECT_TRUE(Tables(**look).empty());
  }
}

// 0002 creates half and inserts into kept before its syntax error. Its transaction rollback
// removes both changes, while 0001's earlier commit stays.
TEST_F(MigrateTest, FailingMigrationLeavesNoTableAndNoRow) {
  Result<std::unique_ptr<DB>> db = OpenWith({
      {"0001_good.sql", "CREATE TABLE kept(x);"},
      {"0002_half.sql", "CREATE TABLE half(x); INSERT INTO kept VALUES(1); CREATE TABLE broken(;"},
  });
  ASSERT_FALSE(db);
  // rfind with position 0 only tests whether the text starts with this prefix.
  EXPECT_EQ(db.error().text().rfind("apply migration 0002_half.sql: ", 0), 0u) << db.error().text();

  Result<std::unique_ptr<DB>> look = OpenWith({});
  ASSERT_TRUE(look) << look.error().text();
  EXPECT_EQ(Tables(**look), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(Versions(**look), (std::vector<int64_t>{1}));
  // Starts at -1 so a Scan that writes nothing cannot pass as zero rows.
  int64_t n = -1;
  ASSERT_FALSE((*look)->QueryRow(Context(), "SELECT COUNT(*) FROM kept").Scan(n));
  EXPECT_EQ(n, 0);
}

TEST_F(MigrateTest, RecordedVersionIsSkippedEvenWhenItsTextChanged) {
  ASSERT_TRUE(OpenWith({{"0001_a.sql", "CREATE TABLE a(x);"}}));
  // Version 1 is already recorded, so its changed text is not run and "other" never appears; only
  // 0002 is applied.
  Result<std::unique_ptr<DB>> db =
      OpenWith({{"0001_a.sql", "CREATE TABLE other(x);"}, {"0002_b.sql", "CREATE TABLE b(x);"}});
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(Tables(**db), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Versions(**db), (std::vector<int64_t>{1, 2}));
}

TEST_F(MigrateTest, BuiltinDirectoryIsTheMigrationsDirectoryAsOnDisk) {
  std::vector<std::string> onDisk;
  for (const fs::directory_entry& e : fs::directory_iterator(QUORVIN_STORE_MIGRATIONS))
    onDisk.push_back(e.path().filename().string());
  // The built-in list is expected in sorted name order, so the on-disk names are sorted before the
  // two lists are compared index by index.
  std::sort(onDisk.begin(), onDisk.end());
  const std::vector<MigrationFile>& dir = BuiltinMigrations();
  ASSERT_EQ(dir.size(), onDisk.size());
  ASSERT_GE(dir.size(), 2u);
  EXPECT_EQ(dir[0].name, "0001_init.sql");
  for (size_t i = 0; i < dir.size(); ++i) {
    SCOPED_TRACE(onDisk[i]);
    EXPECT_EQ(dir[i].name, onDisk[i]);
    EXPECT_FALSE(dir[i].is_dir);
    // Binary mode keeps the bytes exact, so the texts are compared without newline translation.
    std::ifstream in(fs::path(QUORVIN_STORE_MIGRATIONS) / onDisk[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(dir[i].text, text.str());
  }
}

}  // namespace
}  // namespace quorvin::servercore::store
