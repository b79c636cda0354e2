// The outbox's files, internal to package wal: append-only segment files of JSON lines (one line
// per group), the state file state.json and the temp files "wal-*.tmp" through which both are
// written. Every function is stateless and returns the file system's or the encoder's error
// unchanged; the store serialises all calls on one directory under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/wal/fileops.h"
#include "agent/internal/wal/records.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"

namespace quorvin::agent::wal {

using base::Error;
using base::Result;
using base::time::Time;

inline constexpr int64_t kStateVersion = 2;
inline constexpr char kStateFile[] = "state.json";

// One group as a segment line holds it.
struct segLine {
  Time At;
  uint64_t Gid = 0;
  std::string Owner;
  Records R;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("at", &segLine::At), Field("gid", &segLine::Gid),
                              Field("owner", &segLine::Owner), Field("r", &segLine::R));
  }
};

// A group still in memory: the caller's lists, held without copying.
struct memGroup {
  uint64_t gid = 0;
  std::string owner;
  Time at;
  Records rec;
  int64_t n = 0;
};

// Where one group's line lies; the records stay on disk until a batch needs them.
struct diskGroup {
  uint64_t gid = 0;
  std::string owner;
  uint64_t seg = 0;
  int64_t line = 0;
  int64_t off = 0;
  int64_t size = 0;  // including the newline
  Time at;
  int64_t n = 0;
  bool operator==(const diskGroup&) const = default;
};

struct cursorState {
  uint64_t Acked = 0;
  uint64_t ClaimSeq = 0;
  uint64_t ClaimFrom = 0;
  uint64_t ClaimTo = 0;
  int64_t ClaimN = 0;
  // Set after the outbox started afresh, until the server's watermark has been taken over.
  bool Resync = false;
  bool operator==(const cursorState&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = cursorState;
    return base::json::Fields(
        Field("acked", &T::Acked), Field("claim_seq", &T::ClaimSeq, kOmitEmpty),
        Field("claim_from", &T::ClaimFrom, kOmitEmpty), Field("claim_to", &T::ClaimTo, kOmitEmpty),
        Field("claim_n", &T::ClaimN, kOmitEmpty), Field("resync", &T::Resync, kOmitEmpty));
  }
};

struct walState {
  int64_t V = 0;
  uint64_t NextSeq = 0;
  uint64_t NextGid = 0;
  std::map<std::string, cursorState> Cursors;
  bool operator==(const walState&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = walState;
    return base::json::Fields(Field("v", &T::V), Field("next_seq", &T::NextSeq),
                              Field("next_gid", &T::NextGid),
                              Field("cursors", &T::Cursors, base::json::kOmitEmpty));
  }
};

// "<dir>/000000000000000001.seg" for segment 1.
std::string segPath(const std::string& dir, uint64_t seg);
// The segment number of a file name, when it is one.
std::optional<uint64_t> parseSegName(std::string_view name);
// Segment numbers in ascending order; a missing directory gives none.
Result<std::vector<uint64_t>> listSegments(const std::string& dir);

struct segTemp {
  std::string path;
  std::vector<diskGroup> entries;  // seg left 0
};
// Writes the groups, one line each, to a new fsynced temp file; on failure nothing is left.
Result<segTemp> writeSegmentTemp(const std::string& dir, const std::deque<memGroup>& groups,
                                 const FileOps& ops);

struct scanResult {
  std::vector<diskGroup> entries;
  Error err;  // a read failure; the entries before it are kept
};
// Index entries in line order, up to a torn or undecodable line.
scanResult scanSegment(const std::string& path, uint64_t seg);

// The record sets of the entries, read by offset and size, in the same order.
Result<std::vector<Records>> readGroups(const std::string& dir,
                                        const std::vector<diskGroup>& entries);

// Replaces path through a fsynced temp file in its directory.
Error atomicWrite(const std::string& path, std::string_view data, const FileOps& ops);
Error writeState(const std::string& dir, const walState& st, const FileOps& ops);
// nullopt when state.json does not exist.
Result<std::optional<walState>> readState(const std::string& dir);
// Deletes every "wal-*.tmp" file; failures are ignored.
void removeStaleTemps(const std::string& dir);

// Creates dir and its missing parents, and gives dir itself the mode (also when it existed).
Error makeDir(const std::string& dir, unsigned mode);

}  // namespace quorvin::agent::wal
