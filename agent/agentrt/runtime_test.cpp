/*
 * Tests buildServer and sink. Permission views are built from one list that serves as granted,
 * supported and effective alike, together with a fake platform and, where needed, a recording
 * trigger. The tests check which collectors the effective set produces and in what order, which
 * flags the interface collector gets, and how sink orders the tracker calls and what rows it and
 * appendTrace write into a real outbox.
 */
#include "agent/agentrt/runtime_internal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "agent/agentrt/fixture_test.h"
#include "agent/internal/collector/netinfo.h"

namespace quorvin::agent::agentrt {
namespace {

namespace fs = std::filesystem;

// Keeps the last targets it was given and the metric count of each Observe call; Observe locks
// because sink may run on scheduler threads.
class recordingTrigger : public traceTrigger {
 public:
  void Start(const Context&) override {}
  void Wait() override {}
  void SetTargets(const std::vector<config::ProbeTarget>& t) override { targets = t; }
  void ApplyDiagPolicy(const config::DiagPolicy&) override {}
  void Observe(const std::vector<telemetry::Metric>& m) override {
    std::lock_guard l(mu);
    observed.push_back(m.size());
  }
  std::mutex mu;
  std::vector<size_t> observed;
  std::vector<config::ProbeTarget> targets;
};

permViews viewsOf(const std::vector<std::string>& effective) {
  permViews v;
  v.granted = permission::FromStrings(effective);
  v.supported = v.granted;
  v.effective = permission::EffectiveFrom(v.granted, v.supported);
  v.guard = std::make_shared<const guard::Guard>(guard::Guard::New({}, true));
  v.source = "desktop_full_access";
  // A fixed 64-character hash.
  v.hash = std::string(64, 'a');
  return v;
}

// outbox may be null when a test never calls sink.
std::unique_ptr<serverRuntime> build(const std::vector<std::string>& effective, wal::Store* outbox,
                                     std::shared_ptr<traceTrigger> trig = nullptr) {
  buildArgs a;
  a.cfg.Name = "local";
  a.platform = std::make_shared<FakePlatform>();
  a.limits = DefaultLimits();
  a.uploadInterval = base::time::Second * 30;
  a.gate = collector::NewProbeGate(16);
  a.hostname = "box";
  if (trig) a.makeTrigger = [trig](const traceTriggerArgs&) { return trig; };
  return buildServer(viewsOf(effective), outbox, std::move(a));
}

std::vector<std::string> names(const std::vector<std::shared_ptr<collector::Collector>>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c->Name());
  return out;
}

TEST(BuildServer, CollectorsFollowTheEffectiveSet) {
  struct tc {
    const char* name;
    std::vector<std::string> effective;
    std::vector<std::string> self, regular;
  };
  // Permissions a collector does not use are ignored; for example host.uptime.read alone builds
  // only the host collector, and the gateway probe without interface status builds no interface
  // collector.
  const std::vector<tc> cases = {
      {"everything",
       {"network.gateway.probe", "probe.icmp", "probe.dns", "probe.http", "probe.tcp", "probe.nat",
        "network.interface.status.read", "network.neighbor.read", "host.cpu.read"},
       {"gateway_ping", "public_ping", "dns", "http", "tcp", "nat"},
       {"interface", "arp", "host"}},
      {"no probe permission", {"host.uptime.read"}, {}, {"host"}},
      {"gateway probe without interface status", {"network.gateway.probe"}, {"gateway_ping"}, {}},
      {"nothing", {}, {}, {}},
  };
  for (const tc& t : cases) {
    auto rt = build(t.effective, nullptr);
    std::vector<std::string> self;
    for (const auto& s : rt->sched->selfSched()) self.push_back(s.collector->Name());
    EXPECT_EQ(self, t.self) << t.name;
    EXPECT_EQ(names(rt->sched->regular()), t.regular) << t.name;
    EXPECT_TRUE(rt->sched->base().empty()) << t.name;
    // Without a factory the trigger is noTrigger, which still adds one configurable.
    EXPECT_EQ(rt->configurables.size(), t.self.size() + 1) << t.name << ": probe collectors, then the trigger";
    EXPECT_EQ(rt->scene.Identity.Hostname, "box");
    EXPECT_EQ(rt->scene.Identity.OS, "linux");
    EXPECT_EQ(rt->scene.Identity.Version, "v0.4.0");
  }
}

TEST(BuildServer, InterfaceCollectorReportsOnlyWhatIsEffective) {
  struct tc {
    std::vector<std::string> effective;
    bool addr, gateway, wifi, ssid;
  };
  // The first case has the SSID permission without wifi status, and SSID reporting is still
  // expected to be off.
  for (const tc& t : std::vector<tc>{
           {{"network.interface.status.read", "network.wifi.ssid.read"}, false, false, false, false},
           {{"network.interface.status.read", "network.gateway.probe"}, false, true, false, false},
           {{"network.interface.status.read", "network.interface.address.read", "network.wifi.status.read",
             "network.wifi.ssid.read"},
            true, true, true, true},
       }) {
    auto rt = build(t.effective, nullptr);
    ASSERT_EQ(rt->sched->regular().size(), 1u);
    auto* ic = dynamic_cast<collector::InterfaceCollector*>(rt->sched->regular()[0].get());
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->reportAddr, t.addr);
    EXPECT_EQ(ic->reportGateway, t.gateway);
    EXPECT_EQ(ic->reportWiFi, t.wifi);
    EXPECT_EQ(ic->reportSSID, t.ssid);
  }
}

TEST(Sink, OrderAndRecords) {
  TempDir dir;
  auto store = wal::Store::Open(dir.path + "/wal", {"local"}, false, Duration());
  ASSERT_TRUE(store) << store.error().text();
  auto trig = std::make_shared<recordingTrigger>();
  auto rt = build({"probe.icmp"}, store->get(), trig);

  config::ProbeTarget m;
  m.MonitorID = "probe_1";
  m.Kind = "icmp";
  m.Target = "192.0.2.1";
  m.ConfigSerial = 7;
  (void)rt->tracker->ApplyDesired(1, {m});
  rt->configurables.back()({m});
  EXPECT_EQ(trig->targets.size(), 1u) << "the trigger is the last configurable";

  // Blocked and measured in one result: the block is recorded first, so the monitor ends active.
  collector::Result r;
  // A blocked entry for the same monitor and serial as the metric below.
  r.Blocked.push_back({"probe_1", 7, "scope:lan", "literal_denied"});
  telemetry::Metric mm;
  mm.Kind = "probe.icmp.loss_pct";
  mm.MonitorID = "probe_1";
  mm.ConfigSerial = 7;
  r.Metrics.push_back(mm);
  telemetry::Metric machine;
  machine.Kind = "agent.uptime_s";
  r.Metrics.push_back(machine);
  r.Events.push_back(telemetry::Event{.ID = "e1"});
  sink(*rt, r);
  auto report = rt->tracker->Updates().TryReceive();
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->Statuses.value().size(), 1u);
  EXPECT_EQ((*report->Statuses)[0].Status, "active");

  // A snapshot-only result is one snapshot row.
  collector::Result snap;
  snap.InterfaceSnapshot.emplace();
  sink(*rt, snap);
  telemetry::TraceResult tr;
  tr.ReportID = "trace_1";
  appendTrace(*rt, tr);

  // The first result has 2 metrics and the snapshot-only result has none; appendTrace does not
  // call Observe.
  EXPECT_EQ(trig->observed, (std::vector<size_t>{2, 0}));
  // 2 metrics + 1 event + 1 snapshot + 1 trace = 5 rows.
  EXPECT_EQ((*store)->Pending("local"), 5);
  // A fresh outbox first hands out the empty batch that learns the server's watermark.
  auto b = (*store)->NextBatch("local", 500);
  ASSERT_TRUE(b && b->has_value());
  ASSERT_EQ(wal::rowsOf((*b)->Records), 0);
  ASSERT_FALSE((*store)->FastForward((*b)->Seq));
  ASSERT_FALSE((*store)->Ack("local", (*b)->Seq));
  b = (*store)->NextBatch("local", 500);
  ASSERT_TRUE(b && b->has_value());
  const wal::Records& rec = (*b)->Records;
  EXPECT_EQ(rec.Metrics.size(), 2u);
  EXPECT_EQ(rec.Events.size(), 1u);
  EXPECT_EQ(rec.Snapshots.size(), 1u);
  ASSERT_EQ(rec.TraceResults.size(), 1u);
  EXPECT_EQ(rec.TraceResults[0].ReportID, "trace_1");
  EXPECT_EQ(wal::rowsOf(rec), 5);
}

}  // namespace
}  // namespace quorvin::agent::agentrt
