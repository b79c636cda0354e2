// Conversion of desired state and the two snapshot requests.
#include "protocol/wire/pb/convert_internal.h"

namespace quorvin::protocol::wire::pb {

// ---- configuration parts ----

void ToProto(const cfg::ProbeParams& r, v1::ProbeParams* m) {
  // Through Low32, values wider than 32 bits lose their high bits and come back sign-extended. For
  // example, 2^32+5 arrives as 5, and 2^31 arrives as -2147483648.
  m->set_interval_seconds(Low32(r.IntervalSeconds));
  m->set_timeout_ms(Low32(r.TimeoutMs));
  m->set_packet_size(Low32(r.PacketSize));
  m->set_record_type(r.RecordType);
  m->set_method(r.Method);
  m->set_keyword(r.Keyword);
  m->set_keyword_invert(r.KeywordInvert);
  m->set_accepted_statuses(r.AcceptedStatuses);
  // Headers go into the protobuf map field, and TakeMap reads them back on decode.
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

// No field is validated or defaulted. Decoding assigns the int32 values, so values that were cut
// by Low32 stay cut.
cfg::ProbeParams FromProto(const v1::ProbeParams& m) {
  cfg::ProbeParams r;
  // The assignment order differs from ToProto. That is harmless, since each assignment is
  // independent.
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

void ToProto(const cfg::ProbeTarget& r, v1::ProbeTarget* m) {
  m->set_kind(r.Kind);
  m->set_target(r.Target);
  // Because Params is held by value, the params sub-message is always present after encoding, even
  // when every field in it is zero.
  ToProto(r.Params, m->mutable_params());  // held by value: always sent
  m->set_name(r.Name);
  m->set_monitor_id(r.MonitorID);
  // ConfigSerial is cut to its low 32 bits, like the other integers sent through Low32.
  m->set_config_serial(Low32(r.ConfigSerial));
  m->set_proxy_id(r.ProxyID);
}

cfg::ProbeTarget FromProto(const v1::ProbeTarget& m) {
  // C++ requires designated initializers in the order the members are declared, so this list
  // follows ProbeTarget's declaration order rather than the proto's field order.
  return cfg::ProbeTarget{.MonitorID = m.monitor_id(),
                          .Kind = m.kind(),
                          .Name = m.name(),
                          .Target = m.target(),
                          .Params = FromProto(m.params()),
                          .ProxyID = m.proxy_id(),
                          .ConfigSerial = m.config_serial()};
}

void ToProto(const cfg::ProxySpec& r, v1::ProxySpec* m) {
  // Every field, including the WireGuard key fields, is copied as given with no transformation.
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

// The wg_* integers return as int32 values, so any value cut by Low32 on encoding stays cut.
cfg::ProxySpec FromProto(const v1::ProxySpec& m) {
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

void ToProto(const cfg::GameProfile& r, v1::GameProfile* m) {
  m->set_id(r.ID);
  m->set_name(r.Name);
  // Encoding writes the list's elements. Decoding uses TakeOptStrings, unlike the TakeStrings used
  // for Scopes, because on the wire an empty list and an unset one look the same.
  PutStrings(r.Exe, m->mutable_exe());
  m->set_target_fps(Low32(r.TargetFPS));
  m->set_tier(r.Tier);
}

cfg::GameProfile FromProto(const v1::GameProfile& m) {
  // Designated initializers again follow GameProfile's declaration order.
  return cfg::GameProfile{.ID = m.id(),
                          .Name = m.name(),
                          .Exe = TakeOptStrings(m.exe()),
                          .TargetFPS = m.target_fps(),
                          .Tier = m.tier()};
}

void ToProto(const cfg::GameConfig& r, v1::GameConfig* m) {
  m->set_version(Low32(r.Version));
  m->set_record_unmatched(r.RecordUnmatched);
  // Profiles are written in order, and TakeList reads them back in the same order.
  PutList(r.Profiles, m->mutable_profiles());
}

cfg::GameConfig FromProto(const v1::GameConfig& m) {
  return cfg::GameConfig{.Version = m.version(),
                         .RecordUnmatched = m.record_unmatched(),
                         .Profiles = TakeList<cfg::GameProfile>(m.profiles())};
}

void ToProto(const cfg::DiagPolicy& r, v1::DiagPolicy* m) {
  m->set_enabled(r.Enabled);
  m->set_consecutive_failures(Low32(r.ConsecutiveFailures));
  m->set_cooldown_seconds(Low32(r.CooldownSeconds));
  m->set_max_hops(Low32(r.MaxHops));
  m->set_attempts(Low32(r.Attempts));
  m->set_per_hop_timeout_ms(Low32(r.PerHopTimeoutMs));
  m->set_budget_ms(Low32(r.BudgetMs));
  // Serial is passed without Low32, unlike the other integers in this message.
  m->set_serial(r.Serial);
}

cfg::DiagPolicy FromProto(const v1::DiagPolicy& m) {
  // The initializer order follows DiagPolicy's declaration order, which puts Serial third.
  return cfg::DiagPolicy{.Enabled = m.enabled(),
                         .ConsecutiveFailures = m.consecutive_failures(),
                         .Serial = m.serial(),
                         .CooldownSeconds = m.cooldown_seconds(),
                         .MaxHops = m.max_hops(),
                         .Attempts = m.attempts(),
                         .PerHopTimeoutMs = m.per_hop_timeout_ms(),
                         .BudgetMs = m.budget_ms()};
}

void ToProto(const cfg::SnapshotTargetRef& r, v1::SnapshotTargetRef* m) {
  m->set_monitor_id(r.MonitorID);
  m->set_kind(r.Kind);
  m->set_target(r.Target);
  m->set_port(Low32(r.Port));
  m->set_iface(r.Iface);
}

cfg::SnapshotTargetRef FromProto(const v1::SnapshotTargetRef& m) {
  return cfg::SnapshotTargetRef{.MonitorID = m.monitor_id(),
                                .Kind = m.kind(),
                                .Target = m.target(),
                                .Port = m.port(),
                                .Iface = m.iface()};
}

// ---- configuration ----

void ToProto(const cfg::DesiredState& r, v1::DesiredState* m) {
  // ConfigVersion is cut to its low 32 bits like the other integers.
  m->set_config_version(Low32(r.ConfigVersion));
  // An unset list and an empty one both put no elements on the wire. On decode, TakeOptList
  // decides which of the two is returned.
  if (r.ProbeTargets) PutList(*r.ProbeTargets, m->mutable_probe_targets());
  // Held by value: sent even when both intervals are 0.
  v1::Intervals* iv = m->mutable_intervals();
  iv->set_base_seconds(Low32(r.Intervals.BaseSeconds));
  iv->set_regular_seconds(Low32(r.Intervals.RegularSeconds));
  PutList(r.Proxies, m->mutable_proxies());
  // Game and Diag are written only when present, so their absence survives the trip.
  if (r.Game) ToProto(*r.Game, m->mutable_game());
  if (r.Diag) ToProto(*r.Diag, m->mutable_diag());
}

cfg::DesiredState FromProto(const v1::DesiredState& m) {
  cfg::DesiredState r;
  r.ConfigVersion = m.config_version();
  r.ProbeTargets = TakeOptList<cfg::ProbeTarget>(m.probe_targets());
  // An absent intervals message reads as its default instance, so both intervals decode to 0.
  r.Intervals.BaseSeconds = m.intervals().base_seconds();
  r.Intervals.RegularSeconds = m.intervals().regular_seconds();
  r.Proxies = TakeList<cfg::ProxySpec>(m.proxies());
  // The has_ checks are needed because reading an absent sub-message gives a default instance.
  // Without them, an absent Game or Diag would decode as present with every field at zero.
  if (m.has_game()) r.Game = FromProto(m.game());
  if (m.has_diag()) r.Diag = FromProto(m.diag());
  return r;
}

void ToProto(const cfg::SnapshotRequest& r, v1::SnapshotRequest* m) {
  m->set_request_id(r.RequestID);
  // Scopes are written in order, and TakeStrings reads them back unchanged.
  PutStrings(r.Scopes, m->mutable_scopes());
}

cfg::SnapshotRequest FromProto(const v1::SnapshotRequest& m) {
  return cfg::SnapshotRequest{.RequestID = m.request_id(), .Scopes = TakeStrings(m.scopes())};
}

void ToProto(const cfg::IncidentSnapshotRequest& r, v1::IncidentSnapshotRequest* m) {
  m->set_request_id(r.RequestID);
  m->set_incident_id(r.IncidentID);
  PutList(r.Targets, m->mutable_targets());
  // BudgetMs is cut to its low 32 bits, just as DiagPolicy's is.
  m->set_budget_ms(Low32(r.BudgetMs));
}

cfg::IncidentSnapshotRequest FromProto(const v1::IncidentSnapshotRequest& m) {
  // Targets comes last to match the order in which IncidentSnapshotRequest declares its members.
  return cfg::IncidentSnapshotRequest{.RequestID = m.request_id(),
                                      .IncidentID = m.incident_id(),
                                      .BudgetMs = m.budget_ms(),
                                      .Targets = TakeList<cfg::SnapshotTargetRef>(m.targets())};
}

}  // namespace quorvin::protocol::wire::pb
