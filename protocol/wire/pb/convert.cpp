// The value rules that are not inline, and the frame's one-of member.
#include "protocol/wire/pb/convert_internal.h"

namespace quorvin::protocol::wire::pb {

// Moves whole seconds from nsec into sec so that nsec ends in [0, 1e9). For sec=5, nsec=-1: the
// division truncates to carry 0, the negative remainder then becomes 999,999,999 with carry -1,
// giving sec=4. For nsec=2,500,000,000: carry is 2 and nsec becomes 500,000,000.
Time TimeFromProto(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= 1'000'000'000) {
    int64_t carry = nsec / 1'000'000'000;
    nsec -= carry * 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      carry--;
    }
    // Adding through uint64 wraps modulo 2^64 where the signed addition would be undefined
    // behaviour.
    sec = static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(carry));
  }
  return Time::Unix(sec, nsec);
}

// An absent Timestamp gives the zero time, which mirrors encoding, where the zero time leaves the
// field out.
Time TakeTime(bool has, const Timestamp& ts) {
  if (!has) return Time();
  return TimeFromProto(ts.seconds(), ts.nanos());
}

// ---- frame ----

void ToProto(const Frame& f, v1::Frame* m) {
  // The first payload present, in Frame's field order, is the one encoded; any later payloads are
  // ignored. MarshalFrame checks for exactly one payload before calling this.
  if (f.Hello) return ToProto(*f.Hello, m->mutable_hello());
  if (f.Packet) return ToProto(*f.Packet, m->mutable_packet());
  if (f.HostSnapshot) return ToProto(*f.HostSnapshot, m->mutable_host_snapshot());
  if (f.MonitorStatus) return ToProto(*f.MonitorStatus, m->mutable_monitor_status());
  if (f.IncidentSnapshot) return ToProto(*f.IncidentSnapshot, m->mutable_incident_snapshot());
  if (f.Ack) return ToProto(*f.Ack, m->mutable_ack());
  if (f.DesiredState) return ToProto(*f.DesiredState, m->mutable_desired_state());
  if (f.SnapshotRequest) return ToProto(*f.SnapshotRequest, m->mutable_snapshot_request());
  if (f.IncidentSnapshotRequest)
    return ToProto(*f.IncidentSnapshotRequest, m->mutable_incident_snapshot_request());
}

// A protobuf one-of holds at most one member, so the frame returned has at most one payload.
// MSG_NOT_SET leaves the frame empty, and the codec then refuses it with ErrExactlyOne.
Frame FromProto(const v1::Frame& m) {
  Frame f;
  switch (m.msg_case()) {
    case v1::Frame::kHello: f.Hello = Payload<Hello>(m.hello()); break;
    case v1::Frame::kPacket: f.Packet = Payload<tel::Packet>(m.packet()); break;
    case v1::Frame::kHostSnapshot:
      f.HostSnapshot = Payload<tel::HostSnapshot>(m.host_snapshot());
      break;
    case v1::Frame::kMonitorStatus:
      f.MonitorStatus = Payload<MonitorStatus>(m.monitor_status());
      break;
    case v1::Frame::kIncidentSnapshot:
      f.IncidentSnapshot = Payload<tel::IncidentSnapshot>(m.incident_snapshot());
      break;
    case v1::Frame::kAck: f.Ack = Payload<Ack>(m.ack()); break;
    case v1::Frame::kDesiredState:
      f.DesiredState = Payload<cfg::DesiredState>(m.desired_state());
      break;
    case v1::Frame::kSnapshotRequest:
      f.SnapshotRequest = Payload<cfg::SnapshotRequest>(m.snapshot_request());
      break;
    case v1::Frame::kIncidentSnapshotRequest:
      f.IncidentSnapshotRequest =
          Payload<cfg::IncidentSnapshotRequest>(m.incident_snapshot_request());
      break;
    case v1::Frame::MSG_NOT_SET: break;
  }
  return f;
}

}  // namespace quorvin::protocol::wire::pb
