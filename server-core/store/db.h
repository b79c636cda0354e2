// The server's database handle: one SQLite file opened through a writer pool of exactly one
// connection, which serialises every change, and a query-only reader pool of six connections for
// plain reads. The assembly opens it once and hands services the DB; a service runs changes on the
// handle (its writer) or in a Tx from Begin, plain reads on Read(), and reads a whole result with
// CollectRows (collect.h). Tests use the kit in testing/. Thread-safe; a thread that holds a write
// transaction runs all of its database work through that transaction.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/store/migrate.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::store {

constexpr int kWriterConnections = 1;
constexpr int kReaderConnections = 6;

struct OpenOptions {
  // The migrations directory; empty means the built-in one.
  std::optional<std::vector<MigrationFile>> migrations;
  // Time recorded for applied migrations; empty means the wall clock.
  base::time::Clock clock;
};

class DB;
class Checkpointer;

// Opens (creating when missing) the database file at path and brings its schema up to date.
Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& opts = {});

class DB : public Querier {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The pool for plain reads: the readers once Open has succeeded, the writer before that.
  Pool& Read();
  Pool& Writer() { return *writer_; }

  // A transaction on the writer; it holds the writer until Commit or Rollback.
  Result<Tx> Begin(const Context& ctx) { return writer_->Begin(ctx); }
  Error Ping(const Context& ctx) { return writer_->Ping(ctx); }

  // For the thread that writes, between its transactions, once the write-ahead log has grown to
  // `frames` pages or more: copies the whole log into the file and has the next commit write the
  // log again from its beginning, waiting at most `wait` for the checkpoint under way and for the
  // readers still reading from the log. Under a steady load the background checkpoints never find
  // the whole log copied with no reader in it, which a restart needs, and the log would grow
  // without end. True when the log was restarted; false when it was shorter, or the wait ran out
  // (the next call tries again).
  Result<bool> RestartLog(const Context& ctx, int frames, std::chrono::milliseconds wait);

  // Stops the checkpoints, shrinks the memory maps and closes the readers, then the writer;
  // reports only the writer's close error. Idempotent.
  Error Close();

  // The thread that checkpoints the write-ahead log for the writer (checkpoint_internal.h).
  Checkpointer& checkpointerForTest() { return *checkpointer_; }

 protected:
  Result<ExecResult> DoExec(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> DoQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Row DoQueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Error DoExecScript(const Context& ctx, std::string_view sql) override;

 private:
  friend Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& opts);
  DB(std::unique_ptr<Checkpointer> checkpointer, std::unique_ptr<Pool> writer);

  // Declared first, so that it outlives the pools whose writer reports to it.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Pool> writer_;
  std::unique_ptr<Pool> read_;  // absent until Open has fully succeeded
};

}  // namespace quorvin::servercore::store
