// Conversion of host snapshots and incident snapshots.
#include "protocol/wire/pb/convert_internal.h"

namespace quorvin::protocol::wire::pb {

// ---- host snapshot parts ----

void ToProto(const tel::SnapshotScopeResult& r, v1::SnapshotScopeResult* m) {
  // All three fields are plain and always written.
  m->set_scope(r.Scope);
  m->set_status(r.Status);
  m->set_reason(r.Reason);
}

tel::SnapshotScopeResult FromProto(const v1::SnapshotScopeResult& m) {
  return tel::SnapshotScopeResult{.Scope = m.scope(), .Status = m.status(), .Reason = m.reason()};
}

// PID, Name and Status are always written. Each optional field is written only when engaged, so
// its presence bit records whether a value existed.
void ToProto(const tel::ProcessInfo& r, v1::ProcessInfo* m) {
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

// Optional fields are restored from their presence bits: User by direct assignment, the numeric
// ones through TakeOpt. The assignment order differs from ToProto, but each field is independent.
tel::ProcessInfo FromProto(const v1::ProcessInfo& m) {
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

// Proto and State are always sent; the local and remote addresses, PID and process name only when
// engaged.
void ToProto(const tel::ConnectionInfo& r, v1::ConnectionInfo* m) {
  m->set_proto(r.Proto);
  if (r.LocalAddr) m->set_local_addr(*r.LocalAddr);
  if (r.RemoteAddr) m->set_remote_addr(*r.RemoteAddr);
  m->set_state(r.State);
  if (r.PID) m->set_pid(*r.PID);
  if (r.ProcessName) m->set_process_name(*r.ProcessName);
}

// Each optional field is engaged only when its presence bit is set. An empty address string that
// was sent therefore comes back engaged and empty, unlike one that was left out.
tel::ConnectionInfo FromProto(const v1::ConnectionInfo& m) {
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

void ToProto(const tel::SnapshotGroupResult& r, v1::SnapshotGroupResult* m) {
  // CollectedAt goes through PutTime, so a zero time leaves collected_at unset.
  m->set_group(r.Group);
  m->set_status(r.Status);
  m->set_reason(r.Reason);
  PutTime(r.CollectedAt, m, &v1::SnapshotGroupResult::mutable_collected_at);
}

tel::SnapshotGroupResult FromProto(const v1::SnapshotGroupResult& m) {
  return tel::SnapshotGroupResult{.Group = m.group(),
                                 .Status = m.status(),
                                 .Reason = m.reason(),
                                 .CollectedAt = TakeTime(m.has_collected_at(), m.collected_at())};
}

// Addrs is copied through PutStrings; Up and IsWireless are plain bools.
void ToProto(const tel::SnapshotInterface& r, v1::SnapshotInterface* m) {
  m->set_name(r.Name);
  PutStrings(r.Addrs, m->mutable_addrs());
  m->set_up(r.Up);
  m->set_is_wireless(r.IsWireless);
}

tel::SnapshotInterface FromProto(const v1::SnapshotInterface& m) {
  return tel::SnapshotInterface{.Name = m.name(),
                               .Addrs = TakeStrings(m.addrs()),
                               .Up = m.up(),
                               .IsWireless = m.is_wireless()};
}

// Interfaces go through PutList, which calls the SnapshotInterface overload for each element.
// DefaultRoute uses the SnapshotRoute conversion declared in convert_internal.h and is sent only
// when engaged.
void ToProto(const tel::SnapshotNetwork& r, v1::SnapshotNetwork* m) {
  PutList(r.Interfaces, m->mutable_interfaces());
  if (r.DefaultRoute) ToProto(*r.DefaultRoute, m->mutable_default_route());
  PutStrings(r.DNSServers, m->mutable_dns_servers());
}

// TakeList needs the record type spelled out because it cannot be deduced from the message type.
// DefaultRoute stays absent unless default_route is present.
tel::SnapshotNetwork FromProto(const v1::SnapshotNetwork& m) {
  tel::SnapshotNetwork r;
  r.Interfaces = TakeList<tel::SnapshotInterface>(m.interfaces());
  if (m.has_default_route()) r.DefaultRoute = FromProto(m.default_route());
  r.DNSServers = TakeStrings(m.dns_servers());
  return r;
}

void ToProto(const tel::SnapshotAgentInfo& r, v1::SnapshotAgentInfo* m) {
  m->set_agent_id(r.AgentID);
  m->set_hostname(r.Hostname);
  m->set_platform(r.Platform);
  m->set_agent_version(r.AgentVersion);
}

tel::SnapshotAgentInfo FromProto(const v1::SnapshotAgentInfo& m) {
  return tel::SnapshotAgentInfo{.AgentID = m.agent_id(),
                               .Hostname = m.hostname(),
                               .Platform = m.platform(),
                               .AgentVersion = m.agent_version()};
}

// All three resource figures are optional and written only when engaged.
void ToProto(const tel::SnapshotResources& r, v1::SnapshotResources* m) {
  if (r.CPUPercent) m->set_cpu_percent(*r.CPUPercent);
  if (r.MemoryTotalBytes) m->set_memory_total_bytes(*r.MemoryTotalBytes);
  if (r.MemoryUsedBytes) m->set_memory_used_bytes(*r.MemoryUsedBytes);
}

tel::SnapshotResources FromProto(const v1::SnapshotResources& m) {
  return tel::SnapshotResources{
      .CPUPercent = TakeOpt(m.has_cpu_percent(), m.cpu_percent()),
      .MemoryTotalBytes = TakeOpt(m.has_memory_total_bytes(), m.memory_total_bytes()),
      .MemoryUsedBytes = TakeOpt(m.has_memory_used_bytes(), m.memory_used_bytes())};
}

// Both address lists go through PutStrings and come back through TakeStrings as plain vectors.
void ToProto(const tel::SnapshotTargetResult& r, v1::SnapshotTargetResult* m) {
  m->set_monitor_id(r.MonitorID);
  m->set_kind(r.Kind);
  m->set_target(r.Target);
  PutStrings(r.ResolvedIPs, m->mutable_resolved_ips());
  PutStrings(r.Endpoints, m->mutable_endpoints());
  m->set_error_class(r.ErrorClass);
}

tel::SnapshotTargetResult FromProto(const v1::SnapshotTargetResult& m) {
  return tel::SnapshotTargetResult{.MonitorID = m.monitor_id(),
                                  .Kind = m.kind(),
                                  .Target = m.target(),
                                  .ResolvedIPs = TakeStrings(m.resolved_ips()),
                                  .Endpoints = TakeStrings(m.endpoints()),
                                  .ErrorClass = m.error_class()};
}

// ---- snapshots ----

void ToProto(const tel::HostSnapshot& r, v1::HostSnapshot* m) {
  // A zero TS is left out by PutTime. ProcessTotal is narrowed to its low 32 bits when engaged and
  // read back sign-extended by TakeOptInt, so a total of 2^31 comes back as -2147483648.
  PutTime(r.TS, m, &v1::HostSnapshot::mutable_ts);
  m->set_request_id(r.RequestID);
  if (r.ProcessTotal) m->set_process_total(Low32(*r.ProcessTotal));
  // Processes and Connections are always written, one message per element. Scopes is written only
  // when engaged.
  PutList(r.Processes, m->mutable_processes());
  PutList(r.Connections, m->mutable_connections());
  if (r.Scopes) PutList(*r.Scopes, m->mutable_scopes());
}

// Scopes uses TakeOptList, so an engaged but empty Scopes list reads back as absent. Processes and
// Connections use TakeList and always come back as vectors.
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

// Groups is written only when engaged, and the network, agent and resource parts each create their
// submessage only when engaged, so the decoder can restore them as absent. Targets is always
// written.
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

// Groups comes back absent when empty, and the three optional parts only when their submessage is
// present. Targets always comes back as a plain vector.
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

}  // namespace quorvin::protocol::wire::pb
