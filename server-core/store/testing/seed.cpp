/*
 * Builds and runs parameterized INSERT statements for the seed records that tests use. Each Add
 * function chains Set for the columns it always writes and SetIf for optional ones onto an Insert.
 * Run then joins the column names and one "?" per value, and binds the values in the same order.
 * An optional that is unset never reaches the column list, so the schema's default fills that
 * column. A failure comes back as an AssertionResult that names the table.
 */
#include "server-core/store/testing/seed.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvin::servercore::store::testing {

namespace {

// The columns of one INSERT and their values. Column names are this file's constants; every
// value is bound.
class Insert {
 public:
  explicit Insert(std::string_view table) : table_(table) {}

  // columns_ and values_ always grow together, so entry i of one pairs with entry i of the other;
  // Run relies on that pairing for positional binding.
  Insert& Set(std::string_view column, Arg value) {
    columns_.emplace_back(column);
    values_.push_back(std::move(value));
    return *this;
  }
  // A nullopt adds nothing, which is different from binding NULL: the column is left out and its
  // default applies.
  template <class T>
  Insert& SetIf(std::string_view column, const std::optional<T>& value) {
    if (value) Set(column, Arg(*value));
    return *this;
  }

  ::testing::AssertionResult Run(Querier& q, const base::Context& ctx) const {
    // Example: Set("id", ...).Set("name", ...) on "sites" builds "INSERT INTO sites (id, name)
    // VALUES (?, ?)".
    std::string sql = "INSERT INTO " + table_ + " (";
    std::string marks;
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) {
        sql += ", ";
        marks += ", ";
      }
      sql += columns_[i];
      marks += "?";
    }
    sql += ") VALUES (" + marks + ")";
    // The values are bound by position, in the order the columns were set.
    Result<ExecResult> r = q.Exec(ctx, sql, std::span<const Arg>(values_));
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "seed " << table_ << ": " << r.error().text();
  }

 private:
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<Arg> values_;
};

}  // namespace

::testing::AssertionResult AddSite(Querier& q, const base::Context& ctx, const SiteRow& r) {
  return Insert("sites").Set("id", r.id).Set("name", r.name).SetIf("created_at", r.created_at).Run(q, ctx);
}

::testing::AssertionResult AddAgent(Querier& q, const base::Context& ctx, const AgentRow& r) {
  // A string_view built from a char pointer would stop at the zero byte and be empty; the explicit
  // length 1 keeps the single zero byte.
  static constexpr char kKey[] = {'\0'};
  // Without a given hash, each agent gets one derived from its id, e.g. "a1" gives "hash-a1", so
  // agents with distinct ids get distinct values.
  const std::string token = r.token_hash.empty() ? "hash-" + r.id : r.token_hash;
  return Insert("agents")
      .Set("id", r.id)
      .Set("site_id", r.site_id)
      .Set("public_key", Blob{std::string_view(kKey, 1)})
      .Set("token_hash", token)
      .SetIf("hostname", r.hostname)
      .SetIf("display_name", r.display_name)
      .SetIf("platform", r.platform)
      .SetIf("agent_version", r.agent_version)
      .SetIf("status", r.status)
      .SetIf("last_seen_at", r.last_seen_at)
      .SetIf("first_connected_at", r.first_connected_at)
      .SetIf("created_at", r.created_at)
      .SetIf("last_disconnect_kind", r.last_disconnect_kind)
      .SetIf("connectivity_alerts_muted", r.connectivity_alerts_muted)
      .SetIf("revoked", r.revoked)
      .Run(q, ctx);
}

::testing::AssertionResult AddAgentGroup(Querier& q, const base::Context& ctx, const AgentGroupRow& r) {
  ::testing::AssertionResult ok =
      Insert("agent_groups").Set("id", r.id).Set("site_id", r.site_id).Set("name", r.name).Run(q, ctx);
  // Members are inserted one row each, only after the group row succeeds. The loop stops at the
  // first failure, and ok carries that failure out.
  for (const std::string& agent : r.members) {
    if (!ok) break;
    ok = Insert("agent_group_members").Set("group_id", r.id).Set("agent_id", agent).Run(q, ctx);
  }
  return ok;
}

::testing::AssertionResult AddMonitorGroup(Querier& q, const base::Context& ctx, const MonitorGroupRow& r) {
  // merge_enabled binds as int64, so values other than 0 and 1 reach the table unchanged.
  return Insert("monitor_groups")
      .Set("id", r.id)
      .Set("site_id", r.site_id)
      .Set("name", r.name)
      .SetIf("is_default", r.is_default)
      .SetIf("merge_enabled", r.merge_enabled)
      .SetIf("all_agents", r.all_agents)
      .Run(q, ctx);
}

::testing::AssertionResult AddMonitor(Querier& q, const base::Context& ctx, const MonitorRow& r) {
  // group_id and kind are always written; kind is "icmp" unless the record says otherwise.
  return Insert("probe_tasks")
      .Set("id", r.id)
      .Set("site_id", r.site_id)
      .Set("group_id", r.group_id)
      .Set("kind", r.kind)
      .SetIf("target", r.target)
      .SetIf("params", r.params)
      .SetIf("enabled", r.enabled)
      .SetIf("name", r.name)
      .SetIf("config_serial", r.config_serial)
      .SetIf("config_changed_at", r.config_changed_at)
      .SetIf("proxy_id", r.proxy_id)
      .Run(q, ctx);
}

}  // namespace quorvin::servercore::store::testing
