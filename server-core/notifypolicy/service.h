// The notification-policy service: owns the policy table, gives every site its two built-in
// policies, serves the console's list, create, update and delete, and answers which policy
// applies to a group, to agent connectivity or to one probe target. As fault detection's Planner
// it plans notifications and alert storms inside the fault transaction; its Tick sends what has
// come due. Holds no lock and no state between calls: reads go through the store's reader pool
// and writes through its single writer, so one Service may be shared by any number of threads
// (Tick itself is meant for one worker task).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/fault/roles.h"
#include "server-core/notifypolicy/delivery.h"
#include "server-core/notifypolicy/policy.h"
#include "server-core/settings/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::notifypolicy {

using base::Context;

// "notification policy not found".
const Error& ErrNotFound();
// "this notification policy cannot be deleted": the site default and the agent policy.
const Error& ErrUndeletable();

struct StormSettings;

// What the service is built from; nothing is owned, and everything given must outlive it.
struct Deps {
  store::DB* db = nullptr;
  // Storm threshold and window and the console link; absent: the defaults and no link.
  const settings::Service* settings = nullptr;
  // Sends due notices; absent: the tick claims due rows and sends nothing.
  Notifier* notifier = nullptr;
  base::time::Clock clock = {};  // empty means the wall clock
};

// EnsureBuiltins, List and Create fail with site::ErrNotFound, and write nothing, for a site
// that has no row. Resolve does not look: planning only ever asks for the site of an incident.
class Service : public fault::Planner {
 public:
  explicit Service(Deps deps)
      : db_(deps.db), settings_(deps.settings), notifier_(deps.notifier),
        clock_(std::move(deps.clock)) {}
  // db is not owned and must outlive the service; an empty clock means the wall clock.
  explicit Service(store::DB* db, base::time::Clock clock = {})
      : Service(Deps{.db = db, .settings = nullptr, .notifier = nullptr, .clock = std::move(clock)}) {}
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

  // Planning (fault::Planner), inside the caller's transaction; nothing is committed or
  // published, and an error means the caller must abandon the transaction. Every planned
  // message is one row per subject, event and channel, inserted or ignored, so a replay plans
  // nothing new.
  //
  // An incident rose in severity: pending openings come due no later than the new delay
  // allows, channels without an opening get one, and the incident is correlated into storms.
  Error EscalateTx(const Context& ctx, store::Tx& tx, const fault::IncidentScope& scope,
                   Time now) override;
  // A new incident: openings after the policy's delay when its floor lets the incident
  // through, then storm correlation.
  Error PlanOpenTx(const Context& ctx, store::Tx& tx, const fault::IncidentScope& scope,
                   Time now) override;
  // Members changed: the incident's storm, if any, follows its open members.
  Error RecomputeTx(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                    Time now) override;
  // The incident resolved: pending messages are canceled, its storm settled, and a recovery
  // notice planned (reason "recovered" only) to each channel whose opening was sent with
  // recovery notices wanted.
  Error ResolveTx(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                  std::string_view reason, Time now) override;

  // Resolves the open storms that have no open member left; run once at start, before the
  // workers. No message is planned.
  Error RecoverStorms(const Context& ctx);

  // Sends what has come due: at most 100 rows, one notice per subject and event, each row
  // claimed before it is sent so that none is ever sent twice, then recorded "sent" or "failed"
  // from the notifier's outcome. A send outlives the cancellation of ctx and is bounded by 30 s
  // of its own. Errs only when the due rows cannot be read; every other failure is logged or
  // recorded on its rows. One tick at a time.
  Error Tick(const Context& ctx);

  // The deliveries of an incident and of the storm it belongs to, by due time then event.
  Result<std::vector<Delivery>> ListForIncident(const Context& ctx, std::string_view incident_id);


 private:
  Error ensureScope(const Context& ctx, std::string_view site_id, std::string_view scope_kind,
                    std::string_view name, bool enabled, bool is_default);
  Time now() const { return base::time::NowFrom(clock_).UTC(); }
  StormSettings stormSettings(const Context& ctx) const;

  store::DB* db_;
  const settings::Service* settings_;
  Notifier* notifier_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::notifypolicy
