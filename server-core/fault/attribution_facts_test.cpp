/*
 * Tests the attribution fact readers in two ways. The pure helpers are tested directly: host
 * normalisation, address classes, staleness windows and the assignment cutoff. The rest runs
 * against a test database filled through the AttributionDBTest helpers. Each of those tests seeds
 * agents, monitors, signals and traces, then reads them back through loadReferences, loadMembers,
 * loadAgentFiring, loadTraceFacts and queryTraceHops. Their expected vectors follow the loaders'
 * row order, so seeding order matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/attribution_internal.h"
#include "server-core/fault/testing_attribution.h"

namespace quorvin::servercore::fault {
namespace {

using base::time::Second;

// Each case feeds one input form: URLs with userinfo, path or port, bracketed and bare IPv6,
// host:port, plain names, padded text, and inputs that reduce to an empty host, such as blank text
// or a bare ":80".
TEST(AttributionHost, Normalises) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://[2001:DB8::A]:8080/x", "2001:db8::a"},
           {"[2001:DB8::1]:443", "2001:db8::1"},
           {"[2001:db8::1]", "2001:db8::1"},
           {"::1", "::1"},
           {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},  // kept as written: only compared as text
           {"192.0.2.7:53", "192.0.2.7"},
           {"192.0.2.7", "192.0.2.7"},
           {"NAS-01:631", "nas-01"},
           {"Example.COM", "example.com"},
           {"https://User:pw@Example.com/path?q=1", "example.com"},
           {"https://example.com:8443", "example.com"},
           {"  10.0.0.1  ", "10.0.0.1"},
           {"   ", ""},
           {"", ""},
           {":80", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(attributionHost(c.in), c.want);
  }
}

// literal says whether the text parses as an address after bracket stripping, private_ whether it
// falls in a private class; the 172.16/172.32 and 100.63/100.64/100.127/100.128 pairs sit on range
// edges.
TEST(AttributionHost, AddressClasses) {
  struct Case {
    std::string host;
    bool literal, private_;
  };
  for (const Case& c : std::vector<Case>{
           {"nas-01", false, false},
           {"8.8.8.8", true, false},
           {"[2001:db8::1]", true, false},
           {"10.1.2.3", true, true},
           {"172.16.0.1", true, true},
           {"172.32.0.1", true, false},
           {"192.168.1.1", true, true},
           {"127.0.0.1", true, true},
           {"::1", true, true},
           {"[fe80::1]", true, true},
           {"fd00::5", true, true},
           {"169.254.3.4", true, true},
           {"224.0.0.251", true, true},
           {"224.0.1.1", true, false},
           {"ff02::1", true, true},
           {"ff12::1", true, true},
           {"ff05::1", true, false},
           {"0.0.0.0", true, true},
           {"::", true, true},
           {"100.64.0.1", true, true},
           {"100.127.255.255", true, true},
           {"100.128.0.1", true, false},
           {"100.63.255.255", true, false},
           {"::ffff:100.64.0.1", true, true},
           {"::ffff:8.8.8.8", true, false},
       }) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isIPLiteral(c.host), c.literal);
    EXPECT_EQ(isPrivateHost(c.host), c.private_);
  }
  // isCGNAT is called directly on parsed addresses so the mapped form is checked without going
  // through isPrivateHost.
  EXPECT_TRUE(isCGNAT(*base::net::ParseAddr("::ffff:100.100.0.1")));
  EXPECT_FALSE(isCGNAT(*base::net::ParseAddr("64:ff9b::6440:1")));  // IPv6, not mapped
}

TEST(ReferenceStaleAfter, Windows) {
  // interval 10 s and deadline 10 s, no report: max(30, 30) + 60.
  EXPECT_EQ(referenceStaleAfter("icmp", R"({"global_timeout_ms":10000})", {}, {}, {}), Second * 90);
  // reported 30 s, 20000 ms, upload 60 s: max(90, 70) + 120.
  EXPECT_EQ(referenceStaleAfter("icmp", "{}", 30, 20000, 60), Second * 210);
  // reported without upload interval: slack 30 s twice.
  EXPECT_EQ(referenceStaleAfter("icmp", "{}", 30, 20000, 0), Second * 150);
  // http with "{}" and no report: interval 30 s, deadline 10 s.
  EXPECT_EQ(referenceStaleAfter("http", "{}", {}, {}, {}), Second * 150);
  // a report without a deadline counts as none; malformed params as no params.
  EXPECT_EQ(referenceStaleAfter("http", "{not json", 5, 0, 60), Second * 150);
  // Only interval_seconds is given for dns, so the fallback path takes its interval from params.
  EXPECT_EQ(referenceStaleAfter("dns", R"({"interval_seconds":60})", {}, {}, {}),
            Second * (180 + 60));
}

// Argument order must not matter when both times are present.
TEST(AssignmentCutoff, LaterOfPresent) {
  Time a = Time::Unix(100), b = Time::Unix(200);
  EXPECT_EQ(assignmentCutoff(a, b), b);
  EXPECT_EQ(assignmentCutoff(b, a), b);
  EXPECT_EQ(assignmentCutoff(a, std::nullopt), a);
  EXPECT_EQ(assignmentCutoff(std::nullopt, b), b);
  // Both absent means no cutoff, so loadReferences limits a round only by its window.
  EXPECT_FALSE(assignmentCutoff(std::nullopt, std::nullopt));
}

class AttributionFactsTest : public testattr::AttributionDBTest {};

// Seeds one reference per health rule for agent a1 and expects them in seeding order with + or -
// appended; monitors that must yield no reference at all are seeded too and must be absent from
// the list.
TEST_F(AttributionFactsTest, ReferenceHealth) {
  Agent("a1");
  Pass("a1", "fresh", "icmp", "8.8.8.8");
  Pass("a1", "stale", "icmp", "8.8.4.4", "", 91);       // window 90 s
  Pass("a1", "edge", "icmp", "8.8.4.5", "", 89);
  Monitor("a1", "never", "icmp", "1.1.1.1");
  // A state with no failures but no recorded round is still unhealthy, since a round must exist to
  // vouch for the monitor.
  State("a1", "never", 0, 0);
  Monitor("a1", "failing", "icmp", "1.0.0.1");
  // One failed round marks the reference unhealthy even though its round is recent.
  State("a1", "failing", 1, now_ - 5);
  // The monitor named "firing" gets a firing signal, which alone makes its reference unhealthy.
  Fail("a1", "inc1", "firing", "icmp", "9.9.9.9", 1);
  Pass("a1", "changed", "icmp", "9.9.9.10");
  // Moving config_changed_at to after the passing round puts that round before the cutoff; the
  // assigned_at update below does the same for "assigned".
  Exec("UPDATE probe_tasks SET config_changed_at = ? WHERE id = 'changed'",
       {Now().Add(-Second * 2)});
  Pass("a1", "assigned", "icmp", "9.9.9.11");
  Exec("UPDATE monitor_status SET assigned_at = ? WHERE monitor_id = 'assigned'",
       {Now().Add(-Second * 2)});
  Pass("a1", "reported", "http", "https://example.com", "", 180);  // reported schedule 210 s
  Exec("UPDATE monitor_status SET effective_interval_seconds = 30, cycle_deadline_ms = 20000, "
       "upload_interval_seconds = 60 WHERE monitor_id = 'reported'");
  Pass("a1", "oldserial", "http", "https://example.org", "", 180);  // own window 150 s
  // Serial 0 differs from the task's serial, so the reported schedule is ignored and the http
  // default of 150 s makes the 180 s old round stale.
  Exec("UPDATE monitor_status SET effective_interval_seconds = 30, cycle_deadline_ms = 20000, "
       "upload_interval_seconds = 60, target_config_serial = 0 WHERE monitor_id = 'oldserial'");
  // No references at all: a predicted status, a blocked one, a disabled monitor, another agent.
  Pass("a1", "predicted", "icmp", "2.2.2.2");
  Exec("UPDATE monitor_status SET source = 'predicted' WHERE monitor_id = 'predicted'");
  Pass("a1", "blocked", "icmp", "2.2.2.3");
  Exec("UPDATE monitor_status SET status = 'permission_blocked' WHERE monitor_id = 'blocked'");
  Pass("a1", "disabled", "icmp", "2.2.2.4");
  Exec("UPDATE probe_tasks SET enabled = 0 WHERE id = 'disabled'");
  Agent("a2");
  Pass("a2", "other", "icmp", "2.2.2.5");

  auto refs = loadReferences(ctx_, *db_, "a1", Now());
  ASSERT_TRUE(refs) << refs.error().text();
  std::vector<std::string> got;
  for (const refState& r : *refs) got.push_back(r.targetID + (r.healthy ? "+" : "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"fresh+", "stale-", "edge+", "never-", "failing-",
                                           "firing-", "changed-", "assigned-", "reported+",
                                           "oldserial-"}));
  // The first reference carries the monitor's own fields: id, kind, target, the helper's name, an
  // empty proxy id and the verdict.
  EXPECT_EQ((*refs)[0], (refState{"fresh", "icmp", "8.8.8.8", "M-fresh", "", true}));
}

TEST_F(AttributionFactsTest, MembersCarryTargetAndProxyFacts) {
  Agent("a1");
  Fail("a1", "inc1", "viaproxy", "http", "https://example.com", 81, "px1");
  Fail("a1", "inc1", "direct", "icmp", "8.8.8.8", 1);
  // A resolved signal in the same incident must be left out by loadMembers, and the
  // latency_degradation signal below, in another incident, by both loaders.
  Signal({.id = "gone", .agent = "a1", .monitor = "direct", .incident = "inc1", .kind = "icmp",
          .addr = "8.8.8.8", .state = "resolved"});
  Signal({.id = "deg", .agent = "a1", .monitor = "direct", .incident = "inc2", .kind = "icmp",
          .addr = "8.8.8.8", .detector = "latency_degradation"});
  // The LEFT JOIN keeps this member despite the missing proxy row; only its proxy name goes empty.
  Exec("UPDATE fault_signals SET proxy_id = 'px-deleted' WHERE id = 'sig-direct'");

  auto members = loadMembers(ctx_, *db_, "inc1");
  ASSERT_TRUE(members) << members.error().text();
  // Only the two firing members of inc1 remain, in insertion order.
  ASSERT_EQ(members->size(), 2u);
  const Member& p = (*members)[0];
  EXPECT_EQ(p.TargetName, "M-viaproxy");
  EXPECT_EQ(p.TargetAddr, "https://example.com");
  EXPECT_EQ(p.ProxyID, "px1");
  EXPECT_EQ(p.ProxyType, "socks5");
  EXPECT_EQ(p.ProxyAddr, "203.0.113.9:1080");
  EXPECT_EQ(p.ProxyName, "Office SOCKS");
  EXPECT_EQ(p.ReasonCode, 81);
  EXPECT_EQ((*members)[1].ProxyName, "");  // the proxy row is gone

  auto firing = loadAgentFiring(ctx_, *db_, "a1");
  ASSERT_TRUE(firing);
  EXPECT_EQ(firing->size(), 2u);  // availability only, resolved left out
}

TEST_F(AttributionFactsTest, TraceFacts) {
  Agent("a1");
  Fail("a1", "inc1", "t1", "icmp", "8.8.8.8", 1);
  Fail("a1", "inc1", "t2", "icmp", "1.1.1.1", 1);
  Fail("a1", "inc1", "t3", "icmp", "9.9.9.9", 1);
  Signal({.id = "old", .agent = "a1", .monitor = "t1", .incident = "inc1", .kind = "icmp",
          .addr = "8.8.8.8", .state = "resolved"});
  // t1: the newest target trace stays in the LAN; an older one is superseded.
  Trace("r-old", "inc1", "sig-t1", "target", true, {"192.168.1.1", "8.8.8.8"}, -60);
  // Its hops include an unanswered one, which the query drops, and only private addresses, so the
  // fact sees hops but no public one.
  Trace("r-lan", "inc1", "sig-t1", "target", false, {"192.168.1.1", "", "10.0.0.1"}, -10);
  // t1 through its proxy: a second subject on the same target.
  Trace("r-proxy", "inc1", "sig-t1", "proxy", false,
        {"192.168.1.1", "203.0.113.1", "[2001:DB8::7]", "100.64.0.1"}, -20);
  // t2: nothing answered.
  Trace("r-silent", "inc1", "sig-t2", "target", false, {"", ""}, -30);
  // Never facts: an inactive link, a resolved signal, statuses outside the four.
  Trace("r-inactive", "inc1", "sig-t3", "target", true, {"8.8.8.8"}, 0, "succeeded", false);
  // The signal "old" is resolved, so this trace is dropped although its link is active.
  Trace("r-resolved", "inc1", "old", "resolver", true, {"8.8.8.8"});
  Trace("r-canceled", "inc1", "sig-t3", "proxy", true, {"8.8.8.8"}, 0, "canceled");
  Trace("r-unsupported", "inc1", "sig-t3", "resolver", true, {"8.8.8.8"}, 0, "unsupported");
  Trace("r-partial", "inc1", "sig-t3", "stun_server", false, {"8.8.8.8"}, -40, "partial");

  auto facts = loadTraceFacts(ctx_, *db_, "inc1");
  ASSERT_TRUE(facts) << facts.error().text();
  // Facts follow receipt order, newest first; r-old loses to r-lan as an older target trace of t1,
  // and r-silent's empty hops leave every hop flag false.
  EXPECT_EQ(*facts, (std::vector<traceFact>{
                        {"target", "t1", "succeeded", false, true, false, ""},
                        {"proxy", "t1", "succeeded", false, true, true, "2001:db8::7"},
                        {"target", "t2", "succeeded", false, false, false, ""},
                        {"stun_server", "t3", "partial", false, true, true, "8.8.8.8"},
                    }));
  // The empty middle hop of r-lan is dropped by the query, leaving the two answered hops in TTL
  // order.
  auto hops = queryTraceHops(ctx_, *db_, "r-lan");
  ASSERT_TRUE(hops);
  EXPECT_EQ(*hops, (std::vector<std::string>{"192.168.1.1", "10.0.0.1"}));
}

}  // namespace
}  // namespace quorvin::servercore::fault
