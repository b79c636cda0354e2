/*
 * Tests the connectivity engine by driving Engine::Tick against a temporary database, a settings
 * service, an in-memory fault recorder and an event bus. The engine's clock returns the fixture's
 * now_, so each TickAt call sets the time first and then passes the ids of the agents connected at
 * that moment. Tests seed agents with AddAgent and change rows directly to mute or revoke them.
 * They then check what the recorder opened or resolved and which site ids were published as
 * connectivity-changed events. OfflineReason and loadAgents are also checked directly.
 */
#include "server-core/agentconnectivity/engine_internal.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/eventbus/events.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::agentconnectivity {
namespace {

using base::time::Second;

// Stands in for the fault service: keeps the firing signals in memory and logs every call.
class FakeRecorder : public FaultRecorder {
 public:
  // One logged ResolveAgentSignal call.
  struct Resolve {
    std::string agent, reason;
    Time at;
  };
  // Gives the current agent id to signal id map; failFiring makes every read fail until it is
  // cleared.
  Result<std::map<std::string, std::string>> FiringAgentSignals(const Context&) override {
    if (failFiring) return base::errors::New("firing read failed");
    return firing;
  }
  // Logs every input and time, even for an agent already firing, and then returns an empty id. A
  // new agent gets "sig_N" from the counter. failOpen returns before anything is logged.
  Result<std::string> OpenAgentSignal(const Context&, const AgentSignalInput& in, Time now) override {
    if (failOpen) return base::errors::New("open failed");
    opens.push_back(in);
    openedAt.push_back(now);
    if (firing.count(in.AgentID)) return std::string();
    std::string id = "sig_" + std::to_string(++seq);
    firing[in.AgentID] = id;
    return id;
  }
  // Logs the call and drops the agent from firing; erasing an agent that is not firing changes
  // nothing.
  Error ResolveAgentSignal(const Context&, std::string_view agent, std::string_view reason,
                           Time now) override {
    if (failResolve) return base::errors::New("resolve failed");
    resolves.push_back({std::string(agent), std::string(reason), now});
    firing.erase(std::string(agent));
    return Error();
  }

  // Agent id to signal id, shared by the three calls; tests read it and clear it to check which
  // signals fire.
  std::map<std::string, std::string> firing;
  std::vector<AgentSignalInput> opens;
  std::vector<Time> openedAt;
  std::vector<Resolve> resolves;
  // Each flag makes its call fail on every use until a test resets it.
  bool failFiring = false, failOpen = false, failResolve = false;
  int seq = 0;
};

// Fixed base time; TickAt offsets every tick from it in seconds.
const Time kStart = Time::Unix(1'800'000'000);

class EngineTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Stops when the database setup already failed, so nothing below runs against a missing
    // database.
    if (HasFatalFailure()) return;
    set_ = std::make_unique<settings::Service>(db_.get());
    // Only AgentConnectivityChanged payloads are recorded; any_cast yields null for other payload
    // types, and those are skipped.
    bus_.Subscribe(eventbus::kTopicAgentConnectivityChanged, [this](const eventbus::Message& m) {
      if (auto* p = std::any_cast<eventbus::AgentConnectivityChanged>(&m.Payload)) events_.push_back(p->SiteID);
    });
    // The clock lambda reads now_ on each call, so moving now_ before Tick controls the time the
    // engine sees.
    engine_ = std::make_unique<Engine>(db_.get(), set_.get(), &rec_, &bus_, [this] { return now_; });
    // Sites s1 and s2 must exist before agents refer to them.
    for (const char* site : {"s1", "s2"}) AddSite({.id = site, .name = site});
  }

  // Defaults: site s1, connected before, not muted, not revoked, no last-seen time.
  struct AgentSpec {
    std::string id, site = "s1";
    const char* display = nullptr;
    const char* hostname = nullptr;
    std::optional<Time> lastSeen;
    bool everConnected = true;
    bool muted = false;
    std::string kind;
    bool revoked = false;
  };
  void AddAgent(const AgentSpec& a) {
    std::optional<Time> first;
    // Any fixed time marks the agent as connected before; leaving it null gives an agent the tests
    // expect never to be alerted.
    if (a.everConnected) first = Time::Unix(1'767'225'600);
    std::optional<std::string> display, host;
    if (a.display) display = a.display;
    if (a.hostname) host = a.hostname;
    DBTest::AddAgent({.id = a.id,
                      .site_id = a.site,
                      .token_hash = "t",
                      .hostname = host,
                      .display_name = display,
                      .last_seen_at = a.lastSeen,
                      .first_connected_at = first,
                      .last_disconnect_kind = a.kind,
                      .connectivity_alerts_muted = a.muted,
                      .revoked = a.revoked});
  }
  void Set(const char* key, const char* value) { ASSERT_FALSE(set_->Set(ctx_, key, value)); }
  void SetMuted(const std::string& id, bool muted) {
    // Writes only the stored flag and does not notify the engine.
    Exec("UPDATE agents SET connectivity_alerts_muted = ? WHERE id = ?", {int64_t(muted), id});
  }
  // Ticks at kStart + secs with the given agents connected.
  Error TickAt(int64_t secs, const std::vector<std::string>& connected = {}) {
    // now_ must be set before Tick, because the engine reads the time through the clock lambda.
    now_ = kStart.Add(Second * secs);
    return engine_->Tick(ctx_, connected);
  }

  std::unique_ptr<settings::Service> set_;
  eventbus::Bus bus_;
  FakeRecorder rec_;
  Time now_ = kStart;
  std::vector<std::string> events_;
  std::unique_ptr<Engine> engine_;
};

// Only "clean" and "unsupported_schema" map to their own reasons; every other kind, the empty one
// included, maps to unexpected.
TEST(OfflineReasonTest, FromDisconnectKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"clean", kReasonCleanShutdown},     {"unsupported_schema", kReasonVersionIncompatible},
      {"server_shutdown", kReasonUnexpected}, {"superseded", kReasonUnexpected},
      {"revoked", kReasonUnexpected},      {"error", kReasonUnexpected},
      {"", kReasonUnexpected},
  };
  for (const auto& [kind, want] : cases) EXPECT_EQ(OfflineReason(kind), want) << kind;
}

// a4 is revoked, so three rows come back in insertion order. a2's empty display name falls through
// to its hostname, and a3 has neither, so its id is its label.
TEST_F(EngineTest, LoadAgentsReadsLabelsNullsAndSkipsRevoked) {
  AddAgent({.id = "a1", .display = "Front desk", .hostname = "pc1", .lastSeen = kStart, .muted = true,
            .kind = "clean"});
  AddAgent({.id = "a2", .display = "", .hostname = "pc2"});
  AddAgent({.id = "a3", .everConnected = false});
  AddAgent({.id = "a4", .revoked = true});
  auto rows = loadAgents(ctx_, *db_);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].label(), "Front desk");
  EXPECT_TRUE((*rows)[0].muted);
  EXPECT_EQ((*rows)[0].disconnKind, "clean");
  ASSERT_TRUE((*rows)[0].lastSeenAt);
  EXPECT_EQ(*(*rows)[0].lastSeenAt, kStart);
  EXPECT_EQ((*rows)[1].label(), "pc2");
  EXPECT_TRUE((*rows)[1].firstConnAt);
  EXPECT_EQ((*rows)[2].label(), "a3");
  EXPECT_FALSE((*rows)[2].firstConnAt);
  EXPECT_FALSE((*rows)[2].lastSeenAt);
}

// The default grace is 60 s: ticks at 0 and 59 open nothing, and the tick at 60 opens a1 and a2.
// a1's OfflineSince is its stored last-seen time. a2 was never seen, so it gets the opening tick's
// time, kStart+60.
TEST_F(EngineTest, OpensAfterGraceWithLastSeenOrTickTime) {
  const Time seen = kStart.Add(-Second * 3600);
  AddAgent({.id = "a1", .hostname = "pc1", .lastSeen = seen, .kind = "unsupported_schema"});
  AddAgent({.id = "a2", .site = "s2"});                           // never seen: tick time stands in
  AddAgent({.id = "a3", .everConnected = false});                 // never alerted
  AddAgent({.id = "a4", .muted = true});                          // muted: never alerted
  ASSERT_FALSE(TickAt(0));
  ASSERT_FALSE(TickAt(59));
  EXPECT_TRUE(rec_.opens.empty());
  EXPECT_TRUE(events_.empty());
  ASSERT_FALSE(TickAt(60));
  ASSERT_EQ(rec_.opens.size(), 2u);
  EXPECT_EQ(rec_.opens[0].AgentID, "a1");
  EXPECT_EQ(rec_.opens[0].SiteID, "s1");
  EXPECT_EQ(rec_.opens[0].Name, "pc1");
  EXPECT_EQ(rec_.opens[0].Reason, kReasonVersionIncompatible);
  EXPECT_EQ(rec_.opens[0].OfflineSince, seen);
  EXPECT_EQ(rec_.opens[1].OfflineSince, kStart.Add(Second * 60));
  EXPECT_EQ(rec_.opens[1].Reason, kReasonUnexpected);
  // The time handed to the recorder carries no monotonic reading.
  EXPECT_FALSE(rec_.openedAt[0].Monotonic());
  // Sorted because the test does not fix the order in which sites are published.
  std::sort(events_.begin(), events_.end());
  EXPECT_EQ(events_, (std::vector<std::string>{"s1", "s2"}));
  // Further ticks neither reopen nor publish.
  events_.clear();
  ASSERT_FALSE(TickAt(3600));
  EXPECT_EQ(rec_.opens.size(), 2u);
  EXPECT_TRUE(events_.empty());
}

// From 65 to 90 a1 is present for 25 s, and the absence at 95 resets it, so the one signal stays
// and nothing reopens. Presence from 400 to 429 is 29 s; at 430 it reaches 30 s and the signal
// resolves as recovered at that tick's time.
TEST_F(EngineTest, RecoversOnlyAfterUninterruptedPresence) {
  AddAgent({.id = "a1"});
  ASSERT_FALSE(TickAt(0));
  ASSERT_FALSE(TickAt(60));
  ASSERT_EQ(rec_.firing.size(), 1u);
  // A short reconnect followed by another absence keeps the one signal.
  ASSERT_FALSE(TickAt(65, {"a1"}));
  ASSERT_FALSE(TickAt(90, {"a1"}));  // 25 s present
  ASSERT_FALSE(TickAt(95));
  ASSERT_FALSE(TickAt(300));
  EXPECT_EQ(rec_.opens.size(), 1u);
  EXPECT_TRUE(rec_.resolves.empty());
  // Back again: 29 s keeps the signal, 30 s ends it as recovered.
  ASSERT_FALSE(TickAt(400, {"a1"}));
  ASSERT_FALSE(TickAt(429, {"a1"}));
  EXPECT_TRUE(rec_.resolves.empty());
  events_.clear();
  ASSERT_FALSE(TickAt(430, {"a1"}));
  ASSERT_EQ(rec_.resolves.size(), 1u);
  EXPECT_EQ(rec_.resolves[0].reason, "recovered");
  EXPECT_EQ(rec_.resolves[0].at, kStart.Add(Second * 430));
  EXPECT_EQ(events_, std::vector<std::string>{"s1"});
}

// Each case gets its own agent and a new Engine, and reads ticks at 0, 14, 15, 59 and 60. A grace
// of 15 opens at 15; 5 is out of bounds and falls back to 60. Enabled "2" counts as on, and "0"
// never opens. After each case the key is set to "", firing is cleared and every agent is revoked,
// so later cases see only their own agent.
TEST_F(EngineTest, SettingsFromStoreWithOutOfBoundsValuesMeaningDefaults) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    int64_t opensAt;  // first tick second (of 0, 14, 15, 59, 60) that opens; -1 none
  };
  const Case cases[] = {
      {"grace 15", "agent_connectivity_grace_seconds", "15", 15},
      {"grace 5 is out of bounds", "agent_connectivity_grace_seconds", "5", 60},
      {"enabled 2 means on", "agent_connectivity_enabled", "2", 60},
      {"disabled", "agent_connectivity_enabled", "0", -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "agent" + std::to_string(n++);
    AddAgent({.id = id});
    Set(c.key, c.value);
    // A new engine per case, so absence is counted from this case's first tick at 0.
    Engine e(db_.get(), set_.get(), &rec_, &bus_, [this] { return now_; });
    int64_t opened = -1;
    for (int64_t s : {0, 14, 15, 59, 60}) {
      now_ = kStart.Add(Second * s);
      ASSERT_FALSE(e.Tick(ctx_, {}));
      if (opened < 0 && rec_.firing.count(id)) opened = s;
    }
    EXPECT_EQ(opened, c.opensAt);
    Set(c.key, "");
    rec_.firing.clear();
    ASSERT_FALSE(db_->Exec(ctx_, "UPDATE agents SET revoked = 1").error());
  }
}

// a3 stays connected, so only a1 and a2 fire. Disabling resolves both as "disabled" with one event
// each. Enabled again at 600, absence counts from 600, so 659 opens nothing and 660 opens all
// three, including a3, which is now absent.
TEST_F(EngineTest, DisablingEndsEveryFiringSignal) {
  AddAgent({.id = "a1"});
  AddAgent({.id = "a2", .site = "s2"});
  AddAgent({.id = "a3"});
  ASSERT_FALSE(TickAt(0, {"a3"}));
  ASSERT_FALSE(TickAt(60, {"a3"}));
  ASSERT_EQ(rec_.firing.size(), 2u);
  events_.clear();
  Set("agent_connectivity_enabled", "0");
  ASSERT_FALSE(TickAt(65, {"a3"}));
  ASSERT_EQ(rec_.resolves.size(), 2u);
  for (const auto& r : rec_.resolves) EXPECT_EQ(r.reason, "disabled");
  EXPECT_EQ(events_.size(), 2u);
  // Nothing opens while off; back on, absence is counted afresh.
  ASSERT_FALSE(TickAt(500));
  EXPECT_TRUE(rec_.firing.empty());
  Set("agent_connectivity_enabled", "1");
  ASSERT_FALSE(TickAt(600));
  ASSERT_FALSE(TickAt(659));
  EXPECT_TRUE(rec_.firing.empty());
  ASSERT_FALSE(TickAt(660));
  EXPECT_EQ(rec_.firing.size(), 3u);
}

TEST_F(EngineTest, MutingEndsTheSignalAtOnceAndOnTicks) {
  AddAgent({.id = "a1"});
  AddAgent({.id = "a2", .site = "s2"});
  ASSERT_FALSE(TickAt(0));
  ASSERT_FALSE(TickAt(60));
  ASSERT_EQ(rec_.firing.size(), 2u);
  events_.clear();

  // The API's path: stored first, then the engine is told.
  SetMuted("a1", true);
  now_ = kStart.Add(Second * 61);
  // Called after the stored flag changed, at 61 s.
  engine_->OnMuteChanged(ctx_, "a1", true);
  ASSERT_EQ(rec_.resolves.size(), 1u);
  EXPECT_EQ(rec_.resolves[0].reason, "muted");
  EXPECT_EQ(events_, std::vector<std::string>{"s1"});
  // Muting again publishes although nothing was firing; unmuting and unknown agents do nothing.
  engine_->OnMuteChanged(ctx_, "a1", true);
  EXPECT_EQ(events_.size(), 2u);
  engine_->OnMuteChanged(ctx_, "a1", false);
  engine_->OnMuteChanged(ctx_, "nobody", true);
  EXPECT_EQ(events_.size(), 2u);

  // A tick ends a muted agent's signal that the mute call could not.
  SetMuted("a2", true);
  events_.clear();
  ASSERT_FALSE(TickAt(100));
  ASSERT_EQ(rec_.resolves.back().agent, "a2");
  EXPECT_EQ(rec_.resolves.back().reason, "muted");
  EXPECT_EQ(events_, std::vector<std::string>{"s2"});
  // Unmuted again: the absence the engine saw all along counts.
  SetMuted("a1", false);
  // Unmuted at 101, a1 opens at once, because its absence since tick 0 was still tracked while it
  // was muted.
  ASSERT_FALSE(TickAt(101));
  EXPECT_EQ(rec_.firing.count("a1"), 1u);
}

// At 60 a failed firing read errors the tick before any open. At 61 a failed open errors the tick
// and publishes nothing. At 62 both agents open and two events are published.
TEST_F(EngineTest, FaultErrorsEndTheTickWithoutEventsAndNextTickRetries) {
  AddAgent({.id = "a1"});
  AddAgent({.id = "a2", .site = "s2"});
  ASSERT_FALSE(TickAt(0));
  rec_.failFiring = true;
  EXPECT_TRUE(TickAt(60));
  EXPECT_TRUE(rec_.opens.empty());
  rec_.failFiring = false;
  rec_.failOpen = true;
  EXPECT_TRUE(TickAt(61));
  EXPECT_TRUE(events_.empty());
  rec_.failOpen = false;
  ASSERT_FALSE(TickAt(62));
  EXPECT_EQ(rec_.firing.size(), 2u);
  EXPECT_EQ(events_.size(), 2u);

  // A failed mute resolution is silent and leaves the signal for the next tick.
  SetMuted("a1", true);
  rec_.failResolve = true;
  events_.clear();
  engine_->OnMuteChanged(ctx_, "a1", true);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(TickAt(70));
  rec_.failResolve = false;
  ASSERT_FALSE(TickAt(75));
  EXPECT_EQ(rec_.firing.count("a1"), 0u);
}

// Revoked at 30, the agent is dropped. Back at 40, absence restarts: 99 opens nothing, and 100 (60
// s after 40) opens.
TEST_F(EngineTest, RevokedAgentsAreForgotten) {
  AddAgent({.id = "a1"});
  ASSERT_FALSE(TickAt(0));
  ASSERT_FALSE(db_->Exec(ctx_, "UPDATE agents SET revoked = 1 WHERE id = 'a1'").error());
  ASSERT_FALSE(TickAt(30));
  ASSERT_FALSE(db_->Exec(ctx_, "UPDATE agents SET revoked = 0 WHERE id = 'a1'").error());
  // Absence is counted again from the first tick that sees the agent after its return.
  ASSERT_FALSE(TickAt(40));
  ASSERT_FALSE(TickAt(99));
  EXPECT_TRUE(rec_.opens.empty());
  ASSERT_FALSE(TickAt(100));
  EXPECT_EQ(rec_.opens.size(), 1u);
}

TEST_F(EngineTest, WithoutRecorderNothingHappens) {
  AddAgent({.id = "a1"});
  // With no settings service and no recorder, ticks return no error and nothing is published,
  // including on a mute change.
  Engine e(db_.get(), nullptr, nullptr, &bus_, [this] { return now_; });
  for (int64_t s : {0, 100}) {
    now_ = kStart.Add(Second * s);
    EXPECT_FALSE(e.Tick(ctx_, {}));
  }
  e.OnMuteChanged(ctx_, "a1", true);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace quorvin::servercore::agentconnectivity
