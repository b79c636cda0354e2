/*
 * Tests the permission catalogue and set operations through the public header alone. The expected
 * catalogue order, its thirteen requirement edges and every bundle's contents are written out
 * literally, so any change to the table must be mirrored here. Most tests are tables of cases run
 * in a loop, with each failure labelled by its input or name. They cover canonical ordering with
 * unknown and differently cased IDs, trimming, closure, validation messages including quoting, the
 * effective subset, and the independence of returned sets.
 */
#include "protocol/permission/permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>


namespace quorvin::protocol::permission {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The eleven recommended IDs in catalogue order, which is the order Sorted returns.
const std::vector<std::string> kRecommended = {
    "probe.icmp", "probe.dns", "probe.http", "probe.tcp", "probe.nat", "network.gateway.probe",
    "network.interface.status.read", "network.interface.address.read", "network.wifi.status.read",
    "diagnostic.traceroute.icmp", "diagnostic.traceroute.tcp"};

TEST(Catalogue, OrderAndRequirements) {
  const auto& all = All();
  ASSERT_EQ(all.size(), 33u);
  EXPECT_EQ(all.front(), "probe.icmp");
  EXPECT_EQ(all[3], "probe.http.extended");
  EXPECT_EQ(all.back(), "game.gpu.read");

  int edges = 0;
  for (const ID& id : all) {
    auto deps = Dependencies(id);
    ASSERT_LE(deps.size(), 1u) << id;
    if (deps.empty()) continue;
    ++edges;
    // A requirement is itself in the catalogue and listed before what needs it.
    auto pos = [&](const ID& x) { return std::find(all.begin(), all.end(), x) - all.begin(); };
    // Requirements come strictly earlier than what needs them, so following requirements can never
    // loop.
    EXPECT_LT(pos(deps[0]), pos(id)) << id;
  }
  EXPECT_EQ(edges, 13);
  EXPECT_THAT(Dependencies("game.gpu.read"), ElementsAre("game.performance.read"));
  EXPECT_THAT(Dependencies("host.connection.owner.read"), ElementsAre("host.connection.summary.read"));
  EXPECT_THAT(Dependencies("probe.icmp"), IsEmpty());
  // Lookup is case-sensitive, so a differently cased ID counts as unknown.
  EXPECT_THAT(Dependencies("Game.GPU.Read"), IsEmpty());
  EXPECT_THAT(Dependencies("nope"), IsEmpty());
}

// The whole catalogue, in order, with each ID's requirement ("" for none).
TEST(Catalogue, EveryIDInOrderWithItsRequirement) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"probe.icmp", ""},
      {"probe.dns", ""},
      {"probe.http", ""},
      {"probe.http.extended", "probe.http"},
      {"probe.tcp", ""},
      {"probe.nat", ""},
      {"network.gateway.probe", ""},
      {"network.interface.status.read", ""},
      {"network.interface.address.read", "network.interface.status.read"},
      {"network.wifi.status.read", "network.interface.status.read"},
      {"network.wifi.ssid.read", "network.wifi.status.read"},
      {"network.neighbor.read", ""},
      {"network.neighbor.hostname.read", "network.neighbor.read"},
      {"host.cpu.read", ""},
      {"host.memory.read", ""},
      {"host.disk.read", ""},
      {"host.load.read", ""},
      {"host.uptime.read", ""},
      {"host.network.io.read", ""},
      {"host.temperature.read", ""},
      {"host.process.basic.read", ""},
      {"host.process.owner.read", "host.process.basic.read"},
      {"host.process.resource.read", "host.process.basic.read"},
      {"host.process.io.read", "host.process.basic.read"},
      {"host.connection.summary.read", ""},
      {"host.connection.local.read", "host.connection.summary.read"},
      {"host.connection.remote.read", "host.connection.summary.read"},
      {"host.connection.owner.read", "host.connection.summary.read"},
      {"diagnostic.traceroute.icmp", ""},
      {"diagnostic.traceroute.tcp", ""},
      {"game.process.detect", ""},
      {"game.performance.read", "game.process.detect"},
      {"game.gpu.read", "game.performance.read"},
  };
  ASSERT_EQ(All().size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // The message gives a one-based position.
    EXPECT_EQ(All()[i], want[i].first) << "position " << i + 1;
    std::vector<ID> deps = Dependencies(want[i].first);
    if (want[i].second.empty()) {
      EXPECT_THAT(deps, IsEmpty()) << want[i].first;
    } else {
      EXPECT_THAT(deps, ElementsAre(want[i].second)) << want[i].first;
    }
  }
}

TEST(Set, CanonicalOrderPutsUnknownLastInByteOrder) {
  Set s = NewSet({"zz.unknown", "game.gpu.read", "Probe.icmp", "probe.icmp", "aa.unknown"});
  EXPECT_THAT(s.Sorted(),
              ElementsAre("probe.icmp", "game.gpu.read", "Probe.icmp", "aa.unknown", "zz.unknown"));
  EXPECT_EQ(s.Strings(), s.Sorted());
  EXPECT_TRUE(s.Has("probe.icmp"));
  EXPECT_FALSE(s.Has("probe.dns"));

  Set c = s.Clone();
  c.Add("probe.dns");
  EXPECT_FALSE(s.Has("probe.dns"));  // clones are independent
  EXPECT_TRUE(c.Has("probe.dns"));
  EXPECT_THAT(Set().Sorted(), IsEmpty());
}

TEST(Set, FromStringsTrimsAndSkipsBlanks) {
  // The first string trims to a duplicate of "probe.dns". "Probe.DNS" stays separate by case, the
  // inner space in "x y" stays, and both blank strings are dropped.
  Set s = FromStrings({"  probe.dns\t", "", "   ", "probe.dns", "Probe.DNS", "x y"});
  EXPECT_THAT(s.Sorted(), ElementsAre("probe.dns", "Probe.DNS", "x y"));
  EXPECT_TRUE(FromStrings({}).empty());
}

TEST(Closure, AddsRequirementsTransitively) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"game.gpu.read"}, {"game.process.detect", "game.performance.read", "game.gpu.read"}},
      {{"network.wifi.ssid.read", "bogus"},
       {"network.interface.status.read", "network.wifi.status.read", "network.wifi.ssid.read",
        "bogus"}},
      {{"host.process.io.read", "host.process.owner.read"},
       {"host.process.basic.read", "host.process.owner.read", "host.process.io.read"}},
  };
  for (const auto& c : cases) {
    Set in = FromStrings(c.in);
    Set before = in.Clone();
    EXPECT_THAT(Closure(in).Sorted(), ElementsAreArray(c.want));
    EXPECT_EQ(in, before);  // the argument is left alone
  }
}

TEST(Validate, MessagesInCanonicalOrder) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"game.gpu.read"}, R"(permission "game.gpu.read" requires "game.performance.read")"},
      {{"game.gpu.read", "game.performance.read"},
       R"(permission "game.performance.read" requires "game.process.detect")"},
      {{"game.gpu.read", "game.performance.read", "game.process.detect"}, ""},
      {{"PROBE.ICMP"}, R"(unknown permission "PROBE.ICMP")"},
      // Catalogue members by position, then unknown IDs in byte order, each quoted like %q.
      {{"zeta\x01", "probe.http.extended", "alpha\"x", "network.neighbor.hostname.read"},
       "permission \"probe.http.extended\" requires \"probe.http\"\n"
       "permission \"network.neighbor.hostname.read\" requires \"network.neighbor.read\"\n"
       "unknown permission \"alpha\\\"x\"\n"
       "unknown permission \"zeta\\x01\""},
  };
  for (const auto& c : cases) {
    base::Error err = Validate(FromStrings(c.in));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.text(), c.want);
    }
  }
  // Every preset must pass validation, which checks that its requirements are present.
  for (const Bundle& b : Bundles()) EXPECT_TRUE(Validate(b.Set).ok()) << b.ID;
}

TEST(EffectiveFrom, KeepsOnlySupportedIDsWithTheirRequirements) {
  struct Case {
    std::string name;
    std::vector<std::string> granted, supported, want;
  };
  const std::vector<Case> cases = {
      {"removals cascade",
       {"network.wifi.ssid.read", "network.wifi.status.read", "network.interface.status.read"},
       {"network.wifi.ssid.read", "network.wifi.status.read", "probe.icmp"},
       {}},
      {"intersection",
       {"probe.icmp", "probe.dns", "host.cpu.read"},
       {"probe.dns", "host.cpu.read", "probe.tcp"},
       {"probe.dns", "host.cpu.read"}},
      {"never adds a requirement",
       {"game.performance.read"},
       {"game.performance.read", "game.process.detect"},
       {}},
      {"unknown granted and supported IDs pass",
       {"x.custom", "game.process.detect", "game.performance.read", "game.gpu.read"},
       {"x.custom", "game.process.detect", "game.performance.read"},
       {"game.process.detect", "game.performance.read", "x.custom"}},
      {"nothing granted", {}, {"probe.icmp"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(EffectiveFrom(FromStrings(c.granted), FromStrings(c.supported)).Sorted(),
                ElementsAreArray(c.want));
  }
}

TEST(Bundles, ThreePresets) {
  std::vector<Bundle> b = Bundles();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].ID, "recommended");
  EXPECT_THAT(b[0].Set.Sorted(), ElementsAreArray(kRecommended));
  EXPECT_EQ(b[0].Set, DefaultStandalone());

  EXPECT_EQ(b[1].ID, "host_metrics");
  std::vector<std::string> host = kRecommended;
  // Index 9 follows network.wifi.status.read, which is where the host IDs fall in catalogue order.
  host.insert(host.begin() + 9, {"host.cpu.read", "host.memory.read", "host.disk.read",
                                 "host.load.read", "host.uptime.read", "host.network.io.read",
                                 "host.temperature.read"});
  EXPECT_THAT(b[1].Set.Sorted(), ElementsAreArray(host));

  EXPECT_EQ(b[2].ID, "full");
  EXPECT_EQ(b[2].Set.Sorted(), All());

  // Every call builds new sets.
  b[0].Set.Add("game.gpu.read");
  EXPECT_FALSE(Bundles()[0].Set.Has("game.gpu.read"));
  EXPECT_FALSE(DefaultStandalone().Has("game.gpu.read"));
}

}  // namespace
}  // namespace quorvin::protocol::permission
