// History cleanup: durable jobs that delete chosen time-series history item by item through the
// metric store, so that a job cut short by a shutdown resumes where it stopped and still reports
// what it deleted; and the read-only preview and inventory that prepare such a job.
// Thread-safe. CreateJob, the reads and the views may run from any thread alongside Tick; ticks
// are serialised by the service. Like every caller of the metric store's purges, none of these
// may be called while the calling thread holds a write transaction.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/cleanup/records.h"
#include "server-core/cleanup/rules.h"
#include "server-core/metrics/store.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::cleanup {

using base::Context;
using base::Result;

// The data kinds a cleanup never removes, in this order.
inline constexpr const char* kNotCascaded[] = {"incidents", "alerts", "snapshots", "audit"};

// Every operation given a site fails with site::ErrNotFound, and queues nothing, when the site
// has no row.
class Service {
 public:
  // An empty clock means the wall clock.
  Service(store::DB* db, metrics::Store* metrics, base::time::Clock clock = {})
      : db_(db), store_(metrics), clock_(std::move(clock)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Queues a job for the site. out receives the new job's id (Created true), or the id of the
  // job that already carries req's client token (Created false, no error), or the id of the
  // active job together with ErrJobRunning wrapped as "<text> (job <id>)". A bad range or
  // selection, and a live or system series without AllowLive, give a ValidationError.
  Error CreateJob(const Context& ctx, std::string_view siteID, const CreateRequest& req, CreateResult& out);

  // The job with its items by idx; store::ErrNoRows() when there is none.
  Result<cleanup::Job> Job(const Context& ctx, std::string_view jobID);
  // The site's jobs, newest first; at most limit, or 10 when limit lies outside 1..50.
  Result<std::vector<JobSummary>> ListJobs(const Context& ctx, std::string_view siteID, int64_t limit);

  // Runs the oldest queued job to its end: every pending item in order, a failing item recorded
  // and passed over. Cancelling ctx stops between or inside items and leaves the job running
  // for the next tick or Recover. Returns the error that failed the job, a store error, or the
  // cancellation.
  Error Tick(const Context& ctx);
  // Puts jobs left running by an earlier process back in the queue; called once at start.
  Error Recover(const Context& ctx);

  // What a job of this selection would cover, per item and in total; writes nothing.
  Result<PreviewResponse> Preview(const Context& ctx, std::string_view siteID, const Selection& sel);
  // Every stored series of the site, generations folded, grouped by agent and monitor.
  Result<cleanup::Inventory> Inventory(const Context& ctx, std::string_view siteID);

 private:
  struct resolved {
    ItemKey key;
    std::vector<int64_t> ids;
    std::string status;
    std::string label;
  };
  struct pendingItem {
    int64_t idx = 0;
    ItemKey key;
    std::string detail;
  };
  struct jobRun {
    std::string id;
    std::string site;
    int64_t from = 0;
    int64_t to = 0;
    std::vector<pendingItem> items;
  };

  Result<NameSets> nameSets(const Context& ctx, std::string_view siteID);
  Result<std::vector<resolved>> resolveItems(const Context& ctx, std::string_view siteID, const NameSets& names,
                                             std::string_view mode, const std::vector<ItemKey>& items);
  Result<std::vector<ItemKey>> allKeys(const Context& ctx, std::string_view siteID);

  // The id of the job holding token, or of the oldest active job; empty when none.
  Result<std::string> jobWithToken(const Context& ctx, store::Querier& q, std::string_view token);
  Result<std::string> activeJob(const Context& ctx, store::Querier& q);
  // The checks and the insert of CreateJob's write transaction.
  Error insertJob(const Context& ctx, std::string_view siteID, const CreateRequest& req,
                  const std::vector<resolved>& items, CreateResult& out);

  Error requeueRunning(const Context& ctx);
  // The oldest queued job, now running; empty when there is none or another claimed it.
  Result<std::string> claim(const Context& ctx);
  Result<jobRun> loadPending(const Context& ctx, const std::string& jobID);
  Error runItem(const Context& ctx, const jobRun& job, const pendingItem& item, const NameSets& names);
  Error failOrCancel(const Context& ctx, const jobRun& job, const pendingItem& item, const Error& err);
  Error persistPlanned(const Context& ctx, const jobRun& job, const pendingItem& item, const plannedCounts& p);
  Error markDone(const Context& ctx, const jobRun& job, const pendingItem& item, const metrics::PurgeCounts& c);
  Error markFailed(const Context& ctx, const jobRun& job, const pendingItem& item, const Error& err);
  Error finishJob(const Context& ctx, const std::string& jobID);
  // Records err on the job and returns it.
  Error failJob(const Context& ctx, const std::string& jobID, const Error& err);

  base::time::Time now() const { return base::time::NowFrom(clock_).UTC(); }

  store::DB* db_;
  metrics::Store* store_;
  base::time::Clock clock_;
  std::mutex tickMu_;  // one tick at a time, even if more than one worker calls Tick
};

}  // namespace quorvin::servercore::cleanup
