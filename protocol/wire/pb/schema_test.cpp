// The schema as compiled, and how its messages meet hand-built bytes from other peers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "protocol/wire/pb/convert.h"
#include "protocol/wire/pb/telemetry.pb.h"

namespace quorvin::protocol::wire::pb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const FileDescriptor* File() { return v1::Frame::descriptor()->file(); }

TEST(SchemaTest, FileHasTheMessagesInOrder) {
  const FileDescriptor* f = File();
  EXPECT_EQ(f->name(), "telemetry.proto");
  EXPECT_EQ(f->package(), "quorvin.wire.v1");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/timestamp.proto");
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);

  const std::vector<std::string> want = {
      "Hello", "PermissionReport", "MonitorStatus", "MonitorStatusEntry", "Frame", "Packet",
      "Metric", "GameRun", "GameBucket", "GameGap", "GameHostSecond", "GameHostCPU",
      "GameHostMem", "GameFrames", "GameFrameTimes", "GameHistogram", "GameDispFT",
      "GamePresent", "GameStutter", "GameProcRes", "GameCPUSplit", "GameGPUSplit",
      "GameLatency", "GameGPUTel", "GameHostCPUClock", "GameProcVRAM", "Event",
      "InventoryItem", "InterfaceSnapshot", "InterfaceState", "WiFiInfo", "HostSnapshot",
      "SnapshotScopeResult", "ProcessInfo", "ConnectionInfo", "TelemetryAck", "DesiredState",
      "DiagPolicy", "GameConfig", "GameProfile", "SnapshotRequest", "ProbeTarget", "ProxySpec",
      "ProbeParams", "Intervals", "IncidentSnapshotRequest", "SnapshotTargetRef",
      "IncidentSnapshot", "SnapshotGroupResult", "SnapshotNetwork", "SnapshotInterface",
      "SnapshotRoute", "SnapshotAgentInfo", "SnapshotResources", "SnapshotTargetResult",
      "TraceResult", "TraceHop", "TraceAttempt"};
  std::vector<std::string> got;
  std::map<std::string, std::string> entries;  // map entry -> its message
  int optional = 0;
  for (int i = 0; i < f->message_type_count(); i++) {
    const Descriptor* d = f->message_type(i);
    got.push_back(d->name());
    EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    for (int k = 0; k < d->nested_type_count(); k++) {
      const Descriptor* n = d->nested_type(k);
      EXPECT_TRUE(n->options().map_entry()) << n->full_name();
      EXPECT_EQ(n->field(0)->type(), FieldDescriptor::TYPE_STRING);
      EXPECT_EQ(n->field(1)->type(), FieldDescriptor::TYPE_STRING);
      entries[n->name()] = d->name();
    }
    for (int k = 0; k < d->field_count(); k++) {
      const FieldDescriptor* fd = d->field(k);
      EXPECT_EQ(fd->options().ByteSizeLong(), 0u) << fd->full_name();
      if (fd->has_optional_keyword()) {
        optional++;
        EXPECT_EQ(fd->containing_oneof()->name(), "_" + fd->name());
      }
    }
  }
  EXPECT_EQ(got.size(), 58u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"UnsupportedReasonsEntry", "PermissionReport"},
                         {"LabelsEntry", "Metric"},
                         {"AttrsEntry", "Event"},
                         {"HeadersEntry", "ProbeParams"}}));
  EXPECT_EQ(optional, 30);
}

TEST(SchemaTest, FrameOneOfAndReservations) {
  const Descriptor* frame = v1::Frame::descriptor();
  ASSERT_EQ(frame->oneof_decl_count(), 1);
  const auto* msg = frame->oneof_decl(0);
  EXPECT_EQ(msg->name(), "msg");
  std::vector<int> numbers;
  for (int i = 0; i < msg->field_count(); i++) numbers.push_back(msg->field(i)->number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 7, 10, 4, 5, 6, 8}));
  EXPECT_EQ(frame->FindFieldByName("ack")->message_type()->name(), "TelemetryAck");

  // Retired numbers and names, per message: "numbers|names".
  const std::map<std::string, std::string> want = {
      {"Hello", "5|capabilities"},
      {"Frame", "9,11|trace_request,trace_result"},
      {"Packet", "10|host_snapshot"},
      {"GameBucket", "14,16|gpu_tel,busiest_core_pct"},
      {"InventoryItem", "9,10,11,12,13|name,addrs,gateway,dns,up"},
      {"TelemetryAck", "3,4|config_version,desired_state"},
      {"DesiredState", "4|snapshot_request"},
      {"SnapshotRequest", "2,3|want_processes,want_connections"},
      {"ProbeTarget", "3|tier"},
      {"ProbeParams", "4,7|retries,expected_status"},
      {"IncidentSnapshotRequest", "3|deadline"},
  };
  std::map<std::string, std::string> got;
  const FileDescriptor* f = File();
  for (int i = 0; i < f->message_type_count(); i++) {
    const Descriptor* d = f->message_type(i);
    if (d->reserved_range_count() == 0 && d->reserved_name_count() == 0) continue;
    std::string s;
    for (int k = 0; k < d->reserved_range_count(); k++)
      for (int n = d->reserved_range(k)->start; n < d->reserved_range(k)->end; n++)
        s += (s.empty() ? "" : ",") + std::to_string(n);
    s += "|";
    for (int k = 0; k < d->reserved_name_count(); k++)
      s += (k ? "," : "") + d->reserved_name(k);
    got[d->name()] = s;
  }
  EXPECT_EQ(got, want);
}

// ---- hand-built bytes ----

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string Key(int field, int wire) { return Varint(static_cast<uint64_t>(field) << 3 | wire); }
std::string VarintField(int field, uint64_t v) { return Key(field, 0) + Varint(v); }
std::string LenField(int field, const std::string& body) {
  return Key(field, 2) + Varint(body.size()) + body;
}

template <class M>
M Parse(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

TEST(SchemaTest, ReservedAndUnknownFieldsAreIgnored) {
  // A frame carrying only a retired member has no payload.
  for (int retired : {9, 11}) {
    auto m = Parse<v1::Frame>(LenField(retired, VarintField(1, 5)));
    EXPECT_EQ(m.msg_case(), v1::Frame::MSG_NOT_SET);
    EXPECT_EQ(FromProto(m).variants(), 0);
  }

  // A packet with the retired host snapshot: the rest decodes and nothing of it comes back.
  auto packet = Parse<v1::Packet>(VarintField(1, 5) + LenField(10, LenField(2, "req")) +
                                  VarintField(4, 9));
  telemetry::Packet p = FromProto(packet);
  EXPECT_EQ(p.SchemaVersion, 5);
  EXPECT_EQ(p.Sequence, 9u);
  v1::Packet again;
  ToProto(p, &again);
  EXPECT_EQ(again.SerializeAsString(), VarintField(1, 5) + VarintField(4, 9));

  // A future parameter of a probe, of each wire type.
  const std::string future = VarintField(99, 1) + LenField(100, "x") + Key(101, 1) +
                             std::string(8, '\1') + Key(102, 5) + std::string(4, '\2');
  auto state = Parse<v1::DesiredState>(
      LenField(2, LenField(4, VarintField(2, 1000) + future + LenField(25, "eth0"))));
  EXPECT_EQ(FromProto(state).ProbeTargets->at(0).Params,
            (config::ProbeParams{.TimeoutMs = 1000, .Interface = "eth0"}));
}

TEST(SchemaTest, ExplicitPresenceOnTheWire) {
  v1::GameFrames f;
  EXPECT_EQ(f.SerializeAsString(), "");
  f.set_presented(0);
  EXPECT_EQ(f.SerializeAsString(), "");  // implicit presence: 0 is not sent
  f.set_displayed(0);
  EXPECT_EQ(f.SerializeAsString(), VarintField(2, 0));
  auto back = Parse<v1::GameFrames>(VarintField(2, 0));
  EXPECT_TRUE(back.has_displayed());
  EXPECT_FALSE(Parse<v1::GameFrames>("").has_displayed());
}

TEST(SchemaTest, CountsPackedOrUnpacked) {
  std::vector<uint32_t> counts;
  std::string packedBody, unpacked;
  for (uint32_t i = 0; i < 24; i++) {
    uint32_t v = i * 1000 + (i == 23 ? 4294960000u : 0);
    counts.push_back(v);
    packedBody += Varint(v);
    unpacked += VarintField(2, v);
  }
  gamesense::Histogram h{"log24_v1", counts};
  v1::GameBucket b;
  ToProto(gamesense::Bucket{.Sample = {.Hist = h}}, &b);
  EXPECT_EQ(b.hist().SerializeAsString(), LenField(1, "log24_v1") + LenField(2, packedBody));

  for (const std::string& body : {LenField(2, packedBody), unpacked}) {
    v1::GameBucket in;
    *in.mutable_hist() = Parse<v1::GameHistogram>(LenField(1, "log24_v1") + body);
    EXPECT_EQ(FromProto(in).Sample.Hist, h);
  }
}

TEST(SchemaTest, EmptyMessagesAreZeroBytes) {
  EXPECT_EQ(v1::Metric().SerializeAsString(), "");
  telemetry::Metric zero;
  v1::Metric m;
  ToProto(zero, &m);
  EXPECT_EQ(m.SerializeAsString(), "");
  EXPECT_EQ(FromProto(Parse<v1::Metric>("")), zero);
  EXPECT_EQ(Parse<v1::Frame>("").msg_case(), v1::Frame::MSG_NOT_SET);
}

}  // namespace
}  // namespace quorvin::protocol::wire::pb
