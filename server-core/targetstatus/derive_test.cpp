/*
 * Table-driven tests of deriveAgent, aggregate and targetBefore against a fixed clock. Each case
 * builds a targetRow with Icmp, which applies setTiming as the service would, points pairFacts at
 * values the test owns, and checks the row, the reason code and the agentAgg. Times come from Ago
 * relative to kNow, so windows such as the 90 s default for icmp with five packets can be crossed
 * by one second either way. Aggregate cases are built with A, whose defaults give an online,
 * normal, no-data row.
 */
#include "server-core/targetstatus/derive_internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::targetstatus {
namespace {

using base::time::Second;

// A fixed instant keeps sample ages exact; nothing here reads the wall clock.
const Time kNow = Time::Unix(1'780'000'000);
Time Ago(int64_t s) { return kNow.Add(-(Second * s)); }

// An enabled icmp monitor at configuration serial 3; the packet count goes both into the
// parameters setTiming reads and into pingCount, which the round check uses.
targetRow Icmp(int64_t packets = 5) {
  targetRow t;
  t.id = "t1";
  t.kind = "icmp";
  t.enabled = true;
  t.configSerial = 3;
  protocol::config::ProbeParams params;
  params.PacketCount = packets;
  setTiming(t, params);
  t.pingCount = packets;
  t.detection = fault::DefaultDetection();
  return t;
}
// Positional fields: agent id, name, online; index stays zero.
const applicablePair kOnline{"a1", "Desk", true};

// Every field a block can carry is set, so tests can see which of them each status copies; serial
// 3 matches Icmp unless overridden.
msRow Reported(const std::string& status, int64_t serial = 3) {
  msRow m;
  m.status = status;
  m.source = "reported";
  m.targetConfigSerial = serial;
  m.missing = {"net.icmp"};
  m.matchedSelector = "sel";
  m.reason = "why";
  return m;
}

TEST(DeriveAgent, ExecutionState) {
  struct Case {
    const char* name;
    bool enabled, online;
    std::optional<msRow> ms;
    const char* exec;
    const char* reason;
  };
  // Same status as a collecting row but not sent by the agent, so the row must stay pending.
  msRow predicted = Reported("active");
  predicted.source = "predicted";
  // Disabled beats an online agent with an active report, and offline beats an active report; a
  // collecting row with no sample gets probe_no_data. The last four cases cover each way a status
  // row fails to count: absent, predicted, older serial, unknown status.
  const Case cases[] = {
      {"disabled", false, true, Reported("active"), "disabled", "target_disabled"},
      {"offline", true, false, Reported("active"), "agent_offline", "agent_offline"},
      {"collecting", true, true, Reported("active"), "collecting", "probe_no_data"},
      {"unsupported", true, true, Reported("unsupported"), "unsupported", "unsupported"},
      {"target blocked", true, true, Reported("target_blocked"), "target_blocked",
       "target_blocked"},
      {"permission blocked", true, true, Reported("permission_blocked"), "permission_blocked",
       "permission_blocked"},
      {"no row", true, true, std::nullopt, "pending", "awaiting_status_report"},
      {"predicted row", true, true, predicted, "pending", "awaiting_status_report"},
      {"older generation", true, true, Reported("active", 2), "pending",
       "awaiting_status_report"},
      {"other status", true, true, Reported("paused"), "pending", "awaiting_status_report"},
  };
  for (const Case& c : cases) {
    targetRow t = Icmp();
    t.enabled = c.enabled;
    applicablePair p = kOnline;
    p.online = c.online;
    // pairFacts holds pointers, so it points at the case's own msRow, which lives for the whole
    // iteration.
    pairFacts f{.ms = c.ms ? &*c.ms : nullptr};
    auto [row, agg] = deriveAgent(t, p, f, kNow);
    EXPECT_EQ(row.ExecutionState, c.exec) << c.name;
    EXPECT_EQ(row.ReasonCode, c.reason) << c.name;
    EXPECT_EQ(agg.exec, c.exec) << c.name;
  }
  // Only a permission block names the missing permissions; blocks carry their selector.
  msRow perm = Reported("permission_blocked");
  auto [row, agg] = deriveAgent(Icmp(), kOnline, {.ms = &perm}, kNow);
  EXPECT_EQ(row.MissingPermissions, std::vector<std::string>{"net.icmp"});
  EXPECT_EQ(row.MatchedSelector, "sel");
  EXPECT_EQ(row.BlockReason, "why");
  // An unsupported row keeps its reason but copies neither the missing permissions nor the
  // selector.
  msRow uns = Reported("unsupported");
  auto [row2, agg2] = deriveAgent(Icmp(), kOnline, {.ms = &uns}, kNow);
  EXPECT_TRUE(row2.MissingPermissions.empty());
  EXPECT_EQ(row2.MatchedSelector, "");
  EXPECT_EQ(row2.BlockReason, "why");
}

TEST(DeriveAgent, StaleWindows) {
  struct Case {
    const char* name;
    std::string kind;
    std::optional<int64_t> upload;
    bool reported;
    int64_t want;
  };
  // A reported 10 s interval and 2000 ms deadline give 90 s; a 30 s upload leaves it at 90, while
  // a 60 s upload raises it to 150. An unreported nat monitor uses the window of its own defaults,
  // 5460 s.
  const Case cases[] = {
      {"reported 10 s / 2000 ms, no upload", "icmp", std::nullopt, true, 90},
      {"reported with a 30 s upload", "icmp", 30, true, 90},
      {"reported with a 60 s upload", "icmp", 60, true, 150},
      {"unreported nat", "nat", std::nullopt, false, 5460},
  };
  for (const Case& c : cases) {
    targetRow t = Icmp();
    t.kind = c.kind;
    // Timing is recomputed for the new kind with default parameters, since Icmp set it for icmp.
    setTiming(t, {});
    msRow m = Reported("active");
    m.effInterval = 10;
    m.cycleDeadline = 2000;
    m.uploadInterval = c.upload;
    // Only the reported case passes the status row, so the unreported one falls back to the window
    // from setTiming.
    auto [row, agg] = deriveAgent(t, kOnline, {.ms = c.reported ? &m : nullptr}, kNow);
    EXPECT_EQ(row.StaleAfterSeconds, c.want) << c.name;
  }
  // A host monitor gets no window and no probe state, even with no facts at all.
  targetRow host = Icmp();
  host.kind = "host";
  auto [row, agg] = deriveAgent(host, kOnline, {}, kNow);
  EXPECT_FALSE(row.StaleAfterSeconds);
  EXPECT_EQ(row.ProbeState, "not_applicable");
}

TEST(DeriveAgent, ProbeState) {
  msRow active = Reported("active");
  auto loss = [](double v, int64_t age) {
    // Loss samples timestamped age seconds before kNow.
    return sampleVal{"probe.icmp.loss_pct", "%", Ago(age).UnixSec(), v};
  };
  struct Case {
    const char* name;
    std::optional<sampleVal> primary, sent;
    std::optional<Time> changed;
    const char* probe;
    const char* reason;
  };
  // healthy and failed differ only in loss value; a sent count of 5 matches the 5 packets, so the
  // round is complete. The incomplete round sends 3 of 5. The sent sample of another round has a
  // full count but a different timestamp, so it counts as zero. The last two cases show that a
  // 100% loss sample older than the configuration change, or 91 s old, never reaches
  // classification.
  const Case cases[] = {
      {"no sample", std::nullopt, std::nullopt, std::nullopt, "no_data", "probe_no_data"},
      {"healthy", loss(0, 10), sampleVal{"probe.icmp.sent", "", Ago(10).UnixSec(), 5},
       std::nullopt, "healthy", "ok"},
      {"failed", loss(100, 10), sampleVal{"probe.icmp.sent", "", Ago(10).UnixSec(), 5},
       std::nullopt, "failed", "probe_failed"},
      {"incomplete round", loss(0, 10), sampleVal{"probe.icmp.sent", "", Ago(10).UnixSec(), 3},
       std::nullopt, "no_data", "probe_no_data"},
      {"sent of another round", loss(0, 10),
       sampleVal{"probe.icmp.sent", "", Ago(20).UnixSec(), 5}, std::nullopt, "no_data",
       "probe_no_data"},
      {"before the configuration changed", loss(100, 30), std::nullopt, Ago(20), "no_data",
       "probe_no_data"},
      {"stale by the default window", loss(100, 91), std::nullopt, std::nullopt, "stale",
       "probe_stale"},
  };
  for (const Case& c : cases) {
    targetRow t = Icmp();
    t.configChangedAt = c.changed;
    // Default window of icmp with 5 packets: max(30, 10 + 2 * 10) + 60 = 90 s.
    pairFacts f{.ms = &active,
                .primary = c.primary ? &*c.primary : nullptr,
                .sent = c.sent ? &*c.sent : nullptr};
    auto [row, agg] = deriveAgent(t, kOnline, f, kNow);
    EXPECT_EQ(row.ProbeState, c.probe) << c.name;
    EXPECT_EQ(row.ReasonCode, c.reason) << c.name;
  }
  // The incomplete round still shows its value.
  sampleVal v = loss(0, 10), sent{"probe.icmp.sent", "", Ago(10).UnixSec(), 3};
  // Even the incomplete round exposes its value, metric kind and time.
  auto [row, agg] = deriveAgent(Icmp(), kOnline, {.ms = &active, .primary = &v, .sent = &sent}, kNow);
  EXPECT_EQ(row.LastValue, 0);
  EXPECT_EQ(row.LastMetricKind, "probe.icmp.loss_pct");
  EXPECT_EQ(row.LastObservedAt, Ago(10));
  // A reported schedule widens the window.
  msRow slow = active;
  // A reported 60 s interval and 5000 ms deadline widen the window past 200 s, and Icmp(0) turns
  // the round check off, so a sample 200 s old stays healthy.
  slow.effInterval = 60;
  slow.cycleDeadline = 5000;
  sampleVal old = loss(0, 200);
  auto [row2, agg2] = deriveAgent(Icmp(0), kOnline, {.ms = &slow, .primary = &old}, kNow);
  EXPECT_EQ(row2.ProbeState, "healthy");
}

TEST(DeriveAgent, FaultAndConfirmation) {
  msRow active = Reported("active");
  // Two failed rounds, needRounds 0, last updated 10 s ago.
  detState det{.failRounds = 2, .needRounds = 0, .firstFailTS = Ago(30).UnixSec(),
               .updatedAt = Ago(10)};
  auto [row, agg] = deriveAgent(Icmp(), kOnline, {.ms = &active, .det = &det}, kNow);
  ASSERT_TRUE(row.Confirm);
  // A needRounds of 0 falls back to the default detection settings, which the test expects to need
  // three rounds.
  EXPECT_EQ(*row.Confirm, (ConfirmProgress{2, 3, Ago(30)}));  // need from the settings
  EXPECT_EQ(row.FaultState, "confirming");
  EXPECT_EQ(row.ReasonCode, "fault_confirming");

  // A streak last counted before the configuration changed is not shown.
  targetRow changed = Icmp();
  // The configuration changed 5 s ago, after the streak was last updated 10 s ago, so the streak
  // is hidden.
  changed.configChangedAt = Ago(5);
  auto [row2, agg2] = deriveAgent(changed, kOnline, {.ms = &active, .det = &det}, kNow);
  EXPECT_FALSE(row2.Confirm);
  EXPECT_EQ(row2.FaultState, "normal");

  // Evidence of "[]" counts as none.
  firingSignal sig{.signalID = "sg1", .incidentID = "i1", .severity = "error", .title = "T",
                   .attribution = "", .attrEv = "[]", .observedAt = Ago(100),
                   .confirmedAt = Ago(50)};
  targetRow disabled = Icmp();
  disabled.enabled = false;
  // A firing signal still marks a disabled monitor faulted, while the reason stays target_disabled
  // because the row is not collecting.
  auto [row3, agg3] = deriveAgent(disabled, kOnline, {.ms = &active, .signal = &sig}, kNow);
  EXPECT_EQ(row3.FaultState, "faulted");
  EXPECT_EQ(row3.ProbeState, "not_applicable");
  EXPECT_EQ(row3.ReasonCode, "target_disabled");
  ASSERT_TRUE(row3.Fault);
  EXPECT_TRUE(row3.Fault->AttributionEvidence.text.empty());
}

TEST(DeriveAgent, PendingExpiresAfterTheDefaultWindow) {
  // A predicted row with no status: pending since the assignment, with no configuration change to
  // compete.
  msRow assigned;
  assigned.source = "predicted";
  assigned.assignedAt = Ago(91);
  // Assigned 91 s ago against the 90 s default window, so it has expired; 89 s below has not.
  auto [row, agg] = deriveAgent(Icmp(), kOnline, {.ms = &assigned}, kNow);
  EXPECT_EQ(row.PendingSince, Ago(91));
  EXPECT_TRUE(agg.pendingExpired);
  assigned.assignedAt = Ago(89);
  auto [row2, agg2] = deriveAgent(Icmp(), kOnline, {.ms = &assigned}, kNow);
  EXPECT_FALSE(agg2.pendingExpired);
}

// Same positional order as agentAgg: exec, probe, fault, online, pendingExpired.
agentAgg A(const char* exec, const char* probe = "no_data", const char* fault = "normal",
           bool online = true, bool expired = false) {
  return agentAgg{exec, probe, fault, online, expired};
}

TEST(Aggregate, DecisionTable) {
  struct Case {
    const char* name;
    bool enabled;
    std::vector<agentAgg> rows;
    const char* state;
    int64_t affected;
  };
  // Each case tests one rule of the precedence. Faulted counts only the faulted agent, and failed
  // plus stale is partial because the stale row collects without failing. Offline plus blocked
  // falls through to blocked with count 1, since the blocked row is online. One stale row loses to
  // one healthy one.
  const Case cases[] = {
      {"disabled", false, {A("disabled", "not_applicable", "faulted")}, "disabled", 0},
      {"unassigned", true, {}, "unassigned", 0},
      {"faulted", true, {A("collecting", "failed", "faulted"), A("collecting", "healthy")},
       "faulted", 1},
      {"confirming", true, {A("collecting", "failed", "confirming"), A("pending")},
       "confirming", 1},
      {"all failed", true, {A("collecting", "failed"), A("collecting", "failed")},
       "probe_failed", 2},
      {"failed and healthy", true, {A("collecting", "failed"), A("collecting", "healthy")},
       "partial_failure", 1},
      {"failed and stale", true, {A("collecting", "failed"), A("collecting", "stale")},
       "partial_failure", 1},
      {"offline and blocked", true,
       {A("agent_offline", "no_data", "normal", false), A("target_blocked")}, "blocked", 1},
      {"all blocked", true, {A("unsupported"), A("permission_blocked")}, "blocked", 2},
      {"all offline", true,
       {A("agent_offline", "no_data", "normal", false), A("agent_offline", "no_data", "normal", false)},
       "agent_offline", 2},
      {"pending", true, {A("pending"), A("pending", "no_data", "normal", true, true)}, "pending",
       1},
      {"pending expired and offline", true,
       {A("pending", "no_data", "normal", true, true), A("agent_offline", "no_data", "normal", false)},
       "no_data", 1},
      {"stale and healthy", true, {A("collecting", "stale"), A("collecting", "healthy")},
       "healthy", 0},
      {"stale", true, {A("collecting", "stale"), A("collecting", "no_data")}, "stale", 1},
      {"no data", true, {A("collecting", "no_data"), A("pending")}, "no_data", 1},
      {"not applicable only", true, {A("collecting", "not_applicable")}, "healthy", 0},
  };
  for (const Case& c : cases) {
    auto [state, affected] = aggregate(c.enabled, c.rows);
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(affected, c.affected) << c.name;
  }
}

TEST(SortTargets, DefaultGroupThenGroupKindNameID) {
  auto S = [](bool def, const char* group, const char* kind, const char* name, const char* id) {
    targetRow t;
    t.groupIsDefault = def;
    t.groupName = group;
    t.kind = kind;
    t.name = name;
    t.id = id;
    return t;
  };
  // Expected order: group Z first as the default, all tcp, names a, a, b, with the tie between the
  // a rows settled by id, t4 before t5; then group A with dns before icmp, then group B.
  const std::vector<targetRow> rows = {S(false, "A", "icmp", "x", "t1"), S(true, "Z", "tcp", "b", "t2"),
                                       S(false, "A", "dns", "y", "t3"), S(true, "Z", "tcp", "a", "t5"),
                                       S(true, "Z", "tcp", "a", "t4"), S(false, "B", "dns", "a", "t6")};
  std::vector<const targetRow*> v;
  for (const targetRow& t : rows) v.push_back(&t);
  // Stable sort over pointers; targetBefore's id key already breaks every tie here.
  std::stable_sort(v.begin(), v.end(), [](const targetRow* a, const targetRow* b) { return targetBefore(*a, *b); });
  std::vector<std::string> ids;
  for (const targetRow* t : v) ids.push_back(t->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t4", "t5", "t2", "t3", "t1", "t6"}));
}

}  // namespace
}  // namespace quorvin::servercore::targetstatus
