// The metric time-series store: a dictionary of series, raw samples written inside ingest's
// packet transaction, an in-memory cache of every series' latest value, queries over the raw and
// rollup tiers, rollup and retention passes, and purges of whole series or time ranges.
// Thread-safe. One mutex guards the caches and is held across the database work of the
// operations that use them (latest values, purges; registration only reads the cache under it
// and writes new series without it); a thread that holds an open write transaction therefore
// calls nothing here but InsertSamples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "protocol/telemetry/records.h"
#include "server-core/metrics/records.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::metrics {

using base::Context;
using base::Error;
using base::Result;
using protocol::telemetry::Metric;

// "metrics: summary window exceeds raw retention (2d)"; test with errors::Is.
const Error& ErrSummaryWindow();
// "metrics: unknown summary reduce mode"; test with errors::Is.
const Error& ErrUnknownReduce();

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Series key to series id, as EnsureSeries returns it for one packet.
using SeriesIDs = std::unordered_map<std::string, int64_t, KeyHash, std::equal_to<>>;

// Availability of a site's monitors: per monitor over all agents, and per monitor per agent.
struct SiteAvailability {
  std::map<std::string, AvailabilityRatio> byMonitor;
  std::map<std::string, std::map<std::string, AvailabilityRatio>> byAgent;
};

// Availability of one monitor: the total and one record per agent.
struct TargetAvailability {
  AvailabilityRatio total;
  std::vector<AvailabilityRatio> perAgent;
};

class Store {
 public:
  // Starts with empty caches and the default retention. An empty clock means the wall clock.
  explicit Store(store::DB* db, base::time::Clock clock = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetRetention(const RetentionConfig& rc) EXCLUDES(retMu_);
  // Samples refused at the door since start (counted once their transaction has committed):
  // non-finite values, and samples older than the retention of every tier.
  DropCounts Dropped() const;

  // --- Ingest: register, insert inside the packet's transaction, then update latest values.

  // The id of every metric's series, creating missing series rows. Call before opening the
  // packet's transaction. Metrics refused at the door (non-finite, older than every tier's
  // retention) register nothing.
  Result<SeriesIDs> EnsureSeries(const Context& ctx, std::string_view agentID, std::string_view siteID,
                                 std::span<const Metric> metrics);
  // Inserts one sample per metric whose key is in ids, the first value of a series and second
  // winning, and rewinds minute rollup cursors for late samples. A sample too old for the raw
  // tier is added to the rows of the rollup tiers that still cover its time instead (and to the
  // raw tier too while that still holds other samples of its minute). Takes no lock.
  Error InsertSamples(const Context& ctx, store::Tx& tx, std::string_view agentID, const SeriesIDs& ids,
                      std::span<const Metric> metrics);
  // After the commit: caches each series' newest value. A sample stamped more than
  // kClockSkewTolerance ahead of now is not cached, and a cached value that far ahead gives way
  // to any sample of the present. Never fails.
  void UpdateLatest(std::string_view agentID, const SeriesIDs& ids, std::span<const Metric> metrics);

  // --- Moving recent samples into the raw tier (recent.cpp).

  // One step of moving recent samples into samples: every kMovePeriod seconds a round raises the
  // mark to now - kMoveMargin and then moves, series by series for about kMoveStep per call, each
  // series' rows older than the mark. Readers see no difference: each sample is in one of the two
  // tables at every commit. Call it on the thread that writes, between its transactions (ingest's
  // writer does, after each batch); it holds the writer for one short transaction at most, so a
  // round is spread over many batches and none of them waits long behind it.
  Error MoveRecent(const Context& ctx) EXCLUDES(moveMu_);
  // Moves every recent sample older than the mark raised to `upTo`, all series, now.
  Error MoveAllRecentForTest(const Context& ctx, int64_t upTo) EXCLUDES(moveMu_);

  static constexpr int64_t kMovePeriod = 10;
  static constexpr int64_t kMoveMargin = 5;
  static constexpr int64_t kMoveSeries = 32;
  static constexpr std::chrono::nanoseconds kMoveStep = std::chrono::milliseconds(3);

  // --- Queries.

  // Points of the agent's series of kind (narrowed by target and monitor when not empty) over
  // [from, to] from the tier that suits the span; from 0 is two hours ago, to 0 or in the future
  // is open. At most limit points per series (1000 when 0 or less): the newest of the window.
  Result<std::vector<Point>> Query(const Context& ctx, std::string_view agentID, std::string_view kind,
                                   std::string_view target, std::string_view monitorID, int64_t from,
                                   int64_t to, int64_t limit);
  // Per kind, a summary of the raw samples of the last window seconds (0: 7200); reduce is ""
  // or "worst" (the greatest value of any series per second).
  Result<std::map<std::string, KindSummary>> Summarize(const Context& ctx, std::string_view agentID,
                                                       std::span<const std::string> kinds,
                                                       std::string_view monitorID, std::string_view target,
                                                       std::span<const std::string> excludedTargets,
                                                       std::string_view reduce, int64_t window);
  // Row counts; on an error out holds the counts made so far.
  Error Stats(const Context& ctx, metrics::Stats& out);
  Result<std::vector<SeriesInfo>> ListSeries(const Context& ctx, std::string_view agentID);
  // The latest value of each current series of the agent at or after since, from memory.
  Result<std::vector<Point>> LatestSnapshot(const Context& ctx, std::string_view agentID, int64_t since);
  // Latest values after `after` of the agent's monitor-less series of kind whose target matches
  // the glob pattern; in no fixed order.
  Result<std::vector<TargetValue>> LatestPerSeries(const Context& ctx, std::string_view agentID,
                                                   std::string_view kind, std::string_view pattern,
                                                   int64_t after);
  // The latest value of every series of the agents that belongs to a monitor and is of one of
  // kinds, every configuration serial, from memory; of two series of one monitor, agent, kind and
  // serial the later made comes last. Agents not read yet are loaded through the reader pool, so
  // call it without holding a reader.
  Result<std::vector<MonitorLatest>> LatestOfMonitors(const Context& ctx, std::span<const std::string> agentIDs,
                                                      std::span<const std::string_view> kinds);
  // The same values handed to each in turn, in the same order, without copying them: each runs
  // under the store's lock, so it must be quick and must not call the store; the texts it sees
  // last only until it returns.
  Error ForEachLatestOfMonitors(const Context& ctx, std::span<const std::string> agentIDs,
                                std::span<const std::string_view> kinds,
                                const std::function<void(const MonitorLatestRef&)>& each) EXCLUDES(mu_);
  Result<SiteAvailability> AvailabilityForSiteWithAgents(const Context& ctx, std::string_view siteID,
                                                         int64_t from, int64_t to);
  // The same read through q: a caller that holds a read transaction passes it, so that it never
  // waits for a second connection of the pool while holding one.
  Result<SiteAvailability> AvailabilityForSiteWithAgents(const Context& ctx, store::Querier& q,
                                                         std::string_view siteID, int64_t from, int64_t to);
  // Availability of the site's monitors over the current hour so far and the hours - 1 whole
  // hours before it (so every round counted is at most `hours` hours old), from the running
  // per-hour totals of the raw round results, through q. Where the raw tier is kept for less than
  // that span, the window [now - hours, now) is read by the rule of AvailabilityForSiteWithAgents
  // instead.
  Result<SiteAvailability> RecentAvailability(const Context& ctx, store::Querier& q, std::string_view siteID,
                                              int64_t now, int hours);
  // The same as one record per monitor and agent (with its ratio), in monitor, then agent order.
  Result<std::vector<AvailabilityRatio>> RecentAvailabilityByAgent(const Context& ctx, store::Querier& q,
                                                                   std::string_view siteID, int64_t now, int hours);
  Result<std::map<std::string, AvailabilityRatio>> AvailabilityForSite(const Context& ctx,
                                                                       std::string_view siteID,
                                                                       int64_t from, int64_t to);
  Result<TargetAvailability> AvailabilityForTarget(const Context& ctx, std::string_view monitorID,
                                                   int64_t from, int64_t to);

  // --- Rollups, retention and purges.

  // One pass over every series: minute, hour and day buckets up to the current incomplete one.
  Error Rollup(const Context& ctx);
  // Deletes each tier's rows older than its retention in rc.
  Error Retention(const Context& ctx, const RetentionConfig& rc);
  // Deletes every series of the agent; returns how many.
  Result<int64_t> PurgeAgent(const Context& ctx, std::string_view agentID);
  // Every configuration serial of one series identity.
  Result<std::vector<int64_t>> ResolveSeriesIDs(const Context& ctx, std::string_view siteID,
                                                std::string_view agentID, std::string_view monitorID,
                                                std::string_view kind, std::string_view target);
  // Deletes the series with their rows, each series in one transaction; on an error out holds
  // what was deleted so far.
  Error PurgeSeriesIDs(const Context& ctx, std::span<const int64_t> ids, PurgeCounts& out);
  // Deletes [from, to) of the series, each series in one transaction, tier by tier from the
  // finest, with each tier's cursor moved back to the bucket holding from (the next pass checks
  // those buckets again). Samples in the range and rollup buckets wholly inside it go. A bucket
  // that only overlaps the range keeps what it counts outside it: where its finer tier holds all
  // it counts, it is rebuilt from what that tier keeps, as a pass would; where it counts more
  // (samples folded into it after retention took their finer rows, or those rows all gone), its
  // count and sum go down by what the finer tier lost in the range, and its least and greatest
  // value stay, still bounds of what it counts. One left counting nothing goes too. The counts
  // are the rows gone from each table: a bucket written back was rewritten, not deleted. On an
  // error out holds what the series committed so far deleted.
  Error PurgeRange(const Context& ctx, std::span<const int64_t> ids, int64_t from, int64_t to,
                   PurgeCounts& out);
  // The rows PurgeRange (or, with from and to both 0, PurgeSeriesIDs) would delete, by the same
  // rule; on an error out holds the totals so far.
  Error CountRange(const Context& ctx, std::span<const int64_t> ids, int64_t from, int64_t to,
                   RangeCounts& out);
  Result<std::vector<InventoryEntry>> CleanupInventory(const Context& ctx, std::string_view siteID);

  // Test seam: runs inside PurgeRange for each series once its plan is read, before its deletes
  // (inside the series' transaction). Set it while no purge runs.
  void SetPurgeHookForTest(std::function<void()> hook) { purgeHook_ = std::move(hook); }
  // Test seam: a test that writes rollup cursors itself makes the store read their bound anew.
  void ForgetCursorBoundForTest() { minuteBound_ = kBoundUnknown; }

 private:
  struct seriesIdent {
    int64_t id = 0;
    std::string monitorID, kind, target, layer, unit;
    int64_t configSerial = 0;
  };
  struct latestVal {
    int64_t ts = 0;
    double value = 0;
  };
  struct purgeWindow {
    int64_t from = 0, to = 0, until = 0;
  };
  using AgentSeries = std::map<int64_t, seriesIdent>;

  int64_t nowSec() const;
  RetentionConfig retentionCfg() const EXCLUDES(retMu_);
  // What becomes of one metric at the door: refused (non-finite, or older than every tier's
  // retention), stored as a raw sample, or folded into the rollup rows that still cover it.
  enum class Fate { kNonFinite, kTooOld, kRaw, kFold };
  struct Door {
    RetentionConfig rc;
    int64_t now = 0;
    int64_t rawHorizon = 0;
  };
  Door door() const EXCLUDES(retMu_);
  static Fate fate(const Metric& m, const Door& d);

  void registerLocked(std::string_view agentID, seriesIdent ident) REQUIRES(mu_);
  Error warmAgentLocked(const Context& ctx, std::string_view agentID) REQUIRES(mu_);
  Error refreshLatestLocked(const Context& ctx, int64_t seriesID) REQUIRES(mu_);
  void evictLocked(std::string_view agentID, const seriesIdent& ident) REQUIRES(mu_);
  // Records (or, after a failed commit, forgets) a deleted series; called while its deleting
  // transaction holds the writer, so an ingest transaction begun later sees it.
  void markGone(int64_t seriesID, bool gone) EXCLUDES(goneMu_);
  bool isGone(int64_t seriesID) const EXCLUDES(goneMu_);
  Result<std::unordered_map<std::string, int64_t>> currentSerialsLocked(
      const Context& ctx, const std::unordered_set<std::string>& monitors) REQUIRES(mu_);

  Result<std::vector<AvailabilityRatio>> availability(const Context& ctx, store::Querier& q, bool bySite,
                                                      std::string_view scope, int64_t from, int64_t to);

  Result<std::vector<int64_t>> allSeriesIDs(const Context& ctx);
  Result<std::vector<int64_t>> seriesIDsBy(const Context& ctx, std::string_view sql,
                                           std::initializer_list<store::Arg> args);
  Error rollupTier(const Context& ctx, std::span<const int64_t> ids, size_t tier, int64_t now);
  Error rollupBatch(const Context& ctx, std::span<const int64_t> ids,
                    const std::unordered_map<int64_t, int64_t>& cursors, size_t tier, int64_t boundary,
                    int64_t horizon);
  Error fillEntryStats(const Context& ctx, InventoryEntry& e);

  store::DB* db_;
  base::time::Clock clock_;

  // Raises the mark to at least upTo and starts a round of moves; the mark in force is returned.
  Result<int64_t> raiseMark(const Context& ctx, int64_t upTo);
  // Moves the rows older than mark of the series from `from` on, kMoveSeries ids at a time, in
  // one transaction that ends once budget has passed; returns the id to go on from, or 0 when no
  // series from `from` on holds recent rows.
  Result<int64_t> moveSeries(const Context& ctx, int64_t from, int64_t mark, std::chrono::nanoseconds budget);

  // The round of moves under way, used only by the writing thread.
  base::Mutex moveMu_;
  bool moving_ GUARDED_BY(moveMu_) = false;
  int64_t moveMark_ GUARDED_BY(moveMu_) = 0;
  int64_t moveNext_ GUARDED_BY(moveMu_) = 0;
  int64_t lastRound_ GUARDED_BY(moveMu_) = 0;

  // Guards only the retention, so InsertSamples can read it without the cache mutex (which a
  // purge may hold while it waits for the writer connection that ingest's transaction owns).
  mutable base::Mutex retMu_;
  RetentionConfig retention_ GUARDED_BY(retMu_) = kDefaultRetention;

  mutable base::Mutex mu_;
  SeriesIDs cache_ GUARDED_BY(mu_);
  std::unordered_map<std::string, AgentSeries, KeyHash, std::equal_to<>> byAgent_ GUARDED_BY(mu_);
  // The series of each agent that belong to a monitor, by kind, then id (so in the order they
  // were made): what a status view reads of an agent, found without walking its other series,
  // in a vector that it reads in one sweep (ids are made in rising order, so a new one goes last).
  // Kept by registerLocked and evictLocked beside byAgent_, into whose entries it points.
  using IdentsByID = std::vector<std::pair<int64_t, const seriesIdent*>>;  // sorted by id
  using MonitorSeries = std::unordered_map<std::string, IdentsByID, KeyHash, std::equal_to<>>;
  std::unordered_map<std::string, MonitorSeries, KeyHash, std::equal_to<>> monitorSeries_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, latestVal> latest_ GUARDED_BY(mu_);
  std::unordered_set<std::string, KeyHash, std::equal_to<>> warmed_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, purgeWindow> purged_ GUARDED_BY(mu_);

  std::function<void()> purgeHook_;

  // Series deleted since start. EnsureSeries hands out ids before ingest opens its transaction,
  // and a series deleted in between must get no samples: they would belong to no series and
  // nothing would ever remove them. Ids are never reused (AUTOINCREMENT), so the set only grows,
  // by one id per deleted series. Own mutex: InsertSamples reads it while a purge holds mu_.
  mutable base::Mutex goneMu_;
  std::unordered_set<int64_t> gone_ GUARDED_BY(goneMu_);

  // An upper bound of every minute cursor in the database (kBoundUnknown until InsertSamples
  // reads it): a sample stored within 120 s of it needs no rewind, so live samples cost no
  // cursor statement. Read, and raised by a pass before it moves cursors, only inside a write
  // transaction, so the two never interleave.
  static constexpr int64_t kBoundUnknown = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> minuteBound_{kBoundUnknown};
  void raiseMinuteBound(int64_t to);

  std::atomic<int64_t> droppedNonFinite_{0};
  std::atomic<int64_t> droppedTooOld_{0};
};

std::unique_ptr<Store> New(store::DB* db, base::time::Clock clock = {});

}  // namespace quorvin::servercore::metrics
