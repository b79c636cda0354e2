// Probe timing rules that agent and server must apply identically: each kind's default interval,
// the time bound of one probe round, the staleness window that tells whether a monitor's rounds
// are fresh, ICMP round defaults, which kinds can run through which proxy type, and the window of
// a snapshot budget. Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/time/time.h"
#include "protocol/config/config.h"

namespace quorvin::protocol::config {

using base::time::Duration;
using base::time::Time;

// IntervalSeconds when 1 or more, else the kind's default: 10 s for icmp and gateway, 30 s for
// dns, http and tcp, 1800 s for nat, 10 s for anything else.
Duration EffectiveInterval(std::string_view kind, const ProbeParams& p);

// The time bound of one probe round; 0 for a kind without one.
Duration CycleDeadline(std::string_view kind, const ProbeParams& p);

// The larger of 3 x interval and interval + 2 x deadline, plus 2 x upload (30 s when upload is
// 0 or less). Saturates instead of overflowing.
Duration StaleAfter(Duration interval, Duration cycle_deadline, Duration upload_interval);

// Echoes per ICMP round: PacketCount when 1 or more, else 5.
int64_t PingCount(const ProbeParams& p);

// Timeout of one echo: TimeoutMs when 1 or more, else 1 s.
Duration PingEchoTimeout(const ProbeParams& p);

// The schedule an agent reported for one monitor, as the server holds it.
struct ReportedSchedule {
  int64_t ConfigSerial = 0;
  int64_t EffectiveIntervalSec = 0;
  int64_t CycleDeadlineMs = 0;
  int64_t UploadIntervalSec = 0;
};

// The staleness window of a monitor from its own configuration: StaleAfter of its effective
// interval and cycle deadline with no upload interval.
Duration ConfiguredStaleAfter(std::string_view kind, const ProbeParams& p);

// The window from the agent's own report when `reported` is present, is for `config_serial` and
// has a positive interval and deadline; the configured window otherwise.
Duration StalenessWindow(std::string_view kind, const ProbeParams& p, int64_t config_serial,
                         const ReportedSchedule* reported);

// Whether a monitor of `kind` with these parameters can run through a proxy of `proxy_type`.
bool ProxyCapable(std::string_view kind, std::string_view proxy_type, const ProbeParams& p);

// True exactly for "http", "socks5" and "wireguard".
bool KnownProxyType(std::string_view proxy_type);

// The deadline of a budget of `budget_ms` counted from `start`. `ok` is false (and `deadline`
// the zero time) when the budget is not positive or `now` is not before the deadline.
struct BudgetDeadline {
  Time deadline;
  bool ok = false;
};
BudgetDeadline BudgetWindow(int64_t budget_ms, Time start, Time now);

}  // namespace quorvin::protocol::config
