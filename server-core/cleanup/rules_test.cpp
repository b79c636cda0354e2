/*
 * Table tests for the pure rules. Each case fixes a key's status and label against one NameSets,
 * and each range pair fixes its acceptance or its ValidationError message. Planned counts must
 * survive a format and parse round trip, while details that do not start with a brace or do not
 * decode must give none.
 */
#include "server-core/cleanup/rules.h"

#include <gtest/gtest.h>

namespace quorvin::servercore::cleanup {
namespace {

NameSets Names() {
  NameSets n;
  // agent_anon has an empty name, so its label shows the id while its status stays system.
  n.agents = {{"agent_desk", "desk"}, {"agent_anon", ""}};
  // probe_plain's empty name lets the target stand in. probe_same's name equals its target, so no
  // parentheses follow it.
  n.monitors = {{"probe_home", "Home router"}, {"probe_plain", ""}, {"probe_same", "1.1.1.1"}};
  return n;
}

TEST(RulesTest, StatusAndLabel) {
  struct Case {
    ItemKey key;
    std::string status;
    std::string label;
  };
  const Case cases[] = {
      {{"agent_desk", "probe_home", "probe.icmp.rtt_ms", "192.168.1.1"}, "live",
       "Home router \u00b7 probe.icmp.rtt_ms (192.168.1.1) @ desk"},
      {{"agent_desk", "probe_plain", "probe.icmp.rtt_ms", "192.168.1.1"}, "live",
       "192.168.1.1 \u00b7 probe.icmp.rtt_ms @ desk"},
      {{"agent_desk", "probe_same", "probe.dns.ms", "1.1.1.1"}, "live", "1.1.1.1 \u00b7 probe.dns.ms @ desk"},
      {{"agent_desk", "probe_home", "probe.http.ms", ""}, "live", "Home router \u00b7 probe.http.ms @ desk"},
      {{"agent_desk", "", "agent.uptime_s", ""}, "system", "agent.uptime_s @ desk"},
      {{"agent_desk", "", "host.disk_pct", "/"}, "system", "/ \u00b7 host.disk_pct @ desk"},
      // A deleted monitor has no name left: the target stands in.
      {{"agent_desk", "probe_gone", "probe.dns.ms", "example.com"}, "deleted",
       "example.com \u00b7 probe.dns.ms @ desk"},
      // A deleted agent, or one without a name, shows its id.
      {{"agent_old", "probe_home", "probe.icmp.rtt_ms", "10.0.0.1"}, "deleted",
       "Home router \u00b7 probe.icmp.rtt_ms (10.0.0.1) @ agent_old"},
      {{"agent_old", "", "agent.uptime_s", ""}, "deleted", "agent.uptime_s @ agent_old"},
      {{"agent_anon", "", "agent.uptime_s", ""}, "system", "agent.uptime_s @ agent_anon"},
  };
  const NameSets names = Names();
  for (const Case& c : cases) {
    // The label is streamed so that a status failure names its case.
    EXPECT_EQ(statusOf(names, c.key), c.status) << c.label;
    EXPECT_EQ(label(names, c.key), c.label);
  }
}

TEST(RulesTest, ValidateRange) {
  struct Case {
    int64_t from, to;
    std::string msg;  // empty: accepted
  };
  const Case cases[] = {
      {0, 0, ""},
      {0, 100, ""},
      {100, 101, ""},
      {100, 100, "to_ts must be greater than from_ts"},
      {100, 0, "to_ts must be greater than from_ts"},
      {-1, 100, "negative timestamp"},
      {0, -1, "negative timestamp"},
  };
  for (const Case& c : cases) {
    Error e = validateRange(c.from, c.to);
    if (c.msg.empty()) {
      EXPECT_FALSE(e) << c.from << ", " << c.to << ": " << e.text();
      continue;
    }
    // The check goes through the typed payload, not through the error text.
    const ValidationError* v = base::errors::As<ValidationError>(e);
    ASSERT_NE(v, nullptr) << c.from << ", " << c.to;
    EXPECT_EQ(v->Msg, c.msg);
  }
}

TEST(RulesTest, PlannedCounts) {
  const plannedCounts p{90, 92, 1};
  EXPECT_EQ(formatPlanned(p), R"({"s":90,"r":92,"e":1})");
  EXPECT_EQ(parsePlanned(formatPlanned(p)), p);
  // Members missing from the JSON stay 0.
  EXPECT_EQ(parsePlanned(R"({"s":5})"), (plannedCounts{5, 0, 0}));
  // A leading space, a string where a number belongs, broken JSON and an array all give none.
  for (std::string_view notPlanned :
       {"", "90 samples, 92 rollup rows, 1 series", R"( {"s":1})", R"({"s":"x"})", "{broken", "[1]"})
    EXPECT_EQ(parsePlanned(notPlanned), std::nullopt) << notPlanned;
  EXPECT_EQ(doneDetail({3, 4, 5}), "3 samples, 4 rollup rows, 5 series");
}

TEST(RulesTest, ListLimit) {
  // Values outside 1..50 fall back to 10, and both bounds are kept as given.
  for (auto [in, want] : {std::pair<int64_t, int64_t>{0, 10}, {-1, 10}, {51, 10}, {50, 50}, {1, 1}})
    EXPECT_EQ(listLimit(in), want) << in;
}

}  // namespace
}  // namespace quorvin::servercore::cleanup
