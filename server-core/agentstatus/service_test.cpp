/*
 * Tests the agent status view of a site against a temporary database. Each case inserts agents,
 * fault signals, issues, overload events and group rows through SQL. It then reads the view
 * through Service, using a fixed clock and a fake metrics source. The disk rules are checked by
 * calling buildResources directly. The fixture's helpers must run after SetUp, which creates the
 * site s1 that every inserted row belongs to.
 */
#include "server-core/agentstatus/service_internal.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/settings/keys.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::agentstatus {
namespace {

using base::time::Second;

// Every time in these tests is measured back from this fixed instant, which the service's clock
// also returns as now.
const Time kNow = Time::Unix(1'780'000'000);

// Ago(150) is 150 seconds before kNow, and a negative age gives a time after it.
Time Ago(int64_t s) { return kNow.Add(-(Second * s)); }

// Points are kept per agent ID, and an agent without an entry gets an empty list because
// operator[] inserts one. Setting fail makes every lookup return that error instead.
struct FakeMetrics final : MetricsSource {
  std::map<std::string, std::vector<metrics::Point>> points;
  Error fail;
  Result<std::vector<metrics::Point>> LatestSnapshot(const Context&, std::string_view agent_id,
                                                     int64_t since) override {
    // The view is expected to ask for the whole latest snapshot every time, never a window
    // starting at some later time.
    EXPECT_EQ(since, 0);
    if (fail) return fail;
    return points[std::string(agent_id)];
  }
};

// Builds a point of the given kind that is age seconds old. Only the CPU percentage carries a
// unit, so a test can see the unit pass through.
metrics::Point P(const std::string& kind, double v, int64_t age, const std::string& target = "") {
  metrics::Point p;
  p.Kind = kind;
  p.Value = v;
  p.TS = Ago(age);
  p.Target = target;
  p.Unit = kind == "host.cpu.pct" ? "%" : "";
  return p;
}

class AgentStatusTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A fatal failure while setting up the database stops here, before any row is inserted.
    if (HasFatalFailure()) return;
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home')");
    settings_ = std::make_unique<settings::Service>(db_.get());
    // The clock always returns kNow, so ages, StatusSince and GeneratedAt can be compared exactly.
    svc_ = std::make_unique<Service>(db_.get(), &metrics_, settings_.get(), [] { return kNow; });
  }
  // An agent created at kNow - 1000 + order, connected unless never.
  void Agent(const std::string& id, int order, const std::string& presence, bool connected = true,
             bool revoked = false) {
    // When left empty, first_connected_at is stored as NULL, and that is what marks an agent as
    // never connected.
    std::optional<Time> first;
    if (connected) first = Ago(900);
    // created_at is Ago(1000 - order): order 0 is 1000 s old and order 5 is 995 s old, so higher
    // orders are newer. The token hash is "h" followed by the id.
    Exec("INSERT INTO agents (id, site_id, public_key, token_hash, hostname, status, "
         "first_connected_at, revoked, created_at) VALUES (?, 's1', x'00', ?, ?, ?, ?, ?, ?)",
         {id, "h" + id, "host-" + id, presence, first, int64_t{revoked ? 1 : 0},
          Ago(1000 - order)});
  }
  // Adds a firing signal observed 300 s ago and confirmed 200 s ago, linked to a fresh incident
  // "i" plus id. An empty target marks a signal about the agent itself.
  void Signal(const std::string& id, const std::string& agent, const std::string& target,
              const std::string& detector = "availability") {
    Exec("INSERT INTO incidents (id, site_id, group_id, open_key, opened_at) "
         "VALUES (?, 's1', '', ?, ?)",
         {"i" + id, "k" + id, kNow});
    Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, state, "
         "reason_detail, observed_at, confirmed_at, incident_id) "
         "VALUES (?, 's1', ?, ?, ?, 'firing', 'clean_shutdown', ?, ?, ?)",
         {id, agent, target, detector, Ago(300), Ago(200), "i" + id});
  }
  // The dedupe key reuses the ID, so every issue inserted here is distinct.
  void Issue(const std::string& id, const std::string& agent, const std::string& state) {
    Exec("INSERT INTO operational_issues (id, site_id, agent_id, reason, dedupe_key, state, "
         "first_seen_at, last_seen_at) VALUES (?, 's1', ?, 'x', ?, ?, ?, ?)",
         {id, agent, id, state, kNow, kNow});
  }
  // attrs is stored exactly as given. The tests pass JSON whose values are strings, or a number
  // when the event should be skipped.
  void Overload(const std::string& id, const std::string& agent, Time ts,
                const std::string& attrs) {
    Exec("INSERT INTO events (id, agent_id, site_id, ts, type, attrs) "
         "VALUES (?, ?, 's1', ?, 'probe.overload', ?)",
         {id, agent, ts, attrs});
  }
  // On an error the failure is recorded and an empty view is returned, so the test can continue
  // and report further mismatches.
  SiteAgentStatuses Get(const std::string& site = "s1") {
    auto r = svc_->SiteAgentStatuses(ctx_, site);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : SiteAgentStatuses{};
  }
  const AgentStatusRow* Row(const SiteAgentStatuses& s, const std::string& id) {
    for (const auto& a : s.Agents)
      if (a.ID == id) return &a;
    // A missing row fails the test and returns nullptr.
    ADD_FAILURE() << "no row " << id;
    return nullptr;
  }

  FakeMetrics metrics_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Service> svc_;
};

TEST_F(AgentStatusTest, OverallStatusAndCounts) {
  Agent("never", 0, "online", false);
  Agent("off", 1, "offline");
  Agent("issue", 2, "online");
  Agent("fault", 3, "online");
  Agent("ok", 4, "online");
  Agent("gone", 5, "online", true, true);
  // off has a firing fault yet is expected to stay offline, so presence outranks faults.
  Signal("sg1", "off", "t1");
  Issue("is1", "issue", "active");
  // A resolved issue must not count, so ok stays ok.
  Issue("is2", "ok", "resolved");
  Signal("sg2", "fault", "t1");
  Signal("sg3", "fault", "t2");
  Signal("sg4", "ok", "", "agent_connectivity");  // names no target: an alert, not a fault
  Exec("INSERT INTO agent_groups (id, site_id, name) VALUES ('gb', 's1', 'B'), ('ga', 's1', 'A')");
  Exec("INSERT INTO agent_group_members (group_id, agent_id) VALUES ('gb', 'ok'), ('ga', 'ok')");
  // Two history rows are inserted. The newer one, 50 s ago, is the one that sets StatusSince.
  Exec("INSERT INTO agent_status_history (id, agent_id, status, changed_at) VALUES "
       "('h1', 'ok', 'online', ?), ('h2', 'ok', 'offline', ?)",
       {Ago(50), Ago(500)});

  SiteAgentStatuses s = Get();
  EXPECT_EQ(s.GeneratedAt, kNow);
  std::vector<std::string> ids;
  for (const auto& a : s.Agents) ids.push_back(a.ID + ":" + a.Status);
  // Rows follow created_at, oldest first. The revoked gone is absent. never is online by presence
  // but never_connected, because first_connected_at is NULL.
  EXPECT_EQ(ids, (std::vector<std::string>{"never:never_connected", "off:offline",
                                           "issue:abnormal", "fault:abnormal", "ok:ok"}));
  // Only the two signals that name a target are counted.
  EXPECT_EQ(Row(s, "fault")->FiringFaults, 2);
  EXPECT_EQ(Row(s, "issue")->ActiveIssues, 1);
  const AgentStatusRow* ok = Row(s, "ok");
  EXPECT_EQ(ok->FiringFaults, 0);
  EXPECT_EQ(ok->ActiveIssues, 0);
  ASSERT_TRUE(ok->ConnectivityAlert);
  EXPECT_EQ(ok->ConnectivityAlert->ID, "sg4");
  EXPECT_EQ(ok->ConnectivityAlert->Reason, "clean_shutdown");
  // OpenedAt comes from confirmed_at, while OfflineSince comes from observed_at.
  EXPECT_EQ(ok->ConnectivityAlert->OpenedAt, Ago(200));
  EXPECT_EQ(ok->ConnectivityAlert->OfflineSince, Ago(300));
  ASSERT_EQ(ok->Groups.size(), 2u);
  // Groups are sorted by name, so A comes first even though B was inserted first.
  EXPECT_EQ(ok->Groups[0].Name, "A");
  EXPECT_EQ(ok->StatusSince, Ago(50));
  // Order 1 gives a created_at of 1000 - 1 = 999 s ago.
  EXPECT_EQ(Row(s, "off")->StatusSince, Ago(999));  // no history: created_at
  EXPECT_TRUE(Row(s, "off")->Groups.empty());

  // Absent optionals must serialize as null and an empty group list as [], never as missing
  // members.
  auto json = base::json::Marshal(*Row(s, "never"));
  ASSERT_TRUE(json);
  for (const char* null_member :
       {"\"first_connected_at\":null", "\"connectivity_alert\":null", "\"probe_overload\":null",
        "\"groups\":[]", "\"cpu\":null", "\"uptime\":null"})
    EXPECT_NE(json->find(null_member), std::string::npos) << null_member << " in " << *json;

  // An unknown site yields no rows, and that list marshals as [] rather than null.
  EXPECT_TRUE(Get("nowhere").Agents.empty());
  EXPECT_EQ(*base::json::Marshal(Get("nowhere").Agents), "[]");
}

TEST_F(AgentStatusTest, ProbeOverload) {
  Agent("a1", 0, "online");
  Agent("a2", 1, "online");
  Agent("a3", 2, "online");
  // e0 at 901 s lies outside the window, while e1 at 600 s lies inside it.
  Overload("e0", "a1", Ago(901), R"({"abandoned":"9","window_s":"60","limit":"8"})");  // too old
  Overload("e1", "a1", Ago(600), R"({"abandoned":"4","window_s":"60","limit":"8"})");
  // The newest event wins for a1: the non-numeric window_s and the missing limit both read as 0.
  Overload("e2", "a1", Ago(60), R"({"abandoned":"7","window_s":"x"})");
  Overload("e3", "a2", Ago(600), R"({"abandoned":"3","window_s":"60","limit":"8"})");
  // e4 reports zero abandoned probes, and the test expects it to be passed over.
  Overload("e4", "a2", Ago(60), R"({"abandoned":"0","window_s":"60","limit":"8"})");
  Overload("e5", "a2", Ago(30), R"({"abandoned":5})");  // not texts: skipped
  // This event is stamped 30 s after now.
  Overload("e6", "a3", kNow.Add(Second * 30), R"({"abandoned":"2"})");

  SiteAgentStatuses s = Get();
  auto a1 = Row(s, "a1")->ProbeOverload;
  ASSERT_TRUE(a1);
  EXPECT_EQ(*a1, (ProbeOverloadRef{7, 0, 0, Ago(60)}));
  auto a2 = Row(s, "a2")->ProbeOverload;
  ASSERT_TRUE(a2);
  // a2 falls back to e3, which is 600 s old, because e5's count is not text and e4's count is
  // zero.
  EXPECT_EQ(*a2, (ProbeOverloadRef{3, 60, 8, Ago(600)}));
  auto a3 = Row(s, "a3")->ProbeOverload;
  ASSERT_TRUE(a3);
  // A time later than now is reported as now.
  EXPECT_EQ(a3->ReportedAt, kNow);
}

TEST_F(AgentStatusTest, ResourcesAndStaleSetting) {
  Agent("a1", 0, "online");
  // The CPU point is 150 s old, and every other point is 10 or 20 s old. There are no disk points
  // and only a 5-minute load value.
  metrics_.points["a1"] = {P("host.cpu.pct", 12, 150), P("host.mem.pct", 50, 10),
                           P("host.mem.total", 8e9, 10), P("host.uptime_s", 3600, 10),
                           P("host.net.tx_bps", 100, 20), P("host.load.5m", 1.5, 10)};
  struct Case {
    const char* stored;
    bool cpu_stale;
  };
  // An empty setting uses the default, under which 150 s is stale. A value of 300 keeps the CPU
  // fresh, and 10 marks it stale.
  for (const Case& c : {Case{"", true}, Case{"300", false}, Case{"10", true}}) {
    // Set returns an Error, which is empty when the value was stored.
    ASSERT_FALSE(settings_->Set(ctx_, settings::kAgentStatusStaleSeconds, c.stored));
    Resources r = Get().Agents.at(0).Resources;
    ASSERT_TRUE(r.CPU);
    EXPECT_EQ(r.CPU->Stale, c.cpu_stale) << c.stored;
    EXPECT_EQ(r.CPU->Unit, "%");
  }
  // The setting is still "10" from the last loop case when these checks run.
  Resources r = Get().Agents.at(0).Resources;
  ASSERT_TRUE(r.Memory);
  // There is no host.mem.used point, so used is 0 next to percent 50 and total 8e9.
  EXPECT_EQ(*r.Memory, (MemSample{50, 0, 8e9, Ago(10), false}));
  ASSERT_TRUE(r.Net);
  // Only the transmit rate was sent, so the receive rate is 0.
  EXPECT_EQ(*r.Net, (NetSample{0, 100, Ago(20), false}));
  ASSERT_TRUE(r.Load);  // no 1-minute value: zero time, so stale
  EXPECT_EQ(*r.Load, (LoadSample{0, 1.5, 0, Time(), true}));
  EXPECT_FALSE(r.Disk);

  // A failing metrics source fails the whole view, not just its resources.
  metrics_.fail = base::errors::New("metrics down");
  EXPECT_FALSE(svc_->SiteAgentStatuses(ctx_, "s1"));
}

TEST_F(AgentStatusTest, DiskTakesFreshMountsFirst) {
  // The cutoff is passed directly here, bypassing the stored setting.
  Time cutoff = Ago(120);
  std::vector<metrics::Point> both = {
      P("host.disk.pct", 40, 10, "C:"),  P("host.disk.used", 40, 10, "C:"),
      P("host.disk.total", 100, 10, "C:"), P("host.disk.pct", 95, 500, "D:"),
      P("host.disk.used", 950, 500, "D:"), P("host.disk.total", 1000, 500, "D:")};
  Resources r = buildResources(both, cutoff);
  ASSERT_TRUE(r.Disk);
  // Only the fresh C: counts: one mount, 40 used of 100, with its own time.
  EXPECT_EQ(*r.Disk, (DiskSample{40, 40, 100, "C:", 1, Ago(10), false}));

  // Ages C: to 400 s, so no mount is fresher than the 120 s cutoff.
  for (auto& p : both)
    if (p.Target == "C:") p.TS = Ago(400);
  r = buildResources(both, cutoff);
  ASSERT_TRUE(r.Disk);
  // With no fresh mount both count: used is 40 + 950 = 990, total is 100 + 1000 = 1100, and the
  // mount count is 2. The 95 percent comes with D:'s name and time.
  EXPECT_EQ(*r.Disk, (DiskSample{95, 990, 1100, "D:", 2, Ago(500), true}));

  // Without any percentage there is no disk part.
  r = buildResources({P("host.disk.used", 1, 1, "C:")}, cutoff);
  EXPECT_FALSE(r.Disk);
}

}  // namespace
}  // namespace quorvin::servercore::agentstatus
