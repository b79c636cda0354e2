/*
 * Describes the targets a packet touches, for the checks made before and inside the writer
 * transaction: probe targets with their detection settings, reported schedule and proxy, limited
 * to the agent's site and monitor-group scope; enabled host monitors in scope with their
 * thresholds; and baseline bands. bandRequests and attachBaselines build the same key (target,
 * degradation kind, daypart, weekend), so bands fetched before the transaction land on the
 * matching rounds later. Missing settings rows fall back to defaults inside the SQL through
 * COALESCE, so every described target carries complete settings.
 */
#include <algorithm>

#include "base/json/json.h"
#include "base/text/text.h"
#include "protocol/config/config.h"
#include "protocol/config/timing.h"
#include "server-core/baseline/rules.h"
#include "server-core/fault/degradation.h"
#include "server-core/fault/detection.h"
#include "server-core/ingest/lookup_internal.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::ingest {

using base::Result;
using base::time::Duration;
using store::Arg;

namespace {

// Empty or invalid JSON yields default params; a decode error is ignored, so members decoded
// before it keep their values.
protocol::config::ProbeParams parseParams(std::string_view text) {
  protocol::config::ProbeParams p;
  if (text.empty() || !base::json::Valid(text)) return p;
  (void)base::json::Unmarshal(text, p);  // members that decode keep their values
  return p;
}

// Builds n comma-separated placeholders, e.g. 3 gives "?,?,?"; callers pass at least 1, as an
// empty list would make an invalid IN ().
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The scope rule: the monitor group takes every agent, or one of the agent's groups is linked.
constexpr char kInScope[] =
    "(g.all_agents = 1 OR EXISTS (SELECT 1 FROM monitor_group_agent_groups mg "
    "JOIN agent_group_members m ON m.group_id = mg.agent_group_id "
    "WHERE mg.monitor_group_id = t.group_id AND m.agent_id = ?))";

}  // namespace

// True only when the agent reported a schedule for exactly this generation with a positive
// interval and deadline; any null column or an older serial falls back to the configured params.
bool reportedSchedule::confirmedFor(int64_t serial) const {
  return source && *source == "reported" && configSerial && *configSerial == serial &&
         intervalSeconds && *intervalSeconds > 0 && cycleDeadlineMs && *cycleDeadlineMs > 0;
}

Duration roundGap(std::string_view kind, std::string_view params, int64_t serial,
                  const reportedSchedule& sched) {
  // An upload interval counts only when positive; otherwise the gap uses zero for it.
  if (sched.confirmedFor(serial)) {
    Duration upload = sched.uploadSeconds && *sched.uploadSeconds > 0
                          ? base::time::Second * *sched.uploadSeconds
                          : Duration(0);
    return protocol::config::StaleAfter(base::time::Second * *sched.intervalSeconds,
                                        base::time::Millisecond * *sched.cycleDeadlineMs, upload);
  }
  // Without a confirmed report, the gap comes from the configured params with no upload term.
  protocol::config::ProbeParams p = parseParams(params);
  return protocol::config::StaleAfter(protocol::config::EffectiveInterval(kind, p),
                                      protocol::config::CycleDeadline(kind, p), Duration(0));
}

// WireGuard uses its trimmed endpoint; other proxies need a host and a positive port. An IPv6 host
// is bracketed, e.g. "::1" and 8080 give "[::1]:8080".
std::string proxyAddr(std::string_view type, std::string_view host, int64_t port,
                      std::string_view wg_endpoint) {
  if (type == "wireguard") return std::string(base::text::TrimSpace(wg_endpoint));
  if (host.empty() || port <= 0) return "";
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

int64_t portFromParams(std::string_view params) { return parseParams(params).Port; }

// Looks ids up in chunks of kInChunk, one query each. Ids that are unknown, at another site or out
// of scope are simply absent from the result; a repeated id overwrites its own entry, and an empty
// list runs no query.
Result<std::map<std::string, fault::TargetMeta>> probeMeta(const Context& ctx, store::Querier& q,
                                                          std::string_view agent_id,
                                                          std::string_view site_id,
                                                          const std::vector<std::string>& ids) {
  std::map<std::string, fault::TargetMeta> out;
  for (size_t start = 0; start < ids.size(); start += kInChunk) {
    size_t n = std::min(kInChunk, ids.size() - start);
    std::string sql =
        "SELECT t.id, t.kind, t.group_id, COALESCE(t.name,''), COALESCE(t.target,''), "
        "COALESCE(t.params,''), t.enabled, t.config_serial, "
        "COALESCE(d.fail_rounds,3), COALESCE(d.recover_rounds,2), COALESCE(d.icmp_loss_pct,100.0), "
        "COALESCE(d.smart_enabled,1), COALESCE(d.smart_sensitivity,'standard'), "
        "COALESCE(d.revision,1), "
        "ms.source, ms.target_config_serial, ms.effective_interval_seconds, ms.cycle_deadline_ms, "
        "ms.upload_interval_seconds, "
        "COALESCE(t.proxy_id,''), COALESCE(p.type,''), COALESCE(p.host,''), COALESCE(p.port,0), "
        "COALESCE(p.wg_endpoint,''), COALESCE(p.config_serial,0) "
        "FROM probe_tasks t JOIN monitor_groups g ON g.id = t.group_id "
        "LEFT JOIN probe_detection_settings d ON d.target_id = t.id "
        "LEFT JOIN monitor_status ms ON ms.monitor_id = t.id AND ms.agent_id = ? "
        "LEFT JOIN proxies p ON p.id = t.proxy_id "
        "WHERE t.site_id = ? AND t.id IN (" + placeholders(n) + ") AND " + kInScope;
    // Order follows the SQL: the agent for the monitor_status join, the site, the ids, then the
    // agent for the scope clause.
    std::vector<Arg> args;
    args.reserve(n + 3);
    args.emplace_back(agent_id);
    args.emplace_back(site_id);
    for (size_t i = start; i < start + n; ++i) args.emplace_back(ids[i]);
    args.emplace_back(agent_id);
    Error err = store::ForEachRow(q.Query(ctx, sql, args), [&](store::Rows& r) -> Error {
      fault::TargetMeta m;
      std::string params, proxyType, proxyHost, wgEndpoint;
      int64_t enabled = 0, smart = 0, proxyPort = 0;
      fault::DetectionSettings det;
      reportedSchedule sched;
      if (Error e = r.Scan(m.ID, m.Kind, m.GroupID, m.Name, m.Addr, params, enabled, m.ConfigSerial,
                           det.FailRounds, det.RecoverRounds, det.ICMPLossPct, smart,
                           det.SmartSensitivity, det.Revision, sched.source, sched.configSerial,
                           sched.intervalSeconds, sched.cycleDeadlineMs, sched.uploadSeconds,
                           m.ProxyID, proxyType, proxyHost, proxyPort, wgEndpoint,
                           m.ProxyConfigSerial)) {
        return e;
      }
      // Only exactly 1 counts as enabled; SQL defaults make smart detection on when no settings
      // row exists.
      m.Enabled = enabled == 1;
      det.SmartEnabled = smart == 1;
      // Settings are normalized before use, so detection sees the adjusted values, not raw
      // columns.
      m.Det = det.Normalize();
      m.Port = portFromParams(params);
      m.PingCount = fault::ConfiguredPingCount(m.Kind, params);
      m.ProxyType = proxyType;
      m.ProxyAddr = proxyAddr(proxyType, proxyHost, proxyPort, wgEndpoint);
      // The largest gap allowed between rounds, from the reported or configured schedule.
      m.MaxRoundGap = roundGap(m.Kind, params, m.ConfigSerial, sched);
      out[m.ID] = std::move(m);
      return Error();
    });
    if (err) return base::errors::Wrap(err, "describe targets");
  }
  return out;
}

// Returns enabled host monitors of the site in the agent's scope, ordered by id, each given the
// caller's interval and core count; defaults are CPU and memory at 90% for 300 s, load 2.0 per
// core, network off, disk at 90%.
Result<std::vector<fault::HostTargetMeta>> hostMeta(const Context& ctx, store::Querier& q,
                                         std::string_view agent_id, std::string_view site_id,
                                         int64_t interval_s, double cores) {
  std::string sql =
      "SELECT t.id, t.group_id, COALESCE(t.name,''), t.config_serial, "
      "COALESCE(h.cpu_enabled,1), COALESCE(h.cpu_pct,90), COALESCE(h.cpu_duration_s,300), "
      "COALESCE(h.mem_enabled,1), COALESCE(h.mem_pct,90), COALESCE(h.mem_duration_s,300), "
      "COALESCE(h.load_enabled,1), COALESCE(h.load_per_core,2.0), COALESCE(h.load_duration_s,300), "
      "COALESCE(h.net_enabled,0), COALESCE(h.net_rx_mbps,0), COALESCE(h.net_tx_mbps,0), "
      "COALESCE(h.net_duration_s,300), COALESCE(h.disk_enabled,1), COALESCE(h.disk_pct,90), "
      "COALESCE(h.revision,1) "
      "FROM probe_tasks t JOIN monitor_groups g ON g.id = t.group_id "
      "LEFT JOIN host_detection_settings h ON h.target_id = t.id "
      "WHERE t.site_id = ? AND t.kind = 'host' AND t.enabled = 1 AND " +
      std::string(kInScope) + " ORDER BY t.id";
  Result<std::vector<fault::HostTargetMeta>> out = store::CollectRows<fault::HostTargetMeta>(
      q.Query(ctx, sql, {site_id, agent_id}), [&](store::Rows& r, fault::HostTargetMeta& h) -> Error {
        int64_t cpu = 0, mem = 0, load = 0, net = 0, disk = 0;
        fault::HostSettings& s = h.Set;
        if (Error e = r.Scan(h.ID, h.GroupID, h.Name, h.ConfigSerial, cpu, s.CPUPct,
                             s.CPUDurationS, mem, s.MemPct, s.MemDurationS, load, s.LoadPerCore,
                             s.LoadDurationS, net, s.NetRxMbps, s.NetTxMbps, s.NetDurationS, disk,
                             s.DiskPct, s.Revision)) {
          return e;
        }
        // Any nonzero value enables a check here, unlike the probe query's test for exactly 1.
        s.CPUEnabled = cpu != 0;
        s.MemEnabled = mem != 0;
        s.LoadEnabled = load != 0;
        s.NetEnabled = net != 0;
        s.DiskEnabled = disk != 0;
        h.IntervalSeconds = interval_s;
        h.Cores = cores;
        return Error();
      });
  if (!out) return base::errors::Wrap(out.error(), "describe host monitors");
  return out;
}

// Asks one band per target, degradation kind and time bucket, mapped to the round's config serial;
// rounds with no degradation kinds ask nothing, and when two rounds share a key the later round's
// serial wins.
std::map<baseline::BandKey, int64_t> bandRequests(const std::vector<fault::Round>& rounds) {
  std::map<baseline::BandKey, int64_t> want;
  for (const fault::Round& r : rounds) {
    std::vector<std::string> kinds = fault::DegradationMetricKinds(r.Det, r.Kind);
    if (kinds.empty()) continue;
    baseline::Bucket b = baseline::BucketOf(r.TS);
    for (const std::string& k : kinds) {
      want[baseline::BandKey{r.TargetID, k, b.Daypart, b.Weekend}] = r.ConfigSerial;
    }
  }
  return want;
}

// Recomputes each round's keys and copies the bands found; kinds without a band stay absent from
// Baselines, and an empty map changes nothing.
void attachBaselines(std::vector<fault::Round>& rounds,
                     const std::map<baseline::BandKey, baseline::Band>& bands) {
  if (bands.empty()) return;
  for (fault::Round& r : rounds) {
    std::vector<std::string> kinds = fault::DegradationMetricKinds(r.Det, r.Kind);
    if (kinds.empty()) continue;
    baseline::Bucket b = baseline::BucketOf(r.TS);
    for (const std::string& k : kinds) {
      auto it = bands.find(baseline::BandKey{r.TargetID, k, b.Daypart, b.Weekend});
      if (it != bands.end()) r.Baselines[k] = it->second;
    }
  }
}

}  // namespace quorvin::servercore::ingest
