/*
 * Tests the template engine in layers: which brace texts count as placeholders, and how each
 * escape function treats awkward values. It also checks that a JSON body stays parseable, how the
 * target, agent and time variables are derived, and the layout of the default body.
 */
#include "server-core/notification/webhook_template.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/time/testing_zone.h"
#include "server-core/notifytext/sample.h"
#include "server-core/notifytext/titles.h"

namespace quorvin::servercore::notification {

using notifytext::AgentDetail;
using notifytext::FaultDetail;
using notifytext::Payload;
using notifytext::RenderScope;
using notifytext::RenderTitle;
using notifytext::SamplePayload;
using notifytext::StormDetail;

namespace {

using ::testing::HasSubstr;

// Identity escape, so the matching cases test placeholder recognition alone.
std::string Plain(std::string_view v) { return std::string(v); }

TEST(WebhookTemplate, PlaceholderMatching) {
  // storm_id is present but empty, to show a known name with no value vanishing together with its
  // braces.
  const WebhookVars vars{{"title", "T"}, {"storm_id", ""}};
  const struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{title}}", "T"},
      {"{{ title }}", "T"},
      {"{{\ttitle\t}}", "T"},
      {"{{ \r\n\ftitle \t}}", "T"},
      {"a{{title}}b{{ title}}c", "aTbTc"},
      {"{{{title}}}", "{T}"},
      {"[{{storm_id}}]", "[]"},
      // Not placeholders, or naming no variable: kept as written, braces included.
      {"{{Title}}", "{{Title}}"},
      {"{{TITLE}}", "{{TITLE}}"},
      {"{{title1}}", "{{title1}}"},
      {"{{nope}}", "{{nope}}"},
      {"{{ti tle}}", "{{ti tle}}"},
      {"{title}", "{title}"},
      {"{{title}", "{{title}"},
      {"{{\vtitle}}", "{{\vtitle}}"},  // vertical tab is not white space here
      {"{{}}", "{{}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.tmpl, vars, Plain), c.want) << c.tmpl;
}

TEST(WebhookTemplate, EscapingByPlace) {
  const struct {
    EscapeFunc escape;
    const char* value;
    const char* want;
  } cases[] = {
      {escapeURLValue, "Example Site", "Example%20Site"},
      {escapeURLValue, "a/b?c=d&e+f", "a%2Fb%3Fc%3Dd%26e%2Bf"},
      {escapeURLValue, "AZaz09-_.~", "AZaz09-_.~"},
      {escapeURLValue, "网", "%E7%BD%91"},
      {escapeJSONValue, "say \"hi\" \\ <b>&", "say \\\"hi\\\" \\\\ \\u003cb\\u003e\\u0026"},
      {escapeJSONValue, "a\nb\tc\x01", "a\\nb\\tc\\u0001"},
      {escapeJSONValue, "bad\xff", "bad\\ufffd"},
      {escapeJSONValue, "\xe2\x80\xa8", "\\u2028"},
      {escapeHeaderValue, "line one\r\nline two\nthree\r", "line oneline twothree"},
      {escapeHeaderValue, "tab\tkept", "tab\tkept"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.escape(c.value), c.want) << c.value;

  // Only the values are escaped; the text around them stays as the user wrote it.
  EXPECT_EQ(substitute("https://h/p q?t={{target}}&x=a b", {{"target", "Example Site"}}, escapeURLValue),
            "https://h/p q?t=Example%20Site&x=a b");
}

TEST(WebhookTemplate, JsonBodyStaysValidWithAwkwardTitles) {
  Payload p;
  p.Event = "incident.resolved";
  p.State = "resolved";
  // The group name holds every character that would break a JSON string; the body must still parse
  // and must hold <lan> escaped.
  p.GroupName = "office \"main\" <lan> & more";
  p.GroupMerged = true;
  const WebhookVars vars = buildVars("en", p);
  const std::string body = substitute("{\"t\":\"{{title}}\",\"n\":\"{{ lines }}\"}", vars, escapeJSONValue);
  struct Out {
    std::string t;
    static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("t", &Out::t)); }
  } out;
  ASSERT_TRUE(base::json::Unmarshal(body, out).ok()) << body;
  EXPECT_EQ(out.t, RenderTitle("en", p));
  EXPECT_THAT(body, HasSubstr("\\u003clan\\u003e"));
}

TEST(WebhookVariables, TargetsAndAgents) {
  Payload p;
  p.Event = "incident.opened";
  p.Details = {
      FaultDetail{.TargetName = "dns", .Layer = "dns", .Severity = "warn"},
      FaultDetail{.TargetName = "", .Target = "10.0.0.1", .Layer = "lan", .Severity = "critical"},
      FaultDetail{.TargetName = "dns", .Layer = "dns", .Severity = "critical"},
      FaultDetail{.Layer = "wan", .Severity = "critical"},
  };
  // agent_2 has no Name, so its AgentID is listed.
  p.Agents = {AgentDetail{.AgentID = "agent_1", .Name = "pc"}, AgentDetail{.AgentID = "agent_2"}};
  // agent_count comes from AgentCount, not from the two listed agents.
  p.AgentCount = 12;
  WebhookVars v = buildVars("en", p);
  EXPECT_EQ(v["targets"], "10.0.0.1, dns");  // notice order, repeats and empty names dropped
  EXPECT_EQ(v["target"], "10.0.0.1");
  EXPECT_EQ(v["agents"], "pc, agent_2");
  EXPECT_EQ(v["agent_count"], "12");
  EXPECT_EQ(v.size(), 19u);

  // A storm without details names its groups, repeats kept; its agent stands in for Agents.
  Payload storm;
  storm.Event = "storm.opened";
  storm.Storm = StormDetail{.AgentName = "laptop",
                            .Groups = {{.Name = "web"}, {.Name = ""}, {.Name = "web"}, {.Name = "dns"}}};
  v = buildVars("en", storm);
  EXPECT_EQ(v["targets"], "web, web, dns");
  EXPECT_EQ(v["target"], "web");
  EXPECT_EQ(v["agents"], "laptop");

  // With no details, no storm and no agents, the lists come out as empty strings.
  Payload none;
  v = buildVars("en", none);
  EXPECT_EQ(v["targets"], "");
  EXPECT_EQ(v["agents"], "");
}

TEST(WebhookVariables, AtInTheServersZone) {
  Payload p;
  // 1700000000 s is 2023-11-14 22:13:20 UTC; the 123456789 ns do not appear in the expected text,
  // and Asia/Shanghai shows the same instant eight hours ahead.
  p.At = base::time::Time::Unix(1700000000, 123456789);
  for (const auto& [tz, want] : {std::pair{"UTC", "2023-11-14T22:13:20Z"},
                                 std::pair{"Asia/Shanghai", "2023-11-15T06:13:20+08:00"}}) {
    // at follows whichever zone ScopedZone sets for this iteration.
    base::time::testing::ScopedZone zone(tz);
    EXPECT_EQ(buildVars("en", p)["at"], want);
  }
}

TEST(WebhookDefaultBody, PayloadThenTitleTextAndLines) {
  Payload resolved;
  resolved.Event = "incident.resolved";
  resolved.IncidentID = "inc_1";
  resolved.State = "resolved";
  auto body = defaultWebhookBody("en", resolved);
  ASSERT_TRUE(body) << body.error().text();
  // The embedded payload's members come first, starting with event and incident_id.
  EXPECT_THAT(*body, ::testing::StartsWith("{\"event\":\"incident.resolved\",\"incident_id\":\"inc_1\","));
  // A payload with nothing to render has no lines and ends with lines as null.
  EXPECT_THAT(*body, ::testing::EndsWith(",\"title\":\"Fault recovered\",\"text\":\"" +
                                         RenderScope("en", resolved) + "\",\"lines\":null}"));

  // Evidence lines come before the notice's own lines.
  Payload sample = SamplePayload("");
  body = defaultWebhookBody("en", sample);
  ASSERT_TRUE(body) << body.error().text();
  struct Out {
    std::string event;
    std::vector<std::string> lines;
    static constexpr auto JsonFields() {
      return base::json::Fields(base::json::Field("event", &Out::event), base::json::Field("lines", &Out::lines));
    }
  } out;
  ASSERT_TRUE(base::json::Unmarshal(*body, out).ok());
  EXPECT_EQ(out.event, "test");
  ASSERT_EQ(out.lines.size(), 3u);
  // The last of the three entries equals the lines variable, which joins RenderLines' output, so
  // the earlier two come from clueLines.
  EXPECT_EQ(out.lines[2], buildVars("en", sample)["lines"]);
}

TEST(SamplePayload, LinkOnlyWithABaseURL) {
  EXPECT_EQ(SamplePayload("").URL, "");
  EXPECT_EQ(SamplePayload("http://127.0.0.1:12450").URL, "http://127.0.0.1:12450/incidents?incident=inc_sample");
  // The injected clock gives the 1700000000 instant; the expected text shows it in UTC with a Z.
  const Payload p = SamplePayload("", [] { return base::time::Time::Unix(1700000000).In(3600); });
  EXPECT_EQ(base::time::FormatRFC3339(p.At), "2023-11-14T22:13:20Z");
  // With no base URL the url variable is empty as well.
  EXPECT_EQ(buildVars("en", p)["url"], "");
}

}  // namespace
}  // namespace quorvin::servercore::notification
