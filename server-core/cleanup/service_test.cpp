/*
 * Drives Service against the CleanupTest fixture's populated site. It covers request validation,
 * client-token idempotence, the single-active-job rule, whole and ranged deletion, resuming after
 * a cancelled tick and Recover, a failing item versus a failing job, items judged at run time, and
 * job listing. Each test queues a job with Create or CreateJob, runs it with Tick, then checks the
 * job record through Load and the metric rows through IDs and Rows. The fixture's now_ drives the
 * timestamps the service records, so tests advance it to tell claims and jobs apart.
 */
#include "server-core/cleanup/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server-core/cleanup/fixture_test.h"

namespace quorvin::servercore::cleanup {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// The label built for kLive; the protection message quotes it whole, as the last case below
// expects.
const std::string kLiveLabel = "Home router \u00b7 probe.icmp.rtt_ms (192.168.1.1) @ desk";

// Every case must fail with a ValidationError whose Msg equals the whole error text, must leave
// out.Created false, and together they must insert no job row.
TEST_F(CleanupTest, CreateJobRefusesBadRequests) {
  Populate();
  struct Case {
    const char* name;
    CreateRequest req;
    std::string msg;
  };
  // The range is checked before the items and negativity before order: every range case carries a
  // valid item, and "negative to" (0, -5) reports the negative timestamp rather than the reversed
  // range. An unknown mode is not refused by itself; with no items it reads as an empty selection.
  const Case cases[] = {
      {"negative from", Request("selection", {kGoneMonitor}, -1, 100), "negative timestamp"},
      {"negative to", Request("selection", {kGoneMonitor}, 0, -5), "negative timestamp"},
      {"empty range", Request("selection", {kGoneMonitor}, 100, 100), "to_ts must be greater than from_ts"},
      {"reversed range", Request("selection", {kGoneMonitor}, 100, 0), "to_ts must be greater than from_ts"},
      {"no items", Request("selection"), "no series selected"},
      {"unknown mode, no items", Request("everything"), "no series selected"},
      {"unknown key", Request("selection", {kGoneMonitor, {"agent_desk", "probe_x", "k", "t"}}),
       "unknown series: agent_desk/probe_x/k/t"},
      {"known kind, unknown target", Request("selection", {{"agent_desk", "", "agent.uptime_s", "x"}}),
       "unknown series: agent_desk//agent.uptime_s/x"},
      // Keys come ordered by agent, monitor, kind and target: the system series is first.
      {"all without allow_live", Request("all"),
       R"("agent.uptime_s @ desk" is protected (live_protected); deselect it or choose a time range)"},
      {"a range does not lift protection", Request("selection", {kGoneMonitor, kLive}, kFirst, kFirst + kHour),
       "\"" + kLiveLabel + "\" is protected (live_protected); deselect it or choose a time range"},
  };
  for (const Case& c : cases) {
    CreateResult out;
    Error e = svc_->CreateJob(ctx_, kSite, c.req, out);
    // errors::As must find the ValidationError in the returned Error, which the assertion requires
    // to be non-null.
    const ValidationError* v = errors::As<ValidationError>(e);
    ASSERT_NE(v, nullptr) << c.name << ": " << e.text();
    EXPECT_EQ(v->Msg, c.msg) << c.name;
    EXPECT_EQ(e.text(), c.msg) << c.name;
    EXPECT_FALSE(out.Created) << c.name;
  }
  // A count of zero after all cases shows that no refused request queued anything.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM cleanup_jobs"), 0);
}

TEST_F(CleanupTest, ClientTokenMakesCreationIdempotentEvenAfterCompletion) {
  Populate();
  // The arguments are mode, items, from, to, allow-live and client token; a 0..0 range asks for
  // whole deletion.
  const CreateRequest req = Request("selection", {kGoneMonitor}, 0, 0, false, "tok-1");
  const std::string id = Create(req);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.substr(0, 3), "cj_");

  CreateResult again;
  // A false Error means success. The repeat returns the first job's id with Created false while
  // that job is still queued, so the token lookup wins over the active-job refusal.
  EXPECT_FALSE(svc_->CreateJob(ctx_, kSite, req, again));
  EXPECT_EQ(again, (CreateResult{id, false}));

  // The token stays bound after the job is done, and a different mode under it still returns the
  // same job.
  ASSERT_FALSE(svc_->Tick(ctx_));
  ASSERT_EQ(Load(id).State, kJobDone);
  // Even a different selection under the same token is the same job.
  EXPECT_FALSE(svc_->CreateJob(ctx_, kSite, Request("orphans", {}, 0, 0, false, "tok-1"), again));
  EXPECT_EQ(again, (CreateResult{id, false}));
  // Both repeats reused the first row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM cleanup_jobs"), 1);
}

// Neither an empty token nor an unused one gets past an active job; each call still hands back the
// active job's id in out.
TEST_F(CleanupTest, OnlyOneActiveJob) {
  Populate();
  const std::string first = Create(Request("selection", {kGoneMonitor}));
  for (const char* token : {"", "fresh-token"}) {
    CreateResult out;
    Error e = svc_->CreateJob(ctx_, kSite, Request("orphans", {}, 0, 0, false, token), out);
    EXPECT_TRUE(errors::Is(e, ErrJobRunning())) << e.text();
    EXPECT_EQ(e.text(), "cleanup job already running (job " + first + ")");
    EXPECT_EQ(out, (CreateResult{first, false}));
  }
  // Running still counts as active; a finished job does not.
  Exec("UPDATE cleanup_jobs SET state = 'running'");
  CreateResult out;
  // A job in state running blocks creation just as a queued one does.
  EXPECT_TRUE(errors::Is(svc_->CreateJob(ctx_, kSite, Request("orphans"), out), ErrJobRunning()));
  // Once this tick has passed, the old job no longer blocks, and a new creation succeeds.
  ASSERT_FALSE(svc_->Tick(ctx_));
  now_ += 1;
  EXPECT_FALSE(Create(Request("orphans")).empty());
}

TEST_F(CleanupTest, WholeDeletionRemovesOnlyDeletedSeriesRows) {
  Populate();
  // The "all" mode with allow-live set covers all four series, the protected system and live ones
  // included.
  const std::string id = Create(Request("all", {}, 0, 0, true));
  ASSERT_FALSE(svc_->Tick(ctx_));

  cleanup::Job j = Load(id);
  EXPECT_EQ(j.State, kJobDone);
  EXPECT_EQ(j.Mode, kModeAll);
  EXPECT_EQ(j.TotalItems, 4);
  EXPECT_EQ(j.DoneItems, 4);
  EXPECT_EQ(j.FailedItems, 0);
  // PurgeCounts holds samples, rollups and series rows removed; only the two deleted series lose
  // their rows, hence 2.
  EXPECT_EQ(j.Deleted, (metrics::PurgeCounts{4 * kSamples, 4 * kRollups, 2}));
  EXPECT_EQ(j.Error, "");
  // The clock does not move during the tick, so the start and the finish share now_.
  EXPECT_EQ(j.StartedAt, base::time::Time::Unix(now_));
  EXPECT_EQ(j.FinishedAt, base::time::Time::Unix(now_));
  // By idx, in key order: agent_desk's system, monitor-deleted and live series, then agent_old.
  const std::string kept = "90 samples, 92 rollup rows, 0 series";
  const std::string removed = "90 samples, 92 rollup rows, 1 series";
  EXPECT_THAT(j.Items, ElementsAre(Field(&JobItem::Detail, kept), Field(&JobItem::Detail, removed),
                                   Field(&JobItem::Detail, kept), Field(&JobItem::Detail, removed)));
  EXPECT_EQ(j.Items[0].Label, "agent.uptime_s @ desk");
  EXPECT_EQ(j.Items[3].Label, "agent.uptime_s @ agent_old");

  // Live and system series are emptied but keep their rows.
  for (const ItemKey& k : {kLive, kSystem}) {
    EXPECT_EQ(IDs(k).size(), 1u) << k.Kind;
    EXPECT_EQ(Rows(k), metrics::RangeCounts{}) << k.Kind;
  }
  EXPECT_TRUE(IDs(kGoneMonitor).empty());
  EXPECT_TRUE(IDs(kGoneAgent).empty());
}

// A ranged orphans job must delete only the window's rows from the two deleted series and leave
// every series row in place.
TEST_F(CleanupTest, RangedDeletionNeverRemovesSeriesRows) {
  Populate();
  const int64_t from = kFirst + 30 * kMin, to = kFirst + kHour;
  metrics::RangeCounts want;
  std::vector<int64_t> ids = IDs(kGoneMonitor);
  ids.push_back(IDs(kGoneAgent).at(0));
  // The expected counts come from CountRange over both series, so the rollup total does not depend
  // on the rollup layout. The 30-minute window holds 30 of each series' per-minute samples, 60 in
  // all.
  ASSERT_FALSE(metrics_->CountRange(ctx_, ids, from, to, want));
  ASSERT_EQ(want.Samples, 60);

  const std::string id = Create(Request("orphans", {}, from, to));
  ASSERT_FALSE(svc_->Tick(ctx_));
  cleanup::Job j = Load(id);
  EXPECT_EQ(j.State, kJobDone);
  EXPECT_EQ(j.TotalItems, 2);
  EXPECT_EQ(j.Deleted, (metrics::PurgeCounts{60, want.Rollups(), 0}));
  for (const ItemKey& k : {kGoneMonitor, kGoneAgent}) {
    EXPECT_EQ(IDs(k).size(), 1u) << k.AgentID;
    // Each series loses exactly its 30 in-window samples and keeps its single id.
    EXPECT_EQ(Rows(k).Samples, kSamples - 30) << k.AgentID;
  }
  // The live series is outside the orphans mode and stays whole.
  EXPECT_EQ(Rows(kLive).Samples, kSamples);
}

TEST_F(CleanupTest, InterruptedJobResumesAfterRecoverWithPlannedCounts) {
  Populate();
  // In selection mode the items keep the request's order, so Items[1] is kGoneMonitor, the victim
  // below.
  const std::string id = Create(Request("selection", {kGoneAgent, kGoneMonitor}));
  const int64_t victim = IDs(kGoneMonitor).at(0);

  // Shut down while the second item deletes its minute rows: the series' deletion rolls back
  // whole, its samples included.
  auto [tickCtx, cancel] = base::context::WithCancel(ctx_);
  // The hook cancels the tick context when the victim's minute rollups are deleted, which happens
  // in the middle of that item.
  OnMinuteRowDelete(victim, cancel);
  Error e = svc_->Tick(tickCtx);
  EXPECT_TRUE(errors::Is(e, base::context::Canceled())) << e.text();

  cleanup::Job j = Load(id);
  EXPECT_EQ(j.State, kJobRunning);
  // The first item stays done. The second is still pending with its planned counts stored
  // beforehand, and its samples are intact because its deletion rolled back whole.
  EXPECT_EQ(j.DoneItems, 1);
  EXPECT_EQ(j.Items[1].State, kItemPending);
  EXPECT_EQ(j.Items[1].Detail, R"({"s":90,"r":92,"e":1})");
  EXPECT_EQ(Rows(kGoneMonitor).Samples, kSamples);
  Exec("DROP TRIGGER test_hook_1m");

  // Recover puts the running job back in the queue, and the next tick resumes at the pending item.
  ASSERT_FALSE(svc_->Recover(ctx_));
  EXPECT_EQ(Load(id).State, kJobQueued);
  now_ += 60;
  ASSERT_FALSE(svc_->Tick(ctx_));

  j = Load(id);
  EXPECT_EQ(j.State, kJobDone);
  EXPECT_EQ(j.DoneItems, 2);
  EXPECT_EQ(j.FailedItems, 0);
  EXPECT_EQ(j.StartedAt, base::time::Time::Unix(now_));  // the latest claim
  EXPECT_EQ(j.Items[1].Detail, "90 samples, 92 rollup rows, 1 series");
  // The totals include the item finished before the interruption, so counts persisted by the first
  // tick carry over.
  EXPECT_EQ(j.Deleted, (metrics::PurgeCounts{2 * kSamples, 2 * kRollups, 2}));
  EXPECT_TRUE(IDs(kGoneMonitor).empty());
}

TEST_F(CleanupTest, FailingItemIsRecordedAndTheJobGoesOn) {
  Populate();
  const std::string id = Create(Request("orphans"));
  // The injected failure hits only kGoneMonitor's sample deletion, which is item 0 of the orphans
  // job.
  FailSampleDeletes(IDs(kGoneMonitor).at(0), "disk on fire");
  // An item failure does not fail the tick: the job finishes done, with one failed item and an
  // empty job error.
  ASSERT_FALSE(svc_->Tick(ctx_));

  cleanup::Job j = Load(id);
  EXPECT_EQ(j.State, kJobDone);
  EXPECT_EQ(j.DoneItems, 1);
  EXPECT_EQ(j.FailedItems, 1);
  EXPECT_EQ(j.Error, "");
  EXPECT_EQ(j.Items[0].State, kItemFailed);  // agent_desk's deleted monitor sorts first
  EXPECT_THAT(j.Items[0].Detail, ::testing::HasSubstr("disk on fire"));
  EXPECT_EQ(j.Items[1].State, kItemDone);
  // Only the successful gone-agent item contributes to Deleted.
  EXPECT_EQ(j.Deleted, (metrics::PurgeCounts{kSamples, kRollups, 1}));
}

TEST_F(CleanupTest, StoreErrorOutsideAnItemFailsTheJob) {
  Populate();
  const std::string id = Create(Request("orphans"));
  // The planned counts cannot be stored: nothing may be deleted without them.
  Exec("CREATE TEMP TRIGGER test_no_plan BEFORE UPDATE OF detail ON main.cleanup_job_items "
       "WHEN NEW.state = 'pending' BEGIN SELECT RAISE(ABORT, 'no room for plans'); END");
  now_ += 5;
  // This error reaches Tick's caller and becomes the job's error text, with FinishedAt at the
  // advanced now_.
  Error e = svc_->Tick(ctx_);
  EXPECT_THAT(e.text(), ::testing::HasSubstr("no room for plans"));

  cleanup::Job j = Load(id);
  EXPECT_EQ(j.State, kJobFailed);
  EXPECT_EQ(j.Error, e.text());
  EXPECT_EQ(j.FinishedAt, base::time::Time::Unix(now_));
  // No item was marked either way, and no sample was removed.
  EXPECT_EQ(j.DoneItems + j.FailedItems, 0);
  EXPECT_EQ(Rows(kGoneMonitor).Samples, kSamples);
  // A failed job is no longer active, and later ticks leave it alone.
  EXPECT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(Load(id).State, kJobFailed);
  Exec("DROP TRIGGER test_no_plan");
  // Once the trigger is gone, a new job is accepted, so a failed job does not count as active.
  EXPECT_FALSE(Create(Request("orphans")).empty());
}

TEST_F(CleanupTest, ItemsAreJudgedWhenTheyRun) {
  Populate();
  // Created while the agent is present; the agent is deleted and one series vanishes before
  // the tick.
  const std::string id = Create(Request("selection", {kSystem, kGoneAgent}, 0, 0, true));
  Exec("DELETE FROM agents WHERE id = 'agent_desk'");
  metrics::PurgeCounts gone;
  ASSERT_FALSE(metrics_->PurgeSeriesIDs(ctx_, IDs(kGoneAgent), gone));
  ASSERT_FALSE(svc_->Tick(ctx_));

  cleanup::Job j = Load(id);
  EXPECT_EQ(j.State, kJobDone);
  // The system item is now judged a deleted series, so its row goes too.
  EXPECT_EQ(j.Items[0].Detail, "90 samples, 92 rollup rows, 1 series");
  // An item whose series vanished finishes done with zero counts, not failed.
  EXPECT_EQ(j.Items[1].Detail, "0 samples, 0 rollup rows, 0 series");
  EXPECT_EQ(j.Items[1].State, kItemDone);
  EXPECT_TRUE(IDs(kSystem).empty());
}

TEST_F(CleanupTest, TickWithoutQueuedJobDoesNothing) {
  // With no jobs, Tick and Recover both succeed and change nothing; an unknown job id gives
  // ErrNoRows.
  EXPECT_FALSE(svc_->Tick(ctx_));
  EXPECT_FALSE(svc_->Recover(ctx_));
  Result<cleanup::Job> j = svc_->Job(ctx_, "cj_missing");
  EXPECT_TRUE(errors::Is(j.error(), store::ErrNoRows()));
}

TEST_F(CleanupTest, ListJobsNewestFirstWithinLimit) {
  Populate();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // Each job gets a distinct range and is ticked to done so the next creation is not refused.
    // The clock step gives each job a later timestamp, which makes "newest first" observable.
    ids.push_back(Create(Request("selection", {kGoneMonitor}, kFirst + i, kFirst + i + 1)));
    ASSERT_FALSE(svc_->Tick(ctx_));
    now_ += 1;
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Limits 0, -1 and 51 fall outside 1..50 and give 10; 50 returns all 12; the first entry is
  // always the last job created.
  for (Case c : {Case{0, 10}, Case{-1, 10}, Case{51, 10}, Case{50, 12}, Case{3, 3}}) {
    Result<std::vector<JobSummary>> got = svc_->ListJobs(ctx_, kSite, c.limit);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), c.want) << "limit " << c.limit;
    EXPECT_EQ(got->front().ID, ids.back()) << "limit " << c.limit;
    EXPECT_EQ(got->front().DoneItems, 1);
  }
  AddSite({.id = "site_other", .name = "Other"});
  // A site that exists but has no jobs lists empty, without an error.
  Result<std::vector<JobSummary>> other = svc_->ListJobs(ctx_, "site_other", 10);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace quorvin::servercore::cleanup
