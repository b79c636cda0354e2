// Conversion of the session records: Hello with its permission report, MonitorStatus, Ack.
#include "protocol/wire/pb/convert_internal.h"

namespace quorvin::protocol::wire::pb {

// ---- session records ----

void ToProto(const MonitorStatusEntry& r, v1::MonitorStatusEntry* m) {
  // The three integer settings below are narrowed with Low32, so only their low 32 bits travel: an
  // EffectiveIntervalSeconds of 4294967356 (2^32 + 60) is sent as 60.
  m->set_monitor_id(r.MonitorID);
  m->set_status(r.Status);
  PutStrings(r.MissingPermissions, m->mutable_missing_permissions());
  m->set_matched_selector(r.MatchedSelector);
  m->set_reason(r.Reason);
  m->set_effective_interval_seconds(Low32(r.EffectiveIntervalSeconds));
  m->set_cycle_deadline_ms(Low32(r.CycleDeadlineMs));
  m->set_target_config_serial(Low32(r.TargetConfigSerial));
}

// The narrowed settings are widened back with sign extension. MissingPermissions is read as a
// plain vector through TakeStrings.
MonitorStatusEntry FromProto(const v1::MonitorStatusEntry& m) {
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

// ---- session records ----

void ToProto(const Hello& r, v1::Hello* m) {
  m->set_schema_version(Low32(r.SchemaVersion));
  m->set_hostname(r.Hostname);
  m->set_platform(r.Platform);
  m->set_agent_version(r.AgentVersion);
  m->set_reported_config_version(Low32(r.ReportedConfigVersion));
  ToProto(r.Permissions, m->mutable_permissions());  // held by value: always sent
}

// Permissions is always decoded. If the message lacks it, the default PermissionReport message
// yields absent lists and an empty reasons map.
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

// Each list goes through TakeOptStrings, so a list sent empty comes back absent: Granted = {}
// decodes as nullopt.
permission::PermissionReport FromProto(const v1::PermissionReport& m) {
  permission::PermissionReport r;
  r.Supported = TakeOptStrings(m.supported());
  r.Granted = TakeOptStrings(m.granted());
  r.Effective = TakeOptStrings(m.effective());
  r.Source = m.source();
  r.PolicyHash = m.policy_hash();
  // TakeMap copies into a std::map, which orders entries by key whatever order the protobuf map
  // iterates in.
  r.UnsupportedReasons = TakeMap(m.unsupported_reasons());
  return r;
}

void ToProto(const MonitorStatus& r, v1::MonitorStatus* m) {
  m->set_config_version(Low32(r.ConfigVersion));
  m->set_policy_hash(r.PolicyHash);
  // Statuses is sent only when engaged. On decode, TakeOptList turns an empty list back into
  // absent.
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
  // HighestSequence is written without narrowing. ServerTime is left out when it is the zero time.
  m->set_highest_sequence(r.HighestSequence);
  PutTime(r.ServerTime, m, &v1::TelemetryAck::mutable_server_time);
}

Ack FromProto(const v1::TelemetryAck& m) {
  return Ack{.HighestSequence = m.highest_sequence(),
             .ServerTime = TakeTime(m.has_server_time(), m.server_time())};
}

}  // namespace quorvin::protocol::wire::pb
