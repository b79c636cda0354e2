/*
 * Checks how per-server permission views are derived from one machine probe. Each case builds a
 * Config with one policy per server, runs probeMachine against a fake platform and scripted sensor
 * probes, then calls viewsFor for every server and compares the effective set and unsupported
 * reasons. Further tests check that the temperature probe runs only when some server grants it.
 * They also pin the exact policy text and its SHA-256 hash, and which config changes move that
 * hash.
 */
#include "agent/agentrt/views_internal.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "agent/agentrt/fixture_test.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::agentrt {
namespace {

using gamesense::ProbeAnswer;

// What the Windows platform supports.
permission::Set WindowsSupports() {
  // Only network, Wi-Fi and ICMP permissions are listed and the game permissions are absent, so in
  // the cases below the scripted sensor decides their fate rather than this set.
  return permission::NewSet({"network.interface.status.read", "network.interface.address.read",
                             "network.gateway.probe", "probe.icmp", "network.neighbor.read",
                             "network.neighbor.hostname.read", "network.wifi.status.read", "network.wifi.ssid.read"});
}

// Builds a policy from permission IDs. Full switches both the source label to desktop_full_access
// and the full-access flag; otherwise the source is server_config, which the first test expects of
// every report.
permission::Policy grant(std::initializer_list<std::string_view> ids, bool full = false) {
  return permission::Policy{permission::NewSet(ids), full ? "desktop_full_access" : "server_config", full};
}

// Script for the sensor probes: found decides whether a sensor path is located at all, and answer
// is what every sensor probe returns.
struct sensorScript {
  bool found = true;
  ProbeAnswer answer;
};

// Wires the scripted sensor into machine probes. When tempAsked is given it counts each
// temperature-support query, so a test can see whether the temperature probe ran at all.
machineProbes probesFor(const sensorScript& s, std::atomic<int>* tempAsked = nullptr) {
  machineProbes p;
  p.icmpErrorCaptureCapable = [] { return false; };
  p.temperatureSupported = [tempAsked](const Context&) {
    if (tempAsked) (*tempAsked)++;
    return true;
  };
  // The script is captured by value, so the returned probes do not depend on the caller's script
  // object.
  p.locateSensor = [s]() -> std::optional<std::string> {
    if (!s.found) return std::nullopt;
    return std::string("/opt/sensor");
  };
  p.probeSensor = [s](const Context&, const std::string&, bool) { return s.answer; };
  return p;
}

ProbeAnswer okAnswer(bool gpu) {
  ProbeAnswer a;
  a.OK = true;
  a.GPUOK = gpu;
  a.Reason = "";
  return a;
}

std::vector<std::string> effectiveOf(const permission::PermissionReport& r) { return r.Effective.value(); }

TEST(Views, EffectiveSetsAndReasons) {
  ProbeAnswer failed;
  failed.Reason = "proto_mismatch";
  // The rows point to these: g++ 12 warns falsely of uninitialised strings in the clean-up of a
  // table whose rows hold the answers' strings themselves.
  const sensorScript answering, ok{true, okAnswer(true)}, noGPU{true, okAnswer(false)}, missing{false, {}},
      broken{true, failed};
  struct tc {
    const char* name;
    std::vector<permission::Policy> grants;  // one per server, in order
    const sensorScript* sensor;
    std::vector<std::vector<std::string>> wantEffective;
    std::vector<std::map<std::string, std::string>> wantReasons;
  };
  // A dependent permission whose base is not granted is dropped without a reason: extended HTTP
  // without HTTP, SSID without Wi-Fi status, GPU without performance reading. Game permissions go
  // to the first server only, and the second gets owned_by_another_server for each one it asked
  // for. A missing or failing sensor yields sensor_missing or the probe's Reason, and these
  // reasons may name game permissions the server never granted.
  const std::vector<tc> cases = {
      {"extended HTTP without HTTP", {grant({"probe.http.extended", "probe.tcp"})}, &answering, {{"probe.tcp"}}, {{}}},
      {"SSID without Wi-Fi status",
       {grant({"network.wifi.ssid.read", "network.interface.status.read"})},
       &answering,
       {{"network.interface.status.read"}},
       {{}}},
      {"two servers granted games, sensor ok",
       {grant({"game.process.detect", "game.performance.read"}),
        grant({"game.process.detect", "game.performance.read", "game.gpu.read", "probe.dns"})},
       &ok,
       {{"game.process.detect", "game.performance.read"}, {"probe.dns"}},
       {{},
        {{"game.process.detect", "owned_by_another_server"},
         {"game.performance.read", "owned_by_another_server"},
         {"game.gpu.read", "owned_by_another_server"}}}},
      {"GPU unavailable",
       {grant({"game.process.detect", "game.performance.read", "game.gpu.read"})},
       &noGPU,
       {{"game.process.detect", "game.performance.read"}},
       {{{"game.gpu.read", "gpu_telemetry_unavailable"}}}},
      {"GPU without performance reading",
       {grant({"game.process.detect", "game.gpu.read"})},
       &ok,
       {{"game.process.detect"}},
       {{}}},
      {"sensor missing",
       {grant({"game.performance.read", "game.gpu.read"})},
       &missing,
       {{}},
       {{{"game.performance.read", "sensor_missing"},
         {"game.process.detect", "sensor_missing"},
         {"game.gpu.read", "sensor_missing"}}}},
      {"sensor probe failed",
       {grant({"game.process.detect"})},
       &broken,
       {{}},
       {{{"game.process.detect", "proto_mismatch"}, {"game.performance.read", "proto_mismatch"}}}},
      {"no probe permission", {grant({})}, &answering, {{}}, {{}}},
  };
  // One platform serves every case; each case builds its own Config and machine facts.
  FakePlatform p(WindowsSupports());
  for (const tc& t : cases) {
    Config cfg;
    // The top-level policy grants nothing, so only the per-server grants below matter.
    cfg.Policy = grant({});
    for (size_t i = 0; i < t.grants.size(); i++) {
      ServerConfig s;
      s.Name = fmt::format("s{}", i);
      s.Policy = t.grants[i];
      cfg.Servers.push_back(s);
    }
    // A fresh probe per case, since the facts depend on which servers were granted what.
    machineFacts f = probeMachine(Context(), p, cfg, probesFor(*t.sensor));
    for (size_t i = 0; i < cfg.Servers.size(); i++) {
      // The first argument is true only for the first server, the one the game cases expect to own
      // the game permissions.
      auto [v, r] = viewsFor(i == 0, cfg, cfg.Servers[i], f);
      EXPECT_EQ(effectiveOf(r), t.wantEffective[i]) << t.name << " server " << i;
      EXPECT_EQ(r.UnsupportedReasons, t.wantReasons[i]) << t.name << " server " << i;
      // The report and the view must agree on set and hash, so what is reported matches what the
      // view holds.
      EXPECT_EQ(r.Effective, v.effective.Strings());
      EXPECT_EQ(r.PolicyHash, v.hash);
      EXPECT_EQ(r.Source, "server_config");
    }
  }
}

TEST(Views, TemperatureProbedOnlyWhenGranted) {
  FakePlatform p(WindowsSupports());
  std::atomic<int> asked{0};
  Config cfg;
  cfg.Policy = grant({"host.cpu.read"});
  cfg.Servers.push_back(ServerConfig{.Name = "a"});
  machineFacts f = probeMachine(Context(), p, cfg, probesFor({}, &asked));
  // Neither the top-level grant nor server a asks for host.temperature.read, so
  // temperatureSupported is never queried.
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(f.temperatureReadable);
  EXPECT_FALSE(viewsFor(true, cfg, cfg.Servers[0], f).first.supported.Has("host.temperature.read"));
  EXPECT_TRUE(f.sensorPath.empty()) << "the sensor is not looked for without a game grant";

  // Adding a server that grants temperature makes the next probe query support exactly once.
  cfg.Servers.push_back(ServerConfig{.Name = "b", .Policy = grant({"host.temperature.read"})});
  f = probeMachine(Context(), p, cfg, probesFor({}, &asked));
  EXPECT_EQ(asked, 1);
  // Server a still lacks temperature support although the machine now reads it; only server b,
  // which granted it, has it effective.
  EXPECT_FALSE(viewsFor(true, cfg, cfg.Servers[0], f).first.supported.Has("host.temperature.read"));
  EXPECT_TRUE(viewsFor(false, cfg, cfg.Servers[1], f).first.effective.Has("host.temperature.read"));
}

// Builds a probe-access selector. Only the scope and host kinds fill a value; any other kind
// leaves both empty.
probepolicy::Selector sel(const char* kind, const char* v) {
  probepolicy::Selector s;
  s.Kind = kind;
  if (std::string(kind) == "scope") s.Scope = v;
  if (std::string(kind) == "host") s.Host = v;
  return s;
}

TEST(Views, PolicyHashText) {
  Config cfg;
  cfg.ProbeAccess.Mode = "allowlist";
  cfg.ProbeAccess.Allow = {sel("scope", "public"), sel("scope", "lan")};
  cfg.ProbeAccess.Deny = {sel("scope", "metadata"), sel("host", "b.example")};
  ServerConfig s;
  // Given unsorted and with an unknown ID, to show the text sorts permissions and keeps IDs it
  // does not know.
  const auto granted = permission::NewSet({"probe.tcp", "zz.unknown", "probe.icmp"});

  // Full access hashes "bypass" and still lists the selectors; no narrowing is "narrow=none".
  const std::string want =
      "quorvin-agent-policy/v2\n"
      "source=desktop_full_access\n"
      "permissions=probe.icmp,probe.tcp,zz.unknown\n"
      "probe_access.mode=bypass\n"
      "probe_access.allow=scope:lan,scope:public\n"
      "probe_access.deny=host:b.example,scope:metadata\n"
      "narrow=none\n"
      "limits=1000000000,16,3000000000,10000000000,4\n";
  // With full access the mode line reads bypass although the config says allowlist. The allow and
  // deny selectors are written sorted, as kind:value.
  EXPECT_EQ(policyText(granted, "desktop_full_access", true, cfg, s), want);
  EXPECT_EQ(policyHash(granted, "desktop_full_access", true, cfg, s), base::crypto::SHA256Hex(want));
  // The fixed hex value pins the hash; the streamed text shows what changed when it breaks.
  EXPECT_EQ(policyHash(granted, "desktop_full_access", true, cfg, s),
            "55be53861711365ee59799f8cb3be341cef9d4d3b6db7b78f8843bbf3bc93128")
      << policyText(granted, "desktop_full_access", true, cfg, s);

  const std::string base = policyHash(granted, "server_config", false, cfg, s);
  Config reordered = cfg;
  std::swap(reordered.ProbeAccess.Allow[0], reordered.ProbeAccess.Allow[1]);
  // Selector order does not count: swapping the two allow entries keeps the hash.
  EXPECT_EQ(policyHash(granted, "server_config", false, reordered, s), base);
  Config dup = cfg;
  dup.ProbeAccess.Allow.push_back(sel("scope", "lan"));
  // A repeated selector does count, so duplicates are not collapsed before hashing.
  EXPECT_NE(policyHash(granted, "server_config", false, dup, s), base);
  Config limits = cfg;
  limits.Limits.MaxProbeConcurrency = 4;
  // Limits are part of the hashed text, so changing one limit changes the hash.
  EXPECT_NE(policyHash(granted, "server_config", false, limits, s), base);

  ServerConfig narrowed;
  // A narrowing with empty mode and allow but one deny selector replaces narrow=none with three
  // narrow lines.
  narrowed.ProbeNarrow = probepolicy::Policy{"", {}, {sel("scope", "lan")}};
  const std::string t = policyText(granted, "server_config", false, cfg, narrowed);
  EXPECT_NE(t.find("probe_access.mode=allowlist\n"), std::string::npos);
  // The narrow lines sit between probe_access.deny and limits, and the empty mode and allow still
  // get their own lines.
  EXPECT_NE(t.find("\nnarrow.mode=\nnarrow.allow=\nnarrow.deny=scope:lan\nlimits="), std::string::npos) << t;
  EXPECT_EQ(t.find("narrow=none"), std::string::npos);
}

}  // namespace
}  // namespace quorvin::agent::agentrt
