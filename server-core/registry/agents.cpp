// Liveness, reported facts and the operator's agent records.
#include <unordered_set>

#include "base/crypto/crypto.h"
#include "server-core/registry/columns.h"
#include "server-core/registry/service.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::registry {

namespace errors = base::errors;
using store::ErrNoRows;

// Liveness events are skipped without a bus or when the site is empty, as it is when
// TouchLastSeenAll could not read the agent.
void Service::PublishLiveness(const std::string& site_id, const std::string& agent_id, const char* status) {
  if (!bus_ || site_id.empty()) return;
  bus_->Publish(eventbus::kTopicAgentLivenessChanged, eventbus::AgentLivenessChanged{site_id, agent_id, status});
}

void Service::PublishSiteStatus(const std::string& site_id) {
  if (!bus_ || site_id.empty()) return;
  // Announces a change for the whole site with an empty list of monitor ids.
  bus_->Publish(eventbus::kTopicTargetStatusChanged, eventbus::TargetStatusChanged{site_id, {}});
}

namespace {

// Inserts a history row through q (the caller's transaction); a failure is left to be ignored.
void RecordStatus(const Context& ctx, store::Querier& q, std::string_view agent_id, std::string_view status,
                   std::string_view reason, Time at) {
  Result<std::string> id = base::crypto::NewID("ash_");
  // If no id can be made, no history row is written and the caller is not told.
  if (!id) return;
  (void)q.Exec(ctx, "INSERT INTO agent_status_history (id, agent_id, status, changed_at, reason) VALUES (?, ?, ?, ?, ?)",
               {*id, agent_id, status, at, reason});
}

// Runs one single-row update by agent id; an unknown agent changes nothing and is no error.
Error UpdateByID(store::DB* db, const Context& ctx, std::string_view sql, std::initializer_list<store::Arg> args) {
  // Only the statement's error is returned; the affected row count is dropped, which is why an
  // unknown agent is no error.
  return db->Exec(ctx, sql, args).error();
}

}  // namespace

Error Service::TouchLastSeen(const Context& ctx, std::string_view agent_id) {
  const std::string id(agent_id);
  // The span points at this local copy, which lives until TouchLastSeenAll returns.
  return TouchLastSeenAll(ctx, std::span<const std::string>(&id, 1));
}

Error Service::TouchLastSeenAll(const Context& ctx, std::span<const std::string> agent_ids) {
  // An empty batch opens no transaction.
  if (agent_ids.empty()) return Error();
  const Time now = Now();
  // Reading the old status and writing the new one in one transaction keeps a transition from
  // being recorded twice by two concurrent touches, or lost to a sweep that lands in between.
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  // The agent pointers point into agent_ids and stay valid until the publish loop ends.
  std::vector<std::pair<std::string, const std::string*>> online;  // site, agent
  for (const std::string& agent_id : agent_ids) {
    std::string status, site;
    // A failed read, such as an unknown agent, leaves status and site empty; for an unknown agent
    // the update then changes no row, so nothing is recorded.
    if (tx->QueryRow(ctx, "SELECT status, site_id FROM agents WHERE id = ?", {agent_id}).Scan(status, site)) {
      status.clear();
      site.clear();
    }
    Result<store::ExecResult> up =
        tx->Exec(ctx, "UPDATE agents SET last_seen_at = ?, status = 'online' WHERE id = ?", {now, agent_id});
    if (!up) return up.error();
    // Only a real transition is recorded: offline to online writes history and publishes, online
    // to online only refreshes last_seen_at.
    if (up->rows_affected > 0 && status != kStatusOnline) {
      RecordStatus(ctx, *tx, agent_id, kStatusOnline, "", now);
      online.emplace_back(std::move(site), &agent_id);
    }
  }
  // If the commit fails, no liveness event is sent for any agent in the batch.
  if (Error e = tx->Commit()) return e;
  for (const auto& [site, agent_id] : online) PublishLiveness(site, *agent_id, kStatusOnline);
  return Error();
}

Error Service::MarkFirstConnected(const Context& ctx, std::string_view agent_id) {
  // The first value written sticks; later connections leave a set first_connected_at alone.
  return UpdateByID(db_, ctx,
                    "UPDATE agents SET first_connected_at = ? WHERE id = ? "
                    "AND (first_connected_at IS NULL OR first_connected_at = '')",
                    {Now(), agent_id});
}

Error Service::RecordDisconnect(const Context& ctx, std::string_view agent_id, std::string_view kind) {
  return UpdateByID(db_, ctx, "UPDATE agents SET last_disconnect_kind = ? WHERE id = ?", {kind, agent_id});
}

Error Service::UpdateReportedInfo(const Context& ctx, std::string_view agent_id, std::string_view hostname,
                                  std::string_view platform, std::string_view agent_version) {
  return UpdateByID(db_, ctx, "UPDATE agents SET hostname = ?, platform = ?, agent_version = ? WHERE id = ?",
                    {hostname, platform, agent_version, agent_id});
}

Error Service::SetReportedConfigVersion(const Context& ctx, std::string_view agent_id, int64_t version) {
  return UpdateByID(db_, ctx, "UPDATE agents SET reported_config_version = ? WHERE id = ?", {version, agent_id});
}

Error Service::UpdatePermissions(const Context& ctx, std::string_view agent_id,
                                 const protocol::permission::PermissionReport& report) {
  // Sessions report on every connection; an unchanged report must not cost a write.
  const PermissionColumns c = ColumnsFor(report);
  // IS NOT treats NULL as a comparable value, so a NULL column against a new value still counts as
  // changed; numbered markers let each value be bound once and used twice.
  return UpdateByID(db_, ctx,
                    "UPDATE agents SET perm_supported = ?1, perm_granted = ?2, perm_effective = ?3, "
                    "perm_unsupported_reasons = ?4, policy_source = ?5, policy_hash = ?6 WHERE id = ?7 AND ("
                    "perm_supported IS NOT ?1 OR perm_granted IS NOT ?2 OR perm_effective IS NOT ?3 OR "
                    "perm_unsupported_reasons IS NOT ?4 OR policy_source IS NOT ?5 OR policy_hash IS NOT ?6)",
                    {c.Supported, c.Granted, c.Effective, c.UnsupportedReasons, c.PolicySource, c.PolicyHash,
                     agent_id});
}

Service::SweepResult Service::SweepStale(const Context& ctx, Duration window, std::span<const std::string> connected) {
  const Time now = Now();
  // An agent last seen before now minus window is stale: with a 90 second window, a touch 100
  // seconds ago is stale and one 60 seconds ago is not.
  const Time cutoff = now.Add(-window);
  // Agents the caller lists as connected are skipped even when stale; the set holds views into
  // connected.
  const std::unordered_set<std::string_view> live(connected.begin(), connected.end());

  struct Stale {
    std::string id, site, kind;
  };
  std::vector<Stale> stale;
  // An empty last_seen_at is unset too; as text it would sort before every cutoff.
  Error err = store::ForEachRow(
      db_->Query(ctx,
                 "SELECT id, site_id, COALESCE(last_disconnect_kind, '') FROM agents WHERE revoked = 0 AND "
                 "status = 'online' AND last_seen_at IS NOT NULL AND last_seen_at <> '' AND last_seen_at < ?",
                 {cutoff}),
      [&](store::Rows& r) {
        Stale s;
        if (Error e = r.Scan(s.id, s.site, s.kind)) return e;
        if (!live.contains(s.id)) stale.push_back(std::move(s));
        return Error();
      });
  // A failed read reports zero agents changed.
  if (err) return {0, err};

  int64_t count = 0;
  // Each agent gets its own transaction, so a failure stops the sweep but keeps the agents already
  // marked, and the count returned with the error says how many.
  for (const Stale& s : stale) {
    // Both conditions again: a touch since the select wins and the agent stays online.
    Result<store::Tx> tx = db_->Begin(ctx);
    if (!tx) return {count, tx.error()};
    Result<store::ExecResult> up = tx->Exec(
        ctx,
        "UPDATE agents SET status = 'offline' WHERE id = ? AND status = 'online' AND last_seen_at <> '' "
        "AND last_seen_at < ?",
        {s.id, cutoff});
    if (!up) return {count, up.error()};
    if (up->rows_affected == 0) continue;  // the transaction rolls back; nothing was written
    // The disconnect kind read earlier becomes the history reason.
    RecordStatus(ctx, *tx, s.id, kStatusOffline, s.kind, now);
    if (Error e = tx->Commit()) return {count, e};
    // Liveness is published only after that agent's commit.
    PublishLiveness(s.site, s.id, kStatusOffline);
    ++count;
  }
  return {count, Error()};
}

// Newest first, at most 20 rows; a NULL reason reads as empty.
Result<std::vector<StatusEvent>> Service::StatusHistory(const Context& ctx, std::string_view agent_id) {
  return store::CollectRows<StatusEvent>(
      db_->Read().Query(ctx,
                 "SELECT status, changed_at, COALESCE(reason, '') FROM agent_status_history WHERE agent_id = ? "
                 "ORDER BY changed_at DESC LIMIT 20",
                 {agent_id}),
      [](store::Rows& r, StatusEvent& ev) { return r.Scan(ev.Status, ev.ChangedAt, ev.Reason); });
}

namespace {

// The column order is the order ScanAgent scans in; the trailing space lets callers append a WHERE
// clause directly.
constexpr std::string_view kAgentColumns =
    "SELECT id, site_id, COALESCE(display_name, ''), COALESCE(hostname, ''), COALESCE(platform, ''), "
    "COALESCE(agent_version, ''), status, perm_supported, perm_granted, perm_effective, perm_unsupported_reasons, "
    "COALESCE(policy_source, ''), COALESCE(policy_hash, ''), last_seen_at, created_at, first_connected_at, "
    "COALESCE(last_disconnect_kind, ''), connectivity_alerts_muted FROM agents ";

// Serves both a multi-row cursor and a single row, since both are scanned the same way.
template <class Source>
Error ScanAgent(Source& src, Agent& a) {
  // The permission columns may be NULL, so they are read as optionals before unmarshalling; the
  // mute flag is stored as an integer and any nonzero value means muted.
  std::optional<std::string> sup, gra, eff, reasons;
  int64_t muted = 0;
  if (Error e = src.Scan(a.ID, a.SiteID, a.DisplayName, a.Hostname, a.Platform, a.AgentVersion, a.Status, sup, gra,
                         eff, reasons, a.PolicySource, a.PolicyHash, a.LastSeenAt, a.CreatedAt, a.FirstConnectedAt,
                         a.LastDisconnectKind, muted))
    return e;
  a.Supported = UnmarshalStrings(sup);
  a.Granted = UnmarshalStrings(gra);
  a.Effective = UnmarshalStrings(eff);
  a.UnsupportedReasons = UnmarshalReasons(reasons);
  a.ConnectivityAlertsMuted = muted != 0;
  return Error();
}

}  // namespace

// Reads for the API go to the readers: on the writer they would queue behind every write and
// behind each other.
Result<std::vector<Agent>> Service::List(const Context& ctx) {
  // Revoked agents are left out; the oldest comes first.
  return store::CollectRows<Agent>(
      db_->Read().Query(ctx, std::string(kAgentColumns) + "WHERE revoked = 0 ORDER BY created_at ASC"),
      [](store::Rows& r, Agent& a) { return ScanAgent(r, a); });
}

Result<Agent> Service::Get(const Context& ctx, std::string_view agent_id) {
  store::Row row =
      db_->Read().QueryRow(ctx, std::string(kAgentColumns) + "WHERE id = ? AND revoked = 0", {agent_id});
  Agent a;
  // An unknown or revoked id returns the row scan's error.
  if (Error e = ScanAgent(row, a)) return e;
  return a;
}

// Revoked agents cannot be renamed; an unknown or revoked id gives ErrNoRows.
Error Service::UpdateAgent(const Context& ctx, std::string_view agent_id, std::string_view display_name) {
  Result<store::ExecResult> r =
      db_->Exec(ctx, "UPDATE agents SET display_name = ? WHERE id = ? AND revoked = 0", {display_name, agent_id});
  if (!r) return r.error();
  // SQLite counts a row that matched as changed even when the value was already stored.
  if (r->rows_affected == 0) return ErrNoRows();
  return Error();
}

// Same rules as UpdateAgent: an unknown or revoked id gives ErrNoRows, and true is stored as 1.
Error Service::SetConnectivityMuted(const Context& ctx, std::string_view agent_id, bool muted) {
  Result<store::ExecResult> r = db_->Exec(
      ctx, "UPDATE agents SET connectivity_alerts_muted = ? WHERE id = ? AND revoked = 0", {muted ? 1 : 0, agent_id});
  if (!r) return r.error();
  if (r->rows_affected == 0) return ErrNoRows();
  return Error();
}

// Revoking an unknown or already revoked id is no error, since the affected row count is not
// checked.
Error Service::RevokeAgent(const Context& ctx, std::string_view agent_id) {
  Result<store::ExecResult> r = db_->Exec(ctx, "UPDATE agents SET revoked = 1 WHERE id = ?", {agent_id});
  return r ? Error() : r.error();
}

// Reads the site first so the site event can still be published once the agent row is gone.
Error Service::DeleteAgent(const Context& ctx, std::string_view agent_id) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  std::string site;
  // An unknown agent ends here with the scan's error, before any delete.
  if (Error e = tx->QueryRow(ctx, "SELECT site_id FROM agents WHERE id = ?", {agent_id}).Scan(site)) return e;
  // Children before parents: game buckets and gaps hang off the agent's runs, and the agent row
  // goes last, once nothing refers to it any more.
  static constexpr const char* kDependents[] = {
      "DELETE FROM interfaces WHERE agent_id = ?",
      "DELETE FROM agent_wifi WHERE agent_id = ?",
      "DELETE FROM agent_status_history WHERE agent_id = ?",
      "DELETE FROM agent_group_members WHERE agent_id = ?",
      "DELETE FROM monitor_status WHERE agent_id = ?",
      "DELETE FROM operational_issues WHERE agent_id = ?",
      "DELETE FROM agent_packets WHERE agent_id = ?",
      "DELETE FROM events WHERE agent_id = ?",
      "DELETE FROM detector_state WHERE agent_id = ?",
      "DELETE FROM game_buckets WHERE run_id IN (SELECT id FROM game_runs WHERE agent_id = ?)",
      "DELETE FROM game_run_gaps WHERE run_id IN (SELECT id FROM game_runs WHERE agent_id = ?)",
      "DELETE FROM game_runs WHERE agent_id = ?",
      "DELETE FROM game_host_seconds WHERE agent_id = ?",
  };
  // Each statement takes the agent id as its only bind; the first failure returns with nothing
  // committed.
  for (const char* sql : kDependents) {
    Result<store::ExecResult> r = tx->Exec(ctx, sql, {agent_id});
    if (!r) return r.error();
  }
  // The agent's enrolment tokens go with the row through the schema's cascade.
  Result<store::ExecResult> r = tx->Exec(ctx, "DELETE FROM agents WHERE id = ?", {agent_id});
  if (!r) return r.error();
  // A zero count here, after the site was read, is still reported as ErrNoRows.
  if (r->rows_affected == 0) return ErrNoRows();
  if (Error e = tx->Commit()) return e;
  // The site event goes out only after the commit.
  PublishSiteStatus(site);
  return Error();
}

}  // namespace quorvin::servercore::registry
