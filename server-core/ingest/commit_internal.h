// Group commit: one writer thread applies the packets handed to it in write transactions it
// shares among them, each packet inside a savepoint of its own, so the writer's fixed cost per
// commit is shared while a packet that fails is undone alone. Whenever the writer is free it
// takes everything queued (up to kMaxBatch), applies it in arrival order and commits, so how many
// packets share a transaction depends on how many wait, not on how many threads hand them in.
// Thread-safe; the destructor applies what is queued and stops the thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <condition_variable>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::ingest {

using base::Context;
using base::Error;
using base::Result;

class GroupCommit {
 public:
  // Runs inside the shared transaction on the writer thread, with a context of the batch's own:
  // a packet under way finishes whatever becomes of its caller. Called again, from the start,
  // when SQLite ended the transaction because of another packet.
  using Apply = std::function<Error(const Context& ctx, store::Tx& tx)>;
  // Called once on the writer thread when the packet's transaction has ended, with the error Run
  // would return. It must not block: it hands any longer work to a thread of its own.
  using Done = std::function<void(Error)>;

  static constexpr size_t kMaxBatch = 1024;

  // Work of the writer's own, run on its thread after each batch with no transaction open (it
  // opens its own, briefly); its error is logged.
  using Upkeep = std::function<Error()>;

  explicit GroupCommit(store::DB& db, Upkeep upkeep = {});
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues apply for the writer and returns at once.
  void Submit(Apply apply, Done done);
  // Submit, then waits. Returns apply's error (its work undone, the other packets unaffected),
  // or the error of beginning or committing the transaction (nothing of the packet stored).
  // Without an error the packet's work has committed and its AfterCommit callbacks have run.
  Error Run(Apply apply);

  struct Stats {
    uint64_t Packets = 0;       // applied and committed
    uint64_t Transactions = 0;  // commits
    int64_t BusyNanos = 0;      // the writer thread's time in transactions (begin to commit)
  };
  Stats stats();
  // Packets handed in and not yet taken by the writer.
  size_t waitingForTest();

 private:
  struct Entry {
    Apply apply;
    Done done;
    Error result;
  };
  void loop();
  // Applies batch and commits; sets every entry's result.
  void runBatch(std::vector<Entry>& batch);

  store::DB& db_;
  const Upkeep upkeep_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry> waiting_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  Stats stats_ GUARDED_BY(mu_);
  bool upkeepFailed_ = false;  // writer thread only: one log line per run of failures
  std::thread writer_;
};

}  // namespace quorvin::servercore::ingest
