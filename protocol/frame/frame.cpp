/*
 * Validation and equality for Frame. A frame is valid only when exactly one of its nine payload
 * references is set. Two frames are equal when the same payloads are present and hold equal
 * records.
 */
#include "protocol/frame/frame.h"

namespace quorvin::protocol::frame {

const Error& ErrExactlyOne() {
  // This is a function-local static, so every call returns the same error object for errors::Is to
  // match.
  static const Error err = base::errors::New("wire: frame must carry exactly one payload");
  return err;
}

int Frame::variants() const {
  // Each comparison yields a bool that adds as 0 or 1, so the sum runs from 0 to 9.
  return (Hello != nullptr) + (Packet != nullptr) + (HostSnapshot != nullptr) +
         (MonitorStatus != nullptr) + (IncidentSnapshot != nullptr) + (Ack != nullptr) +
         (DesiredState != nullptr) + (SnapshotRequest != nullptr) +
         (IncidentSnapshotRequest != nullptr);
}

Error Frame::Validate() const {
  if (variants() != 1) return ErrExactlyOne();
  return Error();
}

namespace {
template <class T>
bool SamePayload(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  // This check comes first so a null reference is never dereferenced; two nulls compare equal.
  if (a == nullptr || b == nullptr) return a == b;
  // The pointer test skips comparing the records when both frames share one payload object.
  return a == b || *a == *b;
}
}  // namespace

bool operator==(const Frame& a, const Frame& b) {
  return SamePayload(a.Hello, b.Hello) && SamePayload(a.Packet, b.Packet) &&
         SamePayload(a.HostSnapshot, b.HostSnapshot) &&
         SamePayload(a.MonitorStatus, b.MonitorStatus) &&
         SamePayload(a.IncidentSnapshot, b.IncidentSnapshot) && SamePayload(a.Ack, b.Ack) &&
         SamePayload(a.DesiredState, b.DesiredState) &&
         SamePayload(a.SnapshotRequest, b.SnapshotRequest) &&
         SamePayload(a.IncidentSnapshotRequest, b.IncidentSnapshotRequest);
}

}  // namespace quorvin::protocol::frame
