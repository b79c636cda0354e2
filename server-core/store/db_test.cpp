#include "server-core/store/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/store/checkpoint_internal.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::store {
namespace {

namespace fs = std::filesystem;
namespace time = base::time;

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.path().empty()); }

  std::string Path(const std::string& rel) const { return root_.Path(rel); }

  static int Mode(const std::string& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
  }

  testing::TempDir root_{"store"};
  Context ctx_;
};

TEST_F(DBTest, FirstOpenCreatesOwnerOnlyFilesAndAppliesSchemaOnce) {
  // Modes must not depend on the umask the server happens to run under.
  mode_t old = ::umask(0);
  std::string path = Path("data/server/quorvin.db");
  time::Time at = time::Time::Date(2026, 3, 4, 5, 6, 7, 890000000);
  Result<std::unique_ptr<DB>> db = Open(path, OpenOptions{std::nullopt, [&] { return at; }});
  ::umask(old);
  ASSERT_TRUE(db) << db.error().text();

  EXPECT_EQ(Mode(Path("data")), 0700);
  EXPECT_EQ(Mode(Path("data/server")), 0700);
  EXPECT_EQ(Mode(path), 0600);
  ASSERT_FALSE((*db)->Exec(ctx_, "INSERT INTO sites(id, name) VALUES('site_default', 'Default')").error());
  EXPECT_EQ(Mode(path + "-wal"), 0600);
  EXPECT_EQ(Mode(path + "-shm"), 0600);

  EXPECT_EQ(testing::QueryInt(**db, ctx_,
                              "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
            52 + 2 + 2 + 1);  // the first schema, the two round totals, recent samples and their mark,
                              // and schema_migrations
  Result<Rows> rows = (*db)->Query(ctx_, "SELECT version, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(rows);
  std::string applied_text;
  for (int64_t want : {1, 2, 3, 4, 5, 6, 7}) {
    ASSERT_TRUE(rows->Next());
    int64_t version = 0;
    ASSERT_FALSE(rows->Scan(version, applied_text));
    EXPECT_EQ(version, want);
    EXPECT_EQ(applied_text, "2026-03-04 05:06:07.89 +0000 UTC");
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  rows->Close();
  ASSERT_FALSE((*db)->Close());

  Result<std::unique_ptr<DB>> again =
      Open(path, OpenOptions{std::nullopt, [] { return time::Time::Date(2030, 1, 1, 0, 0, 0, 0); }});
  ASSERT_TRUE(again) << again.error().text();
  std::string still;
  ASSERT_FALSE((*again)->QueryRow(ctx_, "SELECT applied_at FROM schema_migrations").Scan(still));
  EXPECT_EQ(still, applied_text);
  EXPECT_EQ(testing::QueryInt(**again, ctx_, "SELECT COUNT(*) FROM schema_migrations"), 7);
  EXPECT_EQ(testing::QueryInt(**again, ctx_, "SELECT COUNT(*) FROM sites"), 1);
}

TEST_F(DBTest, PragmasReadBackOnWriterAndReaders) {
  Result<std::unique_ptr<DB>> db = Open(Path("quorvin.db"));
  ASSERT_TRUE(db) << db.error().text();
  struct Case {
    const char* pragma;
    std::string writer, reader;
  } cases[] = {
      {"busy_timeout", "5000", "5000"},       {"auto_vacuum", "2", "2"},
      {"cache_size", "-65536", "-65536"},     {"foreign_keys", "1", "1"},
      {"journal_mode", "wal", "wal"},         {"mmap_size", "268435456", "268435456"},
      {"query_only", "0", "1"},               {"synchronous", "1", "1"},
      {"temp_store", "2", "2"},
      // The writer's log is checkpointed at the same length by the store's own thread, so its
      // connection runs none itself (LogIsCheckpointedOffTheWriter).
      {"wal_autocheckpoint", "0", "8192"},
  };
  for (const Case& c : cases) {
    std::string sql = std::string("PRAGMA ") + c.pragma;
    std::string w, r;
    ASSERT_FALSE((*db)->Writer().QueryRow(ctx_, sql).Scan(w)) << sql;
    ASSERT_FALSE((*db)->Read().QueryRow(ctx_, sql).Scan(r)) << sql;
    EXPECT_EQ(w, c.writer) << sql;
    EXPECT_EQ(r, c.reader) << sql;
  }
}

TEST_F(DBTest, ReadersRefuseWritesAndSeeOnlyCommittedState) {
  Result<std::unique_ptr<DB>> db = Open(Path("quorvin.db"));
  ASSERT_TRUE(db) << db.error().text();
  DB& d = **db;
  EXPECT_NE(&d.Read(), &d.Writer());
  EXPECT_TRUE(d.Read().query_only());

  Result<ExecResult> w = d.Read().Exec(ctx_, "INSERT INTO sites(id, name) VALUES('s', 'S')");
  ASSERT_FALSE(w);
  EXPECT_EQ(ErrorCode(w.error()) & 0xff, SQLITE_READONLY) << w.error().text();

  Result<Tx> tx = d.Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO sites(id, name) VALUES('s', 'S')"));
  EXPECT_EQ(testing::QueryInt(*tx, ctx_, "SELECT COUNT(*) FROM sites"), 1);
  EXPECT_EQ(testing::QueryInt(d.Read(), ctx_, "SELECT COUNT(*) FROM sites"), 0);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(testing::QueryInt(d.Read(), ctx_, "SELECT COUNT(*) FROM sites"), 1);
}

TEST_F(DBTest, NewReaderDoesNotWaitForAnOpenWriteTransaction) {
  Result<std::unique_ptr<DB>> db = Open(Path("quorvin.db"));
  ASSERT_TRUE(db) << db.error().text();
  DB& d = **db;
  Result<Tx> wtx = d.Begin(ctx_);
  ASSERT_TRUE(wtx);
  ASSERT_TRUE(wtx->Exec(ctx_, "INSERT INTO sites(id, name) VALUES('s', 'S')"));

  // Every reader opened so far is held, so each read below opens a connection of its own; none
  // may need the lock the open write transaction holds (it would fail busy after 5 s). Each is
  // begun by a thread of its own: one thread never holds two connections of a pool.
  std::vector<Tx> held;
  std::mutex mu;
  std::latch begun(kReaderConnections - 1);
  std::vector<std::thread> holders;
  for (int i = 0; i < kReaderConnections - 1; ++i) {
    holders.emplace_back([&, i] {
      Result<Tx> rtx = d.Read().Begin(ctx_);
      EXPECT_TRUE(rtx) << i << ": " << rtx.error().text();
      if (rtx) {
        EXPECT_EQ(testing::QueryInt(*rtx, ctx_, "SELECT COUNT(*) FROM sites"), 0) << i;
        std::lock_guard lk(mu);
        held.push_back(std::move(*rtx));
      }
      begun.arrive_and_wait();  // live threads have distinct ids
    });
  }
  for (std::thread& t : holders) t.join();
  ASSERT_EQ(held.size(), static_cast<size_t>(kReaderConnections - 1));
  EXPECT_EQ(testing::QueryInt(d.Read(), ctx_, "SELECT COUNT(*) FROM sites"), 0);
  ASSERT_FALSE(wtx->Commit());
  EXPECT_EQ(testing::QueryInt(d.Read(), ctx_, "SELECT COUNT(*) FROM sites"), 1);
}

TEST_F(DBTest, ReadTransactionKeepsOneSnapshot) {
  Result<std::unique_ptr<DB>> db = Open(Path("quorvin.db"));
  ASSERT_TRUE(db) << db.error().text();
  Result<Tx> rtx = (*db)->Read().Begin(ctx_);
  ASSERT_TRUE(rtx);
  EXPECT_EQ(testing::QueryInt(*rtx, ctx_, "SELECT COUNT(*) FROM sites"), 0);
  ASSERT_TRUE((*db)->Exec(ctx_, "INSERT INTO sites(id, name) VALUES('s', 'S')"));
  EXPECT_EQ(testing::QueryInt(*rtx, ctx_, "SELECT COUNT(*) FROM sites"), 0);
  ASSERT_FALSE(rtx->Commit());
  EXPECT_EQ(testing::QueryInt((*db)->Read(), ctx_, "SELECT COUNT(*) FROM sites"), 1);
}

TEST_F(DBTest, OpenFailuresAreWrappedAndCloseIsIdempotent) {
  // A directory where the file should be cannot be opened as a database.
  fs::create_directories(Path("taken.db"));
  Result<std::unique_ptr<DB>> bad = Open(Path("taken.db"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("ping sqlite: ", 0), 0u) << bad.error().text();

  Result<std::unique_ptr<DB>> db = Open(Path("quorvin.db"));
  ASSERT_TRUE(db);
  EXPECT_FALSE((*db)->Close());
  EXPECT_FALSE((*db)->Close());
  Result<ExecResult> after = (*db)->Exec(ctx_, "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::errors::Is(after.error(), ErrClosed()));
  EXPECT_TRUE(base::errors::Is((*db)->Read().QueryRow(ctx_, "SELECT 1").Err(), ErrClosed()));
}

// The writer's commits leave checkpoints to the store's own thread: a commit that copied the
// log back into the file would hold up every writer behind it.
TEST_F(DBTest, LogIsCheckpointedOffTheWriter) {
  std::string path = Path("ckpt/quorvin.db");
  Result<std::unique_ptr<DB>> opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  DB& db = **opened;
  ASSERT_FALSE(db.Exec(ctx_, "CREATE TABLE bulk(b BLOB)").error());
  auto fill = [&] {
    // About 10,000 pages of log in all, in commits of about 1,000 pages.
    for (int i = 0; i < 10; ++i) {
      Result<Tx> tx = db.Begin(ctx_);
      ASSERT_TRUE(tx) << tx.error().text();
      for (int j = 0; j < 1000; ++j) ASSERT_FALSE(tx->Exec(ctx_, "INSERT INTO bulk(b) VALUES(randomblob(3500))").error());
      ASSERT_FALSE(tx->Commit());
    }
  };

  // With the checkpoint thread stopped nothing copies the log back: the commits did not.
  uintmax_t before = fs::file_size(path);
  db.checkpointerForTest().Stop();
  fill();
  EXPECT_EQ(fs::file_size(path), before);
  EXPECT_EQ(db.checkpointerForTest().checkpointsForTest(), 0u);
  ASSERT_FALSE(db.Close());

  // Reopened, the checkpoint thread copies the log into the file once it passes the threshold.
  opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  DB& again = **opened;
  before = fs::file_size(path);
  ASSERT_FALSE(again.Exec(ctx_, "DELETE FROM bulk").error());
  for (int i = 0; i < 10; ++i) {
    Result<Tx> tx = again.Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().text();
    for (int j = 0; j < 1000; ++j) ASSERT_FALSE(tx->Exec(ctx_, "INSERT INTO bulk(b) VALUES(randomblob(3500))").error());
    ASSERT_FALSE(tx->Commit());
  }
  Checkpointer& cp = again.checkpointerForTest();
  for (int i = 0; i < 6000 && cp.checkpointsForTest() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(cp.checkpointsForTest(), 1u);
  EXPECT_NE(cp.threadForTest(), std::this_thread::get_id());
  EXPECT_EQ(testing::QueryInt(again, ctx_, "SELECT COUNT(*) FROM bulk"), 10000);
  EXPECT_GE(fs::file_size(path), before);
}

TEST_F(DBTest, RestartLogWritesTheLogAgainFromItsBeginning) {
  Result<std::unique_ptr<DB>> opened = Open(Path("restart/quorvin.db"));
  ASSERT_TRUE(opened) << opened.error().text();
  DB& db = **opened;
  ASSERT_FALSE(db.Exec(ctx_, "CREATE TABLE bulk(b BLOB)").error());
  // A reader in the log all along: no checkpoint may start it again, and each commit adds to it.
  Result<Tx> reading = db.Read().Begin(ctx_);
  ASSERT_TRUE(reading) << reading.error().text();
  EXPECT_EQ(testing::QueryInt(*reading, ctx_, "SELECT COUNT(*) FROM bulk"), 0);
  auto commit = [&] { ASSERT_FALSE(db.Exec(ctx_, "INSERT INTO bulk(b) VALUES(randomblob(3500))").error()); };
  for (int i = 0; i < 300; ++i) commit();
  Checkpointer& cp = db.checkpointerForTest();
  EXPECT_GE(cp.LogFrames(), 300);

  struct Case {
    const char* name;
    int frames;
    bool restarted;
  };
  // Shorter than asked for; then the reader still in the log outlasts the wait.
  for (const Case& c : {Case{"short", 1 << 20, false}, Case{"reader", 100, false}}) {
    Result<bool> r = db.RestartLog(ctx_, c.frames, std::chrono::milliseconds(20));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.restarted) << c.name;
  }
  commit();
  EXPECT_GE(cp.LogFrames(), 301);

  // Once the reader is done the log is copied and the next commit writes it from the start.
  ASSERT_FALSE(reading->Commit());
  Result<bool> r = db.RestartLog(ctx_, 100, std::chrono::milliseconds(1000));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  commit();
  EXPECT_LT(cp.LogFrames(), 10);
  EXPECT_EQ(testing::QueryInt(db.Read(), ctx_, "SELECT COUNT(*) FROM bulk"), 302);
  ASSERT_FALSE(db.Close());
  Result<std::unique_ptr<DB>> again = Open(Path("restart/quorvin.db"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(testing::QueryInt(**again, ctx_, "SELECT COUNT(*) FROM bulk"), 302);
}

}  // namespace
}  // namespace quorvin::servercore::store
