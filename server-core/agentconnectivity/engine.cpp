/*
 * Runs the connectivity pass: it reads the settings, the non-revoked agents and the firing
 * agent-offline signals, then, under the mutex, updates when each agent went absent or connected
 * and opens or resolves signals through the FaultRecorder. Each site whose signals changed is
 * collected in a set and published once, after the pass. OnMuteChanged resolves a muted agent's
 * signal between ticks under the same mutex.
 */
#include "server-core/agentconnectivity/engine_internal.h"

#include <set>
#include <utility>

#include "server-core/eventbus/events.h"
#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::agentconnectivity {

namespace {
constexpr char kResolveRecovered[] = "recovered";
constexpr char kResolveMuted[] = "muted";
constexpr char kResolveDisabled[] = "disabled";
}  // namespace

// Any disconnect kind other than the two named, the empty one included, counts as unexpected.
std::string OfflineReason(std::string_view disconnect_kind) {
  if (disconnect_kind == "clean") return kReasonCleanShutdown;
  if (disconnect_kind == "unsupported_schema") return kReasonVersionIncompatible;
  return kReasonUnexpected;
}

// Prefers the display name, then the hostname, then the id, skipping empty ones.
std::string agentRow::label() const {
  if (!displayName.empty()) return displayName;
  if (!hostname.empty()) return hostname;
  return id;
}

// Without a settings service the defaults hold: enabled, a 60 second grace and a 30 second
// recovery. Any nonzero value counts as enabled.
Engine::tickSettings Engine::readSettings(const Context& ctx) const {
  tickSettings s;
  if (set_ == nullptr) return s;
  s.enabled = set_->Int(ctx, settings::kAgentConnectivityEnabled).first != 0;
  s.grace = set_->Int(ctx, settings::kAgentConnectivityGraceSeconds).first;
  s.recover = set_->Int(ctx, settings::kAgentConnectivityRecoverSeconds).first;
  return s;
}

void Engine::publish(std::string_view site_id) {
  if (bus_ == nullptr) return;
  bus_->Publish(eventbus::kTopicAgentConnectivityChanged,
                eventbus::AgentConnectivityChanged{std::string(site_id)});
}

Result<std::vector<agentRow>> loadAgents(const Context& ctx, store::DB& db) {
  auto agents = store::CollectRows<agentRow>(
      db.Read().Query(
          ctx,
          "SELECT id, site_id, COALESCE(display_name, ''), COALESCE(hostname, ''), last_seen_at, "
          "first_connected_at, connectivity_alerts_muted, COALESCE(last_disconnect_kind, '') "
          "FROM agents WHERE revoked = 0"),
      [](store::Rows& rows, agentRow& r) {
        // The mute column is scanned as an integer and turned into a bool.
        int64_t muted = 0;
        Error e = rows.Scan(r.id, r.siteID, r.displayName, r.hostname, r.lastSeenAt,
                            r.firstConnAt, muted, r.disconnKind);
        r.muted = muted != 0;
        return e;
      });
  if (!agents) return base::errors::Wrap(agents.error(), "load agents");
  return agents;
}

Error Engine::Tick(const Context& ctx, const std::vector<std::string>& connected) {
  if (faults_ == nullptr) return Error();
  // t drives the in-memory streak arithmetic; its UTC form tu is what goes to the FaultRecorder.
  const Time t = base::time::NowFrom(now_);
  const Time tu = t.UTC();
  const tickSettings s = readSettings(ctx);
  const std::set<std::string, std::less<>> live(connected.begin(), connected.end());

  // The database and fault reads finish before the mutex is taken.
  Result<std::vector<agentRow>> agents = loadAgents(ctx, *db_);
  if (!agents) return agents.error();
  Result<std::map<std::string, std::string>> firing = faults_->FiringAgentSignals(ctx);
  if (!firing) return base::errors::Wrap(firing.error(), "firing agent signals");

  base::MutexLock lock(mu_);
  std::set<std::string> changed;

  if (s.enabled) {
    std::set<std::string, std::less<>> seen;
    for (const agentRow& a : *agents) {
      // seen lists the current agents, so entries for agents no longer listed can be dropped after
      // the loop.
      seen.insert(a.id);
      const bool isLive = live.count(a.id) > 0;
      if (isLive) {
        absentSince_.erase(a.id);
        // try_emplace keeps an existing entry, so the stored time marks the start of the current
        // streak, not this tick.
        connectedSince_.try_emplace(a.id, t);
      } else {
        connectedSince_.erase(a.id);
        absentSince_.try_emplace(a.id, t);
      }
      const bool hasFiring = firing->count(a.id) > 0;
      // A muted agent still has its streak tracked above, but its firing signal is resolved and no
      // new one is opened.
      if (a.muted) {
        if (hasFiring) {
          if (Error e = faults_->ResolveAgentSignal(ctx, a.id, kResolveMuted, tu)) return e;
          changed.insert(a.siteID);
        }
        continue;
      }
      // An agent that has never connected is never reported offline.
      if (!a.firstConnAt) continue;
      if (!isLive) {
        // With a grace of 60, an agent first found absent at tick time T gets a signal on the
        // first tick at T+60s or later.
        if (hasFiring || t.Sub(absentSince_[a.id]) < base::time::Second * s.grace) continue;
        AgentSignalInput in{a.id, a.siteID, a.label(), OfflineReason(a.disconnKind),
                            a.lastSeenAt ? a.lastSeenAt->UTC() : tu};
        Result<std::string> id = faults_->OpenAgentSignal(ctx, in, tu);
        if (!id) return id.error();
        // An empty id means a signal was already firing, so the site has not changed.
        if (!id->empty()) changed.insert(a.siteID);
      } else if (hasFiring && t.Sub(connectedSince_[a.id]) >= base::time::Second * s.recover) {
        if (Error e = faults_->ResolveAgentSignal(ctx, a.id, kResolveRecovered, tu)) return e;
        changed.insert(a.siteID);
      }
    }
    std::erase_if(absentSince_, [&](const auto& kv) { return seen.count(kv.first) == 0; });
    std::erase_if(connectedSince_, [&](const auto& kv) { return seen.count(kv.first) == 0; });
  } else {
    // With detection off, each firing signal is resolved as disabled and only those agents'
    // streaks are cleared, so they start afresh when detection is re-enabled.
    for (const agentRow& a : *agents) {
      if (firing->count(a.id) == 0) continue;
      if (Error e = faults_->ResolveAgentSignal(ctx, a.id, kResolveDisabled, tu)) return e;
      changed.insert(a.siteID);
      absentSince_.erase(a.id);
      connectedSince_.erase(a.id);
    }
  }

  for (const std::string& site : changed) publish(site);
  return Error();
}

void Engine::OnMuteChanged(const Context& ctx, std::string_view agent_id, bool muted) {
  // Unmuting needs nothing here; the next tick treats the agent normally again.
  if (!muted || faults_ == nullptr) return;
  base::MutexLock lock(mu_);
  std::string site;
  // A failed lookup, including an unknown agent, returns without resolving or publishing.
  if (db_->Writer()
          .QueryRow(ctx, "SELECT site_id FROM agents WHERE id = ?", {agent_id})
          .Scan(site)) {
    return;
  }
  const Time tu = base::time::NowFrom(now_).UTC();
  // If the resolve fails there is no publish; the next tick resolves the still-firing signal as
  // muted.
  if (faults_->ResolveAgentSignal(ctx, agent_id, kResolveMuted, tu)) return;
  publish(site);
}

}  // namespace quorvin::servercore::agentconnectivity
