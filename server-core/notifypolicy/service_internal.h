// The service's reading of stored policies, shared with its tests. Runs on the Querier it is
// given, on the caller's thread.
#pragma once

#include <string_view>

#include "server-core/notifypolicy/service.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::notifypolicy {

// The one policy of a scope, or ErrNotFound.
Result<Policy> policyByScope(const Context& ctx, store::Querier& q, std::string_view site_id,
                             std::string_view scope_kind, std::string_view scope_id);

}  // namespace quorvin::servercore::notifypolicy
