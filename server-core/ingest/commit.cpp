#include "server-core/ingest/commit_internal.h"

#include <algorithm>

namespace quorvin::servercore::ingest {

namespace errors = base::errors;

Error GroupCommit::Run(Apply apply) {
  Entry self{std::move(apply)};
  base::MutexLock lock(mu_);
  waiting_.push_back(&self);
  for (;;) {
    if (self.done) return self.result;
    if (leading_) {
      cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return self.done || !leading_; });
      continue;
    }
    leading_ = true;
    size_t n = std::min(waiting_.size(), kMaxBatch);
    std::vector<Entry*> batch(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.Unlock();
    runBatch(batch);
    lock.Lock();
    for (Entry* e : batch) {
      e->done = true;
      if (!e->result) ++stats_.Packets;
    }
    leading_ = false;
    cv_.notify_all();
  }
}

GroupCommit::Stats GroupCommit::stats() {
  base::MutexLock lock(mu_);
  return stats_;
}

size_t GroupCommit::waitingForTest() {
  base::MutexLock lock(mu_);
  return waiting_.size();
}

void GroupCommit::runBatch(std::vector<Entry*> batch) {
  const Context ctx;
  while (!batch.empty()) {
    Result<store::Tx> tx = db_.Begin(ctx);
    if (!tx) {
      for (Entry* e : batch) e->result = errors::Wrap(tx.error(), "ingest: begin");
      return;
    }
    std::vector<Entry*> applied;
    bool ended = false;  // SQLite ended the transaction: what was applied in it is gone
    for (size_t i = 0; i < batch.size() && !ended; ++i) {
      Entry* e = batch[i];
      Error err = tx->Savepoint(ctx);
      if (err) {
        e->result = errors::Wrap(err, "ingest: savepoint");
        ended = true;
      } else if (err = e->apply(ctx, *tx); !err && !(err = tx->ReleaseSavepoint(ctx))) {
        applied.push_back(e);
        continue;
      } else {
        e->result = err;
        ended = bool(tx->RollbackToSavepoint(ctx));
      }
      if (ended) {
        // Apply again, in a new transaction, the packets that went with it and those not reached.
        applied.insert(applied.end(), batch.begin() + static_cast<std::ptrdiff_t>(i) + 1, batch.end());
      }
    }
    if (ended) {
      (void)tx->Rollback();
      for (Entry* e : applied) e->result = Error();
      batch = std::move(applied);
      continue;
    }
    Error err = tx->Commit();
    if (err) {
      for (Entry* e : applied) e->result = errors::Wrap(err, "ingest: commit");
    } else {
      base::MutexLock lock(mu_);
      ++stats_.Transactions;
    }
    return;
  }
}

}  // namespace quorvin::servercore::ingest
