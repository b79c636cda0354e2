// The records of the monitoring configuration as the configuration service reads and writes
// them, and the errors its operations report: sentinels compared by identity, and the payloads
// of ErrProxyInUse and ErrProxyStrandsTargets found with base::errors::As. Plain values and
// constants; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "protocol/config/config.h"

namespace quorvin::servercore::config {

using base::Error;
using base::Result;

// The name of the default group every site has.
inline constexpr char kDefaultGroupName[] = "默认监控组";

// Sentinels.
const Error& ErrDefaultGroupUndeletable();  // "default monitor group cannot be deleted"
const Error& ErrDuplicateTargetID();        // "duplicate target id in the submitted set"
const Error& ErrInvalidTargetProxy();       // "invalid proxy for target"
const Error& ErrInvalidTargetID();          // "invalid target id"
const Error& ErrProxyNameExists();          // "a proxy with this name already exists in the site"

// A monitor group: which agents run its targets, and whether their faults merge into one
// incident of the group.
struct MonitorGroup {
  std::string ID;
  std::string SiteID;
  std::string Name;
  bool IsDefault = false;
  bool MergeEnabled = false;
  bool AllAgents = false;
  std::vector<std::string> AgentGroupIDs;  // always an array

  bool operator==(const MonitorGroup&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = MonitorGroup;
    return base::json::Fields(Field("id", &T::ID), Field("site_id", &T::SiteID),
                              Field("name", &T::Name), Field("is_default", &T::IsDefault),
                              Field("merge_enabled", &T::MergeEnabled),
                              Field("all_agents", &T::AllAgents),
                              Field("agent_group_ids", &T::AgentGroupIDs));
  }
};

// A stored probe target (monitor) as the targets API reads and writes it.
struct ProbeTarget {
  std::string ID;
  std::string GroupID;  // empty on input: the site's default group
  std::string Kind;
  std::string Name;
  std::string Target;
  protocol::config::ProbeParams Params;
  bool Enabled = false;
  std::string ProxyID;  // empty: direct

  bool operator==(const ProbeTarget&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = ProbeTarget;
    return base::json::Fields(Field("id", &T::ID), Field("group_id", &T::GroupID),
                              Field("kind", &T::Kind), Field("name", &T::Name, kOmitEmpty),
                              Field("target", &T::Target), Field("params", &T::Params),
                              Field("enabled", &T::Enabled),
                              Field("proxy_id", &T::ProxyID, kOmitEmpty));
  }
};

// An egress proxy. The read operations return the secrets (Password, WGPrivateKey,
// WGPresharedKey) in plain; the API masks them before they reach the console.
struct Proxy {
  std::string ID;
  std::string SiteID;
  std::string Name;
  std::string Type;
  bool Enabled = false;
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
  int64_t UsedBy = 0;  // probe targets that pin the proxy

  bool operator==(const Proxy&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    using T = Proxy;
    return base::json::Fields(
        Field("id", &T::ID), Field("site_id", &T::SiteID), Field("name", &T::Name),
        Field("type", &T::Type), Field("enabled", &T::Enabled), Field("host", &T::Host, kOmit),
        Field("port", &T::Port, kOmit), Field("username", &T::Username, kOmit),
        Field("password", &T::Password, kOmit), Field("dns_mode", &T::DNSMode, kOmit),
        Field("connect_timeout_ms", &T::ConnectTimeoutMs, kOmit),
        Field("wg_private_key", &T::WGPrivateKey, kOmit),
        Field("wg_peer_public_key", &T::WGPeerPublicKey, kOmit),
        Field("wg_preshared_key", &T::WGPresharedKey, kOmit),
        Field("wg_endpoint", &T::WGEndpoint, kOmit),
        Field("wg_allowed_ips", &T::WGAllowedIPs, kOmit),
        Field("wg_local_addrs", &T::WGLocalAddrs, kOmit), Field("wg_dns", &T::WGDNS, kOmit),
        Field("wg_mtu", &T::WGMTU, kOmit),
        Field("wg_keepalive_seconds", &T::WGKeepaliveSeconds, kOmit),
        Field("used_by", &T::UsedBy));
  }
};

// The short view of a proxy the target checks read.
struct ProxyRef {
  std::string ID;
  std::string Name;
  std::string Type;
  bool Enabled = false;
  bool operator==(const ProxyRef&) const = default;
};

// Payload of the error DeleteProxy returns while targets still pin the proxy.
struct ErrProxyInUse {
  std::string ProxyID;
  std::vector<std::string> Monitors;  // at most five display names
  int64_t Total = 0;
  std::string Text() const;  // "proxy is still used by N monitor(s): a, b (+2 more)"
  Error AsError() const;
};

// Payload of the error UpdateProxy returns when a new type strands pinned monitors.
struct ErrProxyStrandsTargets {
  std::string NewType;
  std::vector<std::string> Monitors;  // `kind monitor "name"` for each stranded monitor
  std::string Text() const;
  Error AsError() const;
};

}  // namespace quorvin::servercore::config
