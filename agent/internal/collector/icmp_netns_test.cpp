// The gateway ping end to end on the Linux platform, in network namespaces the test makes: a
// gateway that answers, one that stays silent, and none at all. Needs root; skips otherwise.
#include <gtest/gtest.h>

#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/platform/testing.h"

namespace quorvin::agent::collector {
namespace {

using base::time::Millisecond;
using platform::testing::Netns;

TEST(GatewayPingNetns, AnsweringSilentAndMissing) {
  if (std::string why = platform::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Netns a("qga"), b("qgb");
  ASSERT_TRUE(platform::testing::Sh(
      fmt::format("ip link add a1 netns {} type veth peer name b1 netns {}", a.name, b.name)));
  ASSERT_TRUE(a.run("ip link set lo up && ip link set a1 up && ip addr add 192.0.2.1/24 dev a1 && "
                    "ip neigh add 192.0.2.99 lladdr 02:00:00:00:00:99 dev a1 nud permanent"));
  ASSERT_TRUE(b.run("ip link set lo up && ip link set b1 up && ip addr add 192.0.2.2/24 dev b1"));

  struct Case {
    const char* name;
    const char* route;  // added in A before the run; empty for none
    int samples;
    double loss;
    int reason;
    size_t events;
  } cases[] = {
      {"answering", "ip route replace default via 192.0.2.2 dev a1", 3, 0, 0, 0},
      {"silent", "ip route replace default via 192.0.2.99 dev a1", 0, 100, 1, 1},
      {"no default route", "ip route del default", 0, 100, 3, 1},
  };
  auto p = platform::NewLinux();
  auto g = std::make_shared<guard::Guard>(guard::Guard::New({}, true));
  GatewayPingCollector col(p, g, nullptr);
  config::ProbeTarget m{.MonitorID = "gw", .Kind = "gateway", .ConfigSerial = 1};
  m.Params.PacketCount = 3;
  m.Params.TimeoutMs = 200;
  for (const Case& c : cases) {
    ASSERT_TRUE(a.run(c.route)) << c.name;
    Result r;
    a.in([&] { r = col.runTarget(Context(), scheduledProbe{.Target = m, .First = true}).result; });
    std::map<std::string, double> v;
    for (const auto& x : r.Metrics) v[x.Kind] = x.Value;
    EXPECT_EQ(v[kICMPSent], 3) << c.name;
    EXPECT_EQ(v[kICMPSamples], c.samples) << c.name;
    EXPECT_EQ(v[kICMPLossPct], c.loss) << c.name;
    EXPECT_EQ(v[kICMPErrorClass], c.reason) << c.name;
    EXPECT_EQ(r.Events.size(), c.events) << c.name;
    if (c.samples) {
      EXPECT_GT(v[kICMPRttMs], 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvin::agent::collector
