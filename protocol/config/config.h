// The configuration records the server sends an agent: the desired state with its monitors,
// proxies, game and diagnostics settings, and the two snapshot requests.
// Plain values, copied freely; no operation on them keeps state, so they are safe to share
// between threads as long as nobody writes to them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace quorvin::protocol::config {

// Probe kinds as they travel on the link. "host" is a server-side anchor for host-resource
// monitors and never reaches an agent.
inline constexpr char kKindICMP[] = "icmp";
inline constexpr char kKindDNS[] = "dns";
inline constexpr char kKindHTTP[] = "http";
inline constexpr char kKindTCP[] = "tcp";
inline constexpr char kKindNAT[] = "nat";
inline constexpr char kKindGateway[] = "gateway";
inline constexpr char kKindHost[] = "host";

// Proxy types.
inline constexpr char kProxyHTTP[] = "http";
inline constexpr char kProxySOCKS5[] = "socks5";
inline constexpr char kProxyWireGuard[] = "wireguard";

// The parameters of one monitor. Each kind reads only its own keys; zero means "not set".
struct ProbeParams {
  int64_t IntervalSeconds = 0;
  int64_t TimeoutMs = 0;
  int64_t PacketSize = 0;
  int64_t PacketCount = 0;
  int64_t GlobalTimeoutMs = 0;
  std::string RecordType;
  std::string ResolverServer;
  int64_t ResolverPort = 0;
  std::string ResolverProtocol;
  std::string Method;
  std::string AcceptedStatuses;
  std::string Keyword;
  bool KeywordInvert = false;
  std::map<std::string, std::string> Headers;
  std::string Body;
  int64_t MaxRedirects = 0;
  bool IgnoreTLS = false;
  int64_t MaxResponseBytes = 0;
  int64_t Port = 0;
  bool TLS = false;
  std::string NATTransport;
  std::string STUNServer2;
  std::string Interface;

  bool operator==(const ProbeParams&) const = default;
};

// One monitor as the agent receives it.
struct ProbeTarget {
  std::string MonitorID;
  std::string Kind;
  std::string Name;
  std::string Target;
  ProbeParams Params;
  std::string ProxyID;
  int64_t ConfigSerial = 0;

  bool operator==(const ProbeTarget&) const = default;
};

// One egress proxy.
struct ProxySpec {
  std::string ID;
  std::string Name;
  std::string Type;
  int64_t ConfigSerial = 0;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DNSMode;
  int64_t ConnectTimeoutMs = 0;
  std::string WGPrivateKey;
  std::string WGPeerPublicKey;
  std::string WGPresharedKey;
  std::string WGEndpoint;
  std::string WGAllowedIPs;
  std::string WGLocalAddrs;
  std::string WGDNS;
  int64_t WGMTU = 0;
  int64_t WGKeepaliveSeconds = 0;

  // "remote" only for a non-WireGuard proxy whose DNSMode is exactly "remote"; else "local".
  std::string DNSModeOrDefault() const;
  // ConnectTimeoutMs when positive, else 5 s.
  base::time::Duration ProxyConnectTimeout() const;
  // WGMTU when positive, else 1420.
  int64_t WireGuardMTU() const;

  bool operator==(const ProxySpec&) const = default;
};

// The intervals of the agent's collector tiers; 0 or less leaves the agent's current value.
struct Intervals {
  int64_t BaseSeconds = 0;
  int64_t RegularSeconds = 0;

  bool operator==(const Intervals&) const = default;
};

struct GameProfile {
  std::string ID;
  std::string Name;
  std::optional<std::vector<std::string>> Exe;  // absent is written as null
  int64_t TargetFPS = 0;
  std::string Tier;  // "base" or "diag"

  bool operator==(const GameProfile&) const = default;
};

struct GameConfig {
  int64_t Version = 0;
  bool RecordUnmatched = false;
  std::vector<GameProfile> Profiles;

  bool operator==(const GameConfig&) const = default;
};

// The automatic traceroute policy.
struct DiagPolicy {
  bool Enabled = false;
  int64_t ConsecutiveFailures = 0;
  uint64_t Serial = 0;
  int64_t CooldownSeconds = 0;
  int64_t MaxHops = 0;
  int64_t Attempts = 0;
  int64_t PerHopTimeoutMs = 0;
  int64_t BudgetMs = 0;

  bool operator==(const DiagPolicy&) const = default;
};

// What the server wants one agent to do.
struct DesiredState {
  int64_t ConfigVersion = 0;
  std::optional<std::vector<ProbeTarget>> ProbeTargets;  // absent is written as null
  config::Intervals Intervals;
  std::vector<ProxySpec> Proxies;
  std::optional<GameConfig> Game;
  std::optional<DiagPolicy> Diag;

  bool operator==(const DesiredState&) const = default;
};

// A request for a host snapshot; Scopes name the permission that guards each part wanted.
struct SnapshotRequest {
  std::string RequestID;
  std::vector<std::string> Scopes;

  bool operator==(const SnapshotRequest&) const = default;
};

// One monitor involved in an incident.
struct SnapshotTargetRef {
  std::string MonitorID;
  std::string Kind;
  std::string Target;
  int64_t Port = 0;
  std::string Iface;

  bool operator==(const SnapshotTargetRef&) const = default;
};

// A request for the agent's view of an incident's scene, within BudgetMs of its receipt.
struct IncidentSnapshotRequest {
  std::string RequestID;
  std::string IncidentID;
  int64_t BudgetMs = 0;
  std::vector<SnapshotTargetRef> Targets;

  bool operator==(const IncidentSnapshotRequest&) const = default;
};

}  // namespace quorvin::protocol::config
