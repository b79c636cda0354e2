/*
 * Checks that every string reachable from a wire Frame holds valid UTF-8 and names the first one
 * that does not. ValidateUTF8 hands the frame to an overload of Check that switches on the one-of
 * member, and each message's Check combines S for single strings, repeated strings and maps, Each
 * for repeated sub-messages and Sub for present singular ones. First keeps the leftmost non-null
 * name, so the result is a qualified name such as "Metric.kind". That name becomes an error that
 * carries the shared ErrInvalidUTF8 value. The byte test is ValidText, which skips leading ASCII
 * eight bytes at a time before calling base::text::ValidUTF8.
 */
#include "protocol/wire/pb/utf8.h"

#include <cstring>
#include <string>

#include "base/text/text.h"

namespace quorvin::protocol::wire::pb {

namespace {

namespace v1 = ::quorvin::wire::v1;
using google::protobuf::Map;
using google::protobuf::RepeatedPtrField;

// Each Check returns the name of the first string field holding invalid UTF-8 ("Metric.kind"),
// or nullptr. The walk uses the generated accessors rather than reflection: it runs on every
// frame sent, and reflection would cost about as much as the encoding itself. The tests walk the
// schema by reflection to prove that no string field is missed here.

bool Valid(const std::string& s) { return ValidText(s); }

// Returns the qualified field name rather than a bool, so the result can be fed straight into
// First.
const char* S(const std::string& s, const char* name) { return Valid(s) ? nullptr : name; }

// Reports the field name only, not which element failed; the scan stops at the first bad element.
const char* S(const RepeatedPtrField<std::string>& list, const char* name) {
  for (const std::string& s : list)
    if (!Valid(s)) return name;
  return nullptr;
}

// Both keys and values are checked, since map keys are proto3 strings that also need valid UTF-8
// on the wire.
const char* S(const Map<std::string, std::string>& map, const char* name) {
  for (const auto& [k, v] : map)
    if (!Valid(k) || !Valid(v)) return name;
  return nullptr;
}

// All arguments are evaluated before First runs, so every check listed in a call runs even after
// an earlier one has failed. The argument order alone decides which name is reported.
template <class... P>
const char* First(P... names) {
  const char* out = nullptr;
  ((out = out ? out : names), ...);
  return out;
}

// The overloads call each other (Packet calls Metric, TraceResult calls TraceHop, and so on) and
// are defined in no fixed order, so all are declared first. Frame is missing from this list
// because only ValidateUTF8 calls it, after its definition.
const char* Check(const v1::Hello& m);
const char* Check(const v1::PermissionReport& m);
const char* Check(const v1::MonitorStatus& m);
const char* Check(const v1::MonitorStatusEntry& m);
const char* Check(const v1::Packet& m);
const char* Check(const v1::Metric& m);
const char* Check(const v1::GameRun& m);
const char* Check(const v1::GameBucket& m);
const char* Check(const v1::GameGap& m);
const char* Check(const v1::GameHostSecond& m);
const char* Check(const v1::Event& m);
const char* Check(const v1::InventoryItem& m);
const char* Check(const v1::InterfaceSnapshot& m);
const char* Check(const v1::InterfaceState& m);
const char* Check(const v1::WiFiInfo& m);
const char* Check(const v1::HostSnapshot& m);
const char* Check(const v1::SnapshotScopeResult& m);
const char* Check(const v1::ProcessInfo& m);
const char* Check(const v1::ConnectionInfo& m);
const char* Check(const v1::DesiredState& m);
const char* Check(const v1::GameConfig& m);
const char* Check(const v1::GameProfile& m);
const char* Check(const v1::SnapshotRequest& m);
const char* Check(const v1::ProbeTarget& m);
const char* Check(const v1::ProxySpec& m);
const char* Check(const v1::ProbeParams& m);
const char* Check(const v1::IncidentSnapshotRequest& m);
const char* Check(const v1::SnapshotTargetRef& m);
const char* Check(const v1::IncidentSnapshot& m);
const char* Check(const v1::SnapshotGroupResult& m);
const char* Check(const v1::SnapshotNetwork& m);
const char* Check(const v1::SnapshotInterface& m);
const char* Check(const v1::SnapshotRoute& m);
const char* Check(const v1::SnapshotAgentInfo& m);
const char* Check(const v1::SnapshotTargetResult& m);
const char* Check(const v1::TraceResult& m);
const char* Check(const v1::TraceHop& m);
const char* Check(const v1::TraceAttempt& m);

// Returns the name from the first element that fails, because a field name cannot say which
// element it came from.
template <class M>
const char* Each(const RepeatedPtrField<M>& list) {
  for (const M& m : list)
    if (const char* bad = Check(m)) return bad;
  return nullptr;
}

// A sub-message only when present: an absent one holds no text.
template <class M>
const char* Sub(bool has, const M& m) {
  // An unset sub-message accessor returns the default instance, so the presence test saves walking
  // it.
  return has ? Check(m) : nullptr;
}

// schema_version and reported_config_version are numbers, so only the string fields and the
// permissions sub-message are checked.
const char* Check(const v1::Hello& m) {
  return First(S(m.hostname(), "Hello.hostname"), S(m.platform(), "Hello.platform"),
               S(m.agent_version(), "Hello.agent_version"),
               Sub(m.has_permissions(), m.permissions()));
}

const char* Check(const v1::PermissionReport& m) {
  return First(S(m.supported(), "PermissionReport.supported"),
               S(m.granted(), "PermissionReport.granted"),
               S(m.effective(), "PermissionReport.effective"),
               S(m.source(), "PermissionReport.source"),
               S(m.policy_hash(), "PermissionReport.policy_hash"),
               S(m.unsupported_reasons(), "PermissionReport.unsupported_reasons"));
}

const char* Check(const v1::MonitorStatus& m) {
  return First(S(m.policy_hash(), "MonitorStatus.policy_hash"), Each(m.statuses()));
}

const char* Check(const v1::MonitorStatusEntry& m) {
  return First(S(m.monitor_id(), "MonitorStatusEntry.monitor_id"),
               S(m.status(), "MonitorStatusEntry.status"),
               S(m.missing_permissions(), "MonitorStatusEntry.missing_permissions"),
               S(m.matched_selector(), "MonitorStatusEntry.matched_selector"),
               S(m.reason(), "MonitorStatusEntry.reason"));
}

// Covers Packet's two strings and every repeated sub-message list; schema_version, sequence,
// sent_at and reported_config_version hold no text.
const char* Check(const v1::Packet& m) {
  return First(S(m.agent_id(), "Packet.agent_id"), S(m.site_id(), "Packet.site_id"),
               Each(m.metrics()), Each(m.events()), Each(m.inventory_delta()),
               Each(m.interface_snapshots()), Each(m.game_runs()), Each(m.game_buckets()),
               Each(m.game_gaps()), Each(m.game_host_seconds()), Each(m.trace_results()));
}

const char* Check(const v1::Metric& m) {
  return First(S(m.kind(), "Metric.kind"), S(m.target(), "Metric.target"),
               S(m.layer(), "Metric.layer"), S(m.unit(), "Metric.unit"),
               S(m.labels(), "Metric.labels"), S(m.monitor_id(), "Metric.monitor_id"));
}

const char* Check(const v1::GameRun& m) {
  return First(S(m.id(), "GameRun.id"), S(m.proc(), "GameRun.proc"),
               S(m.title(), "GameRun.title"), S(m.source(), "GameRun.source"),
               S(m.caps(), "GameRun.caps"), S(m.profile_id(), "GameRun.profile_id"));
}

// The histogram and present-mode messages are checked inline. According to the schema, layout,
// mode and api are their only strings, and the other sub-messages of a bucket hold only numbers.
const char* Check(const v1::GameBucket& m) {
  return First(S(m.run_id(), "GameBucket.run_id"),
               m.has_hist() ? S(m.hist().layout(), "GameHistogram.layout") : nullptr,
               m.has_present() ? First(S(m.present().mode(), "GamePresent.mode"),
                                       S(m.present().api(), "GamePresent.api"))
                               : nullptr,
               S(m.quality(), "GameBucket.quality"));
}

const char* Check(const v1::GameGap& m) {
  return First(S(m.id(), "GameGap.id"), S(m.run_id(), "GameGap.run_id"),
               S(m.reason(), "GameGap.reason"));
}

// cpu, mem, gpu and cpu_clock hold only numbers, so the quality list is the only text in a host
// second.
const char* Check(const v1::GameHostSecond& m) { return S(m.quality(), "GameHostSecond.quality"); }

const char* Check(const v1::Event& m) {
  return First(S(m.id(), "Event.id"), S(m.type(), "Event.type"), S(m.layer(), "Event.layer"),
               S(m.severity(), "Event.severity"), S(m.message(), "Event.message"),
               S(m.attrs(), "Event.attrs"));
}

const char* Check(const v1::InventoryItem& m) {
  return First(S(m.kind(), "InventoryItem.kind"), S(m.op(), "InventoryItem.op"),
               S(m.id(), "InventoryItem.id"), S(m.mac(), "InventoryItem.mac"),
               S(m.ip(), "InventoryItem.ip"), S(m.hostname(), "InventoryItem.hostname"),
               S(m.vendor(), "InventoryItem.vendor"));
}

const char* Check(const v1::InterfaceSnapshot& m) {
  return First(S(m.wifi_state(), "InterfaceSnapshot.wifi_state"),
               S(m.wifi_reason(), "InterfaceSnapshot.wifi_reason"), Each(m.interfaces()),
               Sub(m.has_default_route(), m.default_route()));
}

const char* Check(const v1::InterfaceState& m) {
  return First(S(m.name(), "InterfaceState.name"), S(m.addrs(), "InterfaceState.addrs"),
               S(m.gateway(), "InterfaceState.gateway"), S(m.dns(), "InterfaceState.dns"),
               Sub(m.has_wifi(), m.wifi()));
}

const char* Check(const v1::WiFiInfo& m) {
  return First(S(m.state(), "WiFiInfo.state"), S(m.reason(), "WiFiInfo.reason"),
               S(m.ssid(), "WiFiInfo.ssid"), S(m.band(), "WiFiInfo.band"));
}

const char* Check(const v1::HostSnapshot& m) {
  return First(S(m.request_id(), "HostSnapshot.request_id"), Each(m.processes()),
               Each(m.connections()), Each(m.scopes()));
}

const char* Check(const v1::SnapshotScopeResult& m) {
  return First(S(m.scope(), "SnapshotScopeResult.scope"),
               S(m.status(), "SnapshotScopeResult.status"),
               S(m.reason(), "SnapshotScopeResult.reason"));
}

// user is an optional string and needs no presence test: an unset field returns the default value,
// which passes.
const char* Check(const v1::ProcessInfo& m) {
  return First(S(m.name(), "ProcessInfo.name"), S(m.user(), "ProcessInfo.user"),
               S(m.status(), "ProcessInfo.status"));
}

const char* Check(const v1::ConnectionInfo& m) {
  return First(S(m.proto(), "ConnectionInfo.proto"),
               S(m.local_addr(), "ConnectionInfo.local_addr"),
               S(m.remote_addr(), "ConnectionInfo.remote_addr"),
               S(m.state(), "ConnectionInfo.state"),
               S(m.process_name(), "ConnectionInfo.process_name"));
}

// intervals and diag hold only numeric and boolean fields, so probe targets, proxies and the game
// config are the only parts of DesiredState with text.
const char* Check(const v1::DesiredState& m) {
  return First(Each(m.probe_targets()), Each(m.proxies()), Sub(m.has_game(), m.game()));
}

const char* Check(const v1::GameConfig& m) { return Each(m.profiles()); }

const char* Check(const v1::GameProfile& m) {
  return First(S(m.id(), "GameProfile.id"), S(m.name(), "GameProfile.name"),
               S(m.exe(), "GameProfile.exe"), S(m.tier(), "GameProfile.tier"));
}

const char* Check(const v1::SnapshotRequest& m) {
  return First(S(m.request_id(), "SnapshotRequest.request_id"),
               S(m.scopes(), "SnapshotRequest.scopes"));
}

const char* Check(const v1::ProbeTarget& m) {
  return First(S(m.kind(), "ProbeTarget.kind"), S(m.target(), "ProbeTarget.target"),
               Sub(m.has_params(), m.params()), S(m.name(), "ProbeTarget.name"),
               S(m.monitor_id(), "ProbeTarget.monitor_id"),
               S(m.proxy_id(), "ProbeTarget.proxy_id"));
}

// Every string field of ProxySpec is listed, including the credential and key fields;
// config_serial, port, connect_timeout_ms, wg_mtu and wg_keepalive_seconds are numbers.
const char* Check(const v1::ProxySpec& m) {
  return First(S(m.id(), "ProxySpec.id"), S(m.name(), "ProxySpec.name"),
               S(m.type(), "ProxySpec.type"), S(m.host(), "ProxySpec.host"),
               S(m.username(), "ProxySpec.username"), S(m.password(), "ProxySpec.password"),
               S(m.dns_mode(), "ProxySpec.dns_mode"),
               S(m.wg_private_key(), "ProxySpec.wg_private_key"),
               S(m.wg_peer_public_key(), "ProxySpec.wg_peer_public_key"),
               S(m.wg_preshared_key(), "ProxySpec.wg_preshared_key"),
               S(m.wg_endpoint(), "ProxySpec.wg_endpoint"),
               S(m.wg_allowed_ips(), "ProxySpec.wg_allowed_ips"),
               S(m.wg_local_addrs(), "ProxySpec.wg_local_addrs"),
               S(m.wg_dns(), "ProxySpec.wg_dns"));
}

// The string fields are listed in field-number order, and the numeric and boolean parameters in
// between are skipped.
const char* Check(const v1::ProbeParams& m) {
  return First(S(m.record_type(), "ProbeParams.record_type"),
               S(m.method(), "ProbeParams.method"), S(m.keyword(), "ProbeParams.keyword"),
               S(m.accepted_statuses(), "ProbeParams.accepted_statuses"),
               S(m.headers(), "ProbeParams.headers"), S(m.body(), "ProbeParams.body"),
               S(m.resolver_server(), "ProbeParams.resolver_server"),
               S(m.resolver_protocol(), "ProbeParams.resolver_protocol"),
               S(m.nat_transport(), "ProbeParams.nat_transport"),
               S(m.stun_server2(), "ProbeParams.stun_server2"),
               S(m.interface(), "ProbeParams.interface"));
}

const char* Check(const v1::IncidentSnapshotRequest& m) {
  return First(S(m.request_id(), "IncidentSnapshotRequest.request_id"),
               S(m.incident_id(), "IncidentSnapshotRequest.incident_id"), Each(m.targets()));
}

const char* Check(const v1::SnapshotTargetRef& m) {
  return First(S(m.monitor_id(), "SnapshotTargetRef.monitor_id"),
               S(m.kind(), "SnapshotTargetRef.kind"), S(m.target(), "SnapshotTargetRef.target"),
               S(m.iface(), "SnapshotTargetRef.iface"));
}

// resources is not walked because SnapshotResources holds only numbers.
const char* Check(const v1::IncidentSnapshot& m) {
  return First(S(m.request_id(), "IncidentSnapshot.request_id"),
               S(m.incident_id(), "IncidentSnapshot.incident_id"), Each(m.groups()),
               Sub(m.has_network(), m.network()), Sub(m.has_agent(), m.agent()),
               Each(m.targets()));
}

const char* Check(const v1::SnapshotGroupResult& m) {
  return First(S(m.group(), "SnapshotGroupResult.group"),
               S(m.status(), "SnapshotGroupResult.status"),
               S(m.reason(), "SnapshotGroupResult.reason"));
}

const char* Check(const v1::SnapshotNetwork& m) {
  return First(Each(m.interfaces()), Sub(m.has_default_route(), m.default_route()),
               S(m.dns_servers(), "SnapshotNetwork.dns_servers"));
}

const char* Check(const v1::SnapshotInterface& m) {
  return First(S(m.name(), "SnapshotInterface.name"), S(m.addrs(), "SnapshotInterface.addrs"));
}

const char* Check(const v1::SnapshotRoute& m) {
  return First(S(m.gateway(), "SnapshotRoute.gateway"),
               S(m.interface(), "SnapshotRoute.interface"));
}

const char* Check(const v1::SnapshotAgentInfo& m) {
  return First(S(m.agent_id(), "SnapshotAgentInfo.agent_id"),
               S(m.hostname(), "SnapshotAgentInfo.hostname"),
               S(m.platform(), "SnapshotAgentInfo.platform"),
               S(m.agent_version(), "SnapshotAgentInfo.agent_version"));
}

const char* Check(const v1::SnapshotTargetResult& m) {
  return First(S(m.monitor_id(), "SnapshotTargetResult.monitor_id"),
               S(m.kind(), "SnapshotTargetResult.kind"),
               S(m.target(), "SnapshotTargetResult.target"),
               S(m.resolved_ips(), "SnapshotTargetResult.resolved_ips"),
               S(m.endpoints(), "SnapshotTargetResult.endpoints"),
               S(m.error_class(), "SnapshotTargetResult.error_class"));
}

// hops is checked in its field-number position, so a bad hop address is reported ahead of a bad
// path_scope.
const char* Check(const v1::TraceResult& m) {
  return First(S(m.report_id(), "TraceResult.report_id"), S(m.mode(), "TraceResult.mode"),
               S(m.status(), "TraceResult.status"), S(m.reason(), "TraceResult.reason"),
               S(m.destination_ip(), "TraceResult.destination_ip"), Each(m.hops()),
               S(m.path_scope(), "TraceResult.path_scope"),
               S(m.egress_proxy_id(), "TraceResult.egress_proxy_id"),
               S(m.dest_key(), "TraceResult.dest_key"), S(m.dest_host(), "TraceResult.dest_host"),
               S(m.subject_kind(), "TraceResult.subject_kind"),
               S(m.subject_reason(), "TraceResult.subject_reason"),
               S(m.fallback_from(), "TraceResult.fallback_from"),
               S(m.fallback_reason(), "TraceResult.fallback_reason"),
               S(m.trigger_reason(), "TraceResult.trigger_reason"));
}

const char* Check(const v1::TraceHop& m) { return Each(m.attempts()); }

const char* Check(const v1::TraceAttempt& m) {
  return First(S(m.responder_addr(), "TraceAttempt.responder_addr"),
               S(m.hostname(), "TraceAttempt.hostname"));
}

// Only the member actually set is walked; the other one-of members read back as defaults and would
// hold nothing to check.
const char* Check(const v1::Frame& m) {
  switch (m.msg_case()) {
    case v1::Frame::kHello: return Check(m.hello());
    case v1::Frame::kPacket: return Check(m.packet());
    case v1::Frame::kHostSnapshot: return Check(m.host_snapshot());
    case v1::Frame::kMonitorStatus: return Check(m.monitor_status());
    case v1::Frame::kIncidentSnapshot: return Check(m.incident_snapshot());
    case v1::Frame::kAck: return nullptr;  // no text in an acknowledgement
    case v1::Frame::kDesiredState: return Check(m.desired_state());
    case v1::Frame::kSnapshotRequest: return Check(m.snapshot_request());
    case v1::Frame::kIncidentSnapshotRequest: return Check(m.incident_snapshot_request());
    // An empty frame has no text.
    case v1::Frame::MSG_NOT_SET: return nullptr;
  }
  // Reached only for a msg_case value outside the listed enumerators.
  return nullptr;
}

}  // namespace

// Splits the check into a fast pass over plain ASCII and a full decode of whatever remains.
bool ValidText(std::string_view s) {
  // Plain ASCII is the rule; look at eight bytes at a time before decoding anything.
  const char* p = s.data();
  size_t n = s.size();
  // Each 8-byte block is copied into a word, so the bytes may sit at any alignment. Any byte with
  // its high bit set stops the skip, and that block plus the rest goes to the decoder.
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // A block skipped here is pure ASCII, so a multi-byte sequence never starts before p. For
    // example, with a 10-byte string whose last two bytes form one two-byte character, the first 8
    // bytes are skipped and only those 2 are decoded.
    if (w & 0x8080808080808080ull) break;
    p += 8;
    n -= 8;
  }
  // Also called with the empty view when the whole string was consumed in 8-byte blocks, for
  // example any 16-byte ASCII string.
  return base::text::ValidUTF8(std::string_view(p, n));
}

// Builds a message such as "string field quorvin.wire.v1.Metric.kind contains invalid UTF-8" and
// passes ErrInvalidUTF8() along with it to base::errors::Make, so the specific error is tied to
// the shared one.
base::errors::Error InvalidUTF8In(const char* field) {
  return base::errors::Make(
      std::string("string field quorvin.wire.v1.") + field + " contains invalid UTF-8",
      {ErrInvalidUTF8()});
}

// A function-local static is built once, on first call, and the same object is returned by
// reference every time after.
const base::errors::Error& ErrInvalidUTF8() {
  static const base::errors::Error err =
      base::errors::New("string field contains invalid UTF-8");
  return err;
}

// An empty Error means every string in the frame passed; otherwise the error names the first
// failing field in walk order.
base::errors::Error ValidateUTF8(const v1::Frame& m) {
  const char* bad = Check(m);
  if (!bad) return {};
  return InvalidUTF8In(bad);
}

}  // namespace quorvin::protocol::wire::pb
