/*
 * Exercises the delivery tick, payload building and ListForIncident against a temporary database.
 * The fixture seeds site s1 and webhook channels c1 and c2, and builds a Service with a recording
 * FakeNotifier and a clock fixed at kNow. Helpers insert incidents, signals, storms, storm members
 * and pending deliveries, and read back delivery status. The tests cover one notice per subject
 * and event, per-channel outcomes, cancellation for closed subjects, unbuildable notices, the
 * detached send context, console links, payload contents, and listing.
 */
#include "server-core/notifypolicy/payload_internal.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/json/json.h"
#include "server-core/settings/keys.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::notifypolicy {
namespace {

namespace errors = base::errors;
using base::time::Second;

// kNow lies 1000 seconds after kT, so deliveries due up to kT+1000 are due and one at kT+2000 is
// not.
const Time kT = Time::Unix(1'780'000'000);
const Time kNow = kT.Add(Second * 1000);

// Records each call; channels in `failing` fail, those in `skipped` get no outcome, and `whole`
// fails the call as a whole.
struct FakeNotifier final : Notifier {
  struct Call {
    // The channel ids in the order Tick passed them, which the tests use to check due order.
    std::vector<std::string> ids;
    notifytext::Payload payload;
  };
  std::vector<Call> calls;
  std::set<std::string> failing, skipped;
  Error whole;
  // Runs inside Notify with the send context, so a test can act mid-send and inspect that context.
  std::function<void(const Context&)> during;

  Result<std::vector<ChannelOutcome>> Notify(const Context& ctx,
                                             const std::vector<std::string>& ids,
                                             const notifytext::Payload& p) override {
    calls.push_back(Call{ids, p});
    if (during) during(ctx);
    // A whole-call error takes precedence over per-channel outcomes.
    if (whole) return whole;
    std::vector<ChannelOutcome> out;
    for (const std::string& id : ids) {
      // A skipped channel gets no outcome at all, which Tick records as a failure.
      if (skipped.count(id)) continue;
      out.push_back(ChannelOutcome{id, failing.count(id) ? errors::New("status 500") : Error()});
    }
    return out;
  }
};

class TickTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Stops seeding when the base setup already failed fatally.
    if (HasFatalFailure()) return;
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home')");
    Exec("INSERT INTO notification_channels (id, type, config, name) VALUES "
         "('c1', 'webhook', '{}', 'One'), ('c2', 'webhook', '{}', 'Two')");
    settings_ = std::make_unique<settings::Service>(db_.get());
    // The fixed clock makes sent_at and the payloads' At equal kNow.
    svc_ = std::make_unique<Service>(Deps{.db = db_.get(),
                                          .settings = settings_.get(),
                                          .notifier = &notifier_,
                                          .clock = [] { return kNow; }});
  }

  void Incident(const std::string& id, const std::string& open_key = "",
                const std::string& state = "open") {
    // Incidents are opened at kT with severity error and layer wan. Their attribution evidence
    // holds one gateway_down item with count 2, and the open key defaults to "sig:" plus the id.
    Exec("INSERT INTO incidents (id, site_id, group_id, group_name, open_key, severity, "
         "suspected_layer, state, opened_at, attribution, attribution_evidence) "
         "VALUES (?, 's1', 'g1', 'Office', ?, 'error', 'wan', ?, ?, 'router', "
         "'[{\"kind\":\"gateway_down\",\"count\":2}]')",
         {id, open_key.empty() ? "sig:" + id : open_key, state, kT});
  }
  // A signal of the incident; reason "recovered" or another makes it resolved.
  void Signal(const std::string& incident, const std::string& id, const std::string& agent_name,
              const std::string& target, const std::string& kind = "icmp",
              const std::string& reason = "", const std::string& detector = "availability") {
    // Every signal belongs to agent a1, with target id "t_" plus its id and address "addr-" plus
    // the target. Its state is firing when no reason is given.
    Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, probe_kind, "
         "agent_name, target_name, target_addr, layer, severity, state, resolve_reason, "
         "metric_kind, value, threshold, reason_detail, observed_at, confirmed_at, incident_id) "
         "VALUES (?, 's1', 'a1', ?, ?, ?, ?, ?, ?, 'wan', 'error', ?, ?, 'probe.icmp.loss_pct', "
         "100, 100, 'left', ?, ?, ?)",
         {id, "t_" + id, detector, kind, agent_name, target, "addr-" + target,
          reason.empty() ? "firing" : "resolved", reason, kT, kT, incident});
  }
  void Storm(const std::string& id, const std::string& state = "open",
             std::optional<Time> resolved = std::nullopt) {
    // Storms belong to agent a1 named Desk, with severity critical and layer wan.
    Exec("INSERT INTO alert_storms (id, site_id, agent_id, agent_name, state, severity, "
         "suspected_layer, opened_at, resolved_at) VALUES (?, 's1', 'a1', 'Desk', ?, 'critical', "
         "'wan', ?, ?)",
         {id, state, kT, resolved});
  }
  void Member(const std::string& incident, const std::string& storm, const std::string& group,
              const std::string& severity, const std::string& layer, int64_t opened_offset,
              const std::string& state = "open", const std::string& reason = "") {
    // A member opens at kT plus opened_offset seconds and already carries the storm id.
    Exec("INSERT INTO incidents (id, site_id, group_id, group_name, open_key, severity, "
         "suspected_layer, state, resolve_reason, opened_at, storm_id) "
         "VALUES (?, 's1', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {incident, group, "Group " + group, "sig:" + incident, severity, layer, state, reason,
          kT.Add(Second * opened_offset), storm});
  }
  // A pending delivery due at kT + offset.
  void Due(const std::string& id, const std::string& subject_col, const std::string& subject,
           const std::string& event, const std::string& channel, int64_t offset = 0) {
    // subject_col is spliced into the SQL as the column name, either incident_id or storm_id.
    Exec("INSERT INTO notification_deliveries (id, " + subject_col +
             ", site_id, event_kind, channel_id, due_at, created_at) "
             "VALUES (?, ?, 's1', ?, ?, ?, ?)",
         {id, subject, event, channel, kT.Add(Second * offset), kT});
  }
  std::string Status(const std::string& id) {
    // "?" stands for a delivery row that does not exist.
    return QueryText("SELECT status FROM notification_deliveries WHERE id = ?", {id}).value_or("?");
  }
  notifytext::Payload Build(const std::string& subject_col, const std::string& id,
                            const std::string& event) {
    // Calls the payload builders directly with an empty URL and kNow, bypassing Tick.
    auto p = subject_col == "incident_id"
                 ? buildIncidentPayload(ctx_, db_->Read(), id, event, "", kNow)
                 : buildStormPayload(ctx_, db_->Read(), id, event, "", kNow);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : notifytext::Payload{};
  }

  FakeNotifier notifier_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Service> svc_;
};

using Strings = std::vector<std::string>;

TEST_F(TickTest, OneNoticePerSubjectAndEventRecordedPerChannel) {
  Incident("i1");
  Signal("i1", "s1", "Desk", "Router");
  Incident("i2");
  Signal("i2", "s2", "Desk", "Modem");
  Due("d_late", "incident_id", "i1", "incident.opened", "c1", 20);
  // Due at kT+10, so it sorts before d_late at kT+20 and puts c2 first in the call.
  Due("d_early", "incident_id", "i1", "incident.opened", "c2", 10);
  Due("d_other", "incident_id", "i2", "incident.opened", "c1", 15);
  // Due at kT+2000, after kNow, so it must stay pending.
  Due("d_future", "incident_id", "i2", "incident.opened", "c2", 2000);
  // c1 fails, so d_late and d_other end failed while their siblings on c2 are sent.
  notifier_.failing = {"c1"};

  ASSERT_FALSE(svc_->Tick(ctx_));
  ASSERT_EQ(notifier_.calls.size(), 2u);
  EXPECT_EQ(notifier_.calls[0].ids, (Strings{"c2", "c1"}));  // due order
  EXPECT_EQ(notifier_.calls[0].payload.IncidentID, "i1");
  // i2 forms its own group, with only d_other due.
  EXPECT_EQ(notifier_.calls[1].ids, Strings{"c1"});
  EXPECT_EQ(Status("d_early"), "sent");
  EXPECT_EQ(Status("d_late"), "failed");
  EXPECT_EQ(Status("d_other"), "failed");
  EXPECT_EQ(Status("d_future"), "pending");
  EXPECT_EQ(QueryText("SELECT sent_at FROM notification_deliveries WHERE id = 'd_early'"),
            base::time::FormatTimestamp(kNow));

  // Nothing is sent twice.
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(notifier_.calls.size(), 2u);
}

TEST_F(TickTest, ChannelsTheNotifierDidNotServeAreFailed) {
  Incident("i1");
  Due("d1", "incident_id", "i1", "incident.opened", "c1");
  // The notifier returns no outcome for "gone", so d2 is failed while d1 on c1 is sent.
  Due("d2", "incident_id", "i1", "incident.opened", "gone");
  notifier_.skipped = {"gone"};
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(Status("d1"), "sent");
  EXPECT_EQ(Status("d2"), "failed");

  Incident("i2");
  Due("d3", "incident_id", "i2", "incident.opened", "c1");
  // A whole-call error fails every claimed row of the group.
  notifier_.whole = errors::New("database is locked");
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(Status("d3"), "failed");
}

// Both a resolved incident and a resolved storm have their openings canceled before any payload is
// built or sent.
TEST_F(TickTest, OpeningsOfClosedSubjectsAreCanceled) {
  Incident("i1", "", "resolved");
  Storm("st1", "resolved", kT.Add(Second * 5));
  Due("d1", "incident_id", "i1", "incident.opened", "c1");
  Due("d2", "storm_id", "st1", "storm.opened", "c1");
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_TRUE(notifier_.calls.empty());
  EXPECT_EQ(Status("d1"), "canceled");
  EXPECT_EQ(Status("d2"), "canceled");
}

TEST_F(TickTest, UnbuildableNoticesDoNotBlockLaterOnes) {
  // A storm recovery without a recovered member cannot be assembled.
  Storm("st1", "resolved", kT.Add(Second * 5));
  // The only member ended with target_deleted, so st1 has no recovered member.
  Member("m1", "st1", "g1", "warn", "wan", 0, "resolved", "target_deleted");
  // A hundred rows due at kT fill the tick's limit, and the good row at kT+1 sorts after them.
  for (int i = 0; i < 100; ++i)
    Due("bad" + std::to_string(i), "storm_id", "st1", "storm.resolved", "c" + std::to_string(i));
  Incident("i1");
  Due("good", "incident_id", "i1", "incident.opened", "c1", 1);

  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(Status("bad0"), "failed");
  // The failed group produced no notifier call. The second tick sends only "good", making one call
  // in total.
  EXPECT_EQ(Status("good"), "pending");  // beyond this tick's 100 rows
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(Status("good"), "sent");
  ASSERT_EQ(notifier_.calls.size(), 1u);
}

TEST_F(TickTest, SendOutlivesTheTickAndHasItsOwnLimit) {
  Incident("i1");
  Due("d1", "incident_id", "i1", "incident.opened", "c1");
  // The tick's context is canceled from inside the send to check that the send context does not
  // inherit the cancellation.
  base::context::CancelGuard tick = base::context::WithCancel(ctx_);
  const Context tick_ctx = tick.ctx;
  bool done_during_send = true;
  std::optional<int64_t> deadline;
  notifier_.during = [&](const Context& send) {
    tick.cancel();  // the server shuts down while the message is on its way
    done_during_send = send.Done();
    deadline = send.Deadline();
  };
  notifier_.failing = {"c1"};
  ASSERT_FALSE(svc_->Tick(tick_ctx));
  EXPECT_FALSE(done_during_send);
  ASSERT_TRUE(deadline.has_value());
  // Deadline is compared in steady nanoseconds. The remaining time must lie between 25 and 30
  // seconds, matching the send limit.
  int64_t left = *deadline - base::time::SteadyNanos();
  EXPECT_GT(left, (Second * 25).count());
  EXPECT_LE(left, (Second * 30).count());
  // The failure is still written after cancellation because recording uses the detached context.
  EXPECT_EQ(Status("d1"), "failed");  // recorded even though the tick was stopped
}

TEST_F(TickTest, ConsoleLink) {
  EXPECT_EQ(consoleLink("", Subject{"inc_1", ""}), "");
  // The stored base URL has surrounding spaces and a trailing slash that must not appear doubled
  // in the link, and the space in "i 1" is expected to encode as "+".
  ASSERT_FALSE(settings_->Set(ctx_, settings::kConsoleBaseURL, "  https://mon.example/q/ "));
  Incident("i 1");
  Due("d1", "incident_id", "i 1", "incident.opened", "c1");
  Storm("st1");
  Member("m1", "st1", "g1", "warn", "wan", 0);
  // d1 and d2 are both due at kT, so insertion order puts the incident call first.
  Due("d2", "storm_id", "st1", "storm.opened", "c1");
  ASSERT_FALSE(svc_->Tick(ctx_));
  ASSERT_EQ(notifier_.calls.size(), 2u);
  EXPECT_EQ(notifier_.calls[0].payload.URL, "https://mon.example/q/incidents?incident=i+1");
  EXPECT_EQ(notifier_.calls[1].payload.URL, "https://mon.example/q/incidents?storm=st1");
}

TEST_F(TickTest, IncidentPayloads) {
  Incident("i1", "grp:g1");
  Signal("i1", "s1", "Desk", "Router");
  Signal("i1", "s2", "Laptop", "DNS", "dns");
  Signal("i1", "s3", "Desk", "Web", "http", "recovered");
  Signal("i1", "s4", "Desk", "Cam", "icmp", "recovered");
  // s3 and s4 recovered, s5 ended with target_deleted, and s1 and s2 are still firing.
  Signal("i1", "s5", "Desk", "Old", "icmp", "target_deleted");

  notifytext::Payload open = Build("incident_id", "i1", "incident.opened");
  EXPECT_EQ(open.Event, "incident.opened");
  EXPECT_EQ(open.State, "open");
  EXPECT_EQ(open.Severity, "error");
  EXPECT_EQ(open.GroupName, "Office");
  EXPECT_TRUE(open.GroupMerged);
  EXPECT_EQ(open.Attribution, "router");
  ASSERT_EQ(open.AttributionEvidence.size(), 1u);
  EXPECT_EQ(open.AttributionEvidence[0].Count, 2);
  // Two signals fire, and AgentCount is 2 although every signal belongs to agent a1.
  EXPECT_EQ(open.Details.size(), 2u);  // the firing ones
  EXPECT_TRUE(open.RecoveredTargets.empty());
  EXPECT_EQ(open.AgentCount, 2);
  EXPECT_EQ(open.Scope, "site");
  EXPECT_EQ(open.At, kNow);

  notifytext::Payload rec = Build("incident_id", "i1", "incident.resolved");
  EXPECT_TRUE(rec.Details.empty());
  // Only the two recovered signals are listed. The target_deleted one is left out.
  ASSERT_EQ(rec.RecoveredTargets.size(), 2u);
  EXPECT_EQ(rec.RecoveredTargets[0].Name, "Web");  // http before icmp
  EXPECT_EQ(rec.RecoveredTargets[1].Name, "Cam");
  EXPECT_EQ(rec.RecoveredTargets[1].Addr, "addr-Cam");
  EXPECT_EQ(rec.AgentCount, 2);

  Incident("ia", "agent:a1");
  // An agent_connectivity signal under an "agent:" open key turns the events into agent.offline
  // and agent.recovered.
  Signal("ia", "sa", "Desk", "", "", "", "agent_connectivity");
  notifytext::Payload off = Build("incident_id", "ia", "incident.opened");
  EXPECT_EQ(off.Event, "agent.offline");
  ASSERT_EQ(off.Agents.size(), 1u);
  EXPECT_EQ(off.Agents[0].AgentID, "a1");
  EXPECT_EQ(off.Agents[0].Name, "Desk");
  EXPECT_EQ(off.Agents[0].Reason, "left");
  // LastSeenAt equals kT, the time the signal was observed and confirmed.
  EXPECT_EQ(off.Agents[0].LastSeenAt, kT);
  EXPECT_EQ(off.AgentCount, 1);
  EXPECT_EQ(off.Scope, "single");
  EXPECT_EQ(Build("incident_id", "ia", "incident.resolved").Event, "agent.recovered");

  // Evidence that does not decode is left out.
  Exec("UPDATE incidents SET attribution_evidence = '{broken' WHERE id = 'i1'");
  EXPECT_TRUE(Build("incident_id", "i1", "incident.opened").AttributionEvidence.empty());
}

TEST_F(TickTest, StormPayloads) {
  Storm("st1", "resolved", kT.Add(Second * 90).Add(base::time::Millisecond * 700));
  // Members in two groups: m1 and m3 in g1 recovered, m2 in g2 ended with target_deleted.
  Member("m1", "st1", "g1", "warn", "dns", 0, "resolved", "recovered");
  Member("m2", "st1", "g2", "error", "wan", 10, "resolved", "target_deleted");
  Member("m3", "st1", "g1", "critical", "wan", 20, "resolved", "recovered");

  notifytext::Payload open = Build("storm_id", "st1", "storm.opened");
  EXPECT_EQ(open.StormID, "st1");
  EXPECT_EQ(open.IncidentID, "");
  EXPECT_EQ(open.Scope, "single");
  EXPECT_EQ(open.AgentCount, 1);
  ASSERT_TRUE(open.Storm);
  EXPECT_EQ(open.Storm->AgentName, "Desk");
  EXPECT_EQ(open.Storm->FaultCount, 3);
  EXPECT_EQ(open.Storm->GroupCount, 2);
  ASSERT_EQ(open.Storm->Groups.size(), 2u);
  EXPECT_EQ(open.Storm->Groups[0].Name, "Group g1");
  // Group g1 shows the highest severity of m1 and m3 (critical), and the layer dns of m1, the
  // earlier opened.
  EXPECT_EQ(open.Storm->Groups[0].Severity, "critical");
  EXPECT_EQ(open.Storm->Groups[0].Layer, "dns");
  // The opening carries a zero duration.
  EXPECT_EQ(open.Storm->DurationS, 0);

  notifytext::Payload rec = Build("storm_id", "st1", "storm.resolved");
  ASSERT_TRUE(rec.Storm);
  // The recovery counts only recovered members: m1 and m3, both in g1.
  EXPECT_EQ(rec.Storm->FaultCount, 2);
  EXPECT_EQ(rec.Storm->GroupCount, 1);
  // The storm resolved 90.7 seconds after kT, which truncates to 90.
  EXPECT_EQ(rec.Storm->DurationS, 90);

  Storm("st2", "resolved", kT.Add(base::time::Millisecond * 900));
  Member("n1", "st2", "g1", "warn", "wan", 0, "resolved", "recovered");
  auto json = base::json::Marshal(Build("storm_id", "st2", "storm.resolved"));
  ASSERT_TRUE(json);
  // 0.9 seconds truncates to zero, and the marshaled JSON then leaves duration_s out.
  EXPECT_EQ(json->find("duration_s"), std::string::npos) << *json;
}

TEST_F(TickTest, ListForIncident) {
  Storm("st1");
  Member("m1", "st1", "g1", "warn", "wan", 0);
  Incident("i2");
  Due("d1", "incident_id", "m1", "incident.opened", "c1", 30);
  // Channel "gone" has no row, so its name lists as empty. d2 is marked sent at its due time,
  // kT+10.
  Due("d2", "storm_id", "st1", "storm.opened", "gone", 10);
  Due("d3", "incident_id", "i2", "incident.opened", "c2", 5);
  Exec("UPDATE notification_deliveries SET status = 'sent', sent_at = due_at WHERE id = 'd2'");

  auto member = svc_->ListForIncident(ctx_, "m1");
  ASSERT_TRUE(member) << member.error().text();
  ASSERT_EQ(member->size(), 2u);
  // d2 (storm, due kT+10) sorts before d1 (incident, due kT+30). d3 of i2 is excluded.
  EXPECT_EQ((*member)[0].ID, "d2");
  EXPECT_EQ((*member)[0].StormID, "st1");
  EXPECT_EQ((*member)[0].ChannelName, "");
  EXPECT_EQ((*member)[0].SentAt, kT.Add(Second * 10));
  EXPECT_EQ((*member)[1].ID, "d1");
  EXPECT_EQ((*member)[1].ChannelName, "One");
  EXPECT_FALSE((*member)[1].SentAt);
  auto json = base::json::Marshal((*member)[1]);
  ASSERT_TRUE(json);
  // The empty storm_id and the null sent_at are omitted from d1's JSON.
  EXPECT_EQ(*json,
            "{\"id\":\"d1\",\"incident_id\":\"m1\",\"event_kind\":\"incident.opened\","
            "\"channel_id\":\"c1\",\"channel_name\":\"One\",\"status\":\"pending\","
            "\"due_at\":\"2026-05-28T20:27:10Z\"}");

  auto alone = svc_->ListForIncident(ctx_, "i2");
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->size(), 1u);
  // i2 has no storm, so only its own delivery is listed and st1's opening is not.
  EXPECT_EQ((*alone)[0].ID, "d3");
}

}  // namespace
}  // namespace quorvin::servercore::notifypolicy
