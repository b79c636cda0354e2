// One SQLite connection of the store: created owner-only, opened with the store's pragmas, its
// prepared statements cached by SQL text. Pools own connections and lend them out through a
// Lease; tests reach the raw handle through Lease::conn() to install hooks. Not thread-safe: a
// pool hands a Conn to one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "server-core/store/conn.h"
#include "server-core/store/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvin::servercore::store {

// How long a statement waits for a locked file (the busy_timeout every connection opens with).
inline constexpr int kBusyTimeoutMs = 5000;

// A prepared statement owned by its connection. busy while a Rows or a call steps it.
struct Stmt {
  sqlite3_stmt* handle = nullptr;
  bool cached = false;
  bool busy = false;
};

class Conn {
 public:
  using Stmt = store::Stmt;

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
  // Cached statements now busy: a connection given back with none (the usual case) is not
  // swept statement by statement.
  size_t busy_cached_ = 0;
};

}  // namespace quorvin::servercore::store
