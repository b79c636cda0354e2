// DecodeFrame: the scan's bounds, then the records read from bytes the scan has checked. Each
// family's Get (decode_*.cpp) lists its message's fields by number, as the encoder's Put does;
// the Read overloads (reader_internal.h) pick the wire rule from the record field's type and
// pass over a field whose wire type is not the schema's, as libprotobuf does. A message field
// met twice continues the same record, which is libprotobuf's merge; a Frame member replaces
// another, which is its one-of.
#include "protocol/wire/pb/decode.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/pb/decode_internal.h"
#include "protocol/wire/pb/reader_internal.h"

namespace quorvin::protocol::wire::pb {

namespace {

// ---- frame ----

// The payloads being read. A member met again continues its record; another member replaces it.
class FrameReader {
 public:
  void Read(Reader& r, const Field& f) {
    if (f.type != 2) return r.Skip(f);
    switch (f.number) {
      case 1: return Get(r.Sub(), Member(1, hello_));
      case 2: return Get(r.Sub(), Member(2, packet_));
      case 3: return Get(r.Sub(), Member(3, host_snapshot_));
      case 4: return Get(r.Sub(), Member(4, ack_));
      case 5: return Get(r.Sub(), Member(5, desired_state_));
      case 6: return Get(r.Sub(), Member(6, snapshot_request_));
      case 7: return Get(r.Sub(), Member(7, monitor_status_));
      case 8: return Get(r.Sub(), Member(8, incident_snapshot_request_));
      case 10: return Get(r.Sub(), Member(10, incident_snapshot_));
      default: return r.Skip(f);
    }
  }

  Frame Take() && {
    Frame f;
    f.Hello = std::move(hello_);
    f.Packet = std::move(packet_);
    f.HostSnapshot = std::move(host_snapshot_);
    f.MonitorStatus = std::move(monitor_status_);
    f.IncidentSnapshot = std::move(incident_snapshot_);
    f.Ack = std::move(ack_);
    f.DesiredState = std::move(desired_state_);
    f.SnapshotRequest = std::move(snapshot_request_);
    f.IncidentSnapshotRequest = std::move(incident_snapshot_request_);
    return f;
  }

 private:
  template <class R>
  R& Member(uint32_t number, std::shared_ptr<R>& slot) {
    if (current_ != number) {
      *this = FrameReader();
      current_ = number;
      slot = std::make_shared<R>();
    }
    return *slot;
  }

  uint32_t current_ = 0;
  std::shared_ptr<Hello> hello_;
  std::shared_ptr<tel::Packet> packet_;
  std::shared_ptr<tel::HostSnapshot> host_snapshot_;
  std::shared_ptr<MonitorStatus> monitor_status_;
  std::shared_ptr<tel::IncidentSnapshot> incident_snapshot_;
  std::shared_ptr<Ack> ack_;
  std::shared_ptr<cfg::DesiredState> desired_state_;
  std::shared_ptr<cfg::SnapshotRequest> snapshot_request_;
  std::shared_ptr<cfg::IncidentSnapshotRequest> incident_snapshot_request_;
};

const base::Error& ErrInvalid() {
  static const base::Error err = base::errors::New("wire: invalid protobuf Frame message");
  return err;
}

}  // namespace

const base::Error& ErrFrameTooLarge() {
  static const base::Error err = base::errors::New("wire: frame too large to decode");
  return err;
}

base::Result<Frame> DecodeFrame(std::string_view data) {
  const ScanResult scan = ScanFrame(data, kMaxElements);
  if (scan.too_many) {
    return base::errors::Make(
        fmt::format("wire: frame too large to decode: more than {} list elements", kMaxElements),
        {ErrFrameTooLarge()});
  }
  if (!scan.ok) return ErrInvalid();
  const size_t budget = kMaxExpansion * data.size() + kExpansionSlack;
  if (scan.cost > budget) {
    return base::errors::Make(
        fmt::format("wire: frame too large to decode: {} bytes would take about {} bytes as "
                    "records, more than {}",
                    data.size(), scan.cost, budget),
        {ErrFrameTooLarge()});
  }
  // Merging times field by field from decoded times is exact unless a time was odd; such a
  // frame (no encoder writes one) goes through libprotobuf's message, within the same bounds.
  if (scan.merged && scan.odd_time) {
    v1::Frame m;
    if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) return ErrInvalid();
    return FromProto(m);
  }
  Reader r(data.data(), data.data() + data.size());
  FrameReader frame;
  for (Field f; r.Next(f);) frame.Read(r, f);
  return std::move(frame).Take();
}

}  // namespace quorvin::protocol::wire::pb
