#include "server-core/ingest/commit_internal.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "base/log/log.h"

namespace quorvin::servercore::ingest {

namespace errors = base::errors;

GroupCommit::GroupCommit(store::DB& db, Upkeep upkeep)
    : db_(db), upkeep_(std::move(upkeep)), writer_([this] { loop(); }) {}

GroupCommit::~GroupCommit() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  writer_.join();
}

void GroupCommit::Submit(Apply apply, Done done) {
  base::MutexLock lock(mu_);
  waiting_.push_back(Entry{std::move(apply), std::move(done), Error()});
  cv_.notify_all();
}

Error GroupCommit::Run(Apply apply) {
  struct Wait {
    base::Mutex mu;
    std::condition_variable_any cv;
    bool done GUARDED_BY(mu) = false;
    Error result GUARDED_BY(mu);
  };
  auto w = std::make_shared<Wait>();
  Submit(std::move(apply), [w](Error err) {
    base::MutexLock lock(w->mu);
    w->result = std::move(err);
    w->done = true;
    w->cv.notify_all();
  });
  base::MutexLock lock(w->mu);
  w->cv.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return w->done; });
  return w->result;
}

GroupCommit::Stats GroupCommit::stats() {
  base::MutexLock lock(mu_);
  return stats_;
}

size_t GroupCommit::waitingForTest() {
  base::MutexLock lock(mu_);
  return waiting_.size();
}

void GroupCommit::loop() {
  for (;;) {
    std::vector<Entry> batch;
    {
      base::MutexLock lock(mu_);
      cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopping, and everything handed in is done
      size_t n = std::min(waiting_.size(), kMaxBatch);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    auto start = std::chrono::steady_clock::now();
    runBatch(batch);
    int64_t busy = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                       .count();
    {
      base::MutexLock lock(mu_);
      stats_.BusyNanos += busy;
      for (const Entry& e : batch)
        if (!e.result) ++stats_.Packets;
    }
    // The writer thread is the only one: a callback that throws must not end it. Each packet's
    // own work is let go first, so that what it holds is freed by whoever finishes with it last
    // (the callback's thread), not here in the writer's time.
    for (Entry& e : batch) {
      e.apply = nullptr;
      try {
        Done done = std::move(e.done);
        done(std::move(e.result));
      } catch (const std::exception& ex) {
        base::log::Printf("ingest: after the commit: {}", ex.what());
      } catch (...) {
        base::log::Printf("ingest: after the commit: unknown exception");
      }
    }
    if (upkeep_) {
      try {
        if (Error e = upkeep_()) {
          if (!upkeepFailed_) base::log::Printf("ingest: writer upkeep: {}", e.text());
          upkeepFailed_ = true;
        } else {
          upkeepFailed_ = false;
        }
      } catch (const std::exception& ex) {
        base::log::Printf("ingest: writer upkeep: {}", ex.what());
      }
    }
  }
}

void GroupCommit::runBatch(std::vector<Entry>& all) {
  const Context ctx;
  std::vector<Entry*> batch;
  batch.reserve(all.size());
  for (Entry& e : all) batch.push_back(&e);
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
      } else {
        // An exception fails its packet like an error, and the rest of the batch goes on.
        try {
          err = e->apply(ctx, *tx);
        } catch (const std::exception& ex) {
          err = errors::New(std::string("ingest: ") + ex.what());
        } catch (...) {
          err = errors::New("ingest: unknown exception");
        }
        if (!err && !(err = tx->ReleaseSavepoint(ctx))) {
          applied.push_back(e);
          continue;
        }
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
