// What the store's operations report: the sentinel errors callers test with errors::Is, the
// SqliteError payload with SQLite's extended result code and the tests for constraint kinds, the
// result of a statement, and the owner-only file helpers used for the database and its secrets.
// Values and free functions, safe from any thread. The connection itself is internal
// (conn_internal.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "server-core/store/value.h"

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

}  // namespace quorvin::servercore::store
