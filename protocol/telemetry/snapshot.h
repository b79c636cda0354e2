// The agent's answers to the server's two snapshot requests: a host snapshot (processes and
// connections) and an incident scene. Optional fields are absent when not read or not permitted;
// absence never means 0. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/telemetry/records.h"

namespace quorvin::protocol::telemetry {

// Outcome of one requested scope (a permission ID).
struct SnapshotScopeResult {
  // Written even when empty, since scope has no kOmitEmpty.
  std::string Scope;
  std::string Status;  // "collected", "denied", "unsupported", "failed"
  // Dropped from the JSON when empty.
  std::string Reason;
  bool operator==(const SnapshotScopeResult&) const = default;

  // Maps each member to its JSON name. Members without kOmitEmpty are written even when empty or
  // zero.
  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotScopeResult;
    return json::Fields(
        Field("scope", &T::Scope),
        Field("status", &T::Status),
        Field("reason", &T::Reason, json::kOmitEmpty));
  }
};

// One process row of a HostSnapshot. Only pid and name are written unconditionally; every other
// field is dropped when empty.
struct ProcessInfo {
  // Written even when 0, since pid has no kOmitEmpty.
  int32_t PID = 0;
  std::string Name;
  std::string Status;
  // std::optional keeps a value that was not read apart from a real 0 or empty string, which a
  // plain member could not do.
  std::optional<std::string> User;
  std::optional<double> CPUPct;
  std::optional<uint64_t> RSSBytes;
  std::optional<uint64_t> VirtBytes;
  std::optional<double> RunTimeSeconds;
  std::optional<uint64_t> DiskReadBytes;
  std::optional<uint64_t> DiskWriteBytes;
  bool operator==(const ProcessInfo&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = ProcessInfo;
    return json::Fields(
        Field("pid", &T::PID),
        Field("name", &T::Name),
        Field("status", &T::Status, json::kOmitEmpty),
        Field("user", &T::User, json::kOmitEmpty),
        Field("cpu_pct", &T::CPUPct, json::kOmitEmpty),
        Field("rss_bytes", &T::RSSBytes, json::kOmitEmpty),
        Field("virt_bytes", &T::VirtBytes, json::kOmitEmpty),
        Field("run_time_seconds", &T::RunTimeSeconds, json::kOmitEmpty),
        Field("disk_read_bytes", &T::DiskReadBytes, json::kOmitEmpty),
        Field("disk_write_bytes", &T::DiskWriteBytes, json::kOmitEmpty));
  }
};

// One socket of a HostSnapshot. Proto is the only member written unconditionally.
struct ConnectionInfo {
  std::string Proto;
  std::string State;
  std::optional<std::string> LocalAddr;
  std::optional<std::string> RemoteAddr;
  // Optional, unlike ProcessInfo::PID, so a missing owner cannot be mistaken for pid 0.
  std::optional<int32_t> PID;
  std::optional<std::string> ProcessName;
  bool operator==(const ConnectionInfo&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = ConnectionInfo;
    return json::Fields(
        Field("proto", &T::Proto),
        Field("state", &T::State, json::kOmitEmpty),
        Field("local_addr", &T::LocalAddr, json::kOmitEmpty),
        Field("remote_addr", &T::RemoteAddr, json::kOmitEmpty),
        Field("pid", &T::PID, json::kOmitEmpty),
        Field("process_name", &T::ProcessName, json::kOmitEmpty));
  }
};

// The reply to the host snapshot request: the outcome of each scope, plus the process and
// connection lists.
struct HostSnapshot {
  Time TS;
  // Written even when empty.
  std::string RequestID;
  // Has no kOmitEmpty, so it is written even when unset. How an unset optional appears on the wire
  // is up to base::json.
  std::optional<std::vector<SnapshotScopeResult>> Scopes;  // one per requested scope
  // Set apart from Processes; nothing in this struct keeps the two in step.
  std::optional<int64_t> ProcessTotal;
  // An empty list is dropped from the JSON, so on the wire an empty list and an absent one read
  // the same.
  std::vector<ProcessInfo> Processes;
  std::vector<ConnectionInfo> Connections;
  bool operator==(const HostSnapshot&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = HostSnapshot;
    return json::Fields(
        Field("ts", &T::TS),
        Field("request_id", &T::RequestID),
        Field("scopes", &T::Scopes),
        Field("process_total", &T::ProcessTotal, json::kOmitEmpty),
        Field("processes", &T::Processes, json::kOmitEmpty),
        Field("connections", &T::Connections, json::kOmitEmpty));
  }
};

// Outcome of one group of scene facts: "network", "agent", "resources" or "targets".
struct SnapshotGroupResult {
  std::string Group;
  std::string Status;  // "collected", "denied", "unsupported", "failed"
  std::string Reason;
  // Written even at its zero value, since collected_at has no kOmitEmpty.
  Time CollectedAt;
  bool operator==(const SnapshotGroupResult&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotGroupResult;
    return json::Fields(
        Field("group", &T::Group),
        Field("status", &T::Status),
        Field("reason", &T::Reason, json::kOmitEmpty),
        Field("collected_at", &T::CollectedAt));
  }
};

// One network interface in a scene's network group.
struct SnapshotInterface {
  std::string Name;
  std::vector<std::string> Addrs;
  // Up is always written, so false is sent explicitly; a false IsWireless is dropped instead.
  bool Up = false;
  bool IsWireless = false;
  bool operator==(const SnapshotInterface&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotInterface;
    return json::Fields(
        Field("name", &T::Name),
        Field("addrs", &T::Addrs, json::kOmitEmpty),
        Field("up", &T::Up),
        Field("is_wireless", &T::IsWireless, json::kOmitEmpty));
  }
};

// The network group of an IncidentSnapshot. Each of its three members is dropped from the JSON
// when empty or unset.
struct SnapshotNetwork {
  std::vector<SnapshotInterface> Interfaces;
  // SnapshotRoute comes from records.h.
  std::optional<SnapshotRoute> DefaultRoute;
  std::vector<std::string> DNSServers;
  bool operator==(const SnapshotNetwork&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotNetwork;
    return json::Fields(
        Field("interfaces", &T::Interfaces, json::kOmitEmpty),
        Field("default_route", &T::DefaultRoute, json::kOmitEmpty),
        Field("dns_servers", &T::DNSServers, json::kOmitEmpty));
  }
};

// The agent group. All four strings are dropped from the JSON when empty, so a partial identity
// sends only the known names.
struct SnapshotAgentInfo {
  std::string AgentID;
  std::string Hostname;
  std::string Platform;
  std::string AgentVersion;
  bool operator==(const SnapshotAgentInfo&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotAgentInfo;
    return json::Fields(
        Field("agent_id", &T::AgentID, json::kOmitEmpty),
        Field("hostname", &T::Hostname, json::kOmitEmpty),
        Field("platform", &T::Platform, json::kOmitEmpty),
        Field("agent_version", &T::AgentVersion, json::kOmitEmpty));
  }
};

// The resources group. Each reading is optional, so one that was not read is not sent as 0.
struct SnapshotResources {
  std::optional<double> CPUPercent;
  std::optional<uint64_t> MemoryTotalBytes;
  std::optional<uint64_t> MemoryUsedBytes;
  bool operator==(const SnapshotResources&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotResources;
    return json::Fields(
        Field("cpu_percent", &T::CPUPercent, json::kOmitEmpty),
        Field("memory_total_bytes", &T::MemoryTotalBytes, json::kOmitEmpty),
        Field("memory_used_bytes", &T::MemoryUsedBytes, json::kOmitEmpty));
  }
};

// What the agent found about one monitor of the incident.
struct SnapshotTargetResult {
  // The only member written unconditionally; it ties the result to one monitor of the incident.
  std::string MonitorID;
  std::string Kind;
  std::string Target;
  std::vector<std::string> ResolvedIPs;
  std::vector<std::string> Endpoints;
  // Dropped from the JSON when empty.
  std::string ErrorClass;
  bool operator==(const SnapshotTargetResult&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotTargetResult;
    return json::Fields(
        Field("monitor_id", &T::MonitorID),
        Field("kind", &T::Kind, json::kOmitEmpty),
        Field("target", &T::Target, json::kOmitEmpty),
        Field("resolved_ips", &T::ResolvedIPs, json::kOmitEmpty),
        Field("endpoints", &T::Endpoints, json::kOmitEmpty),
        Field("error_class", &T::ErrorClass, json::kOmitEmpty));
  }
};

// The reply to the incident scene request: one outcome per fact group, plus the facts of the
// groups.
struct IncidentSnapshot {
  std::string RequestID;
  std::string IncidentID;
  Time CollectedAt;
  // Written even when unset, since it has no kOmitEmpty, the same as HostSnapshot::Scopes.
  std::optional<std::vector<SnapshotGroupResult>> Groups;
  // The network, agent and resources facts are optional and are dropped from the JSON when unset.
  std::optional<SnapshotNetwork> Network;
  std::optional<SnapshotAgentInfo> Agent;
  std::optional<SnapshotResources> Resources;
  // A plain vector, so the targets have no unset state; an empty list is simply dropped.
  std::vector<SnapshotTargetResult> Targets;
  bool operator==(const IncidentSnapshot&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = IncidentSnapshot;
    return json::Fields(
        Field("request_id", &T::RequestID),
        Field("incident_id", &T::IncidentID),
        Field("collected_at", &T::CollectedAt),
        Field("groups", &T::Groups),
        Field("network", &T::Network, json::kOmitEmpty),
        Field("agent", &T::Agent, json::kOmitEmpty),
        Field("resources", &T::Resources, json::kOmitEmpty),
        Field("targets", &T::Targets, json::kOmitEmpty));
  }
};

}  // namespace quorvin::protocol::telemetry
