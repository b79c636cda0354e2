// Game runs for the console: run pages with whole-run summaries, a run's buckets, gaps and the
// machine's seconds, run deletion, the reaper that closes runs abandoned without an end, and the
// age sweeps. The records below are written out by the API as they stand. Service holds no lock:
// reads go through the store's reader pool and changes through its writer, so one Service may be
// shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/gamesense/records.h"
#include "server-core/settings/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::gamedata {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// "game run not found": GetRun and DeleteRun for an id that matches no run. Test with Is.
const Error& ErrRunNotFound();

// Whole-run figures, computed from the totals on the run row and never from buckets.
struct Summary {
  int64_t DurationSeconds = 0;
  std::optional<double> MeanFPS;
  std::optional<double> Low1PctFPS;
  std::optional<double> Low01PctFPS;
  int64_t Presented = 0;
  std::optional<int64_t> Displayed;
  std::optional<int64_t> Dropped;
  bool operator==(const Summary&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Summary;
    return base::json::Fields(Field("duration_seconds", &T::DurationSeconds),
                              Field("mean_fps", &T::MeanFPS),
                              Field("low_1pct_fps", &T::Low1PctFPS),
                              Field("low_0_1pct_fps", &T::Low01PctFPS),
                              Field("presented", &T::Presented),
                              Field("displayed", &T::Displayed),
                              Field("dropped", &T::Dropped));
  }
};

// One game run as the console sees it.
struct Run {
  std::string ID;
  std::string AgentID;
  std::string SiteID;
  std::string Proc;
  std::string Title;
  std::optional<std::string> ProfileID;
  std::optional<std::string> ProfileName;  // while that profile exists in the run's site
  Time StartedAt;
  Time LastSeenAt;
  std::optional<Time> EndedAt;  // absent while the run is open
  std::string Source;
  std::vector<std::string> Caps;
  std::optional<int64_t> StutterCount;
  std::optional<double> StutterExcessMs;
  gamedata::Summary Summary;
  bool operator==(const Run&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Run;
    return base::json::Fields(Field("id", &T::ID),
                              Field("agent_id", &T::AgentID),
                              Field("site_id", &T::SiteID),
                              Field("proc", &T::Proc),
                              Field("title", &T::Title, base::json::kOmitEmpty),
                              Field("profile_id", &T::ProfileID),
                              Field("profile_name", &T::ProfileName),
                              Field("started_at", &T::StartedAt),
                              Field("last_seen_at", &T::LastSeenAt),
                              Field("ended_at", &T::EndedAt),
                              Field("source", &T::Source, base::json::kOmitEmpty),
                              Field("caps", &T::Caps),
                              Field("stutter_count", &T::StutterCount),
                              Field("stutter_excess_ms", &T::StutterExcessMs),
                              Field("summary", &T::Summary));
  }
};

struct RunPage {
  std::vector<Run> Items;
  int64_t Total = 0;  // every run that matches the filter, not only this page

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = RunPage;
    return base::json::Fields(Field("items", &T::Items), Field("total", &T::Total));
  }
};

// Since and until select the runs that overlap the window.
struct RunFilter {
  std::string AgentID;       // empty: any agent
  std::string SiteID;        // empty: any site
  int64_t Since = 0;         // Unix seconds; <= 0: no bound
  int64_t Until = 0;         // Unix seconds; <= 0: no bound
  std::string ProfileClass;  // "profiled", "other", anything else: all
  int64_t Limit = 0;         // 1..200, else 50
};

using Gap = protocol::gamesense::Gap;

// One machine second. Absent blocks are written as null, not left out.
struct HostSecond {
  Time TS;
  std::optional<protocol::gamesense::HostCPU> CPU;
  std::optional<protocol::gamesense::HostCPUClock> CPUClock;
  std::optional<protocol::gamesense::HostMem> Mem;
  std::optional<protocol::gamesense::GPUTel> GPU;
  std::vector<std::string> Quality;
  bool operator==(const HostSecond&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostSecond;
    return base::json::Fields(Field("ts", &T::TS),
                              Field("cpu", &T::CPU),
                              Field("cpu_clock", &T::CPUClock),
                              Field("mem", &T::Mem),
                              Field("gpu", &T::GPU),
                              Field("quality", &T::Quality, base::json::kOmitEmpty));
  }
};

// What one Retention removed; counts gathered before a failing statement stay beside its error.
struct RetentionCounts {
  int64_t Seconds = 0;  // buckets and machine seconds
  int64_t Runs = 0;
  Error Err;
};

class Service {
 public:
  // settings may be null: the retention settings then read as their defaults. clock empty = now.
  Service(store::DB* db, const settings::Service* settings, base::time::Clock clock = {})
      : db_(db), settings_(settings), clock_(std::move(clock)) {}

  // Newest start first (ties by id, descending); the total is counted by a separate query.
  Result<RunPage> ListRuns(const Context& ctx, const RunFilter& f) const;
  Result<Run> GetRun(const Context& ctx, std::string_view id) const;
  // The run with its buckets and gaps, in one transaction; the machine's seconds stay.
  Error DeleteRun(const Context& ctx, std::string_view id) const;

  // The run's buckets in time order, since <= ts < until (bounds <= 0 are off); limit 1..86400,
  // else 3600.
  Result<std::vector<protocol::gamesense::Bucket>> ListBuckets(const Context& ctx,
                                                               std::string_view run_id, int64_t since,
                                                               int64_t until, int64_t limit) const;
  // In order of start.
  Result<std::vector<Gap>> ListGaps(const Context& ctx, std::string_view run_id) const;
  // The agent's seconds in the site, with the bounds and limit of ListBuckets.
  Result<std::vector<HostSecond>> ListHostSeconds(const Context& ctx, std::string_view agent_id,
                                                  std::string_view site_id, int64_t since,
                                                  int64_t until, int64_t limit) const;

  // Ends every open run that went quiet or whose agent is gone, at its last captured second;
  // returns how many.
  Result<int64_t> CloseAbandonedRuns(const Context& ctx) const;
  // Removes buckets and machine seconds past game_bucket_retention_days and runs (with their
  // buckets and gaps) past game_run_retention_days; 0 switches a sweep off.
  RetentionCounts Retention(const Context& ctx) const;

 private:
  int64_t IntSetting(const Context& ctx, std::string_view key) const;
  Result<std::vector<Run>> QueryRuns(const Context& ctx, std::string_view cond,
                                     const std::vector<store::Arg>& args, int64_t limit) const;

  store::DB* db_;
  const settings::Service* settings_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::gamedata
