// A finished traceroute as the agent reports it and the server keeps as evidence. The word sets
// of Mode, SubjectKind, PathScope and Status are fixed because the server's store accepts only
// those. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"

namespace quorvin::protocol::telemetry {

using base::time::Time;
namespace json = base::json;

// One probe at one hop.
struct TraceAttempt {
  std::string ResponderAddr;
  std::string Hostname;
  double RTTMs = 0;
  bool Timeout = false;
  bool operator==(const TraceAttempt&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = TraceAttempt;
    return json::Fields(
        Field("responder_addr", &T::ResponderAddr, json::kOmitEmpty),
        Field("hostname", &T::Hostname, json::kOmitEmpty),
        Field("rtt_ms", &T::RTTMs, json::kOmitEmpty),
        Field("timeout", &T::Timeout, json::kOmitEmpty));
  }
};

struct TraceHop {
  int64_t TTL = 0;
  std::vector<TraceAttempt> Attempts;
  bool operator==(const TraceHop&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = TraceHop;
    return json::Fields(
        Field("ttl", &T::TTL),
        Field("attempts", &T::Attempts, json::kOmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    using json::Field;
    using T = TraceResult;
    return json::Fields(
        Field("report_id", &T::ReportID),
        Field("dest_key", &T::DestKey),
        Field("dest_host", &T::DestHost),
        Field("mode", &T::Mode),
        Field("port", &T::Port, json::kOmitEmpty),
        Field("destination_ip", &T::DestinationIP, json::kOmitEmpty),
        Field("reached", &T::Reached),
        Field("reached_ttl", &T::ReachedTTL, json::kOmitEmpty),
        Field("subject_kind", &T::SubjectKind),
        Field("subject_reason", &T::SubjectReason, json::kOmitEmpty),
        Field("path_scope", &T::PathScope, json::kOmitEmpty),
        Field("egress_proxy_id", &T::EgressProxyID, json::kOmitEmpty),
        Field("egress_config_serial", &T::EgressConfigSerial, json::kOmitEmpty),
        Field("fallback_from", &T::FallbackFrom, json::kOmitEmpty),
        Field("fallback_reason", &T::FallbackReason, json::kOmitEmpty),
        Field("trigger_reason", &T::TriggerReason, json::kOmitEmpty),
        Field("trigger_streak", &T::TriggerStreak, json::kOmitEmpty),
        Field("first_failed_at", &T::FirstFailedAt),
        Field("max_hops", &T::MaxHops, json::kOmitEmpty),
        Field("attempts_per_hop", &T::AttemptsPerHop, json::kOmitEmpty),
        Field("status", &T::Status),
        Field("reason", &T::Reason, json::kOmitEmpty),
        Field("started_at", &T::StartedAt),
        Field("completed_at", &T::CompletedAt),
        Field("hops", &T::Hops, json::kOmitEmpty));
  }
};

}  // namespace quorvin::protocol::telemetry
