/*
 * Checks the storm, agent and recovered-target renderers and their label helpers in both
 * languages. A duration table covers each unit boundary. Storm cases cover ordering, escaping,
 * overflow and a missing storm part, and scope sentences are checked with parts left empty.
 * Recovered-target labels are tested for every name/address combination. Agent lines run under a
 * pinned time zone so last-seen times are fixed. A final table shows that RenderLines chooses by
 * Event even when every kind of data is present.
 */
#include "server-core/notifytext/storm_texts_internal.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "base/time/testing_zone.h"

namespace quorvin::servercore::notifytext {
namespace {

using base::time::Time;
using Lines = std::vector<std::string>;

// Each unit switch is tested on both sides: 59/60, 3599/3600 and 86399/86400. 3780 s is 1.05 h and
// shows as 1.1h. 4320000 s is exactly 50 days. A negative value renders like 0.
TEST(DurationLabel, Table) {
  const struct {
    int64_t s;
    const char* en;
    const char* zh;
  } cases[] = {
      {-5, "0s", "0 秒"},         {0, "0s", "0 秒"},          {59, "59s", "59 秒"},
      {60, "1m", "1 分钟"},       {3599, "59m", "59 分钟"},   {3600, "1h", "1 小时"},
      {3780, "1.1h", "1.1 小时"}, {5400, "1.5h", "1.5 小时"}, {86399, "24h", "24 小时"},
      {86400, "1d", "1 天"},      {129600, "1.5d", "1.5 天"}, {4320000, "50d", "50 天"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationLabel(c.s, "en"), c.en) << c.s;
    EXPECT_EQ(durationLabel(c.s, "zh"), c.zh) << c.s;
  }
}

// FaultCount is fixed at 12 and GroupCount follows the number of groups passed. Scope sentences
// therefore read "12 faults" and the group count of the list.
Payload Storm(std::string event, std::vector<StormGroup> groups) {
  Payload p;
  p.Event = std::move(event);
  StormDetail s;
  s.AgentName = "office-pc";
  s.FaultCount = 12;
  s.GroupCount = static_cast<int64_t>(groups.size());
  s.Groups = std::move(groups);
  p.Storm = s;
  return p;
}

TEST(StormLines, NoticeOrderAndOverflow) {
  // Both critical groups come before the warning one. Between them, the unnamed "local" group
  // precedes "Games" even though it was listed later, which shows noticeBefore's layer ranking
  // overriding input order.
  Payload p = Storm("storm.opened", {{"Home", "warn", "lan"}, {"Games", "critical", "wan"},
                                     {"", "critical", "local"}});
  EXPECT_EQ(RenderStormLines("en", p),
            (Lines{"Group \"(ungrouped)\" — critical", "Group \"Games\" — critical",
                   "Group \"Home\" — warning"}));
  EXPECT_EQ(RenderStormLines("zh", p),
            (Lines{"监控组「（未分组）」— 严重", "监控组「Games」— 严重", "监控组「Home」— 警告"}));

  // Names are quoted with escapes in English and shown as they are in Chinese.
  p = Storm("storm.resolved", {{"", "warn", "lan"}, {"say \"hi\"\\", "fatal", "wan"}});
  EXPECT_EQ(RenderStormLines("en", p),
            (Lines{"Group \"(ungrouped)\" recovered", "Group \"say \\\"hi\\\"\\\\\" recovered"}));
  EXPECT_EQ(RenderStormLines("zh", p), (Lines{"监控组「（未分组）」已恢复", "监控组「say \"hi\"\\」已恢复"}));

  std::vector<StormGroup> seven;
  // All seven groups share severity and layer, so the stable sort keeps g0..g6 in order. The fifth
  // line is g4 with "fatal" passed through, and two groups overflow.
  for (int i = 0; i < 7; ++i) seven.push_back({"g" + std::to_string(i), "fatal", ""});
  p = Storm("storm.opened", seven);
  Lines zh = RenderStormLines("zh", p);
  ASSERT_EQ(zh.size(), 6u);
  EXPECT_EQ(zh[4], "监控组「g4」— fatal");
  EXPECT_EQ(zh[5], "另有 2 组");
  EXPECT_EQ(RenderStormLines("en", p).back(), "+2 more");

  // Without a storm part there is nothing to list.
  p.Storm.reset();
  EXPECT_TRUE(RenderStormLines("en", p).empty());
}

TEST(StormScope, OpenedAndResolved) {
  Payload p = Storm("storm.opened", {{"Home", "warn", "lan"}, {"Games", "critical", "wan"}});
  // The layer code is shown through layerLabel, which turns "wan" into "WAN" in both languages.
  p.SuspectedLayer = "wan";
  EXPECT_EQ(renderStormScope("en", p),
            "12 faults broke out together on office-pc, across 2 monitor group(s), likely at the WAN layer.");
  EXPECT_EQ(renderStormScope("zh", p), "来自 office-pc 的 12 个故障几乎同时发生，涉及 2 个监控组，疑似WAN层。");

  p.Event = "storm.resolved";
  p.Storm->DurationS = 5400;
  EXPECT_EQ(renderStormScope("en", p), "All 12 faults on office-pc have recovered, after 1.5h.");
  EXPECT_EQ(renderStormScope("zh", p), "来自 office-pc 的 12 个故障已全部恢复，共持续 1.5 小时。");

  // No duration, no agent name, or no storm part at all.
  p.Storm->DurationS = 0;
  p.Storm->AgentName = "";
  EXPECT_EQ(renderStormScope("en", p), "All 12 faults on this agent have recovered, after 0s.");
  p.Storm.reset();
  EXPECT_EQ(renderStormScope("zh", p), "来自 该 Agent 的 0 个故障已全部恢复，共持续 0 秒。");
  p.Event = "storm.opened";
  // An empty suspected layer reads as the network layer.
  p.SuspectedLayer = "";
  EXPECT_EQ(renderStormScope("en", p),
            "0 faults broke out together on this agent, across 0 monitor group(s), likely at the network layer.");
}

TEST(RecoveredLines, ListOrderLabelsAndOverflow) {
  Payload p;
  p.Event = "incident.resolved";
  // Each row exercises one label rule: name with a different address, name equal to address,
  // address only, name only for tcp and host, and neither for gateway. Only five fit, so the
  // gateway row becomes "+1 more" and is checked directly below.
  p.RecoveredTargets = {
      {"shop", "https://shop.example", "http"}, {"1.1.1.1", "1.1.1.1", "icmp"},
      {"", "a.example", "dns"},                 {"db", "", "tcp"},
      {"pc", "", "host"},                       {"", "", "gateway"},
  };
  EXPECT_EQ(RenderRecoveredLines("en", p),
            (Lines{"site shop (https://shop.example) recovered", "target 1.1.1.1 recovered",
                   "domain a.example recovered", "service db recovered", "host pc recovered",
                   "+1 more"}));
  EXPECT_EQ(RenderRecoveredLines("zh", p),
            (Lines{"网站 shop（https://shop.example） 已恢复", "目标 1.1.1.1 已恢复", "域名 a.example 已恢复",
                   "服务 db 已恢复", "主机 pc 已恢复", "另有 1 项"}));
  EXPECT_EQ(recoveredSubject("", "", "gateway", "en"), "target");
}

// The zone lives in an optional so it is created in SetUp and destroyed in TearDown, around each
// test only.
class AgentLines : public ::testing::Test {
 protected:
  // Last-seen times are shown in the process's zone: pin one eight hours east of UTC.
  void SetUp() override { zone_.emplace("CST-8"); }
  void TearDown() override { zone_.reset(); }
  std::optional<base::time::testing::ScopedZone> zone_;
};

TEST_F(AgentLines, OfflineAndRecovered) {
  Payload p;
  p.Event = "agent.offline";
  // Times are built in UTC and shown eight hours later. A late-evening time moves to the next
  // local day, and the last agent's time rolls into the next year. The second agent shows its ID
  // and, with an empty reason, an unexpected loss.
  p.Agents = {
      {"agent_1", "office-pc", Time::Date(2026, 3, 4, 23, 5, 9, 0), "clean_shutdown"},
      {"agent_2", "", Time::Date(2026, 3, 4, 1, 2, 0, 0), ""},
      {"agent_3", "nas", Time::Date(2026, 12, 31, 16, 0, 0, 0), "version_incompatible"},
  };
  EXPECT_EQ(RenderAgentLines("en", p),
            (Lines{"office-pc: shut down normally, last seen 2026-03-05 07:05",
                   "agent_2: unexpectedly lost, last seen 2026-03-04 09:02",
                   "nas: version incompatible, last seen 2027-01-01 00:00"}));
  EXPECT_EQ(RenderAgentLines("zh", p),
            (Lines{"office-pc：正常关机，最后在线 2026-03-05 07:05", "agent_2：意外失联，最后在线 2026-03-04 09:02",
                   "nas：版本不兼容，最后在线 2027-01-01 00:00"}));

  p.Event = "agent.recovered";
  EXPECT_EQ(RenderAgentLines("en", p),
            (Lines{"office-pc: reconnected", "agent_2: reconnected", "nas: reconnected"}));
  EXPECT_EQ(RenderAgentLines("zh", p).front(), "office-pc：已恢复连接");

  // Four copies of one agent are appended with an unknown reason. Seven agents give five lines
  // plus an overflow line counting two.
  p.Agents.resize(7, AgentDetail{"agent_x", "x", Time(), "crash"});
  EXPECT_EQ(RenderAgentLines("en", p).size(), 6u);
  EXPECT_EQ(RenderAgentLines("zh", p).back(), "另有 2 个");
}

TEST(RenderLines, ChosenByEventAlone) {
  Payload p;
  p.Details.resize(1);
  p.Details[0].ProbeKind = "dns";
  p.Details[0].MetricKind = "probe.dns.ok";
  p.Details[0].Target = "a.example";
  p.RecoveredTargets = {{"", "b.example", "dns"}};
  p.Agents = {{"agent_1", "pc", Time(), ""}};
  // Details, recovered targets, agents and a storm group are all filled in, and State is
  // "resolved". So the only thing that changes per row is Event, and State does not turn detail
  // events into recovery lines.
  p.Storm.emplace().Groups = {{"G", "warn", "wan"}};
  p.State = "resolved";
  const struct {
    const char* event;
    const char* first;
  } cases[] = {
      {"incident.opened", "domain a.example failed to resolve"},
      {"test", "domain a.example failed to resolve"},
      {"whatever", "domain a.example failed to resolve"},
      {"incident.resolved", "domain b.example recovered"},
      {"storm.opened", "Group \"G\" — warning"},
      {"storm.resolved", "Group \"G\" recovered"},
      {"agent.recovered", "pc: reconnected"},
  };
  for (const auto& c : cases) {
    p.Event = c.event;
    Lines got = RenderLines("en", p);
    ASSERT_EQ(got.size(), 1u) << c.event;
    EXPECT_EQ(got[0], c.first) << c.event;
  }
}

TEST(SeverityLabel, UnknownShownAsItIs) {
  EXPECT_EQ(severityLabel("warn", "en"), "warning");
  EXPECT_EQ(severityLabel("info", "zh"), "提示");
  // Unknown severities are passed through unchanged in both languages.
  EXPECT_EQ(severityLabel("fatal", "en"), "fatal");
  EXPECT_EQ(severityLabel("fatal", "zh"), "fatal");
}

}  // namespace
}  // namespace quorvin::servercore::notifytext
