#include "server-core/fault/outcome.h"

#include <set>
#include <string>

#include "server-core/fault/signals_internal.h"

namespace quorvin::servercore::fault {

namespace {

template <typename T>
void publishAll(eventbus::Bus& bus, const char* topic, const std::vector<T>& events) {
  for (const T& ev : events) bus.Publish(topic, ev);
}

}  // namespace

void Service::PublishOutcome(const Context&, const Outcome* outcome) {
  if (outcome == nullptr) return;
  publish(deps_.bus, &outcome->Out);
}

void publish(eventbus::Bus& bus, const TxOut* out) {
  if (out == nullptr) return;
  // The bus runs handlers synchronously, so subscribers see a signal's confirmation before the
  // opening or update of its incident.
  publishAll(bus, eventbus::kTopicFaultConfirmed, out->confirmed);
  publishAll(bus, eventbus::kTopicFaultResolved, out->resolved);
  publishAll(bus, eventbus::kTopicIncidentOpened, out->incidentOpened);
  publishAll(bus, eventbus::kTopicIncidentUpdated, out->incidentUpdated);
  publishAll(bus, eventbus::kTopicIncidentResolved, out->incidentResolved);
}

void publishTargetStatus(eventbus::Bus& bus, std::string_view site_id,
                         const std::vector<std::string>& target_ids) {
  eventbus::TargetStatusChanged ev{.SiteID = std::string(site_id)};
  std::set<std::string_view> seen;
  for (const std::string& id : target_ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    ev.TargetIDs.push_back(id);
  }
  // An empty list would read as "every target of the site" to subscribers.
  if (ev.TargetIDs.empty()) return;
  bus.Publish(eventbus::kTopicTargetStatusChanged, std::move(ev));
}

}  // namespace quorvin::servercore::fault
