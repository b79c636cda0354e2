/*
 * Stores, reopens and resolves operational issues keyed by a dedupe key, and reads them back with
 * display names and a remediation hint. The free helpers run on a caller's store::Querier and
 * neither commit nor publish. The Service methods read through db->Read(). MarkRead writes through
 * db and publishes issue.changed on the bus, but only when at least one row changed. Text that an
 * agent supplies is clipped before it is stored or placed in a key, so stored rows and keys stay
 * within the limits in issues_internal.h.
 */
#include <utility>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "protocol/permission/permission.h"
#include "server-core/eventbus/events.h"
#include "server-core/opissue/issues_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/registry/columns.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::opissue {

using store::Arg;

std::string clip(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // end starts at the first byte that is dropped. s.size() > n here, so s[end] is in range. For
  // "ab\xC3\xA9" with n=3, s[3]=0xA9 is a continuation byte, so end moves back to 2 and the result
  // is "ab".
  size_t end = n;
  // Step back over continuation bytes so the cut lands on the start of a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::vector<std::string> clipPermissions(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    // Input order is kept and duplicates stay. Entries past the first kMaxPermissions are dropped,
    // not merged.
    if (out.size() == kMaxPermissions) break;
    out.push_back(clip(id, kMaxPermissionIDLen));
  }
  return out;
}

std::string dedupeKey(std::string_view agent_id, std::string_view monitor_id, std::string_view reason,
                      std::string_view detail) {
  // Only the detail is clipped. The agent and monitor IDs and the reason go in as given, and the
  // category is always kCategoryMonitor. An empty detail leaves a trailing '|', as in
  // "a1|monitor|m1|permission_blocked|".
  return fmt::format("{}|{}|{}|{}|{}", agent_id, kCategoryMonitor, monitor_id, reason, clip(detail, kMaxDetailLen));
}

Result<bool> upsertIssue(const Context& ctx, store::Querier& tx, const issueInput& in) {
  std::string missing = registry::MarshalStrings(clipPermissions(in.MissingPermissions));
  std::string detail = clip(in.DetailReason, kMaxDetailLen);
  std::string selector = clip(in.MatchedSelector, kMaxSelectorLen);
  std::string hash = clip(in.PolicyHash, kMaxPolicyHashLen);

  std::string state;
  // The prior state is read first because the return value depends on whether the row was resolved
  // before the UPDATE below overwrites it.
  Error err = tx.QueryRow(ctx, "SELECT state FROM operational_issues WHERE dedupe_key=?", {in.DedupeKey}).Scan(state);
  // Only ErrNoRows means the key is absent; any other read error is returned wrapped.
  if (err && !base::errors::Is(err, store::ErrNoRows())) return base::errors::Wrap(err, "read issue");
  // No row exists, so a fresh row is inserted with state active, read=0, count=1, first and last
  // seen both set to in.At, and resolved_at NULL.
  if (err) {
    Result<std::string> id = base::crypto::NewID("issue_");
    if (!id) return id.error();
    Result<store::ExecResult> r = tx.Exec(
        ctx,
        "INSERT INTO operational_issues (id, site_id, agent_id, category, ref_id, reason, detail_reason, "
        "dedupe_key, missing_permissions, matched_selector, policy_hash, state, read, count, first_seen_at, "
        "last_seen_at, resolved_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,'active',0,1,?,?,NULL)",
        {*id, in.SiteID, in.AgentID, kCategoryMonitor, in.MonitorID, in.Reason, detail, in.DedupeKey, missing,
         selector, hash, in.At, in.At});
    if (!r) return base::errors::Wrap(r.error(), "insert issue");
    return true;
  }
  // The row exists, so it is raised again. count grows by one and the texts and permissions are
  // replaced. read is reset to 0 only when reopening a resolved issue. first_seen_at, site, agent,
  // monitor and reason are left as they were.
  Result<store::ExecResult> r = tx.Exec(
      ctx,
      "UPDATE operational_issues SET count=count+1, last_seen_at=?, "
      "read=CASE WHEN state='resolved' THEN 0 ELSE read END, state='active', missing_permissions=?, "
      "matched_selector=?, detail_reason=?, policy_hash=?, resolved_at=NULL WHERE dedupe_key=?",
      {in.At, missing, selector, detail, hash, in.DedupeKey});
  if (!r) return base::errors::Wrap(r.error(), "update issue");
  // An active issue raised again reports false, so callers only signal a change for new or
  // reopened issues.
  return state == kStateResolved;
}

Result<bool> resolveMonitorIssuesExcept(const Context& ctx, store::Querier& tx, std::string_view agent_id,
                                        std::string_view monitor_id, std::string_view keep_reason, Time at) {
  // The clause (?='' OR reason<>?) makes an empty keep_reason resolve every active issue of the
  // pair. Only state='active' rows match, so a second identical call affects nothing and returns
  // false.
  Result<store::ExecResult> r = tx.Exec(
      ctx,
      "UPDATE operational_issues SET state='resolved', resolved_at=? WHERE agent_id=? AND category='monitor' "
      "AND ref_id=? AND state='active' AND (?='' OR reason<>?)",
      {at, agent_id, monitor_id, keep_reason, keep_reason});
  if (!r) return base::errors::Wrap(r.error(), "resolve monitor issues");
  return r->rows_affected > 0;
}

Result<bool> resolveIssuesNotIn(const Context& ctx, store::Querier& tx, std::string_view candidates,
                                const std::vector<store::Arg>& args, const std::set<std::string>& keep,
                                Time at) {
  struct candidate {
    std::string id, key;
  };
  // The candidates SQL must select exactly id and dedupe_key, in that order, and it is bound with
  // args.
  Result<std::vector<candidate>> found = store::CollectRows<candidate>(
      tx.Query(ctx, candidates, std::span<const Arg>(args)),
      [](store::Rows& r, candidate& c) { return r.Scan(c.id, c.key); });
  if (!found) return base::errors::Wrap(found.error(), "read candidate issues");
  bool any = false;
  for (const candidate& c : *found) {
    if (keep.count(c.key) > 0) continue;
    // Each issue is resolved by id. The state='active' guard keeps rows the query returned but
    // already resolved from counting as a change. An error stops the loop, leaving earlier updates
    // to the caller's transaction.
    Result<store::ExecResult> r =
        tx.Exec(ctx, "UPDATE operational_issues SET state='resolved', resolved_at=? WHERE id=? AND state='active'",
                {at, c.id});
    if (!r) return base::errors::Wrap(r.error(), "resolve issue");
    any = any || r->rows_affected > 0;
  }
  return any;
}

Remediation Remediate(std::string_view reason, const std::vector<std::string>& missing,
                      const std::vector<std::string>& granted, std::string_view matched_selector) {
  Remediation out{.Reason = std::string(reason)};
  // For a permission block, the hint names the whole closure of granted plus missing permissions,
  // so it is produced even when missing is empty. Ids are joined with commas in the order
  // Closure(...).Strings() returns.
  if (reason == kReasonPermissionBlocked) {
    namespace perm = protocol::permission;
    perm::Set all = perm::FromStrings(granted);
    for (const std::string& id : missing) all.Add(id);
    out.PermissionsEnv = fmt::format("{}{}", kPermissionsEnvPrefix, fmt::join(perm::Closure(all).Strings(), ","));
  } else if (reason == kReasonTargetBlocked) {
    // Any reason other than these two gets a Remediation carrying only the reason.
    out.MatchedSelector = std::string(matched_selector);
  }
  return out;
}

namespace {

// Both joins are LEFT, so an issue is still listed when its agent or task row is gone. The agent
// name then falls back to agent_id, the monitor name to '', and perm_granted to '[]'. The column
// order must match the Scan in queryIssues. The trailing space lets "WHERE" be appended directly.
constexpr char kIssueSelect[] =
    "SELECT i.id, i.site_id, i.agent_id, COALESCE(NULLIF(a.display_name,''), NULLIF(a.hostname,''), i.agent_id), "
    "i.category, COALESCE(i.ref_id,''), COALESCE(NULLIF(t.name,''), NULLIF(t.target,''), ''), i.reason, "
    "i.detail_reason, i.missing_permissions, i.matched_selector, i.policy_hash, i.state, i.read, i.count, "
    "i.first_seen_at, i.last_seen_at, i.resolved_at, COALESCE(a.perm_granted,'[]') "
    "FROM operational_issues i LEFT JOIN agents a ON a.id=i.agent_id LEFT JOIN probe_tasks t ON t.id=i.ref_id ";

// Builds n comma-separated '?' marks, for example n=3 gives "?,?,?". n=0 gives "".
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace

Result<std::vector<Issue>> Service::queryIssues(const Context& ctx, std::string_view cond, std::string_view order,
                                                std::vector<Arg> args) const {
  // cond and order are pasted in as SQL text, while values travel only through args.
  std::string sql = fmt::format("{}WHERE {} ORDER BY {}", kIssueSelect, cond, order);
  return store::CollectRows<Issue>(
      db->Read().Query(ctx, sql, std::span<const Arg>(args)), [](store::Rows& r, Issue& is) -> Error {
        std::string missing, granted;
        int64_t read = 0;
        if (Error e = r.Scan(is.ID, is.SiteID, is.AgentID, is.AgentName, is.Category, is.RefID, is.MonitorName,
                             is.Reason, is.DetailReason, missing, is.MatchedSelector, is.PolicyHash, is.State, read,
                             is.Count, is.FirstSeenAt, is.LastSeenAt, is.ResolvedAt, granted))
          return e;
        is.Read = read == 1;
        is.MissingPermissions = registry::UnmarshalStrings(missing);
        // The remediation is computed at read time from the agent's current granted set, not
        // stored with the issue.
        is.Remediation =
            Remediate(is.Reason, is.MissingPermissions, registry::UnmarshalStrings(granted), is.MatchedSelector);
        return Error();
      });
}

Result<std::vector<Issue>> Service::ListForConsole(const Context& ctx, std::string_view site_id) const {
  // Resolved rows without resolved_at are excluded. Active rows sort first, then by resolved_at,
  // or last_seen_at for active rows, newest first, with id breaking ties. The LIMIT rides at the
  // end of the ORDER BY text.
  return queryIssues(ctx, "i.site_id=? AND (i.state='active' OR i.resolved_at IS NOT NULL)",
                     fmt::format("(i.state='active') DESC, COALESCE(i.resolved_at, i.last_seen_at) DESC, i.id "
                                 "LIMIT {}",
                                 kConsoleListLimit),
                     {Arg(site_id)});
}

Result<std::vector<Issue>> Service::ListForAgent(const Context& ctx, std::string_view agent_id) const {
  // Only active issues, newest raise first.
  return queryIssues(ctx, "i.agent_id=? AND i.state='active'", "i.last_seen_at DESC, i.id", {Arg(agent_id)});
}

Result<int64_t> Service::UnreadCount(const Context& ctx, std::string_view site_id) const {
  int64_t n = 0;
  Error err = db->Read()
                  .QueryRow(ctx, "SELECT COUNT(*) FROM operational_issues WHERE site_id=? AND state='active' AND read=0",
                            {site_id})
                  .Scan(n);
  if (err) return base::errors::Wrap(err, "count unread issues");
  return n;
}

Error Service::MarkRead(const Context& ctx, std::string_view site_id, const std::vector<std::string>& ids) const {
  // The state='active' AND read=0 filter makes MarkRead touch only the site's active unread rows.
  // Resolved or already read IDs change nothing.
  std::string sql = "UPDATE operational_issues SET read=1 WHERE site_id=? AND state='active' AND read=0";
  std::vector<Arg> args{Arg(site_id)};
  // An empty ids list marks every active unread issue of the site.
  if (!ids.empty()) {
    // The set removes duplicate IDs so the placeholder count matches the bound values. Its views
    // point into ids, which outlives the Exec.
    std::set<std::string_view> distinct(ids.begin(), ids.end());
    sql += fmt::format(" AND id IN ({})", placeholders(distinct.size()));
    for (std::string_view id : distinct) args.emplace_back(id);
  }
  Result<store::ExecResult> r = db->Exec(ctx, sql, std::span<const Arg>(args));
  if (!r) return base::errors::Wrap(r.error(), "mark issues read");
  // Publishing needs both a changed row and a bus, so a call that changes nothing stays silent.
  if (r->rows_affected > 0 && bus != nullptr)
    bus->Publish(eventbus::kTopicIssueChanged, eventbus::IssueChanged{std::string(site_id)});
  return Error();
}

}  // namespace quorvin::servercore::opissue
