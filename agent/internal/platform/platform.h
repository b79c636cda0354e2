// The agent's view of its own machine's network: interfaces, addresses, gateways and DNS servers
// (rtnetlink and resolver files), the IPv4 neighbour table, one ICMP echo, the Wi-Fi state (nl80211)
// and which permissions the machine can serve. The probes and collectors use only the Platform
// interface; NewLinux builds the one implementation. Every operation may be called from any thread
// at once: each call opens and closes its own sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/netio/resolver.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "protocol/permission/permission.h"

namespace quorvin::agent::platform {

using base::Context;
using base::Error;
using base::Result;
using base::time::Duration;

// Which optional lists Interfaces fills.
struct IfaceQuery {
  bool Addrs = false;
  bool Gateways = false;
  bool DNS = false;
};

struct IPv4Default {
  std::string Gateway;
  std::optional<int64_t> Metric;  // the route's priority; Linux has no interface metric to add
  bool operator==(const IPv4Default&) const = default;
};

// One network interface. ID and Name are both the kernel's interface name, the key WiFi uses too.
struct IfaceInfo {
  std::string ID;
  std::string Name;
  std::vector<std::string> Addrs;     // when asked: unicast addresses of both families, no zone
  std::vector<std::string> Gateways;  // when asked: default-route next hops of both families
  std::vector<std::string> DNS;       // when asked
  bool Up = false;                    // operstate up, or unknown while running (loopback, tun)
  bool IsLoopback = false;
  bool IsWireless = false;
  std::optional<platform::IPv4Default> IPv4Default;  // when gateways are asked and one exists
};

struct Neighbor {
  std::string IP;
  std::string MAC;  // lower-case, colon-separated
  bool operator==(const Neighbor&) const = default;
};

struct PingOptions {
  Duration Timeout;     // 0: 1 s
  int64_t PayloadSize = 0;  // 0 or less: the 13-byte probe text
  std::string Payload;      // when not empty, sent as it stands (PayloadSize ignored)
  int TTL = 0;              // 0: the system's default
};

struct PingResult {
  bool Received = false;
  Duration RTT;
  int Reason = 0;      // reason code when not received: 1 timeout, 3 unreachable, 9 other
  std::string Detail;  // the status name, e.g. "IP_DEST_HOST_UNREACHABLE (11003)"
  int Status = 0;        // the echo status: 0 for a reply, else 11002.. (see platform_internal.h)
  std::string Responder;  // who answered (the destination, or a router's ICMP error); empty when nobody
};

// Wi-Fi states and reasons.
inline constexpr char kWiFiOK[] = "ok";
inline constexpr char kWiFiConnected[] = "connected";
inline constexpr char kWiFiDisconnected[] = "disconnected";
inline constexpr char kWiFiUnreadable[] = "unreadable";
inline constexpr char kWiFiReasonDriver[] = "driver";

struct WiFiStatus {
  std::string ID;  // the interface name, equal to IfaceInfo::ID
  std::string Name;
  std::string State;   // connected, disconnected, unreadable
  std::string Reason;  // with unreadable
  std::string SSID;    // raw bytes, at most 32, only when asked and connected
  std::string Band;    // "2.4", "5", "6" or empty
  int64_t Channel = 0;
  std::optional<int64_t> SignalDBm;
  std::optional<int64_t> Quality;
  std::optional<double> RxMbps;
  std::optional<double> TxMbps;
  bool operator==(const WiFiStatus&) const = default;
};

struct WiFiResult {
  std::string State;  // ok or unreadable
  std::string Reason;
  std::vector<WiFiStatus> Adapters;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The list may come with ErrRoutingTableUnreadable (wrapped) when the route dump failed.
  virtual Result<std::vector<IfaceInfo>> Interfaces(const IfaceQuery& q, Error* routeErr = nullptr) const = 0;
  virtual Result<std::vector<Neighbor>> Neighbors() const = 0;
  // Unanswered or refused echoes are results; errors only for names that do not resolve, non-IPv4
  // addresses and sockets that cannot be opened.
  virtual Result<PingResult> Ping(const Context& ctx, std::string_view target, const PingOptions& opts) const = 0;
  virtual protocol::permission::Set Supports() const = 0;
  virtual WiFiResult WiFi(bool includeSSID) const = 0;
};

// The sentinel the routing-table error wraps: "platform: routing table unreadable".
const Error& ErrRoutingTableUnreadable();
// What Ping's "cannot resolve target: <name>" error wraps, so callers tell a name that did not
// resolve from an echo that could not be sent.
const Error& ErrCannotResolve();

// One echo to an IPv4 address (a mapped one counts), without resolving: the echo behind Ping,
// for callers that need the TTL and the responder. No usable ICMP socket wraps
// ErrNoICMPSocket; ctx's end stops the wait (a deadline as a timed-out echo, else ctx's error).
Result<PingResult> EchoIPv4(const Context& ctx, std::string_view addr, const PingOptions& opts);
// "platform: no ICMP socket": neither a datagram nor a raw ICMP socket could be opened.
const Error& ErrNoICMPSocket();

// Where the Linux platform reads its files; empty members keep the system's paths.
struct LinuxOptions {
  std::string resolvConf;      // /etc/resolv.conf
  std::string resolvedDir;     // /run/systemd/resolve
  std::shared_ptr<const netio::Resolver> resolver;  // names in Ping; the system's when null
};
std::shared_ptr<Platform> NewLinux(LinuxOptions opts = {});

// The gateway and interface name of the up, non-loopback interface with an IPv4 default route
// (matching `preferred` by ID or name when given) with the lowest metric; first wins ties; an
// absent metric counts as the largest. Two empty texts when none.
std::pair<std::string, std::string> ResolveIPv4Gateway(const std::vector<IfaceInfo>& ifaces,
                                                       std::string_view preferred);

// The DNS servers the system uses: those of interfaces with a gateway first, then the others,
// without repeats. Empty when the interfaces cannot be read.
std::vector<std::string> SystemResolvers(const Platform& p);

}  // namespace quorvin::agent::platform
