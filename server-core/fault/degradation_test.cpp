/*
 * Exercises the degradation detector at two levels: the pure rules (band threshold, watched metric
 * kinds, detector keys) against tables, and whole evaluations through Service::EvaluateAgentTx on
 * a temporary database. The fixture's R builds one icmp round of monitor t1 or t3. Feed commits
 * each round in its own transaction with the clock set just after it, so each scenario replays
 * rounds one minute apart. State and Deg then read the stored detector state and the latency
 * signals back. With the default standard sensitivity, six rounds confirm a degradation and five
 * recover it.
 */
#include "server-core/fault/degradation_internal.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/fixture_test.h"
#include "server-core/fault/outcome.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

using base::time::Second;

// Round i of a scenario is stamped kT + 60 * i, so an expected time such as kT + 360 is round 6,
// the seventh round.
constexpr int64_t kT = 1'780'000'000;  // every scenario's first round
constexpr char kRTT[] = "probe.icmp.rtt_ms";
constexpr char kLoss[] = "probe.icmp.loss_pct";

TEST(DegradationRules, Threshold) {
  struct Case {
    double p50, p95;
    const char* word;
    const char* metric;
    double want;
  };
  // Each expected value is max(P95 x multiplier, P50 + margin) with the parameters of
  // SensitivityFor. Standard on 40/50 gives max(75, 55) = 75, standard on 10/12 gives max(18, 25)
  // = 25, sensitive loss on 0/2 gives max(2.5, 5) = 5, and loose loss on 100/100 gives max(200,
  // 120) = 200.
  const Case cases[] = {
      {40, 50, "standard", kRTT, 75},     // the multiplier dominates
      {10, 12, "standard", kRTT, 25},     // the margin dominates small baselines
      {0, 2, "sensitive", kLoss, 5},      // loss margin in percentage points
      {10, 12, "loose", "probe.dns.resolve_ms", 40},
      {100, 100, "loose", kLoss, 200},
      {10, 12, "whatever", kRTT, 25},     // unknown words count as standard
      {10, 12, "sensitive", kRTT, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.word << " " << c.metric << " " << c.p50);
    // Only P50 and P95 enter the expected thresholds; the band's other two fields stay fixed.
    baseline::Band band{c.p50, c.p95, 3, 400};
    EXPECT_DOUBLE_EQ(DegradationThreshold(band, c.word, c.metric), c.want);
  }
}

TEST(DegradationRules, MetricKindsAndKeys) {
  struct Case {
    const char* kind;
    double loss;
    bool smart;
    std::vector<std::string> want;
  };
  // Gateway monitors watch the same two probe.icmp metrics as icmp, nat watches nothing, and
  // turning baseline detection off empties even icmp.
  const Case cases[] = {
      {"icmp", 100, true, {kRTT, kLoss}},
      {"icmp", 50, true, {kRTT}},  // a lower loss threshold silences the loss check
      {"gateway", 100, true, {kRTT, kLoss}},
      {"dns", 100, true, {"probe.dns.resolve_ms"}},
      {"http", 100, true, {"probe.http.latency_ms"}},
      {"tcp", 100, true, {"probe.tcp.connect_ms"}},
      {"nat", 100, true, {}},
      {"icmp", 100, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.loss << " " << c.smart);
    DetectionSettings s = DefaultDetection();
    s.ICMPLossPct = c.loss;
    s.SmartEnabled = c.smart;
    EXPECT_EQ(DegradationMetricKinds(s, c.kind), c.want);
    // The checks follow the kinds one to one, so index 0 carries the latency key and index 1 the
    // loss key, and a fresh check has no stored state.
    auto checks = degradationChecks(s, c.kind);
    ASSERT_EQ(checks.size(), c.want.size());
    for (size_t i = 0; i < checks.size(); ++i) {
      EXPECT_EQ(checks[i].key, i == 0 ? "latency_degradation" : "loss_degradation");
      EXPECT_FALSE(checks[i].st.exists);
    }
  }
  // A metric kind that is not watched, such as the round verdict, has no detector key.
  EXPECT_EQ(DegradationDetectorKey("probe.round.ok"), "");
}

class DegradationTest : public DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    if (HasFatalFailure()) return;
    // Two icmp monitors of site s1 in different groups: t1 in g serves most scenarios and t3 in gm
    // serves the group incident test.
    Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name) VALUES "
         "('t1', 's1', 'g', 'icmp', '10.0.0.1', 'Router'), "
         "('t3', 's1', 'gm', 'icmp', '10.0.0.3', 'Server')");
    Deps deps = roles_.Make(*db_);
    // The clock reads now_, which Feed and the gap test move so that each evaluation sees a chosen
    // current time.
    deps.clock = [this] { return now_; };
    svc_ = std::make_unique<Service>(std::move(deps));
  }


  // Round i of t1 at kT + 60 * i with an RTT of rtt ms against a band of P50 40 and P95 50
  // (standard threshold 75). 'F' in kind fails the round; rtt below 0 leaves the band out.
  static Round R(int64_t i, double rtt, bool fail = false, std::string target = "t1") {
    Round r;
    r.TargetID = target;
    r.Kind = "icmp";
    r.GroupID = target == "t3" ? "gm" : "g";
    r.TS = kT + 60 * i;
    r.Class = fail ? ClassFail : ClassOK;
    // The primary metric is loss compared gte against 100. With the default loss threshold of 100,
    // a failed round (value 100) fails availability and a succeeded one (value 0) passes.
    r.MetricKind = kLoss;
    r.Comparator = "gte";
    r.Value = fail ? 100 : 0;
    r.Threshold = 100;
    r.Layer = "wan";
    r.Det = DefaultDetection();
    // Three failed rounds confirm an availability fault, which the supersede test relies on.
    r.Det.FailRounds = 3;
    r.Det.RecoverRounds = 2;
    r.Meta.Edit().ID = target;
    r.Meta.Edit().Kind = "icmp";
    r.Meta.Edit().Name = "Router";
    r.Meta.Edit().Addr = "10.0.0.1";
    // A 300 s round gap, which the gap test crosses on purpose.
    r.Meta.Edit().MaxRoundGap = Second * 300;
    // Failed rounds carry no latencies and no band, so they never add to the degradation streak.
    if (!fail) {
      r.Latencies[kRTT] = rtt;
      r.Latencies[kLoss] = 0;
      // Only the RTT gets a band. The loss metric never has one, so the loss check keeps a state
      // row but cannot fire.
      if (rtt >= 0) r.Baselines[kRTT] = baseline::Band{40, 50, 7, 1000};
    }
    return r;
  }

  // Each round in its own packet and transaction, with now just after the round.
  Error Feed(const std::vector<Round>& rounds) {
    for (const Round& r : rounds) {
      // Five seconds after the round keeps every fed round well inside the 300 s gap.
      now_ = Time::Unix(r.TS + 5);
      auto tx = db_->Begin(ctx_);
      if (!tx) return tx.error();
      auto out = svc_->EvaluateAgentTx(ctx_, *tx, "a1", "s1", {r});
      if (!out) {
        (void)tx->Rollback();  // the evaluation's error is the one to report
        return out.error();
      }
      if (Error e = tx->Commit()) return e;
    }
    return Error();
  }
  // Reads monitor t1's stored state for one detector key.
  detectorState State(const char* key = "latency_degradation") { return StateOf("t1", key); }
  // Counts latency degradation signals of any monitor that match a SQL condition appended after
  // AND; Deg("1") counts them all.
  int64_t Deg(const std::string& where) {
    return QueryInt("SELECT COUNT(*) FROM fault_signals WHERE detector_key = 'latency_degradation' "
               "AND " + where);
  }

  Time now_;
  std::unique_ptr<Service> svc_;
};

// With threshold 75, an H round sits exactly at it and still counts, because a round at or above
// the threshold extends the streak. A failed round wipes what was pending. In the last case the
// two '-' rounds leave the three H rounds on each side adding up to six.
TEST_F(DegradationTest, StreaksConfirmAndRecover) {
  // 'H' 75 ms (at the threshold), 'L' 40 ms, 'F' a failed round, '-' no band.
  struct Case {
    const char* name;
    const char* rounds;
    int64_t firing, recovered, failRounds, okRounds, pending;
  };
  const Case cases[] = {
      {"six at the threshold confirm", "HHHHHH", 1, 0, 6, 0, 0},
      {"a seventh only counts", "HHHHHHH", 1, 0, 7, 0, 0},
      {"five short of confirming", "HHHHH", 0, 0, 5, 0, 5},
      {"five below recover", "HHHHHHLLLLL", 0, 1, 0, 5, 0},
      {"four below and one above restart recovery", "HHHHHHLLLLHLLLL", 1, 0, 0, 4, 0},
      {"an availability failure resets the streak", "HHHFHHHHH", 0, 0, 5, 0, 5},
      {"rounds without a band neither count nor reset", "HHH--HHH", 1, 0, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no stored state and with every signal resolved under a reason no case
    // checks. recoveredBefore makes the recovered count include only recoveries of this case.
    Exec("DELETE FROM detector_state");
    Exec("UPDATE fault_signals SET state = 'resolved', resolve_reason = 'x'");
    int64_t recoveredBefore = Deg("resolve_reason = 'recovered'");
    std::vector<Round> rounds;
    int64_t i = 0;
    for (const char* p = c.rounds; *p; ++p, ++i) {
      rounds.push_back(*p == 'F' ? R(i, 0, true) : R(i, *p == 'H' ? 75 : *p == 'L' ? 40 : -1));
    }
    ASSERT_FALSE(Feed(rounds));
    EXPECT_EQ(Deg("state = 'firing'"), c.firing);
    EXPECT_EQ(Deg("resolve_reason = 'recovered'") - recoveredBefore, c.recovered);
    detectorState st = State();
    // Before confirmation every counted round is also pending, so PendingFails matches FailRounds.
    // Once a signal is confirmed, nothing is left pending.
    EXPECT_EQ(st.streak.FailRounds, c.failRounds);
    EXPECT_EQ(st.streak.OKRounds, c.okRounds);
    EXPECT_EQ(static_cast<int64_t>(st.streak.PendingFails.size()), c.pending);
    EXPECT_EQ(st.signalID.has_value(), c.firing == 1);
    // The state stores the stamp of the case's last round, which is i - 1 after the loop.
    EXPECT_EQ(st.lastRoundTS, kT + 60 * (i - 1));
  }
}

// The first round at 40 ms is below the threshold, so the streak starts at round 1 (kT + 60). The
// sixth counted round, round 6 at 76 ms, confirms at kT + 360. The signal keeps that round's
// value, the band, the standard counts of 6 and 5 and the six counted rounds.
TEST_F(DegradationTest, ConfirmedSignalCarriesTheBand) {
  ASSERT_FALSE(Feed({R(0, 40), R(1, 80), R(2, 75), R(3, 90), R(4, 75), R(5, 75), R(6, 76)}));
  Service reader(roles_.Make(*db_));
  auto sigs = reader.ListSignals(ctx_, "s1", "a1", "t1", "", "firing", 0);
  ASSERT_TRUE(sigs) << sigs.error().text();
  ASSERT_EQ(sigs->size(), 1u);
  const Signal& s = sigs->front();
  EXPECT_EQ(s.DetectorKey, "latency_degradation");
  EXPECT_EQ(s.Severity, "info");
  EXPECT_EQ(s.Comparator, "gte_baseline");
  EXPECT_EQ(s.MetricKind, kRTT);
  EXPECT_DOUBLE_EQ(s.Value, 76);
  EXPECT_DOUBLE_EQ(s.Threshold, 75);
  EXPECT_DOUBLE_EQ(s.BaselineP50, 40);
  EXPECT_DOUBLE_EQ(s.BaselineP95, 50);
  EXPECT_EQ(s.FailThreshold, 6);
  EXPECT_EQ(s.RecoverThreshold, 5);
  EXPECT_EQ(s.ObservedAt, Time::Unix(kT + 60));
  EXPECT_EQ(s.ConfirmedAt, Time::Unix(kT + 360));
  ASSERT_EQ(s.Rounds.size(), 6u);
  EXPECT_EQ(s.Rounds.front().TS, kT + 60);
  EXPECT_EQ(s.Rounds.back().Value, 76);
  // Confirming also opens one incident keyed by the signal id.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE open_key = 'sig:" + s.ID + "'"), 1);
  // The loss check has its own row and never fired: loss 0 has no band here.
  EXPECT_TRUE(State("loss_degradation").exists);
  EXPECT_FALSE(State("loss_degradation").signalID.has_value());
}

// Six slow rounds of t3, the monitor in group gm, are enough to confirm, and the incident is
// expected under the group's key and title.
TEST_F(DegradationTest, MergingGroupOpensTheGroupIncident) {
  std::vector<Round> rounds;
  for (int64_t i = 0; i < 6; ++i) rounds.push_back(R(i, 100, false, "t3"));
  ASSERT_FALSE(Feed(rounds));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE open_key = 'deg:grp:gm' AND title = '" +
                DegradationGroupTitle("Office", "zh") + "'"),
            1);
}

// Six slow rounds confirm the degradation first. The three failed rounds then confirm
// availability, which resolves the degradation signal as superseded at the availability signal's
// confirmation time.
TEST_F(DegradationTest, AvailabilitySignalSupersedesDegradation) {
  std::vector<Round> rounds;
  for (int64_t i = 0; i < 6; ++i) rounds.push_back(R(i, 100));
  for (int64_t i = 6; i < 9; ++i) rounds.push_back(R(i, 0, true));  // availability confirms at 3
  ASSERT_FALSE(Feed(rounds));
  EXPECT_EQ(Deg("resolve_reason = 'superseded'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE detector_key = 'availability' AND "
                "state = 'firing'"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE detector_key = 'latency_degradation' "
                "AND resolved_at = (SELECT confirmed_at FROM fault_signals WHERE detector_key = "
                "'availability')"),
            1);
  // While the availability signal fires, slow succeeded rounds do not count.
  ASSERT_FALSE(Feed({R(9, 100)}));
  // Outside a firing availability signal, the same slow round would have started a streak of one.
  EXPECT_EQ(State().streak.FailRounds, 0);
}

// With baseline detection off there are no degradation state rows at all. A loss threshold of 50
// drops only the loss row, since loss is watched only at exactly 100.
TEST_F(DegradationTest, SmartOffAndSilencedLossLeaveNoRows) {
  Round off = R(0, 100);
  off.Det.SmartEnabled = false;
  Round lossy = R(1, 100);
  lossy.Det.ICMPLossPct = 50;
  ASSERT_FALSE(Feed({off}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state WHERE detector_key LIKE '%degradation'"), 0);
  ASSERT_FALSE(Feed({lossy}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state WHERE detector_key = 'latency_degradation'"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state WHERE detector_key = 'loss_degradation'"), 0);
}

TEST_F(DegradationTest, RoundTimesOutsideTheGap) {
  // Two slow rounds leave lastRoundTS at kT + 60 and a streak of 2. Round 7 sits 360 s ahead of
  // now, past the 300 s gap, so neither value moves even though the evaluation succeeds.
  ASSERT_FALSE(Feed({R(0, 100), R(1, 100)}));
  // Stamped further ahead than the round gap (300 s): ignored entirely.
  now_ = Time::Unix(kT + 60);
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    Round ahead = R(7, 100);  // 360 s after now
    ASSERT_TRUE(svc_->EvaluateAgentTx(ctx_, *tx, "a1", "s1", {ahead}));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(State().lastRoundTS, kT + 60);
  EXPECT_EQ(State().streak.FailRounds, 2);
  // Older than the gap: taken, but the streak restarts.
  now_ = Time::Unix(kT + 1000);
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    // Round 2 at kT + 120 is 880 s behind now, beyond the gap. It becomes the last round, but the
    // streak ends at 0.
    ASSERT_TRUE(svc_->EvaluateAgentTx(ctx_, *tx, "a1", "s1", {R(2, 100)}));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(State().lastRoundTS, kT + 120);
  EXPECT_EQ(State().streak.FailRounds, 0);
}

// Deleting detector_state leaves a firing signal with no state. Six more slow rounds must not open
// a second signal, so all latency signals still count 1, and five fast rounds then recover that
// same signal.
TEST_F(DegradationTest, FiringSignalWithoutStateIsAdopted) {
  std::vector<Round> rounds;
  for (int64_t i = 0; i < 6; ++i) rounds.push_back(R(i, 100));
  ASSERT_FALSE(Feed(rounds));
  ASSERT_EQ(Deg("state = 'firing'"), 1);
  Exec("DELETE FROM detector_state");
  rounds.clear();
  for (int64_t i = 6; i < 12; ++i) rounds.push_back(R(i, 100));
  ASSERT_FALSE(Feed(rounds));
  EXPECT_EQ(Deg("1"), 1);
  rounds.clear();
  for (int64_t i = 12; i < 17; ++i) rounds.push_back(R(i, 40));
  ASSERT_FALSE(Feed(rounds));
  EXPECT_EQ(Deg("resolve_reason = 'recovered'"), 1);
}

// A round carrying revision 2 drops the stored streak of 2 and counts only itself, and the state
// then records revision 2.
TEST_F(DegradationTest, NewRevisionRestartsTheStreak) {
  ASSERT_FALSE(Feed({R(0, 100), R(1, 100)}));
  Round r = R(2, 100);
  r.Det.Revision = 2;
  ASSERT_FALSE(Feed({r}));
  EXPECT_EQ(State().streak.FailRounds, 1);
  EXPECT_EQ(State().detectionRev, 2);
}

}  // namespace
}  // namespace quorvin::servercore::fault
