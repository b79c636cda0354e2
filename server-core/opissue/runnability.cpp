/*
 * Decides whether each monitor can run on an agent by comparing permission sets, and records
 * per-agent status rows. For host monitors it also raises or resolves the matching issues. The
 * required set comes from a probe's kind and params, or from a host monitor's detection settings,
 * and is closed with perm::Closure. classifyMonitor then compares it with the agent's effective,
 * granted and supported sets. Each Service entry point reads agent and monitor facts through
 * db->Read() and writes every row in one transaction. It publishes only after Commit succeeds.
 * Predicted rows replace a stored row only when it has an older target serial, or is itself a
 * prediction with the same serial.
 */
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "protocol/config/config.h"
#include "protocol/permission/permission.h"
#include "protocol/permission/required.h"
#include "server-core/opissue/issues_internal.h"
#include "server-core/opissue/runnability_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/registry/columns.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::opissue {

namespace perm = protocol::permission;
using store::Arg;

// Keeps the ids of a that b lacks, in a.Strings() order.
std::vector<std::string> diff(const perm::Set& a, const perm::Set& b) {
  std::vector<std::string> out;
  for (const std::string& id : a.Strings())
    if (!b.Has(id)) out.push_back(id);
  return out;
}

std::vector<std::string> setStrings(const std::vector<std::string>& list) {
  // Passing the list through a Set puts it into the Set's deduplicated form before it is stored or
  // shown.
  perm::Set s;
  for (const std::string& id : list) s.Add(id);
  return s.Strings();
}

// Each required id missing from effective is sorted into one bucket. It counts as unsupported only
// when it is granted but not supported. Otherwise it is blocked, including an id that is granted
// and supported but still not effective. Any blocked id wins: the result is permission_blocked
// listing only the blocked ids, and unsupported ids are dropped. For example, required {A,B},
// effective {}, granted {B} and supported {} give permission_blocked with [A].
Classification classifyMonitor(const perm::Set& required, const perm::Set& effective, const perm::Set& granted,
                               const perm::Set& supported) {
  std::vector<std::string> blocked, unsupported;
  for (const std::string& id : diff(required, effective)) {
    if (granted.Has(id) && !supported.Has(id)) {
      unsupported.push_back(id);
    } else {
      blocked.push_back(id);
    }
  }
  if (!blocked.empty()) return {kReasonPermissionBlocked, std::move(blocked)};
  if (!unsupported.empty()) return {kReasonUnsupported, std::move(unsupported)};
  return {kStatusActive, {}};
}

perm::Set probeRequired(std::string_view kind, std::string_view params) {
  protocol::config::ProbeTarget t{.Kind = std::string(kind)};
  // Params that fail to decode are reset to the default, so the requirement is computed as if none
  // were given.
  if (!params.empty() && base::json::Unmarshal(params, t.Params)) t.Params = {};
  perm::Set s;
  for (const std::string& id : perm::RequiredForTarget(t)) s.Add(id);
  return perm::Closure(s);
}

Result<perm::Set> hostRequired(const Context& ctx, store::Querier& tx, std::string_view monitor_id) {
  // These defaults apply when the monitor has no settings row: cpu, mem, load and disk are on and
  // net is off.
  int64_t cpu = 1, mem = 1, load = 1, net = 0, disk = 1;
  Error err = tx.QueryRow(ctx,
                          "SELECT cpu_enabled, mem_enabled, load_enabled, net_enabled, disk_enabled "
                          "FROM host_detection_settings WHERE target_id=?",
                          {monitor_id})
                  .Scan(cpu, mem, load, net, disk);
  // Only ErrNoRows falls through to the defaults; any other read error is returned.
  if (err && !base::errors::Is(err, store::ErrNoRows())) return base::errors::Wrap(err, "read host checks");
  perm::Set s;
  auto need = [&](int64_t on, std::string_view metric) {
    // A zero flag skips the metric. Any other value adds the permissions required for that metric
    // before the closure is taken.
    if (on == 0) return;
    for (const std::string& id : perm::RequiredForHostMetric(metric)) s.Add(id);
  };
  need(cpu, "host.cpu.pct");
  need(mem, "host.mem.pct");
  need(load, "host.load.1m");
  need(net, "host.net.rx_bps");
  need(disk, "host.disk.pct");
  return perm::Closure(s);
}

namespace {

// The column order must match the Scan in scanAgent and in readAgent. The agent name falls back to
// hostname, then to the id.
constexpr char kAgentCols[] =
    "a.id, COALESCE(NULLIF(a.display_name,''), NULLIF(a.hostname,''), a.id), a.perm_effective, a.perm_granted, "
    "a.perm_supported, COALESCE(a.policy_hash,'')";

Error scanAgent(store::Rows& r, scopedAgent& a) {
  // The permission columns are scanned as optional strings because they may be NULL.
  std::optional<std::string> eff, gr, sup;
  if (Error e = r.Scan(a.id, a.name, eff, gr, sup, a.policyHash)) return e;
  a.effective = perm::FromStrings(registry::UnmarshalStrings(eff));
  a.granted = perm::FromStrings(registry::UnmarshalStrings(gr));
  a.supported = perm::FromStrings(registry::UnmarshalStrings(sup));
  return Error();
}

// The agent with its site and the site's serial; nullopt for no row.
struct agentFacts {
  scopedAgent agent;
  std::string site;
  int64_t serial = 0;
};

Result<std::optional<agentFacts>> readAgent(const Context& ctx, store::Querier& q, std::string_view agent_id) {
  Result<std::vector<agentFacts>> rows = store::CollectRows<agentFacts>(
      q.Query(ctx,
              fmt::format("SELECT {}, a.site_id, COALESCE(s.config_serial,0) FROM agents a "
                          "LEFT JOIN sites s ON s.id=a.site_id WHERE a.id=?",
                          kAgentCols),
              {agent_id}),
      [](store::Rows& r, agentFacts& f) -> Error {
        std::optional<std::string> eff, gr, sup;
        if (Error e = r.Scan(f.agent.id, f.agent.name, eff, gr, sup, f.agent.policyHash, f.site, f.serial)) return e;
        f.agent.effective = perm::FromStrings(registry::UnmarshalStrings(eff));
        f.agent.granted = perm::FromStrings(registry::UnmarshalStrings(gr));
        f.agent.supported = perm::FromStrings(registry::UnmarshalStrings(sup));
        return Error();
      });
  if (!rows) return base::errors::Wrap(rows.error(), "read agent permissions");
  // An unknown agent yields nullopt rather than an error, so callers can skip it quietly.
  if (rows->empty()) return std::optional<agentFacts>();
  return std::optional<agentFacts>(std::move(rows->front()));
}

struct monitorFacts {
  std::string id, kind, name, target, params;
  int64_t serial = 0;
};

Result<std::vector<monitorFacts>> scopedMonitors(const Context& ctx, store::Querier& q, std::string_view site_id,
                                                 std::string_view agent_id, bool host) {
  return store::CollectRows<monitorFacts>(
      q.Query(ctx,
              fmt::format("SELECT t.id, t.kind, COALESCE(t.name,''), COALESCE(t.target,''), COALESCE(t.params,''), "
                          "t.config_serial FROM probe_tasks t LEFT JOIN monitor_groups g ON g.id=t.group_id "
                          "WHERE t.site_id=? AND t.enabled=1 AND t.kind{}'host' AND {} ORDER BY t.id",
                          host ? "=" : "<>", inScope("?")),
              {site_id, agent_id}),
      [](store::Rows& r, monitorFacts& m) { return r.Scan(m.id, m.kind, m.name, m.target, m.params, m.serial); });
}

}  // namespace

Result<std::vector<scopedAgent>> scopedAgents(const Context& ctx, store::Querier& tx, std::string_view site_id,
                                              std::string_view monitor_id) {
  return store::CollectRows<scopedAgent>(
      tx.Query(ctx,
               fmt::format("SELECT {} FROM agents a JOIN probe_tasks t ON t.id=? "
                           "LEFT JOIN monitor_groups g ON g.id=t.group_id "
                           "WHERE a.site_id=? AND a.revoked=0 AND {} ORDER BY a.id",
                           kAgentCols, inScope("a.id")),
               {monitor_id, site_id}),
      scanAgent);
}

Result<bool> upsertPredictedStatus(const Context& ctx, store::Querier& tx, std::string_view agent_id,
                                   std::string_view monitor_id, const Classification& c, std::string_view policy_hash,
                                   int64_t config_version, int64_t target_serial, Time now) {
  // A new pair gets a predicted row. On conflict, the WHERE lets a prediction replace a row only
  // when the stored target serial is older, or equal with the stored row also predicted. This
  // leaves a reported row of the same serial intact. assigned_at moves only when the serial grows.
  // The reported-only fields are cleared. For example, a reported row at serial 5 is kept when
  // predicting serial 5, giving false, but replaced at serial 6, with assigned_at becoming now.
  Result<store::ExecResult> r = tx.Exec(
      ctx,
      "INSERT INTO monitor_status (agent_id, monitor_id, status, missing_permissions, matched_selector, reason, "
      "policy_hash, config_version, updated_at, source, target_config_serial, assigned_at) "
      "VALUES (?,?,?,?,'','',?,?,?,'predicted',?,?) "
      "ON CONFLICT(agent_id, monitor_id) DO UPDATE SET status=excluded.status, "
      "missing_permissions=excluded.missing_permissions, matched_selector='', reason='', "
      "policy_hash=excluded.policy_hash, config_version=excluded.config_version, "
      "assigned_at=CASE WHEN excluded.target_config_serial > monitor_status.target_config_serial "
      "THEN excluded.assigned_at ELSE monitor_status.assigned_at END, "
      "target_config_serial=excluded.target_config_serial, effective_interval_seconds=NULL, "
      "cycle_deadline_ms=NULL, upload_interval_seconds=NULL, updated_at=excluded.updated_at, source='predicted' "
      "WHERE monitor_status.target_config_serial < excluded.target_config_serial OR "
      "(monitor_status.target_config_serial = excluded.target_config_serial AND monitor_status.source='predicted')",
      {agent_id, monitor_id, c.status, registry::MarshalStrings(setStrings(c.missing)),
       clip(policy_hash, kMaxPolicyHashLen), config_version, now, target_serial, now});
  if (!r) return base::errors::Wrap(r.error(), "write predicted status");
  // rows_affected is 0 when the conflict WHERE blocks the update, so true means a row was actually
  // written.
  return r->rows_affected > 0;
}

Error Service::ReevaluateHostMonitors(const Context& ctx, std::string_view agent_id) const {
  Result<std::optional<agentFacts>> facts = readAgent(ctx, db->Read(), agent_id);
  if (!facts) return facts.error();
  // An unknown agent is not an error; nothing is written or published.
  if (!*facts) return Error();
  const agentFacts& f = **facts;
  Result<std::vector<monitorFacts>> monitors = scopedMonitors(ctx, db->Read(), f.site, agent_id, true);
  if (!monitors) return base::errors::Wrap(monitors.error(), "read host monitors");

  const Time now = base::time::NowFrom(clock);
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return base::errors::Wrap(tx.error(), "reevaluate host monitors");
  std::vector<std::string> changed;
  bool issues_changed = false;
  for (const monitorFacts& m : *monitors) {
    // The host settings are read inside the transaction, while the agent and monitor lists were
    // read before it began.
    Result<perm::Set> required = hostRequired(ctx, *tx, m.id);
    if (!required) return required.error();
    Classification c = classifyMonitor(*required, f.agent.effective, f.agent.granted, f.agent.supported);
    statusWrite w{.Status = c.status,
                  .MissingPermissions = c.missing,
                  .PolicyHash = f.agent.policyHash,
                  .ConfigVersion = f.serial,
                  .TargetConfigSerial = m.serial};
    // Host results go through the reported write, not upsertPredictedStatus, and every host
    // monitor is listed as changed.
    if (Error e = upsertMonitorStatus(ctx, *tx, agent_id, m.id, w, now)) return e;
    changed.push_back(m.id);
    std::string keep;
    // keep stays empty when the monitor can run, so the call below resolves every active issue of
    // the pair. Otherwise it resolves only issues with a reason other than the current one.
    if (c.status != kStatusActive) {
      keep = c.status;
      // Host issues are keyed with an empty detail, giving one issue per agent, monitor and
      // reason.
      Result<bool> raised = upsertIssue(ctx, *tx,
                                        issueInput{.SiteID = f.site,
                                                   .AgentID = std::string(agent_id),
                                                   .MonitorID = m.id,
                                                   .Reason = c.status,
                                                   .DedupeKey = dedupeKey(agent_id, m.id, c.status, ""),
                                                   .MissingPermissions = c.missing,
                                                   .PolicyHash = f.agent.policyHash,
                                                   .At = now});
      if (!raised) return raised.error();
      issues_changed = issues_changed || *raised;
    }
    Result<bool> resolved = resolveMonitorIssuesExcept(ctx, *tx, agent_id, m.id, keep, now);
    if (!resolved) return resolved.error();
    issues_changed = issues_changed || *resolved;
  }
  // Any error above returns before this Commit. Events are sent only after a successful commit.
  if (Error ce = tx->Commit()) return base::errors::Wrap(ce, "commit host monitors");
  // issue.changed is published only when an issue was created, reopened or resolved. Status is
  // published for every monitor written.
  if (issues_changed) publishIssues(f.site);
  publishStatus(f.site, changed);
  return Error();
}

Error Service::ReevaluateHostMonitorsForSite(const Context& ctx, std::string_view site_id) const {
  Result<std::vector<std::string>> ids = store::CollectRows<std::string>(
      db->Read().Query(ctx, "SELECT id FROM agents WHERE site_id=? AND revoked=0 ORDER BY id", {site_id}));
  if (!ids) return base::errors::Wrap(ids.error(), "read site agents");
  // Agents are handled in id order, each in its own transaction. The first error stops the loop
  // and leaves earlier agents committed.
  for (const std::string& id : *ids) {
    if (Error e = ReevaluateHostMonitors(ctx, id)) return e;
  }
  return Error();
}

Result<std::vector<SaveWarning>> Service::PredictProbeMonitors(const Context& ctx, std::string_view site_id) const {
  int64_t serial = 0;
  Error err = db->Read().QueryRow(ctx, "SELECT config_serial FROM sites WHERE id=?", {site_id}).Scan(serial);
  // Unlike the agent paths, a missing site is an error here, because ErrNoRows is not excused.
  if (err) return base::errors::Wrap(err, fmt::format("read site {}", site_id));
  Result<std::vector<monitorFacts>> monitors = store::CollectRows<monitorFacts>(
      db->Read().Query(ctx,
                       "SELECT id, kind, COALESCE(name,''), COALESCE(target,''), COALESCE(params,''), config_serial "
                       "FROM probe_tasks WHERE site_id=? AND enabled=1 AND kind<>'host' ORDER BY id",
                       {site_id}),
      [](store::Rows& r, monitorFacts& m) { return r.Scan(m.id, m.kind, m.name, m.target, m.params, m.serial); });
  if (!monitors) return base::errors::Wrap(monitors.error(), "read probe monitors");

  const Time now = base::time::NowFrom(clock);
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return base::errors::Wrap(tx.error(), "predict probe monitors");
  std::vector<SaveWarning> warnings;
  std::vector<std::string> changed;
  for (const monitorFacts& m : *monitors) {
    perm::Set required = probeRequired(m.kind, m.params);
    // Scoped agents are read inside the transaction, once per monitor.
    Result<std::vector<scopedAgent>> agents = scopedAgents(ctx, *tx, site_id, m.id);
    if (!agents) return base::errors::Wrap(agents.error(), "read scoped agents");
    // The warning names the monitor by its target when it has no name.
    SaveWarning w{.MonitorID = m.id, .MonitorName = m.name.empty() ? m.target : m.name};
    perm::Set missing;
    for (const scopedAgent& a : *agents) {
      Classification c = classifyMonitor(required, a.effective, a.granted, a.supported);
      if (c.status == kStatusActive) {
        if (!w.CapableAgentList) w.CapableAgentList.emplace();
        w.CapableAgentList->push_back({.AgentID = a.id, .AgentName = a.name, .Status = c.status});
      } else {
        if (!w.BlockedAgents) w.BlockedAgents.emplace();
        w.BlockedAgents->push_back({.AgentID = a.id, .AgentName = a.name, .Status = c.status,
                                    .MissingPermissions = setStrings(c.missing)});
        for (const std::string& id : c.missing) missing.Add(id);
        // The first blocking reason is kept unless an agent is unsupported, which always takes
        // over. For example, blocked, unsupported, blocked gives unsupported. Missing ids from
        // every blocked agent are merged.
        if (w.Status.empty() || c.status == kReasonUnsupported) w.Status = c.status;
      }
      Result<bool> wrote = upsertPredictedStatus(ctx, *tx, a.id, m.id, c, a.policyHash, serial, m.serial, now);
      if (!wrote) return wrote.error();
      // A monitor ID can be pushed once per agent whose row was written, so changed may repeat
      // IDs.
      if (*wrote) changed.push_back(m.id);
    }
    w.AffectedAgents = w.BlockedAgents ? static_cast<int64_t>(w.BlockedAgents->size()) : 0;
    w.CapableAgents = w.CapableAgentList ? static_cast<int64_t>(w.CapableAgentList->size()) : 0;
    // A warning is emitted when any agent is blocked, or when no agent is in scope. The latter
    // defaults to permission_blocked with no missing ids. Monitors every scoped agent can run
    // produce no warning.
    if (w.AffectedAgents > 0 || agents->empty()) {
      if (w.Status.empty()) w.Status = kReasonPermissionBlocked;
      w.MissingPermissions = missing.Strings();
      warnings.push_back(std::move(w));
    }
  }
  if (Error ce = tx->Commit()) return base::errors::Wrap(ce, "commit predictions");
  publishStatus(site_id, changed);
  return warnings;
}

Error Service::PredictProbeMonitorsForAgent(const Context& ctx, std::string_view agent_id) const {
  Result<std::optional<agentFacts>> facts = readAgent(ctx, db->Read(), agent_id);
  if (!facts) return facts.error();
  if (!*facts) return Error();
  const agentFacts& f = **facts;
  Result<std::vector<monitorFacts>> monitors = scopedMonitors(ctx, db->Read(), f.site, agent_id, false);
  if (!monitors) return base::errors::Wrap(monitors.error(), "read probe monitors");
  // With no probe monitors in scope, no transaction is opened and nothing is published.
  if (monitors->empty()) return Error();

  const Time now = base::time::NowFrom(clock);
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return base::errors::Wrap(tx.error(), "predict probe monitors");
  std::vector<std::string> changed;
  for (const monitorFacts& m : *monitors) {
    Classification c =
        classifyMonitor(probeRequired(m.kind, m.params), f.agent.effective, f.agent.granted, f.agent.supported);
    // Same rules as the site-wide prediction for one agent, but no warnings are built. The site's
    // config serial from readAgent is recorded as the config version.
    Result<bool> wrote = upsertPredictedStatus(ctx, *tx, agent_id, m.id, c, f.agent.policyHash, f.serial, m.serial, now);
    if (!wrote) return wrote.error();
    if (*wrote) changed.push_back(m.id);
  }
  if (Error ce = tx->Commit()) return base::errors::Wrap(ce, "commit predictions");
  publishStatus(f.site, changed);
  return Error();
}

}  // namespace quorvin::servercore::opissue
