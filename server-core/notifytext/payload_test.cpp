/*
 * Tests the JSON form of Payload against checked-in fixture files, writing and reading back, and
 * the shared helpers: the language rule, layer labels and the storm fault count. Full sets every
 * member, including an all-default clue and detail and characters such as <, & and U+2028, so one
 * fixture shows every field and its encoding. The minimal payload shows which members are left
 * out.
 */
#include "server-core/notifytext/payload.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvin::servercore::notifytext {
namespace {

using base::time::Time;
namespace json = base::json;

// Trailing newlines are trimmed, so fixture files may end with newlines without changing the
// compared text.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVIN_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Payload Full() {
  Payload p;
  p.Event = "storm.resolved";
  p.IncidentID = "inc_1";
  p.StormID = "stm_2";
  p.SiteID = "site_default";
  p.State = "resolved";
  p.Severity = "critical";
  p.Scope = "site";
  p.AgentCount = 2;
  p.SuspectedLayer = "wan";
  p.Attribution = "proxy";
  AttributionClue c;
  c.Kind = "proxy_fail";
  c.Count = 1;
  c.Targets = {"a.example", "b.example"};
  c.Name = "office <wg> & co";
  c.Type = "wireguard";
  c.ReasonCode = 81;
  // The all-default second clue pins how a clue with only zero and empty members is written.
  p.AttributionEvidence = {c, AttributionClue{}};
  p.GroupName = "Home\u2028LAN";
  p.GroupMerged = true;
  FaultDetail d;
  d.ProbeKind = "icmp";
  d.MetricKind = "probe.icmp.rtt_ms";
  d.Comparator = "gt";
  d.Threshold = 150;
  d.Value = 212.75;
  d.TargetName = "cdn";
  d.Target = "203.0.113.7";
  d.Layer = "internet";
  d.Severity = "warn";
  d.AgentHost = "office-pc";
  d.ReasonCode = 1;
  d.ReasonDetail = "i/o timeout";
  p.Details = {d, FaultDetail{}};
  p.RecoveredTargets = {{"shop", "https://shop.example", "http"}};
  // The first time has fractional seconds and a one-hour offset, and the second is a default Time,
  // so both are pinned in the fixture.
  p.Agents = {{"agent_1", "pc", Time::Date(2026, 3, 4, 12, 0, 1, 500000000, 3600), "clean_shutdown"},
              {"agent_2", "", Time(), ""}};
  StormDetail& s = p.Storm.emplace();
  s.AgentName = "pc";
  s.FaultCount = 9;
  s.GroupCount = 2;
  s.Groups = {{"Games", "warn", "internet"}, {"", "", ""}};
  s.DurationS = 5400;
  p.URL = "http://127.0.0.1:12450/storms/stm_2?x=1&y=2";
  p.At = Time::Date(2026, 3, 4, 12, 30, 0, 120000000);
  return p;
}

TEST(PayloadJSON, FullAndMinimal) {
  auto full = json::Marshal(Full());
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(*full, Fixture("payload_full.json"));

  // Only the marked members are left out: incident_id, scope and suspected_layer stay.
  Payload minimal;
  minimal.Event = "test";
  auto min = json::Marshal(minimal);
  ASSERT_TRUE(min.has_value()) << min.error().text();
  EXPECT_EQ(*min, Fixture("payload_minimal.json"));

  // A storm part that is present is written even when all of it is zero.
  minimal.Storm.emplace();
  auto zeroStorm = json::Marshal(minimal);
  ASSERT_TRUE(zeroStorm.has_value());
  // The match ends right after group_count. This shows the empty groups and zero duration are left
  // out while the three unmarked members stay.
  EXPECT_NE(zeroStorm->find(R"("storm":{"agent_name":"","fault_count":0,"group_count":0})"),
            std::string::npos)
      << *zeroStorm;
}

TEST(PayloadJSON, ReadsBackItsOwnText) {
  const std::string text = Fixture("payload_full.json");
  Payload back;
  // Equality after a second Marshal shows that reading keeps everything the writer emits,
  // including the default Time and the nested storm.
  ASSERT_TRUE(json::Unmarshal(text, back).ok());
  auto again = json::Marshal(back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, text);
}

// A single NaN deep in one detail makes the whole Marshal return no value, not partial text.
TEST(PayloadJSON, UnencodableNumberFailsWhole) {
  Payload p = Full();
  p.Details[0].Value = std::nan("");
  EXPECT_FALSE(json::Marshal(p).has_value());
}

TEST(Language, OnlyExactlyEnIsEnglish) {
  // A leading space, upper case and region tags all fail the exact comparison.
  for (const char* code : {"", "EN", "en-US", "En", "zh", "fr", " en"}) {
    EXPECT_EQ(normLang(code), "zh") << code;
    EXPECT_EQ(layerLabel("lan", code), "局域网") << code;
  }
  EXPECT_EQ(normLang("en"), "en");
}

TEST(LayerLabel, Table) {
  const struct {
    const char* layer;
    const char* en;
    const char* zh;
  } cases[] = {
      {"dns", "DNS", "DNS"},          {"lan", "LAN", "局域网"},         {"wan", "WAN", "WAN"},
      {"local", "local", "本机"},     {"service", "service", "服务"},   {"internet", "Internet", "互联网"},
      {"wireless", "Wi-Fi", "无线"},  {"", "network", "网络"},          {"WAN", "network", "网络"},
  };
  // Matching is exact: upper-case WAN is an unknown layer and gets the fallback label.
  for (const auto& c : cases) {
    EXPECT_EQ(layerLabel(c.layer, "en"), c.en) << c.layer;
    EXPECT_EQ(layerLabel(c.layer, "zh"), c.zh) << c.layer;
  }
}

TEST(StormFaultCount, ZeroWithoutStormPart) {
  Payload p;
  EXPECT_EQ(stormFaultCount(p), 0);
  p.Storm.emplace().FaultCount = 4;
  EXPECT_EQ(stormFaultCount(p), 4);
}

}  // namespace
}  // namespace quorvin::servercore::notifytext
