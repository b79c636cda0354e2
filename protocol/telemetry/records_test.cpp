/*
 * Pins the exact JSON text of a full telemetry Packet and of the interface, host and incident
 * snapshot records, and checks two failure paths. The expected strings show keys in JsonFields
 * order, kOmitEmpty fields dropped at their zero value, maps in key order and unset times written
 * as the zero time. Optional lists come out null when absent and [] when empty, while explicitly
 * set readings of 0 or "" are kept. Marshal fails on a NaN metric, and Unmarshal rejects a pid
 * beyond 32 bits with a TypeError.
 */
#include "protocol/telemetry/records.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/testing.h"
#include "protocol/telemetry/snapshot.h"

namespace quorvin::protocol::telemetry {
namespace {

// Every instant falls within one fixed hour; a fraction is written only when nsec is nonzero, as
// sent_at shows.
Time At(int min, int sec, int nsec = 0) { return Time::Date(2024, 5, 1, 12, min, sec, nsec); }

using base::json::testing::ExpectWire;

TEST(Packet, EveryRowKind) {
  Packet p;
  p.SchemaVersion = 5;
  p.AgentID = "agent_1";
  p.SiteID = "site_default";
  p.Sequence = 9007199254740993u;  // not representable as a double
  p.SentAt = At(0, 5, 123456789);
  // The first metric fills every field. The second sets only kind and value, so target, layer,
  // unit, labels, monitor_id and config_serial drop out, while value 0 stays. Labels go in as b, a
  // and come out as a, b.
  p.Metrics = {
      {.TS = At(0, 0), .Kind = "probe.icmp.rtt_ms", .Target = "1.1.1.1", .Layer = "internet",
       .Value = 12.25, .Unit = "ms", .Labels = {{"b", "2"}, {"a", "1"}}, .MonitorID = "mon_1",
       .ConfigSerial = 3},
      {.TS = At(0, 0), .Kind = "host.cpu_pct", .Value = 0},
  };
  p.Events = {{.ID = "evt_1", .TS = At(0, 1), .Type = "probe.blocked", .Layer = "local",
               .Severity = "warning", .Message = "a < b & c", .Attrs = {{"monitor_id", "mon_1"}}}};
  p.InventoryDelta = {{.Kind = "device", .Op = "upsert", .ID = "aa:bb:cc:dd:ee:ff",
                       .MAC = "aa:bb:cc:dd:ee:ff", .IP = "192.168.1.20", .Hostname = "printer",
                       .Vendor = "Acme", .LastSeen = At(0, 2)}};
  InterfaceState wlan{.Name = "wlan0", .Addrs = {"192.168.1.10/24"}, .Gateway = "192.168.1.1",
                      .DNS = {"192.168.1.1"}, .Up = true, .IsWireless = true,
                      .WiFi = WiFiInfo{.State = "connected", .SSID = "Home", .Band = "5GHz",
                                       .Channel = 36}};
  // SnapshotRoute is filled by position, gateway then interface. The eth0 entry sets only its
  // name, so it writes just name and "up":false.
  p.InterfaceSnapshots = {{.SampledAt = At(0, 3), .WiFiState = "ok",
                           .DefaultRoute = SnapshotRoute{"192.168.1.1", "wlan0"},
                           .Interfaces = std::vector<InterfaceState>{wlan, {.Name = "eth0"}}}};
  // The negative value is written as is, since this field has no kOmitEmpty.
  p.ReportedConfigVersion = -1;
  p.GameRuns = {{.ID = "run_1", .Proc = "game.exe", .StartedAt = At(0, 0), .LastSeenAt = At(0, 4)}};
  gamesense::Bucket b{.RunID = "run_1", .TS = At(0, 4)};
  b.Sample.Frames = {.Presented = 60, .Displayed = 60};
  // These six are filled by position; the expected text shows they go to avg, p50, p95, p99, max
  // and sd, in that order.
  b.Sample.FT = {16.67, 16.6, 17, 18.2, 20, 0.5};
  // Twenty-four zero counts under the log24_v1 layout; index 13, set below, shows up as the
  // fourteenth entry. The sample's frames, ft and ft_hist appear flattened beside run_id and ts.
  b.Sample.Hist = {"log24_v1", std::vector<uint32_t>(24, 0)};
  (*b.Sample.Hist.Counts)[13] = 60;
  p.GameBuckets = {b};
  // Filled by position: id, run_id, reason, start and end, matching the key order of the expected
  // gap.
  p.GameGaps = {{"gap_1", "run_1", "background", At(0, 1), At(0, 2)}};
  p.GameHostSeconds = {{.TS = At(0, 4), .HostSample = {.Quality = {"stale"}}}};
  // The second hop has no attempts and is written as just its ttl; a timed-out attempt writes only
  // "timeout":true.
  p.TraceResults = {{
      .ReportID = "tr_1", .DestKey = "ip:1.1.1.1", .DestHost = "1.1.1.1", .Mode = "tcp",
      .Port = 443, .DestinationIP = "1.1.1.1", .Reached = true, .ReachedTTL = 2,
      .SubjectKind = "target", .TriggerReason = "consecutive_failures", .TriggerStreak = 3,
      .FirstFailedAt = At(0, 0), .MaxHops = 30, .AttemptsPerHop = 3, .Status = "succeeded",
      .StartedAt = At(0, 1), .CompletedAt = At(0, 2),
      .Hops = {{1, {{.ResponderAddr = "192.168.1.1", .RTTMs = 1.5}, {.Timeout = true}}}, {2, {}}},
  }};
  // The sequence must appear digit for digit, so it cannot pass through a double on the way out.
  ExpectWire(p,
             R"({"schema_version":5,"agent_id":"agent_1","site_id":"site_default",)"
             R"("sequence":9007199254740993,"sent_at":"2024-05-01T12:00:05.123456789Z",)"
             R"("metrics":[{"ts":"2024-05-01T12:00:00Z","kind":"probe.icmp.rtt_ms","target":"1.1.1.1",)"
             R"("layer":"internet","value":12.25,"unit":"ms","labels":{"a":"1","b":"2"},)"
             R"("monitor_id":"mon_1","config_serial":3},)"
             R"({"ts":"2024-05-01T12:00:00Z","kind":"host.cpu_pct","value":0}],)"
             R"("events":[{"id":"evt_1","ts":"2024-05-01T12:00:01Z","type":"probe.blocked",)"
             R"("layer":"local","severity":"warning","message":"a \u003c b \u0026 c",)"
             R"("attrs":{"monitor_id":"mon_1"}}],)"
             R"("inventory_delta":[{"kind":"device","op":"upsert","id":"aa:bb:cc:dd:ee:ff",)"
             R"("mac":"aa:bb:cc:dd:ee:ff","ip":"192.168.1.20","hostname":"printer","vendor":"Acme",)"
             R"("last_seen":"2024-05-01T12:00:02Z"}],)"
             R"("interface_snapshots":[{"sampled_at":"2024-05-01T12:00:03Z","wifi_state":"ok",)"
             R"("default_route":{"gateway":"192.168.1.1","interface":"wlan0"},)"
             R"("interfaces":[{"name":"wlan0","addrs":["192.168.1.10/24"],"gateway":"192.168.1.1",)"
             R"("dns":["192.168.1.1"],"up":true,"is_wireless":true,)"
             R"("wifi":{"state":"connected","ssid":"Home","band":"5GHz","channel":36}},)"
             R"({"name":"eth0","up":false}]}],)"
             R"("reported_config_version":-1,)"
             R"("game_runs":[{"id":"run_1","proc":"game.exe","started_at":"2024-05-01T12:00:00Z",)"
             R"("last_seen_at":"2024-05-01T12:00:04Z"}],)"
             R"("game_buckets":[{"run_id":"run_1","ts":"2024-05-01T12:00:04Z",)"
             R"("frames":{"presented":60,"displayed":60},)"
             R"("ft":{"avg":16.67,"p50":16.6,"p95":17,"p99":18.2,"max":20,"sd":0.5},)"
             R"("ft_hist":{"layout":"log24_v1","counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,60,0,0,0,0,0,0,0,0,0,0]}}],)"
             R"("game_gaps":[{"id":"gap_1","run_id":"run_1","reason":"background",)"
             R"("started_at":"2024-05-01T12:00:01Z","ended_at":"2024-05-01T12:00:02Z"}],)"
             R"("game_host_seconds":[{"ts":"2024-05-01T12:00:04Z","quality":["stale"]}],)"
             R"("trace_results":[{"report_id":"tr_1","dest_key":"ip:1.1.1.1","dest_host":"1.1.1.1",)"
             R"("mode":"tcp","port":443,"destination_ip":"1.1.1.1","reached":true,"reached_ttl":2,)"
             R"("subject_kind":"target","trigger_reason":"consecutive_failures","trigger_streak":3,)"
             R"("first_failed_at":"2024-05-01T12:00:00Z","max_hops":30,"attempts_per_hop":3,)"
             R"("status":"succeeded","started_at":"2024-05-01T12:00:01Z",)"
             R"("completed_at":"2024-05-01T12:00:02Z",)"
             R"("hops":[{"ttl":1,"attempts":[{"responder_addr":"192.168.1.1","rtt_ms":1.5},)"
             R"({"timeout":true}]},{"ttl":2}]}]})");
}

TEST(Packet, EmptyRowListsAreLeftOut) {
  // Only scalars are set. The expected text shows every row list omitted, empty strings written as
  // "", and the unset sent_at written as the zero time.
  Packet p{.SchemaVersion = 5, .Sequence = 1, .ReportedConfigVersion = 0};
  auto got = json::Marshal(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"schema_version":5,"agent_id":"","site_id":"","sequence":1,)"
            R"("sent_at":"0001-01-01T00:00:00Z","reported_config_version":0})");
}

TEST(Packet, NonFiniteValueFailsTheWholeEncoding) {
  Packet p;
  p.Metrics = {{.Kind = "probe.icmp.rtt_ms", .Value = std::numeric_limits<double>::quiet_NaN()}};
  // Marshal returns a failed result rather than text containing a NaN, so one bad metric loses the
  // whole packet.
  EXPECT_FALSE(json::Marshal(p));
}

TEST(Snapshots, AbsentListsAndZeroReadings) {
  // Always-written lists are null when absent and [] when empty; optional readings of 0 stay.
  InterfaceSnapshot none{.WiFiState = "unsupported"};
  ExpectWire(none,
             R"({"sampled_at":"0001-01-01T00:00:00Z","wifi_state":"unsupported","interfaces":null})");
  InterfaceSnapshot empty{.WiFiState = "ok", .Interfaces = std::vector<InterfaceState>{}};
  ExpectWire(empty, R"({"sampled_at":"0001-01-01T00:00:00Z","wifi_state":"ok","interfaces":[]})");

  // A scope with an empty reason drops that key, and a ProcessTotal set to 0 is still written.
  HostSnapshot hs{.TS = At(1, 0), .RequestID = "req_1",
                  .Scopes = std::vector<SnapshotScopeResult>{
                      {"host.processes", "collected", ""},
                      {"host.connections", "denied", "not_granted"}},
                  .ProcessTotal = 0};
  // Fields set explicitly, even to 0 or "", are written, while unset ones are left out: the first
  // process has no user key, but the second has "user":"". The second also holds the largest pid
  // that fits 32 bits and the largest uint64, both written exactly.
  hs.Processes = {{.PID = 4, .Name = "System", .CPUPct = 0, .RSSBytes = 0},
                  {.PID = 2147483647, .Name = "x", .User = "", .DiskWriteBytes = 18446744073709551615u}};
  // The udp entry sets only Proto, so that is its only key.
  hs.Connections = {{.Proto = "tcp", .State = "LISTEN", .LocalAddr = "0.0.0.0:445", .PID = 4},
                    {.Proto = "udp"}};
  ExpectWire(hs,
             R"({"ts":"2024-05-01T12:01:00Z","request_id":"req_1",)"
             R"("scopes":[{"scope":"host.processes","status":"collected"},)"
             R"({"scope":"host.connections","status":"denied","reason":"not_granted"}],)"
             R"("process_total":0,)"
             R"("processes":[{"pid":4,"name":"System","cpu_pct":0,"rss_bytes":0},)"
             R"({"pid":2147483647,"name":"x","user":"","disk_write_bytes":18446744073709551615}],)"
             R"("connections":[{"proto":"tcp","state":"LISTEN","local_addr":"0.0.0.0:445","pid":4},)"
             R"({"proto":"udp"}]})");
  // With nothing set, scopes is written null, while processes and connections vanish.
  ExpectWire(HostSnapshot{.RequestID = "req_2"},
             R"({"ts":"0001-01-01T00:00:00Z","request_id":"req_2","scopes":null})");

  // The second group's unset time is still written, as the zero time.
  IncidentSnapshot is{.RequestID = "req_3", .IncidentID = "inc_1", .CollectedAt = At(2, 0),
                      .Groups = std::vector<SnapshotGroupResult>{
                          {"network", "collected", "", At(1, 59)},
                          {"resources", "unsupported", "platform", {}}}};
  // The route sets only a gateway, so interface is left out.
  is.Network = SnapshotNetwork{.Interfaces = {{.Name = "eth0", .Addrs = {"10.0.0.2/24"}, .Up = true}},
                               .DefaultRoute = SnapshotRoute{.Gateway = "10.0.0.1"},
                               .DNSServers = {"10.0.0.1"}};
  // An engaged but empty Agent is written as {}, and a CPUPercent of 0 is kept.
  is.Agent = SnapshotAgentInfo{};
  is.Resources = SnapshotResources{.CPUPercent = 0};
  // The second target carries only its monitor id and error class, so only those keys are written.
  is.Targets = {{.MonitorID = "mon_1", .Kind = "http", .Target = "https://example.com",
                 .ResolvedIPs = {"93.184.216.34"}, .Endpoints = {"93.184.216.34:443"}},
                {.MonitorID = "mon_2", .ErrorClass = "resolve_failed"}};
  ExpectWire(is,
             R"({"request_id":"req_3","incident_id":"inc_1","collected_at":"2024-05-01T12:02:00Z",)"
             R"("groups":[{"group":"network","status":"collected","collected_at":"2024-05-01T12:01:59Z"},)"
             R"({"group":"resources","status":"unsupported","reason":"platform",)"
             R"("collected_at":"0001-01-01T00:00:00Z"}],)"
             R"("network":{"interfaces":[{"name":"eth0","addrs":["10.0.0.2/24"],"up":true}],)"
             R"("default_route":{"gateway":"10.0.0.1"},"dns_servers":["10.0.0.1"]},)"
             R"("agent":{},"resources":{"cpu_percent":0},)"
             R"("targets":[{"monitor_id":"mon_1","kind":"http","target":"https://example.com",)"
             R"("resolved_ips":["93.184.216.34"],"endpoints":["93.184.216.34:443"]},)"
             R"({"monitor_id":"mon_2","error_class":"resolve_failed"}]})");
}

TEST(Snapshots, ProcessPidMustFit32Bits) {
  ProcessInfo p;
  // 2147483648 is one past the largest 32-bit signed value, so decoding fails and the error
  // unwraps to a json::TypeError.
  base::Error err = json::Unmarshal(R"({"pid":2147483648,"name":"x"})", p);
  EXPECT_TRUE(err);
  EXPECT_NE(base::errors::As<json::TypeError>(err), nullptr);
}

}  // namespace
}  // namespace quorvin::protocol::telemetry
