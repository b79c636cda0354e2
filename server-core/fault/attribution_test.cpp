/*
 * Tests how incidents are attributed, against a shared database from testattr::AttributionDBTest.
 * The rules table gives each case its own agent "cN" and incident "inc-cN", seeds passing and
 * failing monitors and traceroutes, then loads members and trace facts and runs computeAttribution
 * at Now(). It compares the cause word, the clue kinds in order and, when given, the stored JSON.
 * The later tests check that every clue kind renders in both languages and that
 * RecomputeAttributionTx writes only real changes and keeps the result once resolved. They also
 * cover the agent-wide recompute's lists, the service publishing each change once, and the full
 * path from detector rounds to the stored attribution.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/fault/attribution.h"
#include "server-core/fault/attribution_internal.h"
#include "server-core/fault/outcome.h"
#include "server-core/fault/rounds.h"
#include "server-core/fault/testing_attribution.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/notifytext/attribution.h"
#include "server-core/vocab/vocab.h"

namespace quorvin::servercore::fault {
namespace {

using base::time::Second;

// Adds an Env that names each case's data and a Compute that runs the same load-then-decide order
// the production code uses.
class AttributionTest : public testattr::AttributionDBTest {
 protected:
  // One case's agent, incident and monitor names, so that cases share one database.
  struct Env {
    // The back-pointer to the fixture that does the inserting; agent and inc are the case's agent
    // and incident names.
    AttributionTest* t;
    std::string agent, inc;
    // Prefixes monitor names with the agent so "gw" or "p1" can be reused in every case. For
    // example, agent "c4" and monitor "h1" give "c4-h1", which the expected JSON shows as
    // "M-c4-h1".
    std::string id(const std::string& m) const { return agent + "-" + m; }
    // Empty proxy means a direct path; the default age of 5 keeps the round fresh, while cases
    // pass 1000 to make it stale.
    void pass(const std::string& m, const std::string& kind, const std::string& target,
              const std::string& proxy = "", int64_t age = 5) const {
      t->Pass(agent, id(m), kind, target, proxy, age);
    }
    // A failing member of the case's incident.
    void fail(const std::string& m, const std::string& kind, const std::string& target,
              int64_t reason, const std::string& proxy = "") const {
      // The reason code is the failed round's code; the cases treat 1 as a timeout and other codes
      // as answers from the target or proxy.
      t->Fail(agent, inc, id(m), kind, target, reason, proxy);
    }
    // A failing monitor of the same agent in an incident of its own.
    void failElsewhere(const std::string& m, const std::string& kind, const std::string& target,
                       int64_t reason) const {
      // The signal still fires for the same agent, so computeAttribution sees it through the
      // agent's firing signals even though it is not a member of this incident.
      t->Fail(agent, inc + "-other", id(m), kind, target, reason);
    }
    void trace(const std::string& m, const std::string& subject, bool reached,
               const std::vector<std::string>& hops) const {
      // The report id is unique per monitor and subject. The trace is attached through signal
      // "sig-" plus the monitor id, the id the expected results show Fail giving that monitor's
      // signal.
      t->Trace(id(m) + "-" + subject, inc, "sig-" + id(m), subject, reached, hops);
    }
  };

  // Either loader's error is returned before computing, so a failing load never reaches the rules.
  Result<attribution> Compute(const std::string& incident) {
    auto members = loadMembers(ctx_, *db_, incident);
    if (!members) return members.error();
    auto traces = loadTraceFacts(ctx_, *db_, incident);
    if (!traces) return traces.error();
    return computeAttribution(ctx_, *db_, *members, *traces, Now());
  }

  // Keeps clue order, so each case also checks the order in which the rules emit clues.
  static std::vector<std::string> Kinds(const attribution& a) {
    std::vector<std::string> kinds;
    for (const auto& c : a.clues) kinds.push_back(c.Kind);
    return kinds;
  }
};

TEST_F(AttributionTest, Rules) {
  struct Case {
    std::string name;
    std::function<void(const Env&)> setup;
    std::string word;
    std::vector<std::string> clues;
    // Empty skips the JSON check; "[]" checks for no clues at all.
    std::string json;  // the stored evidence, checked when not empty
  };
  // Names come from the case's position (c1, c2, ...), and the JSON targets such as "M-c2-p1"
  // depend on it, so inserting or reordering cases changes the expected JSON.
  const std::vector<Case> cases = {
      {"gateway down alone",
       [](const Env& e) { e.fail("gw", "gateway", "192.168.1.1", 1); },
       "router", {"gateway_down"}, R"([{"kind":"gateway_down"}])"},
      {"gateway down with two public pings failing",
       [](const Env& e) {
         // The gateway fails in another incident, yet it still decides "router" for this one.
         e.failElsewhere("gw", "gateway", "192.168.1.1", 1);
         e.fail("p1", "icmp", "8.8.8.8", 1);
         e.fail("p2", "icmp", "1.1.1.1", 1);
         // Two distinct hosts fail, so the count is 2 and the targets are p1 and p2 only.
         e.fail("p3", "icmp", "8.8.8.8", 1);  // same host counts once
       },
       "router", {"gateway_down", "concurrent_public_failures"},
       R"([{"kind":"gateway_down"},{"kind":"concurrent_public_failures","count":2,)"
       R"("targets":["M-c2-p1","M-c2-p2"]}])"},
      {"gateway down and the public trace died in the LAN",
       [](const Env& e) {
         e.failElsewhere("gw", "gateway", "192.168.1.1", 1);
         e.fail("p1", "icmp", "8.8.8.8", 1);
         // Every answering hop is private, which yields trace_died_in_lan.
         e.trace("p1", "target", false, {"192.168.1.1", "10.0.0.1"});
       },
       "router", {"gateway_down", "concurrent_public_failures", "trace_died_in_lan"}, ""},
      {"one proxy failing in the proxy",
       [](const Env& e) {
         // Codes 82 and 81 count toward proxy_fail, and h3 with code 1 does not, giving count 2
         // with targets h1 and h2. The name and type come from the fixture's px1.
         e.fail("h1", "http", "https://a.example", 82, "px1");
         e.fail("h2", "tcp", "b.example:443", 81, "px1");
         e.fail("h3", "http", "https://c.example", 1, "px1");
         // A fresh direct pass adds direct_ok.
         e.pass("d1", "icmp", "8.8.8.8");
         e.trace("h1", "proxy", true, {"203.0.113.9"});
       },
       "proxy", {"proxy_fail", "direct_ok", "trace_proxy_reachable"},
       R"([{"kind":"proxy_fail","count":2,"targets":["M-c4-h1","M-c4-h2"],)"
       R"("name":"Office SOCKS","type":"socks5"},{"kind":"direct_ok"},)"
       R"({"kind":"trace_proxy_reachable"}])"},
      {"tunnel unreachable",
       [](const Env& e) {
         // A single member with code 83 is enough for proxy_fail; px2 is the fixture's WireGuard
         // tunnel.
         e.fail("h1", "http", "https://a.example", 83, "px2");
         e.trace("h1", "proxy", false, {"192.168.1.1"});
       },
       "proxy", {"proxy_fail", "trace_proxy_unreachable"},
       R"([{"kind":"proxy_fail","count":1,"targets":["M-c5-h1"],"name":"Tunnel",)"
       R"("type":"wireguard"},{"kind":"trace_proxy_unreachable"}])"},
      {"one proxy but timeouts only",
       [](const Env& e) {
         // With only code 1 failures through the proxy, nothing points at it, and no direct
         // reference exists either.
         e.fail("h1", "http", "https://a.example", 1, "px1");
         e.fail("h2", "http", "https://b.example", 1, "px1");
       },
       "", {"no_reference"}, R"([{"kind":"no_reference"}])"},
      {"two proxies",
       [](const Env& e) {
         // Refusals spread over two proxies blame neither.
         e.fail("h1", "http", "https://a.example", 81, "px1");
         e.fail("h2", "http", "https://b.example", 81, "px2");
       },
       "", {"no_reference"}, ""},
      {"four hosts refused",
       [](const Env& e) {
         e.fail("t1", "tcp", "a.example:22", 2);
         // Expects three reason clues over five refusals; t2 shares its host with t1, and t4 adds
         // via_proxy.
         e.fail("t2", "tcp", "a.example:23", 2);  // same host: no reason of its own
         e.fail("t3", "tcp", "b.example:22", 2);
         e.fail("t4", "tcp", "c.example:22", 2, "px1");
         e.fail("t5", "tcp", "d.example:22", 2);
       },
       "service", {"target_responded", "reason", "reason", "reason", "via_proxy"}, ""},
      {"NXDOMAIN answers before DNS",
       [](const Env& e) {
         // Code 41 is taken as an answer from the target, so the result is service with that
         // reason code rather than dns.
         e.fail("d1", "dns", "nas.example", 41);
         e.pass("p1", "icmp", "8.8.8.8");
       },
       "service", {"target_responded", "reason"},
       R"([{"kind":"target_responded"},{"kind":"reason","reason_code":41}])"},
      {"DNS timeout while a public IP answers",
       [](const Env& e) {
         e.fail("d1", "dns", "example.com", 1);
         e.pass("gw", "gateway", "192.168.1.1");
         e.pass("p1", "icmp", "8.8.8.8");
         // Only p1, a public IP literal, appears in ip_ok; p2 and p3 are excluded for the reasons
         // noted on them.
         e.pass("p2", "http", "https://example.org");  // a name vouches for no IP path
         e.pass("p3", "icmp", "10.0.0.5");              // nor does a private address
       },
       "dns", {"dns_fail", "ip_ok", "gateway_ok"},
       R"([{"kind":"dns_fail","count":1,"targets":["M-c10-d1"]},)"
       R"({"kind":"ip_ok","targets":["M-c10-p1"]},{"kind":"gateway_ok"}])"},
      {"DNS failing with only names passing",
       [](const Env& e) {
         // With no IP path vouched for, a DNS failure falls back to service.
         e.fail("d1", "dns", "example.com", 4);
         e.pass("h1", "http", "https://example.org");
       },
       "service", {"only_target_failing", "others_ok"},
       R"([{"kind":"only_target_failing","targets":["M-c11-d1"]},)"
       R"({"kind":"others_ok","count":1}])"},
      {"gateway healthy, one public failure, no trace",
       [](const Env& e) {
         e.pass("gw", "gateway", "192.168.1.1");
         // A single public failure with no trace is blamed on the target, not the ISP.
         e.fail("p1", "icmp", "8.8.8.8", 1);
       },
       "service", {"only_target_failing", "gateway_ok"}, ""},
      {"gateway healthy, one public failure dying in the LAN",
       [](const Env& e) {
         e.pass("gw", "gateway", "192.168.1.1");
         e.fail("p1", "icmp", "8.8.8.8", 1);
         e.trace("p1", "target", false, {"192.168.1.1", "", "100.64.0.1"});
       },
       "isp", {"gateway_ok", "concurrent_public_failures", "trace_died_in_lan"},
       R"([{"kind":"gateway_ok"},{"kind":"concurrent_public_failures","count":1,)"
       R"("targets":["M-c13-p1"]},{"kind":"trace_died_in_lan"}])"},
      {"gateway healthy, two public failures",
       [](const Env& e) {
         e.pass("gw", "gateway", "192.168.1.1");
         e.fail("p1", "icmp", "8.8.8.8", 1);
         // A bracketed public IPv6 failing in another incident makes the second concurrent public
         // failure.
         e.failElsewhere("p2", "icmp", "[2606:4700::1111]", 1);
       },
       "isp", {"gateway_ok", "concurrent_public_failures"}, ""},
      {"one server failing on two monitors",
       [](const Env& e) {
         e.pass("gw", "gateway", "192.168.1.1");
         e.fail("h1", "http", "https://shop.example/cart", 71);
         // The same host as h1 in another form and case, so the two count as one failing target.
         // The reason clue carries code 71 from h1.
         e.fail("t1", "tcp", "SHOP.example:443", 1);
         e.trace("h1", "target", true, {"192.168.1.1", "198.51.100.7"});
       },
       "service", {"only_target_failing", "gateway_ok", "reason", "trace_reached"}, ""},
      {"trace lost after a public hop, via proxy",
       [](const Env& e) {
         e.pass("d1", "icmp", "8.8.8.8");
         // A proxied pass vouches for no direct path, so others_ok counts only d1.
         e.pass("d2", "icmp", "192.168.1.20", "px1");  // proxied: no direct reference
         e.fail("h1", "http", "https://shop.example", 1, "px1");
         e.trace("h1", "target", false, {"192.168.1.1", "203.0.113.1", "198.51.100.1", ""});
       },
       "service", {"only_target_failing", "others_ok", "via_proxy", "trace_public_then_lost"},
       R"([{"kind":"only_target_failing","targets":["M-c16-h1"]},{"kind":"others_ok",)"
       R"("count":1},{"kind":"via_proxy"},{"kind":"trace_public_then_lost",)"
       R"("name":"198.51.100.1"}])"},
      {"nothing to compare with",
       [](const Env& e) {
         e.fail("p1", "icmp", "8.8.8.8", 1);
         e.fail("p2", "icmp", "1.1.1.1", 1);
         // An age of 1000 is past freshness, so the only pass gives no reference.
         e.pass("p3", "icmp", "9.9.9.9", "", 1000);  // stale: vouches for nothing
       },
       "", {"no_reference"}, R"([{"kind":"no_reference"}])"},
      {"gateway too old to tell",
       [](const Env& e) {
         // A stale gateway pass is neither up nor down for the rules.
         e.pass("gw", "gateway", "192.168.1.1", "", 1000);
         e.fail("p1", "icmp", "8.8.8.8", 1);
       },
       "", {"gateway_unconfirmed"}, R"([{"kind":"gateway_unconfirmed"}])"},
      {"direct monitors pass but several hosts fail",
       [](const Env& e) {
         // The direct pass rules out a local cause, but nothing singles out one target, so the
         // word is empty and no clues are given.
         e.pass("d1", "icmp", "9.9.9.9");
         e.fail("h1", "http", "https://a.example", 1);
         e.fail("h2", "http", "https://b.example", 1);
       },
       "", {}, "[]"},
      {"an agent-offline member",
       [](const Env& e) {
         e.fail("gw", "gateway", "192.168.1.1", 1);
         // A member from another detector, here agent connectivity, leaves the word empty with no
         // clues.
         e.t->Signal({.id = e.id("off"), .agent = e.agent, .monitor = "", .incident = e.inc,
                      .detector = "agent_connectivity"});
       },
       "", {}, "[]"},
      {"a host-resource member",
       [](const Env& e) {
         e.fail("gw", "gateway", "192.168.1.1", 1);
         // A host-resource member also stops attribution, even though it points at the gateway
         // monitor.
         e.t->Signal({.id = e.id("disk"), .agent = e.agent, .monitor = e.id("gw"),
                      .incident = e.inc, .kind = "host", .detector = "host_disk|C:"});
       },
       "", {}, "[]"},
      {"members of two agents",
       [](const Env& e) {
         e.fail("gw", "gateway", "192.168.1.1", 1);
         // Members from two agents in one incident also leave the word empty with no clues.
         e.t->Agent(e.agent + "b");
         e.t->Fail(e.agent + "b", e.inc, e.id("gwb"), "gateway", "192.168.1.1", 1);
       },
       "", {}, "[]"},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // A fresh agent and incident per case keeps earlier cases' rounds from acting as references.
    Env env{this, "c" + std::to_string(n), "inc-c" + std::to_string(n)};
    Agent(env.agent);
    c.setup(env);
    // Stops when a setup insert asserted, since the computed result would mean nothing.
    if (HasFatalFailure()) return;
    auto a = Compute(env.inc);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->word, c.word);
    EXPECT_EQ(Kinds(*a), c.clues);
    if (!c.json.empty()) {
      EXPECT_EQ(marshalClues(a->clues), c.json);
    }
  }
}

// Renders every vocabulary kind with all fields set, so each kind's text has whatever it uses.
TEST_F(AttributionTest, EveryClueKindReadsInBothLanguages) {
  for (const std::string& kind : vocab::ClueKinds()) {
    SCOPED_TRACE(kind);
    notifytext::AttributionClue c{.Kind = kind, .Count = 2, .Targets = {"NAS"},
                                  .Name = "203.0.113.1", .Type = "socks5", .ReasonCode = 71};
    for (const char* lang : {"en", "zh"}) {
      auto lines = notifytext::RenderAttributionClues({c}, lang);
      ASSERT_EQ(lines.size(), 1u) << lang;
      EXPECT_FALSE(lines[0].empty()) << lang;
    }
  }
  // Pins the vocabulary size, so adding a clue kind requires updating this count and both
  // languages' texts.
  EXPECT_EQ(vocab::ClueKinds().size(), 19u);
}

TEST_F(AttributionTest, RecomputeWritesOnlyWhatChanged) {
  Agent("a1");
  Fail("a1", "inc1", "gw", "gateway", "192.168.1.1", 1);
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  // The first run stores the result and reports the incident's site.
  auto first = RecomputeAttributionTx(ctx_, *tx, "inc1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(first->SiteID, testattr::kDefaultSite);
  // In the same transaction the second run sees the stored result and reports no change.
  auto second = RecomputeAttributionTx(ctx_, *tx, "inc1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Changed);
  EXPECT_EQ(second->SiteID, testattr::kDefaultSite);
  // Commit and Rollback return an error that is empty on success.
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(QueryText("SELECT attribution || ' ' || attribution_evidence FROM incidents WHERE id = 'inc1'"),
            R"(router [{"kind":"gateway_down"}])");

  // Once resolved, the incident keeps what it had while it fired.
  Exec("UPDATE fault_signals SET state = 'resolved' WHERE incident_id = 'inc1'");
  // With no firing members left, the recompute leaves the stored result alone and reports no site.
  Exec("UPDATE detector_state SET active_signal_id = NULL, fail_rounds = 0");
  tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  auto resolved = RecomputeAttributionTx(ctx_, *tx, "inc1");
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->Changed);
  EXPECT_EQ(resolved->SiteID, "");
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(QueryText("SELECT attribution FROM incidents WHERE id = 'inc1'"), "router");

  // A member whose incident row is missing is an error.
  Exec("PRAGMA foreign_keys = OFF");
  Signal({.id = "orphan", .agent = "a1", .monitor = "gw", .incident = "inc-gone", .kind = "icmp",
          .addr = "8.8.8.8"});
  Exec("DELETE FROM incidents WHERE id = 'inc-gone'");
  tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  EXPECT_FALSE(RecomputeAttributionTx(ctx_, *tx, "inc-gone"));
  // The failed run leaves the transaction usable for an error-free rollback.
  EXPECT_FALSE(tx->Rollback());
}

TEST_F(AttributionTest, AgentRecomputeListsChangedIncidentsAndTheirTargets) {
  Agent("a1");
  Fail("a1", "inc1", "gw", "gateway", "192.168.1.1", 1);
  Fail("a1", "inc2", "p1", "icmp", "8.8.8.8", 1);
  Fail("a1", "inc2", "p2", "icmp", "1.1.1.1", 1);
  // A non-availability detector on p1; the expected targets still list p1 and p2 once each.
  Signal({.id = "deg", .agent = "a1", .monitor = "p1", .incident = "inc2", .kind = "icmp",
          .addr = "8.8.8.8", .detector = "latency_degradation"});

  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  // Brings inc1 up to date first, so the agent recompute reports only inc2.
  auto inc1 = RecomputeAttributionTx(ctx_, *tx, "inc1");  // up to date before the agent's turn
  ASSERT_TRUE(inc1 && inc1->Changed);
  // inc2 turns "router" because a1's gateway failure in inc1 is one of the agent's firing signals.
  auto changes = recomputeAgentAttributions(ctx_, *tx, "a1", Now());
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(changes->IncidentIDs, (std::vector<std::string>{"inc2"}));
  EXPECT_EQ(changes->TargetIDs, (std::vector<std::string>{"p1", "p2"}));
  // Nothing has changed since the last run, so both lists are empty.
  auto again = recomputeAgentAttributions(ctx_, *tx, "a1", Now());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IncidentIDs.empty());
  EXPECT_TRUE(again->TargetIDs.empty());
  EXPECT_FALSE(tx->Rollback());
}

TEST_F(AttributionTest, OpenRecomputePublishesChangesOnce) {
  eventbus::Bus bus;
  std::vector<std::string> events;
  bus.Subscribe(eventbus::kTopicIncidentUpdated, [&](const eventbus::Message& m) {
    auto ev = std::any_cast<eventbus::IncidentEvent>(m.Payload);
    events.push_back("updated " + ev.IncidentID + " " + ev.SiteID);
  });
  bus.Subscribe(eventbus::kTopicTargetStatusChanged, [&](const eventbus::Message& m) {
    auto ev = std::any_cast<eventbus::TargetStatusChanged>(m.Payload);
    std::string line = "status " + ev.SiteID;
    for (const auto& id : ev.TargetIDs) line += " " + id;
    events.push_back(line);
  });
  testdeps::Roles roles;
  // The service built with the bus publishes incident and target-status events.
  Service svc(roles.Make(*db_, nullptr, nullptr, {}, &bus));

  Agent("a1");
  Fail("a1", "inc1", "gw", "gateway", "192.168.1.1", 1);
  Fail("a1", "inc2", "p1", "icmp", "8.8.8.8", 1);
  Agent("a2");
  Fail("a2", "inc3", "x1", "icmp", "9.9.9.9", 1);  // no reference: "" with no_reference
  // inc3 already holds what it would compute, so recomputing it publishes nothing.
  Exec("UPDATE incidents SET attribution = '', "
       "attribution_evidence = '[{\"kind\":\"no_reference\"}]' WHERE id = 'inc3'");

  svc.RecomputeOpenAttributions(ctx_);
  std::string site = testattr::kDefaultSite;
  // Each changed incident yields one update followed by one status event for its targets, inc1
  // before inc2.
  EXPECT_EQ(events, (std::vector<std::string>{"updated inc1 " + site, "status " + site + " gw",
                                              "updated inc2 " + site, "status " + site + " p1"}));
  EXPECT_EQ(QueryText("SELECT attribution FROM incidents WHERE id = 'inc2'"), "router");

  events.clear();
  // A second pass over unchanged incidents publishes nothing.
  svc.RecomputeOpenAttributions(ctx_);
  EXPECT_TRUE(events.empty());
}

// Rounds through the detector, as ingest hands them over: the attribution follows.
class AttributionEndToEndTest : public AttributionTest {
 protected:
  void SetUp() override {
    AttributionTest::SetUp();
    if (HasFatalFailure()) return;
    // The service is built after the base SetUp, since it needs the database.
    svc_ = std::make_unique<Service>(roles_.Make(*db_));
  }

  // 'F' builds a failing round with reason 1 and value 0; any other character builds a passing
  // round with value 1.
  Round R(const std::string& target, const std::string& kind, const std::string& addr, char c,
          int64_t ago) {
    Round r;
    r.TargetID = target;
    r.Kind = kind;
    r.GroupID = "g1";
    r.TS = now_ - ago;
    r.Class = c == 'F' ? ClassFail : ClassOK;
    r.MetricKind = "probe.round.ok";
    r.Value = c == 'F' ? 0 : 1;
    r.ReasonCode = c == 'F' ? 1 : 0;
    r.ConfigSerial = 1;
    // Gateway rounds are LAN-layer, and every other kind is internet-layer.
    r.Layer = kind == "gateway" ? "lan" : "internet";
    r.Det = DefaultDetection();
    r.Det.Revision = 1;
    r.Meta.Edit().ID = target;
    r.Meta.Edit().Kind = kind;
    r.Meta.Edit().Name = "M-" + target;
    r.Meta.Edit().Addr = addr;
    r.Meta.Edit().ConfigSerial = 1;
    // A 300-second round gap keeps rounds 10 to 30 seconds old within bounds.
    r.Meta.Edit().MaxRoundGap = Second * 300;
    return r;
  }

  // Three rounds of every monitor of the agent, 'F' or 'S' per monitor; returns the outcome.
  Result<Outcome> Rounds(const std::string& agent, const std::string& pattern) {
    const std::vector<std::pair<std::string, std::string>> monitors = {
        {"gateway", "192.168.1.1"}, {"icmp", "8.8.8.8"}, {"icmp", "1.1.1.1"},
        {"http", "https://shop.example"}};
    std::vector<Round> rounds;
    for (size_t i = 0; i < monitors.size(); ++i) {
      for (int64_t ago : {30, 20, 10})
        rounds.push_back(R(agent + "-m" + std::to_string(i), monitors[i].first,
                           monitors[i].second, pattern[i], ago));
    }
    auto tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    // Rounds are evaluated in one transaction that is committed only on success, so the queries
    // afterwards see the stored attribution.
    auto out = svc_->EvaluateAgentTx(ctx_, *tx, agent, testattr::kDefaultSite, rounds);
    if (!out) return out;
    if (Error e = tx->Commit()) return e;
    return out;
  }

  // Finds the incident through the monitor's signal; "no incident" means the query returned
  // nothing.
  std::string AttributionOf(const std::string& target) {
    return QueryText("SELECT i.attribution || ' ' || i.attribution_evidence FROM incidents i "
                     "JOIN fault_signals s ON s.incident_id = i.id WHERE s.target_id = ?",
                     {target})
        .value_or("no incident");
  }

  testdeps::Roles roles_;
  std::unique_ptr<Service> svc_;
};

TEST_F(AttributionEndToEndTest, RouterISPAndService) {
  struct Case {
    std::string agent, pattern;  // gateway, 8.8.8.8, 1.1.1.1, shop.example
    std::vector<std::pair<std::string, std::string>> want;  // monitor, attribution
  };
  // The three patterns blame the gateway, both public pings with a healthy gateway, and the single
  // HTTP monitor.
  const std::vector<Case> cases = {
      {"router", "FFFS",
       {{"m0", R"(router [{"kind":"gateway_down"},{"kind":"concurrent_public_failures",)"
               R"("count":2,"targets":["M-router-m1","M-router-m2"]}])"},
        {"m1", R"(router [{"kind":"gateway_down"},{"kind":"concurrent_public_failures",)"
               R"("count":2,"targets":["M-router-m1","M-router-m2"]}])"}}},
      {"isp", "SFFS",
       {{"m1", R"(isp [{"kind":"gateway_ok"},{"kind":"concurrent_public_failures",)"
               R"("count":2,"targets":["M-isp-m1","M-isp-m2"]}])"},
        {"m2", R"(isp [{"kind":"gateway_ok"},{"kind":"concurrent_public_failures",)"
               R"("count":2,"targets":["M-isp-m1","M-isp-m2"]}])"}}},
      {"service", "SSSF",
       {{"m3", R"(service [{"kind":"only_target_failing","targets":["M-service-m3"]},)"
               R"({"kind":"gateway_ok"}])"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    Agent(c.agent);
    for (int i = 0; i < 4; ++i) {
      std::string id = c.agent + "-m" + std::to_string(i);
      const char* kinds[] = {"gateway", "icmp", "icmp", "http"};
      const char* addrs[] = {"192.168.1.1", "8.8.8.8", "1.1.1.1", "https://shop.example"};
      Monitor(c.agent, id, kinds[i], addrs[i]);
    }
    auto out = Rounds(c.agent, c.pattern);
    ASSERT_TRUE(out) << out.error().text();
    for (const auto& [m, want] : c.want) EXPECT_EQ(AttributionOf(c.agent + "-" + m), want) << m;

    // The same facts again: nothing to rewrite, so no incident update from attribution.
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto changes = recomputeAgentAttributions(ctx_, *tx, c.agent, Now());
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->IncidentIDs.empty());
    EXPECT_FALSE(tx->Rollback());
  }
}

}  // namespace
}  // namespace quorvin::servercore::fault
