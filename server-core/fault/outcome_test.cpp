/*
 * Checks how fault outcomes reach the event bus. A Recorder subscribes to each fault topic and to
 * the target-status topic, and turns every delivered message into a "topic id" string. A test can
 * then compare the exact sequence of publications with an expected list. The bus runs handlers
 * synchronously, so the recorded order is the publish order. Each case builds a fresh bus,
 * Recorder and Service, so no subscription or event carries over between cases.
 */
#include "server-core/fault/outcome.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/eventbus/bus.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {
namespace {

using eventbus::IncidentEvent;
using eventbus::SignalEvent;

// Subscribes to every topic the fault service publishes and records "topic id" in arrival order.
struct Recorder {
  std::vector<std::string> seen;
  explicit Recorder(eventbus::Bus& bus) {
    for (const char* topic :
         {eventbus::kTopicFaultConfirmed, eventbus::kTopicFaultResolved,
          eventbus::kTopicIncidentOpened, eventbus::kTopicIncidentUpdated,
          eventbus::kTopicIncidentResolved}) {
      bus.Subscribe(topic, [this](const eventbus::Message& m) {
        // std::any_cast on a pointer yields null for any other payload type, so this chain picks
        // whichever event type arrived and falls back to "?" for anything else.
        if (auto* s = std::any_cast<SignalEvent>(&m.Payload)) {
          seen.push_back(m.Topic + " " + s->SignalID);
        } else if (auto* i = std::any_cast<IncidentEvent>(&m.Payload)) {
          seen.push_back(m.Topic + " " + i->IncidentID);
        } else {
          seen.push_back(m.Topic + " ?");
        }
      });
    }
    // Target-status lines read "topic site id id ...", keeping the order of TargetIDs so tests can
    // check which ids survived and in what order.
    bus.Subscribe(eventbus::kTopicTargetStatusChanged, [this](const eventbus::Message& m) {
      auto* ev = std::any_cast<eventbus::TargetStatusChanged>(&m.Payload);
      std::string line = m.Topic + " " + (ev ? ev->SiteID : "?");
      // A wrong payload type still records the topic with "?" and no ids; the temporary empty
      // vector lives for the whole loop.
      for (const auto& id : ev ? ev->TargetIDs : std::vector<std::string>{}) line += " " + id;
      seen.push_back(line);
    });
  }
};

// Only the id is set, since the Recorder prints nothing else of an event.
SignalEvent Sig(std::string id) { return SignalEvent{.SignalID = std::move(id)}; }
IncidentEvent Inc(std::string id) { return IncidentEvent{.IncidentID = std::move(id)}; }

TEST(PublishTest, ListsGoOutInFixedOrder) {
  struct Case {
    const char* name;
    TxOut out;
    std::vector<std::string> want;
  };
  // The cases cover a single confirmation, every list at once, a resolution path and an empty
  // TxOut, which must publish nothing.
  const std::vector<Case> cases = {
      {"confirmation with new incident",
       TxOut{.confirmed = {Sig("sig1")}, .incidentOpened = {Inc("inc1")}},
       {"fault.confirmed sig1", "incident.opened inc1"}},
      {"every list, each in its own order",
       TxOut{.confirmed = {Sig("c1"), Sig("c2")},
             .resolved = {Sig("r1")},
             .incidentOpened = {Inc("o1")},
             .incidentUpdated = {Inc("u1"), Inc("u2")},
             .incidentResolved = {Inc("x1")}},
       {"fault.confirmed c1", "fault.confirmed c2", "fault.resolved r1", "incident.opened o1",
        "incident.updated u1", "incident.updated u2", "incident.resolved x1"}},
      {"resolution ending its incident",
       TxOut{.resolved = {Sig("r1")}, .incidentResolved = {Inc("x1")}},
       {"fault.resolved r1", "incident.resolved x1"}},
      {"empty accumulator", TxOut{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eventbus::Bus bus;
    Recorder rec(bus);
    store::testing::TempDB db;
    testdeps::Roles roles;
    // The Service is wired with this bus so PublishOutcome publishes where the Recorder listens.
    Service svc(roles.Make(*db, nullptr, nullptr, {}, &bus));
    // A non-empty ChangedTargetIDs gives the expectation below something to reject: no
    // target-status line may appear.
    Outcome o{.Out = c.out, .ChangedTargetIDs = {"t1"}};
    svc.PublishOutcome(Context::Background(), &o);
    EXPECT_EQ(rec.seen, c.want);  // changed targets are ingest's to publish, not ours
  }
}

TEST(PublishTest, NothingWithoutOutcome) {
  eventbus::Bus bus;
  Recorder rec(bus);
  store::testing::TempDB db;
  testdeps::Roles roles;
  Service withBus(roles.Make(*db, nullptr, nullptr, {}, &bus));
  // Both the Service method and the free publish return at once on null, so the Recorder must stay
  // empty.
  withBus.PublishOutcome(Context::Background(), nullptr);
  publish(bus, nullptr);
  EXPECT_TRUE(rec.seen.empty());
}

// Ids keep their order of first appearance, and "" and repeats are dropped. A list with no usable
// id publishes no event at all, e.g. {"", ""} gives nothing.
TEST(PublishTest, TargetStatusDropsEmptyAndRepeatedIds) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"a", "", "b", "a"}, {"target.status.changed s1 a b"}},
      {{"b", "a", "b"}, {"target.status.changed s1 b a"}},
      {{"", ""}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    eventbus::Bus bus;
    Recorder rec(bus);
    publishTargetStatus(bus, "s1", c.ids);
    EXPECT_EQ(rec.seen, c.want);
  }
}

}  // namespace
}  // namespace quorvin::servercore::fault
