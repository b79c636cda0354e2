/*
 * Drives the availability detector end to end against a temporary database. Each Eval call runs
 * one packet through Service::EvaluateAgentTx in its own transaction and commits it; the tests
 * then read signals, incidents, fluctuations and the stored detector state back with SQL. The
 * fixture seeds three monitors: t1 and t2 in group g, and t3 in group gm. R builds one round per
 * letter at one-minute steps from kT. The scenarios cover confirmation, recovery and fluctuations;
 * resent, far-ahead and stale rounds; configuration changes; hooks for degradation checks and
 * attribution; rollback after a failure midway; and the state's save and load round trip.
 */
#include "server-core/fault/availability_internal.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/fixture_test.h"
#include "server-core/fault/outcome.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

using base::time::Second;

// kT is fixed so that expected timestamps can be written as offsets from it; kNow lies 100000 s
// after it, later than every round used with it.
constexpr int64_t kT = 1'780'000'000;  // every scenario's first round
const Time kNow = Time::Unix(kT + 100'000);

class AvailabilityTest : public DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    if (HasFatalFailure()) return;
    // Built from the fixture's dependencies; tests that need their own clock or hooks build
    // another service.
    svc_ = std::make_unique<Service>(roles_.Make(*db_));
    // Gives the monitors their site and group; only t3 is in gm, the group the merge test relies
    // on.
    Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name) VALUES "
         "('t1', 's1', 'g', 'icmp', '10.0.0.1', 'Router'), "
         "('t2', 's1', 'g', 'icmp', '10.0.0.2', 'Modem'), "
         "('t3', 's1', 'gm', 'icmp', '10.0.0.3', 'Server')");
  }


  // A round of target at kT + 60 * i; 'F' fails, anything else succeeds.
  static Round R(char c, int64_t i, std::string target = "t1", int64_t fail = 3,
                 int64_t recover = 2, int64_t rev = 1) {
    Round r;
    r.TargetID = target;
    r.Kind = "icmp";
    // The group follows the target argument, so changing TargetID afterwards keeps the group, as
    // the merge test does with t2.
    r.GroupID = target == "t3" ? "gm" : "g";
    r.TS = kT + 60 * i;
    r.Class = c == 'F' ? ClassFail : ClassOK;
    r.MetricKind = "probe.icmp.loss_pct";
    r.Comparator = "gte";
    // These numbers only fill the signal; the detector decides on Class alone.
    r.Value = c == 'F' ? 100 : 0;
    r.Threshold = 100;
    r.Layer = "wan";
    r.Det = DefaultDetection();
    r.Det.FailRounds = fail;
    r.Det.RecoverRounds = recover;
    r.Det.Revision = rev;
    // Every target gets the same name and address. MaxRoundGap is the 300 s the detector allows
    // between rounds and ahead of now.
    r.Meta.Edit().ID = target;
    r.Meta.Edit().Kind = "icmp";
    r.Meta.Edit().Name = "Router";
    r.Meta.Edit().Addr = "10.0.0.1";
    r.Meta.Edit().MaxRoundGap = Second * 300;
    return r;
  }

  // One packet in its own transaction, committed on success and rolled back otherwise.
  Result<Outcome> Eval(const std::vector<Round>& rounds, Service* svc = nullptr) {
    auto tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    // A null svc means the fixture's service; tests with their own clock pass their own service.
    auto out = (svc ? svc : svc_.get())->EvaluateAgentTx(ctx_, *tx, "a1", "s1", rounds);
    if (!out) {
      (void)tx->Rollback();  // the evaluation's error is the one to report
      return out.error();
    }
    if (Error e = tx->Commit()) return e;
    return out;
  }
  detectorState State(std::string target = "t1") { return StateOf(target, kDetectorAvailability); }

  std::unique_ptr<Service> svc_;
};

TEST_F(AvailabilityTest, StreaksConfirmResolveAndFluctuate) {
  struct Case {
    const char* name;
    int64_t fail, recover;
    std::vector<std::string> packets;  // one string per packet, one letter per round
    int64_t firing, resolved, fluctuations, failRounds, okRounds, pending;
  };
  // Each case starts from empty state. It expects counts of firing signals, newly recovered
  // signals and fluctuations, and the saved streak's fail, OK and pending-evidence counts. In FFF
  // then SFS, the failure during recovery restarts the OK count, so one OK round is left and the
  // signal still fires.
  const Case cases[] = {
      {"three failures confirm", 3, 2, {"FFF"}, 1, 0, 0, 3, 0, 0},
      {"confirmation across packets", 3, 2, {"F", "F", "F"}, 1, 0, 0, 3, 0, 0},
      {"short streak is a fluctuation", 3, 2, {"FFS"}, 0, 0, 1, 0, 1, 0},
      {"failure during recovery restarts it", 3, 2, {"FFF", "SFS"}, 1, 0, 0, 0, 1, 0},
      {"recovery after an interruption", 3, 2, {"FFF", "SFSS"}, 0, 1, 0, 0, 2, 0},
      {"one round confirms at once", 1, 2, {"F"}, 1, 0, 0, 1, 0, 0},
      {"unconfirmed streak keeps evidence", 3, 2, {"SFF"}, 0, 0, 0, 2, 0, 2},
      {"recover one", 3, 1, {"FFFS"}, 0, 1, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases' signals are marked resolved with reason x, so the firing count starts at zero
    // and the totals are taken as differences from before.
    Exec("DELETE FROM detector_state");
    Exec("DELETE FROM fluctuations");
    Exec("UPDATE fault_signals SET state = 'resolved', resolve_reason = 'x'");
    int64_t firingBefore = QueryInt("SELECT COUNT(*) FROM fault_signals");
    int64_t resolvedBefore =
        QueryInt("SELECT COUNT(*) FROM fault_signals WHERE resolve_reason = 'recovered'");
    // Round numbering restarts for each case; because the state was deleted, earlier cases'
    // timestamps hide none of these rounds.
    int64_t i = 0;
    for (const auto& p : c.packets) {
      std::vector<Round> rounds;
      for (char ch : p) rounds.push_back(R(ch, i++, "t1", c.fail, c.recover));
      auto out = Eval(rounds);
      ASSERT_TRUE(out) << out.error().text();
    }
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE state = 'firing'"), c.firing);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE resolve_reason = 'recovered'") -
                  resolvedBefore,
              c.resolved);
    // Every signal opened during the case either still fires or has recovered.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals") - firingBefore, c.firing + c.resolved);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations"), c.fluctuations);
    if (c.fluctuations == 1) {
      // F,F,S leaves a fluctuation of the two failed rounds, with both kept as evidence.
      EXPECT_EQ(QueryInt("SELECT fail_rounds FROM fluctuations"), 2);
      EXPECT_EQ(QueryInt("SELECT json_array_length(rounds_json) FROM fluctuations"), 2);
    }
    detectorState st = State();
    EXPECT_EQ(st.streak.FailRounds, c.failRounds);
    EXPECT_EQ(st.streak.OKRounds, c.okRounds);
    EXPECT_EQ(static_cast<int64_t>(st.streak.PendingFails.size()), c.pending);
    EXPECT_EQ(st.signalID.has_value(), c.firing == 1);
    // The case's last round is recorded even when it succeeded.
    EXPECT_EQ(st.lastRoundTS, kT + 60 * (i - 1));
  }
}

TEST_F(AvailabilityTest, ConfirmedSignalCarriesTheStreak) {
  // The leading success is outside the streak, so observation starts at the first failure, kT+60,
  // and the third failure confirms at kT+180.
  auto out = Eval({R('S', 0), R('F', 1), R('F', 2), R('F', 3)});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->Out.confirmed.size(), 1u);
  ASSERT_EQ(out->Out.incidentOpened.size(), 1u);
  // A separate reader service lists the firing signals that Eval committed.
  Service reader(roles_.Make(*db_));
  auto sigs = reader.ListSignals(ctx_, "s1", "a1", "t1", "", "firing", 0);
  ASSERT_TRUE(sigs) << sigs.error().text();
  ASSERT_EQ(sigs->size(), 1u);
  const Signal& s = sigs->front();
  EXPECT_EQ(s.DetectorKey, "availability");
  EXPECT_EQ(s.Severity, "warn");
  // Desk is the name the fixture gives agent a1.
  EXPECT_EQ(s.AgentName, "Desk");
  EXPECT_EQ(s.ObservedAt, Time::Unix(kT + 60));
  EXPECT_EQ(s.ConfirmedAt, Time::Unix(kT + 180));
  ASSERT_EQ(s.Rounds.size(), 3u);
  EXPECT_EQ(s.Rounds.front().TS, kT + 60);
  EXPECT_EQ(s.Rounds.back().TS, kT + 180);
  EXPECT_EQ(s.FailThreshold, 3);
  EXPECT_EQ(s.RecoverThreshold, 2);
}

TEST_F(AvailabilityTest, MergingGroupSharesOneIncident) {
  // Both rounds carry group gm and confirm at once, with a fail threshold of 1.
  Round a = R('F', 0, "t3", 1);
  Round b = R('F', 0, "t3", 1);
  b.TargetID = "t2";  // same merging group, another monitor
  auto out = Eval({b, a});
  ASSERT_TRUE(out) << out.error().text();
  // There are two signals, one per monitor, sharing one incident opened under the group key and
  // titled with the fixture's group name.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE open_key = 'grp:gm' AND title = 'Office'"),
            1);
}

TEST_F(AvailabilityTest, ResentOrOlderRoundsChangeNothing) {
  ASSERT_TRUE(Eval({R('F', 0), R('F', 1)}));
  detectorState before = State();
  // Both packets hold only rounds at or before the last counted one, kT+60: a resend of it, and an
  // older batch whose success would otherwise end the streak as a fluctuation.
  for (auto packet : {std::vector<Round>{R('F', 1)}, {R('F', 0), R('S', 1)}}) {
    ASSERT_TRUE(Eval(packet));
    EXPECT_EQ(State(), before);
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations"), 0);
}

TEST_F(AvailabilityTest, StaleGapRestartsOnlyAFailingStreak) {
  // 300 s tolerated; round 7 comes 360 s after round 1.
  ASSERT_TRUE(Eval({R('F', 0), R('F', 1)}));
  ASSERT_TRUE(Eval({R('F', 7)}));
  detectorState st = State();
  // The gap restarts the streak, so round 7 is the only evidence and the first failure.
  EXPECT_EQ(st.streak.FailRounds, 1);
  EXPECT_EQ(st.streak.FirstFailTS, kT + 420);
  ASSERT_EQ(st.streak.PendingFails.size(), 1u);
  EXPECT_EQ(st.streak.PendingFails[0].TS, kT + 420);

  Exec("DELETE FROM detector_state");
  // Succeeded rounds across the same gap keep counting: 2 plus 1 gives 3.
  ASSERT_TRUE(Eval({R('S', 0), R('S', 1)}));
  ASSERT_TRUE(Eval({R('S', 7)}));
  EXPECT_EQ(State().streak.OKRounds, 3);
}

TEST_F(AvailabilityTest, NewRevisionRestartsCountingButKeepsSignal) {
  ASSERT_TRUE(Eval({R('F', 0), R('F', 1)}));
  // Revision 2 restarts counting, so the third failure counts as the first and nothing confirms.
  ASSERT_TRUE(Eval({R('F', 2, "t1", 3, 2, /*rev=*/2)}));
  EXPECT_EQ(State().streak.FailRounds, 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 0);

  // Rounds 3 and 4 bring the new streak to three and confirm it.
  ASSERT_TRUE(Eval({R('F', 3, "t1", 3, 2, 2), R('F', 4, "t1", 3, 2, 2)}));
  ASSERT_TRUE(State().signalID);
  // A new configuration serial: the signal stays linked and firing, the counters restart.
  Round r = R('S', 5, "t1", 3, 2, 2);
  r.ConfigSerial = 9;
  ASSERT_TRUE(Eval({r}));
  detectorState st = State();
  EXPECT_TRUE(st.signalID);
  EXPECT_EQ(st.streak.OKRounds, 1);
  EXPECT_EQ(st.configSerial, 9);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE state = 'firing'"), 1);
}

TEST_F(AvailabilityTest, SignalEndedElsewhereIsDroppedWithItsStreak) {
  ASSERT_TRUE(Eval({R('F', 0), R('F', 1), R('F', 2)}));
  // The signal is ended outside the detector; the next load drops the link and the fail count.
  Exec("UPDATE fault_signals SET state = 'resolved', resolve_reason = 'config_changed'");
  detectorState st = State();
  EXPECT_FALSE(st.signalID);
  EXPECT_EQ(st.streak.FailRounds, 0);
  EXPECT_EQ(st.lastRoundTS, kT + 120);  // kept: older rounds still count as seen

  // Round 2 is not newer than the kept last round, so only round 3 counts.
  ASSERT_TRUE(Eval({R('F', 2), R('F', 3)}));
  EXPECT_EQ(State().streak.FailRounds, 1);
  // A link to a signal that no longer exists is dropped the same way.
  Exec("UPDATE detector_state SET active_signal_id = 'sig_gone', fail_rounds = 5");
  EXPECT_FALSE(State().signalID);
  EXPECT_EQ(State().streak.FailRounds, 0);
}

// Logs each Advance as the round's offset from kT in seconds, followed by f or - for failing and F
// or - for firing, and logs each Save as save.
struct fakeChecks : DegradationChecks {
  std::vector<std::string>* log;
  Error Advance(const Context&, store::Tx&, const Round& r, bool failing, bool firing) override {
    log->push_back(std::to_string(r.TS - kT) + (failing ? "f" : "-") + (firing ? "F" : "-"));
    return Error();
  }
  Error Save(const Context&, store::Tx&) override {
    log->push_back("save");
    return Error();
  }
};

TEST_F(AvailabilityTest, PacketOfSeveralMonitorsAndTheLaterSteps) {
  std::vector<std::string> log;
  EvaluationHooks hooks;
  hooks.LoadDegradationChecks = [&](const Context&, store::Tx&, std::string_view,
                                    std::string_view, std::string_view, const Round& last,
                                    TxOut&, Time) -> Result<std::unique_ptr<DegradationChecks>> {
    // Checks exist only for t2, so the runs of t1 and t3 have no degradation steps.
    if (last.TargetID != "t2") return std::unique_ptr<DegradationChecks>();
    auto c = std::make_unique<fakeChecks>();
    c->log = &log;
    return std::unique_ptr<DegradationChecks>(std::move(c));
  };
  hooks.RecomputeAgentAttributions = [](const Context&, store::Tx&, std::string_view,
                                        std::string_view, Time) -> Result<AttributionChanges> {
    // Reports one changed incident and the targets t9 and t1, whatever the input.
    return AttributionChanges{{"inc_x"}, {"t9", "t1"}};
  };
  Deps deps = roles_.Make(*db_);
  deps.clock = [] { return kNow; };
  deps.eval = hooks;
  svc_ = std::make_unique<Service>(std::move(deps));
  // t2 confirms at once and recovers after two successes, giving 0fF (confirmed), 60fF (one
  // success, still firing), 120-- (resolved), then one save for the run.
  auto out = Eval({R('F', 0, "t1"), R('F', 0, "t2", 1), R('S', 1, "t2", 1),
                   R('S', 2, "t2", 1), R('S', 0, "t3")});
  ASSERT_TRUE(out) << out.error().text();
  // The three runs' targets come first, then the hook's targets as given, so t1 appears twice.
  EXPECT_EQ(out->ChangedTargetIDs, (std::vector<std::string>{"t1", "t2", "t3", "t9", "t1"}));
  ASSERT_EQ(out->Out.incidentUpdated.size(), 1u);
  EXPECT_EQ(out->Out.incidentUpdated[0].IncidentID, "inc_x");
  EXPECT_EQ(log, (std::vector<std::string>{"0fF", "60fF", "120--", "save"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE target_id = 't2' AND "
                "resolve_reason = 'recovered'"),
            1);
}

TEST_F(AvailabilityTest, EmptyPacketTouchesNothing) {
  auto out = Eval({});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ChangedTargetIDs.empty());
  // An empty packet writes no state row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 0);
}

TEST_F(AvailabilityTest, FailureMidwayLeavesNoTrace) {
  ASSERT_TRUE(Eval({R('F', 0)}));
  detectorState before = State();
  // The trigger makes every fluctuation insert fail.
  Exec("CREATE TRIGGER no_fluct BEFORE INSERT ON fluctuations BEGIN SELECT RAISE(ABORT, 'x'); END");
  // t1's streak ends in a fluctuation after t2 already confirmed a signal in this packet.
  auto out = Eval({R('F', 1, "t2", 1), R('S', 1, "t1")});
  // The failed packet is rolled back whole: t2's signal, its incident and its state row are gone,
  // and t1's state is as before.
  EXPECT_FALSE(out);
  EXPECT_EQ(State(), before);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state WHERE target_id = 't2'"), 0);
}

TEST_F(AvailabilityTest, RoundFarAheadIsIgnored) {
  Time now = Time::Unix(kT + 60);
  Deps deps = roles_.Make(*db_);
  deps.clock = [&now] { return now; };
  Service svc(std::move(deps));
  // An agent whose clock jumped a day ahead sends one round, then its true ones again.
  ASSERT_TRUE(Eval({R('S', 1440)}, &svc));
  EXPECT_EQ(State().lastRoundTS, 0);
  now = Time::Unix(kT + 200);
  // With the far round ignored, the true rounds are newer than lastRoundTS and confirm a signal.
  ASSERT_TRUE(Eval({R('F', 1), R('F', 2), R('F', 3)}, &svc));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE state = 'firing'"), 1);
  EXPECT_EQ(State().lastRoundTS, kT + 180);
}

TEST_F(AvailabilityTest, TitlesNameThePort) {
  // A TCP round with no target name, so the title comes from the address and the port.
  Round r = R('F', 0, "t1", 1);
  r.Kind = r.Meta.Edit().Kind = "tcp";
  r.MetricKind = "probe.tcp.ok";
  r.Comparator = "lt";
  r.Value = 0;
  r.Threshold = 1;
  r.Meta.Edit().Name = "";
  r.Meta.Edit().Addr = "host";
  r.Meta.Edit().Port = 443;
  ASSERT_TRUE(Eval({r}));
  // The port reaches the title because confirmSignal sets sig.Port before it renders the title.
  EXPECT_EQ(QueryText("SELECT title FROM incidents"), "无法连接 host:443");
  EXPECT_EQ(QueryText("SELECT message FROM incident_timeline WHERE kind = 'fault.confirmed'"),
            "无法连接 host:443");
  EXPECT_EQ(QueryInt("SELECT target_port FROM fault_signals"), 443);
}

TEST_F(AvailabilityTest, FiringSignalWithoutStateIsAdopted) {
  ASSERT_TRUE(Eval({R('F', 0), R('F', 1), R('F', 2)}));
  std::optional<std::string> id = QueryText("SELECT id FROM fault_signals");
  // Scope reconciliation deleted the row; the signal was not ended (yet).
  Exec("DELETE FROM detector_state");
  // Three new failures confirm again, yet no second signal appears: the state links the existing
  // signal and holds no pending evidence.
  auto out = Eval({R('F', 3), R('F', 4), R('F', 5)});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals"), 1);
  EXPECT_EQ(State().signalID, id);
  EXPECT_TRUE(State().streak.PendingFails.empty());
  // Two successes resolve the adopted signal as recovered.
  ASSERT_TRUE(Eval({R('S', 6), R('S', 7)}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE resolve_reason = 'recovered'"), 1);
}

TEST_F(AvailabilityTest, SaveAndLoadRoundTrip) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  detectorState st;
  st.streak.FailRounds = 2;
  st.streak.OKRounds = 0;
  st.lastRoundTS = kT;
  st.streak.FirstFailTS = kT - 60;
  st.lastValue = 42.5;
  st.streak.PendingFails = {{kT - 60, "probe.icmp.loss_pct", 100, 3, "timeout"}, {kT, "m", 50, 0, ""}};
  // Saves under detector key host_disk|/ with serial 4 and revision 7, which the load returns as
  // configSerial and detectionRev.
  ASSERT_FALSE(saveDetectorState(ctx_, *tx, "t1", "a1", "host_disk|/", 4, 7, st, kNow));
  // subject_misses is set by SQL to check that a later save leaves that column as it is.
  ASSERT_FALSE(tx->Exec(ctx_, "UPDATE detector_state SET subject_misses = 2").error());
  detectorState empty;
  // An empty state is stored with empty pending evidence, and with a null value and a null first
  // failure.
  ASSERT_FALSE(saveDetectorState(ctx_, *tx, "t2", "a1", "availability", 0, 1, empty, kNow));
  st.streak.OKRounds = 1;
  // Saving the same key again updates the row in place.
  ASSERT_FALSE(saveDetectorState(ctx_, *tx, "t1", "a1", "host_disk|/", 4, 7, st, kNow));
  ASSERT_FALSE(tx->Commit());

  tx = db_->Begin(ctx_);
  auto got = loadDetectorState(ctx_, *tx, "t1", "a1", "host_disk|/");
  ASSERT_TRUE(got);
  detectorState want = st;
  want.exists = true;
  want.configSerial = 4;
  want.detectionRev = 7;
  EXPECT_EQ(*got, want);
  // A key that was never saved loads with exists false rather than an error.
  auto none = loadDetectorState(ctx_, *tx, "t1", "a1", "availability");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);
  // This discards only the read transaction; the rows committed above remain.
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ(QueryInt("SELECT subject_misses FROM detector_state WHERE target_id = 't1'"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state WHERE target_id = 't2' AND "
                "pending_fails = '[]' AND last_value IS NULL AND first_fail_ts IS NULL"),
            1);
}

}  // namespace
}  // namespace quorvin::servercore::fault
