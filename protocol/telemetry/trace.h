// A finished traceroute as the agent reports it and the server keeps as evidence. The word sets
// of Mode, SubjectKind, PathScope and Status are fixed because the server's store accepts only
// those. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace quorvin::protocol::telemetry {

using base::time::Time;

// One probe at one hop.
struct TraceAttempt {
  std::string ResponderAddr;
  std::string Hostname;
  double RTTMs = 0;
  bool Timeout = false;
  bool operator==(const TraceAttempt&) const = default;
};

struct TraceHop {
  int64_t TTL = 0;
  std::vector<TraceAttempt> Attempts;
  bool operator==(const TraceHop&) const = default;
};

struct TraceResult {
  std::string ReportID;  // unique together with the agent's id
  std::string DestKey;   // "ip:<address>" or "host:<name>"
  std::string DestHost;
  std::string Mode;  // "icmp" or "tcp"
  int64_t Port = 0;
  std::string DestinationIP;
  bool Reached = false;
  int64_t ReachedTTL = 0;
  std::string SubjectKind;  // "target", "resolver", "proxy", "wg_endpoint", "stun_server"
  std::string SubjectReason;
  std::string PathScope;  // "direct", "wireguard_physical", "wireguard_inner"
  std::string EgressProxyID;
  int64_t EgressConfigSerial = 0;
  std::string FallbackFrom;  // "tcp" when a planned TCP trace ran as ICMP
  std::string FallbackReason;
  std::string TriggerReason;
  int64_t TriggerStreak = 0;
  Time FirstFailedAt;
  int64_t MaxHops = 0;
  int64_t AttemptsPerHop = 0;
  std::string Status;  // "succeeded", "partial", "failed", "timed_out", "canceled", "unsupported"
  std::string Reason;
  Time StartedAt;
  Time CompletedAt;
  std::vector<TraceHop> Hops;
  bool operator==(const TraceResult&) const = default;
};

}  // namespace quorvin::protocol::telemetry
