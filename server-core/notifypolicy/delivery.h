// Planned notifications as values: the delivery events and statuses of the planned-message table,
// one delivery as the console lists it, and the Notifier role the delivery tick sends through.
// Plain values and an interface; a Notifier given to the service is called from the tick's task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notifypolicy {

// Delivery events: what a planned message announces.
inline constexpr char kEventIncidentOpened[] = "incident.opened";
inline constexpr char kEventIncidentResolved[] = "incident.resolved";
inline constexpr char kEventStormOpened[] = "storm.opened";
inline constexpr char kEventStormResolved[] = "storm.resolved";
// The words agent-connectivity incidents are announced with instead.
inline constexpr char kEventAgentOffline[] = "agent.offline";
inline constexpr char kEventAgentRecovered[] = "agent.recovered";

// Delivery statuses.
inline constexpr char kStatusPending[] = "pending";
inline constexpr char kStatusSent[] = "sent";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusCanceled[] = "canceled";

// One planned message as the console lists it beside an incident.
struct Delivery {
  std::string ID;
  std::string IncidentID;
  std::string StormID;
  std::string EventKind;
  std::string ChannelID;
  std::string ChannelName;  // empty when the channel no longer exists
  std::string PolicyID;
  std::string Status;
  base::time::Time DueAt;
  std::optional<base::time::Time> SentAt;

  bool operator==(const Delivery&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = Delivery;
    return base::json::Fields(
        Field("id", &T::ID), Field("incident_id", &T::IncidentID, kOmitEmpty),
        Field("storm_id", &T::StormID, kOmitEmpty), Field("event_kind", &T::EventKind),
        Field("channel_id", &T::ChannelID), Field("channel_name", &T::ChannelName, kOmitEmpty),
        Field("policy_id", &T::PolicyID, kOmitEmpty), Field("status", &T::Status),
        Field("due_at", &T::DueAt), Field("sent_at", &T::SentAt, kOmitEmpty));
  }
};

// How the delivery of one notice to one channel went: Err empty when the channel's service took
// it, else the reason.
struct ChannelOutcome {
  std::string ChannelID;
  base::Error Err;
};

// Sends one notice to channels (the notification service). The tick bounds each call with its
// own 30-second limit.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Delivers p to each channel of ids that exists and is enabled, and gives one outcome per
  // channel it tried; a channel it skipped (missing, disabled, of a kind without a sender) has
  // none. An error means the channels could not be read and nothing was sent.
  virtual base::Result<std::vector<ChannelOutcome>> Notify(const base::Context& ctx,
                                                           const std::vector<std::string>& ids,
                                                           const notifytext::Payload& p) = 0;
};

}  // namespace quorvin::servercore::notifypolicy
