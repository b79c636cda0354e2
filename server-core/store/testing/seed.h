// Seed rows for tests: sites, agents, agent groups, monitor groups and monitors, inserted with
// only the columns a test sets and the schema's defaults for the rest. Each record names the
// table's own columns; an unset optional leaves the column to its default (NULL where it has
// none). Part of the store's test kit; linked by tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/time/time.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::store::testing {

inline constexpr char kDefaultSite[] = "site_default";

struct SiteRow {
  std::string id = kDefaultSite;
  std::string name = "Default Site";
  std::optional<base::time::Time> created_at;
};

// public_key is a single zero byte.
struct AgentRow {
  std::string id;
  std::string site_id = kDefaultSite;
  std::string token_hash;  // empty: "hash-" + id
  std::optional<std::string> hostname, display_name, platform, agent_version, status;
  std::optional<base::time::Time> last_seen_at, first_connected_at, created_at;
  std::optional<std::string> last_disconnect_kind;
  std::optional<bool> connectivity_alerts_muted, revoked;
};

// An agent group and its members (agent_group_members rows).
struct AgentGroupRow {
  std::string id;
  std::string site_id = kDefaultSite;
  std::string name;
  std::vector<std::string> members;
};

struct MonitorGroupRow {
  std::string id;
  std::string site_id = kDefaultSite;
  std::string name;
  std::optional<bool> is_default, all_agents;
  std::optional<int64_t> merge_enabled;  // an integer: tests store values outside 0/1 too
};

// A monitor is a probe_tasks row.
struct MonitorRow {
  std::string id;
  std::string site_id = kDefaultSite;
  std::string group_id;
  std::string kind = "icmp";
  std::optional<std::string> target, params, name, proxy_id;
  std::optional<bool> enabled;
  std::optional<int64_t> config_serial;
  std::optional<base::time::Time> config_changed_at;
};

// Each inserts one row (an agent group also its members); the failure names the table.
::testing::AssertionResult AddSite(Querier& q, const base::Context& ctx, const SiteRow& r);
::testing::AssertionResult AddAgent(Querier& q, const base::Context& ctx, const AgentRow& r);
::testing::AssertionResult AddAgentGroup(Querier& q, const base::Context& ctx, const AgentGroupRow& r);
::testing::AssertionResult AddMonitorGroup(Querier& q, const base::Context& ctx, const MonitorGroupRow& r);
::testing::AssertionResult AddMonitor(Querier& q, const base::Context& ctx, const MonitorRow& r);

}  // namespace quorvin::servercore::store::testing
