/*
 * Exercises Service::Ingest against a temporary database seeded by the fixture, with fakes that
 * record what fault evaluation, baselines and traces were asked, and checks the ledger, samples,
 * series and bus events that result. The cases cover exactly-once storage over the full 64-bit
 * sequence range, the acknowledged watermark (including one rebuilt from the ledger by a second
 * Service over the same database), dropping metrics whose target is of an earlier generation,
 * deleted, disabled or out of scope, rollback on a detector error, and merging target ids into one
 * status event. FakeBaseliner's during hook runs after the reads and before the writer
 * transaction, so tests use it to change configuration inside that window.
 */
#include "server-core/ingest/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "server-core/fault/signals.h"
#include "server-core/ingest/adapters.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::ingest {
namespace {

namespace tel = protocol::telemetry;
using base::time::Second;

constexpr char kAgent[] = "agent_a";
constexpr char kSite[] = "site_default";

// Sample times are offsets from two hours ago: the metric store refuses samples past retention.
int64_t Base() {
  // Computed once and rounded down to a whole minute, so every metric of the run shares one
  // origin; e.g. a clock at 10,000,000 s gives 9,992,800, then 9,992,760 after rounding.
  static const int64_t base = (base::time::Now().UnixSec() - 7200) / 60 * 60;
  return base;
}

// An empty monitor with serial 0 makes a metric not tied to any monitor; target carries names such
// as "host" or an interface.
tel::Metric metric(std::string kind, double v, int64_t ts, std::string monitor = "",
                   int64_t serial = 0, std::string target = "") {
  tel::Metric m;
  m.Kind = std::move(kind);
  m.Value = v;
  m.TS = Time::Unix(Base() + ts);
  m.MonitorID = std::move(monitor);
  m.ConfigSerial = serial;
  m.Target = std::move(target);
  return m;
}

// Schema version 5 is the only one accepted (see RefusesOtherSchemas); SentAt is fixed because
// nothing here depends on it.
tel::Packet packet(uint64_t seq, std::vector<tel::Metric> metrics = {}) {
  tel::Packet p;
  p.SchemaVersion = 5;
  p.Sequence = seq;
  p.SentAt = Time::Unix(1000);
  p.Metrics = std::move(metrics);
  return p;
}

// Records what ingest asked of fault detection; can be told to fail.
struct FakeEvaluator : Evaluator {
  std::vector<std::vector<fault::Round>> agentCalls;
  std::vector<std::vector<fault::HostRound>> hostCalls;
  int published = 0;
  Error fail;
  std::vector<std::string> changed;

  // The failure is returned before the call is recorded, so a failing evaluation leaves agentCalls
  // unchanged.
  Result<fault::Outcome> EvaluateAgentTx(const Context&, store::Tx&, std::string_view,
                                         std::string_view, const std::vector<fault::Round>& r) override {
    if (fail) return fail;
    agentCalls.push_back(r);
    return fault::Outcome{.ChangedTargetIDs = changed};
  }
  Result<fault::Outcome> EvaluateHostTx(const Context&, store::Tx&, std::string_view,
                                        std::string_view, const std::vector<fault::HostRound>& r,
                                        const std::map<std::string, fault::HostMountView>&) override {
    hostCalls.push_back(r);
    // Always reports host_1 and an empty id as changed; the host test shows the empty id never
    // reaches the status event.
    return fault::Outcome{.ChangedTargetIDs = {"host_1", ""}};
  }
  void PublishOutcome(const Context&, const fault::Outcome*) override { ++published; }
};

struct FakeBaseliner : Baseliner {
  std::mutex mu;  // bands are read before the writer takes a packet, so two sessions call at once
  std::vector<std::map<baseline::BandKey, int64_t>> calls;
  std::function<void()> during;
  Result<std::map<baseline::BandKey, baseline::Band>> Bands(
      const Context&, std::string_view, const std::map<baseline::BandKey, int64_t>& want) override {
    {
      std::lock_guard l(mu);
      calls.push_back(want);
    }
    // Runs outside the lock after the request is recorded, which is the gap between the reads and
    // the writer transaction.
    if (during) during();
    std::map<baseline::BandKey, baseline::Band> out;
    // Every requested key gets the same band, so tests can look for P95 20 on any round.
    for (const auto& [k, serial] : want) out[k] = baseline::Band{.P50 = 10, .P95 = 20, .Days = 3, .Samples = 30};
    return out;
  }
};

struct FakeTracer : Tracer {
  int stored = 0, published = 0;
  Result<TraceOutcome> IngestTracesTx(const Context&, store::Tx&, std::string_view,
                                      std::string_view, const std::vector<tel::TraceResult>& t) override {
    // Counts traces and returns an empty outcome, which is still published once.
    stored += static_cast<int>(t.size());
    return TraceOutcome{};
  }
  void PublishTraceOutcome(const Context&, const TraceOutcome*) override { ++published; }
};

class IngestTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Stops when the base fixture failed fatally, so nothing is seeded into a missing database.
    if (HasFatalFailure()) return;
    AddSite({});
    AddSite({.id = "site_b", .name = "B"});
    AddAgent({.id = kAgent});
    AddMonitorGroup({.id = "mgrp_all", .name = "all"});
    // Not for all agents and linked to no agent group, so probe_out stays out of the agent's
    // scope.
    AddMonitorGroup({.id = "mgrp_none", .name = "none", .all_agents = false});
    // Belongs to site_b, so its monitor never matches the session's site kSite.
    AddMonitorGroup({.id = "mgrp_b", .site_id = "site_b", .name = "b"});
    // Serial 2 is the current generation; metrics must carry it to be stored.
    AddMonitor({.id = "probe_tcp", .group_id = "mgrp_all", .kind = "tcp", .target = "example.org",
                .config_serial = 2});
    AddMonitor({.id = "probe_out", .group_id = "mgrp_none", .kind = "tcp", .config_serial = 2});
    AddMonitor({.id = "probe_b", .site_id = "site_b", .group_id = "mgrp_b", .kind = "tcp",
                .config_serial = 2});
    metrics_ = std::make_unique<metrics::Store>(db_.get());
    // Each collected status event stands for one applied packet that measured a monitor, which
    // lets tests count applications.
    bus_.Subscribe(eventbus::kTopicTargetStatusChanged, [this](const eventbus::Message& m) {
      if (auto* p = std::any_cast<eventbus::TargetStatusChanged>(&m.Payload)) events_.push_back(*p);
    });
    // Wires every optional dependency; tests that need a bare service build their own with only db
    // and metrics.
    svc_ = std::make_unique<Service>(Deps{.db = *db_, .bus = &bus_, .metrics = *metrics_,
                                          .fault = &eval_, .baseline = &bands_, .tracer = &tracer_});
  }

  // Counts every stored sample, including the availability sample written for each evaluated probe
  // metric.
  int64_t Samples() { return QueryInt("SELECT COUNT(*) FROM all_samples"); }

  eventbus::Bus bus_;
  std::vector<eventbus::TargetStatusChanged> events_;
  FakeEvaluator eval_;
  FakeBaseliner bands_;
  FakeTracer tracer_;
  std::unique_ptr<metrics::Store> metrics_;
  std::unique_ptr<Service> svc_;
};

TEST_F(IngestTest, RefusesOtherSchemas) {
  tel::Packet p = packet(1);
  p.SchemaVersion = 4;
  Result<Ack> r = svc_->Ingest(ctx_, kAgent, kSite, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unsupported schema_version 4 (this build speaks 5; upgrade the other side)");
  // A refused schema writes no ledger row, so the same sequence can be sent again once it is
  // supported.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 0);
}

// 2^63 is the first sequence that does not fit a signed 64-bit integer; kTop is the largest
// possible sequence.
constexpr uint64_t kHalf = uint64_t(1) << 63;
constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

TEST_F(IngestTest, EverySixtyFourBitSequenceIsStoredOnceAndAcknowledged) {
  // Each packet measures the monitor at its own time, so a packet that is applied shows as one
  // evaluation and one status event; a dropped repeat shows as neither.
  struct Step {
    uint64_t seq, ack;
    bool applied;
  };
  // The first three rise and are applied, each acknowledged as the new high; the last three repeat
  // them and are acknowledged with kTop.
  const Step steps[] = {
      {kHalf - 1, kHalf - 1, true}, {kHalf, kHalf, true},  {kTop, kTop, true},
      {kHalf - 1, kTop, false},     {kHalf, kTop, false},  {kTop, kTop, false},
  };
  int64_t t = 1000;
  size_t applied = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seq);
    // Each packet measures 30 s later, so an applied packet is a new round and not a repeated
    // measurement.
    t += 30;
    Result<Ack> r = svc_->Ingest(ctx_, kAgent, kSite,
                                 packet(s.seq, {metric("probe.tcp.ok", 1, t, "probe_tcp", 2)}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->HighestSequence, s.ack);
    if (s.applied) ++applied;
    EXPECT_EQ(eval_.agentCalls.size(), applied);
    EXPECT_EQ(events_.size(), applied);
  }
  // One ledger row each, in SQLite's signed integer with the same bits: values below 2^63, all
  // that databases held before, keep their meaning.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 3);
  // Two's complement bits: kHalf - 1 is stored as INT64_MAX, kHalf as INT64_MIN and kTop as -1.
  for (int64_t stored : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                         int64_t(-1)}) {
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets WHERE sequence=?", {stored}), 1) << stored;
  }
  EXPECT_EQ(Samples(), 6);  // three metrics and their availability samples
}

TEST_F(IngestTest, WatermarkReadBackFromTheLedgerOrdersSequencesAsUnsigned) {
  // After a restart the watermark comes from the ledger alone.
  struct Case {
    const char* agent;
    std::vector<uint64_t> stored;
    uint64_t want;
  };
  // Signed ordering would fail here: agent_half's rows (INT64_MAX, INT64_MIN) would give kHalf -
  // 1, and agent_top's (-1, 1) would give 1.
  const Case cases[] = {
      {"agent_low", {5, 7}, 7},
      {"agent_half", {kHalf - 1, kHalf}, kHalf},
      {"agent_top", {kTop, 1}, kTop},
      {"agent_high", {kTop, kHalf}, kTop},
  };
  for (const Case& c : cases) {
    for (uint64_t seq : c.stored) ASSERT_TRUE(svc_->Ingest(ctx_, c.agent, kSite, packet(seq)));
  }
  // A second service with an empty cache, so its watermark can only come from the ledger rows.
  Service restarted(Deps{.db = *db_, .metrics = *metrics_});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    // Sequence 2 is new to every agent and below each stored high, so it is applied and the ack
    // shows the ledger's unsigned maximum.
    Result<Ack> r = restarted.Ingest(ctx_, c.agent, kSite, packet(2));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->HighestSequence, c.want);
  }
}

TEST_F(IngestTest, DuplicateWritesAndPublishesNothing) {
  // One monitor metric and one host metric with no monitor; only the first is evaluated.
  tel::Packet p = packet(7, {metric("probe.tcp.ok", 1, 1000, "probe_tcp", 2),
                             metric("host.cpu.pct", 20, 1000, "", 0, "host")});
  tel::Event e{.ID = "ev1", .TS = Time::Unix(1000), .Type = "probe.overload", .Severity = "warn"};
  p.Events = {e};
  Result<Ack> first = svc_->Ingest(ctx_, kAgent, kSite, p);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->HighestSequence, 7u);
  int64_t samples = Samples();
  EXPECT_EQ(samples, 3);  // two metrics and one availability sample
  ASSERT_EQ(events_.size(), 1u);
  // Only the measured monitor is named; the host metric adds no target.
  EXPECT_EQ(events_[0].TargetIDs, std::vector<std::string>{"probe_tcp"});
  EXPECT_EQ(eval_.published, 1);

  Exec("DELETE FROM events");  // a real repeat would be ignored anyway; this shows nothing is written
  Result<Ack> again = svc_->Ingest(ctx_, kAgent, kSite, p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->HighestSequence, 7u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(Samples(), samples);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(eval_.published, 1);
  EXPECT_EQ(eval_.agentCalls.size(), 1u);

  // An older packet, applied late, is acknowledged with the highest stored sequence.
  Result<Ack> older = svc_->Ingest(ctx_, kAgent, kSite, packet(3));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->HighestSequence, 7u);
}

TEST_F(IngestTest, GenerationFilterKeepsCurrentTargetsAndMonitorlessMetrics) {
  AddMonitor({.id = "probe_gone", .group_id = "mgrp_all", .kind = "tcp", .config_serial = 2});
  // Removing the task row after creating it makes probe_gone a deleted monitor.
  Exec("DELETE FROM probe_tasks WHERE id='probe_gone'");
  AddMonitor({.id = "probe_off", .group_id = "mgrp_all", .kind = "tcp", .enabled = false,
              .config_serial = 2});
  tel::Packet p = packet(1, {
      metric("probe.tcp.ok", 0, 1000, "probe_off", 2),   // disabled: stored, not evaluated
      metric("probe.tcp.ok", 1, 1000, "probe_tcp", 2),
      metric("probe.tcp.ok", 1, 1000, "probe_tcp", 1),   // earlier generation
      metric("probe.tcp.ok", 1, 1000, "probe_gone", 2),  // deleted
      metric("probe.tcp.ok", 1, 1000, "probe_out", 2),   // not in the agent's scope
      metric("probe.tcp.ok", 1, 1000, "probe_b", 2),     // another site
      metric("wifi.signal_dbm", -60, 1000, "", 0, "wlan0"),
      metric("agent.cpu_pct", 3, 1000),
  });
  p.AgentID = "agent_other";  // the session's identity counts
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite, p));
  // Five series: probe_off's metric, probe_tcp's metric and its availability series, the interface
  // metric and the agent metric; the earlier-generation, deleted, out-of-scope and other-site
  // metrics leave none.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM series WHERE agent_id=?", {kAgent}), 5);
  // probe_tcp has the kind it reported plus the availability series derived from it.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM series WHERE monitor_id='probe_tcp'"), 2);
  // probe_off is disabled, so its metric is stored but gets no availability series.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM series WHERE monitor_id='probe_off'"), 1);
  EXPECT_EQ(Samples(), 5);
  // Of all the metrics only probe_tcp at serial 2 becomes a round.
  ASSERT_EQ(eval_.agentCalls.size(), 1u);
  ASSERT_EQ(eval_.agentCalls[0].size(), 1u);
  EXPECT_EQ(eval_.agentCalls[0][0].TargetID, "probe_tcp");
  // The ledger row is keyed by the session's agent, not by the id inside the packet.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets WHERE agent_id=?", {kAgent}), 1);
}

TEST_F(IngestTest, TheTransactionReadsTheConfigurationAgain) {
  // A detection settings row with smart detection on for probe_tcp.
  Exec("INSERT INTO probe_detection_settings(target_id, smart_enabled, updated_at) "
       "VALUES('probe_tcp', 1, ?)", {Time::Unix(0)});
  // The target changes generation after the first look but before the transaction.
  bands_.during = [this] { Exec("UPDATE probe_tasks SET config_serial=3 WHERE id='probe_tcp'"); };
  tel::Packet p = packet(1, {metric("probe.tcp.ok", 1, 1000, "probe_tcp", 2),
                             metric("probe.tcp.connect_ms", 12, 1000, "probe_tcp", 2)});
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite, p));
  // Bands are asked for once, before the transaction, for the degradation kind connect_ms at the
  // serial seen then (2); probe.tcp.ok needs no band.
  ASSERT_EQ(bands_.calls.size(), 1u);
  EXPECT_EQ(bands_.calls[0].size(), 1u);
  EXPECT_EQ(bands_.calls[0].begin()->first.MetricKind, "probe.tcp.connect_ms");
  EXPECT_EQ(bands_.calls[0].begin()->second, 2);
  // Inside the transaction probe_tcp is at serial 3, so both serial-2 metrics count as an earlier
  // generation: no samples, no evaluation, no event.
  EXPECT_EQ(Samples(), 0);
  EXPECT_TRUE(eval_.agentCalls.empty());
  EXPECT_TRUE(events_.empty());

  // Bands reach the rounds of the current generation.
  bands_.during = nullptr;
  // The same measurements at serial 3 and 30 s later now match the current generation.
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite,
                           packet(2, {metric("probe.tcp.ok", 1, 1030, "probe_tcp", 3),
                                      metric("probe.tcp.connect_ms", 12, 1030, "probe_tcp", 3)})));
  ASSERT_EQ(eval_.agentCalls.size(), 1u);
  // The fake's P95 of 20 reaches the round through the band key.
  EXPECT_EQ(eval_.agentCalls[0][0].Baselines.at("probe.tcp.connect_ms").P95, 20);
}

TEST_F(IngestTest, LatestValuesFollowWhatWasStored) {
  // The monitor leaves the agent's scope between the first look and the transaction: its
  // metrics are not stored, so they must not become latest values either.
  bands_.during = [this] { Exec("UPDATE monitor_groups SET all_agents=0 WHERE id='mgrp_all'"); };
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite,
                           packet(1, {metric("probe.tcp.ok", 1, 1000, "probe_tcp", 2),
                                      metric("probe.tcp.connect_ms", 12, 1000, "probe_tcp", 2),
                                      metric("agent.cpu_pct", 3, 1000)})));
  // Only agent.cpu_pct is stored; the probe metrics and their availability sample are dropped.
  EXPECT_EQ(Samples(), 1);
  Result<std::vector<metrics::Point>> latest = metrics_->LatestSnapshot(ctx_, kAgent, 0);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  // Latest values hold only what was stored, so the dropped probe metrics are absent.
  EXPECT_EQ((*latest)[0].Kind, "agent.cpu_pct");
}

TEST_F(IngestTest, EvaluatorErrorRollsThePacketBackSoTheResendApplies) {
  eval_.fail = base::errors::New("detector broke");
  tel::Packet p = packet(1, {metric("probe.tcp.ok", 0, 1000, "probe_tcp", 2)});
  p.Events = {tel::Event{.ID = "ev1", .TS = Time::Unix(1000), .Type = "t"}};
  // The failing evaluation undoes the whole packet: ledger, events and samples stay empty, and no
  // status event is published.
  ASSERT_FALSE(svc_->Ingest(ctx_, kAgent, kSite, p));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(Samples(), 0);
  EXPECT_TRUE(events_.empty());

  // Clearing the error; because the ledger row was rolled back, the resend of the same sequence is
  // not a duplicate.
  eval_.fail = Error();
  Result<Ack> r = svc_->Ingest(ctx_, kAgent, kSite, p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->HighestSequence, 1u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM events"), 1);
  // The probe metric plus its availability sample.
  EXPECT_EQ(Samples(), 2);
}

TEST_F(IngestTest, ReEnrolledAgentStartsItsSequencesAgain) {
  // Leaves 40 as the agent's cached watermark.
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite, packet(40)));
  // What the registry does in its re-enrolment transaction, then its hook.
  Exec("DELETE FROM agent_packets WHERE agent_id=?", {kAgent});
  // Drops the cached 40, so the ack reflects the emptied ledger and the new sequence 1.
  svc_->ResetSeqWatermark(ctx_, kAgent);
  Result<Ack> r = svc_->Ingest(ctx_, kAgent, kSite, packet(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HighestSequence, 1u);
}

// Two threads send the same packet at once; both must be acknowledged, but the packet applies only
// once.
TEST_F(IngestTest, OnePacketFromTwoSessionsAppliesOnce) {
  tel::Packet p = packet(9, {metric("probe.tcp.ok", 1, 1000, "probe_tcp", 2)});
  p.Events = {tel::Event{.ID = "ev1", .TS = Time::Unix(1000), .Type = "t"}};
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      Result<Ack> r = svc_->Ingest(ctx_, kAgent, kSite, p);
      if (r && r->HighestSequence == 9) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 2);
  // One ledger row, one evaluation and one status event prove the second copy was treated as a
  // duplicate.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 1);
  EXPECT_EQ(eval_.agentCalls.size(), 1u);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(IngestTest, RecordsOfThePacketAndTheirStoredForms) {
  tel::Packet p = packet(1);
  // A time with a two-hour offset and half a second, to check conversion to UTC.
  Result<Time> sent = base::time::ParseRFC3339("2026-01-02T10:00:00.5+02:00");
  ASSERT_TRUE(sent);
  p.SentAt = *sent;
  tel::Event e{.ID = "ev1", .TS = *sent, .Type = "probe.overload", .Layer = "local",
               .Severity = "warn", .Message = std::string(10000, 'm'),
               .Attrs = {{"b", "2"}, {"a", "1"}}};
  p.Events = {e, tel::Event{.ID = "ev2", .TS = *sent, .Type = "x"}};
  // A device with a 1000-character hostname, to check truncation.
  p.InventoryDelta = {tel::InventoryItem{.Kind = "device", .Op = "upsert", .MAC = "aa:bb",
                                         .Hostname = std::string(1000, 'h')}};
  // Three snapshots at rising times; only the latest one's interfaces are kept.
  for (int i = 0; i < 3; ++i) {
    tel::InterfaceSnapshot s;
    s.SampledAt = Time::Unix(1000 + i);
    s.WiFiState = "ok";
    s.Interfaces = std::vector<tel::InterfaceState>{tel::InterfaceState{.Name = "eth" + std::to_string(i)}};
    p.InterfaceSnapshots.push_back(s);
  }
  // An empty trace result is enough to reach the tracer, which stores and publishes once.
  p.TraceResults = {tel::TraceResult{}};
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite, p));
  // The offset is removed and the instant is stored in UTC, half second kept.
  EXPECT_EQ(QueryText("SELECT sent_at FROM agent_packets"), "2026-01-02 08:00:00.5 +0000 UTC");
  EXPECT_EQ(QueryText("SELECT ts FROM events WHERE id='ev1'"), "2026-01-02 08:00:00.5 +0000 UTC");
  // Attributes are stored as JSON with keys in sorted order, whatever order they arrived in.
  EXPECT_EQ(QueryText("SELECT attrs FROM events WHERE id='ev1'"), R"({"a":"1","b":"2"})");
  // An event without attributes stores empty text, not an empty JSON object.
  EXPECT_EQ(QueryText("SELECT attrs FROM events WHERE id='ev2'"), "");
  // The 10000-character message is cut to 4096.
  EXPECT_EQ(QueryInt("SELECT length(message) FROM events WHERE id='ev1'"), 4096);
  // The 1000-character hostname is cut to 256.
  EXPECT_EQ(QueryInt("SELECT length(hostname) FROM devices"), 256);
  EXPECT_EQ(QueryText("SELECT group_concat(name) FROM interfaces"), "eth2");
  EXPECT_EQ(tracer_.stored, 1);
  EXPECT_EQ(tracer_.published, 1);
  EXPECT_TRUE(events_.empty());  // no monitor was measured
}

TEST_F(IngestTest, HostEvaluationOnlyWithAHostMonitorInScope) {
  // No host monitor exists yet, so the CPU reading is stored but not evaluated.
  tel::Packet p = packet(1, {metric("host.cpu.pct", 95, 1000, "", 0, "host")});
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite, p));
  EXPECT_EQ(Samples(), 1);
  EXPECT_TRUE(eval_.hostCalls.empty());

  AddMonitor({.id = "host_1", .group_id = "mgrp_all", .kind = "host"});
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite, packet(2, {metric("host.cpu.cores", 8, 1000, "", 0, "host")})));
  EXPECT_TRUE(eval_.hostCalls.empty());  // core counts alone are not host readings
  // The load round divides by the core count known before this packet.
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite, packet(3, {metric("host.load.1m", 4, 1030, "", 0, "host")})));
  ASSERT_EQ(eval_.hostCalls.size(), 1u);
  ASSERT_EQ(eval_.hostCalls[0].size(), 1u);
  EXPECT_EQ(eval_.hostCalls[0][0].TargetID, "host_1");
  EXPECT_EQ(eval_.hostCalls[0][0].Value, 0.5);
  EXPECT_EQ(eval_.hostCalls[0][0].IntervalSec, 30);
  ASSERT_EQ(events_.size(), 1u);
  // host_1 appears once and the fake's empty changed id is dropped.
  EXPECT_EQ(events_[0].TargetIDs, std::vector<std::string>{"host_1"});
}

TEST_F(IngestTest, ChangedTargetsJoinTheMeasuredOnesInOneEvent) {
  // probe_tcp is also measured and the empty id is blank, so neither may add an entry.
  eval_.changed = {"probe_other", "probe_tcp", ""};
  ASSERT_TRUE(svc_->Ingest(ctx_, kAgent, kSite,
                           packet(1, {metric("probe.tcp.ok", 1, 1000, "probe_tcp", 2)})));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].SiteID, kSite);
  // Measured targets come first, then changed ones not yet listed; empty ids are dropped.
  EXPECT_EQ(events_[0].TargetIDs, (std::vector<std::string>{"probe_tcp", "probe_other"}));
}

TEST_F(IngestTest, PrunePacketsByAge) {
  // The clock is fixed at day 10, so every packet is received at day 10.
  Service svc(Deps{.db = *db_, .metrics = *metrics_, .clock = [] { return Time::Unix(10 * 86400); }});
  ASSERT_TRUE(svc.Ingest(ctx_, kAgent, kSite, packet(1)));
  // Moves the first packet's receipt back to day 2.
  Exec("UPDATE agent_packets SET received_at=?", {Time::Unix(2 * 86400)});
  ASSERT_TRUE(svc.Ingest(ctx_, kAgent, kSite, packet(2)));
  // A seven-day window puts the cutoff at day 3: the day-2 row goes, the day-10 row stays.
  ASSERT_FALSE(svc.PrunePackets(ctx_, base::time::Hour * 24 * 7));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 1);
  EXPECT_EQ(QueryInt("SELECT sequence FROM agent_packets"), 2);
}

TEST_F(IngestTest, FailingRoundsOpenASignalWithTheRealFaultService) {
  fault::testdeps::Roles roles;
  fault::Service faults(roles.Make(*db_, nullptr, nullptr, {}, &bus_));
  FaultEvaluator eval(faults);
  int confirmed = 0;
  bus_.Subscribe(eventbus::kTopicFaultConfirmed, [&](const eventbus::Message&) { ++confirmed; });
  baseline::Service baselines(db_.get());
  BaselineBands bands(baselines);
  Service svc(Deps{.db = *db_, .bus = &bus_, .metrics = *metrics_, .fault = &eval, .baseline = &bands});
  // Three failing rounds 30 s apart; with no detection settings row the fail threshold defaults to
  // 3 rounds, so the third confirms.
  for (int i = 0; i < 3; ++i) {
    Result<Ack> r = svc.Ingest(
        ctx_, kAgent, kSite,
        packet(i + 1, {metric("probe.tcp.ok", 0, 1000 + 30 * i, "probe_tcp", 2, "example.org")}));
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE state='firing' AND target_id='probe_tcp'"), 1);
  EXPECT_EQ(confirmed, 1);
  // Each failing probe metric also wrote an availability round with value 0.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples s JOIN series r ON r.id=s.series_id "
                     "WHERE r.kind='probe.round.ok' AND s.value=0"), 3);

  // Five minutes of CPU above the host monitor's threshold confirm a host fault.
  AddMonitor({.id = "host_1", .group_id = "mgrp_all", .kind = "host", .name = "PC"});
  std::vector<tel::Metric> cpu;
  // Eleven readings of 97% spanning 300 s, matching the default CPU threshold of 90% held for 300
  // s.
  for (int i = 0; i <= 10; ++i) cpu.push_back(metric("host.cpu.pct", 97, 2000 + 30 * i, "", 0, "host"));
  Result<Ack> r = svc.Ingest(ctx_, kAgent, kSite, packet(4, cpu));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fault_signals WHERE state='firing' AND target_id='host_1'"), 1);
}

}  // namespace
}  // namespace quorvin::servercore::ingest
