// Helpers shared by the configuration service's files and their tests: ID lists, IN-list
// placeholders and their chunking, the target-status announcement, the material-change rules
// and the proxy specs of a desired state. Same threading rules as the service.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/config/config.h"
#include "server-core/config/service.h"
#include "server-core/fault/host.h"
#include "server-core/site/site.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::config {

// Every IN list is cut into chunks of at most this many IDs, well below SQLite's limit on
// bound variables.
inline constexpr size_t kInChunk = 500;

// The single text column of every row, in row order.
Result<std::vector<std::string>> scanIDs(Result<store::Rows> rows);
// "?,?,?" for n; empty for n <= 0.
std::string placeholders(int64_t n);
inline int64_t boolInt(bool b) { return b ? 1 : 0; }

// Calls each with consecutive slices of ids, none longer than kInChunk; stops at an error.
Error forEachChunk(const std::vector<std::string>& ids,
                   const std::function<Error(std::span<const std::string>)>& each);

// ids without empty and repeated entries, first occurrences kept in place.
std::vector<std::string> distinctIDs(const std::vector<std::string>& ids);
// Publishes target.status.changed for the distinct non-empty ids; nothing for none.
void publishTargetStatus(const Service& s, std::string_view site_id, const std::vector<std::string>& ids);
void publishConfigChanged(const Service& s, std::string_view site_id);
// IDs of the targets of one monitor group.
Result<std::vector<std::string>> groupTargetIDs(const Context& ctx, store::Querier& q,
                                                std::string_view group_id);

Error validateGroupScope(const Context& ctx, store::Querier& q, std::string_view site_id,
                         bool all_agents, const std::vector<std::string>& ids);
Error reconcileGroupScope(const Context& ctx, store::Querier& q, std::string_view group_id,
                          std::string_view site_id, bool all_agents,
                          const std::vector<std::string>& ids);

// The canonical text of parameters: record order, zero members left out, header names sorted.
std::string canonEncode(const protocol::config::ProbeParams& p);
// The canonical form of a stored params text; an empty or undecodable text counts as far as it
// decodes.
std::string canonParams(std::string_view stored);

struct targetFacts {
  std::string groupID, name, kind, target, params, proxyID;
  bool enabled = false;
  int64_t configSerial = 0;
  std::optional<base::time::Time> configChangedAt;
};
bool materialTargetChange(std::string_view submitted_canon, const targetFacts& stored,
                          const ProbeTarget& submitted);
// A client-chosen ID that a route path can carry.
bool addressableTargetID(std::string_view id);

bool materialProxyChange(const Proxy& stored, const Proxy& submitted);
bool isUniqueViolation(const Error& err);

// The specs of the site's enabled proxies among ids, secrets in plain. A proxy whose secret
// does not open is left out and logged.
Result<std::vector<protocol::config::ProxySpec>> proxySpecsFor(const Service& s, const Context& ctx,
                                                               store::Querier& q,
                                                               std::string_view site_id,
                                                               const std::set<std::string>& ids);

// Game profiles: the rules a profile must pass (changing it into its stored form), the one
// transaction every game change runs in, and the game part of a desired state.
Error normalizeGameProfile(GameProfileRec& p);
Error inGameTx(const Service& s, const Context& ctx, std::string_view site_id,
               const std::function<Error(store::Tx&)>& change);
Result<protocol::config::GameConfig> gameConfigFor(const Context& ctx, store::Querier& q, std::string_view site_id);
std::string encodeStringList(const std::vector<std::string>& list);
std::vector<std::string> decodeStringList(std::string_view text);

// The automatic traceroute policy from the settings; defaults stand in for anything unreadable.
protocol::config::DiagPolicy diagPolicy(const Service& s, const Context& ctx);

// Host thresholds: the view of a HostSettings (a rate only when above 0), the checks of a patch
// and of the merged result, and the merge itself.
HostDetection hostDetectionFrom(std::string_view target_id, std::string_view site_id, const fault::HostSettings& s);
Error validateHostPatch(const HostDetectionPatch& p);
void applyHostPatch(fault::HostSettings& s, const HostDetectionPatch& p);
Error validateHostSettings(const fault::HostSettings& s);

}  // namespace quorvin::servercore::config
