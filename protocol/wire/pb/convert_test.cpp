/*
 * Checks that frame records survive the trip into the v1 protobuf messages, through bytes and
 * back. Also checks that the direct encoder AppendFrame writes exactly the bytes that libprotobuf
 * writes. The Full* builders set every field to a value that is not its default, and UnsetFields
 * walks each encoded message by reflection. As a result, FixturesReachEveryField fails when a
 * schema field has no fixture value. ThroughBytes chains ToProto, serialization, parsing and
 * FromProto, so each round-trip test covers both directions. The other tests pin single rules: UTC
 * times, the zero time left out, int32 truncation, optional presence, empty lists and the refusal
 * of invalid UTF-8.
 */
#include "protocol/wire/pb/convert.h"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <limits>
#include <string>

#include "protocol/wire/pb/encode.h"
#include "protocol/wire/pb/fixtures_internal.h"
#include "protocol/wire/pb/utf8.h"

namespace quorvin::protocol::wire::pb {

using frame::Ack;
using frame::Frame;
using frame::Hello;
using frame::MonitorStatus;
using frame::MonitorStatusEntry;
namespace {

namespace gs = gamesense;
namespace tel = telemetry;
namespace cfg = config;
using base::time::Time;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A time east of UTC with a fraction: decoding must give the same instant, in UTC.
const Time kT1 = Time::Date(2026, 12, 14, 9, 30, 15, 123456789, 8 * 3600);
// Half a second before the epoch. On the wire this is seconds -1 and nanos 500000000, because the
// seconds floor toward negative infinity.
const Time kT2 = Time::Date(1969, 12, 31, 23, 59, 59, 500000000);  // before the epoch

// ---- fixtures that set every field of every record to something that is not its zero ----

tel::Packet FullPacket() {
  // UnsetFields checks only the first element of each list, so the second metric can leave most
  // fields at zero; it adds a negative value and a pre-epoch time instead. Sequence is the largest
  // uint64, and the negative ConfigSerial and ReportedConfigVersion test sign handling in int32
  // fields. The event message is multi-byte UTF-8 text, which the encoder must accept.
  return tel::Packet{
      .SchemaVersion = 5,
      .AgentID = "agent_1",
      .SiteID = "site_1",
      .Sequence = 18446744073709551615ull,
      .SentAt = kT1,
      .Metrics = {{.TS = kT1,
                   .Kind = "probe.icmp.rtt_ms",
                   .Target = "1.1.1.1",
                   .Layer = "internet",
                   .Value = 12.5,
                   .Unit = "ms",
                   .Labels = {{"b", "2"}, {"a", "1"}},
                   .MonitorID = "mon_1",
                   .ConfigSerial = -7},
                  {.TS = kT2, .Kind = "second", .Value = -0.25}},
      .Events = {{.ID = "ev_1",
                  .TS = kT2,
                  .Type = "link.down",
                  .Layer = "lan",
                  .Severity = "warn",
                  .Message = "链路断开",
                  .Attrs = {{"if", "eth0"}}}},
      .InventoryDelta = {{.Kind = "device",
                          .Op = "upsert",
                          .ID = "aa:bb",
                          .MAC = "aa:bb",
                          .IP = "192.0.2.1",
                          .Hostname = "printer",
                          .Vendor = "Acme",
                          .LastSeen = kT1}},
      .InterfaceSnapshots = {{.SampledAt = kT1,
                              .WiFiState = "ok",
                              .WiFiReason = "none",
                              .DefaultRoute = tel::SnapshotRoute{"192.0.2.254", "wlan0"},
                              .Interfaces = std::vector<tel::InterfaceState>{
                                  {.Name = "wlan0",
                                   .Addrs = {"192.0.2.10/24", "fe80::1/64"},
                                   .Gateway = "192.0.2.254",
                                   .DNS = {"192.0.2.53"},
                                   .Up = true,
                                   .IsWireless = true,
                                   .WiFi = tel::WiFiInfo{"connected", "r", "home", "5GHz", 149}}}}},
      .ReportedConfigVersion = -1,
      .GameRuns = {{.ID = "run_1",
                    .Proc = "game.exe",
                    .Title = "Game",
                    .ProfileID = "prof_1",
                    .StartedAt = kT2,
                    .LastSeenAt = kT1,
                    .EndedAt = kT1,
                    .Source = "sensor",
                    .Caps = {"frames", "gpu"}}},
      .GameBuckets = {{.RunID = "run_1",
                       .TS = kT1,
                       .Sample = {.Frames = {60, 59, 1, 61, 2},
                                  .FT = {16.6, 16.5, 20.1, 25.2, 33.3, 1.2},
                                  .Hist = {"log24_v1", std::vector<uint32_t>(24, 4294967295u)},
                                  .DispFT = gs::DispFT{16.7, 18.0},
                                  .Present = gs::Present{"flip", 0, false, "dx12", true},
                                  .Stutter = gs::Stutter{3, 41.5},
                                  .ProcRes = gs::ProcRes{55.5, 1ull << 40, 1ull << 33},
                                  .CPUSplit = gs::CPUSplit{1, 2, 3, 4},
                                  .GPUSplit = gs::GPUSplit{1, 2, 3, 4, 5, 6, 7, 8},
                                  .Latency = gs::Latency{9, 10, 11},
                                  .ProcVRAM = gs::ProcVRAM{1ull << 31, 1ull << 34},
                                  .Quality = {"partial"}}}},
      .GameGaps = {{"gap_1", "run_1", "background", kT2, kT1}},
      .GameHostSeconds = {{.TS = kT1,
                           .HostSample = {.CPU = gs::HostCPU{40, 95},
                                          .CPUClock = gs::HostCPUClock{4200, 5000},
                                          .Mem = gs::HostMem{8ull << 30, 32ull << 30},
                                          .GPU = gs::GPUTel{70, 1ull << 32, 1ull << 34, 2100,
                                                            9500},
                                          .Quality = {"no_gpu_clock"}}}},
      .TraceResults = {{.ReportID = "tr_1",
                        .DestKey = "host:example.com",
                        .DestHost = "example.com",
                        .Mode = "tcp",
                        .Port = 443,
                        .DestinationIP = "192.0.2.80",
                        .Reached = true,
                        .ReachedTTL = 9,
                        .SubjectKind = "target",
                        .SubjectReason = "streak",
                        .PathScope = "direct",
                        .EgressProxyID = "px_1",
                        .EgressConfigSerial = 3,
                        .FallbackFrom = "tcp",
                        .FallbackReason = "no_raw",
                        .TriggerReason = "loss",
                        .TriggerStreak = 4,
                        .FirstFailedAt = kT2,
                        .MaxHops = 30,
                        .AttemptsPerHop = 3,
                        .Status = "succeeded",
                        .Reason = "ok",
                        .StartedAt = kT1,
                        .CompletedAt = kT1,
                        .Hops = {{.TTL = 1,
                                  .Attempts = {{"192.0.2.254", "gw", 0.8, true},
                                               {"192.0.2.253", "", 1.5, false}}}}}},
  };
}

tel::HostSnapshot FullHostSnapshot() {
  // PID -2 tests a negative value. RSSBytes of 2^40 tests a value past 32 bits.
  return tel::HostSnapshot{
      .TS = kT1,
      .RequestID = "req_1",
      .Scopes = std::vector<tel::SnapshotScopeResult>{{"process.list", "collected", "fine"}},
      .ProcessTotal = 312,
      .Processes = {{.PID = -2,
                     .Name = "svc",
                     .Status = "running",
                     .User = "",  // present though empty
                     .CPUPct = 0,
                     .RSSBytes = 1ull << 40,
                     .VirtBytes = 2,
                     .RunTimeSeconds = 3.5,
                     .DiskReadBytes = 4,
                     .DiskWriteBytes = 5}},
      .Connections = {{"tcp", "ESTABLISHED", "127.0.0.1:1", "192.0.2.9:443", 0, "svc"}},
  };
}

tel::IncidentSnapshot FullIncidentSnapshot() {
  // Groups carries a pre-epoch time and Resources carries byte counts past 32 bits. Network, Agent
  // and Resources are all set so that each of their messages appears.
  return tel::IncidentSnapshot{
      .RequestID = "req_2",
      .IncidentID = "inc_1",
      .CollectedAt = kT1,
      .Groups = std::vector<tel::SnapshotGroupResult>{{"network", "failed", "timeout", kT2}},
      .Network = tel::SnapshotNetwork{.Interfaces = {{"eth0", {"192.0.2.2/24"}, true, true}},
                                      .DefaultRoute = tel::SnapshotRoute{"192.0.2.1", "eth0"},
                                      .DNSServers = {"192.0.2.53"}},
      .Agent = tel::SnapshotAgentInfo{"agent_1", "pc", "windows", "1.2.3"},
      .Resources = tel::SnapshotResources{99.5, 1ull << 35, 1ull << 34},
      .Targets = {{"mon_1", "http", "https://example.com", {"192.0.2.80"}, {"192.0.2.80:443"},
                   "timeout"}},
  };
}

cfg::DesiredState FullDesiredState() {
  // Every probe parameter is set, so the first target reaches each ProbeParams field. The headers
  // are given out of key order, X-A before Accept.
  cfg::ProbeParams params{.IntervalSeconds = 30,
                          .TimeoutMs = 2000,
                          .PacketSize = 56,
                          .PacketCount = 4,
                          .GlobalTimeoutMs = 9000,
                          .RecordType = "AAAA",
                          .ResolverServer = "192.0.2.53",
                          .ResolverPort = 53,
                          .ResolverProtocol = "udp",
                          .Method = "GET",
                          .AcceptedStatuses = "200-299",
                          .Keyword = "ok",
                          .KeywordInvert = true,
                          .Headers = {{"X-A", "1"}, {"Accept", "*/*"}},
                          .Body = "{}",
                          .MaxRedirects = 5,
                          .IgnoreTLS = true,
                          .MaxResponseBytes = 1 << 20,
                          .Port = 8443,
                          .TLS = true,
                          .NATTransport = "udp",
                          .STUNServer2 = "stun2.example.com",
                          .Interface = "eth0"};
  // The Diag policy includes the largest uint64, to check that a full 64-bit unsigned value
  // survives.
  return cfg::DesiredState{
      .ConfigVersion = 42,
      .ProbeTargets = std::vector<cfg::ProbeTarget>{{"mon_1", "http", "Web", "https://example.com",
                                                     params, "px_1", 7}},
      .Intervals = {30, 300},
      .Proxies = {{"px_1", "Office", "wireguard", 3, "vpn.example.com", 51820, "u", "p", "remote",
                   5000, "priv", "peer", "psk", "vpn.example.com:51820", "0.0.0.0/0",
                   "10.0.0.2/32", "10.0.0.1", 1380, 25}},
      .Game = cfg::GameConfig{2, true, {{"prof_1", "Game", std::vector<std::string>{"g.exe"}, 144,
                                         "diag"}}},
      .Diag = cfg::DiagPolicy{true, 3, 18446744073709551615ull, 600, 30, 3, 1000, 60000},
  };
}

Hello FullHello() {
  // Each permission list is an engaged optional with entries, so every repeated field appears.
  // ReportedConfigVersion -1 tests a negative int32.
  return Hello{.SchemaVersion = 5,
               .Hostname = "pc",
               .Platform = "windows",
               .AgentVersion = "1.2.3",
               .Permissions = {.Supported = std::vector<std::string>{"a", "b"},
                               .Granted = std::vector<std::string>{"a"},
                               .Effective = std::vector<std::string>{"a"},
                               .Source = "local",
                               .PolicyHash = "abc",
                               .UnsupportedReasons = {{"b", "os"}}},
               .ReportedConfigVersion = -1};
}

MonitorStatus FullMonitorStatus() {
  return MonitorStatus{
      .ConfigVersion = 42,
      .PolicyHash = "abc",
      .UploadIntervalSeconds = 30,
      .Statuses = std::vector<MonitorStatusEntry>{
          {"mon_1", "permission_blocked", {"net.raw"}, "*.corp", "literal_denied", 30, 25000, 7}},
  };
}

cfg::IncidentSnapshotRequest FullIncidentSnapshotRequest() {
  return cfg::IncidentSnapshotRequest{
      "req_2", "inc_1", 15000, {{"mon_1", "tcp", "example.com", 443, "eth0"}}};
}

// Moves a value into the shared const pointer type that each Frame payload member is assigned
// from.
template <class T>
std::shared_ptr<const T> P(T v) {
  return std::make_shared<const T>(std::move(v));
}

}  // namespace

std::vector<Frame> FullFrames() {
  // One frame per payload kind, each with exactly one member set, so the round-trip test can
  // require variants() to be 1. Index 1 is the packet frame that later tests use.
  std::vector<Frame> out(9);
  out[0].Hello = P(FullHello());
  out[1].Packet = P(FullPacket());
  out[2].HostSnapshot = P(FullHostSnapshot());
  out[3].MonitorStatus = P(FullMonitorStatus());
  out[4].IncidentSnapshot = P(FullIncidentSnapshot());
  // The Ack pairs the largest uint64 with a pre-epoch time.
  out[5].Ack = P(Ack{18446744073709551615ull, kT2});
  out[6].DesiredState = P(FullDesiredState());
  out[7].SnapshotRequest = P(cfg::SnapshotRequest{"req_1", {"process.list", "net.conns"}});
  out[8].IncidentSnapshotRequest = P(FullIncidentSnapshotRequest());
  return out;
}

namespace {

v1::Frame Encode(const Frame& f) {
  v1::Frame m;
  ToProto(f, &m);
  return m;
}

// record -> message -> bytes -> message -> record
Frame ThroughBytes(const Frame& f) {
  // Uses EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. A failure is recorded and the trip goes on.
  std::string bytes;
  EXPECT_TRUE(Encode(f).SerializeToString(&bytes));
  v1::Frame back;
  EXPECT_TRUE(back.ParseFromString(bytes));
  return FromProto(back);
}

// Names every field of m (recursively, through the first element of each list) that is left at
// its default, skipping the one-of members not chosen. Proves a fixture reaches every field.
void UnsetFields(const Message& m, const std::string& path, std::vector<std::string>* out) {
  const Reflection* r = m.GetReflection();
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); i++) {
    const FieldDescriptor* f = d->field(i);
    std::string name = path + "." + f->name();
    // Members of a real oneof other than the chosen one are skipped, because a Frame carries one
    // payload. Synthetic oneofs of proto3 optional fields are not real, so an unset optional is
    // still reported.
    if (f->real_containing_oneof() && !r->HasField(m, f)) continue;
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      // An empty list is reported by name. A non-empty list is walked only through element 0, so
      // later elements may leave fields at their defaults.
      if (n == 0) out->push_back(name);
      // Reflection treats map fields as repeated messages, but their entries are not walked: any
      // non-empty map counts as set.
      if (n > 0 && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map())
        UnsetFields(r->GetRepeatedMessage(m, f, 0), name, out);
    } else if (!r->HasField(m, f)) {
      // For scalars without explicit presence, HasField is false at the default value, which is
      // why every fixture value is non-zero. A sequence left at 0 would be named here as
      // Frame.packet.sequence.
      out->push_back(name);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      UnsetFields(r->GetMessage(m, f), name, out);
    }
  }
}

TEST(ConvertTest, FixturesReachEveryField) {
  std::vector<std::string> unset;
  // Each payload is encoded on its own and walked under the prefix Frame, so the names read like
  // Frame.packet.metrics.kind.
  for (const Frame& f : FullFrames()) UnsetFields(Encode(f), "Frame", &unset);
  EXPECT_TRUE(unset.empty()) << ::testing::PrintToString(unset);
}

TEST(ConvertTest, EveryPayloadKindRoundTrips) {
  for (const Frame& f : FullFrames()) {
    Frame back = ThroughBytes(f);
    // Exactly one payload must come back. A decoder that filled a second member, or none, fails
    // here before the equality check.
    ASSERT_EQ(back.variants(), 1);
    EXPECT_EQ(back, f);
  }
  // All-zero payloads keep their member and read back equal too.
  std::vector<Frame> zero(9);
  // Payloads with all-default fields test that a set member with nothing in it still picks its
  // oneof case on the wire.
  zero[0].Hello = P(Hello{});
  zero[1].Packet = P(tel::Packet{});
  zero[2].HostSnapshot = P(tel::HostSnapshot{});
  zero[3].MonitorStatus = P(MonitorStatus{});
  zero[4].IncidentSnapshot = P(tel::IncidentSnapshot{});
  zero[5].Ack = P(Ack{});
  zero[6].DesiredState = P(cfg::DesiredState{});
  zero[7].SnapshotRequest = P(cfg::SnapshotRequest{});
  zero[8].IncidentSnapshotRequest = P(cfg::IncidentSnapshotRequest{});
  for (const Frame& f : zero) {
    Frame back = ThroughBytes(f);
    ASSERT_EQ(back.variants(), 1);
    EXPECT_EQ(back, f);
  }
}

TEST(ConvertTest, DecodedTimesAreUTC) {
  // Index 1 of FullFrames is the packet frame, whose SentAt is kT1 with an offset of eight hours.
  Frame back = ThroughBytes(FullFrames()[1]);
  // Equality compares instants and would pass with any offset. The next two checks confirm that
  // the offset became 0 and the fraction survived.
  EXPECT_EQ(back.Packet->SentAt, kT1);
  EXPECT_EQ(back.Packet->SentAt.Offset(), 0);
  EXPECT_EQ(back.Packet->SentAt.Nanosecond(), 123456789);
}

TEST(ConvertTest, FrameTakesFirstPayloadAndEmptyFrameHasNone) {
  Frame two;
  two.Ack = P(Ack{.HighestSequence = 9});
  // Both payloads are set on purpose. ToProto encodes only one, and which one follows the field
  // order of the Frame message, not the order of assignment.
  two.Packet = P(tel::Packet{.Sequence = 3});
  v1::Frame m = Encode(two);
  EXPECT_EQ(m.msg_case(), v1::Frame::kPacket);  // Packet comes before Ack in Frame's fields

  v1::Frame none = Encode(Frame{});
  EXPECT_EQ(none.msg_case(), v1::Frame::MSG_NOT_SET);
  // A frame with no payload has no oneof case and serializes to zero bytes.
  EXPECT_EQ(none.ByteSizeLong(), 0u);
  EXPECT_EQ(FromProto(v1::Frame{}).variants(), 0);
}

TEST(ConvertTest, Times) {
  struct Case {
    const char* name;
    Time in;
    bool sent;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"zero time is left out", Time(), false, 0, 0},
      {"epoch is a real time", Time::Unix(0, 0), true, 0, 0},
      {"before the epoch floors", kT2, true, -1, 500000000},
      {"offset does not matter", Time::Date(1970, 1, 1, 1, 0, 0, 7, 3600), true, 0, 7},
      {"year 1 plus a nanosecond", Time::Unix(Time::kZeroUnix, 1), true, Time::kZeroUnix, 1},
  };
  // Each case checks the wire seconds and nanos, then the round trip. The zero Time is left out.
  // Year 1 plus one nanosecond is a real instant, sent as kZeroUnix seconds and 1 nano. 01:00 at
  // +3600 is the epoch plus 7 ns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.Packet = P(tel::Packet{.SentAt = c.in});
    v1::Frame m = Encode(f);
    ASSERT_EQ(m.packet().has_sent_at(), c.sent);
    EXPECT_EQ(m.packet().sent_at().seconds(), c.seconds);
    EXPECT_EQ(m.packet().sent_at().nanos(), c.nanos);
    Time back = ThroughBytes(f).Packet->SentAt;
    EXPECT_EQ(back, c.in);
    EXPECT_EQ(back.IsZero(), c.in.IsZero());
  }
}

// Wire timestamps are normalised, not refused. Seconds 10 with nanos -1 become 9 s and 999999999
// ns, and nanos 2000000001 add two seconds, giving 12 s and 1 ns. Sending -62135596800 seconds,
// the zero instant, decodes to the zero Time, just as an absent field does.
TEST(ConvertTest, TimestampsFromPeersAreTakenWithoutRangeChecks) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t seconds;
    int32_t nanos;
    Time want;
  } cases[] = {
      {10, -1, Time::Unix(9, 999999999)},
      {10, 2'000'000'001, Time::Unix(12, 1)},
      {-62135596800, 0, Time()},  // the zero instant sent explicitly is the zero time
      {kMax, 999999999, Time::Unix(kMax, 999999999)},
  };
  for (const Case& c : cases) {
    v1::TelemetryAck m;
    m.mutable_server_time()->set_seconds(c.seconds);
    m.mutable_server_time()->set_nanos(c.nanos);
    EXPECT_EQ(FromProto(m).ServerTime, c.want) << c.seconds << " " << c.nanos;
  }
  // Nanos that carry past the largest second wrap instead of overflowing.
  v1::TelemetryAck m;
  // Nanos of int32 max on top of the largest second would carry past int64. The result is
  // discarded, so this only checks that decoding returns.
  m.mutable_server_time()->set_seconds(kMax);
  m.mutable_server_time()->set_nanos(std::numeric_limits<int32_t>::max());
  (void)FromProto(m);
}

TEST(ConvertTest, Int32FieldsKeepLow32BitsAndSignExtend) {
  // Each case shows the cut to the low 32 bits. 4294967297 is 2^32+1 and keeps 1. 2147483648 is
  // 2^31 and becomes -2147483648. -2147483649 becomes 2147483647. Decoding then sign-extends the
  // int32 back into the int64 field.
  struct Case {
    int64_t in;
    int32_t sent;
  } cases[] = {
      {4294967297, 1},
      {-1, -1},
      {2147483648, -2147483648},
      {-2147483649, 2147483647},
      {2147483647, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Frame f;
    f.Packet = P(tel::Packet{
        .Metrics = {{.ConfigSerial = c.in}},
        .ReportedConfigVersion = c.in,
        .GameBuckets = {{.Sample = {.Frames = {.Presented = c.in, .Displayed = c.in}}}},
    });
    v1::Frame m = Encode(f);
    EXPECT_EQ(m.packet().metrics(0).config_serial(), c.sent);
    EXPECT_EQ(m.packet().reported_config_version(), c.sent);
    EXPECT_EQ(m.packet().game_buckets(0).frames().displayed(), c.sent);
    const tel::Packet back = *ThroughBytes(f).Packet;
    EXPECT_EQ(back.Metrics[0].ConfigSerial, int64_t{c.sent});
    EXPECT_EQ(back.ReportedConfigVersion, int64_t{c.sent});
    EXPECT_EQ(back.GameBuckets[0].Sample.Frames.Presented, int64_t{c.sent});
    EXPECT_EQ(back.GameBuckets[0].Sample.Frames.Displayed, int64_t{c.sent});
  }
  Frame hs;
  // The low 32 bits of 2^32 are all zero, so ProcessTotal reads back as 0.
  hs.HostSnapshot = P(tel::HostSnapshot{.ProcessTotal = int64_t{1} << 32});
  EXPECT_EQ(ThroughBytes(hs).HostSnapshot->ProcessTotal, 0);
}

TEST(ConvertTest, OptionalValuesKeepPresence) {
  Frame absent;
  // The empty bucket leaves Displayed and Present unset. The next frame sets them to zero, and
  // they must still decode as present with zero values, Tearing included.
  absent.Packet = P(tel::Packet{.GameBuckets = {{}}});
  Frame zero;
  zero.Packet = P(tel::Packet{.GameBuckets = {{.Sample = {.Frames = {.Displayed = 0},
                                                          .Present = gs::Present{.Sync = 0}}}}});
  const gs::Sample a = ThroughBytes(absent).Packet->GameBuckets[0].Sample;
  EXPECT_FALSE(a.Frames.Displayed);
  EXPECT_FALSE(a.Present);
  const gs::Sample z = ThroughBytes(zero).Packet->GameBuckets[0].Sample;
  EXPECT_EQ(z.Frames.Displayed, 0);
  ASSERT_TRUE(z.Present);
  EXPECT_EQ(z.Present->Sync, 0);
  EXPECT_FALSE(z.Present->Tearing);

  // An ended time that holds the zero time is not sent; the epoch is.
  Frame run;
  // EndedAt is optional, and the zero Time inside it decodes as absent rather than as an engaged
  // zero.
  run.Packet = P(tel::Packet{.GameRuns = {{.EndedAt = Time()}, {.EndedAt = Time::Unix(0)}}});
  const tel::Packet back = *ThroughBytes(run).Packet;
  EXPECT_FALSE(back.GameRuns[0].EndedAt);
  EXPECT_EQ(back.GameRuns[1].EndedAt, Time::Unix(0));
}

TEST(ConvertTest, ListsAbsentOrEmpty) {
  Frame f;
  // The two snapshots differ only in absent versus empty interfaces. After decoding, both must
  // hold a present empty list.
  f.Packet = P(tel::Packet{
      .InterfaceSnapshots = {{.Interfaces = std::nullopt},
                             {.Interfaces = std::vector<tel::InterfaceState>{}}},
      .GameBuckets = {{.Sample = {.Hist = {.Counts = std::vector<uint32_t>{}}}}},
  });
  const tel::Packet p = *ThroughBytes(f).Packet;
  // The interface list is the one list that is always present after decoding.
  for (const auto& s : p.InterfaceSnapshots) {
    ASSERT_TRUE(s.Interfaces);
    EXPECT_TRUE(s.Interfaces->empty());
  }
  // Other optional lists lose their emptiness. An engaged empty Counts decodes as absent, because
  // an empty repeated field writes nothing.
  EXPECT_FALSE(p.GameBuckets[0].Sample.Hist.Counts);

  Frame hello;
  hello.Hello = P(Hello{.Permissions = {.Supported = std::vector<std::string>{}}});
  EXPECT_FALSE(ThroughBytes(hello).Hello->Permissions.Supported);

  Frame ms;
  ms.MonitorStatus = P(MonitorStatus{.Statuses = std::vector<MonitorStatusEntry>{}});
  EXPECT_FALSE(ThroughBytes(ms).MonitorStatus->Statuses);

  Frame ds;
  ds.DesiredState = P(cfg::DesiredState{
      .ProbeTargets = std::vector<cfg::ProbeTarget>{},
      .Game = cfg::GameConfig{.Profiles = {{.Exe = std::vector<std::string>{}}}}});
  const cfg::DesiredState d = *ThroughBytes(ds).DesiredState;
  EXPECT_FALSE(d.ProbeTargets);
  EXPECT_FALSE(d.Game->Profiles[0].Exe);

  Frame snaps;
  snaps.HostSnapshot = P(tel::HostSnapshot{.Scopes = std::vector<tel::SnapshotScopeResult>{}});
  snaps.IncidentSnapshot =
      P(tel::IncidentSnapshot{.Groups = std::vector<tel::SnapshotGroupResult>{}});
  EXPECT_FALSE(ThroughBytes(snaps).HostSnapshot->Scopes);
  // With two payloads set only one is encoded, and HostSnapshot wins. It is cleared here so that
  // IncidentSnapshot goes through.
  snaps.HostSnapshot = nullptr;
  EXPECT_FALSE(ThroughBytes(snaps).IncidentSnapshot->Groups);
}

TEST(ConvertTest, ByValueSubRecordsAlwaysSent) {
  Frame ds;
  // By-value sub-records have no absent state in the record, so their messages are always written,
  // even when all zero. The optional Present is written only when engaged.
  ds.DesiredState = P(cfg::DesiredState{.ProbeTargets = std::vector<cfg::ProbeTarget>{{}}});
  v1::Frame m = Encode(ds);
  EXPECT_TRUE(m.desired_state().has_intervals());
  EXPECT_TRUE(m.desired_state().probe_targets(0).has_params());

  Frame hello;
  hello.Hello = P(Hello{});
  EXPECT_TRUE(Encode(hello).hello().has_permissions());

  Frame bucket;
  bucket.Packet = P(tel::Packet{.GameBuckets = {{}}});
  const v1::Frame bm = Encode(bucket);
  const v1::GameBucket& b = bm.packet().game_buckets(0);
  EXPECT_TRUE(b.has_frames());
  EXPECT_TRUE(b.has_ft());
  EXPECT_TRUE(b.has_hist());
  EXPECT_FALSE(b.has_present());

  // And messages without them read back as all-zero sub-records.
  v1::DesiredState bare;
  // A target with a kind but no params message, in a state with no intervals message, must read
  // back with default sub-records.
  bare.add_probe_targets()->set_kind("icmp");
  cfg::DesiredState d = FromProto(bare);
  EXPECT_EQ(d.Intervals, cfg::Intervals{});
  EXPECT_EQ(d.ProbeTargets->at(0).Params, cfg::ProbeParams{});
  EXPECT_EQ(d.ProbeTargets->at(0).Kind, "icmp");
}


// ---- the direct encoder against libprotobuf ----

// libprotobuf's bytes for the message ToProto builds, map entries in key order.
std::string LibraryBytes(const Frame& f) {
  // Deterministic serialization makes libprotobuf write map entries sorted by key, which gives one
  // fixed byte string to compare against.
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  EXPECT_TRUE(Encode(f).SerializeToCodedStream(&coded));
  // Trim gives the unused tail of the string buffer back, so out holds exactly the written bytes
  // when it is returned.
  coded.Trim();
  return out;
}

std::string Appended(const Frame& f) {
  std::string out;
  // AppendFrame appends to out and reports failure as an error. A set error fails the test and
  // prints its text.
  base::errors::Error err = AppendFrame(f, &out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

TEST(EncodeTest, SameBytesAsTheLibrary) {
  std::vector<Frame> frames = FullFrames();
  frames.emplace_back();  // no payload
  Frame two;  // several payloads: the first in field order, like ToProto
  two.Ack = P(Ack{.HighestSequence = 1});
  two.Packet = P(tel::Packet{.Sequence = 2});
  frames.push_back(two);
  Frame zeroHello;
  // An all-default Hello must still be written as an empty sub-message, so that its case survives.
  zeroHello.Hello = P(Hello{});
  frames.push_back(zeroHello);

  // Odd values: wrapped and negative int32s, -0.0 and NaN, present zero optionals, the epoch.
  tel::Packet odd;
  // -2147483649 wraps to 2147483647. The values -0.0 and NaN compare oddly, and there is an empty
  // label key and value. Together they check that the direct encoder decides what to skip exactly
  // as libprotobuf does.
  odd.ReportedConfigVersion = -2147483649;
  odd.SentAt = Time::Unix(0, 0);
  odd.Metrics = {{.Value = -0.0, .ConfigSerial = 4294967297},
                 {.Value = std::numeric_limits<double>::quiet_NaN(), .Labels = {{"", ""}}}};
  odd.GameBuckets = {{.Sample = {.Frames = {.Displayed = -1},
                                 .Present = gs::Present{.Sync = 0, .Tearing = false},
                                 .ProcRes = gs::ProcRes{.CPUPct = -0.0, .WSBytes = 0}}}};
  // Time::Unix(-1, 999999999) is one nanosecond before the epoch: a present optional time with
  // negative seconds.
  odd.GameRuns = {{.EndedAt = Time()}, {.EndedAt = Time::Unix(-1, 999999999)}};
  // An interface list holding one all-default entry must write an empty entry, not nothing.
  odd.InterfaceSnapshots = {{.Interfaces = std::vector<tel::InterfaceState>{{}}}};
  Frame oddFrame;
  oddFrame.Packet = P(odd);
  frames.push_back(oddFrame);

  // Lengths that need two and three bytes, nested: the body moves along as lengths grow.
  tel::Packet big;
  // A 200-byte string needs a two-byte length varint, because one byte holds lengths only up to
  // 127.
  big.AgentID = std::string(200, 'a');
  // Every third metric has a 130-byte kind, also past 127. The 400 metrics together give the
  // packet a longer length prefix than any single metric.
  for (int i = 0; i < 400; i++)
    big.Metrics.push_back({.TS = kT1,
                           .Kind = std::string(i % 3 ? 10 : 130, 'k'),
                           .Value = 1.0 * i,
                           .Labels = {{"i", std::to_string(i)}}});
  // 70000 is above 16383, the largest length two varint bytes can hold. This length therefore
  // takes three bytes, and every enclosing length grows with it.
  big.Events = {{.Message = std::string(70000, 'm')}};
  Frame bigFrame;
  bigFrame.Packet = P(big);
  frames.push_back(bigFrame);

  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Appended(frames[i]), LibraryBytes(frames[i]));
  }
}

TEST(EncodeTest, InvalidTextIsRefusedAndNothingAppended) {
  struct Case {
    Frame frame;
    std::string field;
  } cases[] = {
      {[] {
         Frame f;
         // The first metric is valid, so the check must carry on past a good element before it
         // finds the bad label.
         f.Packet = P(tel::Packet{.Metrics = {{.Kind = "ok"}, {.Labels = {{"k", "\xC0\xAF"}}}}});
         return f;
       }(),
       "Metric.labels"},
      {[] {
         Frame f;
         f.HostSnapshot = P(tel::HostSnapshot{.Processes = {{.User = "\xff"}}});
         return f;
       }(),
       "ProcessInfo.user"},
      {[] {
         Frame f;
         std::vector<std::string> exe = {"g.exe", "\xed\xa0\x80"};
         f.DesiredState = P(cfg::DesiredState{.Game = cfg::GameConfig{.Profiles = {{.Exe = exe}}}});
         return f;
       }(),
       "GameProfile.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // out starts with content, so the test can see that a refused frame leaves the caller's string
    // exactly as it was.
    std::string out = "kept";
    base::errors::Error err = AppendFrame(c.frame, &out);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::errors::Is(err, ErrInvalidUTF8()));
    // The message names the full type and field, in the same words ValidateUTF8 gives for the
    // equivalent protobuf message.
    EXPECT_EQ(err.text(), "string field quorvin.wire.v1." + c.field + " contains invalid UTF-8");
    EXPECT_EQ(err.text(), ValidateUTF8(Encode(c.frame)).text());
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace quorvin::protocol::wire::pb
