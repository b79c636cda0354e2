#include "server-core/store/db.h"

#include <sqlite3.h>

#include "server-core/store/checkpoint_internal.h"
#include "server-core/store/conn_internal.h"

namespace quorvin::servercore::store {

namespace errors = base::errors;

Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& opts) {
  Context bg;
  if (path.empty()) return errors::Wrap(errors::New("empty database path"), "open sqlite");

  // The writer's commits leave checkpoints to a thread of their own: a commit that also copied
  // thousands of pages back into the file would hold up every packet queued behind it.
  auto checkpointer = std::make_unique<Checkpointer>(path);
  Checkpointer* cp = checkpointer.get();
  auto writer = std::make_unique<Pool>(path, /*query_only=*/false, kWriterConnections,
                                       [cp](Conn& c) { cp->Attach(c); });
  if (Error e = writer->Ping(bg)) {
    (void)writer->Close();
    return errors::Wrap(e, "ping sqlite");
  }

  std::unique_ptr<DB> db(new DB(std::move(checkpointer), std::move(writer)));
  const std::vector<MigrationFile>& dir = opts.migrations ? *opts.migrations : BuiltinMigrations();
  if (Error e = Migrate(*db, dir, opts.clock)) {
    (void)db->writer_->Close();
    return e;
  }

  auto reader = std::make_unique<Pool>(path, /*query_only=*/true, kReaderConnections);
  if (Error e = reader->Ping(bg)) {
    (void)reader->Close();
    (void)db->writer_->Close();
    return errors::Wrap(e, "ping sqlite reader");
  }
  db->read_ = std::move(reader);
  db->checkpointer_->Start();
  return db;
}

DB::DB(std::unique_ptr<Checkpointer> checkpointer, std::unique_ptr<Pool> writer)
    : checkpointer_(std::move(checkpointer)), writer_(std::move(writer)) {}

DB::~DB() { (void)Close(); }

Pool& DB::Read() { return read_ ? *read_ : *writer_; }

Result<bool> DB::RestartLog(const Context& ctx, int frames, std::chrono::milliseconds wait) {
  if (checkpointer_->LogFrames() < frames) return false;
  Result<Lease> lease = writer_->Acquire(ctx);
  if (!lease) return lease.error();
  sqlite3* h = lease->conn()->handle();
  // The connection's own time-out is for transactions; this wait holds up the writer.
  sqlite3_busy_timeout(h, static_cast<int>(wait.count()));
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_RESTART, &log, &copied);
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  if ((rc & 0xff) == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) return lease->conn()->ErrorFrom(rc);
  return true;
}

Error DB::Close() {
  Context bg;
  checkpointer_->Stop();
  // Dropping the maps first lets the closes release the file's address space promptly.
  if (read_) {
    (void)read_->Exec(bg, "PRAGMA mmap_size = 0");
    (void)read_->Close();
  }
  (void)writer_->Exec(bg, "PRAGMA mmap_size = 0");
  return writer_->Close();
}

Result<ExecResult> DB::DoExec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return writer_->Exec(ctx, sql, args);
}

Result<Rows> DB::DoQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return writer_->Query(ctx, sql, args);
}

Row DB::DoQueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return writer_->QueryRow(ctx, sql, args);
}

Error DB::DoExecScript(const Context& ctx, std::string_view sql) { return writer_->ExecScript(ctx, sql); }

}  // namespace quorvin::servercore::store
