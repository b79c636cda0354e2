/*
 * Keeps a site's monitor groups in monitor_groups and their agent-group scope in
 * monitor_group_agent_groups. Create, update and delete each run in one store transaction. Update
 * and delete first gather the group's probe task ids and, when a terminator is set, a
 * fault::Termination. They then raise the site's config_serial and publish through
 * afterGroupChange, but only after Commit. Delete relies on EnsureDefaultGroup for the group that
 * takes over the deleted group's probe tasks. Scope rows are checked by validateGroupScope and
 * rewritten by reconcileGroupScope, which clears them and reinserts the distinct ids.
 */
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "server-core/config/service_internal.h"

namespace quorvin::servercore::config {

// Returns the id of the site's is_default=1 row when the scan succeeds; any scan error leads on to
// creating one. The new default group covers all agents with merging on, and the test expects a
// second call to return the same id.
Result<std::string> Service::EnsureDefaultGroup(const Context& ctx, std::string_view site_id) const {
  std::string id;
  if (!db->QueryRow(ctx, "SELECT id FROM monitor_groups WHERE site_id=? AND is_default=1", {site_id})
           .Scan(id)) {
    return id;
  }
  // A failure to generate the id is returned before anything is written.
  Result<std::string> fresh = base::crypto::NewID("mgrp_");
  if (!fresh) return fresh.error();
  // Taking the site from its row makes the insert and the site check one statement.
  Result<store::ExecResult> res = db->Exec(
      ctx,
      "INSERT INTO monitor_groups(id, site_id, name, is_default, merge_enabled, all_agents) "
      "SELECT ?, id, ?, 1, 1, 1 FROM sites WHERE id=?",
      {*fresh, kDefaultGroupName, site_id});
  if (!res) return res.error();
  // Zero rows inserted means no sites row has this id, so the missing site is reported instead of
  // an id.
  if (res->rows_affected == 0) return site::ErrNotFound();
  return *fresh;
}

// Checks the site with site::Require before reading. It then loads the groups and fills
// AgentGroupIDs from one joined query over the whole site, not one query per group.
Result<std::vector<MonitorGroup>> Service::ListGroups(const Context& ctx, std::string_view site_id) const {
  if (Error err = site::Require(ctx, *db, site_id)) return err;
  // The default group comes first and the rest follow by name.
  Result<std::vector<MonitorGroup>> groups = store::CollectRows<MonitorGroup>(
      db->Query(ctx,
                "SELECT id, site_id, name, is_default, merge_enabled, all_agents FROM monitor_groups "
                "WHERE site_id=? ORDER BY is_default DESC, name",
                {site_id}),
      [](store::Rows& r, MonitorGroup& g) {
        int64_t def = 0, merge = 0, all = 0;
        Error err = r.Scan(g.ID, g.SiteID, g.Name, def, merge, all);
        // The flags are stored as integers; only exactly 1 reads as true.
        g.IsDefault = def == 1;
        g.MergeEnabled = merge == 1;
        g.AllAgents = all == 1;
        return err;
      });
  if (!groups) return groups.error();
  // Pointers into *groups stay valid because the vector is not resized after this point; the loop
  // below only appends to each group's AgentGroupIDs.
  std::map<std::string, MonitorGroup*, std::less<>> byID;
  for (MonitorGroup& g : *groups) byID[g.ID] = &g;
  Error err = store::ForEachRow(
      db->Query(ctx,
                "SELECT m.monitor_group_id, m.agent_group_id FROM monitor_group_agent_groups m "
                "JOIN monitor_groups g ON g.id = m.monitor_group_id WHERE g.site_id=?",
                {site_id}),
      [&](store::Rows& r) -> Error {
        std::string group, agent_group;
        if (Error e = r.Scan(group, agent_group)) return e;
        // Scope rows whose group id is not among the loaded groups are skipped.
        if (auto it = byID.find(group); it != byID.end()) it->second->AgentGroupIDs.push_back(agent_group);
        return Error();
      });
  if (err) return err;
  return groups;
}

// An unknown id returns the scan error, which the test expects to be store::ErrNoRows. The scope
// ids come from a second query and are empty for a group covering all agents, since
// reconcileGroupScope stores none then.
Result<MonitorGroup> Service::GetGroup(const Context& ctx, std::string_view group_id) const {
  MonitorGroup g;
  int64_t def = 0, merge = 0, all = 0;
  if (Error err = db->QueryRow(ctx,
                               "SELECT id, site_id, name, is_default, merge_enabled, all_agents "
                               "FROM monitor_groups WHERE id=?",
                               {group_id})
                      .Scan(g.ID, g.SiteID, g.Name, def, merge, all)) {
    return err;
  }
  g.IsDefault = def == 1;
  g.MergeEnabled = merge == 1;
  g.AllAgents = all == 1;
  Result<std::vector<std::string>> ids = scanIDs(db->Query(
      ctx, "SELECT agent_group_id FROM monitor_group_agent_groups WHERE monitor_group_id=?", {group_id}));
  if (!ids) return ids.error();
  g.AgentGroupIDs = std::move(*ids);
  return g;
}

// The id is made before the transaction opens. The site check, the insert with is_default=0 and
// the scope rows share one transaction, so a refused scope returns before Commit and leaves the
// group count unchanged, as the test expects. Creation neither raises the site serial nor
// publishes.
Result<std::string> Service::CreateGroup(const Context& ctx, std::string_view site_id, std::string_view name,
                                         bool merge, bool all_agents,
                                         const std::vector<std::string>& agent_group_ids) const {
  Result<std::string> id = base::crypto::NewID("mgrp_");
  if (!id) return id.error();
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = site::Require(ctx, *tx, site_id)) return err;
  Result<store::ExecResult> res = tx->Exec(
      ctx,
      "INSERT INTO monitor_groups(id, site_id, name, is_default, merge_enabled, all_agents) "
      "VALUES(?, ?, ?, 0, ?, ?)",
      {*id, site_id, name, boolInt(merge), boolInt(all_agents)});
  if (!res) return res.error();
  if (Error err = reconcileGroupScope(ctx, *tx, *id, site_id, all_agents, agent_group_ids)) return err;
  if (Error err = tx->Commit()) return err;
  return id;
}

namespace {

// What a group change leaves to run after its commit.
struct groupChange {
  // Site of the changed group, read inside the change's transaction.
  std::string siteID;
  std::vector<std::string> targetIDs;
  // Left default unless a terminator ran; its Publish and TargetIDs are used after commit.
  fault::Termination term;
};

// Runs after Commit so listeners see committed rows. The termination's own Publish goes first,
// then the config change, then one status event for the group's targets plus those the termination
// names. publishTargetStatus drops repeats and empty ids.
void afterGroupChange(const Service& s, const Context& ctx, const groupChange& c) {
  if (c.term.Publish) c.term.Publish(ctx);
  publishConfigChanged(s, c.siteID);
  std::vector<std::string> ids = c.targetIDs;
  ids.insert(ids.end(), c.term.TargetIDs.begin(), c.term.TargetIDs.end());
  publishTargetStatus(s, c.siteID, ids);
}

// Raises the site's config_serial by one inside the caller's transaction; an id that matches no
// site is not reported as an error.
Error bumpSiteSerial(const Context& ctx, store::Querier& q, std::string_view site_id) {
  Result<store::ExecResult> res =
      q.Exec(ctx, "UPDATE sites SET config_serial=config_serial+1 WHERE id=?", {site_id});
  return res ? Error() : res.error();
}

}  // namespace

// Reads the site and the stored merge flag inside the transaction, so an unknown id fails with the
// scan error before anything changes.
Result<std::string> Service::UpdateGroup(const Context& ctx, std::string_view group_id, std::string_view name,
                                         bool merge, bool all_agents,
                                         const std::vector<std::string>& agent_group_ids) const {
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();
  groupChange c;
  int64_t stored_merge = 0;
  if (Error err = tx->QueryRow(ctx, "SELECT site_id, merge_enabled FROM monitor_groups WHERE id=?", {group_id})
                      .Scan(c.siteID, stored_merge)) {
    return err;
  }
  // Signals are ended only when the merge flag actually flips, for example stored 1 with
  // merge=false; a rename that keeps the flag skips the terminator. A terminator failure returns
  // before any write, so the name and the site serial stay as they were.
  if (term != nullptr && merge != (stored_merge == 1)) {
    Result<fault::Termination> t = term->TerminateForGroupTx(ctx, *tx, group_id);
    if (!t) return t.error();
    c.term = std::move(*t);
  }
  Result<std::vector<std::string>> ids = groupTargetIDs(ctx, *tx, group_id);
  if (!ids) return ids.error();
  c.targetIDs = std::move(*ids);
  Result<store::ExecResult> res =
      tx->Exec(ctx, "UPDATE monitor_groups SET name=?, merge_enabled=?, all_agents=? WHERE id=?",
               {name, boolInt(merge), boolInt(all_agents), group_id});
  if (!res) return res.error();
  if (Error err = reconcileGroupScope(ctx, *tx, group_id, c.siteID, all_agents, agent_group_ids)) return err;
  // Every successful update raises the site serial, even a plain rename.
  if (Error err = bumpSiteSerial(ctx, *tx, c.siteID)) return err;
  if (Error err = tx->Commit()) return err;
  afterGroupChange(*this, ctx, c);
  return c.siteID;
}

// Reads the group outside the transaction; an unknown id returns the scan error.
Result<std::string> Service::DeleteGroup(const Context& ctx, std::string_view group_id) const {
  groupChange c;
  int64_t is_default = 0;
  if (Error err = db->QueryRow(ctx, "SELECT site_id, is_default FROM monitor_groups WHERE id=?", {group_id})
                      .Scan(c.siteID, is_default)) {
    return err;
  }
  // The default group receives the moved probe tasks, so it can never be the one deleted.
  if (is_default == 1) return ErrDefaultGroupUndeletable();
  // Runs before the transaction opens, so a default group it creates stays even if the later steps
  // fail.
  Result<std::string> def = EnsureDefaultGroup(ctx, c.siteID);
  if (!def) return def.error();

  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();
  // Unlike UpdateGroup, deletion calls the terminator whenever one is set.
  if (term != nullptr) {
    Result<fault::Termination> t = term->TerminateForGroupTx(ctx, *tx, group_id);
    if (!t) return t.error();
    c.term = std::move(*t);
  }
  Result<std::vector<std::string>> ids = groupTargetIDs(ctx, *tx, group_id);
  if (!ids) return ids.error();
  c.targetIDs = std::move(*ids);
  // The moved targets keep their own serials: their work did not change, only who runs it.
  Result<store::ExecResult> res =
      tx->Exec(ctx, "UPDATE probe_tasks SET group_id=? WHERE group_id=?", {*def, group_id});
  // The check at the top of each pass covers the statement run before it, starting with the
  // probe_tasks move; the check after the loop covers the last delete. Only policies scoped to
  // this group are removed, and the scope rows go before the group row.
  for (const char* sql : {"DELETE FROM notification_policies WHERE scope_kind='group' AND scope_id=?",
                          "DELETE FROM monitor_group_agent_groups WHERE monitor_group_id=?",
                          "DELETE FROM monitor_groups WHERE id=?"}) {
    if (!res) return res.error();
    res = tx->Exec(ctx, sql, {group_id});
  }
  if (!res) return res.error();
  if (Error err = bumpSiteSerial(ctx, *tx, c.siteID)) return err;
  if (Error err = tx->Commit()) return err;
  afterGroupChange(*this, ctx, c);
  return c.siteID;
}

Error Service::ValidateGroupScope(const Context& ctx, std::string_view site_id, bool all_agents,
                                  const std::vector<std::string>& agent_group_ids) const {
  return validateGroupScope(ctx, *db, site_id, all_agents, agent_group_ids);
}

Error validateGroupScope(const Context& ctx, store::Querier& q, std::string_view site_id, bool all_agents,
                         const std::vector<std::string>& ids) {
  // A group covering all agents ignores the listed ids entirely, even ones from other sites or
  // ones that do not exist.
  if (all_agents) return Error();
  for (const std::string& id : distinctIDs(ids)) {
    int64_t one = 0;
    Error err = q.QueryRow(ctx, "SELECT 1 FROM agent_groups WHERE id=? AND site_id=?", {id, site_id}).Scan(one);
    // A missing agent group and one of another site give the same message, e.g. agent group "agX"
    // does not belong to site s1; other query errors pass through unchanged.
    if (base::errors::Is(err, store::ErrNoRows())) {
      return base::errors::New(
          fmt::format("agent group {} does not belong to site {}", base::text::Quote(id), site_id));
    }
    if (err) return err;
  }
  return Error();
}

Error reconcileGroupScope(const Context& ctx, store::Querier& q, std::string_view group_id,
                          std::string_view site_id, bool all_agents, const std::vector<std::string>& ids) {
  // Validates first, so no scope row is touched when any id is refused. It then removes all
  // existing rows, so switching to all agents leaves the group with none.
  if (Error err = validateGroupScope(ctx, q, site_id, all_agents, ids)) return err;
  Result<store::ExecResult> res =
      q.Exec(ctx, "DELETE FROM monitor_group_agent_groups WHERE monitor_group_id=?", {group_id});
  if (!res) return res.error();
  if (all_agents) return Error();
  // Empty and repeated ids are dropped, so {"ag2", "", "ag1", "ag2"} stores ag2 and ag1 once each.
  for (const std::string& id : distinctIDs(ids)) {
    res = q.Exec(ctx, "INSERT INTO monitor_group_agent_groups(monitor_group_id, agent_group_id) VALUES(?, ?)",
                 {group_id, id});
    if (!res) return res.error();
  }
  return Error();
}

}  // namespace quorvin::servercore::config
