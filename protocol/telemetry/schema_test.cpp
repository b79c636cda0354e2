/*
 * Pins the exact error text ValidateSchema gives for versions just below, above and far below 5.
 * Runs MetricAllowedForProbeKind over a table that covers each kind's prefix, case, the bare
 * prefix, near-miss names, and unknown or empty kinds.
 */
#include "protocol/telemetry/schema.h"

#include <gtest/gtest.h>

namespace quorvin::protocol::telemetry {
namespace {

TEST(ValidateSchema, AcceptsOnlyFive) {
  // A success Error tests false, so this checks that the current version is accepted.
  EXPECT_FALSE(ValidateSchema(5));
  struct Case {
    int64_t version;
    const char* text;
  } cases[] = {
      {4, "unsupported schema_version 4 (this build speaks 5; upgrade the other side)"},
      {6, "unsupported schema_version 6 (this build speaks 5; upgrade the other side)"},
      {0, "unsupported schema_version 0 (this build speaks 5; upgrade the other side)"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateSchema(c.version);
    // ASSERT leaves the test when no error comes back, so text() is never read from a success
    // value; the streamed version names the failing case.
    ASSERT_TRUE(err) << c.version;
    EXPECT_EQ(err.text(), c.text);
  }
}

// Each kind has a near-miss row, such as probe.https. for http or probe.tcpx. for tcp, which shows
// the prefix only matches with its final point.
TEST(MetricAllowedForProbeKind, PrefixRulesPerKind) {
  struct Case {
    const char* kind;
    const char* metric;
    bool want;
  } cases[] = {
      {"icmp", "probe.icmp.rtt_ms", true},
      {"icmp", "probe.icmp.", true},  // the bare prefix still matches
      {"icmp", "probe.icmp", false},  // but not without its final point
      {"icmp", "probe.dns.rtt_ms", false},
      {"icmp", "Probe.icmp.rtt_ms", false},
      {"ICMP", "probe.icmp.rtt_ms", false},
      {"gateway", "probe.icmp.loss_pct", true},
      {"gateway", "probe.gateway.rtt_ms", false},
      {"dns", "probe.dns.", true},
      {"dns", "probe.dns", false},
      {"dns", "probe.http.status", false},
      {"http", "probe.http.status", true},
      {"http", "probe.https.status", false},
      {"tcp", "probe.tcp.connect_ms", true},
      {"tcp", "probe.tcpx.connect_ms", false},
      {"nat", "probe.nat.type", true},
      {"nat", "probe.icmp.rtt_ms", false},
      {"host", "host.cpu_pct", true},
      {"host", "wifi.rssi", true},
      {"host", "agent.uptime_s", true},
      {"host", "iface.up", true},
      {"host", "iface.up2", false},
      {"host", "iface.up.eth0", false},
      {"host", "iface.down", false},
      {"host", "hostx.cpu", false},
      {"host", "probe.icmp.rtt_ms", false},
      {"", "probe.icmp.rtt_ms", false},
      {"", "", false},
      {"traceroute", "probe.icmp.rtt_ms", false},
      {"traceroute", "host.cpu_pct", false},
  };
  // All rows share one expectation, so the streamed kind and metric are what identify a failing
  // row.
  for (const Case& c : cases)
    EXPECT_EQ(MetricAllowedForProbeKind(c.kind, c.metric), c.want)
        << "kind \"" << c.kind << "\", metric \"" << c.metric << "\"";
}

}  // namespace
}  // namespace quorvin::protocol::telemetry
