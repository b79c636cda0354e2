// The schema as compiled, and how its messages meet hand-built bytes from other peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "protocol/wire/pb/convert.h"
#include "protocol/wire/pb/telemetry.pb.h"

namespace quorvin::protocol::wire::pb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Reaches the compiled telemetry.proto through Frame's descriptor, so every test below inspects
// the same file that the generated classes were built from.
const FileDescriptor* File() { return v1::Frame::descriptor()->file(); }

// Checks file-level facts about telemetry.proto: name, package, proto3 syntax and a single import
// of the well-known Timestamp. It also walks every top-level message to collect their names in
// declaration order, map entries, field options and the synthetic one-ofs behind proto3 optional
// fields.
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

  // message_type(i) follows declaration order in the .proto file, so this list also fixes the
  // order; moving a message in the file fails the test even if nothing else changes.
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
  // Keyed by the entry's own name, so two messages with a map field of the same name would
  // overwrite each other here; the expected map lists four distinct entries.
  std::map<std::string, std::string> entries;  // map entry -> its message
  int optional = 0;
  for (int i = 0; i < f->message_type_count(); i++) {
    const Descriptor* d = f->message_type(i);
    got.push_back(d->name());
    // No message declares an enum; enumerated values travel as strings, as the field list below
    // shows.
    EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    for (int k = 0; k < d->nested_type_count(); k++) {
      const Descriptor* n = d->nested_type(k);
      // The only nested types allowed are the entry messages generated for map fields, and both
      // key and value must be strings.
      EXPECT_TRUE(n->options().map_entry()) << n->full_name();
      EXPECT_EQ(n->field(0)->type(), FieldDescriptor::TYPE_STRING);
      EXPECT_EQ(n->field(1)->type(), FieldDescriptor::TYPE_STRING);
      entries[n->name()] = d->name();
    }
    for (int k = 0; k < d->field_count(); k++) {
      const FieldDescriptor* fd = d->field(k);
      // An empty serialized options message means no field carries an option at all. For example,
      // an explicit packed = false would change how GameHistogram.counts is encoded, which
      // CountsPackedOrUnpacked checks below.
      EXPECT_EQ(fd->options().ByteSizeLong(), 0u) << fd->full_name();
      // A proto3 optional field is compiled into a one-of of its own named "_" plus the field
      // name, so GameFrames.displayed lives in the one-of "_displayed".
      if (fd->has_optional_keyword()) {
        optional++;
        EXPECT_EQ(fd->containing_oneof()->name(), "_" + fd->name());
      }
    }
  }
  // Checked on its own so a missing or extra message reports the count before the long diff of
  // names.
  EXPECT_EQ(got.size(), 58u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"UnsupportedReasonsEntry", "PermissionReport"},
                         {"LabelsEntry", "Metric"},
                         {"AttrsEntry", "Event"},
                         {"HeadersEntry", "ProbeParams"}}));
  // The 30 is the sum of GameFrames 4, GamePresent 2, GameProcRes 3, GameGPUTel 5, GameProcVRAM 1,
  // HostSnapshot 1, ProcessInfo 7, ConnectionInfo 4 and SnapshotResources 3, as listed in
  // EveryFieldOfEveryMessage.
  EXPECT_EQ(optional, 30);
}

// Frame carries exactly one one-of, and its members are listed in declaration order, not number
// order. The retired numbers 9 and 11 must appear only as reservations.
TEST(SchemaTest, FrameOneOfAndReservations) {
  const Descriptor* frame = v1::Frame::descriptor();
  ASSERT_EQ(frame->oneof_decl_count(), 1);
  const auto* msg = frame->oneof_decl(0);
  EXPECT_EQ(msg->name(), "msg");
  std::vector<int> numbers;
  // field(i) of a one-of follows the order in the .proto file, which is why 7 and 10 come before
  // 4.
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
    // Messages with no reservations are skipped, so the expected map lists only the eleven that
    // reserve something.
    if (d->reserved_range_count() == 0 && d->reserved_name_count() == 0) continue;
    std::string s;
    // A reserved range's end is exclusive, so "reserved 9" is stored as [9, 10) and prints "9". A
    // range 9 to 13 expands to "9,10,11,12,13", whether it was written as a range or as single
    // numbers.
    for (int k = 0; k < d->reserved_range_count(); k++)
      for (int n = d->reserved_range(k)->start; n < d->reserved_range(k)->end; n++)
        s += (s.empty() ? "" : ",") + std::to_string(n);
    // The bar is written even when one side is empty, so numbers reserved without names would
    // still show as "3|".
    s += "|";
    for (int k = 0; k < d->reserved_name_count(); k++)
      s += (k ? "," : "") + d->reserved_name(k);
    got[d->name()] = s;
  }
  EXPECT_EQ(got, want);
}

// Every field of every message: "name number [repeated|optional] type", in number order, a map
// field as "map of string to string" and a member of a one-of followed by "(in group)". A wrong
// number, type or label in telemetry.proto shows here; the encoder and decoder tests then show
// whether the codec follows the schema.
TEST(SchemaTest, EveryFieldOfEveryMessage) {
  // A vector of pairs rather than a map keeps the messages in file order, and a repeated name
  // would be checked twice instead of being merged silently.
  const std::vector<std::pair<std::string, std::string>> want = {
    {"Hello",
     "schema_version 1 int32; hostname 2 string; platform 3 string; agent_version 4 string; "
     "reported_config_version 6 int32; permissions 7 PermissionReport"},
    {"PermissionReport",
     "supported 1 repeated string; granted 2 repeated string; effective 3 repeated string; "
     "source 4 string; policy_hash 5 string; unsupported_reasons 6 map of string to string"},
    {"MonitorStatus",
     "config_version 1 int32; policy_hash 2 string; statuses 3 repeated MonitorStatusEntry; "
     "upload_interval_seconds 4 int32"},
    {"MonitorStatusEntry",
     "monitor_id 1 string; status 2 string; missing_permissions 3 repeated string; "
     "matched_selector 4 string; reason 5 string; effective_interval_seconds 6 int32; "
     "cycle_deadline_ms 7 int32; target_config_serial 8 int32"},
    {"Frame",
     "hello 1 Hello (in msg); packet 2 Packet (in msg); "
     "host_snapshot 3 HostSnapshot (in msg); ack 4 TelemetryAck (in msg); "
     "desired_state 5 DesiredState (in msg); snapshot_request 6 SnapshotRequest (in msg); "
     "monitor_status 7 MonitorStatus (in msg); "
     "incident_snapshot_request 8 IncidentSnapshotRequest (in msg); "
     "incident_snapshot 10 IncidentSnapshot (in msg)"},
    {"Packet",
     "schema_version 1 int32; agent_id 2 string; site_id 3 string; sequence 4 uint64; "
     "sent_at 5 Timestamp; metrics 6 repeated Metric; events 7 repeated Event; "
     "inventory_delta 8 repeated InventoryItem; reported_config_version 9 int32; "
     "interface_snapshots 11 repeated InterfaceSnapshot; game_runs 12 repeated GameRun; "
     "game_buckets 13 repeated GameBucket; game_gaps 14 repeated GameGap; "
     "game_host_seconds 15 repeated GameHostSecond; trace_results 16 repeated TraceResult"},
    {"Metric",
     "ts 1 Timestamp; kind 2 string; target 3 string; layer 4 string; value 5 double; "
     "unit 6 string; labels 7 map of string to string; monitor_id 8 string; "
     "config_serial 9 int32"},
    {"GameRun",
     "id 1 string; proc 2 string; title 3 string; started_at 4 Timestamp; "
     "last_seen_at 5 Timestamp; ended_at 6 Timestamp; source 7 string; "
     "caps 8 repeated string; profile_id 9 string"},
    {"GameBucket",
     "run_id 1 string; ts 2 Timestamp; frames 3 GameFrames; ft 4 GameFrameTimes; "
     "hist 5 GameHistogram; disp_ft 6 GameDispFT; present 7 GamePresent; "
     "quality 8 repeated string; stutter 9 GameStutter; proc_res 10 GameProcRes; "
     "cpu_split 11 GameCPUSplit; gpu_split 12 GameGPUSplit; lat 13 GameLatency; "
     "proc_vram 15 GameProcVRAM"},
    {"GameGap",
     "id 1 string; run_id 2 string; reason 3 string; started_at 4 Timestamp; "
     "ended_at 5 Timestamp"},
    {"GameHostSecond",
     "ts 1 Timestamp; cpu 2 GameHostCPU; mem 3 GameHostMem; gpu 4 GameGPUTel; "
     "quality 5 repeated string; cpu_clock 6 GameHostCPUClock"},
    {"GameHostCPU",
     "total_pct 1 double; busiest_pct 2 double"},
    {"GameHostMem",
     "used 1 uint64; total 2 uint64"},
    {"GameFrames",
     "presented 1 int32; displayed 2 optional int32; dropped 3 optional int32; "
     "app 4 optional int32; generated 5 optional int32"},
    {"GameFrameTimes",
     "avg 1 double; p50 2 double; p95 3 double; p99 4 double; max 5 double; sd 6 double"},
    {"GameHistogram",
     "layout 1 string; counts 2 repeated uint32"},
    {"GameDispFT",
     "avg 1 double; p95 2 double"},
    {"GamePresent",
     "mode 1 string; sync 2 optional int32; tearing 3 optional bool; api 4 string; "
     "changed 5 bool"},
    {"GameStutter",
     "count 1 int32; excess_ms 2 double"},
    {"GameProcRes",
     "cpu_pct 1 optional double; ws_bytes 2 optional uint64; priv_bytes 3 optional uint64"},
    {"GameCPUSplit",
     "busy_avg 1 double; busy_p95 2 double; wait_avg 3 double; wait_p95 4 double"},
    {"GameGPUSplit",
     "latency_avg 1 double; time_avg 2 double; time_p95 3 double; busy_avg 4 double; "
     "busy_p95 5 double; wait_avg 6 double; in_present_avg 7 double; "
     "render_latency_avg 8 double"},
    {"GameLatency",
     "display_avg 1 double; anim_err_avg 2 double; anim_err_p95 3 double"},
    {"GameGPUTel",
     "util_pct 1 optional double; mem_used 2 optional uint64; mem_size 3 optional uint64; "
     "core_mhz 4 optional double; mem_mhz 5 optional double"},
    {"GameHostCPUClock",
     "current_mhz 1 double; max_mhz 2 double"},
    {"GameProcVRAM",
     "used 1 uint64; budget 2 optional uint64"},
    {"Event",
     "id 1 string; ts 2 Timestamp; type 3 string; layer 4 string; severity 5 string; "
     "message 6 string; attrs 7 map of string to string"},
    {"InventoryItem",
     "kind 1 string; op 2 string; id 3 string; mac 4 string; ip 5 string; "
     "hostname 6 string; vendor 7 string; last_seen 8 Timestamp"},
    {"InterfaceSnapshot",
     "sampled_at 1 Timestamp; wifi_state 2 string; wifi_reason 3 string; "
     "interfaces 4 repeated InterfaceState; default_route 5 SnapshotRoute"},
    {"InterfaceState",
     "name 1 string; addrs 2 repeated string; gateway 3 string; dns 4 repeated string; "
     "up 5 bool; is_wireless 6 bool; wifi 7 WiFiInfo"},
    {"WiFiInfo",
     "state 1 string; reason 2 string; ssid 3 string; band 4 string; channel 5 int32"},
    {"HostSnapshot",
     "ts 1 Timestamp; request_id 2 string; process_total 3 optional int32; "
     "processes 4 repeated ProcessInfo; connections 5 repeated ConnectionInfo; "
     "scopes 6 repeated SnapshotScopeResult"},
    {"SnapshotScopeResult",
     "scope 1 string; status 2 string; reason 3 string"},
    {"ProcessInfo",
     "pid 1 int32; name 2 string; user 3 optional string; status 4 string; "
     "cpu_pct 5 optional double; rss_bytes 6 optional uint64; virt_bytes 7 optional uint64; "
     "disk_read_bytes 8 optional uint64; disk_write_bytes 9 optional uint64; "
     "run_time_seconds 10 optional double"},
    {"ConnectionInfo",
     "proto 1 string; local_addr 2 optional string; remote_addr 3 optional string; "
     "state 4 string; pid 5 optional int32; process_name 6 optional string"},
    {"TelemetryAck",
     "highest_sequence 1 uint64; server_time 2 Timestamp"},
    {"DesiredState",
     "config_version 1 int32; probe_targets 2 repeated ProbeTarget; intervals 3 Intervals; "
     "proxies 5 repeated ProxySpec; game 6 GameConfig; diag 7 DiagPolicy"},
    {"DiagPolicy",
     "enabled 1 bool; consecutive_failures 2 int32; cooldown_seconds 3 int32; "
     "max_hops 4 int32; attempts 5 int32; per_hop_timeout_ms 6 int32; budget_ms 7 int32; "
     "serial 8 uint64"},
    {"GameConfig",
     "version 1 int32; record_unmatched 2 bool; profiles 3 repeated GameProfile"},
    {"GameProfile",
     "id 1 string; name 2 string; exe 3 repeated string; target_fps 4 int32; tier 5 string"},
    {"SnapshotRequest",
     "request_id 1 string; scopes 4 repeated string"},
    {"ProbeTarget",
     "kind 1 string; target 2 string; params 4 ProbeParams; name 5 string; "
     "monitor_id 6 string; config_serial 7 int32; proxy_id 8 string"},
    {"ProxySpec",
     "id 1 string; name 2 string; type 3 string; config_serial 4 int32; host 5 string; "
     "port 6 int32; username 7 string; password 8 string; dns_mode 9 string; "
     "connect_timeout_ms 10 int32; wg_private_key 11 string; wg_peer_public_key 12 string; "
     "wg_preshared_key 13 string; wg_endpoint 14 string; wg_allowed_ips 15 string; "
     "wg_local_addrs 16 string; wg_dns 17 string; wg_mtu 18 int32; "
     "wg_keepalive_seconds 19 int32"},
    {"ProbeParams",
     "interval_seconds 1 int32; timeout_ms 2 int32; packet_size 3 int32; "
     "record_type 5 string; method 6 string; keyword 8 string; keyword_invert 9 bool; "
     "accepted_statuses 10 string; headers 11 map of string to string; body 12 string; "
     "max_redirects 13 int32; ignore_tls 14 bool; max_response_bytes 15 int32; "
     "port 16 int32; tls 17 bool; packet_count 18 int32; global_timeout_ms 19 int32; "
     "resolver_server 20 string; resolver_port 21 int32; resolver_protocol 22 string; "
     "nat_transport 23 string; stun_server2 24 string; interface 25 string"},
    {"Intervals",
     "base_seconds 1 int32; regular_seconds 2 int32"},
    {"IncidentSnapshotRequest",
     "request_id 1 string; incident_id 2 string; targets 4 repeated SnapshotTargetRef; "
     "budget_ms 5 int32"},
    {"SnapshotTargetRef",
     "monitor_id 1 string; kind 2 string; target 3 string; port 4 int32; iface 5 string"},
    {"IncidentSnapshot",
     "request_id 1 string; incident_id 2 string; collected_at 3 Timestamp; "
     "groups 4 repeated SnapshotGroupResult; network 5 SnapshotNetwork; "
     "agent 6 SnapshotAgentInfo; resources 7 SnapshotResources; "
     "targets 8 repeated SnapshotTargetResult"},
    {"SnapshotGroupResult",
     "group 1 string; status 2 string; reason 3 string; collected_at 4 Timestamp"},
    {"SnapshotNetwork",
     "interfaces 1 repeated SnapshotInterface; default_route 2 SnapshotRoute; "
     "dns_servers 3 repeated string"},
    {"SnapshotInterface",
     "name 1 string; addrs 2 repeated string; up 3 bool; is_wireless 4 bool"},
    {"SnapshotRoute",
     "gateway 1 string; interface 2 string"},
    {"SnapshotAgentInfo",
     "agent_id 1 string; hostname 2 string; platform 3 string; agent_version 4 string"},
    {"SnapshotResources",
     "cpu_percent 1 optional double; memory_total_bytes 2 optional uint64; "
     "memory_used_bytes 3 optional uint64"},
    {"SnapshotTargetResult",
     "monitor_id 1 string; kind 2 string; target 3 string; resolved_ips 4 repeated string; "
     "endpoints 5 repeated string; error_class 6 string"},
    {"TraceResult",
     "report_id 1 string; mode 2 string; status 3 string; reason 4 string; "
     "destination_ip 5 string; reached 6 bool; reached_ttl 7 int32; started_at 8 Timestamp; "
     "completed_at 9 Timestamp; hops 10 repeated TraceHop; path_scope 11 string; "
     "egress_proxy_id 12 string; egress_config_serial 13 int32; dest_key 14 string; "
     "dest_host 15 string; port 16 int32; subject_kind 17 string; subject_reason 18 string; "
     "fallback_from 19 string; fallback_reason 20 string; trigger_reason 21 string; "
     "trigger_streak 22 int32; first_failed_at 23 Timestamp; max_hops 24 int32; "
     "attempts_per_hop 25 int32"},
    {"TraceHop",
     "ttl 1 int32; attempts 2 repeated TraceAttempt"},
    {"TraceAttempt",
     "responder_addr 1 string; hostname 2 string; rtt_ms 3 double; timeout 4 bool"},
  };
  // Matches the 58 messages counted in FileHasTheMessagesInOrder, so every message in the file has
  // an expected line here.
  ASSERT_EQ(want.size(), 58u);
  // Builds the one-line description of a message's fields. Fields are sorted by number because
  // descriptor order is declaration order; Frame's one-of declares 7 and 10 before 4.
  auto describe = [](const Descriptor* d) {
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); i++) fields.push_back(d->field(i));
    std::sort(fields.begin(), fields.end(),
              [](auto* a, auto* b) { return a->number() < b->number(); });
    std::string s;
    for (const FieldDescriptor* f : fields) {
      if (!s.empty()) s += "; ";
      s += f->name() + " " + std::to_string(f->number()) + " ";
      // A map field is a repeated field of its entry message, so it is handled first and the loop
      // continues; otherwise it would print as "repeated UnsupportedReasonsEntry".
      if (f->is_map()) {
        const Descriptor* e = f->message_type();
        EXPECT_EQ(e->field(0)->type(), FieldDescriptor::TYPE_STRING) << f->full_name();
        EXPECT_EQ(e->field(1)->type(), FieldDescriptor::TYPE_STRING) << f->full_name();
        s += "map of string to string";
        continue;
      }
      if (f->is_repeated()) s += "repeated ";
      // Only fields written with the optional keyword get this label; plain proto3 scalars use
      // implicit presence and print without it.
      if (f->has_optional_keyword()) s += "optional ";
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        const Descriptor* m = f->message_type();
        // Matching only the short name would accept any message called Timestamp; the full name
        // ties it to google.protobuf.Timestamp.
        if (m->name() == "Timestamp") {
          EXPECT_EQ(m->full_name(), "google.protobuf.Timestamp");
        }
        s += m->name();
      } else {
        // type_name() yields the .proto spelling, for example "int32", "uint64", "double", "bool"
        // or "string".
        s += f->type_name();
      }
      // real_containing_oneof() ignores the synthetic one-ofs of optional fields, so "displayed 2
      // optional int32" gets no "(in _displayed)" while Frame's members get "(in msg)".
      if (f->real_containing_oneof()) s += " (in " + f->real_containing_oneof()->name() + ")";
    }
    return s;
  };
  for (const auto& [name, fields] : want) {
    // The lookup takes the short name without the package. ASSERT stops at a missing message
    // instead of dereferencing null.
    const Descriptor* d = File()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(describe(d), fields) << name;
  }
}

// ---- hand-built bytes ----

std::string Varint(uint64_t v) {
  // Builds a base-128 varint with the lowest seven bits first and the high bit set on every byte
  // but the last. For example, 300 becomes 0xAC 0x02: the low seven bits 0x2C with the high bit
  // added, then 300 >> 7 = 2.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// A protobuf field key is the field number shifted left three bits, ORed with the wire type: 0
// varint, 1 fixed64, 2 length-delimited, 5 fixed32. Field 2 with wire type 0 encodes as 0x10.
std::string Key(int field, int wire) { return Varint(static_cast<uint64_t>(field) << 3 | wire); }
std::string VarintField(int field, uint64_t v) { return Key(field, 0) + Varint(v); }
// The body length goes out as a varint ahead of the bytes; this is also how a nested message is
// built by hand.
std::string LenField(int field, const std::string& body) {
  return Key(field, 2) + Varint(body.size()) + body;
}

// Uses EXPECT rather than ASSERT, so a parse failure is reported but the partly parsed message is
// still returned to the caller.
template <class M>
M Parse(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// Bytes under reserved numbers, or under numbers this schema does not know, must parse without
// error and must not surface in the converted values.
TEST(SchemaTest, ReservedAndUnknownFieldsAreIgnored) {
  // A frame carrying only a retired member has no payload.
  for (int retired : {9, 11}) {
    // The body VarintField(1, 5) only gives the retired member some content to skip; the frame
    // parses with no one-of member set.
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
  // The round trip through the converted struct drops the unknown field 10. Serialization writes
  // fields in number order, so only fields 1 and 4 come back.
  EXPECT_EQ(again.SerializeAsString(), VarintField(1, 5) + VarintField(4, 9));

  // A future parameter of a probe, of each wire type.
  const std::string future = VarintField(99, 1) + LenField(100, "x") + Key(101, 1) +
                             std::string(8, '\1') + Key(102, 5) + std::string(4, '\2');
  // The nesting is DesiredState.probe_targets (2), then ProbeTarget.params (4), then ProbeParams
  // with timeout_ms (2) before the unknown fields and interface (25) after them.
  auto state = Parse<v1::DesiredState>(
      LenField(2, LenField(4, VarintField(2, 1000) + future + LenField(25, "eth0"))));
  EXPECT_EQ(FromProto(state).ProbeTargets->at(0).Params,
            (config::ProbeParams{.TimeoutMs = 1000, .Interface = "eth0"}));
}

// An optional field is sent even when it holds zero, and the parser records that it was present. A
// plain proto3 scalar at zero is not sent at all.
TEST(SchemaTest, ExplicitPresenceOnTheWire) {
  v1::GameFrames f;
  EXPECT_EQ(f.SerializeAsString(), "");
  f.set_presented(0);
  EXPECT_EQ(f.SerializeAsString(), "");  // implicit presence: 0 is not sent
  f.set_displayed(0);
  // Field 2 is displayed, so the expected bytes are 0x10 0x00: the key for field 2 as a varint,
  // then zero.
  EXPECT_EQ(f.SerializeAsString(), VarintField(2, 0));
  auto back = Parse<v1::GameFrames>(VarintField(2, 0));
  EXPECT_TRUE(back.has_displayed());
  EXPECT_FALSE(Parse<v1::GameFrames>("").has_displayed());
}

// Proto3 packs repeated scalars by default, so the encoder must write counts as one
// length-delimited field. The decoder must also accept the unpacked form, with one key per value.
TEST(SchemaTest, CountsPackedOrUnpacked) {
  std::vector<uint32_t> counts;
  std::string packedBody, unpacked;
  // Builds the same 24 counts three ways: as the expected vector, as a packed body and as 24
  // separate varint fields numbered 2.
  for (uint32_t i = 0; i < 24; i++) {
    uint32_t v = i * 1000 + (i == 23 ? 4294960000u : 0);
    counts.push_back(v);
    packedBody += Varint(v);
    unpacked += VarintField(2, v);
  }
  gamesense::Histogram h{"log24_v1", counts};
  v1::GameBucket b;
  ToProto(gamesense::Bucket{.Sample = {.Hist = h}}, &b);
  // Field 1 is the layout string and field 2 the packed counts; a single key for all 24 values
  // proves the encoder packs them.
  EXPECT_EQ(b.hist().SerializeAsString(), LenField(1, "log24_v1") + LenField(2, packedBody));

  // Both encodings must decode to the same histogram.
  for (const std::string& body : {LenField(2, packedBody), unpacked}) {
    v1::GameBucket in;
    *in.mutable_hist() = Parse<v1::GameHistogram>(LenField(1, "log24_v1") + body);
    EXPECT_EQ(FromProto(in).Sample.Hist, h);
  }
}

// In proto3, a message whose fields all hold defaults serializes to no bytes. A zero
// telemetry::Metric must survive ToProto and FromProto unchanged, and empty bytes must give a
// Frame with no member set.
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
