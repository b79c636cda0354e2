// One SQLite connection of the store: created owner-only, opened with the store's pragmas, its
// prepared statements cached by SQL text. Errors that SQLite reports carry their extended result
// code (SqliteError). Not thread-safe: a pool hands a Conn to one thread at a time; the error
// helpers and sentinels are safe anywhere.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "server-core/store/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvin::servercore::store {

using base::Context;

// The single "no row" result of a one-row query; test it with errors::Is.
const Error& ErrNoRows();
// An operation on a transaction that already ended.
const Error& ErrTxDone();
// An operation on a closed pool.
const Error& ErrClosed();
// A connection was wanted by the thread that holds every connection of the pool (typically a
// statement on the handle from inside that thread's own transaction): waiting would never end.
const Error& ErrSelfDeadlock();
// SQLite ended the transaction itself (I/O, full disk, interrupt): nothing of it will commit.
const Error& ErrTxAborted();

// Payload of every error reported by SQLite.
struct SqliteError {
  int code = 0;  // extended result code
  std::string message;
};

// The extended result code in err's chain; 0 when SQLite did not report it.
int ErrorCode(const Error& err);
// SQLITE_CONSTRAINT_UNIQUE or SQLITE_CONSTRAINT_PRIMARYKEY.
bool IsUniqueViolation(const Error& err);
// Any SQLITE_CONSTRAINT kind (unique, check, not null, foreign key).
bool IsConstraintViolation(const Error& err);

// Creates path's missing directories 0700 and the file itself 0600 when it does not exist, both
// regardless of the process umask. SQLite gives the -wal and -shm files the database's mode.
Error PrepareOwnerOnlyFile(const std::string& path);
// Creates dir and its missing parents 0700 regardless of the umask; existing ones are left alone.
Error MakeOwnerOnlyDirs(const std::string& dir);

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Conn {
 public:
  // A prepared statement owned by its connection. busy while a Rows or a call steps it.
  struct Stmt {
    sqlite3_stmt* handle = nullptr;
    bool cached = false;
    bool busy = false;
  };

  // Opens path (creating it owner-only), then runs busy_timeout and the other pragmas in
  // alphabetical order; query_only adds "query_only = ON".
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool query_only);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Finalizes every statement and closes the handle; the Conn is unusable afterwards.
  Error Close();

  sqlite3* handle() const { return db_; }
  bool query_only() const { return query_only_; }
  // True while a transaction is open on this connection.
  bool InTransaction() const;

  // Runs sql (any number of statements, no parameters) as one batch.
  Error ExecScript(const Context& ctx, std::string_view sql);

  // Prepares sql (exactly one statement) and binds args. A cached statement is reused when it is
  // free; when it is busy a one-off statement is prepared. Give it back with Release.
  Result<Stmt*> Prepare(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  void Release(Stmt* s);
  // Resets every busy statement; used when a transaction ends under open cursors.
  void ReleaseAll();

  // One step with ctx as the scope that may interrupt it. Returns SQLITE_ROW, SQLITE_DONE or an
  // error (the scope's own error when it ended the step).
  Result<bool> Step(const Context& ctx, Stmt* s);

  // The error for SQLite result code rc on this connection.
  Error ErrorFrom(int rc) const;

  size_t cached_statements() const { return cache_.size(); }

 private:
  Conn(sqlite3* db, bool query_only);
  static int OnProgress(void* self);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  sqlite3* db_;
  bool query_only_;
  const Context* scope_ = nullptr;  // checked by the progress handler while a call runs
  std::unordered_map<std::string, std::unique_ptr<Stmt>, Hash, std::equal_to<>> cache_;
  std::vector<std::unique_ptr<Stmt>> oneoff_;
};

}  // namespace quorvin::servercore::store
