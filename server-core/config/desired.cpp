#include <set>

#include "base/json/json.h"
#include "base/text/text.h"
#include "server-core/config/service_internal.h"
#include "server-core/settings/keys.h"

namespace quorvin::servercore::config {

namespace {

// The agent's monitors: enabled, not host anchors, in a group that runs on every agent or on an
// agent group the agent belongs to. Kind, then target, byte-wise; rows without a target first.
constexpr char kScopedTargets[] =
    "SELECT t.id, t.kind, COALESCE(t.name, ''), COALESCE(t.target, ''), COALESCE(t.params, ''), "
    "COALESCE(t.proxy_id, ''), t.config_serial "
    "FROM probe_tasks t JOIN monitor_groups g ON g.id = t.group_id "
    "WHERE t.site_id=? AND t.enabled=1 AND t.kind<>'host' AND (g.all_agents=1 OR EXISTS ("
    "  SELECT 1 FROM monitor_group_agent_groups m JOIN agent_group_members a ON a.group_id = m.agent_group_id "
    "  WHERE m.monitor_group_id = g.id AND a.agent_id=?)) "
    "ORDER BY t.kind, t.target";

// A bounded integer setting read strictly: a whole decimal integer within its bounds, else the
// default. Blanks or trailing text make a value unreadable rather than guessed at.
int64_t diagInt(const Service& s, const Context& ctx, std::string_view key) {
  std::optional<settings::IntBounds> b = settings::BoundsOf(key);
  if (!b) return 0;
  if (s.set == nullptr) return b->Default;
  Result<std::string> raw = s.set->Get(ctx, key);
  if (!raw || raw->empty()) return b->Default;
  for (char c : *raw) {
    if (!(c >= '0' && c <= '9') && c != '-') return b->Default;
  }
  Result<int64_t> v = base::text::ParseInt(*raw);
  if (!v || *v < b->Min || *v > b->Max) return b->Default;
  return *v;
}

}  // namespace

protocol::config::DiagPolicy diagPolicy(const Service& s, const Context& ctx) {
  using namespace settings;
  return protocol::config::DiagPolicy{
      .Enabled = diagInt(s, ctx, kDiagEnabled) != 0,
      .ConsecutiveFailures = diagInt(s, ctx, kDiagConsecutiveFailures),
      .Serial = s.set ? s.set->DiagPolicySerial(ctx) : 0,
      .CooldownSeconds = diagInt(s, ctx, kDiagCooldownSec),
      .MaxHops = diagInt(s, ctx, kDiagMaxHops),
      .Attempts = diagInt(s, ctx, kDiagAttemptsPerHop),
      .PerHopTimeoutMs = diagInt(s, ctx, kDiagPerHopTimeoutMs),
      .BudgetMs = diagInt(s, ctx, kDiagTotalTimeoutMs),
  };
}

// Never log the result or any of its proxy specs: they carry proxy secrets in plain.
Result<protocol::config::DesiredState> Service::DesiredStateFor(const Context& ctx, std::string_view agent_id) const {
  Result<registry::ConfigStatus> status = reg->ConfigStatus(ctx, agent_id);
  if (!status) return status.error();

  std::set<std::string> pinned;
  Result<std::vector<protocol::config::ProbeTarget>> targets = store::CollectRows<protocol::config::ProbeTarget>(
      db->Query(ctx, kScopedTargets, {status->SiteID, agent_id}),
      [&](store::Rows& r, protocol::config::ProbeTarget& t) {
        std::string params;
        Error err = r.Scan(t.MonitorID, t.Kind, t.Name, t.Target, params, t.ProxyID, t.ConfigSerial);
        if (err) return err;
        // A stored text that does not decode sends what did: the agent reports what it cannot run.
        if (!params.empty()) (void)base::json::Unmarshal(params, t.Params);
        if (!t.ProxyID.empty()) pinned.insert(t.ProxyID);
        return Error();
      });
  if (!targets) return targets.error();

  protocol::config::DesiredState ds;
  ds.ConfigVersion = status->ConfigVersion;
  if (!targets->empty()) ds.ProbeTargets = std::move(*targets);
  ds.Intervals = protocol::config::Intervals{.BaseSeconds = 10, .RegularSeconds = 30};
  Result<std::vector<protocol::config::ProxySpec>> specs = proxySpecsFor(*this, ctx, *db, status->SiteID, pinned);
  if (!specs) return specs.error();
  ds.Proxies = std::move(*specs);
  Result<protocol::config::GameConfig> game = gameConfigFor(ctx, *db, status->SiteID);
  if (!game) return game.error();
  ds.Game = std::move(*game);
  ds.Diag = diagPolicy(*this, ctx);
  return ds;
}

}  // namespace quorvin::servercore::config
