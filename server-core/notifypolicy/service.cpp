/*
 * Stores notification policies in the notification_policies table and decides which one applies.
 * Every read goes through scanPolicy, by way of queryOne or CollectRows, so all callers get the
 * same strict reading of flags, channel lists and times. The built-ins are created when missing by
 * ensureScope. Create adds group policies only, Update rewrites settings while keeping the site
 * and scope, and Delete refuses the built-ins. Resolve walks a short chain of scopes, narrowest
 * first, and returns the first enabled policy it finds.
 */
#include "server-core/notifypolicy/service_internal.h"

#include <algorithm>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "server-core/notifypolicy/policy_internal.h"
#include "server-core/site/site.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::notifypolicy {

namespace errors = base::errors;

namespace {

// The column order here must match the Scan order in scanPolicy. A column added to one must be
// added to the other at the same position.
constexpr char kColumns[] =
    "id, site_id, name, scope_kind, scope_id, enabled, min_severity, warn_delay_sec, "
    "critical_delay_sec, notify_recovery, channel_ids, is_default, created_at";

// The where text is joined in verbatim; values travel separately as ? arguments.
std::string selectWhere(std::string_view where) {
  return std::string("SELECT ") + kColumns + " FROM notification_policies WHERE " +
         std::string(where);
}

// Booleans are stored as the integers 1 and 0.
int64_t flag(bool b) { return b ? 1 : 0; }

// Reads one row of the policy columns in their stored order.
Error scanPolicy(store::Rows& rows, Policy& p) {
  int64_t enabled = 0, recovery = 0, is_default = 0;
  std::string channels;
  if (Error e = rows.Scan(p.ID, p.SiteID, p.Name, p.ScopeKind, p.ScopeID, enabled, p.MinSeverity,
                          p.WarnDelaySec, p.CriticalDelaySec, recovery, channels, is_default,
                          p.CreatedAt))
    return e;
  // Only an exact 1 counts: a stray value must never switch a policy on.
  p.Enabled = enabled == 1;
  p.NotifyRecovery = recovery == 1;
  p.IsDefault = is_default == 1;
  // An empty or damaged channel text reads as an empty list instead of failing the whole row.
  p.ChannelIDs = parseChannelIDs(channels);
  // Stored times are converted to UTC, so they compare equal to values taken from the service
  // clock.
  p.CreatedAt = p.CreatedAt.UTC();
  return Error();
}

// One row through the same reading as every other query; ErrNoRows becomes ErrNotFound.
Result<Policy> queryOne(const Context& ctx, store::Querier& q, std::string_view sql,
                        std::initializer_list<store::Arg> args) {
  // Collects every matching row and keeps the first. An empty vector becomes ErrNotFound; any rows
  // after the first are dropped.
  Result<std::vector<Policy>> ps = store::CollectRows<Policy>(q.Query(ctx, sql, args), scanPolicy);
  if (!ps) return ps.error();
  if (ps->empty()) return ErrNotFound();
  return std::move(ps->front());
}

// Ids carry the np_ prefix. Generating one can fail, and callers return that error before touching
// the database.
Result<std::string> newID() { return base::crypto::NewID("np_"); }

}  // namespace

// Built once on first use and returned by reference, so every caller gets the same Error object.
const Error& ErrNotFound() {
  static const Error e = errors::New("notification policy not found");
  return e;
}

const Error& ErrUndeletable() {
  static const Error e = errors::New("this notification policy cannot be deleted");
  return e;
}

// scope_id is matched exactly. Site and agent policies are stored with an empty scope id, so
// callers pass "" for them.
Result<Policy> policyByScope(const Context& ctx, store::Querier& q, std::string_view site_id,
                             std::string_view scope_kind, std::string_view scope_id) {
  return queryOne(ctx, q,
                  selectWhere("site_id = ? AND scope_kind = ? AND scope_id = ?"),
                  {site_id, scope_kind, scope_id});
}

Result<Policy> Service::Get(const Context& ctx, std::string_view id) {
  return queryOne(ctx, db_->Read(), selectWhere("id = ?"), {id});
}

Error Service::ensureScope(const Context& ctx, std::string_view site_id,
                           std::string_view scope_kind, std::string_view name, bool enabled,
                           bool is_default) {
  // Looks up the built-in with an empty scope id, which is what the insert below stores.
  Result<Policy> existing = policyByScope(ctx, db_->Read(), site_id, scope_kind, "");
  // An existing row, edited or not, is left as it is.
  if (existing) return Error();
  // Any read failure other than not-found stops here, before anything is written.
  if (!errors::Is(existing.error(), ErrNotFound())) return existing.error();
  Result<std::string> id = newID();
  if (!id) return id.error();
  // Taking the site from its row makes the insert and the site check one statement. OR IGNORE:
  // a concurrent caller that inserted first has done the same work, so a missing row is told
  // apart from that by looking at the site itself.
  Result<store::ExecResult> res = db_->Exec(
      ctx,
      "INSERT OR IGNORE INTO notification_policies (id, site_id, name, scope_kind, scope_id, "
      "enabled, min_severity, warn_delay_sec, critical_delay_sec, notify_recovery, channel_ids, "
      "is_default, created_at) SELECT ?, id, ?, ?, '', ?, ?, ?, ?, 1, '[]', ?, ? FROM sites WHERE id = ?",
      {*id, name, scope_kind, flag(enabled), kDefaultMinSeverity, kDefaultWarnDelaySec,
       kDefaultCriticalDelaySec, flag(is_default), now(), site_id});
  if (!res) return res.error();
  // No inserted row means either that a concurrent caller inserted first or that the site row is
  // missing. site::Require gives no error in the first case and the site's not-found error in the
  // second.
  if (res->rows_affected == 0) return site::Require(ctx, *db_, site_id);
  return Error();
}

Error Service::EnsureBuiltins(const Context& ctx, std::string_view site_id) {
  // The default is ensured first; if that fails, the agent policy is not attempted.
  if (Error e = ensureScope(ctx, site_id, kScopeSite, kSiteDefaultName, true, true)) return e;
  // The agent policy starts disabled so agent incidents keep going to the default until the
  // user chooses otherwise.
  return ensureScope(ctx, site_id, kScopeAgent, kAgentPolicyName, false, false);
}

Error Service::AttachChannelToBuiltins(const Context& ctx, std::string_view site_id,
                                       std::string_view channel_id) {
  // The reads and updates share one transaction, so both built-ins change or neither does.
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  // The ids and lists are copied out first and updated only after the query has finished.
  std::vector<std::pair<std::string, std::string>> targets;
  {
    // Matches the site default and the agent policy of the site; group policies are never touched.
    Error err = store::ForEachRow(
        tx->Query(ctx,
                  "SELECT id, channel_ids FROM notification_policies "
                  "WHERE site_id = ? AND (is_default = 1 OR scope_kind = 'agent')",
                  {site_id}),
        [&](store::Rows& rows) -> Error {
          std::string id, channels;
          if (Error e = rows.Scan(id, channels)) return e;
          targets.emplace_back(std::move(id), std::move(channels));
          return Error();
        });
    if (err) return err;
  }
  for (const auto& [id, text] : targets) {
    std::vector<std::string> ids = parseChannelIDs(text);
    // A channel already in the list is skipped, so attaching twice writes nothing. Example: with
    // [ch_1], attaching ch_1 writes nothing and attaching ch_2 writes [ch_1, ch_2].
    if (std::find(ids.begin(), ids.end(), channel_id) != ids.end()) continue;
    ids.emplace_back(channel_id);
    Result<store::ExecResult> res =
        tx->Exec(ctx, "UPDATE notification_policies SET channel_ids = ? WHERE id = ?",
                 {encodeChannelIDs(ids), id});
    if (!res) return res.error();  // the dropped transaction rolls back
  }
  // If no built-in exists or every one already holds the channel, the commit has nothing to write.
  return tx->Commit();
}

Result<std::vector<Policy>> Service::List(const Context& ctx, std::string_view site_id) {
  // The site is checked first, so an unknown site gives the site's not-found error rather than an
  // empty list.
  if (Error e = site::Require(ctx, db_->Read(), site_id)) return e;
  return store::CollectRows<Policy>(
      db_->Read().Query(
          ctx, selectWhere("site_id = ? ORDER BY (is_default = 1) DESC, scope_kind ASC, name ASC"),
          {site_id}),
      scanPolicy);
}

Result<Policy> Service::Create(const Context& ctx, std::string_view site_id, Policy p) {
  // The site_id argument replaces any SiteID the caller put in p.
  p.SiteID = std::string(site_id);
  // The kind is trimmed before the built-in check, so " site " is refused as a built-in too.
  p.ScopeKind = std::string(base::text::TrimSpace(p.ScopeKind));
  // The site and agent scopes exist only as the built-ins.
  if (p.ScopeKind == kScopeSite || p.ScopeKind == kScopeAgent)
    return errors::Make("the " + p.ScopeKind + " policy already exists; edit it instead",
                        {ErrInvalidPolicy()});
  // validate trims the name and scope id in place, so the group lookup and the insert below use
  // the trimmed values.
  if (Error e = validate(p)) return e;
  Result<std::string> id = newID();
  if (!id) return id.error();
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  if (Error e = site::Require(ctx, *tx, site_id)) return e;
  // A policy for a group the site does not have would never apply.
  int64_t groups = 0;
  // Matching on site_id as well rejects a group id that belongs to another site.
  if (Error e = tx->QueryRow(ctx, "SELECT COUNT(*) FROM monitor_groups WHERE id = ? AND site_id = ?",
                             {p.ScopeID, p.SiteID})
                    .Scan(groups))
    return e;
  if (groups == 0) return errors::Make("monitor group not found", {ErrInvalidPolicy()});
  // is_default is always 0 here and created_at comes from the service clock; p's own values for
  // them are not used. A second policy for the same group fails here in the store, not in
  // validation.
  Result<store::ExecResult> res = tx->Exec(
      ctx,
      "INSERT INTO notification_policies (id, site_id, name, scope_kind, scope_id, enabled, "
      "min_severity, warn_delay_sec, critical_delay_sec, notify_recovery, channel_ids, "
      "is_default, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
      {*id, p.SiteID, p.Name, p.ScopeKind, p.ScopeID, flag(p.Enabled), p.MinSeverity,
       p.WarnDelaySec, p.CriticalDelaySec, flag(p.NotifyRecovery), encodeChannelIDs(p.ChannelIDs),
       now()});
  if (!res) return res.error();
  if (Error e = tx->Commit()) return e;
  // Reads the row back through Get, so the result is what scanPolicy makes of the stored row.
  return Get(ctx, *id);
}

Result<Policy> Service::Update(const Context& ctx, std::string_view id, Policy p) {
  // Loads the stored row first; a missing id returns ErrNotFound before any validation runs.
  Result<Policy> stored = Get(ctx, id);
  if (!stored) return stored.error();
  // A policy never moves to another site or scope, and never becomes or stops being the default.
  p.SiteID = stored->SiteID;
  p.ScopeKind = stored->ScopeKind;
  p.ScopeID = stored->ScopeID;
  // validate sees the stored scope, so the request cannot change which scope rules apply.
  if (Error e = validate(p)) return e;
  // The SET list leaves out site, scope, default flag and creation time, so these stay as stored.
  // Example: a site default sent with scope 'group' comes back as 'site' and still default.
  Result<store::ExecResult> res = db_->Exec(
      ctx,
      "UPDATE notification_policies SET name = ?, enabled = ?, min_severity = ?, "
      "warn_delay_sec = ?, critical_delay_sec = ?, notify_recovery = ?, channel_ids = ? "
      "WHERE id = ?",
      {p.Name, flag(p.Enabled), p.MinSeverity, p.WarnDelaySec, p.CriticalDelaySec,
       flag(p.NotifyRecovery), encodeChannelIDs(p.ChannelIDs), id});
  if (!res) return res.error();
  return Get(ctx, id);
}

Error Service::Delete(const Context& ctx, std::string_view id) {
  Result<Policy> stored = Get(ctx, id);
  // Not-found counts as success, so deleting twice is harmless; other read errors are returned.
  if (!stored) return errors::Is(stored.error(), ErrNotFound()) ? Error() : stored.error();
  // The site default and the agent policy are refused before any write.
  if (stored->IsDefault || stored->ScopeKind == kScopeAgent) return ErrUndeletable();
  // Only the store's error is kept; a delete that matches no row still succeeds.
  return db_->Exec(ctx, "DELETE FROM notification_policies WHERE id = ?", {id}).error();
}

Result<Effective> Service::Resolve(const Context& ctx, std::string_view site_id,
                                   std::string_view group_id, bool agent_connectivity) {
  // Builds the chain narrowest first. Agent connectivity ignores any group id, an empty group id
  // skips the group step, and site always comes last.
  std::vector<std::pair<std::string_view, std::string_view>> scopes;
  if (agent_connectivity) {
    scopes.emplace_back(kScopeAgent, "");
  } else if (!group_id.empty()) {
    scopes.emplace_back(kScopeGroup, group_id);
  }
  scopes.emplace_back(kScopeSite, "");

  Effective out;
  for (const auto& [kind, scope_id] : scopes) {
    // Every scope looked at is recorded, found or not. Example: group g1 with no policy and an
    // enabled default gives Chain [group, site] and Source site.
    out.Chain.emplace_back(kind);
    Result<Policy> p = policyByScope(ctx, db_->Read(), site_id, kind, scope_id);
    if (!p) {
      // A scope with no policy is passed over, just as a disabled one is.
      if (errors::Is(p.error(), ErrNotFound())) continue;
      return p.error();
    }
    // A disabled policy hands the decision to the next wider scope rather than silencing it.
    if (!p->Enabled) continue;
    out.Policy = std::move(*p);
    out.Source = std::string(kind);
    return out;
  }
  // When nothing is enabled, Source is none, Policy stays empty, and Chain lists every scope that
  // was tried.
  out.Source = kSourceNone;
  return out;
}

Result<Effective> Service::ResolveForTarget(const Context& ctx, std::string_view target_id) {
  std::string site_id, group_id;
  // A missing target returns the store's no-rows error unchanged, not ErrNotFound.
  if (Error e = db_->Read()
                    .QueryRow(ctx, "SELECT site_id, group_id FROM probe_tasks WHERE id = ?",
                              {target_id})
                    .Scan(site_id, group_id))
    return e;
  // A probe target never takes the agent step.
  return Resolve(ctx, site_id, group_id, false);
}

}  // namespace quorvin::servercore::notifypolicy
