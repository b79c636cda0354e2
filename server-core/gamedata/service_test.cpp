/*
 * Exercises the game-run service against a temporary database. Each test writes runs, buckets,
 * gaps and machine seconds through Apply in one committed transaction, then reads them back
 * through GetRun, ListRuns, ListBuckets, ListGaps and ListHostSeconds. It also removes runs with
 * DeleteRun, closes them with CloseAbandonedRuns and ages them out with Retention. The service's
 * clock returns the fixture's now_, so a test moves time by assigning to it. The last test reads
 * the query plans of the statements shared through service_internal.h.
 */
#include "server-core/gamedata/service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "protocol/gamesense/histogram.h"
#include "server-core/gamedata/apply.h"
#include "server-core/gamedata/service_internal.h"
#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"
#include "server-core/store/testing/plan.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::gamedata {
namespace {

namespace gs = protocol::gamesense;
using base::time::Time;

constexpr char kAgent[] = "agent_a";
constexpr char kOther[] = "agent_b";
// Written into perm_effective of both fixture agents in SetUp and of every agent the reaper test
// adds.
constexpr char kPerms[] = R"(["game.process.detect","game.performance.read","game.gpu.read"])";

// Times are Unix seconds. Leaving ended unset leaves EndedAt empty, so the stored run counts as
// open.
gs::Run run(std::string id, int64_t started, int64_t last, std::optional<int64_t> ended = {}) {
  gs::Run r;
  r.ID = std::move(id);
  r.Proc = "game.exe";
  r.StartedAt = Time::Unix(started);
  r.LastSeenAt = Time::Unix(last);
  if (ended) r.EndedAt = Time::Unix(*ended);
  return r;
}

// presented frames, all of them in histogram bin 12 (about 18 ms).
gs::Bucket bucket(std::string run_id, int64_t ts, uint32_t presented = 60) {
  gs::Bucket b;
  b.RunID = std::move(run_id);
  b.TS = Time::Unix(ts);
  b.Sample.Frames.Presented = presented;
  // Every presented frame is placed in histogram bin 12. Any rate taken from the histogram is then
  // 1000 / Log24Midpoints()[12], which is binFPS in the summary test. A presented count of 0
  // leaves all 24 counts at zero.
  b.Sample.FT = {16.5, 16.25, 18, 20, 25, 1.5};
  b.Sample.Hist.Layout = "log24_v1";
  b.Sample.Hist.Counts = std::vector<uint32_t>(24, 0);
  (*b.Sample.Hist.Counts)[12] = presented;
  return b;
}

// Seeds a default site, site_b, the two agents with their permissions, and the monitor group "mg"
// that the reaper test's monitors join.
class ServiceTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // If the base fixture failed to open the database, seeding would only add more failures.
    if (HasFatalFailure()) return;
    AddSite({});
    AddSite({.id = "site_b", .name = "B"});
    AddAgent({.id = kAgent});
    AddAgent({.id = kOther});
    AddMonitorGroup({.id = "mg", .name = "Default"});
    for (const char* a : {kAgent, kOther}) SetPerms(a);
  }
  void SetPerms(const std::string& agent) {
    Exec("UPDATE agents SET perm_effective=? WHERE id=?", {kPerms, agent});
  }

  // Stores everything under site_default and requires that Apply dropped nothing. The ASSERTs
  // return only from this helper, so the calling test keeps running after a failure here. Commit
  // returns an Error, and an empty one means success.
  void Store(std::string_view agent, const std::vector<gs::Run>& runs,
             const std::vector<gs::Bucket>& buckets = {}, const std::vector<gs::Gap>& gaps = {},
             const std::vector<gs::HostSecond>& secs = {}) {
    Result<store::Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().text();
    Result<ApplyCounts> c = Apply(ctx_, *tx, agent, "site_default", runs, buckets, gaps, secs);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_FALSE(c->Dropped);
    ASSERT_FALSE(tx->Commit());
  }

  // Records a non-fatal failure and returns an empty Run, so later expectations still run and
  // report their own differences.
  gamedata::Run MustGet(std::string_view id) {
    Result<gamedata::Run> r = svc_.GetRun(ctx_, id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : gamedata::Run{};
  }

  // The clock lambda reads now_ on every call, so reassigning now_ moves the service's time too.
  Time now_ = Time::Date(2026, 6, 15, 12, 0, 0, 0);
  settings::Service settings_{db_.get()};
  Service svc_{db_.get(), &settings_, [this] { return now_; }};
};

TEST_F(ServiceTest, SummaryComesFromTheRunRow) {
  const auto& mids = gs::Log24Midpoints();
  // The rate that a single filled bin 12 yields; every case with rates expects exactly this value.
  const double binFPS = 1000 / mids[12];
  gs::Bucket counted = bucket("x", 0);
  counted.Sample.Frames.Displayed = 55;
  counted.Sample.Frames.Dropped = 5;
  struct Case {
    std::string name;
    gs::Run run;
    std::vector<gs::Bucket> buckets;
    std::string mutate;  // run on the stored row before reading; "?" is the run id
    Summary want;
  };
  // With no buckets, duration is last minus start (160-100=60), floored at 0 when the end is
  // earlier. With buckets it is the last counted second minus start plus one: 100..100 gives 1, an
  // end at 150 gives 51, 100..101 gives 2. A stored histogram of 7 bytes, of 92 bytes (23
  // four-byte counts) or of another layout removes the rates, yet Presented still comes from the
  // frame totals.
  const std::vector<Case> cases = {
      {"no buckets: plain difference", run("r", 100, 160), {}, "",
       {.DurationSeconds = 60, .Presented = 0}},
      {"no buckets: end before start gives 0", run("r", 200, 200, 150), {}, "", {.DurationSeconds = 0}},
      {"one recorded second lasts 1 s", run("r", 100, 100), {bucket("r", 100)}, "",
       {.DurationSeconds = 1, .MeanFPS = binFPS, .Presented = 60}},
      {"an end counts before the last second", run("r", 100, 200, 150), {bucket("r", 100)}, "",
       {.DurationSeconds = 51, .MeanFPS = binFPS, .Presented = 60}},
      {"all-zero histogram: recorded but no rate", run("r", 100, 101), {bucket("r", 100, 0)}, "",
       {.DurationSeconds = 2, .Presented = 0}},
      {"5000 frames: 1% low but no 0.1% low", run("r", 100, 100), {bucket("r", 100, 5000)}, "",
       {.DurationSeconds = 1, .MeanFPS = binFPS, .Low1PctFPS = binFPS, .Presented = 5000}},
      {"displayed and dropped totals", run("r", 100, 100), {[&] {
         // Copies the bucket that carries displayed and dropped counts and gives it this case's
         // run and second.
         gs::Bucket b = counted;
         b.RunID = "r";
         b.TS = Time::Unix(100);
         return b;
       }()},
       "", {.DurationSeconds = 1, .MeanFPS = binFPS, .Presented = 60, .Displayed = 55, .Dropped = 5}},
      {"stored histogram of a length not a multiple of 4 is ignored", run("r", 100, 100),
       {bucket("r", 100, 5000)}, "UPDATE game_runs SET hist=x'01020304050607' WHERE id=?",
       {.DurationSeconds = 1, .Presented = 5000}},
      {"stored histogram of 23 counts is ignored", run("r", 100, 100), {bucket("r", 100, 5000)},
       "UPDATE game_runs SET hist=substr(hist, 1, 92) WHERE id=?",
       {.DurationSeconds = 1, .Presented = 5000}},
      {"stored histogram of another layout is ignored", run("r", 100, 100), {bucket("r", 100, 5000)},
       "UPDATE game_runs SET hist_layout='lin10_v9' WHERE id=?",
       {.DurationSeconds = 1, .Presented = 5000}},
  };
  // Each case gets its own run id, so earlier cases' rows stay in the table. The ListRuns check
  // therefore compares only the item whose id matches.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "run_" + std::to_string(i);
    gs::Run r = c.run;
    r.ID = id;
    std::vector<gs::Bucket> bs = c.buckets;
    // The case's buckets may name any run; they are moved onto this case's id before storing.
    for (gs::Bucket& b : bs) b.RunID = id;
    Store(kAgent, {r}, bs);
    // The run id is bound to the statement's single placeholder.
    if (!c.mutate.empty()) Exec(c.mutate, {id});
    gamedata::Run got = MustGet(id);
    EXPECT_EQ(got.Summary, c.want);
    // Listing a page gives the same figures.
    Result<RunPage> page = svc_.ListRuns(ctx_, {.AgentID = kAgent, .Limit = 200});
    ASSERT_TRUE(page);
    // The page must hold the run for this check to run at all. Limit 200 covers the at most ten
    // runs that the cases store.
    for (const gamedata::Run& item : page->Items) {
      if (item.ID == id) {
        EXPECT_EQ(item.Summary, c.want);
      }
    }
  }
}

TEST_F(ServiceTest, ListRunsPagesFiltersAndOrders) {
  std::vector<gs::Run> runs;
  // Starts rise with i, so r204 is the latest start and must head every page.
  for (int i = 0; i < 205; ++i) {
    char id[16];
    // Zero-padding to three digits keeps the ids' string order the same as their numeric order.
    snprintf(id, sizeof id, "r%03d", i);
    runs.push_back(run(id, 1000 + i, 1000 + i + 10));
  }
  Store(kAgent, runs);
  struct LimitCase {
    int64_t limit;
    size_t want;
  };
  // Limits of 0, -1 and 201 fall back to 50, while 200 and 1 are taken as given. Total counts
  // every matching run, whatever the limit.
  for (const LimitCase& c : {LimitCase{0, 50}, {-1, 50}, {201, 50}, {200, 200}, {1, 1}}) {
    SCOPED_TRACE(c.limit);
    Result<RunPage> page = svc_.ListRuns(ctx_, {.Limit = c.limit});
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->Items.size(), c.want);
    EXPECT_EQ(page->Total, 205);
    EXPECT_EQ(page->Items.front().ID, "r204");
  }

  // Profiles, ties on the start, and windows over a small set of another agent.
  Exec("INSERT INTO game_profiles(id, site_id, name, created_at, updated_at) VALUES "
       "('p_here','site_default','Here',1,1), ('p_gone','site_default','Gone',1,1), "
       "('p_elsewhere','site_b','Elsewhere',1,1)");
  // Gives each run a 100 s span from its start and attaches the named profile.
  auto profiled = [](std::string id, int64_t started, std::string profile) {
    gs::Run r = run(std::move(id), started, started + 100);
    r.ProfileID = std::move(profile);
    return r;
  };
  Store(kOther, {profiled("b_here", 5000, "p_here"), profiled("b_gone", 5000, "p_gone"),
                 profiled("b_else", 5000, "p_elsewhere"), run("b_plain", 6000, 6100)});
  // Removing the profile after storing leaves b_gone pointing at an id that has no row.
  Exec("DELETE FROM game_profiles WHERE id='p_gone'");

  struct FilterCase {
    std::string name;
    RunFilter filter;
    std::vector<std::string> want;
  };
  // Runs with equal starts of 5000 follow b_plain (start 6000) in descending id order. Since 5101
  // drops the runs last seen at 5100, and Until 6000 drops b_plain, which starts at 6000. Since
  // 5100 keeps runs whose last second is 5100. site_b holds no runs, and an agent id full of
  // quotes matches nothing.
  const std::vector<FilterCase> cases = {
      {"equal starts by id descending", {.AgentID = kOther},
       {"b_plain", "b_here", "b_gone", "b_else"}},
      {"all adds no condition", {.AgentID = kOther, .ProfileClass = "all"},
       {"b_plain", "b_here", "b_gone", "b_else"}},
      {"profiled", {.AgentID = kOther, .ProfileClass = "profiled"}, {"b_here", "b_gone", "b_else"}},
      {"other", {.AgentID = kOther, .ProfileClass = "other"}, {"b_plain"}},
      {"overlap: seen at or after since", {.AgentID = kOther, .Since = 5101}, {"b_plain"}},
      {"overlap: started before until", {.AgentID = kOther, .Until = 6000},
       {"b_here", "b_gone", "b_else"}},
      {"since at the last second still overlaps", {.AgentID = kOther, .Since = 5100, .Until = 5101},
       {"b_here", "b_gone", "b_else"}},
      {"another site", {.SiteID = "site_b"}, {}},
      {"values are bound, never spliced", {.AgentID = "x' OR '1'='1"}, {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RunPage> page = svc_.ListRuns(ctx_, c.filter);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> ids;
    for (const gamedata::Run& r : page->Items) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.want);
    // Total counts the filtered runs, not the whole table.
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size()));
  }

  struct NameCase {
    std::string id;
    std::optional<std::string> profile, name;
  };
  // The profile id is kept even when no name comes back. A profile that was deleted or belongs to
  // site_b yields no name for a site_default run.
  for (const NameCase& c : {NameCase{"b_here", "p_here", "Here"}, {"b_gone", "p_gone", std::nullopt},
                            {"b_else", "p_elsewhere", std::nullopt},
                            {"b_plain", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.id);
    gamedata::Run r = MustGet(c.id);
    EXPECT_EQ(r.ProfileID, c.profile);
    EXPECT_EQ(r.ProfileName, c.name);
  }

  // The JSON the console reads: nulls stay, empty title and source go, caps is a list.
  Result<std::string> js = base::json::Marshal(MustGet("b_plain"));
  ASSERT_TRUE(js);
  EXPECT_EQ(*js,
            R"({"id":"b_plain","agent_id":"agent_b","site_id":"site_default","proc":"game.exe",)"
            R"("profile_id":null,"profile_name":null,"started_at":"1970-01-01T01:40:00Z",)"
            R"("last_seen_at":"1970-01-01T01:41:40Z","ended_at":null,"caps":[],)"
            R"("stutter_count":null,"stutter_excess_ms":null,"summary":{"duration_seconds":100,)"
            R"("mean_fps":null,"low_1pct_fps":null,"low_0_1pct_fps":null,"presented":0,)"
            R"("displayed":null,"dropped":null}})");
  Result<RunPage> none = svc_.ListRuns(ctx_, {.AgentID = "nobody"});
  ASSERT_TRUE(none);
  // An empty page still writes items as [] and total as 0.
  EXPECT_EQ(*base::json::Marshal(*none), R"({"items":[],"total":0})");
}

TEST_F(ServiceTest, BucketsGapsAndMachineSecondsReadBackAsStored) {
  // Sets every optional block of a sample, so each one must survive the write and the read back
  // unchanged.
  gs::Bucket full = bucket("r1", 101);
  gs::Sample& s = full.Sample;
  s.Frames.Displayed = 58;
  s.Frames.Dropped = 0;
  s.Frames.App = 30;
  s.Frames.Generated = 30;
  s.DispFT = gs::DispFT{16.5, 17.25};
  s.Present = gs::Present{.Mode = "flip", .Sync = 0, .Tearing = false, .API = "dx12", .Changed = true};
  s.Stutter = gs::Stutter{2, 40.5};
  s.ProcRes = gs::ProcRes{12.5, 1u << 30, std::nullopt};
  s.CPUSplit = gs::CPUSplit{1, 2, 3, 4};
  s.GPUSplit = gs::GPUSplit{1, 2, 3, 4, 5, 6, 7, 8};
  s.Latency = gs::Latency{30, 1.5, 2.5};
  s.ProcVRAM = gs::ProcVRAM{4000000000, std::nullopt};
  s.Quality = {"partial", "late"};
  gs::Bucket present = bucket("r1", 102);
  present.Sample.Present = gs::Present{.Changed = false};  // a block with nothing but its marker
  // Only the third process-resource field is set, checking that a partly filled block comes back
  // with its other fields still unset.
  present.Sample.ProcRes = gs::ProcRes{std::nullopt, std::nullopt, 77};
  const std::vector<gs::Bucket> buckets = {bucket("r1", 100), full, present, bucket("r1", 103)};

  // Machine seconds with only CPU, with every block, and with only quality flags.
  gs::HostSecond cpuOnly{.TS = Time::Unix(100)};
  cpuOnly.HostSample.CPU = gs::HostCPU{40, 95.5};
  gs::HostSecond all{.TS = Time::Unix(101)};
  // An all-zero CPU block must come back as present, not as missing.
  all.HostSample.CPU = gs::HostCPU{0, 0};
  all.HostSample.CPUClock = gs::HostCPUClock{3400, 4800};
  all.HostSample.Mem = gs::HostMem{8ull << 30, 16ull << 30};
  all.HostSample.GPU = gs::GPUTel{.MemSize = 8ull << 30, .CoreMHz = 1800};
  all.HostSample.Quality = {"stale"};
  gs::HostSecond qualityOnly{.TS = Time::Unix(102)};
  qualityOnly.HostSample.Quality = {"no_counters"};

  // Stored as g2 then g1; the read back must return g1 first.
  const std::vector<gs::Gap> gaps = {
      {.ID = "g2", .RunID = "r1", .Reason = "no_frames", .StartedAt = Time::Unix(150),
       .EndedAt = Time::Unix(160)},
      {.ID = "g1", .RunID = "r1", .Reason = "background", .StartedAt = Time::Unix(120),
       .EndedAt = Time::Unix(130)},
  };
  Store(kAgent, {run("r1", 100, 200)}, buckets, gaps, {cpuOnly, all, qualityOnly});

  // With zero bounds and a zero limit, every bucket of the run is returned in second order.
  Result<std::vector<gs::Bucket>> got = svc_.ListBuckets(ctx_, "r1", 0, 0, 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, buckets);
  // The window 101..103 returns seconds 101 and 102, so the upper bound is exclusive.
  got = svc_.ListBuckets(ctx_, "r1", 101, 103, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<gs::Bucket>{full, present}));
  got = svc_.ListBuckets(ctx_, "r1", 0, 0, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);

  Result<std::vector<Gap>> g = svc_.ListGaps(ctx_, "r1");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<Gap>{gaps[1], gaps[0]}));

  // Machine seconds are read by agent and site, not by run.
  Result<std::vector<HostSecond>> hs = svc_.ListHostSeconds(ctx_, kAgent, "site_default", 0, 0, 0);
  ASSERT_TRUE(hs) << hs.error().text();
  std::vector<HostSecond> want = {
      {.TS = Time::Unix(100), .CPU = cpuOnly.HostSample.CPU},
      {.TS = Time::Unix(101), .CPU = all.HostSample.CPU, .CPUClock = all.HostSample.CPUClock,
       .Mem = all.HostSample.Mem, .GPU = all.HostSample.GPU, .Quality = {"stale"}},
      {.TS = Time::Unix(102), .Quality = {"no_counters"}},
  };
  EXPECT_EQ(*hs, want);
  // Blocks left empty are written as null. An empty quality list is left out of the JSON, as the
  // expected text shows.
  EXPECT_EQ(*base::json::Marshal(hs->front()),
            R"({"ts":"1970-01-01T00:01:40Z","cpu":{"total_pct":40,"busiest_pct":95.5},)"
            R"("cpu_clock":null,"mem":null,"gpu":null})");
  // A lower bound of 101 with limit 1 returns only the first second at or after it.
  hs = svc_.ListHostSeconds(ctx_, kAgent, "site_default", 101, 0, 1);
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 1u);
  EXPECT_EQ(hs->front().TS, Time::Unix(101));

  // Nothing found is an empty list, written as [].
  struct Empty {
    std::string name;
    std::function<Result<std::string>()> list;
  };
  // Each call is dereferenced directly, so each must succeed even when nothing matches.
  const std::vector<Empty> empties = {
      {"buckets of an unknown run", [&] { return base::json::Marshal(*svc_.ListBuckets(ctx_, "nope", 0, 0, 0)); }},
      {"buckets outside the window", [&] { return base::json::Marshal(*svc_.ListBuckets(ctx_, "r1", 500, 0, 0)); }},
      {"gaps of an unknown run", [&] { return base::json::Marshal(*svc_.ListGaps(ctx_, "nope")); }},
      {"seconds of another site", [&] { return base::json::Marshal(*svc_.ListHostSeconds(ctx_, kAgent, "site_b", 0, 0, 0)); }},
  };
  for (const Empty& e : empties) {
    SCOPED_TRACE(e.name);
    Result<std::string> js = e.list();
    ASSERT_TRUE(js);
    EXPECT_EQ(*js, "[]");
  }
}

TEST_F(ServiceTest, DeleteRunTakesBucketsAndGapsButKeepsMachineSeconds) {
  gs::HostSecond sec{.TS = Time::Unix(100)};
  sec.HostSample.CPU = gs::HostCPU{1, 2};
  Store(kAgent, {run("r1", 100, 200), run("r2", 100, 200)}, {bucket("r1", 100), bucket("r2", 100)},
        {{.ID = "g1", .RunID = "r1", .Reason = "background"},
         {.ID = "g2", .RunID = "r2", .Reason = "background"}},
        {sec});

  // An unknown id fails with ErrRunNotFound and leaves both runs in place.
  Error err = svc_.DeleteRun(ctx_, "missing");
  EXPECT_TRUE(base::errors::Is(err, ErrRunNotFound()));
  EXPECT_EQ(err.text(), "game run not found");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_runs"), 2);

  // Removes only r1's buckets and gaps; r2's rows are untouched.
  ASSERT_FALSE(svc_.DeleteRun(ctx_, "r1"));
  EXPECT_TRUE(base::errors::Is(svc_.GetRun(ctx_, "r1").error(), ErrRunNotFound()));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_buckets WHERE run_id='r1'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_run_gaps WHERE run_id='r1'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_buckets WHERE run_id='r2'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_run_gaps WHERE run_id='r2'"), 1);
  // The machine second belongs to the agent, not to a run, so it stays.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_host_seconds"), 1);
  // A second delete of the same id reports not found.
  EXPECT_TRUE(base::errors::Is(svc_.DeleteRun(ctx_, "r1"), ErrRunNotFound()));
}

// The quiet bound is 4 x the agent's largest positive upload interval, clamped to [600, 21600] s.
// A run closes once its last second is strictly older than that: 30 s gives 120, raised to 600;
// 300 s gives 1200; 10800 s gives 43200, capped at 21600. Separately, a revoked or non-online
// agent whose last contact is older than the gone delay, or missing, closes its runs at any age.
// Silence of 180 s passes that delay and 60 s does not.
TEST_F(ServiceTest, ReaperClosesQuietRunsAndRunsOfGoneAgents) {
  const int64_t now = now_.UnixSec();
  struct Case {
    std::string name;
    std::vector<int64_t> intervals;  // the agent's reported upload intervals
    int64_t age;                     // seconds since the run's last captured second
    bool closed;
    std::optional<std::string> status;
    bool revoked = false;
    std::optional<int64_t> agentSilent;  // seconds since the agent's last contact; none: NULL
  };
  const std::vector<Case> cases = {
      {"30 s upload: bound is the 600 s floor", {30}, 600, false, {}, false, 0},
      {"30 s upload: closed after 600 s", {30}, 601, true, {}, false, 0},
      {"300 s upload: open at 1200 s", {300, 60}, 1200, false, {}, false, 0},
      {"300 s upload: closed after 1200 s", {300, 60}, 1201, true, {}, false, 0},
      {"3 h upload is capped at 21600 s", {10800}, 21600, false, {}, false, 0},
      {"3 h upload: closed after 21600 s", {10800}, 21601, true, {}, false, 0},
      {"no interval reported: 600 s", {}, 601, true, {}, false, 0},
      {"zero and negative intervals do not count", {0, -50}, 601, true, {}, false, 0},
      {"revoked, silent 3 min: closed whatever its age", {}, 5, true, {}, true, 180},
      {"revoked, silent 1 min: stays open", {}, 5, false, {}, true, 60},
      {"offline, silent 3 min: closed", {30}, 5, true, "offline", false, 180},
      {"offline, never seen: closed", {30}, 5, true, "offline", false, std::nullopt},
      {"online but silent: only the quiet bound counts", {30}, 5, false, "online", false, 3600},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // One agent per case keeps each case's upload intervals apart.
    const std::string agent = "agent_case" + std::to_string(i);
    store::testing::AgentRow row{.id = agent, .status = c.status, .revoked = c.revoked};
    // Without agentSilent the agent's last contact stays NULL.
    if (c.agentSilent) row.last_seen_at = now_.Add(-base::time::Second * *c.agentSilent);
    AddAgent(row);
    SetPerms(agent);
    // One monitor and status row per interval. The reaper takes the largest positive value over
    // them.
    for (size_t k = 0; k < c.intervals.size(); ++k) {
      const std::string mon = agent + "_m" + std::to_string(k);
      AddMonitor({.id = mon, .group_id = "mg"});
      Exec("INSERT INTO monitor_status(agent_id, monitor_id, status, config_version, updated_at, "
           "upload_interval_seconds) VALUES(?,?,'active',1,?,?)",
           {agent, mon, now_, c.intervals[k]});
    }
    // The run's last captured second is age seconds before now.
    Store(agent, {run("run_" + agent, now - c.age - 100, now - c.age)});
  }
  // A closed run is left alone.
  Store(kAgent, {run("closed", now - 99999, now - 99000, now - 99500)});

  int64_t want = 0;
  for (const Case& c : cases) want += c.closed ? 1 : 0;
  // Returns the number of runs it closed.
  Result<int64_t> n = svc_.CloseAbandonedRuns(ctx_);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, want);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    gamedata::Run r = MustGet("run_agent_case" + std::to_string(i));
    if (c.closed) {
      EXPECT_EQ(r.EndedAt, Time::Unix(now - c.age));  // the last captured second, not the sweep
    } else {
      EXPECT_EQ(r.EndedAt, std::nullopt);
    }
  }
  EXPECT_EQ(MustGet("closed").EndedAt, Time::Unix(now - 99500));
  // Runs that are already closed are not counted again.
  EXPECT_EQ(*svc_.CloseAbandonedRuns(ctx_), 0);

  // A newer upload without an end opens the run again; the reaper closes it once it goes quiet.
  const std::string agent = "agent_case1";
  // agent_case1 has a 30 s interval; its new last second, 10 s ago, is well inside the 600 s
  // bound.
  Store(agent, {run("run_" + agent, now - 701, now - 10)});
  EXPECT_EQ(MustGet("run_" + agent).EndedAt, std::nullopt);
  EXPECT_EQ(*svc_.CloseAbandonedRuns(ctx_), 0);
  // After 600 s more the run is 610 s quiet, past the 600 s bound. It closes at its last second,
  // now - 10 in the original time.
  now_ = now_.Add(base::time::Second * 600);
  ASSERT_TRUE(svc_.CloseAbandonedRuns(ctx_));
  EXPECT_EQ(MustGet("run_" + agent).EndedAt, Time::Unix(now - 10));
}

// Bucket retention defaults to 7 days and covers buckets and machine seconds; run retention
// defaults to 90 days. Under defaults, the 100-day bucket, the 10-day bucket and the 10-day
// machine second go (3), along with the old run. With bucket retention 0 only the old run's bucket
// goes, and only because its run does. With run retention 0 the runs stay but the three aged rows
// still go. Values of 366 and "abc" act as the defaults.
TEST_F(ServiceTest, RetentionSweepsByAgeAndZeroTurnsASweepOff) {
  const int64_t day = 86400;
  const int64_t now = now_.UnixSec();
  struct Case {
    std::string name;
    std::string bucketDays, runDays;  // empty: the default (7 and 90)
    int64_t seconds, runs;            // removed
    std::vector<std::string> runsLeft;
  };
  // Per case: an old run (last seen 100 days ago, 1 bucket, 1 gap), a recent run with a bucket
  // 10 days old and one from today, and machine seconds 10 days old and from today.
  const std::vector<Case> cases = {
      {"defaults", "", "", 1 + 1 + 1, 1, {"recent"}},
      {"bucket retention 0 keeps buckets and machine seconds", "0", "", 1, 1, {"recent"}},
      {"run retention 0 keeps runs", "", "0", 3, 0, {"recent", "old"}},
      {"both off", "0", "0", 0, 0, {"recent", "old"}},
      {"out of bounds reads as the default", "366", "abc", 3, 1, {"recent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears all four tables so that each case starts from the same rows.
    Exec("DELETE FROM game_buckets");
    Exec("DELETE FROM game_run_gaps");
    Exec("DELETE FROM game_runs");
    Exec("DELETE FROM game_host_seconds");
    gs::HostSecond oldSec{.TS = Time::Unix(now - 10 * day)};
    oldSec.HostSample.CPU = gs::HostCPU{1, 1};
    gs::HostSecond newSec{.TS = Time::Unix(now - 60)};
    newSec.HostSample.CPU = gs::HostCPU{1, 1};
    Store(kAgent, {run("old", now - 101 * day, now - 100 * day), run("recent", now - 11 * day, now - 60)},
          {bucket("old", now - 100 * day), bucket("recent", now - 10 * day), bucket("recent", now - 60)},
          {{.ID = "g_old", .RunID = "old", .Reason = "background"}}, {oldSec, newSec});
    // An empty value stands for the default here.
    ASSERT_FALSE(settings_.Set(ctx_, settings::kGameBucketRetentionDays, c.bucketDays));
    ASSERT_FALSE(settings_.Set(ctx_, settings::kGameRunRetentionDays, c.runDays));

    // Failures come back in the Err field rather than as a Result.
    RetentionCounts got = svc_.Retention(ctx_);
    ASSERT_FALSE(got.Err) << got.Err.text();
    EXPECT_EQ(got.Seconds, c.seconds);
    EXPECT_EQ(got.Runs, c.runs);
    Result<std::vector<std::string>> left =
        store::CollectRows<std::string>(db_->Query(ctx_, "SELECT id FROM game_runs ORDER BY id DESC"));
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, c.runsLeft);
    // Whatever went, nothing of a removed run stays behind.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_buckets WHERE run_id NOT IN (SELECT id FROM game_runs)"), 0);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_run_gaps WHERE run_id NOT IN (SELECT id FROM game_runs)"), 0);
  }
}

TEST_F(ServiceTest, ReaperAndAgeSweepsUseTheirIndexes) {
  struct Case {
    const char* sql;
    std::vector<store::Arg> args;
    const char* index;
  };
  // The values only fill the placeholders: four for the reaper statement, with the Time last, and
  // one cutoff for each sweep. The plan text must name the index.
  const std::vector<Case> cases = {
      {kCloseAbandonedSQL, {1, 2, 3, now_}, "idx_game_runs_open"},
      {kSweepBucketsSQL, {1}, "idx_game_buckets_ts"},
      {kSweepHostSecondsSQL, {1}, "idx_game_host_seconds_ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string plan;
    Error err = store::testing::ReadPlan(*db_, ctx_, c.sql, c.args, plan);
    ASSERT_FALSE(err) << err.text();
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace quorvin::servercore::gamedata
