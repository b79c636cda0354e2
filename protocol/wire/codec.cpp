#include "protocol/wire/codec.h"

#include <fmt/format.h>

#include <vector>

#include "base/json/json.h"
#include "protocol/wire/negotiate.h"
#include "protocol/wire/pb/decode.h"
#include "protocol/wire/pb/encode.h"

namespace quorvin::protocol::wire {
namespace json = base::json;

using frame::Ack;
using frame::Hello;
using frame::MonitorStatus;
using frame::MonitorStatusEntry;

namespace {

struct DecodedFrame {
  std::shared_ptr<wire::Hello> Hello;
  std::shared_ptr<telemetry::Packet> Packet;
  std::shared_ptr<telemetry::HostSnapshot> HostSnapshot;
  std::shared_ptr<wire::MonitorStatus> MonitorStatus;
  std::shared_ptr<telemetry::IncidentSnapshot> IncidentSnapshot;
  std::shared_ptr<wire::Ack> Ack;
  std::shared_ptr<config::DesiredState> DesiredState;
  std::shared_ptr<config::SnapshotRequest> SnapshotRequest;
  std::shared_ptr<config::IncidentSnapshotRequest> IncidentSnapshotRequest;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = DecodedFrame;
    return json::Fields(
        Field("hello", &T::Hello),
        Field("packet", &T::Packet),
        Field("host_snapshot", &T::HostSnapshot),
        Field("monitor_status", &T::MonitorStatus),
        Field("incident_snapshot", &T::IncidentSnapshot),
        Field("ack", &T::Ack),
        Field("desired_state", &T::DesiredState),
        Field("snapshot_request", &T::SnapshotRequest),
        Field("incident_snapshot_request", &T::IncidentSnapshotRequest));
  }

  Frame Take() && {
    Frame f;
    f.Hello = std::move(Hello);
    f.Packet = std::move(Packet);
    f.HostSnapshot = std::move(HostSnapshot);
    f.MonitorStatus = std::move(MonitorStatus);
    f.IncidentSnapshot = std::move(IncidentSnapshot);
    f.Ack = std::move(Ack);
    f.DesiredState = std::move(DesiredState);
    f.SnapshotRequest = std::move(SnapshotRequest);
    f.IncidentSnapshotRequest = std::move(IncidentSnapshotRequest);
    return f;
  }
};

bool IsProtobuf(std::string_view content_type) {
  return Negotiate(content_type) == kContentTypeProtobuf;
}

Result<std::string> MarshalProto(const Frame& frame);

// The objects and list elements of JSON text: what decoding it would build records and list
// entries for. A quick count over the bytes, not a check of the text: "{}" takes two bytes and
// may become a record of hundreds, so the count is bounded before anything is decoded.
size_t JsonElements(std::string_view text) {
  size_t n = 0;
  std::vector<bool> in_array;  // per open bracket: a list (true) or an object
  bool in_string = false;
  bool element_next = false;  // the next value starts a list element
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') i++;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (element_next && c != ']') n++;
    element_next = false;
    switch (c) {
      case '"': in_string = true; break;
      case '{':
        n++;
        in_array.push_back(false);
        break;
      case '[':
        in_array.push_back(true);
        element_next = true;
        break;
      case '}':
      case ']':
        if (!in_array.empty()) in_array.pop_back();
        break;
      case ',': element_next = !in_array.empty() && in_array.back(); break;
      default: break;
    }
  }
  return n;
}

Error TooLarge(size_t size) {
  return base::errors::Make(fmt::format("wire: message of {} bytes exceeds the limit of {} bytes",
                                        size, kMaxMessageBytes),
                            {ErrMessageTooLarge()});
}

}  // namespace

const Error& ErrMessageTooLarge() {
  static const Error err = base::errors::New("wire: message too large");
  return err;
}

Result<std::string> MarshalFrame(const Frame& frame, std::string_view content_type) {
  if (Error err = frame.Validate()) return err;
  Result<std::string> out = IsProtobuf(content_type) ? MarshalProto(frame) : json::Marshal(frame);
  if (out && out->size() > kMaxMessageBytes) return TooLarge(out->size());
  return out;
}

Result<Frame> UnmarshalFrame(std::string_view data, std::string_view content_type) {
  if (data.size() > kMaxMessageBytes) return TooLarge(data.size());
  Frame frame;
  if (IsProtobuf(content_type)) {
    // Straight into the records, within the decoder's bounds on what a frame may build.
    Result<Frame> decoded = pb::DecodeFrame(data);
    if (!decoded) return decoded.error();
    frame = std::move(*decoded);
  } else {
    if (JsonElements(data) > pb::kMaxElements) {
      return base::errors::Make(
          fmt::format("wire: frame too large to decode: more than {} objects and list elements",
                      pb::kMaxElements),
          {pb::ErrFrameTooLarge()});
    }
    DecodedFrame decoded;
    if (Error err = json::Unmarshal(data, decoded)) return err;
    frame = std::move(decoded).Take();
  }
  if (Error err = frame.Validate()) return err;
  return frame;
}

namespace {

// Written straight from the records: building the schema message first would cost more than
// the encoding itself on a packet of hundreds of rows. Strings that are not UTF-8 are refused
// here, where libprotobuf would only log them and send them anyway.
Result<std::string> MarshalProto(const Frame& frame) {
  std::string out;
  if (Error err = pb::AppendFrame(frame, &out)) return err;
  return out;
}

}  // namespace
}  // namespace quorvin::protocol::wire
