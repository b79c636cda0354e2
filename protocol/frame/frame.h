// The envelope of the agent link: a Frame carries exactly one of nine payloads, each held by a
// shared read-only reference so that a frame can be handed across tasks (the in-process pipe)
// without copying; also the link's own records Hello, Ack, MonitorStatus, MonitorStatusEntry.
// Build a frame with std::make_shared for its one payload; the codecs (protocol/wire, wire/pb)
// and every Conn take frames from here. Plain values; payloads never change once a frame is
// built, so frames may be shared between threads freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/permission/policy.h"
#include "protocol/telemetry/records.h"
#include "protocol/telemetry/snapshot.h"

namespace quorvin::protocol::frame {

using base::Error;
using base::time::Time;

// The agent's greeting, the first frame of every session.
struct Hello {
  int64_t SchemaVersion = 0;  // telemetry::kSchemaVersion
  std::string Hostname;
  std::string Platform;
  std::string AgentVersion;
  permission::PermissionReport Permissions;
  int64_t ReportedConfigVersion = 0;  // -1 before any desired state was applied

  bool operator==(const Hello&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Hello;
    return base::json::Fields(
        Field("schema_version", &T::SchemaVersion),
        Field("hostname", &T::Hostname),
        Field("platform", &T::Platform),
        Field("agent_version", &T::AgentVersion),
        Field("permissions", &T::Permissions),
        Field("reported_config_version", &T::ReportedConfigVersion));
  }
};

// The server's acknowledgement of stored packets.
struct Ack {
  uint64_t HighestSequence = 0;
  Time ServerTime;

  bool operator==(const Ack&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Ack;
    return base::json::Fields(
        Field("highest_sequence", &T::HighestSequence),
        Field("server_time", &T::ServerTime));
  }
};

// The state of one monitor of a desired state: "active", "permission_blocked", "unsupported" or
// "target_blocked".
struct MonitorStatusEntry {
  std::string MonitorID;
  std::string Status;
  std::vector<std::string> MissingPermissions;
  std::string MatchedSelector;
  std::string Reason;
  int64_t EffectiveIntervalSeconds = 0;
  int64_t CycleDeadlineMs = 0;
  int64_t TargetConfigSerial = 0;

  bool operator==(const MonitorStatusEntry&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = MonitorStatusEntry;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(
        Field("monitor_id", &T::MonitorID),
        Field("status", &T::Status),
        Field("missing_permissions", &T::MissingPermissions, kOmit),
        Field("matched_selector", &T::MatchedSelector, kOmit),
        Field("reason", &T::Reason, kOmit),
        Field("effective_interval_seconds", &T::EffectiveIntervalSeconds, kOmit),
        Field("cycle_deadline_ms", &T::CycleDeadlineMs, kOmit),
        Field("target_config_serial", &T::TargetConfigSerial, kOmit));
  }
};

// The agent's report on which monitors of a just-applied desired state can run.
struct MonitorStatus {
  int64_t ConfigVersion = 0;
  std::string PolicyHash;
  int64_t UploadIntervalSeconds = 0;
  std::optional<std::vector<MonitorStatusEntry>> Statuses;  // absent is written null

  bool operator==(const MonitorStatus&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = MonitorStatus;
    return base::json::Fields(
        Field("config_version", &T::ConfigVersion),
        Field("policy_hash", &T::PolicyHash),
        Field("upload_interval_seconds", &T::UploadIntervalSeconds, base::json::kOmitEmpty),
        Field("statuses", &T::Statuses));
  }
};

// "wire: frame must carry exactly one payload"; test with errors::Is.
const Error& ErrExactlyOne();

// One message of the agent link. A payload is present when its reference is set. Build a frame
// with std::make_shared<T>(...) for the one payload; receivers get the sender's records, which
// nobody may change once the frame has been handed over (hence the const).
struct Frame {
  std::shared_ptr<const frame::Hello> Hello;                                  // agent to server
  std::shared_ptr<const telemetry::Packet> Packet;                           // agent to server
  std::shared_ptr<const telemetry::HostSnapshot> HostSnapshot;               // agent to server
  std::shared_ptr<const frame::MonitorStatus> MonitorStatus;                  // agent to server
  std::shared_ptr<const telemetry::IncidentSnapshot> IncidentSnapshot;       // agent to server
  std::shared_ptr<const frame::Ack> Ack;                                      // server to agent
  std::shared_ptr<const config::DesiredState> DesiredState;                  // server to agent
  std::shared_ptr<const config::SnapshotRequest> SnapshotRequest;            // server to agent
  std::shared_ptr<const config::IncidentSnapshotRequest> IncidentSnapshotRequest;  // server to agent

  // How many payloads are present.
  int variants() const;

  // ErrExactlyOne() unless exactly one payload is present. Pure.
  Error Validate() const;

  // Equal when the same payloads are present and the records they hold are equal (not the same
  // objects).
  friend bool operator==(const Frame& a, const Frame& b);
};

// The JSON form of a frame: only the present payload's member. It serves encoding; decoding
// needs records it can fill and has its own writable shape in the codec.
constexpr auto JsonFields(base::json::Tag<Frame>) {
  using base::json::Field;
  using T = Frame;
  constexpr unsigned kOmit = base::json::kOmitEmpty;
  return base::json::Fields(
      Field("hello", &T::Hello, kOmit),
      Field("packet", &T::Packet, kOmit),
      Field("host_snapshot", &T::HostSnapshot, kOmit),
      Field("monitor_status", &T::MonitorStatus, kOmit),
      Field("incident_snapshot", &T::IncidentSnapshot, kOmit),
      Field("ack", &T::Ack, kOmit),
      Field("desired_state", &T::DesiredState, kOmit),
      Field("snapshot_request", &T::SnapshotRequest, kOmit),
      Field("incident_snapshot_request", &T::IncidentSnapshotRequest, kOmit));
}

}  // namespace quorvin::protocol::frame
