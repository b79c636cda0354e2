// Group commit: packets that wait for the writer at the same time are applied in one write
// transaction, each inside a savepoint of its own, so the writer's fixed cost per commit is
// shared while a packet that fails is undone alone. Whoever finds the writer free leads: it takes
// the packets waiting (its own among them, up to kMaxBatch), applies them in arrival order and
// commits; the others wait for their results. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
  // Runs inside the shared transaction on the leading thread, with a context of the batch's
  // own: a packet under way finishes whatever becomes of its caller. Called again, from the
  // start, when SQLite ended the transaction because of another packet.
  using Apply = std::function<Error(const Context& ctx, store::Tx& tx)>;

  static constexpr size_t kMaxBatch = 64;

  explicit GroupCommit(store::DB& db) : db_(db) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Returns apply's error (its work undone, the other packets unaffected), or the error of
  // beginning or committing the transaction (nothing of the packet stored). Without an error
  // the packet's work has committed and its AfterCommit callbacks have run.
  Error Run(Apply apply);

  struct Stats {
    uint64_t Packets = 0;       // applied and committed
    uint64_t Transactions = 0;  // commits
  };
  Stats stats();
  // Callers waiting for a leader to take them.
  size_t waitingForTest();

 private:
  struct Entry {
    Apply apply;
    Error result;
    bool done = false;  // guarded by mu_
  };
  // Applies batch and commits; sets every entry's result. Runs with no lock held.
  void runBatch(std::vector<Entry*> batch);

  store::DB& db_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry*> waiting_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;
  Stats stats_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::ingest
