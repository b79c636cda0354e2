/*
 * Runs table-driven edge cases against a Recorder on a fake clock. Each case gets a fresh Env,
 * acts on it, drains once and checks what that drain returned, then requires a second drain to be
 * empty, so every run, gap and bucket goes out once. Env feeds the recorder through status, sec
 * and gapSec and keeps every log line so cases can count them. The cases cover when a run is
 * stamped, split, resumed or ended, how gap seconds merge, and how the waiting queues overflow.
 */
#include "agent/internal/gamesense/recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvin::agent::gamesense {
namespace {

using base::time::Minute;
using base::time::Second;

// The caps a diag-tier run carries; a run with no profile or a base-tier profile gets kBaseCaps
// instead.
const std::vector<std::string> kAllCaps = {"frames", "cpu_split", "present", "gpu_split", "latency",
                                           "proc_vram"};
const std::vector<std::string> kBaseCaps = {"frames", "present"};

// A recorder on a fake clock with sequential ids and a captured log.
struct Env {
  // Fixed clock; at(0) equals this starting value, so a case that never moves now has e.now ==
  // e.at(0).
  Time now = Time::Date(2026, 3, 1, 10, 0, 0, 0);
  int ids = 0;
  std::vector<std::string> logs;
  // Ids are "id1", "id2", ... in creation order, so ids counts how many runs and gaps were
  // created.
  Recorder rec{[this] { return now; }, [this] { return "id" + std::to_string(++ids); },
               [this](std::string_view l) { logs.emplace_back(l); }};

  // Announces source "etw" with all caps and maps p_diag to the diag tier and p_base to the base
  // tier before any case acts.
  Env() {
    gs::Hello h;
    h.Source = "etw";
    h.Caps = kAllCaps;
    rec.hello(h);
    gs::Config cfg;
    cfg.Profiles = {{.ID = "p_diag", .Tier = "diag"}, {.ID = "p_base", .Tier = "base"}};
    rec.setProfileTiers(cfg);
  }
  // Cases pass seconds outside 0..59, such as at(-1) and at(1200), and expect one second before
  // 10:00:00 and twenty minutes after it.
  Time at(int sec) const { return Time::Date(2026, 3, 1, 10, 0, sec, 0); }
  void tracking(int64_t pid, std::string proc, std::string profile = "", std::string title = "") {
    rec.status({.State = "tracking", .PID = pid, .Proc = std::move(proc), .Title = std::move(title),
                .ProfileID = std::move(profile)});
  }
  void state(std::string s) { rec.status({.State = std::move(s)}); }
  void sec(Time ts, int64_t pid, std::string proc) {
    gs::Sec s{.TS = ts, .PID = pid, .Proc = std::move(proc)};
    // Presented = 60 makes this a second with frames, unlike the gap seconds sent by gap().
    s.Sample.Frames.Presented = 60;
    rec.sec(s);
  }
  void gap(Time ts, int64_t pid, std::string proc, std::string reason = "background") {
    rec.gapSec({.TS = ts, .PID = pid, .Proc = std::move(proc), .Reason = std::move(reason)});
  }
  // Counts lines that contain part, not occurrences, so a line that repeats part counts once.
  int countLogs(std::string_view part) const {
    int n = 0;
    for (const std::string& l : logs) n += l.find(part) != std::string::npos;
    return n;
  }
};

struct Case {
  std::string name;
  std::function<void(Env&)> act;
  // check gets the drain taken after act; act may drain and requeue on its own beforehand.
  std::function<void(Env&, const Records&)> check;  // given what a drain after act returns
};

TEST(Recorder, EdgeCases) {
  const std::vector<Case> cases = {
      {"unannounced second starts a base run; diag tracking stamps it",
       [](Env& e) {
         e.sec(e.at(0), 10, "game.exe");
         Records first = e.rec.Drain();
         ASSERT_EQ(first.Runs.size(), 1u);
         EXPECT_EQ(first.Runs[0].ProfileID, "");
         EXPECT_EQ(first.Runs[0].Caps, kBaseCaps);
         EXPECT_EQ(first.Runs[0].Source, "etw");
         // Same pid and name as the nameless run: ids stays 1 because the run is stamped with
         // p_diag, its title and full caps rather than replaced.
         e.tracking(10, "game.exe", "p_diag", "Game");
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 1u);
         EXPECT_EQ(r.Runs[0].ID, "id1");
         EXPECT_EQ(r.Runs[0].ProfileID, "p_diag");
         EXPECT_EQ(r.Runs[0].Caps, kAllCaps);
         EXPECT_EQ(r.Runs[0].Title, "Game");
         EXPECT_EQ(e.ids, 1);
       }},
      {"a profile switch of a profiled process starts a new run",
       [](Env& e) {
         e.tracking(10, "game.exe", "p_diag");
         e.sec(e.at(1), 10, "game.exe");
         // A different profile on an already profiled process closes the old run at its last
         // second (:01) and opens a second run with base caps.
         e.tracking(10, "game.exe", "p_base");
       },
       [](Env&, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 2u);
         EXPECT_EQ(r.Runs[0].EndedAt, Time::Date(2026, 3, 1, 10, 0, 1, 0));
         EXPECT_EQ(r.Runs[1].ProfileID, "p_base");
         EXPECT_EQ(r.Runs[1].Caps, kBaseCaps);
         EXPECT_EQ(r.Runs[1].EndedAt, std::nullopt);
       }},
      {"a new pid under the same name continues the run",
       [](Env& e) {
         e.sec(e.at(0), 10, "game.exe");
         e.sec(e.at(1), 11, "game.exe");
         // The empty name is accepted because pid 11 took over the run at :01; three buckets and
         // no discard log.
         e.sec(e.at(2), 11, "");  // pid 11 is now the run's process
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 1u);
         EXPECT_EQ(r.Buckets.size(), 3u);
         EXPECT_EQ(r.Runs[0].LastSeenAt, e.at(2));
         EXPECT_EQ(e.countLogs("could not be named"), 0);
       }},
      {"a nameless second of another pid is discarded, never credited to the run",
       [](Env& e) {
         e.sec(e.at(0), 10, "game.exe");
         // Pid 99 has no name and is not the run's process, so the bucket is dropped and
         // LastSeenAt stays at :00.
         e.sec(e.at(1), 99, "");
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 1u);
         EXPECT_EQ(r.Runs[0].Proc, "game.exe");
         EXPECT_EQ(r.Runs[0].LastSeenAt, e.at(0));
         EXPECT_EQ(r.Buckets.size(), 1u);
         EXPECT_EQ(e.countLogs("gamesense: discarding a second whose process could not be named"), 1);
       }},
      {"a nameless second with nothing current is discarded",
       [](Env& e) { e.sec(e.at(0), 10, ""); },
       [](Env& e, const Records& r) {
         EXPECT_TRUE(r.Empty());
         EXPECT_EQ(e.countLogs("could not be named"), 1);
       }},
      {"idle, then tracking 30 min later resumes the run",
       [](Env& e) {
         e.tracking(10, "game.exe", "p_diag");
         e.sec(e.at(1), 10, "game.exe");
         e.state("idle");
         // Thirty minutes of idle park the run; tracking the same process resumes it with no
         // EndedAt.
         e.now = e.now.Add(Minute * 30);
         e.tracking(10, "game.exe", "p_diag");
       },
       [](Env&, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 1u);
         EXPECT_EQ(r.Runs[0].EndedAt, std::nullopt);
       }},
      {"tracking exactly an hour after the last second still resumes",
       [](Env& e) {
         e.tracking(10, "game.exe", "p_diag");
         e.state("idle");
         // Exactly sixty minutes still resumes, so the hour limit includes its end.
         e.now = e.now.Add(Minute * 60);
         e.tracking(10, "game.exe", "p_diag");
       },
       [](Env&, const Records& r) { EXPECT_EQ(r.Runs.size(), 1u); }},
      {"tracking 61 min later starts anew",
       [](Env& e) {
         e.tracking(10, "game.exe", "p_diag");
         e.sec(e.at(0), 10, "game.exe");
         e.state("error");
         // 61 minutes after the last second: the parked run ends at that second (:00) and a new
         // run starts at the clock's time.
         e.now = e.at(0).Add(Minute * 61);
         e.tracking(10, "game.exe", "p_diag");
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 2u);
         EXPECT_EQ(r.Runs[0].EndedAt, e.at(0));
         EXPECT_EQ(r.Runs[1].StartedAt, e.at(0).Add(Minute * 61));
       }},
      {"a run closed without a bucket ends at the clock's time",
       [](Env& e) {
         e.tracking(10, "game.exe");
         e.now = e.at(42);
         // With no bucket ever pushed, the run's end comes from the clock (:42), not from a
         // second.
         e.rec.endRun();
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 1u);
         EXPECT_EQ(r.Runs[0].EndedAt, e.at(42));
       }},
      {"gaps at :00, :05 and :11 make two gaps; equal times make two",
       [](Env& e) {
         e.tracking(10, "game.exe");
         e.gap(e.at(0), 10, "game.exe");
         e.gap(e.at(5), 10, "game.exe");
         e.gap(e.at(11), 10, "game.exe");
         // :00 and :05 join one gap (a 5 s step); :11 opens another (6 s step); a repeat of :11
         // opens a third. Each gap starts one second before its first TS.
         e.gap(e.at(11), 10, "game.exe");
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Gaps.size(), 3u);
         EXPECT_EQ(r.Gaps[0].StartedAt, e.at(-1));
         EXPECT_EQ(r.Gaps[0].EndedAt, e.at(5));
         EXPECT_EQ(r.Gaps[1].StartedAt, e.at(10));
         EXPECT_EQ(r.Gaps[1].EndedAt, e.at(11));
         EXPECT_EQ(r.Gaps[2].StartedAt, e.at(10));
         EXPECT_EQ(r.Runs[0].LastSeenAt, e.now);  // frameless seconds do not move the run
       }},
      {"a second with frames or another reason starts a new gap",
       [](Env& e) {
         e.tracking(10, "game.exe");
         e.gap(e.at(0), 10, "game.exe");
         // A second with frames closes the open gap, so :02 starts a new one; :03 differs only in
         // reason and starts the third.
         e.sec(e.at(1), 10, "game.exe");
         e.gap(e.at(2), 10, "game.exe");
         e.gap(e.at(3), 10, "game.exe", "no_frames");
       },
       [](Env&, const Records& r) { EXPECT_EQ(r.Gaps.size(), 3u); }},
      {"a gap of a parked process lands on that run and does not resume it",
       [](Env& e) {
         e.tracking(10, "game.exe");
         e.sec(e.at(0), 10, "game.exe");
         e.state("idle");
         // The run was parked at idle; the gap carries its RunID, yet the run keeps its EndedAt of
         // :00.
         e.gap(e.at(2), 10, "game.exe");
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 1u);
         EXPECT_EQ(r.Runs[0].EndedAt, e.at(0));
         ASSERT_EQ(r.Gaps.size(), 1u);
         EXPECT_EQ(r.Gaps[0].RunID, r.Runs[0].ID);
       }},
      {"frameless seconds of no session are counted and logged",
       [](Env& e) {
         // No session exists for nothing.exe; the drop counter logs at its 1st and 600th discard,
         // two lines in all.
         for (int i = 0; i < 600; ++i) e.gap(e.at(i), 10, "nothing.exe");
       },
       [](Env& e, const Records& r) {
         EXPECT_TRUE(r.Empty());
         EXPECT_EQ(e.countLogs("gamesense: discarded 1 frameless second(s) belonging to no recorded session"), 1);
         EXPECT_EQ(e.countLogs("discarded 600 frameless"), 1);
         EXPECT_EQ(e.logs.size(), 2u);
       }},
      {"the 601st bucket drops the oldest; drops log at 1, 600 and 1200",
       [](Env& e) {
         e.tracking(10, "game.exe");
         // 1800 seconds into a 600-slot queue drop 1200, leaving at(1200)..at(1799); the counter
         // logs at drops 1, 600 and 1200.
         for (int i = 0; i < 1800; ++i) e.sec(e.at(i), 10, "game.exe");
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Buckets.size(), kMaxWaiting);
         EXPECT_EQ(r.Buckets.front().TS, e.at(1200));
         EXPECT_EQ(e.countLogs("gamesense: dropped 1 buffered second(s); the upload path is not keeping up"), 1);
         EXPECT_EQ(e.countLogs("dropped 600 buffered second(s)"), 1);
         EXPECT_EQ(e.countLogs("dropped 1200 buffered second(s)"), 1);
         EXPECT_EQ(e.logs.size(), 3u);
       }},
      {"requeueing 500 buckets while 200 wait drops the 100 oldest",
       [](Env& e) {
         e.tracking(10, "game.exe");
         for (int i = 0; i < 500; ++i) e.sec(e.at(i), 10, "game.exe");
         Records failed = e.rec.Drain();
         for (int i = 500; i < 700; ++i) e.sec(e.at(i), 10, "game.exe");
         // 500 requeued plus 200 waiting is 700, 100 over the bound, so the 100 oldest requeued
         // (at(0)..at(99)) go and one log reports 100.
         e.rec.Requeue(std::move(failed));
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Buckets.size(), kMaxWaiting);
         EXPECT_EQ(r.Buckets.front().TS, e.at(100));
         EXPECT_EQ(r.Buckets.back().TS, e.at(699));
         // The run was drained, changed by the new seconds and requeued, yet appears once.
         EXPECT_EQ(r.Runs.size(), 1u);  // requeued and changed again: sent once
         EXPECT_EQ(e.countLogs("gamesense: dropped 100 requeued second(s) that no longer fit"), 1);
       }},
      {"a requeued run that was resumed since goes out as it is now",
       [](Env& e) {
         e.tracking(10, "game.exe");
         e.sec(e.at(0), 10, "game.exe");
         e.state("idle");
         Records failed = e.rec.Drain();
         ASSERT_TRUE(failed.Runs[0].EndedAt);
         e.rec.Requeue(std::move(failed));
         // The drained copy had an EndedAt; after resuming, the drain reports the run as it now
         // stands, open.
         e.tracking(10, "game.exe");
       },
       [](Env&, const Records& r) {
         ASSERT_EQ(r.Runs.size(), 1u);
         EXPECT_EQ(r.Runs[0].EndedAt, std::nullopt);
       }},
      {"a requeued open gap keeps growing in place",
       [](Env& e) {
         e.tracking(10, "game.exe");
         e.gap(e.at(0), 10, "game.exe");
         Records failed = e.rec.Drain();
         e.gap(e.at(1), 10, "game.exe");
         e.rec.Requeue(std::move(failed));
         // The gap was drained at :00, grew to :01, was requeued and grew to :02; it goes out once
         // with its latest end.
         e.gap(e.at(2), 10, "game.exe");
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.Gaps.size(), 1u);
         EXPECT_EQ(r.Gaps[0].EndedAt, e.at(2));
       }},
      {"machine seconds: none without readings, one with only quality; no ts means now",
       [](Env& e) {
         // A host second with no readings yields nothing; one with only a quality flag yields a
         // record.
         e.rec.hostSec({});
         gs::HostSec q;
         q.HostSample.Quality = {"stale"};
         e.rec.hostSec(q);
         // A default Time stamp is replaced by the clock, and the test expects offset 0.
         e.sec(Time(), 10, "game.exe");
       },
       [](Env& e, const Records& r) {
         ASSERT_EQ(r.HostSeconds.size(), 1u);
         EXPECT_EQ(r.HostSeconds[0].TS, e.now);
         ASSERT_EQ(r.Buckets.size(), 1u);
         EXPECT_EQ(r.Buckets[0].TS, e.now);
         EXPECT_EQ(r.Buckets[0].TS.Offset(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    c.act(e);
    // An ASSERT inside act only leaves the lambda, so the drain and checks are skipped once a
    // fatal failure is recorded.
    if (::testing::Test::HasFatalFailure()) continue;
    Records r = e.rec.Drain();
    c.check(e, r);
    EXPECT_TRUE(e.rec.Drain().Empty());
  }
}

}  // namespace
}  // namespace quorvin::agent::gamesense
