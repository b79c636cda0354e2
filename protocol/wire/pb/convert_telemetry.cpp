// Conversion of telemetry packets: metrics, events, inventory, interface snapshots, traces.
#include "protocol/wire/pb/convert_internal.h"

namespace quorvin::protocol::wire::pb {

// ---- interface snapshot parts ----

void ToProto(const tel::SnapshotRoute& r, v1::SnapshotRoute* m) {
  // Copies both route strings unchanged. The FromProto overload below reverses it, so a route
  // makes the round trip unchanged.
  m->set_gateway(r.Gateway);
  m->set_interface(r.Interface);
}

tel::SnapshotRoute FromProto(const v1::SnapshotRoute& m) {
  return tel::SnapshotRoute{.Gateway = m.gateway(), .Interface = m.interface()};
}

void ToProto(const tel::WiFiInfo& r, v1::WiFiInfo* m) {
  m->set_state(r.State);
  m->set_reason(r.Reason);
  m->set_ssid(r.SSID);
  m->set_band(r.Band);
  // Low32 keeps only the low 32 bits for the int32 wire field. A channel of 149 goes out
  // unchanged; 4294967297, which is 2^32+1, would go out as 1.
  m->set_channel(Low32(r.Channel));
}

tel::WiFiInfo FromProto(const v1::WiFiInfo& m) {
  // Channel comes back as the 32-bit wire value widened into the record, so only channels that fit
  // in 32 bits come back exactly as sent.
  return tel::WiFiInfo{.State = m.state(),
                      .Reason = m.reason(),
                      .SSID = m.ssid(),
                      .Band = m.band(),
                      .Channel = m.channel()};
}

void ToProto(const tel::InterfaceState& r, v1::InterfaceState* m) {
  m->set_name(r.Name);
  // PutStrings fills the repeated field from the list in order. An empty Addrs list writes no
  // entries at all.
  PutStrings(r.Addrs, m->mutable_addrs());
  m->set_gateway(r.Gateway);
  PutStrings(r.DNS, m->mutable_dns());
  m->set_up(r.Up);
  m->set_is_wireless(r.IsWireless);
  // The wifi sub-message is written only when the record holds a value. A wired interface
  // therefore sends no wifi field, and FromProto can tell that apart from an all-zero WiFiInfo.
  if (r.WiFi) ToProto(*r.WiFi, m->mutable_wifi());
}

tel::InterfaceState FromProto(const v1::InterfaceState& m) {
  tel::InterfaceState r;
  r.Name = m.name();
  r.Addrs = TakeStrings(m.addrs());
  r.Gateway = m.gateway();
  r.DNS = TakeStrings(m.dns());
  r.Up = m.up();
  r.IsWireless = m.is_wireless();
  // Mirrors the presence check in ToProto: an absent wifi message leaves WiFi empty rather than
  // holding a default-constructed WiFiInfo.
  if (m.has_wifi()) r.WiFi = FromProto(m.wifi());
  return r;
}

// ---- trace parts ----

void ToProto(const tel::TraceAttempt& r, v1::TraceAttempt* m) {
  m->set_responder_addr(r.ResponderAddr);
  m->set_hostname(r.Hostname);
  m->set_rtt_ms(r.RTTMs);
  m->set_timeout(r.Timeout);
}

tel::TraceAttempt FromProto(const v1::TraceAttempt& m) {
  return tel::TraceAttempt{.ResponderAddr = m.responder_addr(),
                          .Hostname = m.hostname(),
                          .RTTMs = m.rtt_ms(),
                          .Timeout = m.timeout()};
}

void ToProto(const tel::TraceHop& r, v1::TraceHop* m) {
  m->set_ttl(Low32(r.TTL));
  // PutList converts each attempt through the TraceAttempt overload above and keeps the list
  // order.
  PutList(r.Attempts, m->mutable_attempts());
}

tel::TraceHop FromProto(const v1::TraceHop& m) {
  // TakeList chooses the FromProto overload from the named record type. The TTL comes back
  // sign-extended from its 32-bit wire value.
  return tel::TraceHop{.TTL = m.ttl(), .Attempts = TakeList<tel::TraceAttempt>(m.attempts())};
}

// ---- telemetry ----

void ToProto(const tel::Packet& r, v1::Packet* m) {
  // The order of the setters does not decide the byte order, because libprotobuf serializes by
  // field number. That is why ReportedConfigVersion can sit among the list fields without effect.
  m->set_schema_version(Low32(r.SchemaVersion));
  m->set_agent_id(r.AgentID);
  m->set_site_id(r.SiteID);
  // Sequence is copied whole. The fixtures send the largest 64-bit unsigned value and get it back.
  m->set_sequence(r.Sequence);
  // PutTime takes the message and a pointer to its mutable accessor, so it can leave sent_at unset
  // when SentAt is the zero time. The epoch itself is still sent.
  PutTime(r.SentAt, m, &v1::Packet::mutable_sent_at);
  PutList(r.Metrics, m->mutable_metrics());
  PutList(r.Events, m->mutable_events());
  PutList(r.InventoryDelta, m->mutable_inventory_delta());
  // A version of -1 goes out as -1. One of 2147483648 keeps only its low 32 bits and goes out as
  // -2147483648.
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
  // Values read from int32 wire fields are sign-extended into the record, so -1 comes back as -1,
  // not as 4294967295.
  r.SchemaVersion = m.schema_version();
  r.AgentID = m.agent_id();
  r.SiteID = m.site_id();
  r.Sequence = m.sequence();
  // TakeTime is given the presence flag first. An absent sent_at decodes to the zero time; a
  // present one is read without a range check and normalised to UTC.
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
  // PutMap copies every label. A protobuf map carries no entry order, so the order the labels had
  // in the record is not kept.
  PutMap(r.Labels, m->mutable_labels());
  m->set_monitor_id(r.MonitorID);
  // A negative serial such as -7 fits in 32 bits and makes the round trip unchanged.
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
  // The event time follows the same rule as every PutTime call: a zero TS is not sent and reads
  // back as the zero time.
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
  // C++ designated initialisers must name fields in their declared order. This list therefore has
  // to follow the member order of tel::InventoryItem, or it fails to compile.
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
  // An absent list and an empty one both write no entries, so the wire cannot tell them apart.
  // FromProto settles this by always making the list present.
  if (r.Interfaces) PutList(*r.Interfaces, m->mutable_interfaces());
  // The default route is written only when set, so an absent route and an all-empty route stay
  // distinct.
  if (r.DefaultRoute) ToProto(*r.DefaultRoute, m->mutable_default_route());
}

tel::InterfaceSnapshot FromProto(const v1::InterfaceSnapshot& m) {
  tel::InterfaceSnapshot r;
  r.SampledAt = TakeTime(m.has_sampled_at(), m.sampled_at());
  r.WiFiState = m.wifi_state();
  r.WiFiReason = m.wifi_reason();
  // Only a default_route sub-message that is present fills DefaultRoute; otherwise it stays empty.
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
  // Port and the other integer fields here go through Low32. 443 is unchanged, but any value past
  // 32 bits loses its high bits.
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

// Fields are read in a different order from the writes in ToProto. Each assignment is independent,
// so the order has no effect.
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
  // An absent first_failed_at gives the zero time, matching the zero time that ToProto leaves
  // unsent.
  r.FirstFailedAt = TakeTime(m.has_first_failed_at(), m.first_failed_at());
  r.MaxHops = m.max_hops();
  r.AttemptsPerHop = m.attempts_per_hop();
  r.Status = m.status();
  r.Reason = m.reason();
  r.StartedAt = TakeTime(m.has_started_at(), m.started_at());
  r.CompletedAt = TakeTime(m.has_completed_at(), m.completed_at());
  // Hops decode with their attempts nested, through the TraceHop overload above.
  r.Hops = TakeList<tel::TraceHop>(m.hops());
  return r;
}

}  // namespace quorvin::protocol::wire::pb
