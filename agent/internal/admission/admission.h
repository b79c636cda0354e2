// The monitor admission tracker of one server: decides for each pushed monitor whether it runs
// (permissions, the pinned proxy, the target as written) and keeps the server informed through
// MonitorStatus reports, with run-time overlays for monitors whose destination a probe found
// refused. ApplyDesired runs in the session task, RuntimeBlocked/RuntimeOK in result delivery,
// and the session reads Updates(); all are thread-safe. Lock order: the tracker's lock, then the
// proxy manager's (through ProxySet); nothing calls back into the tracker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/guard/guard.h"
#include "base/context/channel.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/frame/frame.h"
#include "protocol/permission/permission.h"

namespace quorvin::agent::admission {

namespace config = protocol::config;
namespace frame = protocol::frame;
namespace permission = protocol::permission;
using base::time::Duration;

// Entry statuses and reasons.
inline constexpr char kActive[] = "active";
inline constexpr char kPermissionBlocked[] = "permission_blocked";
inline constexpr char kUnsupported[] = "unsupported";
inline constexpr char kTargetBlocked[] = "target_blocked";
inline constexpr char kProxyMissing[] = "proxy_missing";
inline constexpr char kProxyUnsupported[] = "proxy_unsupported";
inline constexpr char kProxyRemoteDNSDenied[] = "proxy_remote_dns_denied";
inline constexpr char kLiteralDenied[] = "literal_denied";

// The server's pushed proxies by id (the proxy manager's Specs); empty when there is no proxy set.
using ProxySet = std::function<std::map<std::string, config::ProxySpec>()>;

class Tracker {
 public:
  Tracker(permission::Set effective, permission::Set granted, permission::Set supported, guard::Guard g,
          ProxySet proxies, std::string policyHash, Duration minProbeInterval, Duration uploadInterval);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Judges every pushed monitor and replaces the whole state (run-time overlays included).
  // Returns the monitors to run, in pushed order, and the report the caller sends itself. A
  // monitor without monitor_id is refused: it does not run and has no entry.
  std::pair<std::vector<config::ProbeTarget>, frame::MonitorStatus> ApplyDesired(
      int64_t version, const std::vector<config::ProbeTarget>& monitors);
  // A probe of the monitor at this serial was refused at run time.
  void RuntimeBlocked(std::string_view monitorID, int64_t serial, std::string_view matched, std::string_view reason);
  // The monitor at this serial measured again.
  void RuntimeOK(std::string_view monitorID, int64_t serial);
  // Reports made between configurations; only the newest unsent one ever waits.
  base::context::Channel<frame::MonitorStatus>& Updates() { return updates_; }

 private:
  frame::MonitorStatusEntry evaluate(const config::ProbeTarget& m) const;
  void stampSchedule(frame::MonitorStatusEntry& e, const config::ProbeTarget& m) const;
  frame::MonitorStatus frameLocked() const;
  void push(frame::MonitorStatus report);

  const permission::Set effective_, granted_, supported_;
  const guard::Guard guard_;
  const ProxySet proxies_;
  const std::string policyHash_;
  const Duration minProbeInterval_;
  const int64_t uploadIntervalSeconds_;

  std::mutex mu_;  // guards the members below; held while a report is queued
  int64_t configVersion_ = 0;
  std::map<std::string, frame::MonitorStatusEntry, std::less<>> base_;
  std::map<std::string, frame::MonitorStatusEntry, std::less<>> runtime_;
  std::vector<std::string> order_;
  int64_t refusalLoggedFor_ = -1;  // the configuration version whose id-less monitors were logged

  base::context::Channel<frame::MonitorStatus> updates_{1};
};

// The destination host of a monitor as written: the resolver server's host (dns), the target's
// host (nat, tcp, icmp), the target URL's host name (http); empty for gateway and other kinds.
std::string staticHost(const config::ProbeTarget& m);
// Trimmed; a URL's host name, else the host of host:port, else the whole text.
std::string hostOnly(std::string_view text);
// The target with a URL password replaced by "xxxxx", for logging.
std::string redactedTarget(std::string_view target);
// Whole seconds rounded up; 0 for zero or less.
int64_t ceilSeconds(Duration d);

}  // namespace quorvin::agent::admission
