#include "protocol/wire/pb/convert.h"

#include <memory>

namespace quorvin::protocol::wire::pb {

namespace {

namespace gs = gamesense;
namespace tel = telemetry;
namespace cfg = config;
using google::protobuf::Map;
using google::protobuf::RepeatedPtrField;
using google::protobuf::Timestamp;

// int32 fields carry the low 32 bits of the record's 64-bit value; nothing is clamped.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The zero time stands for "no time" and is left out; the epoch is a real time and is sent.
template <class M, class Mut>
void PutTime(const Time& t, M* m, Mut mutable_field) {
  if (t.IsZero()) return;
  Timestamp* ts = (m->*mutable_field)();
  ts->set_seconds(t.UnixSec());
  ts->set_nanos(t.Nanosecond());
}

// A present Timestamp is taken as it stands, in UTC. Nanos outside 0..999999999 carry into the
// seconds with wrap-around, so a hostile value cannot overflow.
Time TakeTime(bool has, const Timestamp& ts) {
  if (!has) return Time();
  int64_t sec = ts.seconds();
  int64_t nsec = ts.nanos();
  if (nsec < 0 || nsec >= 1'000'000'000) {
    int64_t carry = nsec / 1'000'000'000;
    nsec -= carry * 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      carry--;
    }
    sec = static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(carry));
  }
  return Time::Unix(sec, nsec);
}

void PutStrings(const std::vector<std::string>& v, RepeatedPtrField<std::string>* out) {
  out->Reserve(static_cast<int>(v.size()));
  for (const std::string& s : v) out->Add()->assign(s);
}

void PutStrings(const std::optional<std::vector<std::string>>& v,
                RepeatedPtrField<std::string>* out) {
  if (v) PutStrings(*v, out);
}

std::vector<std::string> TakeStrings(const RepeatedPtrField<std::string>& in) {
  return std::vector<std::string>(in.begin(), in.end());
}

// No elements read back as an absent list.
std::optional<std::vector<std::string>> TakeOptStrings(const RepeatedPtrField<std::string>& in) {
  if (in.empty()) return std::nullopt;
  return TakeStrings(in);
}

void PutMap(const std::map<std::string, std::string>& v, Map<std::string, std::string>* out) {
  for (const auto& [k, val] : v) (*out)[k] = val;
}

std::map<std::string, std::string> TakeMap(const Map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : in) out.emplace(k, val);
  return out;
}

// Optional 64-bit integers in optional int32 fields: low 32 bits out, sign-extended back.
std::optional<int64_t> TakeOptInt(bool has, int32_t v) {
  if (!has) return std::nullopt;
  return int64_t{v};
}

template <class T>
std::optional<T> TakeOpt(bool has, T v) {
  if (!has) return std::nullopt;
  return v;
}

}  // namespace

// Conversions of the records that travel only inside others; declared ahead so that the list
// helpers below find them.
static void ToProto(const MonitorStatusEntry& r, v1::MonitorStatusEntry* m);
static MonitorStatusEntry FromProto(const v1::MonitorStatusEntry& m);
static void ToProto(const tel::SnapshotRoute& r, v1::SnapshotRoute* m);
static tel::SnapshotRoute FromProto(const v1::SnapshotRoute& m);
static void ToProto(const tel::WiFiInfo& r, v1::WiFiInfo* m);
static tel::WiFiInfo FromProto(const v1::WiFiInfo& m);
static void ToProto(const tel::InterfaceState& r, v1::InterfaceState* m);
static tel::InterfaceState FromProto(const v1::InterfaceState& m);
static void ToProto(const tel::SnapshotScopeResult& r, v1::SnapshotScopeResult* m);
static tel::SnapshotScopeResult FromProto(const v1::SnapshotScopeResult& m);
static void ToProto(const tel::ProcessInfo& r, v1::ProcessInfo* m);
static tel::ProcessInfo FromProto(const v1::ProcessInfo& m);
static void ToProto(const tel::ConnectionInfo& r, v1::ConnectionInfo* m);
static tel::ConnectionInfo FromProto(const v1::ConnectionInfo& m);
static void ToProto(const tel::SnapshotGroupResult& r, v1::SnapshotGroupResult* m);
static tel::SnapshotGroupResult FromProto(const v1::SnapshotGroupResult& m);
static void ToProto(const tel::SnapshotInterface& r, v1::SnapshotInterface* m);
static tel::SnapshotInterface FromProto(const v1::SnapshotInterface& m);
static void ToProto(const tel::SnapshotNetwork& r, v1::SnapshotNetwork* m);
static tel::SnapshotNetwork FromProto(const v1::SnapshotNetwork& m);
static void ToProto(const tel::SnapshotAgentInfo& r, v1::SnapshotAgentInfo* m);
static tel::SnapshotAgentInfo FromProto(const v1::SnapshotAgentInfo& m);
static void ToProto(const tel::SnapshotResources& r, v1::SnapshotResources* m);
static tel::SnapshotResources FromProto(const v1::SnapshotResources& m);
static void ToProto(const tel::SnapshotTargetResult& r, v1::SnapshotTargetResult* m);
static tel::SnapshotTargetResult FromProto(const v1::SnapshotTargetResult& m);
static void ToProto(const tel::TraceAttempt& r, v1::TraceAttempt* m);
static tel::TraceAttempt FromProto(const v1::TraceAttempt& m);
static void ToProto(const tel::TraceHop& r, v1::TraceHop* m);
static tel::TraceHop FromProto(const v1::TraceHop& m);
static void ToProto(const gs::Frames& r, v1::GameFrames* m);
static gs::Frames FromProto(const v1::GameFrames& m);
static void ToProto(const gs::FrameTimes& r, v1::GameFrameTimes* m);
static gs::FrameTimes FromProto(const v1::GameFrameTimes& m);
static void ToProto(const gs::Histogram& r, v1::GameHistogram* m);
static gs::Histogram FromProto(const v1::GameHistogram& m);
static void ToProto(const gs::DispFT& r, v1::GameDispFT* m);
static gs::DispFT FromProto(const v1::GameDispFT& m);
static void ToProto(const gs::Present& r, v1::GamePresent* m);
static gs::Present FromProto(const v1::GamePresent& m);
static void ToProto(const gs::Stutter& r, v1::GameStutter* m);
static gs::Stutter FromProto(const v1::GameStutter& m);
static void ToProto(const gs::ProcRes& r, v1::GameProcRes* m);
static gs::ProcRes FromProto(const v1::GameProcRes& m);
static void ToProto(const gs::CPUSplit& r, v1::GameCPUSplit* m);
static gs::CPUSplit FromProto(const v1::GameCPUSplit& m);
static void ToProto(const gs::GPUSplit& r, v1::GameGPUSplit* m);
static gs::GPUSplit FromProto(const v1::GameGPUSplit& m);
static void ToProto(const gs::Latency& r, v1::GameLatency* m);
static gs::Latency FromProto(const v1::GameLatency& m);
static void ToProto(const gs::ProcVRAM& r, v1::GameProcVRAM* m);
static gs::ProcVRAM FromProto(const v1::GameProcVRAM& m);
static void ToProto(const gs::HostCPU& r, v1::GameHostCPU* m);
static gs::HostCPU FromProto(const v1::GameHostCPU& m);
static void ToProto(const gs::HostCPUClock& r, v1::GameHostCPUClock* m);
static gs::HostCPUClock FromProto(const v1::GameHostCPUClock& m);
static void ToProto(const gs::HostMem& r, v1::GameHostMem* m);
static gs::HostMem FromProto(const v1::GameHostMem& m);
static void ToProto(const gs::GPUTel& r, v1::GameGPUTel* m);
static gs::GPUTel FromProto(const v1::GameGPUTel& m);
static void ToProto(const cfg::ProbeParams& r, v1::ProbeParams* m);
static cfg::ProbeParams FromProto(const v1::ProbeParams& m);
static void ToProto(const cfg::ProbeTarget& r, v1::ProbeTarget* m);
static cfg::ProbeTarget FromProto(const v1::ProbeTarget& m);
static void ToProto(const cfg::ProxySpec& r, v1::ProxySpec* m);
static cfg::ProxySpec FromProto(const v1::ProxySpec& m);
static void ToProto(const cfg::GameProfile& r, v1::GameProfile* m);
static cfg::GameProfile FromProto(const v1::GameProfile& m);
static void ToProto(const cfg::GameConfig& r, v1::GameConfig* m);
static cfg::GameConfig FromProto(const v1::GameConfig& m);
static void ToProto(const cfg::DiagPolicy& r, v1::DiagPolicy* m);
static cfg::DiagPolicy FromProto(const v1::DiagPolicy& m);
static void ToProto(const cfg::SnapshotTargetRef& r, v1::SnapshotTargetRef* m);
static cfg::SnapshotTargetRef FromProto(const v1::SnapshotTargetRef& m);

namespace {

template <class R, class M>
void PutList(const std::vector<R>& v, RepeatedPtrField<M>* out) {
  out->Reserve(static_cast<int>(v.size()));
  for (const R& r : v) ToProto(r, out->Add());
}

template <class R, class M>
std::vector<R> TakeList(const RepeatedPtrField<M>& in) {
  std::vector<R> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const M& m : in) out.push_back(FromProto(m));
  return out;
}

template <class R, class M>
std::optional<std::vector<R>> TakeOptList(const RepeatedPtrField<M>& in) {
  if (in.empty()) return std::nullopt;
  return TakeList<R>(in);
}

// Builds the shared payload of a decoded frame.
template <class R, class M>
std::shared_ptr<const R> Payload(const M& m) {
  return std::make_shared<const R>(FromProto(m));
}

}  // namespace

// ---- session records ----

static void ToProto(const MonitorStatusEntry& r, v1::MonitorStatusEntry* m) {
  m->set_monitor_id(r.MonitorID);
  m->set_status(r.Status);
  PutStrings(r.MissingPermissions, m->mutable_missing_permissions());
  m->set_matched_selector(r.MatchedSelector);
  m->set_reason(r.Reason);
  m->set_effective_interval_seconds(Low32(r.EffectiveIntervalSeconds));
  m->set_cycle_deadline_ms(Low32(r.CycleDeadlineMs));
  m->set_target_config_serial(Low32(r.TargetConfigSerial));
}

static MonitorStatusEntry FromProto(const v1::MonitorStatusEntry& m) {
  MonitorStatusEntry r;
  r.MonitorID = m.monitor_id();
  r.Status = m.status();
  r.MissingPermissions = TakeStrings(m.missing_permissions());
  r.MatchedSelector = m.matched_selector();
  r.Reason = m.reason();
  r.EffectiveIntervalSeconds = m.effective_interval_seconds();
  r.CycleDeadlineMs = m.cycle_deadline_ms();
  r.TargetConfigSerial = m.target_config_serial();
  return r;
}

// ---- interface snapshot parts ----

static void ToProto(const tel::SnapshotRoute& r, v1::SnapshotRoute* m) {
  m->set_gateway(r.Gateway);
  m->set_interface(r.Interface);
}

static tel::SnapshotRoute FromProto(const v1::SnapshotRoute& m) {
  return tel::SnapshotRoute{.Gateway = m.gateway(), .Interface = m.interface()};
}

static void ToProto(const tel::WiFiInfo& r, v1::WiFiInfo* m) {
  m->set_state(r.State);
  m->set_reason(r.Reason);
  m->set_ssid(r.SSID);
  m->set_band(r.Band);
  m->set_channel(Low32(r.Channel));
}

static tel::WiFiInfo FromProto(const v1::WiFiInfo& m) {
  return tel::WiFiInfo{.State = m.state(),
                      .Reason = m.reason(),
                      .SSID = m.ssid(),
                      .Band = m.band(),
                      .Channel = m.channel()};
}

static void ToProto(const tel::InterfaceState& r, v1::InterfaceState* m) {
  m->set_name(r.Name);
  PutStrings(r.Addrs, m->mutable_addrs());
  m->set_gateway(r.Gateway);
  PutStrings(r.DNS, m->mutable_dns());
  m->set_up(r.Up);
  m->set_is_wireless(r.IsWireless);
  if (r.WiFi) ToProto(*r.WiFi, m->mutable_wifi());
}

static tel::InterfaceState FromProto(const v1::InterfaceState& m) {
  tel::InterfaceState r;
  r.Name = m.name();
  r.Addrs = TakeStrings(m.addrs());
  r.Gateway = m.gateway();
  r.DNS = TakeStrings(m.dns());
  r.Up = m.up();
  r.IsWireless = m.is_wireless();
  if (m.has_wifi()) r.WiFi = FromProto(m.wifi());
  return r;
}

// ---- host snapshot parts ----

static void ToProto(const tel::SnapshotScopeResult& r, v1::SnapshotScopeResult* m) {
  m->set_scope(r.Scope);
  m->set_status(r.Status);
  m->set_reason(r.Reason);
}

static tel::SnapshotScopeResult FromProto(const v1::SnapshotScopeResult& m) {
  return tel::SnapshotScopeResult{.Scope = m.scope(), .Status = m.status(), .Reason = m.reason()};
}

static void ToProto(const tel::ProcessInfo& r, v1::ProcessInfo* m) {
  m->set_pid(r.PID);
  m->set_name(r.Name);
  if (r.User) m->set_user(*r.User);
  m->set_status(r.Status);
  if (r.CPUPct) m->set_cpu_pct(*r.CPUPct);
  if (r.RSSBytes) m->set_rss_bytes(*r.RSSBytes);
  if (r.VirtBytes) m->set_virt_bytes(*r.VirtBytes);
  if (r.DiskReadBytes) m->set_disk_read_bytes(*r.DiskReadBytes);
  if (r.DiskWriteBytes) m->set_disk_write_bytes(*r.DiskWriteBytes);
  if (r.RunTimeSeconds) m->set_run_time_seconds(*r.RunTimeSeconds);
}

static tel::ProcessInfo FromProto(const v1::ProcessInfo& m) {
  tel::ProcessInfo r;
  r.PID = m.pid();
  r.Name = m.name();
  r.Status = m.status();
  if (m.has_user()) r.User = m.user();
  r.CPUPct = TakeOpt(m.has_cpu_pct(), m.cpu_pct());
  r.RSSBytes = TakeOpt(m.has_rss_bytes(), m.rss_bytes());
  r.VirtBytes = TakeOpt(m.has_virt_bytes(), m.virt_bytes());
  r.RunTimeSeconds = TakeOpt(m.has_run_time_seconds(), m.run_time_seconds());
  r.DiskReadBytes = TakeOpt(m.has_disk_read_bytes(), m.disk_read_bytes());
  r.DiskWriteBytes = TakeOpt(m.has_disk_write_bytes(), m.disk_write_bytes());
  return r;
}

static void ToProto(const tel::ConnectionInfo& r, v1::ConnectionInfo* m) {
  m->set_proto(r.Proto);
  if (r.LocalAddr) m->set_local_addr(*r.LocalAddr);
  if (r.RemoteAddr) m->set_remote_addr(*r.RemoteAddr);
  m->set_state(r.State);
  if (r.PID) m->set_pid(*r.PID);
  if (r.ProcessName) m->set_process_name(*r.ProcessName);
}

static tel::ConnectionInfo FromProto(const v1::ConnectionInfo& m) {
  tel::ConnectionInfo r;
  r.Proto = m.proto();
  r.State = m.state();
  if (m.has_local_addr()) r.LocalAddr = m.local_addr();
  if (m.has_remote_addr()) r.RemoteAddr = m.remote_addr();
  r.PID = TakeOpt(m.has_pid(), m.pid());
  if (m.has_process_name()) r.ProcessName = m.process_name();
  return r;
}

// ---- incident snapshot parts ----

static void ToProto(const tel::SnapshotGroupResult& r, v1::SnapshotGroupResult* m) {
  m->set_group(r.Group);
  m->set_status(r.Status);
  m->set_reason(r.Reason);
  PutTime(r.CollectedAt, m, &v1::SnapshotGroupResult::mutable_collected_at);
}

static tel::SnapshotGroupResult FromProto(const v1::SnapshotGroupResult& m) {
  return tel::SnapshotGroupResult{.Group = m.group(),
                                 .Status = m.status(),
                                 .Reason = m.reason(),
                                 .CollectedAt = TakeTime(m.has_collected_at(), m.collected_at())};
}

static void ToProto(const tel::SnapshotInterface& r, v1::SnapshotInterface* m) {
  m->set_name(r.Name);
  PutStrings(r.Addrs, m->mutable_addrs());
  m->set_up(r.Up);
  m->set_is_wireless(r.IsWireless);
}

static tel::SnapshotInterface FromProto(const v1::SnapshotInterface& m) {
  return tel::SnapshotInterface{.Name = m.name(),
                               .Addrs = TakeStrings(m.addrs()),
                               .Up = m.up(),
                               .IsWireless = m.is_wireless()};
}

static void ToProto(const tel::SnapshotNetwork& r, v1::SnapshotNetwork* m) {
  PutList(r.Interfaces, m->mutable_interfaces());
  if (r.DefaultRoute) ToProto(*r.DefaultRoute, m->mutable_default_route());
  PutStrings(r.DNSServers, m->mutable_dns_servers());
}

static tel::SnapshotNetwork FromProto(const v1::SnapshotNetwork& m) {
  tel::SnapshotNetwork r;
  r.Interfaces = TakeList<tel::SnapshotInterface>(m.interfaces());
  if (m.has_default_route()) r.DefaultRoute = FromProto(m.default_route());
  r.DNSServers = TakeStrings(m.dns_servers());
  return r;
}

static void ToProto(const tel::SnapshotAgentInfo& r, v1::SnapshotAgentInfo* m) {
  m->set_agent_id(r.AgentID);
  m->set_hostname(r.Hostname);
  m->set_platform(r.Platform);
  m->set_agent_version(r.AgentVersion);
}

static tel::SnapshotAgentInfo FromProto(const v1::SnapshotAgentInfo& m) {
  return tel::SnapshotAgentInfo{.AgentID = m.agent_id(),
                               .Hostname = m.hostname(),
                               .Platform = m.platform(),
                               .AgentVersion = m.agent_version()};
}

static void ToProto(const tel::SnapshotResources& r, v1::SnapshotResources* m) {
  if (r.CPUPercent) m->set_cpu_percent(*r.CPUPercent);
  if (r.MemoryTotalBytes) m->set_memory_total_bytes(*r.MemoryTotalBytes);
  if (r.MemoryUsedBytes) m->set_memory_used_bytes(*r.MemoryUsedBytes);
}

static tel::SnapshotResources FromProto(const v1::SnapshotResources& m) {
  return tel::SnapshotResources{
      .CPUPercent = TakeOpt(m.has_cpu_percent(), m.cpu_percent()),
      .MemoryTotalBytes = TakeOpt(m.has_memory_total_bytes(), m.memory_total_bytes()),
      .MemoryUsedBytes = TakeOpt(m.has_memory_used_bytes(), m.memory_used_bytes())};
}

static void ToProto(const tel::SnapshotTargetResult& r, v1::SnapshotTargetResult* m) {
  m->set_monitor_id(r.MonitorID);
  m->set_kind(r.Kind);
  m->set_target(r.Target);
  PutStrings(r.ResolvedIPs, m->mutable_resolved_ips());
  PutStrings(r.Endpoints, m->mutable_endpoints());
  m->set_error_class(r.ErrorClass);
}

static tel::SnapshotTargetResult FromProto(const v1::SnapshotTargetResult& m) {
  return tel::SnapshotTargetResult{.MonitorID = m.monitor_id(),
                                  .Kind = m.kind(),
                                  .Target = m.target(),
                                  .ResolvedIPs = TakeStrings(m.resolved_ips()),
                                  .Endpoints = TakeStrings(m.endpoints()),
                                  .ErrorClass = m.error_class()};
}

// ---- trace parts ----

static void ToProto(const tel::TraceAttempt& r, v1::TraceAttempt* m) {
  m->set_responder_addr(r.ResponderAddr);
  m->set_hostname(r.Hostname);
  m->set_rtt_ms(r.RTTMs);
  m->set_timeout(r.Timeout);
}

static tel::TraceAttempt FromProto(const v1::TraceAttempt& m) {
  return tel::TraceAttempt{.ResponderAddr = m.responder_addr(),
                          .Hostname = m.hostname(),
                          .RTTMs = m.rtt_ms(),
                          .Timeout = m.timeout()};
}

static void ToProto(const tel::TraceHop& r, v1::TraceHop* m) {
  m->set_ttl(Low32(r.TTL));
  PutList(r.Attempts, m->mutable_attempts());
}

static tel::TraceHop FromProto(const v1::TraceHop& m) {
  return tel::TraceHop{.TTL = m.ttl(), .Attempts = TakeList<tel::TraceAttempt>(m.attempts())};
}

// ---- game parts ----

static void ToProto(const gs::Frames& r, v1::GameFrames* m) {
  m->set_presented(Low32(r.Presented));
  if (r.Displayed) m->set_displayed(Low32(*r.Displayed));
  if (r.Dropped) m->set_dropped(Low32(*r.Dropped));
  if (r.App) m->set_app(Low32(*r.App));
  if (r.Generated) m->set_generated(Low32(*r.Generated));
}

static gs::Frames FromProto(const v1::GameFrames& m) {
  return gs::Frames{.Presented = m.presented(),
                    .Displayed = TakeOptInt(m.has_displayed(), m.displayed()),
                    .Dropped = TakeOptInt(m.has_dropped(), m.dropped()),
                    .App = TakeOptInt(m.has_app(), m.app()),
                    .Generated = TakeOptInt(m.has_generated(), m.generated())};
}

static void ToProto(const gs::FrameTimes& r, v1::GameFrameTimes* m) {
  m->set_avg(r.Avg);
  m->set_p50(r.P50);
  m->set_p95(r.P95);
  m->set_p99(r.P99);
  m->set_max(r.Max);
  m->set_sd(r.SD);
}

static gs::FrameTimes FromProto(const v1::GameFrameTimes& m) {
  return gs::FrameTimes{.Avg = m.avg(),
                        .P50 = m.p50(),
                        .P95 = m.p95(),
                        .P99 = m.p99(),
                        .Max = m.max(),
                        .SD = m.sd()};
}

static void ToProto(const gs::Histogram& r, v1::GameHistogram* m) {
  m->set_layout(r.Layout);
  if (r.Counts) m->mutable_counts()->Add(r.Counts->begin(), r.Counts->end());
}

static gs::Histogram FromProto(const v1::GameHistogram& m) {
  gs::Histogram r;
  r.Layout = m.layout();
  if (!m.counts().empty()) r.Counts.emplace(m.counts().begin(), m.counts().end());
  return r;
}

static void ToProto(const gs::DispFT& r, v1::GameDispFT* m) {
  m->set_avg(r.Avg);
  m->set_p95(r.P95);
}

static gs::DispFT FromProto(const v1::GameDispFT& m) {
  return gs::DispFT{.Avg = m.avg(), .P95 = m.p95()};
}

static void ToProto(const gs::Present& r, v1::GamePresent* m) {
  m->set_mode(r.Mode);
  if (r.Sync) m->set_sync(Low32(*r.Sync));
  if (r.Tearing) m->set_tearing(*r.Tearing);
  m->set_api(r.API);
  m->set_changed(r.Changed);
}

static gs::Present FromProto(const v1::GamePresent& m) {
  return gs::Present{.Mode = m.mode(),
                     .Sync = TakeOptInt(m.has_sync(), m.sync()),
                     .Tearing = TakeOpt(m.has_tearing(), m.tearing()),
                     .API = m.api(),
                     .Changed = m.changed()};
}

static void ToProto(const gs::Stutter& r, v1::GameStutter* m) {
  m->set_count(Low32(r.Count));
  m->set_excess_ms(r.ExcessMs);
}

static gs::Stutter FromProto(const v1::GameStutter& m) {
  return gs::Stutter{.Count = m.count(), .ExcessMs = m.excess_ms()};
}

static void ToProto(const gs::ProcRes& r, v1::GameProcRes* m) {
  if (r.CPUPct) m->set_cpu_pct(*r.CPUPct);
  if (r.WSBytes) m->set_ws_bytes(*r.WSBytes);
  if (r.PrivBytes) m->set_priv_bytes(*r.PrivBytes);
}

static gs::ProcRes FromProto(const v1::GameProcRes& m) {
  return gs::ProcRes{.CPUPct = TakeOpt(m.has_cpu_pct(), m.cpu_pct()),
                     .WSBytes = TakeOpt(m.has_ws_bytes(), m.ws_bytes()),
                     .PrivBytes = TakeOpt(m.has_priv_bytes(), m.priv_bytes())};
}

static void ToProto(const gs::CPUSplit& r, v1::GameCPUSplit* m) {
  m->set_busy_avg(r.BusyAvg);
  m->set_busy_p95(r.BusyP95);
  m->set_wait_avg(r.WaitAvg);
  m->set_wait_p95(r.WaitP95);
}

static gs::CPUSplit FromProto(const v1::GameCPUSplit& m) {
  return gs::CPUSplit{.BusyAvg = m.busy_avg(),
                      .BusyP95 = m.busy_p95(),
                      .WaitAvg = m.wait_avg(),
                      .WaitP95 = m.wait_p95()};
}

static void ToProto(const gs::GPUSplit& r, v1::GameGPUSplit* m) {
  m->set_latency_avg(r.LatencyAvg);
  m->set_time_avg(r.TimeAvg);
  m->set_time_p95(r.TimeP95);
  m->set_busy_avg(r.BusyAvg);
  m->set_busy_p95(r.BusyP95);
  m->set_wait_avg(r.WaitAvg);
  m->set_in_present_avg(r.InPresentAvg);
  m->set_render_latency_avg(r.RenderLatencyAvg);
}

static gs::GPUSplit FromProto(const v1::GameGPUSplit& m) {
  return gs::GPUSplit{.LatencyAvg = m.latency_avg(),
                      .TimeAvg = m.time_avg(),
                      .TimeP95 = m.time_p95(),
                      .BusyAvg = m.busy_avg(),
                      .BusyP95 = m.busy_p95(),
                      .WaitAvg = m.wait_avg(),
                      .InPresentAvg = m.in_present_avg(),
                      .RenderLatencyAvg = m.render_latency_avg()};
}

static void ToProto(const gs::Latency& r, v1::GameLatency* m) {
  m->set_display_avg(r.DisplayAvg);
  m->set_anim_err_avg(r.AnimErrAvg);
  m->set_anim_err_p95(r.AnimErrP95);
}

static gs::Latency FromProto(const v1::GameLatency& m) {
  return gs::Latency{.DisplayAvg = m.display_avg(),
                     .AnimErrAvg = m.anim_err_avg(),
                     .AnimErrP95 = m.anim_err_p95()};
}

static void ToProto(const gs::ProcVRAM& r, v1::GameProcVRAM* m) {
  m->set_used(r.Used);
  if (r.Budget) m->set_budget(*r.Budget);
}

static gs::ProcVRAM FromProto(const v1::GameProcVRAM& m) {
  return gs::ProcVRAM{.Used = m.used(), .Budget = TakeOpt(m.has_budget(), m.budget())};
}

static void ToProto(const gs::HostCPU& r, v1::GameHostCPU* m) {
  m->set_total_pct(r.TotalPct);
  m->set_busiest_pct(r.BusiestPct);
}

static gs::HostCPU FromProto(const v1::GameHostCPU& m) {
  return gs::HostCPU{.TotalPct = m.total_pct(), .BusiestPct = m.busiest_pct()};
}

static void ToProto(const gs::HostCPUClock& r, v1::GameHostCPUClock* m) {
  m->set_current_mhz(r.CurrentMHz);
  m->set_max_mhz(r.MaxMHz);
}

static gs::HostCPUClock FromProto(const v1::GameHostCPUClock& m) {
  return gs::HostCPUClock{.CurrentMHz = m.current_mhz(), .MaxMHz = m.max_mhz()};
}

static void ToProto(const gs::HostMem& r, v1::GameHostMem* m) {
  m->set_used(r.Used);
  m->set_total(r.Total);
}

static gs::HostMem FromProto(const v1::GameHostMem& m) {
  return gs::HostMem{.Used = m.used(), .Total = m.total()};
}

static void ToProto(const gs::GPUTel& r, v1::GameGPUTel* m) {
  if (r.UtilPct) m->set_util_pct(*r.UtilPct);
  if (r.MemUsed) m->set_mem_used(*r.MemUsed);
  if (r.MemSize) m->set_mem_size(*r.MemSize);
  if (r.CoreMHz) m->set_core_mhz(*r.CoreMHz);
  if (r.MemMHz) m->set_mem_mhz(*r.MemMHz);
}

static gs::GPUTel FromProto(const v1::GameGPUTel& m) {
  return gs::GPUTel{.UtilPct = TakeOpt(m.has_util_pct(), m.util_pct()),
                    .MemUsed = TakeOpt(m.has_mem_used(), m.mem_used()),
                    .MemSize = TakeOpt(m.has_mem_size(), m.mem_size()),
                    .CoreMHz = TakeOpt(m.has_core_mhz(), m.core_mhz()),
                    .MemMHz = TakeOpt(m.has_mem_mhz(), m.mem_mhz())};
}

// ---- configuration parts ----

static void ToProto(const cfg::ProbeParams& r, v1::ProbeParams* m) {
  m->set_interval_seconds(Low32(r.IntervalSeconds));
  m->set_timeout_ms(Low32(r.TimeoutMs));
  m->set_packet_size(Low32(r.PacketSize));
  m->set_record_type(r.RecordType);
  m->set_method(r.Method);
  m->set_keyword(r.Keyword);
  m->set_keyword_invert(r.KeywordInvert);
  m->set_accepted_statuses(r.AcceptedStatuses);
  PutMap(r.Headers, m->mutable_headers());
  m->set_body(r.Body);
  m->set_max_redirects(Low32(r.MaxRedirects));
  m->set_ignore_tls(r.IgnoreTLS);
  m->set_max_response_bytes(Low32(r.MaxResponseBytes));
  m->set_port(Low32(r.Port));
  m->set_tls(r.TLS);
  m->set_packet_count(Low32(r.PacketCount));
  m->set_global_timeout_ms(Low32(r.GlobalTimeoutMs));
  m->set_resolver_server(r.ResolverServer);
  m->set_resolver_port(Low32(r.ResolverPort));
  m->set_resolver_protocol(r.ResolverProtocol);
  m->set_nat_transport(r.NATTransport);
  m->set_stun_server2(r.STUNServer2);
  m->set_interface(r.Interface);
}

static cfg::ProbeParams FromProto(const v1::ProbeParams& m) {
  cfg::ProbeParams r;
  r.IntervalSeconds = m.interval_seconds();
  r.TimeoutMs = m.timeout_ms();
  r.PacketSize = m.packet_size();
  r.PacketCount = m.packet_count();
  r.GlobalTimeoutMs = m.global_timeout_ms();
  r.RecordType = m.record_type();
  r.ResolverServer = m.resolver_server();
  r.ResolverPort = m.resolver_port();
  r.ResolverProtocol = m.resolver_protocol();
  r.Method = m.method();
  r.AcceptedStatuses = m.accepted_statuses();
  r.Keyword = m.keyword();
  r.KeywordInvert = m.keyword_invert();
  r.Headers = TakeMap(m.headers());
  r.Body = m.body();
  r.MaxRedirects = m.max_redirects();
  r.IgnoreTLS = m.ignore_tls();
  r.MaxResponseBytes = m.max_response_bytes();
  r.Port = m.port();
  r.TLS = m.tls();
  r.NATTransport = m.nat_transport();
  r.STUNServer2 = m.stun_server2();
  r.Interface = m.interface();
  return r;
}

static void ToProto(const cfg::ProbeTarget& r, v1::ProbeTarget* m) {
  m->set_kind(r.Kind);
  m->set_target(r.Target);
  ToProto(r.Params, m->mutable_params());  // held by value: always sent
  m->set_name(r.Name);
  m->set_monitor_id(r.MonitorID);
  m->set_config_serial(Low32(r.ConfigSerial));
  m->set_proxy_id(r.ProxyID);
}

static cfg::ProbeTarget FromProto(const v1::ProbeTarget& m) {
  return cfg::ProbeTarget{.MonitorID = m.monitor_id(),
                          .Kind = m.kind(),
                          .Name = m.name(),
                          .Target = m.target(),
                          .Params = FromProto(m.params()),
                          .ProxyID = m.proxy_id(),
                          .ConfigSerial = m.config_serial()};
}

static void ToProto(const cfg::ProxySpec& r, v1::ProxySpec* m) {
  m->set_id(r.ID);
  m->set_name(r.Name);
  m->set_type(r.Type);
  m->set_config_serial(Low32(r.ConfigSerial));
  m->set_host(r.Host);
  m->set_port(Low32(r.Port));
  m->set_username(r.Username);
  m->set_password(r.Password);
  m->set_dns_mode(r.DNSMode);
  m->set_connect_timeout_ms(Low32(r.ConnectTimeoutMs));
  m->set_wg_private_key(r.WGPrivateKey);
  m->set_wg_peer_public_key(r.WGPeerPublicKey);
  m->set_wg_preshared_key(r.WGPresharedKey);
  m->set_wg_endpoint(r.WGEndpoint);
  m->set_wg_allowed_ips(r.WGAllowedIPs);
  m->set_wg_local_addrs(r.WGLocalAddrs);
  m->set_wg_dns(r.WGDNS);
  m->set_wg_mtu(Low32(r.WGMTU));
  m->set_wg_keepalive_seconds(Low32(r.WGKeepaliveSeconds));
}

static cfg::ProxySpec FromProto(const v1::ProxySpec& m) {
  cfg::ProxySpec r;
  r.ID = m.id();
  r.Name = m.name();
  r.Type = m.type();
  r.ConfigSerial = m.config_serial();
  r.Host = m.host();
  r.Port = m.port();
  r.Username = m.username();
  r.Password = m.password();
  r.DNSMode = m.dns_mode();
  r.ConnectTimeoutMs = m.connect_timeout_ms();
  r.WGPrivateKey = m.wg_private_key();
  r.WGPeerPublicKey = m.wg_peer_public_key();
  r.WGPresharedKey = m.wg_preshared_key();
  r.WGEndpoint = m.wg_endpoint();
  r.WGAllowedIPs = m.wg_allowed_ips();
  r.WGLocalAddrs = m.wg_local_addrs();
  r.WGDNS = m.wg_dns();
  r.WGMTU = m.wg_mtu();
  r.WGKeepaliveSeconds = m.wg_keepalive_seconds();
  return r;
}

static void ToProto(const cfg::GameProfile& r, v1::GameProfile* m) {
  m->set_id(r.ID);
  m->set_name(r.Name);
  PutStrings(r.Exe, m->mutable_exe());
  m->set_target_fps(Low32(r.TargetFPS));
  m->set_tier(r.Tier);
}

static cfg::GameProfile FromProto(const v1::GameProfile& m) {
  return cfg::GameProfile{.ID = m.id(),
                          .Name = m.name(),
                          .Exe = TakeOptStrings(m.exe()),
                          .TargetFPS = m.target_fps(),
                          .Tier = m.tier()};
}

static void ToProto(const cfg::GameConfig& r, v1::GameConfig* m) {
  m->set_version(Low32(r.Version));
  m->set_record_unmatched(r.RecordUnmatched);
  PutList(r.Profiles, m->mutable_profiles());
}

static cfg::GameConfig FromProto(const v1::GameConfig& m) {
  return cfg::GameConfig{.Version = m.version(),
                         .RecordUnmatched = m.record_unmatched(),
                         .Profiles = TakeList<cfg::GameProfile>(m.profiles())};
}

static void ToProto(const cfg::DiagPolicy& r, v1::DiagPolicy* m) {
  m->set_enabled(r.Enabled);
  m->set_consecutive_failures(Low32(r.ConsecutiveFailures));
  m->set_cooldown_seconds(Low32(r.CooldownSeconds));
  m->set_max_hops(Low32(r.MaxHops));
  m->set_attempts(Low32(r.Attempts));
  m->set_per_hop_timeout_ms(Low32(r.PerHopTimeoutMs));
  m->set_budget_ms(Low32(r.BudgetMs));
  m->set_serial(r.Serial);
}

static cfg::DiagPolicy FromProto(const v1::DiagPolicy& m) {
  return cfg::DiagPolicy{.Enabled = m.enabled(),
                         .ConsecutiveFailures = m.consecutive_failures(),
                         .Serial = m.serial(),
                         .CooldownSeconds = m.cooldown_seconds(),
                         .MaxHops = m.max_hops(),
                         .Attempts = m.attempts(),
                         .PerHopTimeoutMs = m.per_hop_timeout_ms(),
                         .BudgetMs = m.budget_ms()};
}

static void ToProto(const cfg::SnapshotTargetRef& r, v1::SnapshotTargetRef* m) {
  m->set_monitor_id(r.MonitorID);
  m->set_kind(r.Kind);
  m->set_target(r.Target);
  m->set_port(Low32(r.Port));
  m->set_iface(r.Iface);
}

static cfg::SnapshotTargetRef FromProto(const v1::SnapshotTargetRef& m) {
  return cfg::SnapshotTargetRef{.MonitorID = m.monitor_id(),
                                .Kind = m.kind(),
                                .Target = m.target(),
                                .Port = m.port(),
                                .Iface = m.iface()};
}


// ---- frame ----

void ToProto(const Frame& f, v1::Frame* m) {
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

// ---- session records ----

void ToProto(const Hello& r, v1::Hello* m) {
  m->set_schema_version(Low32(r.SchemaVersion));
  m->set_hostname(r.Hostname);
  m->set_platform(r.Platform);
  m->set_agent_version(r.AgentVersion);
  m->set_reported_config_version(Low32(r.ReportedConfigVersion));
  ToProto(r.Permissions, m->mutable_permissions());  // held by value: always sent
}

Hello FromProto(const v1::Hello& m) {
  Hello r;
  r.SchemaVersion = m.schema_version();
  r.Hostname = m.hostname();
  r.Platform = m.platform();
  r.AgentVersion = m.agent_version();
  r.Permissions = FromProto(m.permissions());
  r.ReportedConfigVersion = m.reported_config_version();
  return r;
}

void ToProto(const permission::PermissionReport& r, v1::PermissionReport* m) {
  PutStrings(r.Supported, m->mutable_supported());
  PutStrings(r.Granted, m->mutable_granted());
  PutStrings(r.Effective, m->mutable_effective());
  m->set_source(r.Source);
  m->set_policy_hash(r.PolicyHash);
  PutMap(r.UnsupportedReasons, m->mutable_unsupported_reasons());
}

permission::PermissionReport FromProto(const v1::PermissionReport& m) {
  permission::PermissionReport r;
  r.Supported = TakeOptStrings(m.supported());
  r.Granted = TakeOptStrings(m.granted());
  r.Effective = TakeOptStrings(m.effective());
  r.Source = m.source();
  r.PolicyHash = m.policy_hash();
  r.UnsupportedReasons = TakeMap(m.unsupported_reasons());
  return r;
}

void ToProto(const MonitorStatus& r, v1::MonitorStatus* m) {
  m->set_config_version(Low32(r.ConfigVersion));
  m->set_policy_hash(r.PolicyHash);
  if (r.Statuses) PutList(*r.Statuses, m->mutable_statuses());
  m->set_upload_interval_seconds(Low32(r.UploadIntervalSeconds));
}

MonitorStatus FromProto(const v1::MonitorStatus& m) {
  MonitorStatus r;
  r.ConfigVersion = m.config_version();
  r.PolicyHash = m.policy_hash();
  r.UploadIntervalSeconds = m.upload_interval_seconds();
  r.Statuses = TakeOptList<MonitorStatusEntry>(m.statuses());
  return r;
}

void ToProto(const Ack& r, v1::TelemetryAck* m) {
  m->set_highest_sequence(r.HighestSequence);
  PutTime(r.ServerTime, m, &v1::TelemetryAck::mutable_server_time);
}

Ack FromProto(const v1::TelemetryAck& m) {
  return Ack{.HighestSequence = m.highest_sequence(),
             .ServerTime = TakeTime(m.has_server_time(), m.server_time())};
}

// ---- telemetry ----

void ToProto(const tel::Packet& r, v1::Packet* m) {
  m->set_schema_version(Low32(r.SchemaVersion));
  m->set_agent_id(r.AgentID);
  m->set_site_id(r.SiteID);
  m->set_sequence(r.Sequence);
  PutTime(r.SentAt, m, &v1::Packet::mutable_sent_at);
  PutList(r.Metrics, m->mutable_metrics());
  PutList(r.Events, m->mutable_events());
  PutList(r.InventoryDelta, m->mutable_inventory_delta());
  m->set_reported_config_version(Low32(r.ReportedConfigVersion));
  PutList(r.InterfaceSnapshots, m->mutable_interface_snapshots());
  PutList(r.GameRuns, m->mutable_game_runs());
  PutList(r.GameBuckets, m->mutable_game_buckets());
  PutList(r.GameGaps, m->mutable_game_gaps());
  PutList(r.GameHostSeconds, m->mutable_game_host_seconds());
  PutList(r.TraceResults, m->mutable_trace_results());
}

tel::Packet FromProto(const v1::Packet& m) {
  tel::Packet r;
  r.SchemaVersion = m.schema_version();
  r.AgentID = m.agent_id();
  r.SiteID = m.site_id();
  r.Sequence = m.sequence();
  r.SentAt = TakeTime(m.has_sent_at(), m.sent_at());
  r.Metrics = TakeList<tel::Metric>(m.metrics());
  r.Events = TakeList<tel::Event>(m.events());
  r.InventoryDelta = TakeList<tel::InventoryItem>(m.inventory_delta());
  r.InterfaceSnapshots = TakeList<tel::InterfaceSnapshot>(m.interface_snapshots());
  r.ReportedConfigVersion = m.reported_config_version();
  r.GameRuns = TakeList<gs::Run>(m.game_runs());
  r.GameBuckets = TakeList<gs::Bucket>(m.game_buckets());
  r.GameGaps = TakeList<gs::Gap>(m.game_gaps());
  r.GameHostSeconds = TakeList<gs::HostSecond>(m.game_host_seconds());
  r.TraceResults = TakeList<tel::TraceResult>(m.trace_results());
  return r;
}

void ToProto(const tel::Metric& r, v1::Metric* m) {
  PutTime(r.TS, m, &v1::Metric::mutable_ts);
  m->set_kind(r.Kind);
  m->set_target(r.Target);
  m->set_layer(r.Layer);
  m->set_value(r.Value);
  m->set_unit(r.Unit);
  PutMap(r.Labels, m->mutable_labels());
  m->set_monitor_id(r.MonitorID);
  m->set_config_serial(Low32(r.ConfigSerial));
}

tel::Metric FromProto(const v1::Metric& m) {
  tel::Metric r;
  r.TS = TakeTime(m.has_ts(), m.ts());
  r.Kind = m.kind();
  r.Target = m.target();
  r.Layer = m.layer();
  r.Value = m.value();
  r.Unit = m.unit();
  r.Labels = TakeMap(m.labels());
  r.MonitorID = m.monitor_id();
  r.ConfigSerial = m.config_serial();
  return r;
}

void ToProto(const tel::Event& r, v1::Event* m) {
  m->set_id(r.ID);
  PutTime(r.TS, m, &v1::Event::mutable_ts);
  m->set_type(r.Type);
  m->set_layer(r.Layer);
  m->set_severity(r.Severity);
  m->set_message(r.Message);
  PutMap(r.Attrs, m->mutable_attrs());
}

tel::Event FromProto(const v1::Event& m) {
  tel::Event r;
  r.ID = m.id();
  r.TS = TakeTime(m.has_ts(), m.ts());
  r.Type = m.type();
  r.Layer = m.layer();
  r.Severity = m.severity();
  r.Message = m.message();
  r.Attrs = TakeMap(m.attrs());
  return r;
}

void ToProto(const tel::InventoryItem& r, v1::InventoryItem* m) {
  m->set_kind(r.Kind);
  m->set_op(r.Op);
  m->set_id(r.ID);
  m->set_mac(r.MAC);
  m->set_ip(r.IP);
  m->set_hostname(r.Hostname);
  m->set_vendor(r.Vendor);
  PutTime(r.LastSeen, m, &v1::InventoryItem::mutable_last_seen);
}

tel::InventoryItem FromProto(const v1::InventoryItem& m) {
  return tel::InventoryItem{.Kind = m.kind(),
                           .Op = m.op(),
                           .ID = m.id(),
                           .MAC = m.mac(),
                           .IP = m.ip(),
                           .Hostname = m.hostname(),
                           .Vendor = m.vendor(),
                           .LastSeen = TakeTime(m.has_last_seen(), m.last_seen())};
}

void ToProto(const tel::InterfaceSnapshot& r, v1::InterfaceSnapshot* m) {
  PutTime(r.SampledAt, m, &v1::InterfaceSnapshot::mutable_sampled_at);
  m->set_wifi_state(r.WiFiState);
  m->set_wifi_reason(r.WiFiReason);
  if (r.Interfaces) PutList(*r.Interfaces, m->mutable_interfaces());
  if (r.DefaultRoute) ToProto(*r.DefaultRoute, m->mutable_default_route());
}

tel::InterfaceSnapshot FromProto(const v1::InterfaceSnapshot& m) {
  tel::InterfaceSnapshot r;
  r.SampledAt = TakeTime(m.has_sampled_at(), m.sampled_at());
  r.WiFiState = m.wifi_state();
  r.WiFiReason = m.wifi_reason();
  if (m.has_default_route()) r.DefaultRoute = FromProto(m.default_route());
  // Present even when empty: the JSON form then shows [] rather than null.
  r.Interfaces = TakeList<tel::InterfaceState>(m.interfaces());
  return r;
}

void ToProto(const tel::TraceResult& r, v1::TraceResult* m) {
  m->set_report_id(r.ReportID);
  m->set_mode(r.Mode);
  m->set_status(r.Status);
  m->set_reason(r.Reason);
  m->set_destination_ip(r.DestinationIP);
  m->set_reached(r.Reached);
  m->set_reached_ttl(Low32(r.ReachedTTL));
  PutTime(r.StartedAt, m, &v1::TraceResult::mutable_started_at);
  PutTime(r.CompletedAt, m, &v1::TraceResult::mutable_completed_at);
  PutList(r.Hops, m->mutable_hops());
  m->set_path_scope(r.PathScope);
  m->set_egress_proxy_id(r.EgressProxyID);
  m->set_egress_config_serial(Low32(r.EgressConfigSerial));
  m->set_dest_key(r.DestKey);
  m->set_dest_host(r.DestHost);
  m->set_port(Low32(r.Port));
  m->set_subject_kind(r.SubjectKind);
  m->set_subject_reason(r.SubjectReason);
  m->set_fallback_from(r.FallbackFrom);
  m->set_fallback_reason(r.FallbackReason);
  m->set_trigger_reason(r.TriggerReason);
  m->set_trigger_streak(Low32(r.TriggerStreak));
  PutTime(r.FirstFailedAt, m, &v1::TraceResult::mutable_first_failed_at);
  m->set_max_hops(Low32(r.MaxHops));
  m->set_attempts_per_hop(Low32(r.AttemptsPerHop));
}

tel::TraceResult FromProto(const v1::TraceResult& m) {
  tel::TraceResult r;
  r.ReportID = m.report_id();
  r.DestKey = m.dest_key();
  r.DestHost = m.dest_host();
  r.Mode = m.mode();
  r.Port = m.port();
  r.DestinationIP = m.destination_ip();
  r.Reached = m.reached();
  r.ReachedTTL = m.reached_ttl();
  r.SubjectKind = m.subject_kind();
  r.SubjectReason = m.subject_reason();
  r.PathScope = m.path_scope();
  r.EgressProxyID = m.egress_proxy_id();
  r.EgressConfigSerial = m.egress_config_serial();
  r.FallbackFrom = m.fallback_from();
  r.FallbackReason = m.fallback_reason();
  r.TriggerReason = m.trigger_reason();
  r.TriggerStreak = m.trigger_streak();
  r.FirstFailedAt = TakeTime(m.has_first_failed_at(), m.first_failed_at());
  r.MaxHops = m.max_hops();
  r.AttemptsPerHop = m.attempts_per_hop();
  r.Status = m.status();
  r.Reason = m.reason();
  r.StartedAt = TakeTime(m.has_started_at(), m.started_at());
  r.CompletedAt = TakeTime(m.has_completed_at(), m.completed_at());
  r.Hops = TakeList<tel::TraceHop>(m.hops());
  return r;
}

void ToProto(const tel::HostSnapshot& r, v1::HostSnapshot* m) {
  PutTime(r.TS, m, &v1::HostSnapshot::mutable_ts);
  m->set_request_id(r.RequestID);
  if (r.ProcessTotal) m->set_process_total(Low32(*r.ProcessTotal));
  PutList(r.Processes, m->mutable_processes());
  PutList(r.Connections, m->mutable_connections());
  if (r.Scopes) PutList(*r.Scopes, m->mutable_scopes());
}

tel::HostSnapshot FromProto(const v1::HostSnapshot& m) {
  tel::HostSnapshot r;
  r.TS = TakeTime(m.has_ts(), m.ts());
  r.RequestID = m.request_id();
  r.Scopes = TakeOptList<tel::SnapshotScopeResult>(m.scopes());
  r.ProcessTotal = TakeOptInt(m.has_process_total(), m.process_total());
  r.Processes = TakeList<tel::ProcessInfo>(m.processes());
  r.Connections = TakeList<tel::ConnectionInfo>(m.connections());
  return r;
}

void ToProto(const tel::IncidentSnapshot& r, v1::IncidentSnapshot* m) {
  m->set_request_id(r.RequestID);
  m->set_incident_id(r.IncidentID);
  PutTime(r.CollectedAt, m, &v1::IncidentSnapshot::mutable_collected_at);
  if (r.Groups) PutList(*r.Groups, m->mutable_groups());
  if (r.Network) ToProto(*r.Network, m->mutable_network());
  if (r.Agent) ToProto(*r.Agent, m->mutable_agent());
  if (r.Resources) ToProto(*r.Resources, m->mutable_resources());
  PutList(r.Targets, m->mutable_targets());
}

tel::IncidentSnapshot FromProto(const v1::IncidentSnapshot& m) {
  tel::IncidentSnapshot r;
  r.RequestID = m.request_id();
  r.IncidentID = m.incident_id();
  r.CollectedAt = TakeTime(m.has_collected_at(), m.collected_at());
  r.Groups = TakeOptList<tel::SnapshotGroupResult>(m.groups());
  if (m.has_network()) r.Network = FromProto(m.network());
  if (m.has_agent()) r.Agent = FromProto(m.agent());
  if (m.has_resources()) r.Resources = FromProto(m.resources());
  r.Targets = TakeList<tel::SnapshotTargetResult>(m.targets());
  return r;
}

// ---- game records ----

void ToProto(const gs::Run& r, v1::GameRun* m) {
  m->set_id(r.ID);
  m->set_proc(r.Proc);
  m->set_title(r.Title);
  PutTime(r.StartedAt, m, &v1::GameRun::mutable_started_at);
  PutTime(r.LastSeenAt, m, &v1::GameRun::mutable_last_seen_at);
  if (r.EndedAt) PutTime(*r.EndedAt, m, &v1::GameRun::mutable_ended_at);
  m->set_source(r.Source);
  PutStrings(r.Caps, m->mutable_caps());
  m->set_profile_id(r.ProfileID);
}

gs::Run FromProto(const v1::GameRun& m) {
  gs::Run r;
  r.ID = m.id();
  r.Proc = m.proc();
  r.Title = m.title();
  r.ProfileID = m.profile_id();
  r.StartedAt = TakeTime(m.has_started_at(), m.started_at());
  r.LastSeenAt = TakeTime(m.has_last_seen_at(), m.last_seen_at());
  if (m.has_ended_at()) r.EndedAt = TakeTime(true, m.ended_at());
  r.Source = m.source();
  r.Caps = TakeStrings(m.caps());
  return r;
}

void ToProto(const gs::Bucket& r, v1::GameBucket* m) {
  const gs::Sample& s = r.Sample;
  m->set_run_id(r.RunID);
  PutTime(r.TS, m, &v1::GameBucket::mutable_ts);
  // Frames, frame times and the histogram are held by value: always sent.
  ToProto(s.Frames, m->mutable_frames());
  ToProto(s.FT, m->mutable_ft());
  ToProto(s.Hist, m->mutable_hist());
  if (s.DispFT) ToProto(*s.DispFT, m->mutable_disp_ft());
  if (s.Present) ToProto(*s.Present, m->mutable_present());
  PutStrings(s.Quality, m->mutable_quality());
  if (s.Stutter) ToProto(*s.Stutter, m->mutable_stutter());
  if (s.ProcRes) ToProto(*s.ProcRes, m->mutable_proc_res());
  if (s.CPUSplit) ToProto(*s.CPUSplit, m->mutable_cpu_split());
  if (s.GPUSplit) ToProto(*s.GPUSplit, m->mutable_gpu_split());
  if (s.Latency) ToProto(*s.Latency, m->mutable_lat());
  if (s.ProcVRAM) ToProto(*s.ProcVRAM, m->mutable_proc_vram());
}

gs::Bucket FromProto(const v1::GameBucket& m) {
  gs::Bucket r;
  gs::Sample& s = r.Sample;
  r.RunID = m.run_id();
  r.TS = TakeTime(m.has_ts(), m.ts());
  s.Frames = FromProto(m.frames());
  s.FT = FromProto(m.ft());
  s.Hist = FromProto(m.hist());
  if (m.has_disp_ft()) s.DispFT = FromProto(m.disp_ft());
  if (m.has_present()) s.Present = FromProto(m.present());
  if (m.has_stutter()) s.Stutter = FromProto(m.stutter());
  if (m.has_proc_res()) s.ProcRes = FromProto(m.proc_res());
  if (m.has_cpu_split()) s.CPUSplit = FromProto(m.cpu_split());
  if (m.has_gpu_split()) s.GPUSplit = FromProto(m.gpu_split());
  if (m.has_lat()) s.Latency = FromProto(m.lat());
  if (m.has_proc_vram()) s.ProcVRAM = FromProto(m.proc_vram());
  s.Quality = TakeStrings(m.quality());
  return r;
}

void ToProto(const gs::Gap& r, v1::GameGap* m) {
  m->set_id(r.ID);
  m->set_run_id(r.RunID);
  m->set_reason(r.Reason);
  PutTime(r.StartedAt, m, &v1::GameGap::mutable_started_at);
  PutTime(r.EndedAt, m, &v1::GameGap::mutable_ended_at);
}

gs::Gap FromProto(const v1::GameGap& m) {
  return gs::Gap{.ID = m.id(),
                 .RunID = m.run_id(),
                 .Reason = m.reason(),
                 .StartedAt = TakeTime(m.has_started_at(), m.started_at()),
                 .EndedAt = TakeTime(m.has_ended_at(), m.ended_at())};
}

void ToProto(const gs::HostSecond& r, v1::GameHostSecond* m) {
  const gs::HostSample& s = r.HostSample;
  PutTime(r.TS, m, &v1::GameHostSecond::mutable_ts);
  if (s.CPU) ToProto(*s.CPU, m->mutable_cpu());
  if (s.Mem) ToProto(*s.Mem, m->mutable_mem());
  if (s.GPU) ToProto(*s.GPU, m->mutable_gpu());
  PutStrings(s.Quality, m->mutable_quality());
  if (s.CPUClock) ToProto(*s.CPUClock, m->mutable_cpu_clock());
}

gs::HostSecond FromProto(const v1::GameHostSecond& m) {
  gs::HostSecond r;
  gs::HostSample& s = r.HostSample;
  r.TS = TakeTime(m.has_ts(), m.ts());
  if (m.has_cpu()) s.CPU = FromProto(m.cpu());
  if (m.has_cpu_clock()) s.CPUClock = FromProto(m.cpu_clock());
  if (m.has_mem()) s.Mem = FromProto(m.mem());
  if (m.has_gpu()) s.GPU = FromProto(m.gpu());
  s.Quality = TakeStrings(m.quality());
  return r;
}

// ---- configuration ----

void ToProto(const cfg::DesiredState& r, v1::DesiredState* m) {
  m->set_config_version(Low32(r.ConfigVersion));
  if (r.ProbeTargets) PutList(*r.ProbeTargets, m->mutable_probe_targets());
  // Held by value: sent even when both intervals are 0.
  v1::Intervals* iv = m->mutable_intervals();
  iv->set_base_seconds(Low32(r.Intervals.BaseSeconds));
  iv->set_regular_seconds(Low32(r.Intervals.RegularSeconds));
  PutList(r.Proxies, m->mutable_proxies());
  if (r.Game) ToProto(*r.Game, m->mutable_game());
  if (r.Diag) ToProto(*r.Diag, m->mutable_diag());
}

cfg::DesiredState FromProto(const v1::DesiredState& m) {
  cfg::DesiredState r;
  r.ConfigVersion = m.config_version();
  r.ProbeTargets = TakeOptList<cfg::ProbeTarget>(m.probe_targets());
  r.Intervals.BaseSeconds = m.intervals().base_seconds();
  r.Intervals.RegularSeconds = m.intervals().regular_seconds();
  r.Proxies = TakeList<cfg::ProxySpec>(m.proxies());
  if (m.has_game()) r.Game = FromProto(m.game());
  if (m.has_diag()) r.Diag = FromProto(m.diag());
  return r;
}

void ToProto(const cfg::SnapshotRequest& r, v1::SnapshotRequest* m) {
  m->set_request_id(r.RequestID);
  PutStrings(r.Scopes, m->mutable_scopes());
}

cfg::SnapshotRequest FromProto(const v1::SnapshotRequest& m) {
  return cfg::SnapshotRequest{.RequestID = m.request_id(), .Scopes = TakeStrings(m.scopes())};
}

void ToProto(const cfg::IncidentSnapshotRequest& r, v1::IncidentSnapshotRequest* m) {
  m->set_request_id(r.RequestID);
  m->set_incident_id(r.IncidentID);
  PutList(r.Targets, m->mutable_targets());
  m->set_budget_ms(Low32(r.BudgetMs));
}

cfg::IncidentSnapshotRequest FromProto(const v1::IncidentSnapshotRequest& m) {
  return cfg::IncidentSnapshotRequest{.RequestID = m.request_id(),
                                      .IncidentID = m.incident_id(),
                                      .BudgetMs = m.budget_ms(),
                                      .Targets = TakeList<cfg::SnapshotTargetRef>(m.targets())};
}

}  // namespace quorvin::protocol::wire::pb
