/*
 * Table tests for the permission lookups: each monitor kind, HTTP requests on either side of the
 * basic line, and host metric names matched by prefix or in full.
 */
#include "protocol/permission/required.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvin::protocol::permission {
namespace {

using ::testing::ElementsAreArray;

const std::vector<std::string> kBasic = {"probe.http"};
// ElementsAreArray checks order too, so probe.http must come before probe.http.extended.
const std::vector<std::string> kExtended = {"probe.http", "probe.http.extended"};

TEST(RequiredForTarget, ByKind) {
  struct Case {
    std::string kind;
    std::vector<std::string> want;
  };
  // "ICMP" and "" yield nothing because kinds are compared exactly; "host" has no rule at all.
  const std::vector<Case> cases = {
      {"icmp", {"probe.icmp"}},    {"dns", {"probe.dns"}},   {"http", kBasic},
      {"tcp", {"probe.tcp"}},      {"nat", {"probe.nat"}},   {"gateway", {"network.gateway.probe"}},
      {"host", {}},                {"ICMP", {}},             {"", {}},
  };
  for (const auto& c : cases) {
    // A fresh target with only Kind set has an empty method, body and headers, so "http" lands on
    // the basic list.
    config::ProbeTarget t;
    t.Kind = c.kind;
    EXPECT_THAT(RequiredForTarget(t), ElementsAreArray(c.want)) << c.kind;
  }
}

TEST(RequiredForTarget, HTTPRequestsThatAreNotBasic) {
  struct Case {
    std::string name, method, body;
    std::map<std::string, std::string> headers;
    std::vector<std::string> want;
  };
  // Method and header names are trimmed and case-folded before checking, but the body is not, so a
  // lone blank body still needs the extended permission. One header outside the basic four is
  // enough to tip the whole request over.
  const std::vector<Case> cases = {
      {"no method", "", "", {}, kBasic},
      {"get", "GET", "", {}, kBasic},
      {"head lower case between blanks", " head\t", "", {}, kBasic},
      {"blank method", "   ", "", {}, kBasic},
      {"post", "POST", "", {}, kExtended},
      {"options", "options", "", {}, kExtended},
      {"body of one blank", "GET", " ", {}, kExtended},
      {"authorization header", "", "", {{"Authorization", "Bearer x"}}, kExtended},
      {"basic headers in any case", "",
       "",
       {{"Accept-Language", "zh"}, {" USER-AGENT ", "q"}, {"accept", "*/*"}, {"Cache-Control", "no"}},
       kBasic},
      {"one extra header among basic ones", "", "", {{"Accept", "*/*"}, {"X-Trace", "1"}}, kExtended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::ProbeTarget t;
    t.Kind = "http";
    t.Params.Method = c.method;
    t.Params.Body = c.body;
    t.Params.Headers = c.headers;
    EXPECT_THAT(RequiredForTarget(t), ElementsAreArray(c.want));
  }
}

TEST(RequiredForHostMetric, PrefixesAndExactNames) {
  struct Case {
    std::string metric, want;  // want empty: nothing
  };
  // Near misses test each kind of rule: host.uptime_seconds, host.uptime and iface.upx fail exact
  // rules, host.cpu lacks the prefix's dot, and HOST.CPU.usage shows that matching is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"host.cpu.usage_pct", "host.cpu.read"},
      {"host.mem.used_pct", "host.memory.read"},
      {"host.memory.used", ""},
      {"host.disk.used_pct", "host.disk.read"},
      {"host.load.1m", "host.load.read"},
      {"host.uptime_s", "host.uptime.read"},
      {"host.uptime_seconds", ""},
      {"host.uptime", ""},
      {"host.net.rx_bps", "host.network.io.read"},
      {"host.temp.cpu_c", "host.temperature.read"},
      {"wifi.rssi_dbm", "network.wifi.status.read"},
      {"iface.up", "network.interface.status.read"},
      {"iface.up.eth0", ""},
      {"iface.upx", ""},
      {"HOST.CPU.usage", ""},
      {"host.cpu", ""},
      {"icmp.rtt_ms", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    // An empty want string means no IDs, so the expected vector stays empty.
    if (!c.want.empty()) want.push_back(c.want);
    EXPECT_THAT(RequiredForHostMetric(c.metric), ElementsAreArray(want)) << c.metric;
  }
}

}  // namespace
}  // namespace quorvin::protocol::permission
