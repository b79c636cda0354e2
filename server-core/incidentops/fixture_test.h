// A site with two agents, a monitor group with a TCP and a gateway monitor, an incident with one
// firing signal per agent, a settable clock and a pusher that records what it was given.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "server-core/incidentops/service.h"
#include "server-core/store/testing/seed.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::incidentops {

namespace st = store::testing;

// Test pusher: every request reports as queued, and each one is kept with its agent id and a copy
// of the request.
struct RecordingPusher : Pusher {
  struct Push {
    std::string AgentID;
    protocol::config::IncidentSnapshotRequest Req;
  };
  bool PushIncidentSnapshotRequest(std::string_view agent_id,
                                   const protocol::config::IncidentSnapshotRequest& req) override {
    pushes.push_back({std::string(agent_id), req});
    return true;
  }
  std::vector<Push> pushes;
};

// Fixture for the evidence tests: seeded site, agents, monitors and a Service driven by a settable
// clock.
class EvidenceTest : public st::DBTest {
 protected:
  void SetUp() override {
    st::DBTest::SetUp();
    // Stops seeding if the base database setup already failed fatally.
    if (HasFatalFailure()) return;
    // A fixed start time keeps deadlines and cutoffs deterministic.
    now_ = Time::Date(2026, 12, 14, 12, 0, 0, 0);
    AddSite({});
    AddAgent({.id = "a1", .hostname = "host-one", .display_name = "Desk", .platform = "linux", .agent_version = "1.0"});
    // a2 has only a host name, which exercises agentName's fallback from display name to host
    // name.
    AddAgent({.id = "a2", .hostname = "host-two"});
    AddMonitorGroup({.id = "g1", .name = "Office"});
    // m1's params carry port 443 and m2's carry interface eth0.
    AddMonitor({.id = "m1", .group_id = "g1", .kind = "tcp", .target = "t.example", .params = R"({"port":443})"});
    AddMonitor({.id = "m2", .group_id = "g1", .kind = "gateway", .target = "192.168.1.1",
                .params = R"({"interface":"eth0"})"});
    // The clock reads now_ on each call, so Advance moves the service's notion of time.
    svc_ = std::make_unique<Service>(Deps{.db = *db_, .clock = [this] { return now_; }});
    // With the pusher set, scene requests are recorded rather than dropped.
    svc_->SetPusher(&pusher_);
  }

  // resolved_at is set to now_ only for the state "resolved" and is NULL otherwise, which matches
  // the Retention query's filter.
  void AddIncident(const std::string& id, const std::string& state = "open") {
    Exec("INSERT INTO incidents(id, site_id, group_id, group_name, open_key, state, severity, opened_at, "
         "resolved_at) VALUES(?, 'site_default', 'g1', 'Office', ?, ?, 'critical', ?, ?)",
         {id, "key-" + id, state, now_, state == "resolved" ? store::Arg(now_) : store::Arg(nullptr)});
  }

  // A firing signal; the subject columns beyond the target are left empty.
  void AddSignal(const std::string& id, const std::string& incident, const std::string& agent,
                 const std::string& target, const std::string& kind, const std::string& addr,
                 const std::string& detector = "availability", const std::string& metric = "") {
    // The default metric follows probe.<kind>.success; for example, kind "tcp" gives
    // "probe.tcp.success". observed_at is 30 s before confirmed_at.
    std::string m = metric.empty() ? "probe." + kind + ".success" : metric;
    Exec("INSERT INTO fault_signals(id, site_id, agent_id, target_id, detector_key, probe_kind, target_addr, "
         "state, metric_kind, observed_at, confirmed_at, incident_id) "
         "VALUES(?, 'site_default', ?, ?, ?, ?, ?, 'firing', ?, ?, ?, ?)",
         {id, agent, target, detector, kind, addr, m, now_.Add(-base::time::Second * 30), now_, incident});
  }

  void Advance(base::time::Duration d) { now_ = now_.Add(d); }

  Time now_;
  RecordingPusher pusher_;
  std::unique_ptr<Service> svc_;
};

}  // namespace quorvin::servercore::incidentops
