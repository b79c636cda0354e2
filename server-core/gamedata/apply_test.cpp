/*
 * Exercises Apply against a temporary database seeded with one site and two agents, one allowed to
 * read the graphics adapter and one not. Each case uploads runs, buckets, gaps and machine seconds
 * through the fixture's Run helper, which wraps Apply in its own committed transaction. It then
 * checks the returned ApplyCounts and the stored rows with SQL. Cases cover permission gating,
 * stripping of graphics readings, rejection by ownership and histogram layout, folding of bucket
 * totals into the run row, saturation at integer limits, last-seen ordering of run records, gap
 * growth, write-once machine seconds and very large uploads.
 */
#include "server-core/gamedata/apply.h"

#include <gtest/gtest.h>

#include <limits>

#include "server-core/gamedata/apply_internal.h"
#include "server-core/store/collect.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::gamedata {
namespace {

namespace gs = protocol::gamesense;
using base::time::Time;

// After SetUp kAgent holds all three game permissions while kOther lacks game.gpu.read, so the
// pair contrasts kept and stripped graphics readings.
constexpr char kAgent[] = "agent_a";
constexpr char kOther[] = "agent_b";

// Builds a run record from Unix seconds; leaving ended empty keeps the run open, which the stored
// row shows as a null ended_at.
gs::Run run(std::string id, int64_t started, int64_t last, std::optional<int64_t> ended = {}) {
  gs::Run r;
  r.ID = std::move(id);
  r.Proc = "game.exe";
  r.Title = "Game";
  r.StartedAt = Time::Unix(started);
  r.LastSeenAt = Time::Unix(last);
  if (ended) r.EndedAt = Time::Unix(*ended);
  return r;
}

// Builds a one-second bucket whose 24-slot log24_v1 histogram puts every presented frame in slot
// 12, so the histogram total equals presented and folded runs can be checked by reading slot 12.
gs::Bucket bucket(std::string run_id, int64_t ts, int64_t presented = 60) {
  gs::Bucket b;
  b.RunID = std::move(run_id);
  b.TS = Time::Unix(ts);
  b.Sample.Frames.Presented = presented;
  b.Sample.FT = {16.6, 16.5, 18, 20, 25, 1.2};
  b.Sample.Hist.Layout = "log24_v1";
  b.Sample.Hist.Counts = std::vector<uint32_t>(24, 0);
  (*b.Sample.Hist.Counts)[12] = static_cast<uint32_t>(presented);
  return b;
}

class ApplyTest : public store::testing::DBTest {
 protected:
  // Stops when the base fixture failed, since the seeding statements below need its database.
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    AddSite({});
    AddAgent({.id = kAgent});
    AddAgent({.id = kOther});
    SetPerms(kAgent, R"(["game.process.detect","game.performance.read","game.gpu.read"])");
    SetPerms(kOther, R"(["game.process.detect","game.performance.read"])");
  }
  void SetPerms(const std::string& agent, const std::string& json) {
    Exec("UPDATE agents SET perm_effective=? WHERE id=?", {json, agent});
  }

  // Calls Apply for the site_default site in a fresh transaction and commits only after Apply
  // succeeds; a failing Apply returns its error before Commit, so nothing it wrote is kept.
  Result<ApplyCounts> Run(std::string_view agent, const std::vector<gs::Run>& runs,
                          const std::vector<gs::Bucket>& buckets = {},
                          const std::vector<gs::Gap>& gaps = {},
                          const std::vector<gs::HostSecond>& secs = {}) {
    Result<store::Tx> tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    Result<ApplyCounts> c = Apply(ctx_, *tx, agent, "site_default", runs, buckets, gaps, secs);
    if (!c) return c;
    if (Error err = tx->Commit()) return err;
    return c;
  }
};

TEST_F(ApplyTest, WithoutGamePermissionNothingIsStored) {
  // With detection as the only permission the whole upload is refused.
  SetPerms(kAgent, R"(["game.process.detect"])");
  gs::HostSecond hs;
  hs.TS = Time::Unix(100);
  hs.HostSample.CPU = gs::HostCPU{50, 90};
  Result<ApplyCounts> c = Run(kAgent, {run("r1", 100, 101)}, {bucket("r1", 101)}, {}, {hs});
  ASSERT_TRUE(c) << c.error().text();
  // Dropped marks an upload refused as a whole: neither the run nor the machine second reaches a
  // table, yet the call still succeeds.
  EXPECT_TRUE(c->Dropped);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_runs"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_host_seconds"), 0);

  // An unknown agent and an unreadable list mean no permissions, not an error.
  c = Run("agent_missing", {run("r2", 100, 101)});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Dropped);
  SetPerms(kAgent, "not json");
  c = Run(kAgent, {run("r3", 100, 101)});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Dropped);
}

TEST_F(ApplyTest, GPUReadingsAreStrippedWithoutGPUPermission) {
  gs::Bucket b = bucket("r1", 101);
  b.Sample.ProcVRAM = gs::ProcVRAM{1000, 2000};
  gs::HostSecond onlyGPU;
  onlyGPU.TS = Time::Unix(101);
  onlyGPU.HostSample.GPU = gs::GPUTel{.UtilPct = 40};
  gs::HostSecond both = onlyGPU;
  both.TS = Time::Unix(102);
  both.HostSample.Mem = gs::HostMem{1, 2};
  Result<ApplyCounts> c = Run(kOther, {run("r1", 100, 102)}, {b}, {}, {onlyGPU, both});
  ASSERT_TRUE(c) << c.error().text();
  // Three readings are stripped: the bucket's VRAM block and the graphics block of both machine
  // seconds. onlyGPU has nothing left after stripping and is not stored, so one machine second
  // remains.
  EXPECT_EQ(c->Stripped, 3);
  EXPECT_EQ(c->HostSeconds, 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_buckets WHERE proc_vram_used IS NULL AND "
                     "proc_vram_budget IS NULL"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_host_seconds WHERE ts=102 AND gpu_util_pct IS NULL "
                     "AND mem_used=1"), 1);

  // The same records from an agent that may read the graphics adapter keep their readings.
  gs::Bucket b2 = bucket("r2", 101);
  // A missing budget is kept as null beside the used figure, not filled in.
  b2.Sample.ProcVRAM = gs::ProcVRAM{1000, std::nullopt};
  c = Run(kAgent, {run("r2", 100, 102)}, {b2}, {}, {onlyGPU});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Stripped, 0);
  EXPECT_EQ(QueryInt("SELECT proc_vram_used FROM game_buckets WHERE run_id='r2'"), 1000);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_buckets WHERE run_id='r2' AND proc_vram_budget IS NULL"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_host_seconds WHERE agent_id=? AND gpu_util_pct=40", {kAgent}), 1);
}

TEST_F(ApplyTest, BucketsAreAcceptedOnlyForTheAgentsRunsWithAKnownLayout) {
  ASSERT_TRUE(Run(kOther, {run("theirs", 100, 110)}));
  gs::Bucket shortHist = bucket("mine", 102);
  shortHist.Sample.Hist.Counts->pop_back();
  gs::Bucket otherLayout = bucket("mine", 103);
  otherLayout.Sample.Hist.Layout = "lin10";
  gs::Gap gap{.ID = "", .RunID = "mine", .Reason = "background"};
  Result<ApplyCounts> c = Run(kAgent, {run("mine", 100, 110)},
                              {bucket("mine", 101), bucket("theirs", 101), bucket("nobody", 101),
                               shortHist, otherLayout},
                              {gap, gs::Gap{.ID = "g1", .RunID = "theirs"}});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Buckets, 1);
  // Six rejections: buckets for the other agent's run, for an unknown run, with 23 histogram slots
  // and with an unknown layout, plus the gap without an id and the gap naming the other agent's
  // run.
  EXPECT_EQ(c->Rejected, 6);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_buckets"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM game_run_gaps"), 0);

  // The other agent's run is untouched by an upload naming it.
  gs::Run steal = run("theirs", 50, 500, 500);
  // Every field differs from the stored row, so any overwrite would show in the concatenated
  // result.
  steal.Proc = "stolen.exe";
  ASSERT_TRUE(Run(kAgent, {steal}));
  EXPECT_EQ(QueryText("SELECT proc || '/' || agent_id || '/' || last_seen_at || '/' || "
                      "COALESCE(ended_at,'open') FROM game_runs WHERE id='theirs'"),
            "game.exe/agent_b/110/open");
}

TEST_F(ApplyTest, TotalsFoldEachStoredSecondOnceAndNullMeansNotMeasured) {
  ASSERT_TRUE(Run(kAgent, {run("r1", 100, 110)}, {bucket("r1", 101, 60)}));
  // Before any bucket carries those readings, displayed, dropped and stutter stay null; the
  // histogram blob is 96 bytes for 24 slots.
  EXPECT_EQ(QueryText("SELECT COALESCE(displayed,'null') || '/' || COALESCE(dropped,'null') || '/' "
                      "|| COALESCE(stutter_count,'null') || '/' || presented || '/' || "
                      "length(hist) || '/' || hist_layout FROM game_runs"),
            "null/null/null/60/96/log24_v1");

  gs::Bucket withDisplayed = bucket("r1", 102, 30);
  withDisplayed.Sample.Frames.Displayed = 0;  // a real reading
  withDisplayed.Sample.Stutter = gs::Stutter{2, 40.5};
  // The replayed second 101 is ignored; 102 is new.
  Result<ApplyCounts> c = Run(kAgent, {}, {bucket("r1", 101, 60), withDisplayed});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Buckets, 1);
  // Displayed becomes 0 rather than staying null because 0 was measured; dropped stays null since
  // no bucket reported it; presented is 60 + 30 = 90.
  EXPECT_EQ(QueryText("SELECT COALESCE(displayed,'null') || '/' || COALESCE(dropped,'null') || '/' "
                      "|| stutter_count || '/' || stutter_excess_ms || '/' || presented FROM game_runs"),
            "0/null/2/40.5/90");
  Result<std::vector<std::vector<uint8_t>>> blob = store::CollectRows<std::vector<uint8_t>>(
      db_->Query(ctx_, "SELECT hist FROM game_runs WHERE id='r1'"));
  ASSERT_TRUE(blob);
  std::optional<std::vector<uint32_t>> hist = decodeHist(
      std::string_view(reinterpret_cast<const char*>(blob->at(0).data()), blob->at(0).size()));
  ASSERT_TRUE(hist);
  // Slot 12 sums the two stored buckets, 60 + 30, and the replayed second adds nothing.
  EXPECT_EQ(hist->at(12), 90u);
}

TEST_F(ApplyTest, RunTotalsSaturateInsteadOfWrapping) {
  ASSERT_TRUE(Run(kAgent, {run("r1", 100, 110)}));
  std::vector<uint32_t> nearFull(24, 0);
  // Seeds the run's totals a few steps below their limits, so adding the bucket's 60 frames and 10
  // slot-3 counts would overflow both.
  nearFull[3] = std::numeric_limits<uint32_t>::max() - 1;
  std::string enc = encodeHist(nearFull);
  Exec("UPDATE game_runs SET presented=?, hist_layout='log24_v1', hist=? WHERE id='r1'",
       {std::numeric_limits<int64_t>::max() - 5, store::Blob{enc}});
  gs::Bucket b = bucket("r1", 101, 60);
  (*b.Sample.Hist.Counts)[3] = 10;
  ASSERT_TRUE(Run(kAgent, {}, {b}));
  // Both totals stop at the type's maximum instead of wrapping to a negative or small value.
  EXPECT_EQ(QueryInt("SELECT presented FROM game_runs"), std::numeric_limits<int64_t>::max());
  Result<std::vector<std::vector<uint8_t>>> blob = store::CollectRows<std::vector<uint8_t>>(
      db_->Query(ctx_, "SELECT hist FROM game_runs WHERE id='r1'"));
  ASSERT_TRUE(blob);
  std::optional<std::vector<uint32_t>> hist = decodeHist(
      std::string_view(reinterpret_cast<const char*>(blob->at(0).data()), blob->at(0).size()));
  ASSERT_TRUE(hist);
  EXPECT_EQ(hist->at(3), std::numeric_limits<uint32_t>::max());
}

TEST_F(ApplyTest, NewestRunRecordWins) {
  gs::Run first = run("r1", 100, 200, 200);
  first.ProfileID = "gprof_1";
  // An explicitly empty caps list is stored as the JSON text [] rather than null.
  first.Caps = {};
  ASSERT_TRUE(Run(kAgent, {first}));
  EXPECT_EQ(QueryText("SELECT caps FROM game_runs"), "[]");

  struct Case {
    const char* name;
    gs::Run in;
    const char* want;  // proc/profile/last_seen/ended
  };
  gs::Run older = run("r1", 90, 150);
  older.Proc = "old.exe";
  gs::Run tie = run("r1", 90, 200, 199);
  tie.Proc = "tie.exe";
  gs::Run newer = run("r1", 90, 300);
  newer.Proc = "new.exe";
  // Cases apply in order against the same row: an older last_seen is ignored, an equal last_seen
  // replaces every field including clearing the profile, and a later one without an end reopens
  // the run.
  const Case cases[] = {
      {"older ignored", older, "game.exe/gprof_1/200/200"},
      {"tie taken", tie, "tie.exe/null/200/199"},
      {"newer without end reopens", newer, "new.exe/null/300/open"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Run(kAgent, {c.in})) << c.name;
    EXPECT_EQ(QueryText("SELECT proc || '/' || COALESCE(profile_id,'null') || '/' || last_seen_at "
                        "|| '/' || COALESCE(ended_at,'open') FROM game_runs"),
              c.want)
        << c.name;
  }
  // started_at stays at the first record's 100 even though every later record claims 90.
  EXPECT_EQ(QueryInt("SELECT started_at FROM game_runs"), 100);
}

TEST_F(ApplyTest, GapsGrowAndMachineSecondsAreWrittenOnce) {
  ASSERT_TRUE(Run(kAgent, {run("r1", 100, 200)}));
  auto gap = [](int64_t end) {
    return gs::Gap{.ID = "g1", .RunID = "r1", .Reason = "background", .StartedAt = Time::Unix(120),
                   .EndedAt = Time::Unix(end)};
  };
  ASSERT_TRUE(Run(kAgent, {}, {}, {gap(130)}));
  ASSERT_TRUE(Run(kAgent, {}, {}, {gap(250)}));  // may lie after the run's end
  ASSERT_TRUE(Run(kAgent, {}, {}, {gap(125)}));
  // The gap's end only grows: 130, then 250, and the later 125 does not shrink it; an end past the
  // run's last second is kept.
  EXPECT_EQ(QueryInt("SELECT ended_at FROM game_run_gaps WHERE id='g1'"), 250);

  gs::HostSecond hs;
  hs.TS = Time::Unix(150);
  hs.HostSample.Quality = {};
  hs.HostSample.CPU = gs::HostCPU{10, 20};
  ASSERT_TRUE(Run(kAgent, {}, {}, {}, {hs}));
  hs.HostSample.CPU = gs::HostCPU{99, 99};
  // A second upload for an already stored second is ignored, so the first CPU reading remains; an
  // empty quality list is stored as null.
  ASSERT_TRUE(Run(kAgent, {}, {}, {}, {hs}));
  EXPECT_EQ(QueryText("SELECT cpu_total_pct || '/' || COALESCE(quality,'null') || '/' || "
                      "COALESCE(mem_used,'null') FROM game_host_seconds"),
            "10.0/null/null");
}

TEST_F(ApplyTest, OwnershipQueriesHandleMoreRunsThanSQLiteVariables) {
  std::vector<gs::Bucket> buckets;
  // Forty thousand distinct unknown run ids, more than SQLite binds in one statement by default,
  // must each be rejected while the one owned bucket is still stored.
  for (int i = 0; i < 40000; ++i) buckets.push_back(bucket("unknown_" + std::to_string(i), 101));
  buckets.push_back(bucket("r1", 101));
  Result<ApplyCounts> c = Run(kAgent, {run("r1", 100, 110)}, buckets);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Buckets, 1);
  EXPECT_EQ(c->Rejected, 40000);
}

}  // namespace
}  // namespace quorvin::servercore::gamedata
