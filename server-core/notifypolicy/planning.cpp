// Delivery planning: the four moments fault detection reports become planned rows of
// notification_deliveries, written in the fault transaction so that a plan exists exactly when
// the change that caused it is committed.
#include <optional>

#include "base/crypto/crypto.h"
#include "server-core/fault/vocab.h"
#include "server-core/notifypolicy/planning_internal.h"
#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"
#include "server-core/vocab/vocab.h"

namespace quorvin::servercore::notifypolicy {

namespace errors = base::errors;

namespace {

// The policy that lets an incident through, and when its openings come due.
struct Admission {
  Policy policy;
  Time due;
};

// The effective policy, when its floor admits the severity and it lists a channel.
Result<std::optional<Admission>> admit(Service& svc, const Context& ctx,
                                       const fault::IncidentScope& scope, Time now) {
  Result<Effective> eff = svc.Resolve(ctx, scope.SiteID, scope.GroupID, scope.AgentConnectivity);
  if (!eff) return eff.error();
  if (!eff->Policy) return std::optional<Admission>();
  Policy& p = *eff->Policy;
  int rank = vocab::SeverityRankOf(scope.Severity);
  if (rank < vocab::SeverityRankOf(p.MinSeverity) || p.ChannelIDs.empty())
    return std::optional<Admission>();
  int64_t delay = rank >= vocab::SeverityRankOf(vocab::kSeverityError) ? p.CriticalDelaySec
                                                                       : p.WarnDelaySec;
  Time due = now.Add(base::time::Second * delay);
  return std::optional<Admission>(Admission{.policy = std::move(p), .due = due});
}

// One opening per listed channel; a channel listed twice, or already planned, keeps its row.
Error insertOpenings(const Context& ctx, store::Tx& tx, const fault::IncidentScope& scope,
                     const Admission& a, Time now) {
  for (const std::string& channel : a.policy.ChannelIDs) {
    if (channel.empty()) continue;
    if (Error e = insertDelivery(ctx, tx,
                                 PlannedRow{.IncidentID = scope.IncidentID,
                                            .StormID = "",
                                            .SiteID = scope.SiteID,
                                            .Event = kEventIncidentOpened,
                                            .ChannelID = channel,
                                            .PolicyID = a.policy.ID,
                                            .Recovery = a.policy.NotifyRecovery,
                                            .Due = a.due,
                                            .Created = now}))
      return e;
  }
  return Error();
}

}  // namespace

Error insertDelivery(const Context& ctx, store::Querier& q, const PlannedRow& row) {
  Result<std::string> id = base::crypto::NewID("nd_");
  if (!id) return id.error();
  store::Arg incident = row.StormID.empty() ? store::Arg(row.IncidentID) : store::Arg(nullptr);
  store::Arg storm = row.StormID.empty() ? store::Arg(nullptr) : store::Arg(row.StormID);
  Result<store::ExecResult> res = q.Exec(
      ctx,
      "INSERT OR IGNORE INTO notification_deliveries (id, incident_id, storm_id, site_id, "
      "event_kind, channel_id, policy_id, recovery_enabled, status, due_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)",
      {*id, incident, storm, row.SiteID, row.Event, row.ChannelID, row.PolicyID,
       int64_t{row.Recovery ? 1 : 0}, row.Due, row.Created});
  if (!res) return errors::Wrap(res.error(), "notifypolicy: plan delivery");
  return Error();
}

Error Service::PlanOpenTx(const Context& ctx, store::Tx& tx, const fault::IncidentScope& scope,
                          Time now) {
  Result<std::optional<Admission>> a = admit(*this, ctx, scope, now);
  if (!a) return a.error();
  if (*a) {
    if (Error e = insertOpenings(ctx, tx, scope, **a, now)) return e;
  }
  return correlateStormTx(ctx, tx, scope, now, stormSettings(ctx));
}

Error Service::EscalateTx(const Context& ctx, store::Tx& tx, const fault::IncidentScope& scope,
                          Time now) {
  Result<std::optional<Admission>> a = admit(*this, ctx, scope, now);
  if (!a) return a.error();
  if (*a) {
    // A higher severity may bring an opening forward, never push it back; rows already sent or
    // canceled are history.
    Result<store::ExecResult> res = tx.Exec(
        ctx,
        "UPDATE notification_deliveries SET due_at = ? WHERE incident_id = ? AND "
        "event_kind = 'incident.opened' AND status = 'pending' AND due_at > ?",
        {(*a)->due, scope.IncidentID, (*a)->due});
    if (!res) return errors::Wrap(res.error(), "notifypolicy: advance openings");
    if (Error e = insertOpenings(ctx, tx, scope, **a, now)) return e;
  }
  return correlateStormTx(ctx, tx, scope, now, stormSettings(ctx));
}

Error Service::RecomputeTx(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                           Time) {
  Result<std::string> storm = stormOf(ctx, tx, incident_id);
  if (!storm) return storm.error();
  if (storm->empty()) return Error();
  return recomputeStormTx(ctx, tx, *storm);
}

Error Service::ResolveTx(const Context& ctx, store::Tx& tx, std::string_view incident_id,
                         std::string_view reason, Time now) {
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "UPDATE notification_deliveries SET status = 'canceled' "
      "WHERE incident_id = ? AND status = 'pending'",
      {incident_id});
  if (!res) return errors::Wrap(res.error(), "notifypolicy: cancel pending");
  if (Error e = settleStormTx(ctx, tx, incident_id, now)) return e;
  if (reason != fault::kReasonRecovered) return Error();

  // Channels whose opening was sent hear of the recovery, and so do those whose opening failed:
  // a receiver that was down when the fault began learns of it when it is back.
  struct Told {
    std::string channel, policy;
  };
  Result<std::vector<Told>> told = store::CollectRows<Told>(
      tx.Query(ctx,
               "SELECT channel_id, policy_id FROM notification_deliveries WHERE incident_id = ? "
               "AND event_kind = 'incident.opened' AND status IN ('sent', 'failed') "
               "AND recovery_enabled = 1 "
               "ORDER BY due_at, channel_id",
               {incident_id}),
      [](store::Rows& r, Told& t) { return r.Scan(t.channel, t.policy); });
  if (!told) return errors::Wrap(told.error(), "notifypolicy: sent or failed openings");
  if (told->empty()) return Error();
  std::string site;
  if (Error e = tx.QueryRow(ctx, "SELECT site_id FROM incidents WHERE id = ?", {incident_id})
                    .Scan(site))
    return errors::Wrap(e, "notifypolicy: read incident");
  for (const Told& t : *told) {
    if (Error e = insertDelivery(ctx, tx,
                                 PlannedRow{.IncidentID = std::string(incident_id),
                                            .StormID = "",
                                            .SiteID = site,
                                            .Event = kEventIncidentResolved,
                                            .ChannelID = t.channel,
                                            .PolicyID = t.policy,
                                            .Recovery = true,
                                            .Due = now,
                                            .Created = now}))
      return e;
  }
  return Error();
}

StormSettings Service::stormSettings(const Context& ctx) const {
  // A service without settings reads the defaults, as an absent settings service does.
  static const settings::Service absent(nullptr);
  const settings::Service& s = settings_ ? *settings_ : absent;
  return StormSettings{.Threshold = s.Int(ctx, settings::kIncidentStormThreshold).first,
                       .WindowSeconds = s.Int(ctx, settings::kIncidentStormWindowSeconds).first};
}

}  // namespace quorvin::servercore::notifypolicy
