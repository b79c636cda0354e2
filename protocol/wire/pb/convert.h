// Conversion between the link's records and the messages of telemetry.proto, both directions.
// Nothing is validated or defaulted: times map the zero time to an absent Timestamp, 64-bit
// integers travel in int32 fields as their low 32 bits and come back sign-extended, lists keep
// their order. Pure functions without state; any number of threads may call them at once.
#pragma once

#include "protocol/config/config.h"
#include "protocol/gamesense/records.h"
#include "protocol/permission/policy.h"
#include "protocol/telemetry/records.h"
#include "protocol/telemetry/snapshot.h"
#include "protocol/telemetry/trace.h"
#include "protocol/frame/frame.h"
#include "protocol/wire/pb/telemetry.pb.h"

namespace quorvin::protocol::wire::pb {

namespace v1 = ::quorvin::wire::v1;

// Each ToProto fills a freshly cleared (or new) message; each FromProto reads a message, which
// for an absent sub-message is its default instance.

// The frame sets the one-of member of the first payload present, in the order of Frame's
// fields; a frame without payload gives a message with no member. Decoding a message with no
// member gives a frame without payload. The exactly-one rule is the caller's (MarshalFrame).
void ToProto(const frame::Frame& f, v1::Frame* m);
frame::Frame FromProto(const v1::Frame& m);

void ToProto(const frame::Hello& r, v1::Hello* m);
frame::Hello FromProto(const v1::Hello& m);
void ToProto(const permission::PermissionReport& r, v1::PermissionReport* m);
permission::PermissionReport FromProto(const v1::PermissionReport& m);
void ToProto(const frame::MonitorStatus& r, v1::MonitorStatus* m);
frame::MonitorStatus FromProto(const v1::MonitorStatus& m);
void ToProto(const frame::Ack& r, v1::TelemetryAck* m);
frame::Ack FromProto(const v1::TelemetryAck& m);

void ToProto(const telemetry::Packet& r, v1::Packet* m);
telemetry::Packet FromProto(const v1::Packet& m);
void ToProto(const telemetry::Metric& r, v1::Metric* m);
telemetry::Metric FromProto(const v1::Metric& m);
void ToProto(const telemetry::Event& r, v1::Event* m);
telemetry::Event FromProto(const v1::Event& m);
void ToProto(const telemetry::InventoryItem& r, v1::InventoryItem* m);
telemetry::InventoryItem FromProto(const v1::InventoryItem& m);
// The interface list is always present after decoding, empty when the message has none.
void ToProto(const telemetry::InterfaceSnapshot& r, v1::InterfaceSnapshot* m);
telemetry::InterfaceSnapshot FromProto(const v1::InterfaceSnapshot& m);
void ToProto(const telemetry::TraceResult& r, v1::TraceResult* m);
telemetry::TraceResult FromProto(const v1::TraceResult& m);

void ToProto(const telemetry::HostSnapshot& r, v1::HostSnapshot* m);
telemetry::HostSnapshot FromProto(const v1::HostSnapshot& m);
void ToProto(const telemetry::IncidentSnapshot& r, v1::IncidentSnapshot* m);
telemetry::IncidentSnapshot FromProto(const v1::IncidentSnapshot& m);

void ToProto(const gamesense::Run& r, v1::GameRun* m);
gamesense::Run FromProto(const v1::GameRun& m);
void ToProto(const gamesense::Bucket& r, v1::GameBucket* m);
gamesense::Bucket FromProto(const v1::GameBucket& m);
void ToProto(const gamesense::Gap& r, v1::GameGap* m);
gamesense::Gap FromProto(const v1::GameGap& m);
void ToProto(const gamesense::HostSecond& r, v1::GameHostSecond* m);
gamesense::HostSecond FromProto(const v1::GameHostSecond& m);

void ToProto(const config::DesiredState& r, v1::DesiredState* m);
config::DesiredState FromProto(const v1::DesiredState& m);
void ToProto(const config::SnapshotRequest& r, v1::SnapshotRequest* m);
config::SnapshotRequest FromProto(const v1::SnapshotRequest& m);
void ToProto(const config::IncidentSnapshotRequest& r, v1::IncidentSnapshotRequest* m);
config::IncidentSnapshotRequest FromProto(const v1::IncidentSnapshotRequest& m);

}  // namespace quorvin::protocol::wire::pb
