// The telemetry packet an agent ships to a server, with its metric, event, inventory, interface,
// game and traceroute rows. The string vocabularies are plain strings filled by their producers.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/gamesense/records.h"
#include "protocol/telemetry/trace.h"

namespace quorvin::protocol::telemetry {

using base::time::Time;
namespace json = base::json;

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

// Defines the rows of a telemetry packet as plain values whose JsonFields lists fix each wire key
// and the order in which keys are written. Fields flagged kOmitEmpty are dropped at their zero
// value: an empty string, map or list, 0, false or an absent optional. Every other field is always
// written, so an unset Time still goes out. Packet carries one batch of metrics, events, inventory
// changes, interface snapshots, game rows and trace results. Each InterfaceSnapshot holds an
// optional default route and an optional list of InterfaceState, each of which may carry WiFiInfo.
// The defaulted operator== compares every field, including whether an optional is present.
struct Metric {
  Time TS;
  MetricKind Kind;
  std::string Target;
  HealthLayer Layer;  // empty: the server assigns the kind's default layer
  // Always written, even at 0; the tests show a NaN here makes Marshal of the enclosing Packet
  // fail outright.
  double Value = 0;
  std::string Unit;
  // A std::map, so labels are written in key order whatever order they were added in.
  std::map<std::string, std::string> Labels;
  std::string MonitorID;  // empty for machine-level metrics
  // Left out at 0, so a zero serial and an unset one look the same on the wire.
  int64_t ConfigSerial = 0;
  bool operator==(const Metric&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Metric;
    return json::Fields(
        Field("ts", &T::TS),
        Field("kind", &T::Kind),
        Field("target", &T::Target, json::kOmitEmpty),
        Field("layer", &T::Layer, json::kOmitEmpty),
        Field("value", &T::Value),
        Field("unit", &T::Unit, json::kOmitEmpty),
        Field("labels", &T::Labels, json::kOmitEmpty),
        Field("monitor_id", &T::MonitorID, json::kOmitEmpty),
        Field("config_serial", &T::ConfigSerial, json::kOmitEmpty));
  }
};

struct Event {
  std::string ID;  // minted by the agent; stored once per id
  Time TS;
  EventType Type;
  HealthLayer Layer;
  // Always written, unlike Layer, so an event with no severity still sends an empty string.
  telemetry::Severity Severity;
  std::string Message;
  // Key-ordered like Metric::Labels, and left out when empty.
  std::map<std::string, std::string> Attrs;
  bool operator==(const Event&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Event;
    return json::Fields(
        Field("id", &T::ID),
        Field("ts", &T::TS),
        Field("type", &T::Type),
        Field("layer", &T::Layer, json::kOmitEmpty),
        Field("severity", &T::Severity),
        Field("message", &T::Message, json::kOmitEmpty),
        Field("attrs", &T::Attrs, json::kOmitEmpty));
  }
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
  // Always written, so an unset time goes out as the zero time.
  Time LastSeen;
  bool operator==(const InventoryItem&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = InventoryItem;
    return json::Fields(
        Field("kind", &T::Kind),
        Field("op", &T::Op),
        Field("id", &T::ID),
        Field("mac", &T::MAC, json::kOmitEmpty),
        Field("ip", &T::IP, json::kOmitEmpty),
        Field("hostname", &T::Hostname, json::kOmitEmpty),
        Field("vendor", &T::Vendor, json::kOmitEmpty),
        Field("last_seen", &T::LastSeen));
  }
};

struct WiFiInfo {
  WiFiLinkState State;
  WiFiReason Reason;
  std::string SSID;  // only while connected and when permitted
  WiFiBand Band;
  // Left out at 0, as are an empty reason, SSID and band; only State is always written.
  int64_t Channel = 0;
  bool operator==(const WiFiInfo&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = WiFiInfo;
    return json::Fields(
        Field("state", &T::State),
        Field("reason", &T::Reason, json::kOmitEmpty),
        Field("ssid", &T::SSID, json::kOmitEmpty),
        Field("band", &T::Band, json::kOmitEmpty),
        Field("channel", &T::Channel, json::kOmitEmpty));
  }
};

struct SnapshotRoute {
  // Both fields are left out when empty, so a route with just a gateway writes only "gateway".
  std::string Gateway;
  std::string Interface;
  bool operator==(const SnapshotRoute&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = SnapshotRoute;
    return json::Fields(
        Field("gateway", &T::Gateway, json::kOmitEmpty),
        Field("interface", &T::Interface, json::kOmitEmpty));
  }
};

struct InterfaceState {
  std::string Name;
  std::vector<std::string> Addrs;
  std::string Gateway;
  std::vector<std::string> DNS;
  // Always written, so a down interface shows "up":false, while IsWireless below is left out when
  // false.
  bool Up = false;
  bool IsWireless = false;
  // Left out when absent; when it is present, its state key is always written.
  std::optional<WiFiInfo> WiFi;
  bool operator==(const InterfaceState&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = InterfaceState;
    return json::Fields(
        Field("name", &T::Name),
        Field("addrs", &T::Addrs, json::kOmitEmpty),
        Field("gateway", &T::Gateway, json::kOmitEmpty),
        Field("dns", &T::DNS, json::kOmitEmpty),
        Field("up", &T::Up),
        Field("is_wireless", &T::IsWireless, json::kOmitEmpty),
        Field("wifi", &T::WiFi, json::kOmitEmpty));
  }
};

// The machine's interfaces at one moment, loopback excluded.
struct InterfaceSnapshot {
  Time SampledAt;
  // Always written, while WiFiReason beside it is left out when empty.
  WiFiCollectionState WiFiState;
  telemetry::WiFiReason WiFiReason;
  std::optional<telemetry::SnapshotRoute> DefaultRoute;  // IPv4 default route, when known
  // A present but empty list is written [], which is distinct from null.
  std::optional<std::vector<InterfaceState>> Interfaces;  // absent is written null
  bool operator==(const InterfaceSnapshot&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = InterfaceSnapshot;
    return json::Fields(
        Field("sampled_at", &T::SampledAt),
        Field("wifi_state", &T::WiFiState),
        Field("wifi_reason", &T::WiFiReason, json::kOmitEmpty),
        Field("default_route", &T::DefaultRoute, json::kOmitEmpty),
        Field("interfaces", &T::Interfaces));
  }
};

// One batch of telemetry, ingested exactly once per agent and Sequence.
struct Packet {
  // Always written, like AgentID, SiteID, Sequence and SentAt, even when empty or zero.
  int64_t SchemaVersion = 0;
  std::string AgentID;
  std::string SiteID;
  // Unsigned 64-bit and written as an exact integer, so values above 2^53 keep their last digits.
  uint64_t Sequence = 0;
  Time SentAt;
  // Every row list is left out when empty, so a batch with no rows carries only its scalar fields.
  std::vector<Metric> Metrics;
  std::vector<Event> Events;
  std::vector<InventoryItem> InventoryDelta;
  std::vector<InterfaceSnapshot> InterfaceSnapshots;  // in the order taken; the last one wins
  // Always written, so both 0 and -1 reach the wire.
  int64_t ReportedConfigVersion = 0;                  // -1 before any desired state was applied
  std::vector<gamesense::Run> GameRuns;
  std::vector<gamesense::Bucket> GameBuckets;
  std::vector<gamesense::Gap> GameGaps;
  std::vector<gamesense::HostSecond> GameHostSeconds;
  std::vector<TraceResult> TraceResults;
  bool operator==(const Packet&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Packet;
    return json::Fields(
        Field("schema_version", &T::SchemaVersion),
        Field("agent_id", &T::AgentID),
        Field("site_id", &T::SiteID),
        Field("sequence", &T::Sequence),
        Field("sent_at", &T::SentAt),
        Field("metrics", &T::Metrics, json::kOmitEmpty),
        Field("events", &T::Events, json::kOmitEmpty),
        Field("inventory_delta", &T::InventoryDelta, json::kOmitEmpty),
        Field("interface_snapshots", &T::InterfaceSnapshots, json::kOmitEmpty),
        Field("reported_config_version", &T::ReportedConfigVersion),
        Field("game_runs", &T::GameRuns, json::kOmitEmpty),
        Field("game_buckets", &T::GameBuckets, json::kOmitEmpty),
        Field("game_gaps", &T::GameGaps, json::kOmitEmpty),
        Field("game_host_seconds", &T::GameHostSeconds, json::kOmitEmpty),
        Field("trace_results", &T::TraceResults, json::kOmitEmpty));
  }
};

}  // namespace quorvin::protocol::telemetry
