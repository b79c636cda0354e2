// Whole notices in both languages against checked-in texts, so that a change of any character
// in a title, scope, evidence, detail or link line shows. QUORVIN_UPDATE_GOLDEN=1 rewrites them.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/time/testing_zone.h"
#include "server-core/notifytext/titles.h"

namespace quorvin::servercore::notifytext {
namespace {

using base::time::Time;

// Every detail built here carries the same agent host, so the agent clause appears on each detail
// sentence in the golden texts.
FaultDetail Detail(std::string severity, std::string layer, std::string probe, std::string metric,
                   double value, std::string name, std::string target) {
  FaultDetail d;
  d.Severity = std::move(severity);
  d.Layer = std::move(layer);
  d.ProbeKind = std::move(probe);
  d.MetricKind = std::move(metric);
  d.Value = value;
  d.TargetName = std::move(name);
  d.Target = std::move(target);
  d.AgentHost = "office-pc";
  return d;
}

// Arguments left out stay zero or empty, so a clue carries only the fields its kind uses.
AttributionClue Clue(std::string kind, int64_t count = 0, std::string name = "",
                     std::string type = "", int64_t reason = 0) {
  AttributionClue c;
  c.Kind = std::move(kind);
  c.Count = count;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.ReasonCode = reason;
  return c;
}

// Six details with mixed severities, given out of notice order, which is one more than the five
// RenderDetails shows. The evidence includes a name with embedded quotes and a clue kind not used
// elsewhere.
Payload Incident() {
  Payload p;
  p.Event = "incident.opened";
  p.IncidentID = "inc_6f1c2a9e-0d4b-4c1e-9a57-3b2f8e1d7c40";
  p.SiteID = "site_default";
  p.State = "open";
  p.Severity = "critical";
  p.Scope = "single";
  p.AgentCount = 1;
  p.SuspectedLayer = "internet";
  p.Attribution = "proxy";
  p.AttributionEvidence = {
      Clue("proxy_fail", 1, "home \"wg\"", "wireguard"), Clue("trace_proxy_unreachable"),
      Clue("reason", 0, "", "", 81), Clue("gateway_ok"), Clue("future_kind", 2),
  };
  p.GroupName = "Streaming";
  FaultDetail rtt = Detail("warn", "internet", "icmp", "probe.icmp.rtt_ms", 212.75, "cdn", "203.0.113.7");
  rtt.Comparator = "gt";
  rtt.Threshold = 150;
  FaultDetail status = Detail("critical", "service", "http", "probe.http.status", 502, "video",
                              "https://video.example/health");
  status.Comparator = "eq";
  status.Threshold = 200;
  status.ReasonCode = 71;
  FaultDetail tcp = Detail("critical", "internet", "tcp", "probe.tcp.error_class", 81, "relay", "198.51.100.4:443");
  tcp.ReasonDetail = "dial wg0: no handshake";
  FaultDetail loss = Detail("error", "internet", "icmp", "probe.icmp.loss_pct", 100, "", "1.1.1.1");
  FaultDetail dns = Detail("error", "dns", "dns", "probe.dns.ok", 0, "video.example", "video.example");
  dns.ReasonCode = 83;
  FaultDetail jitter = Detail("warn", "internet", "icmp", "probe.icmp.jitter_ms", 41.05, "cdn", "203.0.113.7");
  jitter.Comparator = "gte";
  jitter.Threshold = 30;
  p.Details = {rtt, status, tcp, loss, dns, jitter};
  p.URL = "http://127.0.0.1:12450/incidents/inc_6f1c2a9e-0d4b-4c1e-9a57-3b2f8e1d7c40";
  p.At = Time::Date(2026, 3, 4, 12, 30, 0, 0);
  return p;
}

// A storm with three groups. One has no name and one has angle brackets in its name, so the golden
// text pins how both are written.
Payload Storm() {
  Payload p;
  p.Event = "storm.opened";
  p.StormID = "stm_1b7d";
  p.SiteID = "site_default";
  p.State = "open";
  p.Severity = "critical";
  p.SuspectedLayer = "lan";
  StormDetail& s = p.Storm.emplace();
  s.AgentName = "office-pc";
  s.FaultCount = 9;
  s.GroupCount = 3;
  s.Groups = {{"Games", "warn", "internet"}, {"", "critical", "wan"}, {"Home <LAN>", "critical", "lan"}};
  p.URL = "http://127.0.0.1:12450/storms/stm_1b7d";
  return p;
}

// Two agents. The second has no name and no reason, so the text for missing values is pinned.
// Last-seen times are shown in the zone set in SetUp.
Payload AgentOffline() {
  Payload p;
  p.Event = "agent.offline";
  p.SiteID = "site_default";
  p.State = "open";
  p.Severity = "error";
  p.AgentCount = 2;
  p.Agents = {
      {"agent_5c0e", "living-room", Time::Date(2026, 3, 4, 22, 58, 41, 0), "clean_shutdown"},
      {"agent_91aa", "", Time::Date(2026, 3, 5, 0, 3, 0, 0), ""},
  };
  return p;
}

// A resolved, merged group with quotes in its name, and six recovered targets, some missing a name
// or an address.
Payload Recovery() {
  Payload p;
  p.Event = "incident.resolved";
  p.IncidentID = "inc_0a2b";
  p.SiteID = "site_default";
  p.State = "resolved";
  p.Severity = "warn";
  p.Scope = "site";
  p.AgentCount = 2;
  p.SuspectedLayer = "dns";
  p.Attribution = "dns";
  p.AttributionEvidence = {Clue("ip_ok"), Clue("dns_fail", 3)};
  p.GroupName = "Home \"DNS\"";
  p.GroupMerged = true;
  p.RecoveredTargets = {
      {"router", "192.168.1.1", "gateway"}, {"a.example", "a.example", "dns"},
      {"mail", "mail.example:993", "tcp"},  {"", "https://b.example", "http"},
      {"nas", "", "host"},                  {"c.example", "c.example", "dns"},
  };
  p.URL = "http://127.0.0.1:12450/incidents/inc_0a2b";
  return p;
}

// The title, a blank line, the body and a final newline are joined, so each golden file is
// compared as one whole text.
std::string Render(const char* lang, const Payload& p) {
  return RenderTitle(lang, p) + "\n\n" + pushText(lang, p) + "\n";
}

class Golden : public ::testing::TestWithParam<const char*> {
 protected:
  // Last-seen times are shown in the process's zone: pin one eight hours east of UTC.
  void SetUp() override { zone_.emplace("CST-8"); }
  // The zone object lives only from SetUp to TearDown of each test, so each language's run gets
  // its own.
  void TearDown() override { zone_.reset(); }

  void Check(const std::string& name, const Payload& p) {
    // File names join the case name and the language, as in incident.en.txt, so each language has
    // its own golden file.
    const std::string file = std::string(QUORVIN_TESTDATA) + "/" + name + "." + GetParam() + ".txt";
    const std::string got = Render(GetParam(), p);
    // Only the variable's presence is checked, so any value, 0 included, rewrites the file. The
    // test then passes without comparing.
    if (std::getenv("QUORVIN_UPDATE_GOLDEN")) {
      std::ofstream(file, std::ios::binary) << got;
      return;
    }
    // Binary mode on both sides makes the comparison see exactly the bytes that were written, line
    // endings included.
    std::ifstream in(file, std::ios::binary);
    // A missing file is a hard failure; only an update run creates it.
    ASSERT_TRUE(in) << "missing " << file;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << file;
  }

  std::optional<base::time::testing::ScopedZone> zone_;
};

TEST_P(Golden, Incident) { Check("incident", Incident()); }
TEST_P(Golden, Storm) { Check("storm", Storm()); }
TEST_P(Golden, AgentOffline) { Check("agent_offline", AgentOffline()); }
TEST_P(Golden, Recovery) { Check("recovery", Recovery()); }

// Every case runs once per language, en and zh, each against its own file.
INSTANTIATE_TEST_SUITE_P(Languages, Golden, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace quorvin::servercore::notifytext
