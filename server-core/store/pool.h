// Connection pools, cursors and transactions over SQLite. A Pool lends each call a connection (a Rows
// keeps it until its cursor ends, a Tx until Commit or Rollback; dropped uncommitted, a Tx rolls back).
// Pools are thread-safe; a Rows, Row or Tx belongs to one thread. Rule: a thread that holds a connection
// never asks the same pool for another; it passes its Tx (a Querier&) down, or first reads its rows out.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "server-core/store/conn.h"
#include "server-core/store/value.h"

namespace quorvin::servercore::store {

class Conn;
class Pool;
struct Stmt;
struct TxState;

// Exclusive use of one connection of a pool; gives it back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_) { o.pool_ = nullptr; o.conn_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Release(); }
  Conn* conn() const { return conn_; }
  void Release();

 private:
  Pool* pool_ = nullptr;
  Conn* conn_ = nullptr;
};

namespace detail {
Error ScanError(int index, std::string_view name, const Error& cause);
Error ArityError(int want, int got);
Error ScanWithoutRow();
// Reads the first n columns of s's current row into out.
void ReadCells(const Stmt* s, Cell* out, int n);
}  // namespace detail

// The cursor of a query. Iterate with Next, read the current row with Scan, and check Err once
// Next returns false: a failure while stepping ends the iteration early.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  ~Rows() { Close(); }

  bool Next();
  Error Err() const { return err_; }
  // Ends the cursor early and gives its connection back; safe to call more than once.
  void Close();

  int ColumnCount() const;
  std::string ColumnName(int i) const;

  // One destination per column: int64_t, int32_t, uint64_t, double, bool, std::string,
  // std::vector<uint8_t>, Time, Value, or std::optional of one of those for nullable columns.
  template <class... T>
  Error Scan(T&... out) {
    if (!on_row_) return detail::ScanWithoutRow();
    constexpr int n = static_cast<int>(sizeof...(T));
    if (columns_ != n) return detail::ArityError(columns_, n);
    std::array<Cell, sizeof...(T)> cells;
    detail::ReadCells(stmt_, cells.data(), n);
    int i = 0;
    Error err;
    ((err ? void() : void(err = ScanOne(i, cells[i], out)), ++i), ...);
    return err;
  }

 private:
  friend class Pool;
  friend class Tx;
  friend Result<Rows> StartRows(const Context&, Conn*, Lease, std::shared_ptr<TxState>,
                                std::string_view, std::span<const Arg>);

  template <class T>
  Error ScanOne(int i, const Cell& c, T& out) {
    if (Error e = ScanInto(c, out)) [[unlikely]]
      return detail::ScanError(i, ColumnName(i), e);
    return Error();
  }
  bool Live() const;
  void Finish();

  Context ctx_;
  Conn* conn_ = nullptr;
  Stmt* stmt_ = nullptr;
  int columns_ = 0;                // of stmt_
  Lease lease_;                    // for a query on a pool
  std::shared_ptr<TxState> tx_;    // for a query in a transaction
  bool pending_ = false;           // the first row was stepped by Query
  bool on_row_ = false;
  bool open_ = false;
  Error err_;
};

// The result of a one-row query, read into memory at once; its error (ErrNoRows when the query
// found nothing) is reported by Scan.
class Row {
 public:
  Row() = default;
  explicit Row(Error err) : err_(std::move(err)) {}
  Row(std::vector<Value> values, std::vector<std::string> names)
      : values_(std::move(values)), names_(std::move(names)) {}

  Error Err() const { return err_; }

  template <class... T>
  Error Scan(T&... out) {
    if (err_) return err_;
    int n = static_cast<int>(values_.size());
    if (n != static_cast<int>(sizeof...(T))) return detail::ArityError(n, sizeof...(T));
    int i = 0;
    Error err;
    ((err ? void() : void(err = ScanOne(i++, out))), ...);
    return err;
  }

 private:
  template <class T>
  Error ScanOne(int i, T& out) {
    if (Error e = ScanInto(values_[i].cell(), out)) return detail::ScanError(i, names_[i], e);
    return Error();
  }
  Error err_;
  std::vector<Value> values_;
  std::vector<std::string> names_;
};

// What runs statements: the handle itself (its writer), a pool, or a transaction. An operation
// that may run either inside a caller's transaction or on its own takes a Querier&.
// Parameters are only ever bound, never formatted into the SQL text.
class Querier {
 public:
  virtual ~Querier() = default;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return DoExec(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return DoExec(ctx, sql, args);
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return DoQuery(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return DoQuery(ctx, sql, args);
  }
  Row QueryRow(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return DoQueryRow(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Row QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return DoQueryRow(ctx, sql, args);
  }
  // Several statements without parameters, run as one batch (a migration).
  Error ExecScript(const Context& ctx, std::string_view sql) { return DoExecScript(ctx, sql); }

 protected:
  virtual Result<ExecResult> DoExec(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Result<Rows> DoQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Row DoQueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Error DoExecScript(const Context& ctx, std::string_view sql) = 0;
};

// A transaction begun deferred. Dropping it uncommitted rolls it back. When SQLite itself ends
// the transaction after an error (I/O, full disk, interrupt), every later call fails with
// ErrTxAborted instead of running outside it. Once the Context given to Begin ends, the next call
// rolls back and returns that Context's error.
class Tx : public Querier {
 public:
  Tx() = default;
  explicit Tx(std::shared_ptr<TxState> st) : st_(std::move(st)) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx() override;

  Error Commit();
  Error Rollback();
  // Runs f after a successful Commit, once the connection is free again; never after a rollback.
  // Callbacks run in the order they were added.
  void AfterCommit(std::function<void()> f);

  // Savepoints nest; each of the other two calls ends the innermost one. RollbackToSavepoint
  // undoes the work done since its Savepoint, AfterCommit callbacks added since included, and
  // leaves the rest of the transaction as it was; ReleaseSavepoint keeps that work.
  Error Savepoint(const Context& ctx);
  Error ReleaseSavepoint(const Context& ctx);
  Error RollbackToSavepoint(const Context& ctx);

 protected:
  Result<ExecResult> DoExec(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> DoQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Row DoQueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Error DoExecScript(const Context& ctx, std::string_view sql) override;

 private:
  Result<Conn*> Ready(const Context& ctx);
  void NoteFailure();
  void End();
  std::shared_ptr<TxState> st_;
};

// Up to max_open connections to one database file, opened on demand and kept open.
class Pool : public Querier {
 public:
  // on_open, when set, is called with each connection as it is opened, before first use.
  Pool(std::string path, bool query_only, int max_open, std::function<void(Conn&)> on_open = {});
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Makes sure a connection can be opened (the first one creates the file).
  Error Ping(const Context& ctx);
  Result<Tx> Begin(const Context& ctx);
  // Closes the idle connections now and busy ones when they come back; later calls fail with
  // ErrClosed. Returns the first close error.
  Error Close() EXCLUDES(mu_);

  // Waits for a free connection, in turn with the other waiting threads; ErrSelfDeadlock at once
  // when the calling thread holds every one.
  // Debug builds abort when the calling thread already holds any connection of this pool.
  Result<Lease> Acquire(const Context& ctx) EXCLUDES(mu_);

  // Threads waiting for a connection now.
  size_t waitersForTest() EXCLUDES(mu_);

  bool query_only() const { return query_only_; }
  int max_open() const { return max_open_; }
  const std::string& path() const { return path_; }

 protected:
  Result<ExecResult> DoExec(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> DoQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Row DoQueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Error DoExecScript(const Context& ctx, std::string_view sql) override;

 private:
  friend class Lease;
  void Return(Conn* c) EXCLUDES(mu_);

  const std::string path_;
  const bool query_only_;
  const int max_open_;
  const std::function<void(Conn&)> on_open_;

  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  int opening_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  struct Busy {
    std::unique_ptr<Conn> conn;
    std::thread::id holder;
  };
  std::vector<Busy> busy_ GUARDED_BY(mu_);
  // A thread waiting for a connection, asleep on its own condition variable. A connection that
  // comes back is handed to the first waiting thread directly (or, when it was closed, the right
  // to open one), so each one coming back wakes exactly one thread, and a thread that asks again
  // at once finds nothing free while others wait.
  struct Waiter {
    std::thread::id thread;
    std::condition_variable_any cv;
    Conn* given = nullptr;   // handed over, already counted as this thread's in busy_
    bool may_open = false;   // may open a connection (counted in opening_)
  };
  // Threads waiting for a connection, in the order they came: a free connection goes to the
  // first of them, not to whichever thread asks again first (a thread that ends one transaction
  // and begins the next at once would otherwise keep the writer from the others for as long as
  // it has work).
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);
  // Gives c (or, when c is null, room for a new connection) to the first waiting thread; false
  // when none waits.
  bool HandOverLocked(std::unique_ptr<Conn>& c) REQUIRES(mu_);
  // Opens a connection for the calling thread, which counted it in opening_.
  Result<Lease> OpenCounted(std::thread::id me) EXCLUDES(mu_);
};

}  // namespace quorvin::servercore::store
