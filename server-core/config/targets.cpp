/*
 * Replaces and lists the monitoring targets of one site. SetSiteTargets checks the submitted set
 * and classifies each target against the stored rows as created, deleted, moved, disabled,
 * materially changed or renamed. In one transaction it ends the affected targets' signals with one
 * reason each, deletes removed rows, raises the site's config serial when needed and upserts every
 * submitted row. Only after the commit does it run the terminator's publish steps and send the bus
 * events. The helpers in the anonymous namespace take the same querier, so all checks read inside
 * that transaction.
 */
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "protocol/config/timing.h"
#include "server-core/config/service_internal.h"
#include "server-core/fault/vocab.h"

namespace quorvin::servercore::config {

std::string canonEncode(const protocol::config::ProbeParams& p) {
  // Every member of ProbeParams is a plain number, flag, text or text map: encoding cannot fail.
  return base::json::Marshal(p).value_or(std::string("{}"));
}

// Decoding and re-encoding gives texts from older writers the same form as new ones. For example,
// '{"packet_count":4,"timeout_ms":0,"interval_seconds":10}' becomes
// '{"interval_seconds":10,"packet_count":4}', so key order and spelt-out zeros never count as a
// change.
std::string canonParams(std::string_view stored) {
  protocol::config::ProbeParams p;
  if (!stored.empty()) (void)base::json::Unmarshal(stored, p);
  return canonEncode(p);
}

bool materialTargetChange(std::string_view submitted_canon, const targetFacts& stored,
                          const ProbeTarget& t) {
  // Group and name are left out on purpose: SetSiteTargets treats a move and a rename on their
  // own. Enabled counts in both directions, so every disable is also a material change.
  return stored.kind != t.Kind || stored.target != t.Target || stored.enabled != t.Enabled ||
         stored.proxyID != t.ProxyID || canonParams(stored.params) != submitted_canon;
}

Result<std::vector<ProbeTarget>> Service::ListSiteTargets(const Context& ctx, std::string_view site_id) const {
  // An unknown site fails here, before any query of its targets.
  if (Error err = site::Require(ctx, *db, site_id)) return err;
  // COALESCE makes NULL columns scan as empty strings. Rows come ordered by kind, then target
  // text.
  return store::CollectRows<ProbeTarget>(
      db->Query(ctx,
                "SELECT id, group_id, kind, COALESCE(name, ''), COALESCE(target, ''), COALESCE(params, ''), "
                "enabled, COALESCE(proxy_id, '') FROM probe_tasks WHERE site_id=? ORDER BY kind, target",
                {site_id}),
      [](store::Rows& r, ProbeTarget& t) {
        std::string params;
        int64_t enabled = 0;
        Error err = r.Scan(t.ID, t.GroupID, t.Kind, t.Name, t.Target, params, enabled, t.ProxyID);
        // Only a stored 1 counts as enabled.
        t.Enabled = enabled == 1;
        // A params text that fails to decode is ignored, and Params keeps whatever it decoded. A
        // scan error is still returned.
        if (!err && !params.empty()) (void)base::json::Unmarshal(params, t.Params);
        return err;
      });
}

namespace {

// Each of ids' chunks as bound arguments after the given leading ones.
std::vector<store::Arg> inArgs(std::initializer_list<store::Arg> lead, std::span<const std::string> ids) {
  // Lead arguments come first, so they match the "?" marks written before the IN list.
  std::vector<store::Arg> args(lead);
  for (const std::string& id : ids) args.emplace_back(id);
  return args;
}

Error validateTargetGroups(const Context& ctx, store::Querier& q, std::string_view site_id,
                           const std::vector<ProbeTarget>& targets) {
  // All of the site's group IDs are loaded at once. Every target's GroupID is already filled by
  // now, because SetSiteTargets puts the default group into empty ones first.
  Result<std::vector<std::string>> site_groups =
      scanIDs(q.Query(ctx, "SELECT id FROM monitor_groups WHERE site_id=?", {site_id}));
  if (!site_groups) return site_groups.error();
  std::set<std::string, std::less<>> known(site_groups->begin(), site_groups->end());
  for (const ProbeTarget& t : targets) {
    // Only the first target with a foreign or unknown group is reported.
    if (!known.contains(t.GroupID)) {
      return base::errors::New(fmt::format("monitor group {} does not belong to site {}",
                                           base::text::Quote(t.GroupID), site_id));
    }
  }
  return Error();
}

Error validateTargetOwnership(const Context& ctx, store::Querier& q, std::string_view site_id,
                              const std::vector<std::string>& ids) {
  // IDs with no stored row give no rows and pass, so new client-chosen IDs are accepted. Only a
  // row that exists under another site fails.
  return forEachChunk(ids, [&](std::span<const std::string> chunk) -> Error {
    std::vector<store::Arg> args = inArgs({}, chunk);
    return store::ForEachRow(
        q.Query(ctx,
                fmt::format("SELECT id, site_id FROM probe_tasks WHERE id IN ({})",
                            placeholders(static_cast<int64_t>(chunk.size()))),
                std::span<const store::Arg>(args)),
        [&](store::Rows& r) -> Error {
          std::string id, site;
          if (Error e = r.Scan(id, site)) return e;
          if (site != site_id)
            return base::errors::New(fmt::format("target {} belongs to another site", base::text::Quote(id)));
          return Error();
        });
  });
}

Error validateTargetProxies(const Context& ctx, store::Querier& q, std::string_view site_id,
                            const std::vector<ProbeTarget>& targets) {
  std::vector<std::string> wanted;
  // Empty ProxyIDs are collected too. distinctIDs then drops them along with repeats, so targets
  // without a proxy cause no query.
  for (const ProbeTarget& t : targets) wanted.push_back(t.ProxyID);
  wanted = distinctIDs(wanted);
  if (wanted.empty()) return Error();
  std::map<std::string, ProxyRef, std::less<>> refs;
  Error err = forEachChunk(wanted, [&](std::span<const std::string> chunk) -> Error {
    // The site filter means a proxy of another site is simply not found. It then fails below as
    // "does not belong", the same as a missing one.
    std::vector<store::Arg> args = inArgs({site_id}, chunk);
    return store::ForEachRow(
        q.Query(ctx,
                fmt::format("SELECT id, name, type, enabled FROM proxies WHERE site_id=? AND id IN ({})",
                            placeholders(static_cast<int64_t>(chunk.size()))),
                std::span<const store::Arg>(args)),
        [&](store::Rows& r) -> Error {
          ProxyRef ref;
          int64_t enabled = 0;
          if (Error e = r.Scan(ref.ID, ref.Name, ref.Type, enabled)) return e;
          ref.Enabled = enabled == 1;
          refs[ref.ID] = ref;
          return Error();
        });
  });
  if (err) return err;
  for (const ProbeTarget& t : targets) {
    if (t.ProxyID.empty()) continue;
    auto it = refs.find(t.ProxyID);
    if (it == refs.end()) {
      return base::errors::Make(fmt::format("{}: proxy {} does not belong to site {}", ErrInvalidTargetProxy().text(),
                                            base::text::Quote(t.ProxyID), site_id),
                                {ErrInvalidTargetProxy()});
    }
    // Whether a proxy can be used depends on the monitor kind, the proxy type and the params. For
    // example, icmp through socks5 is refused.
    if (!protocol::config::ProxyCapable(t.Kind, it->second.Type, t.Params)) {
      return base::errors::Make(
          fmt::format("{}: a {} monitor cannot run through the {} proxy {}", ErrInvalidTargetProxy().text(),
                      t.Kind, it->second.Type, base::text::Quote(it->second.Name)),
          {ErrInvalidTargetProxy()});
    }
  }
  return Error();
}

Result<std::map<std::string, targetFacts>> currentTargetFacts(const Context& ctx, store::Querier& q,
                                                              std::string_view site_id) {
  std::map<std::string, targetFacts> facts;
  // Every stored target of the site is read, not just the submitted ones. Stored rows missing from
  // the submission become deletions.
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT id, group_id, COALESCE(name, ''), kind, COALESCE(target, ''), COALESCE(params, ''), "
              "enabled, COALESCE(proxy_id, ''), config_serial, config_changed_at FROM probe_tasks "
              "WHERE site_id=?",
              {site_id}),
      [&](store::Rows& r) -> Error {
        std::string id;
        targetFacts f;
        int64_t enabled = 0;
        // A NULL config_changed_at scans into an empty optional. It is kept that way for targets
        // whose generation does not change.
        if (Error e = r.Scan(id, f.groupID, f.name, f.kind, f.target, f.params, enabled, f.proxyID,
                             f.configSerial, f.configChangedAt))
          return e;
        f.enabled = enabled == 1;
        facts[id] = std::move(f);
        return Error();
      });
  if (err) return err;
  return facts;
}

}  // namespace

Error Service::SetSiteTargets(const Context& ctx, std::string_view site_id,
                              std::vector<ProbeTarget>& targets) const {
  // This runs before, and outside, the transaction. A site with an empty submission therefore
  // still gets its default group.
  Result<std::string> def = EnsureDefaultGroup(ctx, site_id);
  if (!def) return def.error();

  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  // Targets is changed in place: generated IDs and default groups are written back, so the caller
  // sees the stored values.
  for (ProbeTarget& t : targets) {
    if (t.ID.empty()) {
      Result<std::string> id = base::crypto::NewID("probe_");
      if (!id) return id.error();
      t.ID = std::move(*id);
    } else if (!addressableTargetID(t.ID)) {
      // The ID becomes part of route paths (/targets/{id}/...): one that a path cannot carry
      // would store a monitor nobody can address.
      return base::errors::Make(
          fmt::format("{}: {} (at most 128 bytes, without \"/\", \"?\", \"#\", \"%\", blanks or control characters)",
                      ErrInvalidTargetID().text(), base::text::Quote(t.ID)),
          {ErrInvalidTargetID()});
    }
    if (t.GroupID.empty()) t.GroupID = *def;
    // The duplicate check runs after ID generation, so generated IDs are counted too. Every error
    // up to here returns before any transaction begins.
    if (!seen.insert(t.ID).second) {
      return base::errors::Make(fmt::format("{}: {}", ErrDuplicateTargetID().text(), base::text::Quote(t.ID)),
                                {ErrDuplicateTargetID()});
    }
    ids.push_back(t.ID);
  }

  // Every later error returns before Commit, so nothing of this call is committed.
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = validateTargetGroups(ctx, *tx, site_id, targets)) return err;
  if (Error err = validateTargetOwnership(ctx, *tx, site_id, ids)) return err;
  if (Error err = validateTargetProxies(ctx, *tx, site_id, targets)) return err;
  Result<std::map<std::string, targetFacts>> facts = currentTargetFacts(ctx, *tx, site_id);
  if (!facts) return facts.error();

  // Classify every change.
  std::vector<std::string> created, deleted, moved, disabled, material, renamed;
  // Each submitted target is encoded once. The text is used both for the material comparison and
  // as the stored params column.
  std::vector<std::string> canon(targets.size());
  std::vector<bool> isMaterial(targets.size());
  for (const auto& [id, f] : *facts) {
    if (!seen.contains(id)) deleted.push_back(id);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    const ProbeTarget& t = targets[i];
    canon[i] = canonEncode(t.Params);
    auto it = facts->find(t.ID);
    if (it == facts->end()) {
      created.push_back(t.ID);
      continue;
    }
    const targetFacts& f = it->second;
    // One target can land in several lists. Moving and disabling it together puts it in moved,
    // disabled and material.
    bool isMoved = f.groupID != t.GroupID;
    isMaterial[i] = materialTargetChange(canon[i], f, t);
    if (isMoved) moved.push_back(t.ID);
    if (f.enabled && !t.Enabled) disabled.push_back(t.ID);
    if (isMaterial[i]) material.push_back(t.ID);
    // A name change counts as a rename only when nothing else changed. Otherwise the target is
    // announced under its other reason.
    if (!isMoved && !isMaterial[i] && f.name != t.Name) renamed.push_back(t.ID);
  }

  // One reason per affected target, the first set that holds it winning.
  std::vector<std::pair<const char*, std::vector<std::string>>> reasons = {
      {fault::kReasonTargetDeleted, {}},
      {fault::kReasonAgentScopeChanged, {}},
      {fault::kReasonTargetDisabled, {}},
      {fault::kReasonConfigurationChanged, {}}};
  std::vector<std::string> affected;
  std::set<std::string, std::less<>> assigned;
  const std::vector<std::string>* sets[] = {&deleted, &moved, &disabled, &material};
  // Sets are taken in the order deleted, moved, disabled, material, and an ID already assigned is
  // skipped. A target that is moved and disabled ends with agent_scope_changed only. One disabled
  // without a move gets target_disabled, even though it is also material.
  for (size_t r = 0; r < reasons.size(); ++r) {
    for (const std::string& id : *sets[r]) {
      if (!assigned.insert(id).second) continue;
      reasons[r].second.push_back(id);
      affected.push_back(id);
    }
  }
  // A rename alone never bumps the serial. A disable always does, because it is also material.
  bool bump = !created.empty() || !deleted.empty() || !moved.empty() || !material.empty();

  std::vector<fault::PublishStep> steps;
  std::vector<std::string> ended;
  // Without a terminator, signals are not ended and detector state is not cleared. The rows are
  // still written.
  if (term != nullptr) {
    for (const auto& [reason, list] : reasons) {
      if (list.empty()) continue;
      // Each reason gets exactly one call, with its whole list. Publish steps are kept until after
      // the commit, so a later failure never publishes them.
      Result<fault::Termination> t = term->TerminateForTargetsTx(ctx, *tx, list, reason);
      if (!t) return t.error();
      ended.insert(ended.end(), t->TargetIDs.begin(), t->TargetIDs.end());
      if (t->Publish) steps.push_back(std::move(t->Publish));
    }
    if (!affected.empty()) {
      if (Error err = term->ClearDetectorStateTx(ctx, *tx, affected)) return err;
    }
  }

  for (const std::string& id : deleted) {
    Result<store::ExecResult> res = tx->Exec(ctx, "DELETE FROM probe_tasks WHERE id=?", {id});
    if (!res) return res.error();
  }
  if (bump) {
    Result<store::ExecResult> res =
        tx->Exec(ctx, "UPDATE sites SET config_serial=config_serial+1 WHERE id=?", {site_id});
    if (!res) return res.error();
  }
  // Read after the bump, this is the new generation. Without a bump it is the current one.
  int64_t serial = 0;
  if (Error err = tx->QueryRow(ctx, "SELECT config_serial FROM sites WHERE id=?", {site_id}).Scan(serial))
    return err;
  base::time::Time now = base::time::NowFrom(clock).UTC();

  for (size_t i = 0; i < targets.size(); ++i) {
    const ProbeTarget& t = targets[i];
    int64_t gen = serial;
    std::optional<base::time::Time> changed = now;
    // New and materially changed targets take the new serial and the current time. Moved, renamed
    // and unchanged ones keep their stored serial and changed time, even a NULL one. Example: the
    // site goes from 1 to 2, an edited target gets 2 and a moved one keeps 1.
    if (auto it = facts->find(t.ID); it != facts->end() && !isMaterial[i]) {
      gen = it->second.configSerial;
      changed = it->second.configChangedAt;
    }
    std::optional<std::string> proxy;
    // An empty proxy is stored as NULL.
    if (!t.ProxyID.empty()) proxy = t.ProxyID;
    // On conflict, site_id is not updated. The ownership check has already refused IDs that belong
    // to another site.
    Result<store::ExecResult> res = tx->Exec(
        ctx,
        "INSERT INTO probe_tasks(id, site_id, group_id, kind, name, target, params, enabled, proxy_id, "
        "config_serial, config_changed_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET group_id=excluded.group_id, kind=excluded.kind, name=excluded.name, "
        "target=excluded.target, params=excluded.params, enabled=excluded.enabled, "
        "proxy_id=excluded.proxy_id, config_serial=excluded.config_serial, "
        "config_changed_at=excluded.config_changed_at",
        {t.ID, site_id, t.GroupID, t.Kind, t.Name, t.Target, canon[i], boolInt(t.Enabled), proxy, gen,
         changed});
    if (!res) return res.error();
  }
  if (Error err = tx->Commit()) return err;

  // Publishing starts only once the commit has succeeded. Steps run first, then config.changed,
  // then the status event.
  for (const fault::PublishStep& step : steps) step(ctx);
  if (bump) publishConfigChanged(*this, site_id);
  // Created targets come first. Targets reported as ended that already appear in affected are
  // dropped by publishTargetStatus's deduplication.
  std::vector<std::string> announce = created;
  for (const auto* list : {&affected, &renamed, &ended}) announce.insert(announce.end(), list->begin(), list->end());
  publishTargetStatus(*this, site_id, announce);
  return Error();
}

}  // namespace quorvin::servercore::config
