/*
 * Table tests for the pure rules of the fault vocabulary: severity and layer choice, splitting and
 * joining detector keys, open key choice, end timeline kinds and the baseline metric set. Each
 * case pairs an input with its expected result, and a failing input is printed with the message.
 */
#include "server-core/fault/vocab.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::fault {
namespace {

// Unknown and empty words are skipped, and the default "warn" is given only when no word in the
// list is known at all.
TEST(Vocab, MaxSeverity) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "warn"},
           {{"bogus", "loud"}, "warn"},        // nothing known
           {{"info"}, "info"},                 // a known info beats the default
           {{"bogus", "info", "weird"}, "info"},
           {{"warn", "critical", "error"}, "critical"},
           {{"error", "", "error"}, "error"},
       }) {
    EXPECT_EQ(MaxSeverity(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// The answer follows vocab::LayerOrder, not input order: "lan" wins over "dns" although it is
// listed second, and an unknown word such as "mars" is ignored.
TEST(Vocab, FirstLayer) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{"", ""}, ""},
           {{"dns", "lan"}, "lan"},
           {{"wireless", "service", "internet"}, "internet"},
           {{"mars", "wan"}, "wan"},
           {{"mars"}, ""},
       }) {
    EXPECT_EQ(FirstLayer(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Only the first bar splits, so later bars stay in the subject. A trailing bar yields the same
// empty subject as no bar at all.
TEST(Vocab, SplitHostDetectorKey) {
  struct Case {
    std::string key, family, subject;
  };
  for (const Case& c : std::vector<Case>{{"host_disk|C:", "host_disk", "C:"},
                                         {"host_net|rx", "host_net", "rx"},
                                         {"host_disk|/mnt|x", "host_disk", "/mnt|x"},
                                         {"host_cpu", "host_cpu", ""},
                                         {"host_disk|", "host_disk", ""},
                                         {"", "", ""}}) {
    EXPECT_EQ(SplitHostDetectorKey(c.key), (HostDetectorKey{c.family, c.subject})) << c.key;
  }
  EXPECT_EQ(HostDetectorKeyOf("host_disk", "/var"), "host_disk|/var");
}

// Every case passes the signal id "sig_1". A group key is expected only when the group merges and
// its id is non-empty; every other case falls back to "sig:sig_1".
TEST(Vocab, ChooseOpenKey) {
  struct Case {
    OpenKeyFamily family;
    std::string group;
    bool merges;
    std::string want;
  };
  using F = OpenKeyFamily;
  for (const Case& c : std::vector<Case>{
           {F::Availability, "g1", true, "grp:g1"},
           {F::Degradation, "g1", true, "deg:grp:g1"},
           {F::HostResources, "g1", true, "hostm:grp:g1"},
           {F::Availability, "g1", false, "sig:sig_1"},
           {F::Degradation, "", true, "sig:sig_1"},  // merging but no group id
           {F::HostResources, "", false, "sig:sig_1"},
       }) {
    EXPECT_EQ(ChooseOpenKey(c.family, "sig_1", c.group, c.merges), c.want);
  }
  EXPECT_EQ(AgentOpenKey("agent_7"), "agent:agent_7");
}

// Every reason except "recovered", the empty one included, maps to the terminated kinds.
TEST(Vocab, EndKinds) {
  EXPECT_EQ(SignalEndKind("recovered"), "fault.resolved");
  EXPECT_EQ(IncidentEndKind("recovered"), "incident.resolved");
  for (const char* r : {"superseded", "configuration_changed", "muted", ""}) {
    EXPECT_EQ(SignalEndKind(r), "fault.terminated") << r;
    EXPECT_EQ(IncidentEndKind(r), "incident.terminated") << r;
  }
}

// The set holds exactly six kinds, and a round's ok flag is not one of them.
TEST(Vocab, BaselineMetricKinds) {
  EXPECT_EQ(BaselineMetricKinds().size(), 6u);
  EXPECT_TRUE(BaselineMetricKinds().contains("probe.tcp.connect_ms"));
  EXPECT_FALSE(BaselineMetricKinds().contains("probe.round.ok"));
}

}  // namespace
}  // namespace quorvin::servercore::fault
