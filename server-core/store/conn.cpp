#include "server-core/store/conn_internal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/text/text.h"

namespace quorvin::servercore::store {

namespace errors = base::errors;

const Error& ErrNoRows() {
  static const Error e = errors::New("sql: no rows in result set");
  return e;
}

const Error& ErrTxDone() {
  static const Error e = errors::New("sql: transaction has already been committed or rolled back");
  return e;
}

const Error& ErrClosed() {
  static const Error e = errors::New("sql: database is closed");
  return e;
}

const Error& ErrSelfDeadlock() {
  static const Error e = errors::New(
      "store: connection wanted by the thread that already holds every connection of the pool "
      "(run the statement through the open transaction)");
  return e;
}

const Error& ErrTxAborted() {
  static const Error e = errors::New("store: sqlite rolled the transaction back");
  return e;
}

// errors::As finds a SqliteError anywhere in err's chain, so wrapped errors still yield their
// code.
int ErrorCode(const Error& err) {
  const SqliteError* e = errors::As<SqliteError>(err);
  return e ? e->code : 0;
}

bool IsUniqueViolation(const Error& err) {
  int code = ErrorCode(err);
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE masked with 0xff
// gives SQLITE_CONSTRAINT, so every constraint kind matches.
bool IsConstraintViolation(const Error& err) { return (ErrorCode(err) & 0xff) == SQLITE_CONSTRAINT; }

namespace {

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return errors::New(fmt::format("{} {}: {}", op, path, errors::ErrnoText(errnum)));
}

// The busy timeout first, so that every later pragma already waits on a locked file; the rest in
// alphabetical order. auto_vacuum only takes effect on a file that has no table yet, which is
// the case for the writer's first connection to a new file. The writer skips query_only; readers
// skip auto_vacuum, because setting it takes the write lock, and a reader opened while a write
// transaction is open must not wait for that transaction.
constexpr const char* kPragmas[] = {
    "PRAGMA busy_timeout = 5000",  // kBusyTimeoutMs
    "PRAGMA auto_vacuum = INCREMENTAL",
    "PRAGMA cache_size = -65536",
    "PRAGMA foreign_keys = ON",
    "PRAGMA journal_mode = WAL",
    "PRAGMA mmap_size = 268435456",
    "PRAGMA query_only = ON",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA temp_store = MEMORY",
    "PRAGMA wal_autocheckpoint = 8192",
};

// With a handle the message is the connection's last one, without one the code's generic text.
// Equal texts are written once as "str (rc)", otherwise as "str: msg (rc)"; a busy primary code
// adds " (SQLITE_BUSY)".
Error MakeSqliteError(sqlite3* db, int rc) {
  std::string str = sqlite3_errstr(rc);
  std::string msg = db ? sqlite3_errmsg(db) : str;
  std::string busy = (rc & 0xff) == SQLITE_BUSY ? " (SQLITE_BUSY)" : "";
  std::string full = msg == str ? fmt::format("{} ({}){}", str, rc, busy)
                                : fmt::format("{}: {} ({}){}", str, msg, rc, busy);
  return errors::Typed(SqliteError{rc, msg}, std::move(full));
}

// True for an empty tail or one made only of whitespace and semicolons; comments are not blank and
// are checked by preparing them.
bool Blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  return true;
}

}  // namespace

// Walks dir one component at a time, so "data/server" checks "data" and then "data/server".
// Existing components keep their mode, and each created one is chmod'ed to 0700 because mkdir's
// mode is cut by the umask. EEXIST means it appeared after the stat.
Error MakeOwnerOnlyDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  std::filesystem::path full(dir);
  std::filesystem::path prefix;
  for (const auto& part : full) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return PathError("mkdir", prefix.string(), errno);
    }
    if (::chmod(prefix.c_str(), 0700) != 0) return PathError("chmod", prefix.string(), errno);
  }
  return Error();
}

Error PrepareOwnerOnlyFile(const std::string& path) {
  if (Error e = MakeOwnerOnlyDirs(std::filesystem::path(path).parent_path().string())) return e;
  // O_EXCL makes an existing file an early success with its mode untouched; only a file created
  // here is set to 0600.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Error();
    return PathError("open", path, errno);
  }
  Error err;
  // fchmod on the new descriptor restores what the umask removed from 0600.
  if (::fchmod(fd, 0600) != 0) err = PathError("chmod", path, errno);
  ::close(fd);
  return err;
}

Conn::Conn(sqlite3* db, bool query_only) : db_(db), query_only_(query_only) {
  // Extended codes let ErrorCode tell kinds such as SQLITE_CONSTRAINT_UNIQUE apart. The progress
  // handler runs every 1000 virtual-machine steps.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_progress_handler(db_, 1000, &Conn::OnProgress, this);
}

Conn::~Conn() { (void)Close(); }

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool query_only) {
  if (Error e = PrepareOwnerOnlyFile(path)) return e;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = MakeSqliteError(db, rc);
    // sqlite3_open_v2 may hand back a handle even on failure; it is closed only after its message
    // has been read.
    sqlite3_close(db);
    return e;
  }
  std::unique_ptr<Conn> c(new Conn(db, query_only));
  Context bg;
  for (const char* pragma : kPragmas) {
    std::string_view p(pragma);
    if (!query_only && p.find("query_only") != std::string_view::npos) continue;
    if (query_only && p.find("auto_vacuum") != std::string_view::npos) continue;
    if (p.find("journal_mode") != std::string_view::npos) {
      // The pragma answers with the mode in force; a file that cannot do WAL answers otherwise.
      Result<Stmt*> s = c->Prepare(bg, p, {});
      if (!s) return s.error();
      Result<bool> row = c->Step(bg, *s);
      std::string mode;
      if (row && *row) {
        const unsigned char* t = sqlite3_column_text((*s)->handle, 0);
        mode = t ? reinterpret_cast<const char*>(t) : "";
      }
      // Released before the row's error is checked, so the statement goes back to the cache on
      // both paths.
      c->Release(*s);
      if (!row) return row.error();
      if (mode != "wal") return errors::New(fmt::format("journal_mode WAL refused (mode {})", base::text::Quote(mode)));
      continue;
    }
    if (Error e = c->ExecScript(bg, p)) return e;
  }
  return c;
}

Error Conn::Close() {
  if (!db_) return Error();
  // Every statement is finalized first; sqlite3_close fails with SQLITE_BUSY while any is left.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s->handle);
  cache_.clear();
  busy_cached_ = 0;
  for (auto& s : oneoff_) sqlite3_finalize(s->handle);
  oneoff_.clear();
  int rc = sqlite3_close(db_);
  Error err;
  if (rc != SQLITE_OK) {
    err = MakeSqliteError(db_, rc);
    // close_v2 closes the handle once nothing holds it; db_ is cleared either way, so a second
    // Close returns no error.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return err;
}

bool Conn::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int Conn::OnProgress(void* self) {
  const Context* scope = static_cast<Conn*>(self)->scope_;
  // A nonzero return makes SQLite stop the statement with SQLITE_INTERRUPT; with no call running,
  // scope_ is null and nothing is stopped.
  return scope && scope->Done() ? 1 : 0;
}

Error Conn::ErrorFrom(int rc) const { return MakeSqliteError(db_, rc); }

Error Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (!db_) return ErrClosed();
  if (Error e = ctx.Err()) return e;
  std::string text(sql);
  scope_ = &ctx;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  scope_ = nullptr;
  if (rc == SQLITE_OK) return Error();
  // An interrupt while ctx is done is reported as ctx's own error; an interrupt with ctx still
  // live stays a SQLite error.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return ErrorFrom(rc);
}

Result<Conn::Stmt*> Conn::Prepare(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!db_) return ErrClosed();
  if (Error e = ctx.Err()) return e;
  Stmt* s = nullptr;
  // The transparent Hash and equal_to<> let a string_view look up the std::string keys without
  // building a string.
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->busy) {
    s = it->second.get();
  } else {
    sqlite3_stmt* h = nullptr;
    const char* tail = nullptr;
    // Only SQL with no cache entry is prepared persistent and cached; when the entry exists but is
    // busy, the new copy is a one-off kept in oneoff_.
    bool cache = it == cache_.end();
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                cache ? SQLITE_PREPARE_PERSISTENT : 0, &h, &tail);
    if (rc != SQLITE_OK) return ErrorFrom(rc);
    if (!h) return errors::New("store: empty statement");
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (!Blank(rest)) {
      // A tail of comments only is fine; a second statement is not.
      sqlite3_stmt* next = nullptr;
      rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
      // Preparing the rest yields no statement when it holds only comments; a statement or an
      // error there rejects the call.
      sqlite3_finalize(next);
      if (rc != SQLITE_OK || next) {
        sqlite3_finalize(h);
        return errors::New("store: one statement per call; run several with ExecScript");
      }
    }
    auto owned = std::make_unique<Stmt>(Stmt{h, cache, false});
    s = owned.get();
    if (cache) {
      // Once 512 texts are cached, every statement not in use is finalized and dropped; busy ones
      // stay, because a caller still steps them.
      if (cache_.size() >= 512) {
        // Texts built at run time (IN lists of varying length) must not grow the cache forever.
        for (auto i = cache_.begin(); i != cache_.end();) {
          if (i->second->busy) {
            ++i;
          } else {
            sqlite3_finalize(i->second->handle);
            i = cache_.erase(i);
          }
        }
      }
      cache_.emplace(std::string(sql), std::move(owned));
    } else {
      oneoff_.push_back(std::move(owned));
    }
  }
  // Marked busy before binding, so every failure below goes through Release, which resets a cached
  // statement or finalizes a one-off.
  s->busy = true;
  if (s->cached) ++busy_cached_;

  int want = sqlite3_bind_parameter_count(s->handle);
  if (want != static_cast<int>(args.size())) {
    Release(s);
    return errors::New(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    int n = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull: rc = sqlite3_bind_null(s->handle, n); break;
      case Arg::Kind::kInt: rc = sqlite3_bind_int64(s->handle, n, a.int_value()); break;
      case Arg::Kind::kUint:
        // SQLite integers are signed 64-bit; a value with the top bit set would not fit, so it is
        // refused with an error.
        if (a.uint_value() >= (uint64_t(1) << 63)) {
          Release(s);
          return errors::New(fmt::format(
              "sql: converting argument ${} type: uint64 values with high bit set are not supported", n));
        }
        rc = sqlite3_bind_int64(s->handle, n, static_cast<int64_t>(a.uint_value()));
        break;
      case Arg::Kind::kReal: rc = sqlite3_bind_double(s->handle, n, a.real_value()); break;
      case Arg::Kind::kText:
      case Arg::Kind::kOwnedText:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Arg need not outlive the statement.
        rc = sqlite3_bind_text64(s->handle, n, a.bytes().data(), a.bytes().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        // A zero-length blob is still a blob, not NULL.
        rc = a.bytes().empty() ? sqlite3_bind_zeroblob(s->handle, n, 0)
                               : sqlite3_bind_blob64(s->handle, n, a.bytes().data(), a.bytes().size(),
                                                     SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) {
      Error e = ErrorFrom(rc);
      Release(s);
      return e;
    }
  }
  return s;
}

void Conn::Release(Stmt* s) {
  if (!s) return;
  if (s->cached) {
    // A cached statement stays prepared: reset rewinds it and clear_bindings sets every parameter
    // back to NULL; busy_cached_ drops only if this one was counted.
    sqlite3_reset(s->handle);
    sqlite3_clear_bindings(s->handle);
    if (s->busy) --busy_cached_;
    s->busy = false;
    return;
  }
  for (auto i = oneoff_.begin(); i != oneoff_.end(); ++i) {
    if (i->get() == s) {
      sqlite3_finalize(s->handle);
      oneoff_.erase(i);
      return;
    }
  }
}

void Conn::ReleaseAll() {
  // With no cached statement busy, the walk over the cache is skipped. One-offs exist only between
  // Prepare and Release, so all of them are finalized.
  if (busy_cached_ > 0) {
    for (auto& [sql, s] : cache_) {
      if (s->busy) Release(s.get());
    }
  }
  for (auto& s : oneoff_) sqlite3_finalize(s->handle);
  oneoff_.clear();
}

Result<bool> Conn::Step(const Context& ctx, Stmt* s) {
  if (Error e = ctx.Err()) return e;
  scope_ = &ctx;
  int rc = sqlite3_step(s->handle);
  scope_ = nullptr;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Same mapping as ExecScript: an interrupt caused by ctx ending returns ctx's own error.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return ErrorFrom(rc);
}

}  // namespace quorvin::servercore::store
