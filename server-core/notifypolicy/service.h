// The notification-policy service: owns the policy table, gives every site its two built-in
// policies, serves the console's list, create, update and delete, and answers which policy
// applies to a group, to agent connectivity or to one probe target. Holds no lock and no state
// between calls: reads go through the store's reader pool and writes through its single writer,
// so one Service may be shared by any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/notifypolicy/policy.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::notifypolicy {

using base::Context;

// "notification policy not found".
const Error& ErrNotFound();
// "this notification policy cannot be deleted": the site default and the agent policy.
const Error& ErrUndeletable();

class Service {
 public:
  // db is not owned and must outlive the service; an empty clock means the wall clock.
  explicit Service(store::DB* db, base::time::Clock clock = {})
      : db_(db), clock_(std::move(clock)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Creates whichever of the site default and the agent policy of the site is missing; leaves
  // existing ones, edited or not, as they are. Safe against a concurrent caller.
  Error EnsureBuiltins(const Context& ctx, std::string_view site_id);

  // Appends channel_id to the channel lists of the site default and the agent policy, unless a
  // list already holds it. All or nothing.
  Error AttachChannelToBuiltins(const Context& ctx, std::string_view site_id,
                                std::string_view channel_id);

  // The site's policies: the default first, then by scope kind, then by name.
  Result<std::vector<Policy>> List(const Context& ctx, std::string_view site_id);
  Result<Policy> Get(const Context& ctx, std::string_view id);

  // Stores a new group policy under site_id and returns it as stored; the id, default flag and
  // creation time of p are ignored.
  Result<Policy> Create(const Context& ctx, std::string_view site_id, Policy p);
  // Stores new settings for policy id; its site, scope and default flag never change.
  Result<Policy> Update(const Context& ctx, std::string_view id, Policy p);
  // Removes a policy; a missing one is not an error.
  Error Delete(const Context& ctx, std::string_view id);

  // The first enabled policy of agent-then-site (agent_connectivity set), group-then-site (a
  // group id given) or site alone.
  Result<Effective> Resolve(const Context& ctx, std::string_view site_id,
                            std::string_view group_id, bool agent_connectivity);
  // Resolve for the site and group of a probe target; a missing target gives store::ErrNoRows.
  Result<Effective> ResolveForTarget(const Context& ctx, std::string_view target_id);

 private:
  Error ensureScope(const Context& ctx, std::string_view site_id, std::string_view scope_kind,
                    std::string_view name, bool enabled, bool is_default);
  Time now() const { return base::time::NowFrom(clock_).UTC(); }

  store::DB* db_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::notifypolicy
