/*
 * Tests the store's connection pools end to end through a migrated test database: argument binding
 * and the rules for reading columns, constraint error codes, transactions, savepoints and commit
 * callbacks, and how connections are handed between threads. db_ comes from the DBTest fixture and
 * gives a writer pool (Writer, one connection) and a reader pool (Read, several query-only
 * connections). Calls on db_ itself go to the writer, so a thread holding a writer transaction or
 * cursor cannot use db_ until it ends. The threaded tests check the order in which threads get
 * connections by having each thread record itself in a shared vector while it holds a connection.
 */
#include "server-core/store/pool.h"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "server-core/store/conn_internal.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::store {
namespace {

namespace fs = std::filesystem;
namespace errors = base::errors;
namespace time = base::time;

// Every test starts from one migration. Column v of t has no declared type, so SQLite applies no
// type conversion to it and typeof(v) reports the storage class of the bound value. In u, the
// UNIQUE constraint on name and the CHECK constraint on n give the constraint tests one violation
// of each kind.
class PoolTest : public testing::DBTest {
 protected:
  PoolTest()
      : DBTest(OpenOptions{std::vector<MigrationFile>{{"0001_t.sql",
                                                       "CREATE TABLE t(k INTEGER PRIMARY KEY, v);"
                                                       "CREATE TABLE u(name TEXT UNIQUE, n INTEGER CHECK (n > 0));"}},
                           {}}) {}
};

// Binds each Arg into t.v and reads back typeof(v) and v as text, so both the storage class chosen
// for a C++ type and the stored value are checked.
TEST_F(PoolTest, BoundValuesKeepTheirStorageClass) {
  // The offset is eight hours east of UTC. Stored as UTC text, 04:05:06 becomes 20:05:06 on the
  // previous day, and 7000000 ns is written as .007.
  time::Time t = time::Time::Date(2026, 2, 3, 4, 5, 6, 7000000, 8 * 3600);
  std::string with_nul("a\0b", 3);
  std::optional<std::string> present("x");
  struct Case {
    const char* name;
    Arg arg;
    const char* type;
    const char* text;  // the stored value as text; nullptr when NULL
  } cases[] = {
      {"int64 max", std::numeric_limits<int64_t>::max(), "integer", "9223372036854775807"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "integer", "-9223372036854775808"},
      {"uint64 below 2^63", uint64_t(9223372036854775807ull), "integer", "9223372036854775807"},
      {"bool", true, "integer", "1"},
      {"double", 0.25, "real", "0.25"},
      {"text", "héllo", "text", "héllo"},
      {"text with NUL", with_nul, "text", nullptr},
      {"blob", Blob{"\x01\x02"}, "blob", "\x01\x02"},
      {"empty blob is not NULL", Blob{""}, "blob", ""},
      {"time as UTC TIMESTAMP text", t, "text", "2026-02-02 20:05:06.007 +0000 UTC"},
      {"absent optional", std::optional<int64_t>(), "null", nullptr},
      {"present optional", present, "text", "x"},
  };
  // Each case first empties t so that it can insert key 1 again without a primary key conflict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM t"));
    Result<ExecResult> r = db_->Exec(ctx_, "INSERT INTO t(k, v) VALUES(1, ?)", {c.arg});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rows_affected, 1);
    std::string type;
    std::optional<std::string> text;
    ASSERT_FALSE(db_->QueryRow(ctx_, "SELECT typeof(v), v FROM t").Scan(type, text));
    EXPECT_EQ(type, c.type);
    // A null text with a non-null type (the NUL case) compares nothing here, because the stored
    // text is checked after the loop by a round trip through SELECT ?, which must keep all 3
    // bytes, the NUL included.
    if (c.text) {
      EXPECT_EQ(text, std::string(c.text));
    } else if (std::string(c.type) == "null") {
      EXPECT_FALSE(text.has_value());
    }
  }
  std::string back;
  ASSERT_FALSE(db_->QueryRow(ctx_, "SELECT ?", {with_nul}).Scan(back));
  EXPECT_EQ(back, with_nul);
}

TEST_F(PoolTest, RefusedArguments) {
  // A uint64 is accepted only while it fits in int64. 1 << 63 does not fit, so binding fails and
  // the error names the second argument as $2.
  Result<ExecResult> high = db_->Exec(ctx_, "INSERT INTO t(k, v) VALUES(?, ?)", {1, uint64_t(1) << 63});
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().text(),
            "sql: converting argument $2 type: uint64 values with high bit set are not supported");
  // One argument for two placeholders is refused before the statement runs, not bound as NULL.
  Result<ExecResult> few = db_->Exec(ctx_, "INSERT INTO t(k, v) VALUES(?, ?)", {1});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text(), "sql: expected 2 arguments, got 1");
  // Exec takes a single statement, so text holding two statements fails, while a trailing comment
  // after the one statement is accepted.
  Result<ExecResult> two = db_->Exec(ctx_, "DELETE FROM t; DELETE FROM u");
  EXPECT_FALSE(two);
  EXPECT_TRUE(db_->Exec(ctx_, "DELETE FROM t; -- trailing comment"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(PoolTest, ScanRules) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t(k, v) VALUES(1, NULL), (2, 2), (3, '2024-05-06 07:08:09'), "
                              "(4, '2024-05-06 07:08:09.5 +0000 UTC'), (5, 'abc')"));
  auto v = [&](int k) { return db_->QueryRow(ctx_, "SELECT v FROM t WHERE k = ?", {k}); };

  std::string s;
  // Scanning NULL into a plain std::string is an error that names the column index and name.
  // Nullable columns need an optional destination.
  Error null_err = v(1).Scan(s);
  ASSERT_TRUE(null_err);
  EXPECT_EQ(null_err.text(), "sql: Scan error on column index 0, name \"v\": converting NULL to string is unsupported");
  // The optional starts holding a value, so the check proves that reading NULL resets it to empty
  // rather than leaving it untouched.
  std::optional<std::string> opt = "stale";
  EXPECT_FALSE(v(1).Scan(opt));
  EXPECT_FALSE(opt.has_value());

  bool b = false;
  // Only 0 and 1 convert to bool, and text that is not a number does not convert to int64. An
  // integer read into a string gives its decimal text.
  EXPECT_TRUE(v(2).Scan(b)) << "2 is not a flag";
  int64_t i = 0;
  EXPECT_TRUE(v(5).Scan(i));
  ASSERT_FALSE(v(2).Scan(s));
  EXPECT_EQ(s, "2");

  // TIMESTAMP text parses both without a fraction and with a fraction and a zone: .5 becomes
  // 500000000 ns at offset 0.
  time::Time t;
  ASSERT_FALSE(v(3).Scan(t));
  EXPECT_EQ(t, time::Time::Date(2024, 5, 6, 7, 8, 9, 0));
  ASSERT_FALSE(v(4).Scan(t));
  EXPECT_EQ(t, time::Time::Date(2024, 5, 6, 7, 8, 9, 500000000));
  EXPECT_EQ(t.Offset(), 0);

  // A QueryRow that finds no row reports ErrNoRows from Scan. errors::Is matches it, and same()
  // shows it is the very ErrNoRows value.
  Row none = v(99);
  Error err = none.Scan(s);
  EXPECT_TRUE(errors::Is(err, ErrNoRows()));
  EXPECT_TRUE(err.same(ErrNoRows()));
  EXPECT_TRUE(v(1).Scan(s, i)) << "destination count must match the columns";
}

// A cursor converts each column as a one-row query does: the same value, or the same error, for
// every storage class into every destination.
class CursorScanTest : public PoolTest {
 protected:
  // Runs one SELECT expression through QueryRow and through a cursor and requires equal error text
  // and equal destinations. Both destinations start from the same non-default value, so a failed
  // conversion that writes nothing also compares equal.
  template <class T>
  void Same(const std::string& expr, T start = T{}) {
    SCOPED_TRACE(expr);
    const std::string sql = "SELECT " + expr;
    T byRow = start, byCursor = start;
    Error rowErr = db_->QueryRow(ctx_, sql).Scan(byRow);
    Result<Rows> rows = db_->Query(ctx_, sql);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_TRUE(rows->Next());
    Error cursorErr = rows->Scan(byCursor);
    EXPECT_EQ(cursorErr ? cursorErr.text() : "", rowErr ? rowErr.text() : "");
    EXPECT_EQ(byCursor, byRow);
  }
};

// Crosses 25 expressions (NULL, integers at and beyond int32 range, reals, numeric and non-numeric
// text, time text, and blobs, including an empty one and one holding a NUL) with 16 destinations.
// The optionals are tried both empty and set.
TEST_F(CursorScanTest, ConvertsAsAOneRowQuery) {
  const char* const values[] = {"NULL",        "0",      "1",          "2",         "-5",
                                "3000000000",  "-3000000000", "9223372036854775807", "2.0",
                                "2.5",         "-2.0",   "1e30",       "'abc'",     "'42'",
                                "'-7'",        "'2.25'", "'true'",     "'F'",       "''",
                                "'2024-05-06 07:08:09'", "'2024-05-06 07:08:09.5 +0000 UTC'",
                                "x'00ff'",     "x''",    "x'3432'",    "CAST('a' || char(0) || 'b' AS BLOB)"};
  // The expressions are plain SQL, so an error text must match exactly between the two paths, not
  // only its presence.
  for (const char* v : values) {
    Same<int64_t>(v, 11);
    Same<int32_t>(v, 11);
    Same<uint64_t>(v, 11);
    Same<double>(v, 1.5);
    Same<bool>(v, true);
    Same<std::string>(v, "kept");
    Same<std::vector<uint8_t>>(v, {9});
    Same<time::Time>(v, time::Time::Unix(5));
    Same<std::optional<int64_t>>(v, 11);
    Same<std::optional<int64_t>>(v);
    Same<std::optional<int32_t>>(v, 11);
    Same<std::optional<double>>(v);
    Same<std::optional<bool>>(v, false);
    Same<std::optional<std::string>>(v, "kept");
    Same<std::optional<std::string>>(v);
    Same<std::optional<time::Time>>(v, time::Time::Unix(5));
  }
}

// Two rows of eight columns read in one Scan each, so the per-column conversions run together in
// order and the second row overwrites every value left by the first.
TEST_F(CursorScanTest, ReadsEveryColumnOfARow) {
  Result<Rows> rows = db_->Query(
      ctx_, "SELECT 7, 'seven', 7.5, NULL, x'0102', 1, 1700000000, '2024-05-06 07:08:09' "
            "UNION ALL SELECT -1, '', 0, 'x', x'', 0, 0, '2024-05-06 07:08:09.5 +0000 UTC'");
  ASSERT_TRUE(rows) << rows.error().text();
  int64_t i = 0;
  std::string s;
  double d = 0;
  std::optional<std::string> opt;
  std::vector<uint8_t> blob;
  bool flag = false;
  // An integer read into Time counts Unix seconds (1700000000 here, 0 in the second row), while
  // text is parsed as TIMESTAMP text.
  time::Time unix, text;
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(i, s, d, opt, blob, flag, unix, text));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(s, "seven");
  EXPECT_EQ(d, 7.5);
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ(blob, (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(flag);
  EXPECT_EQ(unix, time::Time::Unix(1700000000));
  EXPECT_EQ(text, time::Time::Date(2024, 5, 6, 7, 8, 9, 0));
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(i, s, d, opt, blob, flag, unix, text));
  EXPECT_EQ(i, -1);
  EXPECT_EQ(s, "");
  EXPECT_EQ(d, 0);
  EXPECT_EQ(opt, "x");
  EXPECT_TRUE(blob.empty());
  EXPECT_FALSE(flag);
  EXPECT_EQ(unix, time::Time::Unix(0));
  EXPECT_EQ(text, time::Time::Date(2024, 5, 6, 7, 8, 9, 500000000));
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  // After Next returns false the cursor has ended, so Scan fails for lack of a current row, not
  // for a column mismatch.
  Error late = rows->Scan(i);
  EXPECT_TRUE(late) << "a finished cursor has no row";
}

// Column a converts first and succeeds. The failure on column 1 stops the scan and is reported
// with that column's index and alias.
TEST_F(CursorScanTest, AFailedColumnNamesItselfAndItsCause) {
  Result<Rows> rows = db_->Query(ctx_, "SELECT 1 AS a, 3000000000 AS big");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE(rows->Next());
  int64_t a = 0;
  int32_t big = 4;
  // 3000000000 is above the int32 maximum of 2147483647, so the conversion is refused and big
  // keeps 4.
  Error err = rows->Scan(a, big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "sql: Scan error on column index 1, name \"big\": converting integer (3000000000) to a "
            "int32: value out of range");
  EXPECT_EQ(big, 4) << "a failed conversion writes nothing";
  // The cursor is still on its row, so this failure comes from the count check: 1 destination for
  // 2 columns.
  Error arity = rows->Scan(a);
  EXPECT_TRUE(arity) << "destination count must match the columns";
}

// Constraint errors keep SQLite's extended result code, so callers classify them by code rather
// than by message. The message text ends with that code.
TEST_F(PoolTest, ConstraintErrorsAreClassifiedByCode) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO u(name, n) VALUES('a', 1)"));
  Result<ExecResult> dup = db_->Exec(ctx_, "INSERT INTO u(name, n) VALUES('a', 2)");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_EQ(ErrorCode(dup.error()), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().text(), "constraint failed: UNIQUE constraint failed: u.name (2067)");

  // A duplicate INTEGER PRIMARY KEY is classed as a unique violation too, and a failed CHECK is a
  // constraint violation that is not a unique one.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t(k) VALUES(1)"));
  Result<ExecResult> pk = db_->Exec(ctx_, "INSERT INTO t(k) VALUES(1)");
  ASSERT_FALSE(pk);
  EXPECT_TRUE(IsUniqueViolation(pk.error()));

  Result<ExecResult> check = db_->Exec(ctx_, "INSERT INTO u(name, n) VALUES('b', 0)");
  ASSERT_FALSE(check);
  EXPECT_FALSE(IsUniqueViolation(check.error()));
  EXPECT_TRUE(IsConstraintViolation(check.error()));
}

// The first block ends explicitly, and the second relies on the Tx destructor. In both, row count
// 0 afterwards proves the insert was undone.
TEST_F(PoolTest, RollbackAndDroppedTransactionsLeaveNothing) {
  {
    Result<Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k, v) VALUES(1, 'x')"));
    ASSERT_FALSE(tx->Rollback());
    // After Rollback the Tx is finished: Commit and later statements fail with ErrTxDone instead
    // of running.
    EXPECT_TRUE(errors::Is(tx->Commit(), ErrTxDone()));
    EXPECT_TRUE(errors::Is(tx->Exec(ctx_, "SELECT 1").error(), ErrTxDone()));
  }
  {
    Result<Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k, v) VALUES(2, 'y')"));
  }  // dropped without Commit
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM t"), 0);
}

// Callbacks run only after Commit succeeds, in the order added. Rollback, dropping the Tx and a
// Commit that fails all discard them, which the empty seen vector proves.
TEST_F(PoolTest, AfterCommitRunsOnlyAfterASuccessfulCommit) {
  std::vector<std::string> seen;
  {
    Result<Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k, v) VALUES(1, 'x')"));
    // The callback writes through db_, that is, the writer. Had it run while the Tx still held the
    // writer, this Exec would fail with ErrSelfDeadlock and record a failure message instead of
    // "first".
    tx->AfterCommit([&] {
      // The writer is free again: a callback may use the handle.
      Result<ExecResult> r = db_->Exec(ctx_, "INSERT INTO t(k, v) VALUES(2, 'from callback')");
      seen.push_back(r ? "first" : "first failed: " + r.error().text());
    });
    tx->AfterCommit([&] { seen.push_back("second"); });
    EXPECT_TRUE(seen.empty());
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  }
  seen.clear();
  {
    Result<Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    tx->AfterCommit([&] { seen.push_back("rolled back"); });
    ASSERT_FALSE(tx->Rollback());
  }
  {
    Result<Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    tx->AfterCommit([&] { seen.push_back("dropped"); });
  }
  {
    // A commit that fails (a deferred foreign key) rolls back and runs nothing.
    ASSERT_FALSE(db_->ExecScript(ctx_,
                                 "CREATE TABLE p(id TEXT PRIMARY KEY);"
                                 "CREATE TABLE c(pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
    Result<Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO c(pid) VALUES('missing')"));
    tx->AfterCommit([&] { seen.push_back("failed commit"); });
    Error e = tx->Commit();
    ASSERT_TRUE(e);
    EXPECT_TRUE(IsConstraintViolation(e)) << e.text();
  }
  EXPECT_TRUE(seen.empty());
  // t holds 2 rows: key 1 from the committed transaction and key 2 written by its callback. c is
  // empty because the failed commit rolled back.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM c"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM t"), 2);
}

// Traces the savepoint stack: the first savepoint is released, keeping row 1 and the "kept"
// callback. The second has a nested one released into it. Rolling back the second removes rows 2
// and 3 and the "undone" callback.
TEST_F(PoolTest, SavepointUndoesItsOwnWorkAndCallbacksOnly) {
  std::vector<std::string> seen;
  {
    Result<Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    // Kept: work and a callback in a released savepoint.
    ASSERT_FALSE(tx->Savepoint(ctx_));
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k, v) VALUES(1, 'kept')"));
    tx->AfterCommit([&] { seen.push_back("kept"); });
    ASSERT_FALSE(tx->ReleaseSavepoint(ctx_));
    // Undone: a savepoint whose statement failed, with a nested one inside it.
    ASSERT_FALSE(tx->Savepoint(ctx_));
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k, v) VALUES(2, 'undone')"));
    tx->AfterCommit([&] { seen.push_back("undone"); });
    ASSERT_FALSE(tx->Savepoint(ctx_));
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k, v) VALUES(3, 'inner')"));
    ASSERT_FALSE(tx->ReleaseSavepoint(ctx_));
    // A failed statement inside a savepoint leaves the transaction open. The caller chooses to
    // undo the savepoint's work with RollbackToSavepoint.
    Result<ExecResult> dup = tx->Exec(ctx_, "INSERT INTO t(k, v) VALUES(1, 'again')");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsUniqueViolation(dup.error()));
    // This ends the outer savepoint of the pair, because the inner one was already released. The
    // callback list is cut back to the length recorded when that savepoint was made (1), which
    // drops "undone".
    ASSERT_FALSE(tx->RollbackToSavepoint(ctx_));
    // The transaction goes on after the undone part.
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k, v) VALUES(4, 'after')"));
    tx->AfterCommit([&] { seen.push_back("after"); });
    // With the stack empty, ReleaseSavepoint has no savepoint to end and returns an error, which
    // EXPECT_TRUE checks.
    EXPECT_TRUE(tx->ReleaseSavepoint(ctx_));  // none open any more
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"kept", "after"}));
  EXPECT_EQ(QueryText("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY k)"), "kept,after");
}

// The writer has one connection. A thread already holding it gets ErrSelfDeadlock at once, so the
// call does not wait forever on itself.
TEST_F(PoolTest, SameThreadReentryFailsInsteadOfHanging) {
  Result<Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  Result<ExecResult> inner = db_->Exec(ctx_, "INSERT INTO t(k) VALUES(1)");
  ASSERT_FALSE(inner);
  EXPECT_TRUE(errors::Is(inner.error(), ErrSelfDeadlock()));
  EXPECT_TRUE(errors::Is(db_->Begin(ctx_).error(), ErrSelfDeadlock()));
  ASSERT_FALSE(tx->Rollback());

  // An open cursor on the writer holds it just the same.
  Result<Rows> rows = db_->Query(ctx_, "SELECT 1 UNION ALL SELECT 2");
  // The cursor still has a row to read, so it keeps its lease. Only once Next returns false is the
  // writer back.
  ASSERT_TRUE(rows);
  EXPECT_TRUE(errors::Is(db_->Exec(ctx_, "SELECT 1").error(), ErrSelfDeadlock()));
  while (rows->Next()) {
  }
  EXPECT_TRUE(db_->Exec(ctx_, "SELECT 1")) << "the exhausted cursor gave the writer back";
}

// The Tx holds the writer throughout. A thread whose context expires after 20 ms gives up with
// DeadlineExceeded, and a thread with no deadline waits until Commit frees the writer.
TEST_F(PoolTest, OtherThreadsWaitForTheWriterWithinTheirContext) {
  Result<Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k) VALUES(1)"));

  Error timed_out;
  std::thread([&] {
    auto [ctx, cancel] = base::context::WithTimeout(Context(), time::Millisecond * 20);
    timed_out = db_->Exec(ctx, "INSERT INTO t(k) VALUES(2)").error();
    cancel();
  }).join();
  EXPECT_TRUE(errors::Is(timed_out, base::context::DeadlineExceeded())) << timed_out.text();

  // committed is set before Commit, so a waiter that gets the writer only after Commit always sees
  // true. The sleep merely makes it likely the waiter is already queued by then.
  std::atomic<bool> committed{false};
  bool saw_commit_first = false;
  std::thread waiter([&] {
    Result<ExecResult> r = db_->Exec(ctx_, "INSERT INTO t(k) VALUES(3)");
    saw_commit_first = r && committed.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  committed = true;
  ASSERT_FALSE(tx->Commit());
  waiter.join();
  EXPECT_TRUE(saw_commit_first);
  // Keys 1 and 3 are stored. Key 2 belonged to the timed-out attempt.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM t"), 2);
}

// The thread that held the writer and asks for it again at once goes after the one that was
// already waiting, however quickly it asks.
TEST_F(PoolTest, AWaitingThreadGetsTheWriterBeforeItsHolderTakesItAgain) {
  // The main thread commits only once the other thread is queued, which waitersForTest shows.
  // Commit then hands the writer directly to that thread, so the holder's immediate Begin has to
  // queue behind it.
  Result<Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  base::Mutex mu;
  std::vector<std::string> order;
  std::thread waiter([&] {
    Result<Tx> mine = db_->Begin(ctx_);
    ASSERT_TRUE(mine);
    {
      base::MutexLock lock(mu);
      order.push_back("waiter");  // while holding the writer
    }
    EXPECT_FALSE(mine->Commit());
  });
  while (db_->Writer().waitersForTest() == 0) std::this_thread::yield();
  ASSERT_FALSE(tx->Commit());
  Result<Tx> again = db_->Begin(ctx_);
  ASSERT_TRUE(again);
  {
    base::MutexLock lock(mu);
    order.push_back("holder");
  }
  ASSERT_FALSE(again->Commit());
  waiter.join();
  // Each name is pushed while its thread holds the writer, so the vector order is the order in
  // which the two threads held it.
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder"}));
}

// Connections that come back one at a time each go to the next waiting thread, in the order the
// threads came, until every one of them has had its turn: none is left asleep while a connection
// lies free. The writer (one connection) and the readers (several, all held at first).
TEST_F(PoolTest, EveryWaitingThreadGetsAConnectionInTurn) {
  // Holder i commits only once release exceeds i. Setting release to 1 frees just holder 0, so for
  // the readers a single connection must pass through all waiters while the other connections stay
  // held.
  struct Case {
    const char* name;
    Pool* pool;
    int waiters;
  } cases[] = {{"writer", &db_->Writer(), 8}, {"readers", &db_->Read(), 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool& pool = *c.pool;
    // Holders: one thread per connection, each keeping its transaction until told.
    std::vector<std::thread> holders;
    std::atomic<int> holding{0};
    std::atomic<int> release{0};
    for (int i = 0; i < pool.max_open(); ++i) {
      holders.emplace_back([&, i] {
        Result<Tx> tx = pool.Begin(ctx_);
        ASSERT_TRUE(tx);
        ++holding;
        while (release.load() <= i) std::this_thread::yield();
        EXPECT_FALSE(tx->Commit());
      });
    }
    while (holding.load() < pool.max_open()) std::this_thread::yield();

    base::Mutex mu;
    std::vector<int> order;
    std::atomic<int> served{0};
    std::vector<std::thread> waiters;
    // Waiter i starts only after i earlier threads are queued, so i is also its place in the
    // queue, and order must come out as 0, 1, 2 and so on.
    for (int i = 0; i < c.waiters; ++i) {
      waiters.emplace_back([&, i] {
        Result<Tx> tx = pool.Begin(ctx_);
        ASSERT_TRUE(tx);
        {
          base::MutexLock lock(mu);
          order.push_back(i);
        }
        ++served;
        EXPECT_FALSE(tx->Commit());
      });
      // Each thread queues before the next starts, so the order they wait in is known.
      while (pool.waitersForTest() < static_cast<size_t>(i + 1)) std::this_thread::yield();
    }
    // Back one at a time: the first goes round every waiter in turn while the others are held.
    release = 1;
    while (served.load() < c.waiters) std::this_thread::yield();
    // Frees the remaining holders so that every thread can be joined. The final waitersForTest
    // check shows that no thread was left queued.
    release = pool.max_open();
    for (auto& t : holders) t.join();
    for (auto& t : waiters) t.join();
    std::vector<int> want(c.waiters);
    for (int i = 0; i < c.waiters; ++i) want[i] = i;
    EXPECT_EQ(order, want);
    EXPECT_EQ(pool.waitersForTest(), 0u);
  }
}

// The SQL function end_scope cancels ctx when it is first called, from inside the running
// statement. The recursive CTE never ends by itself, so the context's interrupt is the only thing
// that stops it.
TEST_F(PoolTest, TransactionEndedBySqliteIsNotContinuedStatementByStatement) {
  // An interrupted write inside a transaction makes SQLite roll the whole transaction back. The
  // statement ends its own scope once it is under way, so the interruption never depends on how
  // fast this thread gets to it.
  auto [ctx, cancel] = base::context::WithCancel(Context());
  {
    // The function is registered on the writer's connection through a lease released at the end of
    // the block, so the Begin below runs on that same connection.
    Result<Lease> writer = db_->Writer().Acquire(ctx_);
    ASSERT_TRUE(writer);
    ASSERT_EQ(sqlite3_create_function_v2(
                  writer->conn()->handle(), "end_scope", 1, SQLITE_UTF8, &cancel,
                  [](sqlite3_context* c, int, sqlite3_value**) {
                    (*static_cast<base::context::CancelFunc*>(sqlite3_user_data(c)))();
                    sqlite3_result_int(c, 1);
                  },
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  Result<Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t(k) VALUES(1)"));
  Result<ExecResult> slow = tx->Exec(ctx,
                                     "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n) "
                                     "INSERT INTO t(k) SELECT i FROM n WHERE end_scope(i)");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(errors::Is(slow.error(), base::context::Canceled())) << slow.error().text();

  // SQLite has already rolled back the whole transaction. The Tx refuses further statements and
  // Commit with ErrTxAborted, and the count of 0 shows that row 1 inserted before the interrupt is
  // gone too.
  Result<ExecResult> next = tx->Exec(ctx_, "INSERT INTO t(k) VALUES(0)");
  ASSERT_FALSE(next);
  EXPECT_TRUE(errors::Is(next.error(), ErrTxAborted())) << next.error().text();
  EXPECT_TRUE(errors::Is(tx->Commit(), ErrTxAborted()));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM t"), 0);
}

// A transaction's statements share its connection, so queries and updates can run between the Next
// calls of the transaction's own open cursor.
TEST_F(PoolTest, CursorsInsideATransaction) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t(k, v) VALUES(1, 'a'), (2, 'b'), (3, 'c')"));
  Result<Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  Result<Rows> rows = tx->Query(ctx_, "SELECT k, v FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  std::string joined;
  while (rows->Next()) {
    int64_t k = 0;
    std::string v;
    ASSERT_FALSE(rows->Scan(k, v));
    // The same text again while the cursor is open needs a statement of its own.
    int64_t n = 0;
    // Scanning k into n leaves k holding the cursor's current key for the UPDATE below.
    ASSERT_FALSE(tx->QueryRow(ctx_, "SELECT k, v FROM t ORDER BY k").Scan(n, v));
    ASSERT_TRUE(tx->Exec(ctx_, "UPDATE t SET v = v || '!' WHERE k = ?", {k}));
    joined += std::to_string(k);
  }
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(joined, "123");

  Result<Rows> open = tx->Query(ctx_, "SELECT k FROM t");
  ASSERT_TRUE(open);
  // Committing ends the open cursor: its next Next returns false and Err reports ErrTxDone. The
  // read through the reader pool then sees the committed update, one '!' per key.
  ASSERT_FALSE(tx->Commit());
  EXPECT_FALSE(open->Next());
  EXPECT_TRUE(errors::Is(open->Err(), ErrTxDone()));
  std::string v;
  ASSERT_FALSE(db_->Read().QueryRow(ctx_, "SELECT v FROM t WHERE k = 3").Scan(v));
  EXPECT_EQ(v, "c!");
}

// One thread never holds two connections of one pool: six threads each holding a reader and
// waiting for a second would stall every reader. Debug builds catch the nesting itself, even
// while other connections are free.
TEST_F(PoolTest, NestedAcquireOfAReaderIsCaughtInDebugBuilds) {
  // The reader pool must have more than 2 connections, so in release builds the nested acquires
  // below find a free one and return. Only debug builds abort, from the check on the holding
  // thread.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t(k, v) VALUES(1, 'a'), (2, 'b')"));
  Pool& read = db_->Read();
  ASSERT_TRUE(read.query_only());
  ASSERT_GT(read.max_open(), 2);

  // Done right: the second read goes through the transaction the thread holds.
  {
    Result<Tx> tx = read.Begin(ctx_);
    ASSERT_TRUE(tx);
    Result<Rows> rows = tx->Query(ctx_, "SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(rows);
    int64_t n = 0;
    while (rows->Next()) ASSERT_FALSE(tx->QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(n));
    EXPECT_EQ(n, 2);
  }
  // A cursor read to its end has given its connection back.
  {
    // Reading the cursor to its end gives its reader back, so the next QueryRow on the pool is not
    // a nested acquire and does not abort.
    Result<Rows> rows = read.Query(ctx_, "SELECT k FROM t");
    ASSERT_TRUE(rows);
    while (rows->Next()) {
    }
    int64_t n = 0;
    EXPECT_FALSE(read.QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(n));
  }

  // A held Tx or an open cursor each count as holding a reader, so a second acquire on the same
  // thread aborts in debug builds.
  EXPECT_DEBUG_DEATH(
      {
        Result<Tx> tx = read.Begin(ctx_);
        int64_t n = 0;
        (void)read.QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(n);
      },
      "already holds one of the pool");
  EXPECT_DEBUG_DEATH(
      {
        Result<Rows> rows = read.Query(ctx_, "SELECT k FROM t");
        (void)read.Exec(ctx_, "SELECT 1");
      },
      "already holds one of the pool");
}

}  // namespace
}  // namespace quorvin::servercore::store
