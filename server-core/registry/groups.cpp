// Agent groups: named sets of one site's agents that monitor groups can target.
#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "server-core/registry/service.h"
#include "server-core/site/site.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::registry {

namespace errors = base::errors;

namespace {

// Groups are part of what agents are told to run, so every change that can alter an agent's
// monitors moves the site's configuration serial inside the same transaction.
Error AdvanceConfigSerial(const Context& ctx, store::Tx& tx, const std::string& site_id) {
  // Result::error() is an empty Error on success. An id that matches no site updates nothing and
  // still succeeds.
  return tx.Exec(ctx, "UPDATE sites SET config_serial = config_serial + 1 WHERE id = ?", {site_id}).error();
}

}  // namespace

// On the readers, in one read transaction, so that the groups and their members agree.
Result<std::vector<AgentGroup>> Service::ListGroups(const Context& ctx, std::string_view site_id) {
  Result<store::Tx> tx = db_->Read().Begin(ctx);
  if (!tx) return tx.error();
  // The site check comes first, so an unknown site fails with site::Require's error rather than
  // returning an empty list.
  if (Error e = site::Require(ctx, *tx, site_id)) return e;
  Result<std::vector<AgentGroup>> groups = store::CollectRows<AgentGroup>(
      tx->Query(ctx, "SELECT id, site_id, name, created_at FROM agent_groups WHERE site_id = ? ORDER BY name",
                {site_id}),
      [](store::Rows& r, AgentGroup& g) { return r.Scan(g.ID, g.SiteID, g.Name, g.CreatedAt); });
  if (!groups) return groups.error();
  // Maps each group id to its position, so members attach to their groups in one pass over the
  // second query.
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < groups->size(); ++i) index.emplace((*groups)[i].ID, i);
  Error err = store::ForEachRow(
      tx->Query(ctx,
                "SELECT m.group_id, m.agent_id FROM agent_group_members m JOIN agent_groups g ON g.id = m.group_id "
                "WHERE g.site_id = ?",
                {site_id}),
      [&](store::Rows& r) {
        std::string group, agent;
        if (Error e = r.Scan(group, agent)) return e;
        // A member row whose group is not in the first result is dropped. Members keep the row
        // order of the second query.
        if (auto it = index.find(group); it != index.end()) (*groups)[it->second].AgentIDs.push_back(std::move(agent));
        return Error();
      });
  if (err) return err;
  return groups;
}

// Creating a group does not advance the config serial, since a new group has no members yet.
Result<std::string> Service::CreateGroup(const Context& ctx, std::string_view site_id, std::string_view name) {
  Result<std::string> id = base::crypto::NewID("grp_");
  if (!id) return id.error();
  // Taking the site from its row makes the insert and the site check one statement.
  Result<store::ExecResult> r =
      db_->Exec(ctx, "INSERT INTO agent_groups (id, site_id, name) SELECT ?, id, ? FROM sites WHERE id = ?",
                {*id, name, site_id});
  if (!r) return r.error();
  if (r->rows_affected == 0) return site::ErrNotFound();
  return *id;
}

// Replaces the name and the whole member list, so an empty agent_ids clears the membership.
// Returns the group's site id. An unknown group fails at the lookup, before any write.
Result<std::string> Service::UpdateGroup(const Context& ctx, std::string_view group_id, std::string_view name,
                                         std::span<const std::string> agent_ids) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  std::string site;
  if (Error e = tx->QueryRow(ctx, "SELECT site_id FROM agent_groups WHERE id = ?", {group_id}).Scan(site)) return e;
  Result<store::ExecResult> r = tx->Exec(ctx, "UPDATE agent_groups SET name = ? WHERE id = ?", {name, group_id});
  if (!r) return r.error();
  r = tx->Exec(ctx, "DELETE FROM agent_group_members WHERE group_id = ?", {group_id});
  if (!r) return r.error();
  // Views point into agent_ids, which outlive the loop. A repeated id is inserted once, e.g. {a,
  // b, a} inserts a and b.
  std::set<std::string_view> seen;
  for (const std::string& agent : agent_ids) {
    if (!seen.insert(agent).second) continue;
    // Adds the member only if the agent exists in the group's site. Revoked agents are not
    // filtered out.
    r = tx->Exec(ctx,
                 "INSERT INTO agent_group_members (group_id, agent_id) SELECT ?, id FROM agents "
                 "WHERE id = ? AND site_id = ?",
                 {group_id, agent, site});
    if (!r) return r.error();
    // This return leaves the transaction uncommitted, so the rename and the old membership stay as
    // they were.
    if (r->rows_affected == 0)
      return errors::New(fmt::format("agent {} does not belong to site {}", base::text::Quote(agent), site));
  }
  if (Error e = AdvanceConfigSerial(ctx, *tx, site)) return e;
  if (Error e = tx->Commit()) return e;
  return site;
}

// Deletes the group's members and its monitor-group links before the group row, then advances the
// serial and returns the group's site id. An unknown group fails at the lookup.
Result<std::string> Service::DeleteGroup(const Context& ctx, std::string_view group_id) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  std::string site;
  if (Error e = tx->QueryRow(ctx, "SELECT site_id FROM agent_groups WHERE id = ?", {group_id}).Scan(site)) return e;
  for (const char* sql : {"DELETE FROM agent_group_members WHERE group_id = ?",
                          "DELETE FROM monitor_group_agent_groups WHERE agent_group_id = ?",
                          "DELETE FROM agent_groups WHERE id = ?"}) {
    Result<store::ExecResult> r = tx->Exec(ctx, sql, {group_id});
    if (!r) return r.error();
  }
  if (Error e = AdvanceConfigSerial(ctx, *tx, site)) return e;
  if (Error e = tx->Commit()) return e;
  return site;
}

}  // namespace quorvin::servercore::registry
