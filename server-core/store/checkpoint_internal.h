// Checkpoints of the write-ahead log on a thread and connection of their own, so the writer's
// commits never copy pages back into the database file: the writer's connection reports the log's
// length after each commit (Attach), and once it reaches kCheckpointFrames pages this thread runs a
// passive checkpoint, which waits for no reader and no writer. Thread-safe; Stop joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/thread_annotations.h"

struct sqlite3;

namespace quorvin::servercore::store {

class Conn;

// The log's length, in pages, that starts a checkpoint (the automatic checkpoint's threshold).
constexpr int kCheckpointFrames = 8192;

class Checkpointer {
 public:
  explicit Checkpointer(std::string path, int frames = kCheckpointFrames);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Makes c's commits report to this checkpointer instead of checkpointing themselves.
  void Attach(Conn& c);
  // Starts the thread (its connection opens on the first checkpoint). Idempotent.
  void Start() EXCLUDES(mu_);
  // Ends the thread and closes its connection; later commits only note the log's length.
  void Stop() EXCLUDES(mu_);

  // The log's length, in pages, after the last commit of an attached connection.
  int LogFrames() const { return logFrames_.load(std::memory_order_relaxed); }

  // Checkpoints run so far, and the thread that ran the last one.
  uint64_t checkpointsForTest() EXCLUDES(mu_);
  std::thread::id threadForTest() EXCLUDES(mu_);

 private:
  static int OnCommit(void* self, sqlite3* db, const char* name, int frames);
  void loop();

  const std::string path_;
  const int frames_;
  std::atomic<int> logFrames_{0};
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t done_ GUARDED_BY(mu_) = 0;
  std::thread::id ranOn_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace quorvin::servercore::store
