// The ICMP probes' cycle: pacing echoes over a monitor's interval, one gate slot per echo, the
// cycle's statistics and reason, the metrics, and the echo functions (the platform's echo and
// the in-tunnel echo through a proxy dialer). Time is read and slept through one pingTime, so
// tests drive it with a fake clock. Pure functions apart from the echoes; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/internal/collector/classify_internal.h"
#include "agent/internal/collector/collector.h"
#include "agent/internal/collector/gate.h"
#include "agent/internal/collector/runner_internal.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/proxy/proxy.h"
#include "base/net/net.h"

namespace quorvin::agent::collector {

// The clock and the pause of one cycle; empty members are the system's.
struct pingTime {
  base::time::Clock now;
  std::function<bool(const Context&, Duration)> sleep;
  Time Now() const { return base::time::NowFrom(now); }
  bool Sleep(const Context& ctx, Duration d) const;
};

struct pingCycleStats {
  double loss = 0;
  int sent = 0;
  int received = 0;
  double avg = 0, min = 0, max = 0, jitter = 0;
  bool hasJitter = false;
  int reason = 0;
  std::string detail;
};

struct echoReply {
  Duration rtt;
  int reason = 0;
  std::string detail;
  bool answered = false;
};
// One echo: (context, sequence number from 0, timeout).
using echoFunc = std::function<echoReply(const Context&, int, Duration)>;

inline constexpr char kTunnelPayload[] = "quorvin-probe";

int pingCount(const config::ProbeParams& p);       // 5 when not positive
Duration pingTimeout(const config::ProbeParams& p);  // 1 s when not positive

Time pacingDeadline(const scheduledProbe& run, const pingTime& t);
Time gateBoundary(Time cycle, std::optional<Time> overall, Time now, int count, Duration timeout);
Duration spreadGap(Time now, Time cycleDeadline, Duration timeout, int left, bool prevAnswered);
// cycleDeadline zero: unset.
pingCycleStats pingLoop(const Context& ctx, Time cycleDeadline, ProbeGate& gate, const echoFunc& echo,
                        const config::ProbeParams& params, const pingTime& t);
// True when the whole duration passed, false when the context ended first.
bool sleepCtx(const Context& ctx, Duration d);

struct rttFigures {
  bool hasJitter = false;
  double avg = 0, min = 0, max = 0, jitter = 0;
};
rttFigures pingStats(const std::vector<Duration>& times);
int pingReasonRank(int code);
std::pair<int, std::string> cycleReason(int received, const std::vector<int>& codes,
                                        const std::vector<std::string>& details);

// The platform's echo to addr; a ping that fails outright is lost with reason 9 and its text
// (4 when the name did not resolve).
echoFunc pingCycle(const platform::Platform& p, std::string addr, const config::ProbeParams& params);
void appendICMPMetrics(Result& r, Time ts, const std::string& monitorID, int64_t serial, const std::string& target,
                       const std::string& layer, const Labels& labels, const pingCycleStats& s);
// A cycle that sent nothing and lost everything with one reason.
pingCycleStats lostCycle(int count, int reason, std::string detail);

std::string tunnelPayload(int64_t packetSize);
pingCycleStats tunnelPingCycle(const Context& ctx, const proxy::Dialer& dialer, const std::string& addr,
                               Time cycleDeadline, ProbeGate& gate, const config::ProbeParams& params,
                               const pingTime& t);
echoReply tunnelPingOnce(const Context& ctx, const proxy::Dialer& dialer, std::string_view network, int proto,
                         int type, int seq, const std::string& addr, const std::string& payload, Duration timeout);

// The first IPv4 (mapped ones as plain IPv4) address, else the first.
std::string pickPingAddr(std::span<const base::net::Addr> addrs);

}  // namespace quorvin::agent::collector
