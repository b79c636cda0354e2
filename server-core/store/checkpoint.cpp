/*
 * The Checkpointer's hook and worker thread. OnCommit runs on the committing connection's thread:
 * it records the log length and, at or past frames_, sets wanted_ and wakes the thread. loop waits
 * for wanted_ or stopping_, opens its query-only connection on first need and runs a passive
 * checkpoint. Start must come before checkpoints happen, and Stop ends the loop and joins the
 * thread.
 */
#include "server-core/store/checkpoint_internal.h"

#include <sqlite3.h>

#include "base/log/log.h"
#include "server-core/store/conn_internal.h"

namespace quorvin::servercore::store {

Checkpointer::Checkpointer(std::string path, int frames) : path_(std::move(path)), frames_(frames) {}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Attach(Conn& c) {
  // Replaces SQLite's own hook, which would checkpoint on the committing thread.
  sqlite3_wal_hook(c.handle(), &Checkpointer::OnCommit, this);
}

// With frames_ at 8192, a commit that leaves 8191 frames only records the length. One that leaves
// 8192 or more asks for a checkpoint. When wanted_ is already set, a request is pending and no
// further wake-up is sent.
int Checkpointer::OnCommit(void* self, sqlite3*, const char*, int frames) {
  auto* cp = static_cast<Checkpointer*>(self);
  cp->logFrames_.store(frames, std::memory_order_relaxed);
  if (frames < cp->frames_) return SQLITE_OK;
  base::MutexLock lock(cp->mu_);
  if (!cp->wanted_) {
    cp->wanted_ = true;
    cp->cv_.notify_all();
  }
  return SQLITE_OK;
}

void Checkpointer::Start() {
  base::MutexLock lock(mu_);
  // Once stopping_ is set, Start does nothing, so a stopped checkpointer never restarts.
  if (started_ || stopping_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Checkpointer::Stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // The join happens only if Start made a thread. Stop can run more than once, as the destructor
  // does after an explicit Stop.
  if (thread_.joinable()) thread_.join();
}

uint64_t Checkpointer::checkpointsForTest() {
  base::MutexLock lock(mu_);
  return done_;
}

std::thread::id Checkpointer::threadForTest() {
  base::MutexLock lock(mu_);
  return ranOn_;
}

void Checkpointer::loop() {
  std::unique_ptr<Conn> conn;
  bool reported = false;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      // The predicate reads guarded fields while wait holds the lock, which the analysis cannot
      // see; hence the annotation.
      cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || wanted_; });
      if (stopping_) break;
      // wanted_ is cleared before the checkpoint runs, so a commit that crosses the threshold
      // during the checkpoint asks for another.
      wanted_ = false;
    }
    if (!conn) {
      // Query-only: this connection never writes a row, and opening it takes no write lock.
      Result<std::unique_ptr<Conn>> c = Conn::Open(path_, /*query_only=*/true);
      if (!c) {
        if (!reported) base::log::Printf("store: checkpoint: open {}: {}", path_, c.error().text());
        reported = true;
        // Only the first failure is logged, through reported.
        continue;  // the next commit past the threshold tries again
      }
      conn = std::move(*c);
    }
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    // Masking to the primary code lets every extended busy code count as busy, and busy is not
    // logged. done_ is counted even when the checkpoint failed.
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
      if (!reported) base::log::Printf("store: checkpoint of {}: {}", path_, conn->ErrorFrom(rc).text());
      reported = true;
    }
    base::MutexLock lock(mu_);
    ++done_;
    ranOn_ = std::this_thread::get_id();
  }
  if (conn) (void)conn->Close();
}

}  // namespace quorvin::servercore::store
