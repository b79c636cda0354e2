// Game-run ingest: stores the game runs, frame buckets, frameless gaps and machine seconds of one
// telemetry packet inside ingest's transaction, keeping per-run totals and a merged frame-time
// histogram on the run row. Apply decides what the agent may store (game.performance.read, and
// game.gpu.read for graphics readings). Stateless free function; runs on the caller's thread and
// transaction and never commits or rolls back.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "protocol/gamesense/records.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::gamedata {

using base::Context;
using base::Error;
using base::Result;

// What one Apply stored and refused.
struct ApplyCounts {
  int64_t Runs = 0;          // runs written (inserted or upserted)
  int64_t Buckets = 0;       // buckets newly stored
  int64_t Gaps = 0;          // gaps written
  int64_t HostSeconds = 0;   // machine seconds newly stored
  int64_t Rejected = 0;      // buckets and gaps of an unknown run, layout or id
  int64_t Stripped = 0;      // records whose graphics readings were removed
  bool Dropped = false;      // the agent lacks game.performance.read: nothing was stored
  bool operator==(const ApplyCounts&) const = default;
};

// Writes the four lists for agent_id of site_id (the session's, never the packet's) in tx. Any
// database error is returned at once; refused records are counted and logged, not errors.
Result<ApplyCounts> Apply(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                          std::string_view site_id,
                          const std::vector<protocol::gamesense::Run>& runs,
                          const std::vector<protocol::gamesense::Bucket>& buckets,
                          const std::vector<protocol::gamesense::Gap>& gaps,
                          const std::vector<protocol::gamesense::HostSecond>& host_seconds);

}  // namespace quorvin::servercore::gamedata
