// The traceroute engine: one trace per Run, walking TTLs with ICMP echoes or TTL-limited TCP
// connects (or echoes inside a WireGuard egress tunnel), gated by the server's trace permissions
// and probe policy, bounded by a budget and by a Limiter shared across the agent. Run never
// fails: every outcome is a status in the TraceResult. An Engine keeps no state between runs and
// may be used from many threads at once; a Limiter is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/internal/guard/guard.h"
#include "base/context/context.h"
#include "base/net/net.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "protocol/permission/permission.h"
#include "protocol/telemetry/trace.h"

namespace quorvin::agent::traceroute {

using base::Context;
using base::Error;
using base::Result;
using base::time::Duration;
using base::time::Time;
namespace net = base::net;
namespace permission = protocol::permission;
namespace telemetry = protocol::telemetry;

inline constexpr char kModeICMP[] = "icmp";
inline constexpr char kModeTCP[] = "tcp";

// "traceroute: mode not supported on this platform", "traceroute: egress not available",
// "traceroute: egress generation mismatch"; found with errors::Is through any wrapping.
const Error& ErrModeNotSupported();
const Error& ErrEgressNotAvailable();
const Error& ErrEgressGenerationMismatch();

struct Request {
  std::string ReportID;
  std::string Mode;
  std::string DestKey;
  std::string DestHost;
  int64_t Port = 0;
  std::string SubjectKind, SubjectReason;
  std::string FallbackFrom, FallbackReason;
  std::string TriggerReason;
  int64_t TriggerStreak = 0;
  Time FirstFailedAt;
  int64_t MaxHops = 0;
  int64_t AttemptsPerHop = 0;
  int64_t TotalTimeoutMs = 0;
  int64_t PerHopTimeoutMs = 0;
  bool ResolveHopHostnames = false;
  std::string EgressProxyID;
  int64_t EgressConfigSerial = 0;
};

// One probe's answer. Responder invalid: nobody answered.
struct Outcome {
  net::Addr Responder;
  bool Reached = false;
  bool Timeout = false;
  double RTTMs = 0;
};
// One probe: (trace scope, IPv4 destination, port, TTL, timeout).
using ProbeFunc = std::function<Result<Outcome>(const Context&, const net::Addr&, int64_t, int, Duration)>;

struct EgressReply {
  net::Addr Responder;
  bool Reached = false;
  bool Timeout = false;
  double RTTMs = 0;
};
using EgressProbeFunc = std::function<Result<EgressReply>(const Context&, const net::Addr&, int, Duration)>;
// (scope, proxy ID, generation) -> the tunnel's probe.
using EgressResolver = std::function<Result<EgressProbeFunc>(const Context&, const std::string&, int64_t)>;

// A counting semaphore over the traces in flight.
class Limiter {
 public:
  explicit Limiter(int capacity);
  // Waits for a slot until ctx ends; ctx's error then.
  Error Acquire(const Context& ctx);
  void Release();

 private:
  const int capacity_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  int used_ GUARDED_BY(mu_) = 0;
};
std::shared_ptr<Limiter> NewLimiter(int capacity);

// Reverse look-ups for the hop names; the system's resolver when empty.
using ReverseLookup = std::function<Result<std::vector<std::string>>(const Context&, const net::Addr&)>;

class Engine {
 public:
  // A null limiter gets a private one of capacity 4; an empty egress resolver makes every egress
  // trace "egress_not_available".
  Engine(std::shared_ptr<const guard::Guard> guard, permission::Set effective, permission::Set granted,
         permission::Set supported, std::shared_ptr<Limiter> limiter, EgressResolver egress);

  telemetry::TraceResult Run(const Context& ctx, const Request& req, Time start) const;

  // Replace the direct probes and the reverse look-up (tests).
  ProbeFunc icmpProbe, tcpProbe;
  ReverseLookup reverseLookup;

 private:
  std::shared_ptr<const guard::Guard> guard_;
  permission::Set effective_, granted_, supported_;
  std::shared_ptr<Limiter> sem_;
  EgressResolver egress_;
};

// The trace permissions this machine can honour: ICMP always, TCP only when ICMP errors can be
// captured on a raw socket.
permission::Set Supported();
// Root or CAP_NET_RAW, and a raw ICMP socket opens.
bool icmpErrorCaptureCapable();

}  // namespace quorvin::agent::traceroute
