// The agent's answers to the server's two snapshot requests: a host snapshot (processes and
// connections) and an incident scene. Optional fields are absent when not read or not permitted;
// absence never means 0. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "protocol/telemetry/records.h"

namespace quorvin::protocol::telemetry {

// Outcome of one requested scope (a permission ID).
struct SnapshotScopeResult {
  std::string Scope;
  std::string Status;  // "collected", "denied", "unsupported", "failed"
  std::string Reason;
  bool operator==(const SnapshotScopeResult&) const = default;
};

struct ProcessInfo {
  int32_t PID = 0;
  std::string Name;
  std::string Status;
  std::optional<std::string> User;
  std::optional<double> CPUPct;
  std::optional<uint64_t> RSSBytes;
  std::optional<uint64_t> VirtBytes;
  std::optional<double> RunTimeSeconds;
  std::optional<uint64_t> DiskReadBytes;
  std::optional<uint64_t> DiskWriteBytes;
  bool operator==(const ProcessInfo&) const = default;
};

struct ConnectionInfo {
  std::string Proto;
  std::string State;
  std::optional<std::string> LocalAddr;
  std::optional<std::string> RemoteAddr;
  std::optional<int32_t> PID;
  std::optional<std::string> ProcessName;
  bool operator==(const ConnectionInfo&) const = default;
};

struct HostSnapshot {
  Time TS;
  std::string RequestID;
  std::vector<SnapshotScopeResult> Scopes;  // one per requested scope
  std::optional<int64_t> ProcessTotal;
  std::vector<ProcessInfo> Processes;
  std::vector<ConnectionInfo> Connections;
  bool operator==(const HostSnapshot&) const = default;
};

// Outcome of one group of scene facts: "network", "agent", "resources" or "targets".
struct SnapshotGroupResult {
  std::string Group;
  std::string Status;  // "collected", "denied", "unsupported", "failed"
  std::string Reason;
  Time CollectedAt;
  bool operator==(const SnapshotGroupResult&) const = default;
};

struct SnapshotInterface {
  std::string Name;
  std::vector<std::string> Addrs;
  bool Up = false;
  bool IsWireless = false;
  bool operator==(const SnapshotInterface&) const = default;
};

struct SnapshotNetwork {
  std::vector<SnapshotInterface> Interfaces;
  std::optional<SnapshotRoute> DefaultRoute;
  std::vector<std::string> DNSServers;
  bool operator==(const SnapshotNetwork&) const = default;
};

struct SnapshotAgentInfo {
  std::string AgentID;
  std::string Hostname;
  std::string Platform;
  std::string AgentVersion;
  bool operator==(const SnapshotAgentInfo&) const = default;
};

struct SnapshotResources {
  std::optional<double> CPUPercent;
  std::optional<uint64_t> MemoryTotalBytes;
  std::optional<uint64_t> MemoryUsedBytes;
  bool operator==(const SnapshotResources&) const = default;
};

// What the agent found about one monitor of the incident.
struct SnapshotTargetResult {
  std::string MonitorID;
  std::string Kind;
  std::string Target;
  std::vector<std::string> ResolvedIPs;
  std::vector<std::string> Endpoints;
  std::string ErrorClass;
  bool operator==(const SnapshotTargetResult&) const = default;
};

struct IncidentSnapshot {
  std::string RequestID;
  std::string IncidentID;
  Time CollectedAt;
  std::vector<SnapshotGroupResult> Groups;
  std::optional<SnapshotNetwork> Network;
  std::optional<SnapshotAgentInfo> Agent;
  std::optional<SnapshotResources> Resources;
  std::vector<SnapshotTargetResult> Targets;
  bool operator==(const IncidentSnapshot&) const = default;
};

}  // namespace quorvin::protocol::telemetry
