// The configuration records the server sends an agent: the desired state with its monitors,
// proxies, game and diagnostics settings, and the two snapshot requests. Each record lists its
// JSON members (keys, order, omission) once; base/json derives both directions from that.
// Plain values, copied freely; no operation on them keeps state, so they are safe to share
// between threads as long as nobody writes to them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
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

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("interval_seconds", &ProbeParams::IntervalSeconds, kOmit),
        Field("timeout_ms", &ProbeParams::TimeoutMs, kOmit),
        Field("packet_size", &ProbeParams::PacketSize, kOmit),
        Field("packet_count", &ProbeParams::PacketCount, kOmit),
        Field("global_timeout_ms", &ProbeParams::GlobalTimeoutMs, kOmit),
        Field("record_type", &ProbeParams::RecordType, kOmit),
        Field("resolver_server", &ProbeParams::ResolverServer, kOmit),
        Field("resolver_port", &ProbeParams::ResolverPort, kOmit),
        Field("resolver_protocol", &ProbeParams::ResolverProtocol, kOmit),
        Field("method", &ProbeParams::Method, kOmit),
        Field("accepted_statuses", &ProbeParams::AcceptedStatuses, kOmit),
        Field("keyword", &ProbeParams::Keyword, kOmit),
        Field("keyword_invert", &ProbeParams::KeywordInvert, kOmit),
        Field("headers", &ProbeParams::Headers, kOmit),
        Field("body", &ProbeParams::Body, kOmit),
        Field("max_redirects", &ProbeParams::MaxRedirects, kOmit),
        Field("ignore_tls", &ProbeParams::IgnoreTLS, kOmit),
        Field("max_response_bytes", &ProbeParams::MaxResponseBytes, kOmit),
        Field("port", &ProbeParams::Port, kOmit),
        Field("tls", &ProbeParams::TLS, kOmit),
        Field("nat_transport", &ProbeParams::NATTransport, kOmit),
        Field("stun_server2", &ProbeParams::STUNServer2, kOmit),
        Field("interface", &ProbeParams::Interface, kOmit));
  }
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

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("monitor_id", &ProbeTarget::MonitorID, kOmit),
        Field("kind", &ProbeTarget::Kind),
        Field("name", &ProbeTarget::Name, kOmit),
        Field("target", &ProbeTarget::Target),
        Field("params", &ProbeTarget::Params),
        Field("proxy_id", &ProbeTarget::ProxyID, kOmit),
        Field("config_serial", &ProbeTarget::ConfigSerial, kOmit));
  }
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

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &ProxySpec::ID),
        Field("name", &ProxySpec::Name, kOmit),
        Field("type", &ProxySpec::Type),
        Field("config_serial", &ProxySpec::ConfigSerial, kOmit),
        Field("host", &ProxySpec::Host, kOmit),
        Field("port", &ProxySpec::Port, kOmit),
        Field("username", &ProxySpec::Username, kOmit),
        Field("password", &ProxySpec::Password, kOmit),
        Field("dns_mode", &ProxySpec::DNSMode, kOmit),
        Field("connect_timeout_ms", &ProxySpec::ConnectTimeoutMs, kOmit),
        Field("wg_private_key", &ProxySpec::WGPrivateKey, kOmit),
        Field("wg_peer_public_key", &ProxySpec::WGPeerPublicKey, kOmit),
        Field("wg_preshared_key", &ProxySpec::WGPresharedKey, kOmit),
        Field("wg_endpoint", &ProxySpec::WGEndpoint, kOmit),
        Field("wg_allowed_ips", &ProxySpec::WGAllowedIPs, kOmit),
        Field("wg_local_addrs", &ProxySpec::WGLocalAddrs, kOmit),
        Field("wg_dns", &ProxySpec::WGDNS, kOmit),
        Field("wg_mtu", &ProxySpec::WGMTU, kOmit),
        Field("wg_keepalive_seconds", &ProxySpec::WGKeepaliveSeconds, kOmit));
  }
};

// The intervals of the agent's collector tiers; 0 or less leaves the agent's current value.
struct Intervals {
  int64_t BaseSeconds = 0;
  int64_t RegularSeconds = 0;

  bool operator==(const Intervals&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("base_seconds", &Intervals::BaseSeconds),
        Field("regular_seconds", &Intervals::RegularSeconds));
  }
};

struct GameProfile {
  std::string ID;
  std::string Name;
  std::optional<std::vector<std::string>> Exe;  // absent is written as null
  int64_t TargetFPS = 0;
  std::string Tier;  // "base" or "diag"

  bool operator==(const GameProfile&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &GameProfile::ID),
        Field("name", &GameProfile::Name),
        Field("exe", &GameProfile::Exe),
        Field("target_fps", &GameProfile::TargetFPS, kOmit),
        Field("tier", &GameProfile::Tier));
  }
};

struct GameConfig {
  int64_t Version = 0;
  bool RecordUnmatched = false;
  std::vector<GameProfile> Profiles;

  bool operator==(const GameConfig&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("version", &GameConfig::Version),
        Field("record_unmatched", &GameConfig::RecordUnmatched),
        Field("profiles", &GameConfig::Profiles, kOmit));
  }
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

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("enabled", &DiagPolicy::Enabled),
        Field("consecutive_failures", &DiagPolicy::ConsecutiveFailures, kOmit),
        Field("serial", &DiagPolicy::Serial, kOmit),
        Field("cooldown_seconds", &DiagPolicy::CooldownSeconds, kOmit),
        Field("max_hops", &DiagPolicy::MaxHops, kOmit),
        Field("attempts", &DiagPolicy::Attempts, kOmit),
        Field("per_hop_timeout_ms", &DiagPolicy::PerHopTimeoutMs, kOmit),
        Field("budget_ms", &DiagPolicy::BudgetMs, kOmit));
  }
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

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("config_version", &DesiredState::ConfigVersion),
        Field("probe_targets", &DesiredState::ProbeTargets),
        Field("intervals", &DesiredState::Intervals),
        Field("proxies", &DesiredState::Proxies, kOmit),
        Field("game", &DesiredState::Game, kOmit),
        Field("diag", &DesiredState::Diag, kOmit));
  }
};

// A request for a host snapshot; Scopes name the permission that guards each part wanted.
struct SnapshotRequest {
  std::string RequestID;
  std::vector<std::string> Scopes;

  bool operator==(const SnapshotRequest&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("request_id", &SnapshotRequest::RequestID),
        Field("scopes", &SnapshotRequest::Scopes, kOmit));
  }
};

// One monitor involved in an incident.
struct SnapshotTargetRef {
  std::string MonitorID;
  std::string Kind;
  std::string Target;
  int64_t Port = 0;
  std::string Iface;

  bool operator==(const SnapshotTargetRef&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("monitor_id", &SnapshotTargetRef::MonitorID),
        Field("kind", &SnapshotTargetRef::Kind),
        Field("target", &SnapshotTargetRef::Target),
        Field("port", &SnapshotTargetRef::Port, kOmit),
        Field("iface", &SnapshotTargetRef::Iface, kOmit));
  }
};

// A request for the agent's view of an incident's scene, within BudgetMs of its receipt.
struct IncidentSnapshotRequest {
  std::string RequestID;
  std::string IncidentID;
  int64_t BudgetMs = 0;
  std::vector<SnapshotTargetRef> Targets;

  bool operator==(const IncidentSnapshotRequest&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("request_id", &IncidentSnapshotRequest::RequestID),
        Field("incident_id", &IncidentSnapshotRequest::IncidentID),
        Field("budget_ms", &IncidentSnapshotRequest::BudgetMs),
        Field("targets", &IncidentSnapshotRequest::Targets, kOmit));
  }
};

}  // namespace quorvin::protocol::config
