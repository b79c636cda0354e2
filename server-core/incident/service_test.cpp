/*
 * Tests the incident read model against a temporary database. SetUp creates two sites, two storms
 * and four incidents with their signals. Each test then adds deliveries, snapshots, trace
 * references or timeline rows before reading through Service. Add, Signal and Delivery insert rows
 * at offsets from kT. Ids runs List and Count together, so every filter case also checks that the
 * two agree.
 */
#include "server-core/incident/service_internal.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::incident {
namespace {

using base::time::Second;

// Every stored time is kT plus an offset in seconds, so expected order and window results follow
// from the offsets alone.
const Time kT = Time::Unix(1'780'000'000);

class IncidentTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A fatal failure in DBTest::SetUp leaves no usable database, so the service and rows are not
    // built.
    if (HasFatalFailure()) return;
    svc_ = std::make_unique<Service>(db_.get());
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home'), ('s2', 'Away')");
    // st1 is open and receives i1 and i2. st0 is resolved and has no incidents, which gives
    // GetStorm's zero counts.
    Exec("INSERT INTO alert_storms (id, site_id, agent_id, agent_name, state, severity, "
         "suspected_layer, opened_at) VALUES ('st1', 's1', 'a1', 'Desk', 'open', 'error', 'wan', ?)",
         {kT.Add(Second * 5)});
    Exec("INSERT INTO alert_storms (id, site_id, agent_id, state, opened_at, resolved_at) VALUES "
         "('st0', 's1', 'a2', 'resolved', ?, ?)",
         {kT, kT.Add(Second * 50)});
    // i1: open, in storm st1, icmp availability of agent a1 on target t1.
    Add("i1", "s1", "open", "error", "g1", "Router down", "wan", 0, "st1");
    // i1 has one firing and one resolved signal, which gives MemberCount 2 and ActiveMemberCount
    // 1.
    Signal("i1", "sg1", "a1", "t1", "icmp", "availability", "firing", "Router", "10.0.0.1");
    Signal("i1", "sg2", "a1", "t2", "icmp", "latency_degradation", "resolved", "Modem", "10.0.0.2");
    // i2: open, in storm st1, dns of agent a2.
    Add("i2", "s1", "open", "warn", "g2", "DNS slow", "dns", 60, "st1");
    Signal("i2", "sg3", "a2", "t3", "dns", "availability", "firing", "Resolver", "1.1.1.1");
    // i3: resolved, no storm.
    Add("i3", "s1", "resolved", "warn", "g1", "Web 50%_off", "dns", 120, "");
    Signal("i3", "sg4", "a1", "t4", "http", "availability", "resolved", "Shop", "shop.example");
    // Another site's incident.
    Add("x1", "s2", "open", "critical", "g9", "Elsewhere", "lan", 30, "");
  }

  // The incident opens at kT+offset. A resolved one closes 30 seconds later with the reason
  // "recovered". An empty storm is stored as NULL, so storm deliveries never match it.
  void Add(const std::string& id, const std::string& site, const std::string& state,
           const std::string& severity, const std::string& group, const std::string& title,
           const std::string& layer, int64_t offset, const std::string& storm) {
    store::Arg storm_arg = storm.empty() ? store::Arg(nullptr) : store::Arg(storm);
    std::optional<Time> resolved;
    if (state == "resolved") resolved = kT.Add(Second * (offset + 30));
    Exec("INSERT INTO incidents (id, site_id, group_id, group_name, open_key, title, "
         "suspected_layer, state, severity, summary, opened_at, resolved_at, storm_id, "
         "resolve_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {id, site, group, "Group " + group, "sig:" + id, title, layer, state, severity,
          "summary of " + id, kT.Add(Second * offset), resolved, storm_arg,
          state == "resolved" ? "recovered" : ""});
  }
  // Every signal belongs to site s1 and gets agent name "Agent " + agent, which is what the query
  // "agent a1" matches.
  void Signal(const std::string& incident, const std::string& id, const std::string& agent,
              const std::string& target, const std::string& kind, const std::string& detector,
              const std::string& state, const std::string& name, const std::string& addr) {
    Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, probe_kind, "
         "agent_name, target_name, target_addr, state, observed_at, confirmed_at, incident_id) "
         "VALUES (?, 's1', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {id, agent, target, detector, kind, "Agent " + agent, name, addr, state, kT, kT,
          incident});
  }
  // col chooses whether the delivery belongs to an incident or a storm, and the event kind follows
  // that choice.
  void Delivery(const std::string& id, const std::string& col, const std::string& subject,
                const std::string& status) {
    Exec("INSERT INTO notification_deliveries (id, " + col +
             ", site_id, event_kind, channel_id, status, due_at, created_at) "
             "VALUES (?, ?, 's1', ?, ?, ?, ?, ?)",
         {id, subject, col == "storm_id" ? "storm.opened" : "incident.opened", "c_" + id, status,
          kT, kT});
  }
  // Count is compared only when one page can hold every match (offset 0, limit at least 50); with
  // smaller pages the lengths differ by design.
  std::vector<std::string> Ids(const Filter& f, int64_t limit = 50, int64_t offset = 0) {
    auto list = svc_->List(ctx_, "s1", limit, offset, f);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> ids;
    if (list) {
      for (const Incident& in : *list) ids.push_back(in.ID);
    }
    auto count = svc_->Count(ctx_, "s1", f);
    EXPECT_TRUE(count);
    if (count && offset == 0 && limit >= 50) {
      EXPECT_EQ(*count, static_cast<int64_t>(ids.size()));
    }
    return ids;
  }

  std::unique_ptr<Service> svc_;
};

using Strings = std::vector<std::string>;

TEST_F(IncidentTest, Filters) {
  struct Case {
    const char* name;
    Filter f;
    Strings want;
  };
  // Expected ids are newest first: i3 opened at +120, i2 at +60, i1 at +0. x1 belongs to s2 and
  // never appears.
  const Case cases[] = {
      {"no filter: newest first, own site only", {}, {"i3", "i2", "i1"}},
      {"open", {.State = "open"}, {"i2", "i1"}},
      {"resolved", {.State = "resolved"}, {"i3"}},
      {"another state word filters nothing", {.State = "closed"}, {"i3", "i2", "i1"}},
      {"severity", {.Severity = "warn"}, {"i3", "i2"}},
      {"group", {.GroupID = "g1"}, {"i3", "i1"}},
      {"storm", {.StormID = "st1"}, {"i2", "i1"}},
      {"agent", {.AgentID = "a2"}, {"i2"}},
      {"target of a resolved signal", {.TargetID = "t2"}, {"i1"}},
      {"probe kind", {.ProbeKind = "dns"}, {"i2"}},
      {"detector key", {.ProbeKind = "availability"}, {"i3", "i2", "i1"}},
      {"degradation detector", {.ProbeKind = "latency_degradation"}, {"i1"}},
      {"blank query", {.Query = "   "}, {"i3", "i2", "i1"}},
      {"percent matches all", {.Query = "%"}, {"i3", "i2", "i1"}},
      {"title, any case", {.Query = " router "}, {"i1"}},
      {"summary", {.Query = "of i2"}, {"i2"}},
      {"target address", {.Query = "1.1.1"}, {"i2"}},
      {"agent name", {.Query = "agent a1"}, {"i3", "i1"}},
      {"underscore is a wildcard", {.Query = "50%_o"}, {"i3"}},
      {"since is inclusive", {.Since = kT.Add(Second * 60)}, {"i3", "i2"}},
      {"until is exclusive", {.Until = kT.Add(Second * 60)}, {"i1"}},
      {"conditions combine", {.State = "open", .Severity = "warn", .Query = "DNS"}, {"i2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(c.f), c.want) << c.name;
}

// Pages of two over three rows: offset 0 gives i3 and i2, offset 2 gives i1, and offset 10 gives
// an empty list that still marshals as [] rather than null.
TEST_F(IncidentTest, PagesAndCount) {
  EXPECT_EQ(Ids({}, 2, 0), (Strings{"i3", "i2"}));
  EXPECT_EQ(Ids({}, 2, 2), Strings{"i1"});
  auto past = svc_->List(ctx_, "s1", 2, 10, {});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  auto json = base::json::Marshal(*past);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "[]");
  EXPECT_EQ(*svc_->Count(ctx_, "s1", {}), 3);
  EXPECT_EQ(*svc_->CountOpen(ctx_, "s1"), 2);
  EXPECT_EQ(*svc_->CountOpen(ctx_, "s2"), 1);
}

TEST_F(IncidentTest, RecordCounts) {
  // The storm's message was sent, the incident's own opening is still pending.
  Delivery("d1", "storm_id", "st1", "sent");
  Delivery("d2", "incident_id", "i1", "pending");
  // A canceled delivery counts neither as sent nor as pending.
  Delivery("d3", "incident_id", "i1", "canceled");
  Delivery("d4", "incident_id", "i3", "sent");
  Exec("INSERT INTO incident_snapshots (id, incident_id, status, deadline_at, created_at) "
       "VALUES ('snap1', 'i1', 'complete', ?, ?)",
       {kT, kT});
  for (const char* r : {"tr1", "tr2"})
    Exec("INSERT INTO trace_reports (id, site_id, agent_id, dest_key, dest_host, mode, status, "
         "max_hops, attempts, received_at) VALUES (?, 's1', 'a1', 'ip:1.1.1.1', '1.1.1.1', "
         "'icmp', 'done', 30, 3, ?)",
         {r, kT});
  // Three refs name only two distinct reports, so TraceCount is 2; a ref's active flag does not
  // change it.
  Exec("INSERT INTO trace_report_refs (report_id, incident_id, signal_id, active, created_at) "
       "VALUES ('tr1', 'i1', 'sg1', 1, ?), ('tr1', 'i1', 'sg2', 0, ?), ('tr2', 'i1', 'sg1', 0, ?)",
       {kT, kT, kT});
  Exec("UPDATE incidents SET attribution = 'router', attribution_evidence = "
       "'[{\"kind\":\"gateway_down\"}]', evidence_expired = 1 WHERE id = 'i1'");
  // "[]" counts as no evidence, so i3's JSON omits the field.
  Exec("UPDATE incidents SET attribution_evidence = '[]' WHERE id = 'i3'");

  auto i1 = svc_->Get(ctx_, "i1");
  ASSERT_TRUE(i1) << i1.error().text();
  EXPECT_EQ(i1->SnapshotStatus, "complete");
  EXPECT_EQ(i1->TraceCount, 2);
  EXPECT_EQ(i1->MemberCount, 2);
  EXPECT_EQ(i1->ActiveMemberCount, 1);
  // The one sent delivery is the storm's d1, reached through i1's storm_id; the one pending is
  // i1's own d2.
  EXPECT_EQ(i1->NotifiedCount, 1);
  EXPECT_EQ(i1->PendingNotifyCount, 1);
  EXPECT_TRUE(i1->EvidenceExpired);
  EXPECT_EQ(i1->StormID, "st1");
  auto json = base::json::Marshal(*i1);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"attribution_evidence\":[{\"kind\":\"gateway_down\"}],\"storm_id\":\"st1\""),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find("\"resolved_at\":null"), std::string::npos) << *json;
  // Open i1 has an empty resolve_reason, which is omitted, while its absent resolved_at is written
  // as null.
  EXPECT_EQ(json->find("resolve_reason"), std::string::npos) << *json;

  auto i3 = svc_->Get(ctx_, "i3");
  ASSERT_TRUE(i3);
  EXPECT_EQ(i3->NotifiedCount, 1);  // only its own: it is in no storm
  EXPECT_EQ(i3->SnapshotStatus, "");
  json = base::json::Marshal(*i3);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("attribution_evidence"), std::string::npos) << *json;
  EXPECT_EQ(json->find("storm_id"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"resolve_reason\":\"recovered\""), std::string::npos) << *json;

  auto missing = svc_->Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::errors::Is(missing.error(), store::ErrNoRows()));
}

TEST_F(IncidentTest, Storms) {
  Delivery("d1", "storm_id", "st1", "sent");
  Delivery("d2", "storm_id", "st1", "pending");
  // d3 belongs to i1 only, so the storm's NotifiedCount stays 1.
  Delivery("d3", "incident_id", "i1", "sent");  // not the storm's own
  // Resolving i2 leaves FaultCount at 2 but drops OpenFaultCount to 1; GroupCount counts g1 and
  // g2.
  Exec("UPDATE incidents SET state = 'resolved' WHERE id = 'i2'");
  auto open = svc_->OpenStorms(ctx_, "s1");
  ASSERT_TRUE(open) << open.error().text();
  ASSERT_EQ(open->size(), 1u);
  const Storm& st = (*open)[0];
  EXPECT_EQ(st.ID, "st1");
  EXPECT_EQ(st.AgentName, "Desk");
  EXPECT_EQ(st.FaultCount, 2);
  EXPECT_EQ(st.OpenFaultCount, 1);
  EXPECT_EQ(st.GroupCount, 2);
  EXPECT_EQ(st.NotifiedCount, 1);
  EXPECT_EQ(st.PendingNotifyCount, 1);
  EXPECT_FALSE(st.ResolvedAt);

  auto resolved = svc_->GetStorm(ctx_, "st0");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->ResolvedAt, kT.Add(Second * 50));
  EXPECT_EQ(resolved->FaultCount, 0);
  // A missing storm id yields ErrNoRows, as Get does for incidents.
  EXPECT_TRUE(base::errors::Is(svc_->GetStorm(ctx_, "nope").error(), store::ErrNoRows()));
  auto none = svc_->OpenStorms(ctx_, "s2");
  ASSERT_TRUE(none);
  EXPECT_EQ(*base::json::Marshal(*none), "[]");
}

TEST_F(IncidentTest, TimelineOldestFirst) {
  // Rows are inserted newest first; the result must still come back ordered by ts.
  Exec("INSERT INTO incident_timeline (id, incident_id, ts, kind, message, ref) VALUES "
       "('tl2', 'i1', ?, 'storm.joined', NULL, 'st1'), ('tl1', 'i1', ?, 'incident.opened', '', NULL)",
       {kT.Add(Second * 5), kT});
  auto tl = svc_->Timeline(ctx_, "i1");
  ASSERT_TRUE(tl);
  ASSERT_EQ(tl->size(), 2u);
  EXPECT_EQ((*tl)[0].Kind, "incident.opened");
  // The NULL message reads as "" and is still written, while the NULL ref becomes empty and is
  // omitted.
  EXPECT_EQ(*base::json::Marshal((*tl)[0]),
            "{\"ts\":\"2026-05-28T20:26:40Z\",\"kind\":\"incident.opened\",\"message\":\"\"}");
  EXPECT_EQ((*tl)[1].Ref, "st1");
}

TEST_F(IncidentTest, OverviewStats) {
  // i1 wan (open), i2 dns (open), i3 dns (resolved at +150) and two more on lan.
  Add("i4", "s1", "open", "warn", "g1", "a", "lan", 200, "");
  Add("i5", "s1", "resolved", "warn", "g1", "b", "lan", 300, "");
  // With since at +100: open are i1, i2 and i4; opened since are i3 (+120), i4 (+200) and i5
  // (+300); resolved since are i3 (+150) and i5 (+330). Open or recent layers are wan 1, dns 2 and
  // lan 2, and the tie goes to dns.
  auto [st, err] = svc_->OverviewStats(ctx_, "s1", kT.Add(Second * 100));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(st.Open, 3);
  EXPECT_EQ(st.Opened24h, 3);    // i3, i4, i5
  EXPECT_EQ(st.Resolved24h, 2);  // i3 at +150, i5 at +330
  EXPECT_EQ(st.TopLayer, "dns");  // dns 2 (i2, i3), lan 2 (i4, i5): the first as text
  // x1 opened long before since, but it is open, so it still counts and gives the layer lan.
  auto [empty, err2] = svc_->OverviewStats(ctx_, "s2", kT.Add(Second * 1000));
  ASSERT_FALSE(err2);
  EXPECT_EQ(empty.Open, 1);
  EXPECT_EQ(empty.TopLayer, "lan");
  // An unknown site has no rows: COALESCE yields zero counts, and the empty layer query is not an
  // error.
  auto [none, err3] = svc_->OverviewStats(ctx_, "nowhere", kT);
  ASSERT_FALSE(err3);
  EXPECT_EQ(none, Stats{});
}

}  // namespace
}  // namespace quorvin::servercore::incident
