// The delivery tick: sends the planned messages that have come due, each at most once, and
// records how each went. Rows are read outside any transaction; conditional updates that
// require the row still pending arbitrate against planning, which may cancel or re-time them at
// any moment.
#include <map>
#include <utility>

#include "base/log/log.h"
#include "server-core/notifypolicy/payload_internal.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::notifypolicy {

namespace errors = base::errors;

namespace {

constexpr int64_t kMaxDuePerTick = 100;
constexpr base::time::Duration kSendLimit = base::time::Second * 30;

struct DueDelivery {
  std::string id;
  std::string siteID;
  std::string event;
  std::string channelID;
  Subject subject;
};

// The due rows of one subject and event, in due order.
struct Group {
  Subject subject;
  std::string event;
  std::vector<DueDelivery> rows;
};

std::vector<Group> groupByKey(std::vector<DueDelivery> due) {
  std::vector<Group> groups;
  for (DueDelivery& d : due) {
    Group* g = nullptr;
    for (Group& have : groups) {
      if (have.subject == d.subject && have.event == d.event) {
        g = &have;
        break;
      }
    }
    if (!g) g = &groups.emplace_back(Group{.subject = d.subject, .event = d.event, .rows = {}});
    g->rows.push_back(std::move(d));
  }
  return groups;
}

// Moves each row from `from` to status; a row another task changed first is left alone.
void markStatus(const Context& ctx, store::DB& db, const std::vector<DueDelivery>& rows,
                std::string_view from, std::string_view status) {
  for (const DueDelivery& d : rows) {
    Result<store::ExecResult> res =
        db.Exec(ctx, "UPDATE notification_deliveries SET status = ? WHERE id = ? AND status = ?",
                {status, d.id, from});
    if (!res) base::log::Printf("notifypolicy: mark {} {}: {}", d.id, status, res.error().text());
  }
}

// An opening is sent only while its subject is open. A store failure leaves the answer to the
// next tick.
Result<bool> subjectStillOpen(const Context& ctx, store::Querier& q, const Subject& s) {
  std::string state;
  Error e = s.stormID.empty()
                ? q.QueryRow(ctx, "SELECT state FROM incidents WHERE id = ?", {s.incidentID})
                      .Scan(state)
                : q.QueryRow(ctx, "SELECT state FROM alert_storms WHERE id = ?", {s.stormID})
                      .Scan(state);
  if (errors::Is(e, store::ErrNoRows())) return false;
  if (e) return e;
  return state == "open";
}

std::string subjectText(const Subject& s) {
  return s.stormID.empty() ? "incident " + s.incidentID : "storm " + s.stormID;
}

}  // namespace

Error Service::Tick(const Context& ctx) {
  Time now = this->now();
  Result<std::vector<DueDelivery>> due = store::CollectRows<DueDelivery>(
      db_->Read().Query(ctx,
                        "SELECT id, COALESCE(incident_id, ''), COALESCE(storm_id, ''), site_id, "
                        "event_kind, channel_id FROM notification_deliveries "
                        "WHERE status = 'pending' AND due_at <= ? ORDER BY due_at, rowid LIMIT ?",
                        {now, kMaxDuePerTick}),
      [](store::Rows& r, DueDelivery& d) {
        return r.Scan(d.id, d.subject.incidentID, d.subject.stormID, d.siteID, d.event,
                      d.channelID);
      });
  if (!due) return errors::Wrap(due.error(), "read due deliveries");

  // Once a row is claimed its outcome must be recorded even if the tick is being stopped.
  Context detached = base::context::WithoutCancel(ctx);
  std::string base_url;
  bool base_read = false;
  for (Group& g : groupByKey(std::move(*due))) {
    if (ctx.Done()) break;  // the rest stays pending for the next start
    if (g.event == kEventIncidentOpened || g.event == kEventStormOpened) {
      Result<bool> open = subjectStillOpen(ctx, db_->Read(), g.subject);
      if (!open) {
        base::log::Printf("notifypolicy: state of {}: {}", subjectText(g.subject),
                          open.error().text());
        continue;
      }
      if (!*open) {
        markStatus(ctx, *db_, g.rows, kStatusPending, kStatusCanceled);
        continue;
      }
    }

    if (!base_read) {
      base_url = settings_ ? settings_->ConsoleBaseURL(ctx) : "";
      base_read = true;
    }
    std::string url = consoleLink(base_url, g.subject);
    Result<notifytext::Payload> payload =
        g.subject.stormID.empty()
            ? buildIncidentPayload(ctx, db_->Read(), g.subject.incidentID, g.event, url, now)
            : buildStormPayload(ctx, db_->Read(), g.subject.stormID, g.event, url, now);
    if (!payload) {
      // Left pending, a notice that cannot be assembled would be picked first by every tick
      // and hold back every later one.
      base::log::Printf("notifypolicy: {} {}: {}", g.event, subjectText(g.subject),
                        payload.error().text());
      markStatus(ctx, *db_, g.rows, kStatusPending, kStatusFailed);
      continue;
    }

    // Claimed before sending, so that no row is ever sent twice.
    std::vector<DueDelivery> claimed;
    std::vector<std::string> channels;
    for (DueDelivery& d : g.rows) {
      Result<store::ExecResult> res = db_->Exec(
          ctx,
          "UPDATE notification_deliveries SET status = 'sent', sent_at = ? "
          "WHERE id = ? AND status = 'pending'",
          {now, d.id});
      if (!res) {
        base::log::Printf("notifypolicy: claim {}: {}", d.id, res.error().text());
        continue;
      }
      if (res->rows_affected == 0) continue;  // canceled or claimed elsewhere first
      channels.push_back(d.channelID);
      claimed.push_back(std::move(d));
    }
    if (claimed.empty() || !notifier_) continue;

    Result<std::vector<ChannelOutcome>> outcomes = [&] {
      auto [send_ctx, cancel] = base::context::WithTimeout(detached, kSendLimit);
      return notifier_->Notify(send_ctx, channels, *payload);
    }();
    std::map<std::string, Error> by_channel;
    if (outcomes) {
      for (ChannelOutcome& o : *outcomes) by_channel.emplace(o.ChannelID, std::move(o.Err));
    }
    for (const DueDelivery& d : claimed) {
      Error why;
      if (!outcomes) {
        why = outcomes.error();
      } else if (auto it = by_channel.find(d.channelID); it == by_channel.end()) {
        why = errors::New("channel missing or disabled");
      } else {
        why = it->second;
      }
      if (!why) continue;
      base::log::Printf("notifypolicy: deliver {} to {}: {}", d.id, d.channelID, why.text());
      markStatus(detached, *db_, {d}, kStatusSent, kStatusFailed);
    }
  }
  return Error();
}

Result<std::vector<Delivery>> Service::ListForIncident(const Context& ctx,
                                                       std::string_view incident_id) {
  return store::CollectRows<Delivery>(
      db_->Read().Query(
          ctx,
          "SELECT d.id, COALESCE(d.incident_id, ''), COALESCE(d.storm_id, ''), d.event_kind, "
          "d.channel_id, COALESCE(c.name, ''), d.policy_id, d.status, d.due_at, d.sent_at "
          "FROM notification_deliveries d "
          "LEFT JOIN notification_channels c ON c.id = d.channel_id "
          "WHERE d.incident_id = ? OR d.storm_id = "
          "(SELECT storm_id FROM incidents WHERE id = ?) "
          "ORDER BY d.due_at, d.event_kind, d.rowid",
          {incident_id, incident_id}),
      [](store::Rows& r, Delivery& d) {
        return r.Scan(d.ID, d.IncidentID, d.StormID, d.EventKind, d.ChannelID, d.ChannelName,
                      d.PolicyID, d.Status, d.DueAt, d.SentAt);
      });
}

}  // namespace quorvin::servercore::notifypolicy
