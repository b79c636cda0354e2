/*
 * Tests that BuildRounds keeps and drops the right rounds, fills every field, and shares one
 * description per monitor. It also checks the default layer of each kind, one availability sample
 * per round, and how maxRoundGap picks a stored or derived gap. The helpers Meta, M and Metas
 * build enabled monitors and timed metrics keyed by monitor ID. Most tests are tables of cases.
 * Each case runs BuildRounds and compares the monitor, second and class of each round in order.
 */
#include "server-core/fault/rounds.h"

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::fault {
namespace {

using base::time::Second;

// The non-finite values check that NaN or infinite verdicts, latencies and sent counts drop the
// right piece.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The whole Unix second that all cases offset from.
constexpr int64_t kT = 1'780'000'000;

// Builds an enabled monitor in group g1 with default detection settings. Name and Addr are derived
// from the ID, so tests can expect "name-a" or "addr-a".
TargetMeta Meta(std::string id, std::string kind, int64_t ping_count = 0) {
  TargetMeta m;
  m.ID = id;
  m.Kind = kind;
  m.GroupID = "g1";
  m.Name = "name-" + id;
  m.Addr = "addr-" + id;
  m.Enabled = true;
  m.ConfigSerial = 4;
  m.Det = DefaultDetection();
  m.PingCount = ping_count;
  return m;
}

// Places each metric 250 ms into its second. Grouping must therefore truncate to the second, and
// samples must drop the fraction. ConfigSerial is 4, matching Meta.
Metric M(std::string monitor, std::string kind, double value, int64_t ts = kT,
         std::string layer = "", std::map<std::string, std::string> labels = {}) {
  return Metric{.TS = Time::Unix(ts, 250'000'000),
                .Kind = kind,
                .Layer = layer,
                .Value = value,
                .Labels = labels,
                .MonitorID = monitor,
                .ConfigSerial = 4};
}

// Keys each monitor by its ID. A later monitor with the same ID replaces the earlier one.
std::map<std::string, TargetMeta> Metas(std::vector<TargetMeta> list) {
  std::map<std::string, TargetMeta> out;
  for (auto& m : list) out[m.ID] = m;
  return out;
}

// Which rounds come out of a packet: (monitor, second, class) in order.
TEST(BuildRoundsTest, WhichRoundsAreBuilt) {
  // Known but disabled, so its metrics must be ignored just like those of an unknown monitor.
  TargetMeta disabled = Meta("off", "dns");
  disabled.Enabled = false;
  // icmp5 needs 5 echoes and icmp3 needs 3. raw has ping count 0 and accepts any round. host has
  // no rule at all.
  auto metas = Metas({Meta("icmp5", "icmp", 5), Meta("icmp3", "icmp", 3), Meta("raw", "icmp", 0),
                      Meta("gw", "gateway", 5), Meta("dns", "dns"), Meta("nat", "nat"),
                      Meta("host", "host"), disabled});
  struct Want {
    std::string id;
    int64_t ts;
    RoundClass cls;
  };
  struct Case {
    const char* name;
    std::vector<Metric> metrics;
    std::vector<Want> want;
  } cases[] = {
      {"icmp without sent is dropped", {M("icmp5", "probe.icmp.loss_pct", 0)}, {}},
      {"icmp with too few sent is dropped",
       {M("icmp5", "probe.icmp.sent", 4), M("icmp5", "probe.icmp.loss_pct", 0)}, {}},
      {"icmp with all sent is built",
       {M("icmp5", "probe.icmp.loss_pct", 100), M("icmp5", "probe.icmp.sent", 5.9)},
       {{"icmp5", kT, ClassFail}}},
      {"configured count",
       {M("icmp3", "probe.icmp.sent", 3), M("icmp3", "probe.icmp.loss_pct", 20)},
       {{"icmp3", kT, ClassOK}}},
      {"sent of another second does not count",
       {M("icmp3", "probe.icmp.sent", 3, kT - 1), M("icmp3", "probe.icmp.loss_pct", 20)}, {}},
      {"NaN sent is not complete",
       {M("gw", "probe.icmp.sent", kNaN), M("gw", "probe.icmp.loss_pct", 0)}, {}},
      {"ping count 0 takes any round",
       {M("raw", "probe.icmp.loss_pct", 0)},
       {{"raw", kT, ClassOK}}},
      {"non-finite primary", {M("dns", "probe.dns.ok", kNaN), M("nat", "probe.nat.ok", kInf)}, {}},
      {"only error class", {M("dns", "probe.dns.error_class", 3)}, {}},
      {"unknown, empty, disabled and host monitors",
       {M("nobody", "probe.dns.ok", 1), M("", "probe.dns.ok", 1), M("off", "probe.dns.ok", 1),
        M("host", "host.cpu.pct", 1)},
       {}},
      {"metric of another kind's primary", {M("dns", "probe.http.ok", 1)}, {}},
      {"one second apart, the second without primary",
       {M("dns", "probe.dns.ok", 1, kT), M("dns", "probe.dns.error_class", 2, kT + 1)},
       {{"dns", kT, ClassOK}}},
      {"later primary of the same second wins",
       {M("dns", "probe.dns.ok", 1), M("dns", "probe.dns.ok", 0)}, {{"dns", kT, ClassFail}}},
      {"sorted by monitor then time",
       {M("nat", "probe.nat.ok", 0, kT + 5), M("nat", "probe.nat.ok", 1, kT),
        M("dns", "probe.dns.ok", 1, kT + 9), M("icmp3", "probe.icmp.loss_pct", 0, kT + 3),
        M("icmp3", "probe.icmp.sent", 3, kT + 3)},
       {{"dns", kT + 9, ClassOK}, {"icmp3", kT + 3, ClassOK}, {"nat", kT, ClassOK},
        {"nat", kT + 5, ClassFail}}},
  };
  // Each case's rounds must match its wanted list in length and then one by one, in order.
  for (const Case& c : cases) {
    std::vector<Round> got = BuildRounds(c.metrics, metas);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].TargetID, c.want[i].id) << c.name;
      EXPECT_EQ(got[i].TS, c.want[i].ts) << c.name;
      EXPECT_EQ(got[i].Class, c.want[i].cls) << c.name;
    }
  }
  // An empty packet and an empty monitor map each give no rounds.
  EXPECT_TRUE(BuildRounds(std::vector<Metric>{}, metas).empty());
  EXPECT_TRUE(BuildRounds({M("dns", "probe.dns.ok", 1)}, {}).empty());
}

// One packet feeds an icmp, a dns and a nat monitor. ID byte order puts the rounds as d, i, n. The
// icmp loss threshold is raised to 40, so a loss of exactly 40 fails under "gte". The dns error
// class 2.9 truncates to 2. The metric layer "wan" overrides icmp's built-in layer, while dns
// falls back to "dns". The infinite jitter is dropped, but loss_pct still appears among the
// latencies.
TEST(BuildRoundsTest, RoundFields) {
  TargetMeta icmp = Meta("i", "icmp", 5);
  icmp.Det.ICMPLossPct = 40;
  auto metas = Metas({icmp, Meta("d", "dns"), Meta("n", "nat")});
  std::vector<Metric> packet = {
      M("i", "probe.icmp.sent", 5),
      M("i", "probe.icmp.rtt_ms", 12.5),
      M("i", "probe.icmp.jitter_ms", kInf),  // left out, the round still stands
      M("i", "probe.icmp.loss_pct", 40, kT, "wan", {{"server", "10.0.0.1"}}),
      M("i", "probe.icmp.error_class", 7, kT, "", {{"detail", "timeout"}}),
      M("d", "probe.dns.error_class", 2.9, kT, "",
        {{"detail", "nxdomain"}, {"resolver", "1.1.1.1:53"}, {"resolver_protocol", "udp"}}),
      M("d", "probe.dns.resolve_ms", 8),
      M("d", "probe.dns.ok", 0),
      M("n", "probe.nat.ok", 1, kT, "", {{"server", "stun.example:3478"}, {"transport", "udp"}}),
  };
  std::vector<Round> got = BuildRounds(packet, metas);
  ASSERT_EQ(got.size(), 3u);

  const Round& d = got[0];
  EXPECT_EQ(d.Kind, "dns");
  EXPECT_EQ(d.GroupID, "g1");
  EXPECT_EQ(d.MetricKind, "probe.dns.ok");
  EXPECT_EQ(d.Comparator, "lt");
  EXPECT_EQ(d.Threshold, 1);
  EXPECT_EQ(d.Class, ClassFail);
  EXPECT_EQ(d.ReasonCode, 2);
  EXPECT_EQ(d.ReasonDetail, "nxdomain");
  EXPECT_EQ(d.ResolverAddr, "1.1.1.1:53");
  EXPECT_EQ(d.ResolverProtocol, "udp");
  EXPECT_EQ(d.Layer, "dns");
  EXPECT_EQ(d.ConfigSerial, 4);
  EXPECT_EQ(d.Latencies, (std::map<std::string, double>{{"probe.dns.resolve_ms", 8}}));
  EXPECT_EQ(*d.Meta, metas.at("d"));

  const Round& i = got[1];
  EXPECT_EQ(i.MetricKind, "probe.icmp.loss_pct");
  EXPECT_EQ(i.Comparator, "gte");
  EXPECT_EQ(i.Threshold, 40);
  EXPECT_EQ(i.Class, ClassFail);  // loss equal to the threshold
  EXPECT_EQ(i.Value, 40);
  EXPECT_EQ(i.Layer, "wan");
  EXPECT_EQ(i.ReasonCode, 7);
  EXPECT_EQ(i.ReasonDetail, "timeout");
  EXPECT_EQ(i.Det, icmp.Det);
  EXPECT_EQ(i.Latencies, (std::map<std::string, double>{{"probe.icmp.loss_pct", 40},
                                                        {"probe.icmp.rtt_ms", 12.5}}));

  const Round& n = got[2];
  EXPECT_EQ(n.StunAddr, "stun.example:3478");
  EXPECT_EQ(n.StunTransport, "udp");
  EXPECT_EQ(n.ReasonCode, 0);
  EXPECT_TRUE(n.Latencies.empty());
  EXPECT_TRUE(n.Baselines.empty());
}

// The rounds of one monitor carry its description without a copy each; changing one round's
// description leaves the others' alone.
TEST(BuildRoundsTest, RoundsOfAMonitorShareItsDescription) {
  // Monitor a gets three seconds and b gets one. After sorting, got[0] to got[2] are a's rounds
  // and share one pointer, while got[3] is b's with its own.
  auto metas = Metas({Meta("a", "dns"), Meta("b", "dns")});
  std::vector<Round> got = BuildRounds(
      {M("a", "probe.dns.ok", 1, kT), M("b", "probe.dns.ok", 1, kT), M("a", "probe.dns.ok", 0, kT + 30),
       M("a", "probe.dns.ok", 1, kT + 60)},
      metas);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].TargetID, "a");
  EXPECT_EQ(&*got[0].Meta, &*got[1].Meta);
  EXPECT_EQ(&*got[0].Meta, &*got[2].Meta);
  EXPECT_NE(&*got[0].Meta, &*got[3].Meta);
  EXPECT_EQ(*got[3].Meta, metas.at("b"));

  // Editing a copy's description gives that copy its own object, so got[1] still reads name-a.
  // Once the name is restored, the rounds compare equal by value even though the pointers differ.
  Round copy = got[0];
  copy.Meta.Edit().Name = "renamed";
  EXPECT_EQ(copy.Meta->Name, "renamed");
  EXPECT_EQ(got[1].Meta->Name, "name-a");
  EXPECT_FALSE(copy == got[0]);
  copy.Meta.Edit().Name = "name-a";
  EXPECT_TRUE(copy == got[0]);  // by value
  // A default Round carries the shared empty description, never a null one.
  EXPECT_EQ(Round().Meta->ID, "");
}

// A primary metric with an empty layer takes the kind's built-in layer. The ICMP monitors here
// have ping count 0, so no sent metric is needed.
TEST(BuildRoundsTest, DefaultLayers) {
  struct Case {
    const char* kind;
    const char* primary;
    const char* layer;
  } cases[] = {
      {"gateway", "probe.icmp.loss_pct", "lan"}, {"icmp", "probe.icmp.loss_pct", "internet"},
      {"nat", "probe.nat.ok", "internet"},       {"dns", "probe.dns.ok", "dns"},
      {"http", "probe.http.ok", "service"},      {"tcp", "probe.tcp.ok", "service"},
  };
  for (const Case& c : cases) {
    auto got = BuildRounds({M("x", c.primary, 0)}, Metas({Meta("x", c.kind)}));
    ASSERT_EQ(got.size(), 1u) << c.kind;
    EXPECT_EQ(got[0].Layer, c.layer) << c.kind;
  }
}

// Expected rounds are a at kT (ok), a at kT+30 (ok 0, failed) and b at kT+1 (100% loss, failed),
// giving values 1, 0, 0. Each sample keeps the round's whole second in UTC, its address, layer and
// serial, and no labels.
TEST(AvailabilitySamplesTest, OnePerRound) {
  auto metas = Metas({Meta("a", "http"), Meta("b", "icmp")});
  std::vector<Round> rounds = BuildRounds(
      {M("a", "probe.http.ok", 1, kT, "service"), M("a", "probe.http.ok", 0, kT + 30),
       M("b", "probe.icmp.loss_pct", 100, kT + 1)},
      metas);
  std::vector<Metric> got = AvailabilitySamples(rounds);
  ASSERT_EQ(got.size(), 3u);
  const double want_values[] = {1, 0, 0};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Kind, "probe.round.ok");
    EXPECT_EQ(got[i].Unit, "bool");
    EXPECT_EQ(got[i].TS, Time::Unix(rounds[i].TS));  // no fraction of a second
    EXPECT_EQ(got[i].TS.Offset(), 0);
    EXPECT_EQ(got[i].Value, want_values[i]);
    EXPECT_EQ(got[i].MonitorID, rounds[i].TargetID);
    EXPECT_EQ(got[i].Target, "addr-" + rounds[i].TargetID);
    EXPECT_EQ(got[i].Layer, rounds[i].Layer);
    EXPECT_EQ(got[i].ConfigSerial, 4);
    EXPECT_TRUE(got[i].Labels.empty());
  }
  EXPECT_TRUE(AvailabilitySamples({}).empty());
}

// Derived gaps come from the configuration defaults of each kind. A kind without a rule, such as
// host, still gets one. A stored 42 s is returned unchanged, and a negative stored gap is ignored
// just like zero.
TEST(MaxRoundGapTest, StoredOrDerived) {
  struct Case {
    const char* kind;
    Duration stored;
    Duration want;
  } cases[] = {
      {"icmp", Duration(), Second * 90},    {"gateway", Duration(), Second * 90},
      {"dns", Duration(), Second * 150},    {"http", Duration(), Second * 150},
      {"tcp", Duration(), Second * 150},    {"nat", Duration(), Second * 5460},
      {"host", Duration(), Second * 90},    {"dns", Second * 42, Second * 42},
      {"nat", -Second, Second * 5460},
  };
  for (const Case& c : cases) {
    TargetMeta m = Meta("x", c.kind);
    m.MaxRoundGap = c.stored;
    EXPECT_EQ(m.maxRoundGap(), c.want) << c.kind << " " << c.stored.String();
  }
}

}  // namespace
}  // namespace quorvin::servercore::fault
