#include "server-core/store/pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/store/pool_internal.h"

namespace quorvin::servercore::store {

namespace errors = base::errors;

namespace detail {

Error ScanError(int index, std::string_view name, const Error& cause) {
  return errors::Wrap(cause, fmt::format("sql: Scan error on column index {}, name {}", index,
                                         base::text::Quote(name)));
}

Error ArityError(int want, int got) {
  return errors::New(fmt::format("sql: expected {} destination arguments in Scan, not {}", want, got));
}

Error ScanWithoutRow() { return errors::New("sql: Scan called without calling Next"); }

// The column's value object is read once for its type and once for its content, rather than
// through a sqlite3_column_* call for each (every one of which enters and leaves the statement's
// API). Values from sqlite3_column_value are unprotected: safe here, where one thread owns the
// connection and nothing steps the statement until the cells are used.
void ReadCells(const Stmt* s, Cell* out, int n) {
  sqlite3_stmt* h = s->handle;
  for (int i = 0; i < n; ++i) {
    sqlite3_value* v = sqlite3_column_value(h, i);
    Cell& c = out[i];
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        c.type = Cell::Type::kInteger;
        c.i = sqlite3_value_int64(v);
        break;
      case SQLITE_FLOAT:
        c.type = Cell::Type::kReal;
        c.d = sqlite3_value_double(v);
        break;
      case SQLITE_TEXT: {
        c.type = Cell::Type::kText;
        const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        c.bytes = std::string_view(p ? p : "", sqlite3_value_bytes(v));
        break;
      }
      case SQLITE_BLOB: {
        c.type = Cell::Type::kBlob;
        const char* p = static_cast<const char*>(sqlite3_value_blob(v));
        int len = sqlite3_value_bytes(v);
        c.bytes = std::string_view(p ? p : "", p ? len : 0);
        break;
      }
      default:
        c.type = Cell::Type::kNull;
        break;
    }
  }
}

}  // namespace detail

namespace {

#ifndef NDEBUG
constexpr char kNestedAcquire[] =
    "a second connection wanted by a thread that already holds one of the pool (pass its "
    "transaction or connection down instead)";
#endif

const Context& Background() {
  static const Context bg;
  return bg;
}

Result<ExecResult> RunExec(const Context& ctx, Conn* conn, std::string_view sql, std::span<const Arg> args) {
  Result<Conn::Stmt*> s = conn->Prepare(ctx, sql, args);
  if (!s) return s.error();
  for (;;) {
    Result<bool> row = conn->Step(ctx, *s);
    if (!row) {
      conn->Release(*s);
      return row.error();
    }
    if (!*row) break;
  }
  ExecResult r{sqlite3_changes64(conn->handle()), sqlite3_last_insert_rowid(conn->handle())};
  conn->Release(*s);
  return r;
}

// BEGIN, COMMIT and ROLLBACK run as statements the connection keeps prepared, not parsed anew
// for every transaction.
Error Control(Conn* conn, std::string_view sql) {
  Result<ExecResult> r = RunExec(Background(), conn, sql, {});
  return r ? Error() : r.error();
}

Row RunQueryRow(const Context& ctx, Conn* conn, std::string_view sql, std::span<const Arg> args) {
  Result<Conn::Stmt*> s = conn->Prepare(ctx, sql, args);
  if (!s) return Row(s.error());
  Result<bool> row = conn->Step(ctx, *s);
  if (!row) {
    conn->Release(*s);
    return Row(row.error());
  }
  if (!*row) {
    conn->Release(*s);
    return Row(ErrNoRows());
  }
  sqlite3_stmt* h = (*s)->handle;
  int n = sqlite3_column_count(h);
  std::vector<Value> values(n);
  std::vector<std::string> names(n);
  std::vector<Cell> cells(n);
  detail::ReadCells(*s, cells.data(), n);
  for (int i = 0; i < n; ++i) {
    (void)Convert(cells[i], values[i]);
    const char* name = sqlite3_column_name(h, i);
    names[i] = name ? name : "";
  }
  conn->Release(*s);
  return Row(std::move(values), std::move(names));
}

}  // namespace

// The first step runs here, so that a statement that fails at once (a constraint, a busy file)
// fails the call itself rather than its first Next.
Result<Rows> StartRows(const Context& ctx, Conn* conn, Lease lease, std::shared_ptr<TxState> tx,
                       std::string_view sql, std::span<const Arg> args) {
  Result<Conn::Stmt*> s = conn->Prepare(ctx, sql, args);
  if (!s) return s.error();
  Result<bool> row = conn->Step(ctx, *s);
  if (!row) {
    conn->Release(*s);
    return row.error();
  }
  Rows r;
  r.ctx_ = ctx;
  r.conn_ = conn;
  r.stmt_ = *s;
  r.columns_ = sqlite3_column_count((*s)->handle);
  r.lease_ = std::move(lease);
  r.tx_ = std::move(tx);
  r.open_ = true;
  r.pending_ = *row;
  if (!*row) r.Finish();
  return r;
}

// --- Lease -------------------------------------------------------------------------------------

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = o.conn_;
    o.pool_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

void Lease::Release() {
  if (pool_ && conn_) pool_->Return(conn_);
  pool_ = nullptr;
  conn_ = nullptr;
}

// --- Rows --------------------------------------------------------------------------------------

Rows::Rows(Rows&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      conn_(o.conn_),
      stmt_(o.stmt_),
      columns_(o.columns_),
      lease_(std::move(o.lease_)),
      tx_(std::move(o.tx_)),
      pending_(o.pending_),
      on_row_(o.on_row_),
      open_(o.open_),
      err_(std::move(o.err_)) {
  o.open_ = false;
  o.on_row_ = false;
  o.stmt_ = nullptr;
  o.conn_ = nullptr;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    ctx_ = std::move(o.ctx_);
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    columns_ = o.columns_;
    lease_ = std::move(o.lease_);
    tx_ = std::move(o.tx_);
    pending_ = o.pending_;
    on_row_ = o.on_row_;
    open_ = o.open_;
    err_ = std::move(o.err_);
    o.open_ = false;
    o.on_row_ = false;
    o.stmt_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

bool Rows::Live() const { return open_ && !(tx_ && tx_->done); }

void Rows::Finish() {
  // A cursor of a finished transaction no longer owns its statement: the transaction reset it.
  if (open_ && !(tx_ && tx_->done) && stmt_) conn_->Release(stmt_);
  stmt_ = nullptr;
  open_ = false;
  on_row_ = false;
  pending_ = false;
  lease_.Release();
  tx_.reset();
}

void Rows::Close() { Finish(); }

bool Rows::Next() {
  on_row_ = false;
  if (!open_) return false;
  if (!Live()) {
    err_ = ErrTxDone();
    Finish();
    return false;
  }
  if (pending_) {
    pending_ = false;
    on_row_ = true;
    return true;
  }
  Result<bool> row = conn_->Step(ctx_, stmt_);
  if (!row) {
    err_ = row.error();
    Finish();
    return false;
  }
  if (!*row) {
    Finish();
    return false;
  }
  on_row_ = true;
  return true;
}

int Rows::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_->handle) : 0; }

std::string Rows::ColumnName(int i) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_->handle, i) : nullptr;
  return n ? n : "";
}


// --- Tx ----------------------------------------------------------------------------------------

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (st_ && !st_->done) (void)Rollback();
    st_ = std::move(o.st_);
  }
  return *this;
}

Tx::~Tx() {
  if (st_ && !st_->done) (void)Rollback();
}

void Tx::End() {
  st_->lease.conn()->ReleaseAll();
  st_->done = true;
  st_->lease.Release();
}

Result<Conn*> Tx::Ready(const Context& ctx) {
  if (!st_ || st_->done) return ErrTxDone();
  if (st_->aborted) return ErrTxAborted();
  if (Error e = st_->ctx.Err()) {
    (void)Rollback();
    return e;
  }
  if (Error e = ctx.Err()) return e;
  Conn* c = st_->lease.conn();
  if (!c->InTransaction()) {
    st_->aborted = true;
    return ErrTxAborted();
  }
  return c;
}

// A statement error the caller may choose to tolerate; when SQLite ended the whole transaction
// with it, later statements must not run in autocommit mode one by one.
void Tx::NoteFailure() {
  if (st_ && !st_->done && !st_->lease.conn()->InTransaction()) st_->aborted = true;
}

Result<ExecResult> Tx::DoExec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Result<Conn*> c = Ready(ctx);
  if (!c) return c.error();
  Result<ExecResult> r = RunExec(ctx, *c, sql, args);
  if (!r) NoteFailure();
  return r;
}

Result<Rows> Tx::DoQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Result<Conn*> c = Ready(ctx);
  if (!c) return c.error();
  Result<Rows> r = StartRows(ctx, *c, Lease(), st_, sql, args);
  if (!r) NoteFailure();
  return r;
}

Row Tx::DoQueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Result<Conn*> c = Ready(ctx);
  if (!c) return Row(c.error());
  Row r = RunQueryRow(ctx, *c, sql, args);
  if (r.Err() && !errors::Is(r.Err(), ErrNoRows())) NoteFailure();
  return r;
}

Error Tx::DoExecScript(const Context& ctx, std::string_view sql) {
  Result<Conn*> c = Ready(ctx);
  if (!c) return c.error();
  Error e = (*c)->ExecScript(ctx, sql);
  if (e) NoteFailure();
  return e;
}

Error Tx::Commit() {
  if (!st_ || st_->done) return ErrTxDone();
  Conn* c = st_->lease.conn();
  if (st_->aborted) {
    End();
    return ErrTxAborted();
  }
  if (Error e = st_->ctx.Err()) {
    (void)Rollback();
    return e;
  }
  c->ReleaseAll();
  if (!c->InTransaction()) {
    End();
    return ErrTxAborted();
  }
  Error err = Control(c, "COMMIT");
  if (err && c->InTransaction()) (void)Control(c, "ROLLBACK");
  std::vector<std::function<void()>> after = std::move(st_->after_commit);
  st_->after_commit.clear();
  End();
  if (err) return err;
  for (auto& f : after) f();
  return Error();
}

Error Tx::Rollback() {
  if (!st_ || st_->done) return ErrTxDone();
  Conn* c = st_->lease.conn();
  c->ReleaseAll();
  Error err;
  if (c->InTransaction()) err = Control(c, "ROLLBACK");
  st_->after_commit.clear();
  End();
  return err;
}

void Tx::AfterCommit(std::function<void()> f) {
  if (st_ && !st_->done && f) st_->after_commit.push_back(std::move(f));
}

// One name for every level: SQLite's RELEASE and ROLLBACK TO act on the innermost savepoint of
// that name.
constexpr std::string_view kSavepoint = "quorvin_sp";

Error Tx::Savepoint(const Context& ctx) {
  Result<Conn*> c = Ready(ctx);
  if (!c) return c.error();
  Result<ExecResult> r = RunExec(ctx, *c, "SAVEPOINT " + std::string(kSavepoint), {});
  if (!r) {
    NoteFailure();
    return r.error();
  }
  st_->savepoints.push_back(st_->after_commit.size());
  return Error();
}

Error Tx::ReleaseSavepoint(const Context& ctx) {
  Result<Conn*> c = Ready(ctx);
  if (!c) return c.error();
  if (st_->savepoints.empty()) return errors::New("release savepoint: none open");
  Result<ExecResult> r = RunExec(ctx, *c, "RELEASE " + std::string(kSavepoint), {});
  if (!r) {
    NoteFailure();
    return r.error();
  }
  st_->savepoints.pop_back();
  return Error();
}

Error Tx::RollbackToSavepoint(const Context& ctx) {
  Result<Conn*> c = Ready(ctx);
  if (!c) return c.error();
  if (st_->savepoints.empty()) return errors::New("rollback to savepoint: none open");
  std::string name(kSavepoint);
  Result<ExecResult> r = RunExec(ctx, *c, "ROLLBACK TO " + name, {});
  if (r) r = RunExec(ctx, *c, "RELEASE " + name, {});
  if (!r) {
    NoteFailure();
    return r.error();
  }
  st_->after_commit.resize(st_->savepoints.back());
  st_->savepoints.pop_back();
  return Error();
}

// --- Pool --------------------------------------------------------------------------------------

Pool::Pool(std::string path, bool query_only, int max_open, std::function<void(Conn&)> on_open)
    : path_(std::move(path)), query_only_(query_only), max_open_(std::max(1, max_open)), on_open_(std::move(on_open)) {}

Pool::~Pool() { (void)Close(); }

Result<Lease> Pool::Acquire(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  base::MutexLock lk(mu_);
  const std::thread::id me = std::this_thread::get_id();
#ifndef NDEBUG
  // A thread that waits for a second connection while holding one stalls the whole pool once as
  // many threads as it has connections do so at the same time, which load alone brings about:
  // tests would pass and a busy server would freeze. So the nesting itself is the fault, caught on
  // every call in debug builds whether or not a connection happens to be free.
  const auto mine = std::count_if(busy_.begin(), busy_.end(), [&](const Busy& b) { return b.holder == me; });
  if (mine > 0 && mine < max_open_) {
    base::log::Printf("store: BUG: {} of {}: {}", query_only_ ? "reader pool" : "writer", path_,
                      kNestedAcquire);
    std::fprintf(stderr, "store: BUG: %s\n", kNestedAcquire);
    std::abort();
  }
#endif
  if (closed_) return ErrClosed();
  // With threads waiting, whatever comes back goes to them in turn: this thread queues too.
  if (waiters_.empty()) {
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      Conn* raw = c.get();
      busy_.push_back(Busy{std::move(c), me});
      return Lease(this, raw);
    }
    if (static_cast<int>(busy_.size()) + opening_ < max_open_) {
      ++opening_;
      lk.Unlock();
      return OpenCounted(me);
    }
  }
  // Only when nothing is free: a thread waiting its turn for a free connection holds no one up.
  bool all_mine = idle_.empty() && static_cast<int>(busy_.size()) >= max_open_ && opening_ == 0 &&
                  std::all_of(busy_.begin(), busy_.end(), [&](const Busy& b) { return b.holder == me; });
  if (all_mine) {
    base::log::Printf("store: BUG: {} of {}: {}", query_only_ ? "reader pool" : "writer", path_,
                      ErrSelfDeadlock().text());
    return ErrSelfDeadlock();
  }
  Waiter self;
  self.thread = me;
  waiters_.push_back(&self);
  Error err = ctx.Wait(lk, self.cv, [&]() REQUIRES(mu_) { return self.given || self.may_open || closed_; });
  // What was handed over is this thread's even when its context ended meanwhile: the caller's
  // next statement reports that end, and the connection goes back with the lease.
  if (self.given) return Lease(this, self.given);
  if (self.may_open) {
    lk.Unlock();
    return OpenCounted(me);
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  if (err) return err;
  return ErrClosed();
}

Result<Lease> Pool::OpenCounted(std::thread::id me) {
  Result<std::unique_ptr<Conn>> c = Conn::Open(path_, query_only_);
  if (c && on_open_) on_open_(**c);
  base::MutexLock lk(mu_);
  --opening_;
  if (!c) {
    // The room goes on to the next in line, which tries for itself.
    std::unique_ptr<Conn> none;
    HandOverLocked(none);
    return c.error();
  }
  if (closed_) {
    lk.Unlock();
    (void)(*c)->Close();
    return ErrClosed();
  }
  Conn* raw = c->get();
  busy_.push_back(Busy{std::move(*c), me});
  return Lease(this, raw);
}

bool Pool::HandOverLocked(std::unique_ptr<Conn>& c) {
  if (waiters_.empty() || closed_) return false;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  if (c) {
    w->given = c.get();
    busy_.push_back(Busy{std::move(c), w->thread});
  } else {
    w->may_open = true;
    ++opening_;
  }
  // Under the lock: a waiter whose wait ends otherwise destroys its condition variable once it
  // has the lock.
  w->cv.notify_one();
  return true;
}

void Pool::Return(Conn* c) {
  c->ReleaseAll();
  // A connection still inside a transaction (its rollback failed) must not serve anyone else.
  bool healthy = !c->InTransaction();
  if (!healthy) healthy = !c->ExecScript(Background(), "ROLLBACK") && !c->InTransaction();
  std::unique_ptr<Conn> owned;
  {
    base::MutexLock lk(mu_);
    auto it = std::find_if(busy_.begin(), busy_.end(), [&](const Busy& b) { return b.conn.get() == c; });
    if (it == busy_.end()) return;
    owned = std::move(it->conn);
    busy_.erase(it);
    if (healthy && !closed_) {
      if (!HandOverLocked(owned)) idle_.push_back(std::move(owned));
    } else {
      std::unique_ptr<Conn> none;
      HandOverLocked(none);  // room for a new one
    }
  }
  if (owned) (void)owned->Close();
}

Error Pool::Ping(const Context& ctx) {
  Result<Lease> l = Acquire(ctx);
  return l ? Error() : l.error();
}

Result<Tx> Pool::Begin(const Context& ctx) {
  Result<Lease> l = Acquire(ctx);
  if (!l) return l.error();
  if (Result<ExecResult> r = RunExec(ctx, l->conn(), "BEGIN", {}); !r) return r.error();
  auto st = std::make_shared<TxState>();
  st->lease = std::move(*l);
  st->ctx = ctx;
  return Tx(std::move(st));
}

size_t Pool::waitersForTest() {
  base::MutexLock lk(mu_);
  return waiters_.size();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    base::MutexLock lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    idle.swap(idle_);
    for (Waiter* w : waiters_) w->cv.notify_one();  // each leaves the line by itself
  }
  Error first;
  for (auto& c : idle) {
    Error e = c->Close();
    if (e && !first) first = e;
  }
  return first;
}

Result<ExecResult> Pool::DoExec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Result<Lease> l = Acquire(ctx);
  if (!l) return l.error();
  return RunExec(ctx, l->conn(), sql, args);
}

Result<Rows> Pool::DoQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Result<Lease> l = Acquire(ctx);
  if (!l) return l.error();
  Conn* c = l->conn();
  return StartRows(ctx, c, std::move(*l), nullptr, sql, args);
}

Row Pool::DoQueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Result<Lease> l = Acquire(ctx);
  if (!l) return Row(l.error());
  return RunQueryRow(ctx, l->conn(), sql, args);
}

Error Pool::DoExecScript(const Context& ctx, std::string_view sql) {
  Result<Lease> l = Acquire(ctx);
  if (!l) return l.error();
  return l->conn()->ExecScript(ctx, sql);
}

}  // namespace quorvin::servercore::store
