/*
 * Checks that every bridged topic becomes the expected console event, only for its own site and in
 * publish and subscription order. Also checks that incident-operation handlers run between the
 * bridges and later subscribers. The second test further checks that fault.resolved deactivates
 * only the named signal's trace-report references in a temporary database.
 */
#include "server/bridges.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/store/testing/tempdb.h"

namespace quorvin::server {
namespace {

namespace bus = servercore::eventbus;
namespace sse = servercore::sse;
using Events = std::vector<std::pair<std::string, std::string>>;

// Collects the events already queued on r without waiting, as (name, data) pairs.
Events drain(sse::Receiver& r) {
  Events out;
  while (std::optional<sse::Event> ev = r.TryReceive()) out.emplace_back(ev->Name, std::string(ev->data()));
  return out;
}

TEST(Bridges, TopicsBecomeConsoleEventsInOrderAndPerSite) {
  bus::Bus b;
  sse::Broker broker;
  subscribeBridges(b, broker);
  sse::Subscription mine = broker.Subscribe("site_default");
  sse::Subscription other = broker.Subscribe("site_other");

  // Each publish maps to the entries of want in turn: the issue gives two, the target change one,
  // liveness two and the incident topics three. Connectivity, both fault topics and config give
  // one agent event each.
  b.Publish(bus::kTopicIssueChanged, bus::IssueChanged{"site_default"});
  b.Publish(bus::kTopicTargetStatusChanged, bus::TargetStatusChanged{"site_default", {"mon_1", "mon_2"}});
  b.Publish(bus::kTopicAgentLivenessChanged, bus::AgentLivenessChanged{"site_default", "agent_1", "offline"});
  for (const char* t : {bus::kTopicIncidentOpened, bus::kTopicIncidentUpdated, bus::kTopicIncidentResolved})
    b.Publish(t, bus::IncidentEvent{"inc_1", "site_default", "grp", "warn", false});
  b.Publish(bus::kTopicAgentConnectivityChanged, bus::AgentConnectivityChanged{"site_default"});
  b.Publish(bus::kTopicFaultConfirmed, bus::SignalEvent{"sig_1", "inc_1", "site_default"});
  b.Publish(bus::kTopicFaultResolved, bus::SignalEvent{"sig_1", "inc_1", "site_default"});
  b.Publish(bus::kTopicConfigChanged, bus::ConfigChanged{"site_default"});
  // A payload of another type is ignored.
  b.Publish(bus::kTopicConfigChanged, std::string("site_default"));

  const std::string agent = R"({"site_id":"site_default"})";
  const std::string incident = R"({"incident_id":"inc_1","site_id":"site_default"})";
  // Twelve events in all. The first agent event comes from the issue topic, and the last four come
  // from connectivity, fault confirmed, fault resolved and config.
  Events want = {
      {"issues", ""},
      {"agent.status.changed", agent},
      {"target.status.changed", R"({"site_id":"site_default","target_ids":["mon_1","mon_2"]})"},
      {"target.status.changed", R"({"site_id":"site_default","target_ids":[]})"},
      {"agent.status.changed", agent},
      {"incident.changed", incident},
      {"incident.changed", incident},
      {"incident.changed", incident},
      {"agent.status.changed", agent},
      {"agent.status.changed", agent},
      {"agent.status.changed", agent},
      {"agent.status.changed", agent},
  };
  EXPECT_EQ(drain(mine.Events), want);
  // Every payload names site_default, so the other site's queue stays empty.
  EXPECT_TRUE(drain(other.Events).empty());
}

TEST(WireIncidentOps, HandlersRunInOrderAfterTheBridges) {
  servercore::store::testing::TempDB db;
  ASSERT_TRUE(db);
  bus::Bus b;
  sse::Broker broker;
  std::vector<std::string> order;
  subscribeBridges(b, broker);
  sse::Subscription s = broker.Subscribe("site_default");
  // This probe is subscribed between the bridges and the incident handlers. It finds
  // incident.changed already queued only if the bridge ran before it.
  b.Subscribe(bus::kTopicIncidentOpened, [&](const bus::Message&) {
    order.push_back(drain(s.Events).empty() ? "bridge missing" : "bridge");
  });
  // ctx is never cancelled here, so the handler's entry carries no " cancelled" suffix.
  auto [ctx, cancel] = base::context::WithCancel(base::Context());
  wireIncidentOps(b, *db, ctx,
                  {[&](const base::Context& c, const bus::IncidentEvent& ev) {
                     order.push_back("opened " + ev.IncidentID + (c.Done() ? " cancelled" : ""));
                     return base::Error();
                   },
                   nullptr});
  b.Subscribe(bus::kTopicIncidentOpened, [&](const bus::Message&) { order.push_back("desktop"); });
  b.Publish(bus::kTopicIncidentOpened, bus::IncidentEvent{"inc_9", "site_default"});
  EXPECT_EQ(order, (std::vector<std::string>{"bridge", "opened inc_9", "desktop"}));

  // fault.resolved deactivates the signal's active references only.
  // The references alone, without their report and incident rows.
  ASSERT_TRUE(servercore::store::testing::ExecOk(*db, base::Context(), "PRAGMA foreign_keys=OFF"));
  ASSERT_TRUE(servercore::store::testing::ExecOk(
      *db, base::Context(),
      "INSERT INTO trace_report_refs(incident_id, signal_id, report_id, active, created_at) VALUES "
      "('inc_9','sig_a','r1',1,'2026-01-01 00:00:00'),('inc_9','sig_b','r2',1,'2026-01-01 00:00:00')"));
  // Two rows are active, for sig_a and sig_b; resolving sig_a leaves only sig_b's row active, so
  // the count is 1.
  b.Publish(bus::kTopicFaultResolved, bus::SignalEvent{"sig_a", "inc_9", "site_default"});
  EXPECT_EQ(servercore::store::testing::QueryInt(*db, base::Context(),
                                                 "SELECT COUNT(*) FROM trace_report_refs WHERE active=1"),
            1);
}

}  // namespace
}  // namespace quorvin::server
