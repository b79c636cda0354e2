// Assembling the notice of a planned message from the incident and storm tables, and the
// console link it carries; shared by the tick and its tests. Reads through the Querier it is
// given, on the caller's thread.
#pragma once

#include <string>
#include <string_view>

#include "server-core/notifypolicy/service.h"
#include "server-core/notifytext/payload.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::notifypolicy {

// The subject of a planned message: exactly one of the two ids is set.
struct Subject {
  std::string incidentID;
  std::string stormID;
  bool operator==(const Subject&) const = default;
};

// The console page of a subject: base + "/incidents?incident=<id>" or "?storm=<id>", the id
// escaped as a query component; empty without a base URL.
std::string consoleLink(std::string_view base_url, const Subject& s);

// The notice of an incident for a delivery event. Fails only when the incident cannot be read.
Result<notifytext::Payload> buildIncidentPayload(const Context& ctx, store::Querier& q,
                                                 std::string_view incident_id,
                                                 std::string_view event, std::string_view url,
                                                 Time now);
// The notice of a storm for a delivery event. Fails when the storm or its members cannot be
// read, and for a recovery when no member recovered.
Result<notifytext::Payload> buildStormPayload(const Context& ctx, store::Querier& q,
                                              std::string_view storm_id, std::string_view event,
                                              std::string_view url, Time now);

}  // namespace quorvin::servercore::notifypolicy
