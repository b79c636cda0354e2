/*
 * Checks the notice head texts in both languages. A table of payloads, one per event kind and
 * resolution case, is checked for title and scope at once, including a non-"en" tag falling back
 * to Chinese. Further tests cover how the summary picks the most severe detail and counts the
 * rest, how pushText orders and joins its lines, and how the link line depends on language and
 * URL.
 */
#include "server-core/notifytext/titles.h"

#include <gtest/gtest.h>

namespace quorvin::servercore::notifytext {
namespace {

// State defaults to "open", so a case reads as resolved only by its event unless a state is
// passed.
Payload Make(std::string event, std::string state = "open") {
  Payload p;
  p.Event = std::move(event);
  p.State = std::move(state);
  return p;
}

Payload WithGroup(Payload p, std::string name, bool merged) {
  p.GroupName = std::move(name);
  p.GroupMerged = merged;
  return p;
}

// With a 90 s duration the resolved scope reads "1m", since minutes are truncated. The suspected
// layer "lan" shows as LAN.
Payload StormOf(std::string event, int64_t faults) {
  Payload p = Make(std::move(event));
  p.SuspectedLayer = "lan";
  StormDetail& s = p.Storm.emplace();
  s.AgentName = "pc";
  s.FaultCount = faults;
  s.GroupCount = 2;
  s.DurationS = 90;
  return p;
}

TEST(TitleAndScope, EveryEvent) {
  // The agent cases cover both count sources. With no AgentCount, the list size gives 3. A count
  // of 1 overrides a list of three. A count of 2 works with no list, and a single listed agent
  // gives 1.
  Payload agents = Make("agent.offline");
  agents.Agents.resize(3);
  Payload one = Make("agent.offline");
  one.AgentCount = 1;
  one.Agents.resize(3);
  Payload back = Make("agent.recovered");
  back.AgentCount = 2;
  Payload backOne = Make("agent.recovered");
  backOne.Agents.resize(1);
  Payload site = Make("incident.opened");
  site.Scope = "site";
  site.AgentCount = 2;
  site.SuspectedLayer = "wan";
  Payload single = Make("incident.opened");
  single.Scope = "single";
  single.SuspectedLayer = "wireless";
  Payload attributed = single;
  // A copy of the single-host case with an attribution set, so the attribution sentence replaces
  // the single-host wording while the title stays generic.
  attributed.Attribution = "device";

  const struct {
    const char* name;
    Payload p;
    const char* titleEn;
    const char* titleZh;
    const char* scopeEn;
    const char* scopeZh;
  } cases[] = {
      {"test", Make("test"), "Quorvin test notification", "Quorvin 测试通知",
       "This is a test notification from Quorvin.", "这是一条来自 Quorvin 的测试通知。"},
      {"offline by list", agents, "Agent offline", "Agent 离线告警", "3 agents went offline.", "3 个 Agent 已离线。"},
      {"offline by count", one, "Agent offline", "Agent 离线告警", "1 agent went offline.", "1 个 Agent 已离线。"},
      {"recovered", back, "Agent connection recovered", "Agent 已恢复连接", "2 agents reconnected.",
       "2 个 Agent 已恢复连接。"},
      {"recovered one", backOne, "Agent connection recovered", "Agent 已恢复连接", "1 agent reconnected.",
       "1 个 Agent 已恢复连接。"},
      {"storm opened", StormOf("storm.opened", 7), "Suspected LAN-layer fault: 7 faults at once",
       "疑似局域网层故障：7 个故障同时告警",
       "7 faults broke out together on pc, across 2 monitor group(s), likely at the LAN layer.",
       "来自 pc 的 7 个故障几乎同时发生，涉及 2 个监控组，疑似局域网层。"},
      {"storm resolved", StormOf("storm.resolved", 7), "Network recovered: all 7 faults are back",
       "网络已恢复：7 个故障全部恢复", "All 7 faults on pc have recovered, after 1m.",
       "来自 pc 的 7 个故障已全部恢复，共持续 1 分钟。"},
      {"storm without part", Make("storm.opened"), "Suspected network-layer fault: 0 faults at once",
       "疑似网络层故障：0 个故障同时告警",
       "0 faults broke out together on this agent, across 0 monitor group(s), likely at the network layer.",
       "来自 该 Agent 的 0 个故障几乎同时发生，涉及 0 个监控组，疑似网络层。"},
      {"resolved", Make("incident.resolved", "resolved"), "Fault recovered", "故障已恢复",
       "All faults recovered.", "所有故障已恢复。"},
      {"resolved group merged", WithGroup(Make("incident.resolved"), "Home \"LAN\"", true),
       "Fault group \"Home \\\"LAN\\\"\" recovered", "监控组「Home \"LAN\"」故障已恢复",
       "All faults in group \"Home \\\"LAN\\\"\" have recovered.", "监控组「Home \"LAN\"」的故障已全部恢复。"},
      {"resolved group", WithGroup(Make("incident.resolved"), "Home", false), "Fault recovered (Home)",
       "故障已恢复（Home）", "A fault in group \"Home\" has recovered.", "监控组「Home」的一项故障已恢复。"},
      // Assembled for an opening, but the incident had already resolved.
      {"opened already resolved", WithGroup(Make("incident.opened", "resolved"), "Home", true),
       "Fault group \"Home\" recovered", "监控组「Home」故障已恢复", "All faults in group \"Home\" have recovered.",
       "监控组「Home」的故障已全部恢复。"},
      {"site", site, "Network fault", "网络故障", "Site-wide fault: 2 nodes alerting, likely at the WAN layer.",
       "站点级故障：2 个节点告警，疑似 WAN层。"},
      {"single", single, "Network fault", "网络故障", "Single-host fault: likely at the Wi-Fi layer.",
       "单机故障：疑似 无线层。"},
      {"attributed", attributed, "Network fault", "网络故障", "The problem is most likely at this computer.",
       "问题最可能出在本机。"},
      {"unknown event", Make("bogus", ""), "Network fault", "网络故障",
       "Single-host fault: likely at the network layer.", "单机故障：疑似 网络层。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderTitle("en", c.p), c.titleEn) << c.name;
    EXPECT_EQ(RenderTitle("zh", c.p), c.titleZh) << c.name;
    EXPECT_EQ(RenderScope("en", c.p), c.scopeEn) << c.name;
    EXPECT_EQ(RenderScope("zh", c.p), c.scopeZh) << c.name;
    // Any tag other than exactly "en" gets the Chinese text, so "en-US" must match the Chinese
    // scope.
    EXPECT_EQ(RenderScope("en-US", c.p), c.scopeZh) << c.name;
  }
}

// An http availability failure with only target and severity set, which DescribeDetail renders as
// "site <target> is unavailable".
FaultDetail Failing(std::string severity, std::string target) {
  FaultDetail d;
  d.ProbeKind = "http";
  d.MetricKind = "probe.http.ok";
  d.Target = std::move(target);
  d.Severity = std::move(severity);
  return d;
}

TEST(RenderSummary, MostSevereDetailWithTotal) {
  Payload p;
  // An empty payload still produces the single-host network-layer scope sentence.
  EXPECT_EQ(RenderSummary("zh", p), "单机故障：疑似 网络层。");  // no details: the scope text

  p.Details = {Failing("warn", "a.example")};
  EXPECT_EQ(RenderSummary("en", p), "site a.example is unavailable");

  p.Details.push_back(Failing("critical", "b.example"));
  p.Details.push_back(Failing("error", "c.example"));
  // The critical detail is chosen although it was added second, and the total counts all three
  // details.
  EXPECT_EQ(RenderSummary("en", p), "site b.example is unavailable (3 issues in total)");
  EXPECT_EQ(RenderSummary("zh", p), "网站 b.example 不可用（共 3 项）");
}

TEST(PushText, ScopeEvidenceLinesAndLink) {
  Payload p = Make("incident.opened");
  p.Attribution = "router";
  p.AttributionEvidence.resize(1);
  p.AttributionEvidence[0].Kind = "gateway_down";
  p.Details = {Failing("critical", "a.example")};
  p.URL = "http://127.0.0.1:12450/incidents/inc_1";
  // The order is the attribution sentence as scope, then the clue line, then the detail line from
  // RenderLines, and last the link.
  EXPECT_EQ(pushText("en", p),
            "Gateway unreachable — the problem is most likely at the router (or this machine's link to it).\n"
            "✗ gateway unreachable\n"
            "site a.example is unavailable\n"
            "View details: http://127.0.0.1:12450/incidents/inc_1");

  // Nothing to say at all: no scope line, no link line.
  Payload agents = Make("agent.recovered");
  // No URL is set, so no link line is added. The agent has only an ID, so its line names it by ID.
  agents.Agents.resize(1);
  agents.Agents[0].AgentID = "agent_1";
  EXPECT_EQ(pushText("zh", agents), "1 个 Agent 已恢复连接。\nagent_1：已恢复连接");
}

TEST(LinkLine, ByLanguage) {
  EXPECT_EQ(LinkLine("en", "http://h/x"), "View details: http://h/x");
  EXPECT_EQ(LinkLine("zh", "http://h/x"), "查看详情：http://h/x");
  // Language matching is case-sensitive, so "EN" falls back to Chinese.
  EXPECT_EQ(LinkLine("EN", "http://h/x"), "查看详情：http://h/x");
  EXPECT_EQ(LinkLine("en", ""), "");
}

}  // namespace
}  // namespace quorvin::servercore::notifytext
