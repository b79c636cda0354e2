/*
 * Checks the JSON wire text of the config protocol types against expected strings. A fully
 * populated DesiredState is compared with a golden file, small states cover absent versus empty
 * lists and zero-valued optional sections, and snapshot requests are tried with and without their
 * optional fields. Golden loads the expected text, FullState builds the object, and ExpectWire
 * from the shared JSON testing helpers compares the two.
 */
#include "protocol/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "base/json/testing.h"

namespace quorvin::protocol::config {
namespace {

// Reads a golden file from the QUORVIN_TESTDATA directory and drops every trailing newline, so a
// file saved with a final newline still matches wire text that ends without one.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(QUORVIN_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

using base::json::testing::ExpectWire;

// Builds the state the golden file describes: six probe targets of different kinds, two proxies,
// three game profiles and a diag policy. The http target's name and URL contain <, > and &, so the
// golden text fixes how those characters are written.
DesiredState FullState() {
  DesiredState s;
  s.ConfigVersion = 42;
  s.ProbeTargets.emplace();
  auto& targets = *s.ProbeTargets;

  ProbeTarget http;
  http.MonitorID = "probe_0c8f2a4e-6b1d-4f3a-9e57-2d4c8b1a7f60";
  http.Kind = "http";
  http.Name = "Portal <main> & co";
  http.Target = "https://portal.example.test/health?a=1&b=2";
  http.Params.IntervalSeconds = 60;
  http.Params.TimeoutMs = 5000;
  http.Params.Method = "POST";
  http.Params.AcceptedStatuses = "200-299,301";
  http.Params.Keyword = "ok";
  http.Params.KeywordInvert = true;
  http.Params.Headers = {{"X-Trace", "1"}, {"Accept", "application/json"}};
  http.Params.Body = "{\"ping\":true}";
  // The golden text also fixes how a negative value in this field is written.
  http.Params.MaxRedirects = -1;
  http.Params.IgnoreTLS = true;
  http.Params.MaxResponseBytes = 65536;
  // Matches socks.ID below, so this target refers to a proxy that is present in the same state.
  http.ProxyID = "prx_5e0b7c1d-2a3f-4b6c-8d9e-0f1a2b3c4d5e";
  http.ConfigSerial = 3;
  targets.push_back(http);

  ProbeTarget gateway;  // no parameters: params is still an object
  gateway.Kind = "gateway";
  gateway.Target = "gateway";
  targets.push_back(gateway);

  ProbeTarget dns;
  dns.MonitorID = "probe_9a7b6c5d-4e3f-4a1b-8c2d-3e4f5a6b7c8d";
  dns.Kind = "dns";
  dns.Target = "example.test";
  dns.Params.RecordType = "AAAA";
  dns.Params.ResolverServer = "1.1.1.1";
  dns.Params.ResolverPort = 853;
  dns.Params.ResolverProtocol = "dot";
  dns.ConfigSerial = 1;
  targets.push_back(dns);

  ProbeTarget icmp;
  icmp.Kind = "icmp";
  icmp.Target = "192.0.2.1";
  icmp.Params.PacketSize = 56;
  icmp.Params.PacketCount = 10;
  icmp.Params.GlobalTimeoutMs = 4000;
  icmp.Params.Interface = "eth0";
  targets.push_back(icmp);

  ProbeTarget tcp;
  tcp.Kind = "tcp";
  tcp.Target = "db.example.test";
  tcp.Params.Port = 5432;
  tcp.Params.TLS = true;
  targets.push_back(tcp);

  ProbeTarget nat;
  nat.Kind = "nat";
  nat.Target = "stun.example.test";
  nat.Params.Port = 3478;
  nat.Params.NATTransport = "udp";
  nat.Params.STUNServer2 = "stun2.example.test";
  targets.push_back(nat);

  s.Intervals = {10, 30};

  ProxySpec socks;
  socks.ID = "prx_5e0b7c1d-2a3f-4b6c-8d9e-0f1a2b3c4d5e";
  socks.Name = "office";
  socks.Type = "socks5";
  socks.ConfigSerial = 2;
  socks.Host = "10.0.0.8";
  socks.Port = 1080;
  socks.Username = "u";
  socks.Password = "p@ss";
  socks.DNSMode = "remote";
  socks.ConnectTimeoutMs = 3000;
  s.Proxies.push_back(socks);

  ProxySpec wg;
  wg.ID = "prx_00000000-0000-4000-8000-000000000001";
  wg.Type = "wireguard";
  wg.WGPrivateKey = "cHJpdmF0ZQ==";
  wg.WGPeerPublicKey = "cHVibGlj";
  wg.WGPresharedKey = "cHNr";
  wg.WGEndpoint = "vpn.example.test:51820";
  wg.WGAllowedIPs = "0.0.0.0/0, ::/0";
  wg.WGLocalAddrs = "10.7.0.2/32";
  wg.WGDNS = "10.7.0.1";
  wg.WGMTU = 1380;
  wg.WGKeepaliveSeconds = 25;
  s.Proxies.push_back(wg);

  GameConfig game;
  game.Version = 7;
  // The three profiles have an executable list with entries, an absent list (nullopt) and a
  // present but empty list, so the golden text shows how each of the three is written.
  game.Profiles.push_back({"gprof_1", "Arena", std::vector<std::string>{"arena.exe", "launcher.exe"}, 144, "diag"});
  game.Profiles.push_back({"gprof_2", "Puzzle", std::nullopt, 0, "base"});
  game.Profiles.push_back({"gprof_3", "Empty", std::vector<std::string>{}, 0, "base"});
  s.Game = game;

  DiagPolicy diag;
  diag.Enabled = true;
  diag.ConsecutiveFailures = 3;
  diag.Serial = 18446744073709551615u;
  diag.CooldownSeconds = 600;
  diag.MaxHops = 30;
  diag.Attempts = 3;
  diag.PerHopTimeoutMs = 1000;
  s.Diag = diag;
  return s;
}

TEST(DesiredStateJSON, GoldenText) { ExpectWire(FullState(), Golden("desired_state.json")); }

// Shows that an absent ProbeTargets is written as null and an emplaced empty one as []. Intervals
// appear even when zero, while game and diag appear only once they are emplaced.
TEST(DesiredStateJSON, AbsentAndEmptyLists) {
  struct Case {
    std::string name;
    DesiredState state;
    std::string want;
  };
  DesiredState empty_targets;
  empty_targets.ProbeTargets.emplace();
  DesiredState no_settings;
  no_settings.ProbeTargets.emplace();
  no_settings.Game.emplace();
  no_settings.Diag.emplace();
  const std::vector<Case> cases = {
      {"absent targets", {}, R"({"config_version":0,"probe_targets":null,"intervals":{"base_seconds":0,"regular_seconds":0}})"},
      {"empty targets", empty_targets, R"({"config_version":0,"probe_targets":[],"intervals":{"base_seconds":0,"regular_seconds":0}})"},
      // Present but zero game and diag settings are still sent.
      {"zero settings", no_settings,
       R"({"config_version":0,"probe_targets":[],"intervals":{"base_seconds":0,"regular_seconds":0},"game":{"version":0,"record_unmatched":false},"diag":{"enabled":false}})"},
  };
  // SCOPED_TRACE tags any failure inside the loop with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWire(c.state, c.want);
  }
}

// Optional request fields are left out when they are empty.
TEST(SnapshotRequestJSON, GoldenTexts) {
  ExpectWire(SnapshotRequest{"req-1", {"host.process.basic.read", "host.connection.summary.read"}},
             R"({"request_id":"req-1","scopes":["host.process.basic.read","host.connection.summary.read"]})");
  // With no scopes, the scopes key is left out entirely.
  ExpectWire(SnapshotRequest{"req-2", {}}, R"({"request_id":"req-2"})");

  // A zero budget_ms is still written, but an empty target list leaves out the targets key.
  IncidentSnapshotRequest r{"req-3", "inc_42", 0, {}};
  ExpectWire(r, R"({"request_id":"req-3","incident_id":"inc_42","budget_ms":0})");
  r.BudgetMs = 8000;
  // The first target has no iface and the second has port 0, so each one leaves out a different
  // key.
  r.Targets = {{"probe_a", "tcp", "db.example.test", 5432, ""},
               {"probe_b", "gateway", "gateway", 0, "eth0"}};
  ExpectWire(r,
             R"({"request_id":"req-3","incident_id":"inc_42","budget_ms":8000,"targets":[)"
             R"({"monitor_id":"probe_a","kind":"tcp","target":"db.example.test","port":5432},)"
             R"({"monitor_id":"probe_b","kind":"gateway","target":"gateway","iface":"eth0"}]})");
}

}  // namespace
}  // namespace quorvin::protocol::config
