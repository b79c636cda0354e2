// Raising and resolving issues inside a caller's transaction, shared by the status report, the
// host-monitor evaluation and their tests. Nothing here commits or publishes: the caller publishes
// issue.changed after its commit when an operation answered true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/opissue/service.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::opissue {

// Texts an agent supplies are cut to these lengths before they are stored or keyed, so one
// agent cannot grow rows or keys without bound.
inline constexpr size_t kMaxDetailLen = 128;
inline constexpr size_t kMaxSelectorLen = 256;
inline constexpr size_t kMaxPolicyHashLen = 128;
inline constexpr size_t kMaxPermissionIDLen = 64;
inline constexpr size_t kMaxPermissions = 64;

// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string clip(std::string_view s, size_t n);
// Each ID cut, and at most kMaxPermissions of them.
std::vector<std::string> clipPermissions(const std::vector<std::string>& ids);

// agent|monitor|monitor_id|reason|detail, the detail cut to kMaxDetailLen.
std::string dedupeKey(std::string_view agent_id, std::string_view monitor_id, std::string_view reason,
                      std::string_view detail);

struct issueInput {
  std::string SiteID;
  std::string AgentID;
  std::string MonitorID;
  std::string Reason;
  std::string DetailReason;
  std::string DedupeKey;
  std::vector<std::string> MissingPermissions;
  std::string MatchedSelector;
  std::string PolicyHash;
  Time At;
};

// Creates the key's issue or raises it again; true when it is new or was resolved.
Result<bool> upsertIssue(const Context& ctx, store::Querier& tx, const issueInput& in);

// Resolves the pair's active monitor issues whose reason is not keep_reason (all when empty);
// true when any changed.
Result<bool> resolveMonitorIssuesExcept(const Context& ctx, store::Querier& tx, std::string_view agent_id,
                                        std::string_view monitor_id, std::string_view keep_reason, Time at);

// Runs candidates (yielding id, dedupe_key of active issues) and resolves those whose key is not
// in keep; true when any changed.
Result<bool> resolveIssuesNotIn(const Context& ctx, store::Querier& tx, std::string_view candidates,
                                const std::vector<store::Arg>& args, const std::set<std::string>& keep,
                                Time at);

// One status row as a report or the host evaluation writes it.
struct statusWrite {
  std::string Status;
  std::vector<std::string> MissingPermissions;
  std::string MatchedSelector;
  std::string Reason;
  std::string PolicyHash;
  int64_t ConfigVersion = 0;
  int64_t TargetConfigSerial = 0;
  std::optional<int64_t> Interval, Deadline, Upload;
};

// The reported write: replaces any row of the pair, predicted or reported; assigned_at moves only
// when the target generation grows.
Error upsertMonitorStatus(const Context& ctx, store::Querier& tx, std::string_view agent_id,
                          std::string_view monitor_id, const statusWrite& w, Time now);

// The scope rule's group part for the agent named by agent (a parameter "?" or a column), with the
// monitor as t and its group as g.
std::string inScope(std::string_view agent);

}  // namespace quorvin::servercore::opissue
