// The facts an attribution is decided from, read inside the caller's transaction, and the host
// normalisation that makes target texts, trace hops and references comparable.
#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "base/json/json.h"
#include "protocol/config/timing.h"
#include "server-core/fault/attribution_internal.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;
namespace net = base::net;

namespace {

// Both member loaders read the same columns; the proxy's name is its current one.
constexpr char kMemberSelect[] =
    "SELECT s.agent_id, s.site_id, s.detector_key, s.probe_kind, s.target_id, s.target_name, "
    "s.target_addr, s.proxy_id, s.proxy_type, s.proxy_addr, COALESCE(p.name, ''), "
    "s.reason_code, s.severity, COALESCE(s.layer, '') "
    "FROM fault_signals s LEFT JOIN proxies p ON p.id = s.proxy_id ";

// Scans the fourteen columns of kMemberSelect into a Member in select order, so a column added to
// the query needs its field added to this Scan at the same position; both member loaders go
// through here.
Result<std::vector<Member>> scanMemberFacts(Result<store::Rows> rows) {
  return store::CollectRows<Member>(std::move(rows), [](store::Rows& r, Member& m) {
    return r.Scan(m.AgentID, m.SiteID, m.DetectorKey, m.ProbeKind, m.TargetID, m.TargetName,
                  m.TargetAddr, m.ProxyID, m.ProxyType, m.ProxyAddr, m.ProxyName, m.ReasonCode,
                  m.Severity, m.Layer);
  });
}

// Drops any run of '[' or ']' from both ends and leaves inner text alone, so "[2001:db8::1]"
// becomes "2001:db8::1" and a host without brackets comes back as is.
std::string_view stripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  // Casting to unsigned char keeps std::isspace defined for bytes above 127.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns every firing signal of the incident, whatever its detector, in insertion order; resolved
// signals are left out, and a proxy row that no longer exists only leaves ProxyName empty instead
// of dropping the member.
Result<std::vector<Member>> loadMembers(const Context& ctx, store::Querier& q,
                                        std::string_view incident_id) {
  auto members = scanMemberFacts(q.Query(
      ctx,
      std::string(kMemberSelect) +
          "WHERE s.incident_id = ? AND s.state = 'firing' ORDER BY s.rowid",
      {incident_id}));
  if (!members) return errors::Wrap(members.error(), "fault: load members");
  return members;
}

// Unlike loadMembers this spans all of the agent's incidents but keeps only firing availability
// signals, so latency degradation signals never appear here.
Result<std::vector<Member>> loadAgentFiring(const Context& ctx, store::Querier& q,
                                            std::string_view agent_id) {
  auto firing = scanMemberFacts(q.Query(
      ctx,
      std::string(kMemberSelect) +
          "WHERE s.agent_id = ? AND s.state = 'firing' AND s.detector_key = ? ORDER BY s.rowid",
      {agent_id, kDetectorAvailability}));
  if (!firing) return errors::Wrap(firing.error(), "fault: load agent firing");
  return firing;
}

// Chooses the schedule the staleness window is built from: the agent's reported interval and
// deadline when both are present and at least 1, else the interval and deadline derived from the
// monitor's kind and params. With reported 30 s, 20000 ms and upload 60 s the window is 210 s; the
// same with upload 0 gives 150 s.
Duration referenceStaleAfter(std::string_view kind, std::string_view params_json,
                             std::optional<int64_t> effective_interval_s,
                             std::optional<int64_t> cycle_deadline_ms,
                             std::optional<int64_t> upload_interval_s) {
  namespace config = protocol::config;
  using base::time::Millisecond;
  using base::time::Second;
  config::ProbeParams params;
  // Params that fail to parse count as no params; resetting drops any fields set before the
  // failure.
  if (base::json::Unmarshal(params_json, params)) params = {};
  // A reported interval without a usable deadline, or the reverse, is ignored whole, and this
  // fallback never adds upload slack, so "http" reported at 5 s with deadline 0 gets the same 150
  // s as no report.
  if (!effective_interval_s || *effective_interval_s < 1 || !cycle_deadline_ms ||
      *cycle_deadline_ms < 1) {
    return config::StaleAfter(config::EffectiveInterval(kind, params),
                              config::CycleDeadline(kind, params), Duration());
  }
  // An absent or non-positive upload interval adds nothing to the window.
  Duration upload = upload_interval_s && *upload_interval_s > 0 ? Second * *upload_interval_s
                                                                : Duration();
  return config::StaleAfter(Second * *effective_interval_s, Millisecond * *cycle_deadline_ms,
                            upload);
}

// Gives the later of the two times when both are set, else whichever is set, else none; equal
// times return config_changed_at, the same instant.
std::optional<Time> assignmentCutoff(std::optional<Time> config_changed_at,
                                     std::optional<Time> assigned_at) {
  if (!config_changed_at) return assigned_at;
  if (!assigned_at) return config_changed_at;
  return config_changed_at->Before(*assigned_at) ? assigned_at : config_changed_at;
}

// Builds one reference per availability detector state of the agent whose monitor is enabled and
// has an active, reported status; predicted or blocked statuses, disabled monitors and other
// agents yield nothing. The reported schedule columns come back NULL when the status was reported
// for another config serial, which sends referenceStaleAfter to the monitor's own schedule.
// References keep detector_state insertion order.
Result<std::vector<refState>> loadReferences(const Context& ctx, store::Querier& q,
                                             std::string_view agent_id, Time now) {
  // The agent's reported schedule describes the monitor only for the generation it reported on.
  auto refs = store::CollectRows<refState>(
      q.Query(ctx,
              "SELECT t.id, t.kind, COALESCE(t.target, ''), COALESCE(t.name, ''), "
              "COALESCE(t.proxy_id, ''), d.fail_rounds, d.last_round_ts, "
              "CASE WHEN f.state = 'firing' THEN 1 ELSE 0 END, COALESCE(t.params, '{}'), "
              "CASE WHEN m.target_config_serial = t.config_serial "
              "THEN m.effective_interval_seconds END, "
              "CASE WHEN m.target_config_serial = t.config_serial THEN m.cycle_deadline_ms END, "
              "CASE WHEN m.target_config_serial = t.config_serial "
              "THEN m.upload_interval_seconds END, "
              "t.config_changed_at, m.assigned_at "
              "FROM detector_state d "
              "JOIN probe_tasks t ON t.id = d.target_id AND t.enabled = 1 "
              "JOIN monitor_status m ON m.agent_id = d.agent_id AND m.monitor_id = d.target_id "
              "AND m.status = 'active' AND m.source = 'reported' "
              "LEFT JOIN fault_signals f ON f.id = d.active_signal_id "
              "WHERE d.agent_id = ? AND d.detector_key = ? ORDER BY d.rowid",
              {agent_id, kDetectorAvailability}),
      [now](store::Rows& r, refState& ref) -> Error {
        // firing is 1 only when the state's active signal exists and is still firing; the LEFT
        // JOIN yields 0 otherwise.
        int64_t fail_rounds = 0, last_round = 0, firing = 0;
        std::string params;
        std::optional<int64_t> interval, deadline, upload;
        std::optional<Time> changed, assigned;
        if (Error e = r.Scan(ref.targetID, ref.kind, ref.target, ref.name, ref.proxyID,
                             fail_rounds, last_round, firing, params, interval, deadline, upload,
                             changed, assigned))
          return e;
        // last_round_ts is read as Unix seconds; 0 means no round was recorded.
        Time last = Time::Unix(last_round);
        // The window is computed per reference, since each monitor has its own kind, params and
        // reported schedule.
        Duration window = referenceStaleAfter(ref.kind, params, interval, deadline, upload);
        // Healthy needs all of: no firing signal, no failed rounds, a recorded round, that round
        // strictly inside the window, and not before the cutoff. With a 90 s window a round 89 s
        // old passes and one 91 s old fails; a round exactly at the cutoff still counts.
        std::optional<Time> cutoff = assignmentCutoff(changed, assigned);
        // A round from before the monitor's last material change or its assignment to this
        // agent vouches for nothing.
        ref.healthy = firing == 0 && fail_rounds == 0 && last_round > 0 &&
                      last.After(now.Add(-window)) && !(cutoff && last.Before(*cutoff));
        return Error();
      });
  if (!refs) return errors::Wrap(refs.error(), "fault: load references");
  return refs;
}

// Returns hop addresses in path order, by TTL then attempt, with unanswered hops (empty addr) left
// out; several answering attempts at one TTL each add an entry.
Result<std::vector<std::string>> queryTraceHops(const Context& ctx, store::Querier& q,
                                                std::string_view report_id) {
  return store::CollectRows<std::string>(q.Query(
      ctx, "SELECT addr FROM trace_hops WHERE report_id = ? AND addr <> '' ORDER BY ttl, attempt",
      {report_id}));
}

// Reads traces linked to the incident through an active link whose signal still fires and whose
// status is one of the four finished ones, newest received first, and turns each kept report's
// hops into the flags the attribution reads.
Result<std::vector<traceFact>> loadTraceFacts(const Context& ctx, store::Querier& q,
                                              std::string_view incident_id) {
  struct reportRow {
    std::string id;
    traceFact fact;
  };
  auto rows = store::CollectRows<reportRow>(
      q.Query(ctx,
              "SELECT r.id, r.subject_kind, r.status, r.reached, s.target_id "
              "FROM trace_report_refs l JOIN trace_reports r ON r.id = l.report_id "
              "JOIN fault_signals s ON s.id = l.signal_id "
              "WHERE l.incident_id = ? AND l.active = 1 AND s.state = 'firing' "
              "AND r.status IN ('succeeded', 'partial', 'failed', 'timed_out') "
              "ORDER BY r.received_at DESC, r.rowid DESC",
              {incident_id}),
      [](store::Rows& r, reportRow& row) -> Error {
        int64_t reached = 0;
        if (Error e = r.Scan(row.id, row.fact.subjectKind, row.fact.status, reached,
                             row.fact.targetID))
          return e;
        row.fact.reached = reached != 0;
        return Error();
      });
  if (!rows) return errors::Wrap(rows.error(), "fault: load trace facts");

  std::vector<traceFact> facts;
  // Keys are subject kind plus target id, so a target traced both directly and through its proxy
  // keeps one report of each subject.
  std::set<std::pair<std::string, std::string>> seen;
  for (reportRow& row : *rows) {
    // Only the newest report of a subject per target counts; older ones are not even read.
    if (!seen.emplace(row.fact.subjectKind, row.fact.targetID).second) continue;
    auto hops = queryTraceHops(ctx, q, row.id);
    if (!hops) return errors::Wrap(hops.error(), "fault: load trace hops");
    traceFact fact = std::move(row.fact);
    for (const std::string& addr : *hops) {
      fact.sawAnyHop = true;
      std::string host = attributionHost(addr);
      if (!host.empty() && !isPrivateHost(host)) {
        fact.sawPublicHop = true;
        fact.lastPublicHop = host;
      }
    }
    facts.push_back(std::move(fact));
  }
  return facts;
}

std::string attributionHost(std::string_view target) {
  std::string_view s = trimSpace(target);
  if (s.empty()) return "";
  std::string host;
  bool found = false;
  if (s.find("://") != std::string_view::npos) {
    // A text containing "://" that does not parse as a URL, or has no hostname, falls through to
    // the host:port split below.
    if (auto u = net::ParseURL(s); u && !u->Hostname().empty()) {
      host = u->Hostname();
      found = true;
    }
  }
  if (!found) {
    // When no port can be split off, the whole trimmed text is taken as the host, as with
    // "Example.COM".
    if (auto hp = net::SplitHostPort(s))
      host = hp->host;
    else
      host = std::string(s);
  }
  host = std::string(stripBrackets(host));
  // Lowercasing is byte-wise through std::tolower; an IPv4-mapped address keeps its mapped form,
  // since hosts are only compared as text.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// Brackets are stripped before parsing, so "[2001:db8::1]" counts as a literal; names never do.
bool isIPLiteral(std::string_view host) { return net::ParseAddr(stripBrackets(host)).has_value(); }

bool isPrivateHost(std::string_view host) {
  auto a = net::ParseAddr(stripBrackets(host));
  if (!a) return false;
  return a->IsLoopback() || a->IsPrivate() || a->IsLinkLocalUnicast() ||
         a->IsLinkLocalMulticast() || a->IsUnspecified() || isCGNAT(*a);
}

bool isCGNAT(const net::Addr& addr) {
  if (!addr.Is4() && !addr.Is4In6()) return false;
  auto b = addr.As4();
  return b[0] == 100 && b[1] >= 64 && b[1] <= 127;
}

}  // namespace quorvin::servercore::fault
