// A test database holding the facts attribution reads: monitors an agent reports active, their
// detector state, firing availability signals in incidents, proxies and traceroutes attached to
// incidents. Rounds are stamped from the wall clock, as reference health reads it. For one test
// thread; tests only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "server-core/fault/attribution_internal.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault::testattr {

using store::testing::kDefaultSite;

class AttributionDBTest : public store::testing::DBTest {
 public:  // table-driven cases reach the helpers through a pointer
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    now_ = base::time::Now().UnixSec();
    AddSite({});
    AddMonitorGroup({.id = "g1", .name = "Home", .merge_enabled = 0});  // one incident per signal
    Exec("INSERT INTO proxies (id, site_id, name, type, host, port, created_at, updated_at) "
         "VALUES ('px1', ?, 'Office SOCKS', 'socks5', '203.0.113.9', 1080, ?, ?), "
         "('px2', ?, 'Tunnel', 'wireguard', '', 0, ?, ?)",
         {kDefaultSite, Now(), Now(), kDefaultSite, Now(), Now()});
  }

  base::time::Time Now() const { return base::time::Time::Unix(now_); }

  void Agent(const std::string& id) { AddAgent({.id = id}); }

  // A monitor of group g1 (configuration serial 1), active and reported by the agent.
  void Monitor(const std::string& agent, const std::string& id, const std::string& kind,
               const std::string& target, const std::string& proxy = "") {
    AddMonitor({.id = id,
                .group_id = "g1",
                .kind = kind,
                .target = target,
                .name = "M-" + id,
                .proxy_id = proxy.empty() ? std::nullopt : std::optional<std::string>(proxy),
                .enabled = true,
                .config_serial = 1});
    Exec("INSERT INTO monitor_status (agent_id, monitor_id, status, source, config_version, "
         "updated_at, target_config_serial) VALUES (?, ?, 'active', 'reported', 1, ?, 1)",
         {agent, id, Now()});
  }

  void State(const std::string& agent, const std::string& monitor, int64_t fail_rounds,
             int64_t last_round_ts, std::optional<std::string> signal = std::nullopt) {
    Exec("INSERT INTO detector_state (target_id, agent_id, detector_key, fail_rounds, "
         "last_round_ts, active_signal_id, updated_at) VALUES (?, ?, 'availability', ?, ?, ?, ?)",
         {monitor, agent, fail_rounds, last_round_ts, signal, Now()});
  }

  void Incident(const std::string& id) {
    Exec("INSERT OR IGNORE INTO incidents (id, site_id, group_id, open_key, opened_at) "
         "VALUES (?, ?, 'g1', ?, ?)",
         {id, kDefaultSite, "key:" + id, Now()});
  }

  struct SignalRow {
    std::string id, agent, monitor, incident, kind, addr;
    int64_t reason = 1;
    std::string proxy;  // px1 (socks5) or px2 (wireguard)
    std::string detector = "availability";
    std::string state = "firing";
    std::string name;  // the monitor name "M-<monitor>" when empty
  };
  void Signal(const SignalRow& s) {
    Incident(s.incident);
    std::string proxyType = s.proxy == "px1" ? "socks5" : s.proxy == "px2" ? "wireguard" : "";
    std::string proxyAddr = s.proxy == "px1" ? "203.0.113.9:1080" : "";
    Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, probe_kind, "
         "target_name, target_addr, state, reason_code, proxy_id, proxy_type, proxy_addr, "
         "observed_at, confirmed_at, incident_id) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {s.id, kDefaultSite, s.agent, s.monitor, s.detector, s.kind,
          s.name.empty() ? "M-" + s.monitor : s.name, s.addr, s.state, s.reason, s.proxy,
          proxyType, proxyAddr, Now(), Now(), s.incident});
  }

  // A monitor whose last round passed seconds ago.
  void Pass(const std::string& agent, const std::string& id, const std::string& kind,
            const std::string& target, const std::string& proxy = "", int64_t age = 5) {
    Monitor(agent, id, kind, target, proxy);
    State(agent, id, 0, now_ - age);
  }

  // A monitor failing with a firing availability signal "sig-<id>" in the incident.
  void Fail(const std::string& agent, const std::string& incident, const std::string& id,
            const std::string& kind, const std::string& target, int64_t reason,
            const std::string& proxy = "") {
    Monitor(agent, id, kind, target, proxy);
    Signal({.id = "sig-" + id, .agent = agent, .monitor = id, .incident = incident, .kind = kind,
            .addr = target, .reason = reason, .proxy = proxy});
    State(agent, id, 3, now_ - 5, "sig-" + id);
  }

  // A traceroute attached to the incident through a signal, its hops in TTL order.
  void Trace(const std::string& id, const std::string& incident, const std::string& signal,
             const std::string& subject, bool reached, const std::vector<std::string>& hops,
             int64_t received_offset = 0, const std::string& status = "succeeded",
             bool active = true) {
    Exec("INSERT INTO trace_reports (id, site_id, agent_id, dest_key, dest_host, mode, status, "
         "max_hops, attempts, reached, received_at, subject_kind) "
         "VALUES (?, ?, 'a', 'host:x', 'x', 'icmp', ?, 30, 1, ?, ?, ?)",
         {id, kDefaultSite, status, reached ? 1 : 0,
          Now().Add(base::time::Second * received_offset), subject});
    Exec("INSERT INTO trace_report_refs (report_id, incident_id, signal_id, active, created_at) "
         "VALUES (?, ?, ?, ?, ?)",
         {id, incident, signal, active ? 1 : 0, Now()});
    int64_t ttl = 0;
    for (const std::string& hop : hops) {
      ++ttl;
      Exec("INSERT INTO trace_hops (report_id, ttl, attempt, addr, timed_out) VALUES (?, ?, 1, ?, ?)",
           {id, ttl, hop, hop.empty() ? 1 : 0});
    }
  }

  int64_t now_ = 0;
};

}  // namespace quorvin::servercore::fault::testattr
