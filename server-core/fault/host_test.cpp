/*
 * Checks the host detector at two levels: the pure rules (fail-round counts, recovery levels,
 * zones, round gaps and BuildHostRounds) on plain values, and the full path through
 * Service::EvaluateHostTx against a test database. The HostTest fixture feeds each packet in its
 * own transaction with a clock it sets itself. It then reads back detector_state, fault_signals,
 * fluctuations and incidents with SQL. Scenarios cover confirming after the computed number of
 * rounds, the hold zone, short breaches kept as fluctuations, load needing a core count, network
 * rates, vanished mounts, group incidents, rounds far ahead of the clock and a firing signal whose
 * state row is gone.
 */
#include "server-core/fault/host_internal.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/fixture_test.h"
#include "server-core/fault/outcome.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

using protocol::telemetry::Metric;

constexpr int64_t kT = 1'780'000'000;  // every scenario's first second

// Builds a machine metric: MonitorID stays empty, so BuildHostRounds treats it as the host's own
// reading.
Metric M(int64_t ts, const char* kind, double value, std::string target = "") {
  return Metric{.TS = Time::Unix(ts), .Kind = kind, .Target = std::move(target), .Value = value};
}

// Default settings with a 30 s interval and no core count, so load rounds need a core count in the
// packet.
HostTargetMeta Meta(std::string id = "h1", std::string group = "g") {
  return HostTargetMeta{.ID = std::move(id),
                        .GroupID = std::move(group),
                        .Name = "Desk PC",
                        .ConfigSerial = 1,
                        .Set = DefaultHostSettings(),
                        .IntervalSeconds = 30,
                        .Cores = 0};
}

TEST(HostRules, CountsLevelsAndZones) {
  EXPECT_EQ(hostFailRounds(300, 30), 10);
  EXPECT_EQ(hostFailRounds(0, 30), 1);
  EXPECT_EQ(hostFailRounds(31, 30), 2);
  EXPECT_EQ(hostFailRounds(300, 0), 10);  // the interval falls back to 30 s
  // Five below 90 (85) beats 90% of it (81); for 40, 90% (36) beats five below (35).
  EXPECT_DOUBLE_EQ(hostRecoverPct(90), 85);
  EXPECT_DOUBLE_EQ(hostRecoverPct(40), 36);
  EXPECT_DOUBLE_EQ(bpsToMbps(12'500'000), 100);

  HostRound r{.Threshold = 90, .RecoverBelow = 85, .IntervalSec = 30};
  const std::pair<double, HostZone> zones[] = {{90, HostZone::Breach}, {95, HostZone::Breach},
                                               {87, HostZone::Hold},   {85, HostZone::Hold},
                                               {84.9, HostZone::Clear}};
  for (auto [v, want] : zones) {
    r.Value = v;
    EXPECT_EQ(r.zone(), want) << v;
  }
  // 3 × 30 + 60 = 150.
  EXPECT_EQ(r.maxRoundGap().WholeSeconds(), 150);
  r.IntervalSec = 0;
  EXPECT_EQ(r.maxRoundGap().WholeSeconds(), 150);
}

TEST(HostRules, BuildHostRounds) {
  HostTargetMeta net = Meta("h2");
  net.Set.CPUEnabled = false;
  net.Set.MemEnabled = false;
  net.Set.LoadEnabled = false;
  net.Set.DiskEnabled = false;
  net.Set.NetEnabled = true;
  net.Set.NetTxMbps = 50;  // receiving stays unwatched at 0
  std::vector<Metric> metrics = {
      M(kT, "host.cpu.pct", 50),
      M(kT, "host.cpu.pct", 95),  // a later value of the same second wins
      M(kT, "host.load.1m", 3.2),  // no core count yet: no load round
      M(kT, "host.net.rx_bps", 12'500'000),
      M(kT, "host.net.tx_bps", 12'500'000),
      M(kT, "host.disk.pct", 97, "/data"),
      M(kT, "host.disk.pct", 10, ""),  // no mount
      M(kT + 30, "host.cpu.cores", 2),
      M(kT + 30, "host.load.1m", 3.2),
      M(kT + 30, "host.mem.pct", NAN),  // not finite
  };
  Metric own = M(kT + 30, "host.mem.pct", 99);
  own.MonitorID = "t1";  // a monitor's metric is not the machine's
  metrics.push_back(own);

  HostRounds got = BuildHostRounds(metrics, {Meta("h1"), net});
  std::vector<std::string> keys;
  for (const HostRound& r : got.Rounds) keys.push_back(r.TargetID + " " + r.DetectorKey);
  // Keys come out sorted by monitor, then detector key; h1 has no memory round because its memory
  // values were NaN or tied to a monitor, and h2 has no rx round because its receive limit is 0.
  EXPECT_EQ(keys, (std::vector<std::string>{"h1 host_cpu", "h1 host_disk|/data", "h1 host_load",
                                            "h2 host_net|tx"}));
  const HostRound& cpu = got.Rounds[0];
  EXPECT_DOUBLE_EQ(cpu.Value, 95);
  // The default CPU duration over a 30 s interval rounds up to 10 rounds.
  EXPECT_EQ(cpu.FailRounds, 10);
  EXPECT_EQ(cpu.RecoverRounds, 3);
  EXPECT_DOUBLE_EQ(cpu.RecoverBelow, 85);
  EXPECT_EQ(cpu.TargetName, "Desk PC");
  const HostRound& disk = got.Rounds[1];
  EXPECT_EQ(disk.Subject, "/data");
  EXPECT_EQ(disk.FailRounds, 2);
  EXPECT_EQ(disk.RecoverRounds, 2);
  const HostRound& load = got.Rounds[2];
  // The load at kT had no core count and was dropped; at kT + 30 the reported 2 cores give 3.2 / 2
  // = 1.6, which recovers below 0.9 × 2 = 1.8.
  EXPECT_EQ(load.TS, kT + 30);
  EXPECT_DOUBLE_EQ(load.Value, 1.6);
  EXPECT_DOUBLE_EQ(load.RecoverBelow, 1.8);
  EXPECT_EQ(load.MetricKind, "host.load.per_core");
  EXPECT_EQ(load.ReasonDetail, "load1=3.20 cores=2");
  const HostRound& tx = got.Rounds[3];
  // 12,500,000 bytes per second is 100 Mbit/s.
  EXPECT_DOUBLE_EQ(tx.Value, 100);
  EXPECT_EQ(tx.MetricKind, "host.net.tx_mbps");
  ASSERT_EQ(got.Mounts.size(), 1u);  // only the monitor that watches disks
  EXPECT_EQ(got.Mounts["h1"].Present, (std::set<std::string>{"/data"}));

  // The meta's core count stands in when the packet reports none.
  HostTargetMeta withCores = Meta();
  withCores.Cores = 4;
  got = BuildHostRounds({M(kT, "host.load.1m", 3.2)}, {withCores});
  ASSERT_EQ(got.Rounds.size(), 1u);
  // 3.2 / 4 = 0.8.
  EXPECT_DOUBLE_EQ(got.Rounds[0].Value, 0.8);
  EXPECT_TRUE(got.Mounts.empty());  // no disk data, no mount view

  // A packet of only core counts has no readings, and an empty meta list yields no rounds.
  EXPECT_TRUE(BuildHostRounds({M(kT, "host.cpu.cores", 8)}, {Meta()}).Rounds.empty());
  EXPECT_TRUE(BuildHostRounds(metrics, {}).Rounds.empty());
}

class HostTest : public DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    // Skips the setup below when the base fixture's setup failed fatally.
    if (HasFatalFailure()) return;
    // Two host monitors of site s1 in groups g and gm; the group scenario uses h2.
    Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name) VALUES "
         "('h1', 's1', 'g', 'host', '', 'Desk PC'), ('h2', 's1', 'gm', 'host', '', 'Lab PC')");
    Deps deps = roles_.Make(*db_);
    // The service's clock reads now_, which Feed moves so that each packet arrives just after its
    // last second.
    deps.clock = [this] { return now_; };
    svc_ = std::make_unique<Service>(std::move(deps));
  }

  // One packet of metrics in its own transaction, with now just after its last second.
  Result<Outcome> Feed(const std::vector<Metric>& metrics,
                       const std::vector<HostTargetMeta>& metas = {Meta()}) {
    int64_t last = 0;
    for (const Metric& m : metrics) last = std::max(last, m.TS.UnixSec());
    // A packet with no positive timestamp leaves now_ unchanged.
    if (last > 0) now_ = Time::Unix(last + 5);
    HostRounds hr = BuildHostRounds(metrics, metas);
    auto tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    auto out = svc_->EvaluateHostTx(ctx_, *tx, "a1", "s1", hr.Rounds, hr.Mounts);
    if (!out) {
      (void)tx->Rollback();  // the evaluation's error is the one to report
      return out.error();
    }
    // A commit failure is returned in place of the outcome.
    if (Error e = tx->Commit()) return e;
    return out;
  }
  // One CPU reading per 30 s from second i on.
  Error CPU(int64_t& i, std::vector<double> values) {
    for (double v : values) {
      // Each value lands 30 s after the previous one, matching the meta's interval, and i is left
      // at the next unused slot.
      auto out = Feed({M(kT + 30 * i++, "host.cpu.pct", v)});
      if (!out) return out.error();
    }
    return Error();
  }
  detectorState State(const std::string& key = "host_cpu", const std::string& target = "h1") {
    return StateOf(target, key);
  }
  int64_t Signals(const std::string& where) {
    return QueryInt("SELECT COUNT(*) FROM fault_signals WHERE " + where);
  }

  Time now_;
  std::unique_ptr<Service> svc_;
};

TEST_F(HostTest, CPUConfirmsHoldsAndRecovers) {
  int64_t i = 0;
  // Nine breaching rounds stay one short of the ten that confirm.
  ASSERT_FALSE(CPU(i, std::vector<double>(9, 95)));
  EXPECT_EQ(Signals("1"), 0);
  ASSERT_FALSE(CPU(i, {87}));  // the hold zone neither confirms nor clears
  EXPECT_EQ(State().streak.FailRounds, 9);
  EXPECT_EQ(State().lastValue, 87);
  ASSERT_FALSE(CPU(i, {90}));  // the tenth round at the threshold confirms
  ASSERT_EQ(Signals("state = 'firing'"), 1);

  Service reader(roles_.Make(*db_));
  auto sigs = reader.ListSignals(ctx_, "s1", "a1", "h1", "", "firing", 0);
  ASSERT_TRUE(sigs) << sigs.error().text();
  ASSERT_EQ(sigs->size(), 1u);
  const Signal& s = sigs->front();
  EXPECT_EQ(s.DetectorKey, "host_cpu");
  EXPECT_EQ(s.ProbeKind, "host");
  EXPECT_EQ(s.Layer, "local");
  EXPECT_EQ(s.Severity, "warn");
  EXPECT_EQ(s.Comparator, "gte");
  EXPECT_EQ(s.FailThreshold, 10);
  EXPECT_EQ(s.RecoverThreshold, 3);
  EXPECT_DOUBLE_EQ(s.Threshold, 90);
  EXPECT_EQ(s.Rounds.size(), 10u);
  EXPECT_EQ(s.ObservedAt, Time::Unix(kT));
  // Confirmation is stamped with the confirming round's second, kT + 300 for the eleventh round,
  // not with now_, which is 5 s later; ObservedAt is the first breaching round.
  EXPECT_EQ(s.ConfirmedAt, Time::Unix(kT + 300));
  EXPECT_EQ(QueryText("SELECT title FROM incidents WHERE open_key = 'sig:" + s.ID + "'"),
            SignalTitleLang("zh", s));

  ASSERT_FALSE(CPU(i, {80, 80, 87, 80}));  // a hold keeps the clear count where it is
  // 80 and 80 count two clear rounds, 87 holds them at two, and the last 80 reaches the three that
  // resolve the signal.
  EXPECT_EQ(State().streak.OKRounds, 3);
  EXPECT_EQ(Signals("resolve_reason = 'recovered'"), 1);
  // A breach that went on to confirm leaves no fluctuation behind.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations"), 0);
}

TEST_F(HostTest, ShortBreachIsAFluctuationAndLoadNeedsCores) {
  int64_t i = 0;
  // Two breaching rounds followed by a clear one end the streak short of the ten needed.
  ASSERT_FALSE(CPU(i, {95, 95, 50}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fluctuations WHERE probe_kind = 'host' AND "
                     "layer = 'local' AND detector_key = 'host_cpu' AND fail_rounds = 2 AND "
                     "fail_threshold = 10 AND comparator = 'gte' AND threshold = 90"),
            1);

  // Load per core: 6.4 on 2 cores breaches 2 per core; without any core count nothing happens.
  HostTargetMeta m = Meta();
  m.Set.LoadDurationS = 0;  // one round confirms
  // 6.4 with no core count in the packet and Cores 0 in the meta yields no round at all.
  ASSERT_TRUE(Feed({M(kT + 600, "host.load.1m", 6.4)}, {m}));
  EXPECT_EQ(Signals("detector_key = 'host_load'"), 0);
  ASSERT_TRUE(Feed({M(kT + 630, "host.cpu.cores", 2), M(kT + 630, "host.load.1m", 6.4)}, {m}));
  // 6.4 / 2 = 3.2 per core, at or above the limit, confirming in one round.
  EXPECT_EQ(Signals("detector_key = 'host_load' AND reason_detail = 'load1=6.40 cores=2'"), 1);
}

TEST_F(HostTest, ReceiveRateInMbitPerSecond) {
  HostTargetMeta m = Meta();
  m.Set.NetEnabled = true;
  m.Set.NetRxMbps = 100;
  // 30 s over a 30 s interval gives one fail round, so a single reading confirms.
  m.Set.NetDurationS = 30;
  ASSERT_TRUE(Feed({M(kT, "host.net.rx_bps", 12'500'000)}, {m}));
  // 12,500,000 bytes per second is exactly the 100 Mbit/s limit, which breaches because the
  // comparison is at or above; the direction is stored as the signal's target address.
  EXPECT_EQ(Signals("detector_key = 'host_net|rx' AND value = 100 AND target_addr = 'rx'"), 1);
}

TEST_F(HostTest, VanishedMountEndsAfterTwoMisses) {
  // Disks confirm after two rounds whatever the durations.
  ASSERT_TRUE(Feed({M(kT, "host.disk.pct", 95, "/data"), M(kT, "host.disk.pct", 50, "/")}));
  // The second breaching round of /data confirms; / at 50 never breaches.
  ASSERT_TRUE(Feed({M(kT + 30, "host.disk.pct", 95, "/data")}));
  ASSERT_EQ(Signals("state = 'firing' AND detector_key = 'host_disk|/data'"), 1);
  auto misses = [&] {
    return QueryInt("SELECT subject_misses FROM detector_state WHERE detector_key = "
                    "'host_disk|/data'");
  };

  // A disk packet without /data counts the first miss.
  ASSERT_TRUE(Feed({M(kT + 60, "host.disk.pct", 50, "/")}));
  EXPECT_EQ(misses(), 1);
  ASSERT_TRUE(Feed({M(kT + 90, "host.disk.pct", 96, "/data")}));  // back again
  EXPECT_EQ(misses(), 0);
  ASSERT_TRUE(Feed({M(kT + 120, "host.disk.pct", 50, "/")}));
  EXPECT_EQ(misses(), 1);
  ASSERT_TRUE(Feed({M(kT + 150, "host.cpu.pct", 10)}));  // no disk data: counts nothing
  EXPECT_EQ(misses(), 1);
  EXPECT_EQ(Signals("state = 'firing'"), 1);

  // The next disk packet without /data is the second miss in a row, because the CPU-only packet in
  // between was not counted.
  auto out = Feed({M(kT + 180, "host.disk.pct", 50, "/")});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Signals("resolve_reason = 'subject_gone' AND detector_key = 'host_disk|/data'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state WHERE detector_key = 'host_disk|/data'"),
            0);
  // Only h1 is reported changed, and the end arrives as one resolved event with reason
  // subject_gone.
  EXPECT_EQ(out->ChangedTargetIDs, std::vector<std::string>{"h1"});
  ASSERT_EQ(out->Out.resolved.size(), 1u);
  EXPECT_EQ(out->Out.resolved[0].Reason, "subject_gone");
  // The signal was the incident's only firing member, so the incident resolves with it.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incidents WHERE state = 'resolved'"), 1);
}

TEST_F(HostTest, PacketWithoutHostRoundsChangesNothing) {
  // A metric kind outside the host kinds yields no rounds, so no state row is written.
  auto out = Feed({M(kT, "probe.icmp.rtt_ms", 5)});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ChangedTargetIDs.empty());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM detector_state"), 0);
}

TEST_F(HostTest, MergingGroupOpensTheHostGroupIncident) {
  HostTargetMeta m = Meta("h2", "gm");
  m.Set.CPUDurationS = 0;
  // With CPUDurationS 0 the CPU breach confirms in one round, while memory keeps its default
  // duration.
  ASSERT_TRUE(Feed({M(kT, "host.cpu.pct", 99), M(kT, "host.mem.pct", 99)}, {m}));
  EXPECT_EQ(Signals("state = 'firing' AND target_id = 'h2'"), 1);  // memory needs 10 rounds
  // The incident for h2 is opened under a key naming group gm rather than the signal.
  EXPECT_EQ(QueryText("SELECT title FROM incidents WHERE open_key = 'hostm:grp:gm'"),
            HostGroupTitle("Office", "zh"));
}

TEST_F(HostTest, RoundsFarAheadAreIgnored) {
  int64_t i = 0;
  ASSERT_FALSE(CPU(i, {95, 95}));
  // Now is just after the second round; a round an hour ahead is an agent's clock jump.
  HostRounds hr = BuildHostRounds({M(kT + 3600, "host.cpu.pct", 10)}, {Meta()});
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(svc_->EvaluateHostTx(ctx_, *tx, "a1", "s1", hr.Rounds, hr.Mounts));
  ASSERT_FALSE(tx->Commit());
  // The state still ends at the second round, with both of its breaching rounds counted.
  EXPECT_EQ(State().lastRoundTS, kT + 30);
  EXPECT_EQ(State().streak.FailRounds, 2);
}

TEST_F(HostTest, FiringSignalWithoutStateIsAdopted) {
  HostTargetMeta m = Meta();
  m.Set.CPUDurationS = 0;
  ASSERT_TRUE(Feed({M(kT, "host.cpu.pct", 99)}, {m}));
  ASSERT_EQ(Signals("state = 'firing'"), 1);
  // Removes the state row while the signal keeps firing.
  Exec("DELETE FROM detector_state");
  // Breaching on must not confirm a second signal for the same subject.
  auto out = Feed({M(kT + 30, "host.cpu.pct", 99)}, {m});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Signals("1"), 1);
  // Three clear rounds, i = 2 to 4, meet the CPU recovery count of 3 and resolve the adopted
  // signal.
  for (int64_t i = 2; i < 5; ++i) ASSERT_TRUE(Feed({M(kT + 30 * i, "host.cpu.pct", 10)}, {m}));
  EXPECT_EQ(Signals("resolve_reason = 'recovered'"), 1);
}

}  // namespace
}  // namespace quorvin::servercore::fault
