// The agent's durable outbox: one Store per process keeps every record set appended for each
// configured server until that server has acknowledged it, hands the oldest rows out as numbered
// batches (one sequence counter for the whole store, never reused, even across crashes) and spills
// to segment files in its directory when rows pile up or age, at Flush and at Close.
// Thread-safe: every operation holds the store's one lock for its whole run, file work included.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/wal/fileops.h"
#include "agent/internal/wal/files.h"
#include "agent/internal/wal/records.h"
#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::agent::wal {

using base::time::Duration;

inline constexpr int64_t kMaxRows = 50000;          // on disk, all servers together
inline constexpr Duration kRetention = base::time::Hour * 72;
inline constexpr int64_t kSpillRows = 20000;        // buffered rows that trigger a spill
inline constexpr Duration kSpillAge = base::time::Second * 90;
inline constexpr int64_t kEvictAbove = 40000;       // buffered rows after a failed spill
inline constexpr uint64_t kSeqBlock = 1000;         // sequence numbers reserved per state write

// One server's oldest unacknowledged rows under one sequence number.
struct Batch {
  uint64_t Seq = 0;
  wal::Records Records;
};

struct Options {
  base::time::Clock now;  // empty: the wall clock
  FileOps files;          // empty members: the real system calls
};

class Store {
 public:
  // Opens (creating with mode 0700) the outbox directory and loads what it holds for the named
  // servers. persist and persist_window are accepted for the agent configuration's sake and
  // change nothing: the outbox is always durable.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir,
                                             const std::vector<std::string>& servers, bool persist,
                                             Duration persist_window, Options opts = {});

  // Takes over the record set for server. Gives the rows dropped for the limits during this call;
  // the only error is an unknown server. Non-finite metric values are dropped (and logged) first.
  Result<int64_t> Append(const std::string& server, Records rec);
  // The server's batch in flight, or else its oldest pending rows (up to max_rows, a single larger
  // group alone) under a new sequence number; nullopt when nothing is pending.
  // After the outbox started afresh, the server's first batch is empty: its acknowledgement,
  // fast-forwarded first, carries the server's watermark past which numbering continues.
  Result<std::optional<Batch>> NextBatch(const std::string& server, int64_t max_rows);
  // Acknowledges the server's batch in flight when it has exactly this sequence; else nothing.
  Error Ack(const std::string& server, uint64_t seq);
  // Makes every sequence number handed out later exceed the watermark. A watermark of 2^64 - 1
  // leaves no such number: it is accepted, and every later allocation fails.
  Error FastForward(uint64_t watermark);
  // The server's rows not yet acknowledged, in memory and on disk; 0 for an unknown server.
  int64_t Pending(const std::string& server);
  // Spill now. Flush is called after every session, Close once at stop; the store stays usable.
  Error Flush();
  // Spills what is buffered. Every producer must have stopped first: an Append after Close is a
  // bug of the caller (asserted in debug builds, an error otherwise).
  Error Close();

  ~Store();

 private:
  struct claim {
    uint64_t seq = 0;
    uint64_t from = 0;
    uint64_t to = 0;
    int64_t n = 0;
    bool covers(uint64_t gid) const { return from <= gid && gid <= to; }
  };
  struct cursor {
    uint64_t acked = 0;
    std::optional<wal::Store::claim> claim;
    // The outbox started afresh: the server's first batch is an empty one whose acknowledgement,
    // once fast-forwarded, clears the mark.
    bool resync = false;
    uint64_t resyncSeq = 0;  // sequence of the empty batch handed out, 0 = none yet
    bool resyncFF = false;   // a fast-forward came after that batch was handed out
  };
  using claimMap = std::map<std::string, std::optional<claim>>;

  Store(std::string dir, Options opts);

  Time nowLocked() const;
  walState stateLocked(const claimMap* claims) const;
  Error saveStateLocked();
  // On success the spilled groups move to `spilled`, for the caller to free outside the lock.
  Result<int64_t> spillLocked(std::deque<memGroup>& spilled);
  Result<uint64_t> allocSeqLocked();
  Error expireLocked();
  Result<Batch> loadClaimLocked(const std::string& server, const claim& c);
  Result<std::optional<Batch>> nextDiskBatchLocked(const std::string& server, cursor& cur,
                                                   int64_t max_rows);
  Result<std::optional<Batch>> nextMemBatchLocked(const std::string& server, cursor& cur,
                                                  int64_t max_rows);
  bool dropClaimedLocked(const std::string& server, const claim& c);
  int64_t evictOldestLocked(int64_t want);
  void gcLocked();
  void countNonFiniteLocked(int64_t dropped);

  static bool expireIndex(std::vector<diskGroup>& index, Time cutoff);
  static void reconcileClaims(claimMap& claims, const std::vector<diskGroup>& index,
                              const std::deque<memGroup>* mem);
  static int64_t capOldest(std::vector<diskGroup>& index, const claimMap& claims, int64_t max_rows);
  claimMap claimsLocked() const;

  const std::string dir_;
  const Options opts_;
  std::mutex mu_;
  // Everything below is guarded by mu_.
  const int64_t maxRows_ = kMaxRows;
  const Duration retention_ = kRetention;
  std::deque<memGroup> mem_;
  int64_t memRows_ = 0;
  std::vector<diskGroup> disk_;
  uint64_t nextSeg_ = 1;
  std::map<std::string, cursor> cursors_;
  uint64_t nextGid_ = 1;
  uint64_t seqNext_ = 0;
  uint64_t seqCeil_ = 0;
  uint64_t durableSeq_ = 1;
  int64_t nonFinite_ = 0;  // metric values dropped for being NaN or infinite
  bool closed_ = false;
};

}  // namespace quorvin::agent::wal
