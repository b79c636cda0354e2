// Incident attribution, the package's side: the facts an attribution is decided from (the
// incident's members, the agent's firing availability signals, its passing monitors and the
// traceroutes attached to the incident), the rules that turn them into a cause word and clues,
// and storing the result on the incident. Everything runs on the caller's transaction and thread
// and keeps nothing between calls; the host helpers are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/net.h"
#include "server-core/fault/attribution.h"
#include "server-core/fault/records.h"
#include "server-core/notifytext/payload.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::fault {

using base::time::Duration;

// One of the agent's monitors with availability state, marked healthy when a fresh passing
// round of its current configuration vouches for its path.
struct refState {
  std::string targetID;
  std::string kind;
  std::string target;
  std::string name;
  std::string proxyID;  // empty: direct
  bool healthy = false;
  bool operator==(const refState&) const = default;
};

// One traceroute attached to an incident through a firing signal.
struct traceFact {
  std::string subjectKind;  // target, resolver, proxy, wg_endpoint, stun_server
  std::string targetID;     // target of the signal the report is attached to
  std::string status;
  bool reached = false;
  bool sawAnyHop = false;
  bool sawPublicHop = false;
  std::string lastPublicHop;  // normalised; empty when none
  bool operator==(const traceFact&) const = default;
};

// The firing members of an incident, every detector, in stored order.
Result<std::vector<Member>> loadMembers(const Context& ctx, store::Querier& q,
                                        std::string_view incident_id);
// The agent's firing availability signals of every incident, in stored order.
Result<std::vector<Member>> loadAgentFiring(const Context& ctx, store::Querier& q,
                                            std::string_view agent_id);
// The agent's enabled monitors that it reports active, with their health at now.
Result<std::vector<refState>> loadReferences(const Context& ctx, store::Querier& q,
                                             std::string_view agent_id, Time now);
// How long a reference's last round stays fresh: from the agent's reported schedule when it
// gave an interval and a deadline, else from the monitor's own parameters (malformed params
// JSON counts as none).
Duration referenceStaleAfter(std::string_view kind, std::string_view params_json,
                             std::optional<int64_t> effective_interval_s,
                             std::optional<int64_t> cycle_deadline_ms,
                             std::optional<int64_t> upload_interval_s);
// The later of the two times present; nothing when neither is.
std::optional<Time> assignmentCutoff(std::optional<Time> config_changed_at,
                                     std::optional<Time> assigned_at);
// The newest usable traceroute per subject kind and target of the incident, newest first.
Result<std::vector<traceFact>> loadTraceFacts(const Context& ctx, store::Querier& q,
                                              std::string_view incident_id);
// The answering hop addresses of a report in TTL, then attempt order.
Result<std::vector<std::string>> queryTraceHops(const Context& ctx, store::Querier& q,
                                                std::string_view report_id);

// The lower-case host or IP literal of a target text (URL, host:port, bare host, IP literal,
// bracketed IPv6), or empty.
std::string attributionHost(std::string_view target);
bool isIPLiteral(std::string_view host);
// Loopback, private, link-local, unspecified or carrier-grade NAT; a name is never private.
bool isPrivateHost(std::string_view host);
// 100.64.0.0/10, also in its IPv4-mapped IPv6 form.
bool isCGNAT(const base::net::Addr& addr);

// A decided attribution: the cause word ("" when the evidence is insufficient) and its clues.
struct attribution {
  std::string word;
  std::vector<notifytext::AttributionClue> clues;
};

// Decides the attribution of an incident from its members and trace facts, loading the agent's
// firing signals and references at now. Only the loaders' errors are returned.
Result<attribution> computeAttribution(const Context& ctx, store::Querier& q,
                                       const std::vector<Member>& members,
                                       const std::vector<traceFact>& traces, Time now);
// The stored JSON array of the clues; "[]" when there are none or they do not encode.
std::string marshalClues(const std::vector<notifytext::AttributionClue>& clues);

// The attribution of an incident from its already loaded firing members, as the incident
// recompute stores it.
Result<Attribution> attributeIncident(const Context& ctx, store::Querier& q,
                                      std::string_view incident_id,
                                      const std::vector<Member>& members, Time now);

// RecomputeAttributionTx at now.
Result<AttributionRecompute> recomputeAttributionAt(const Context& ctx, store::Tx& tx,
                                                    std::string_view incident_id, Time now);

// Recomputes every incident holding a firing availability signal of the agent; returns the
// incidents that changed and the targets of their firing signals (a target may repeat).
Result<AttributionChanges> recomputeAgentAttributions(const Context& ctx, store::Tx& tx,
                                                      std::string_view agent_id, Time now);

}  // namespace quorvin::servercore::fault
