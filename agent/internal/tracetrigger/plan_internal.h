// What to trace for a fired failure streak: pure functions from the failed round's evidence and
// the server's permission sets to a plan, the two keys made from a plan, and the address
// utilities they use. Shared by the tracker and its tests; thread-safe (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "protocol/config/config.h"
#include "protocol/permission/permission.h"

namespace quorvin::agent::tracetrigger {

// The trigger's trace vocabulary.
inline constexpr char kSubjectTarget[] = "target";
inline constexpr char kSubjectResolver[] = "resolver";
inline constexpr char kSubjectSTUN[] = "stun_server";
inline constexpr char kSubjectProxy[] = "proxy";
inline constexpr char kSubjectWGEndpoint[] = "wg_endpoint";
inline constexpr char kScopeDirect[] = "direct";
inline constexpr char kScopeWGPhysical[] = "wireguard_physical";
inline constexpr char kScopeWGInner[] = "wireguard_inner";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusUnsupported[] = "unsupported";
inline constexpr char kPermICMP[] = "diagnostic.traceroute.icmp";
inline constexpr char kPermTCP[] = "diagnostic.traceroute.tcp";

// What the failed round and the monitor's target tell.
struct evidence {
  std::string kind, target;
  int64_t port = 0;
  int64_t reasonCode = 0;
  std::string resolverAddr, resolverProtocol;
  std::string stunAddr, stunTransport;
  std::string proxyID, proxyType, proxyAddr;
  int64_t proxyConfigSerial = 0;
};

struct plan {
  std::string mode;  // "icmp" or "tcp"
  std::string destKey, destHost;
  int64_t port = 0;
  std::string subjectKind, subjectReason, pathScope;
  std::string egressProxyID;
  int64_t egressConfigSerial = 0;
  std::string fallbackFrom, fallbackReason;
  std::string status, reason;  // status empty: runnable
  bool operator==(const plan&) const = default;
};

std::optional<plan> derivePlan(const protocol::permission::Set& effective, const protocol::permission::Set& granted,
                               const protocol::permission::Set& supported, const evidence& ev);
std::optional<plan> planFor(const evidence& ev);
std::optional<std::string> innerDest(const evidence& ev);

// The destination key ("ip:..." or "host:...") and the host to trace of a destination text.
std::pair<std::string, std::string> canonicalDest(std::string_view s);
std::string cohortKey(const plan& p);
std::string proxyAddr(const protocol::config::ProxySpec& spec);

struct hostPort {
  std::string host;
  int64_t port = 0;
};
base::Result<hostPort> splitHostPortDefault(std::string_view s, int64_t defaultPort);
base::Result<hostPort> hostPortFromURL(std::string_view s);
bool isLoopbackHost(std::string_view host);

}  // namespace quorvin::agent::tracetrigger
