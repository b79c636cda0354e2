// The telemetry packet an agent ships to a server, with its metric, event, inventory, interface,
// game and traceroute rows. The string vocabularies are plain strings filled by their producers.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "protocol/gamesense/records.h"
#include "protocol/telemetry/trace.h"

namespace quorvin::protocol::telemetry {

using base::time::Time;

using MetricKind = std::string;           // dotted metric name, "probe.icmp.rtt_ms"
using EventType = std::string;
using HealthLayer = std::string;
using Severity = std::string;
using InventoryKind = std::string;        // "device" from the neighbour collector
using DeltaOp = std::string;
using WiFiCollectionState = std::string;  // "ok" when nothing prevented reading Wi-Fi facts
using WiFiReason = std::string;
using WiFiLinkState = std::string;        // "connected", "disconnected", "unreadable", ...
using WiFiBand = std::string;

struct Metric {
  Time TS;
  MetricKind Kind;
  std::string Target;
  HealthLayer Layer;  // empty: the server assigns the kind's default layer
  double Value = 0;
  std::string Unit;
  std::map<std::string, std::string> Labels;
  std::string MonitorID;  // empty for machine-level metrics
  int64_t ConfigSerial = 0;
  bool operator==(const Metric&) const = default;
};

struct Event {
  std::string ID;  // minted by the agent; stored once per id
  Time TS;
  EventType Type;
  HealthLayer Layer;
  telemetry::Severity Severity;
  std::string Message;
  std::map<std::string, std::string> Attrs;
  bool operator==(const Event&) const = default;
};

// One change to the agent's inventory of LAN devices.
struct InventoryItem {
  InventoryKind Kind;
  DeltaOp Op;
  std::string ID;  // a device's MAC address
  std::string MAC;
  std::string IP;
  std::string Hostname;
  std::string Vendor;
  Time LastSeen;
  bool operator==(const InventoryItem&) const = default;
};

struct WiFiInfo {
  WiFiLinkState State;
  WiFiReason Reason;
  std::string SSID;  // only while connected and when permitted
  WiFiBand Band;
  int64_t Channel = 0;
  bool operator==(const WiFiInfo&) const = default;
};

struct SnapshotRoute {
  std::string Gateway;
  std::string Interface;
  bool operator==(const SnapshotRoute&) const = default;
};

struct InterfaceState {
  std::string Name;
  std::vector<std::string> Addrs;
  std::string Gateway;
  std::vector<std::string> DNS;
  bool Up = false;
  bool IsWireless = false;
  std::optional<WiFiInfo> WiFi;
  bool operator==(const InterfaceState&) const = default;
};

// The machine's interfaces at one moment, loopback excluded.
struct InterfaceSnapshot {
  Time SampledAt;
  WiFiCollectionState WiFiState;
  telemetry::WiFiReason WiFiReason;
  std::optional<telemetry::SnapshotRoute> DefaultRoute;  // IPv4 default route, when known
  std::vector<InterfaceState> Interfaces;
  bool operator==(const InterfaceSnapshot&) const = default;
};

// One batch of telemetry, ingested exactly once per agent and Sequence.
struct Packet {
  int64_t SchemaVersion = 0;
  std::string AgentID;
  std::string SiteID;
  uint64_t Sequence = 0;
  Time SentAt;
  std::vector<Metric> Metrics;
  std::vector<Event> Events;
  std::vector<InventoryItem> InventoryDelta;
  std::vector<InterfaceSnapshot> InterfaceSnapshots;  // in the order taken; the last one wins
  int64_t ReportedConfigVersion = 0;                  // -1 before any desired state was applied
  std::vector<gamesense::Run> GameRuns;
  std::vector<gamesense::Bucket> GameBuckets;
  std::vector<gamesense::Gap> GameGaps;
  std::vector<gamesense::HostSecond> GameHostSeconds;
  std::vector<TraceResult> TraceResults;
  bool operator==(const Packet&) const = default;
};

}  // namespace quorvin::protocol::telemetry
