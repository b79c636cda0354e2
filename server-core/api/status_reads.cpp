// Availability ratios of a site's and of one monitor, the site's discovered devices and the
// status row of each of its agents.
#include <optional>

#include "base/text/text.h"
#include "base/time/time.h"
#include "server-core/agentstatus/service.h"
#include "server-core/api/api_internal.h"
#include "server-core/inventory/inventory.h"
#include "server-core/metrics/store.h"

namespace quorvin::servercore::api {

namespace {

using base::json::Field;

// Window echoes the raw query value, so it stays empty when the 24-hour default applied.
struct siteAvailabilityReply {
  std::string Window;
  std::map<std::string, metrics::AvailabilityRatio> Targets;
  static constexpr auto JsonFields() {
    using T = siteAvailabilityReply;
    return base::json::Fields(Field("window", &T::Window), Field("targets", &T::Targets));
  }
};

struct windowAvailability {
  std::string Window;
  metrics::AvailabilityRatio Total;
  std::vector<metrics::AvailabilityRatio> Agents;
  static constexpr auto JsonFields() {
    using T = windowAvailability;
    return base::json::Fields(Field("window", &T::Window), Field("total", &T::Total), Field("agents", &T::Agents));
  }
};

struct targetAvailabilityReply {
  std::string TargetID;
  std::vector<windowAvailability> Windows;
  static constexpr auto JsonFields() {
    using T = targetAvailabilityReply;
    return base::json::Fields(Field("target_id", &T::TargetID), Field("windows", &T::Windows));
  }
};

// The span of a window word; nullopt for anything but 24h, 7d and 30d.
std::optional<int64_t> windowSeconds(std::string_view w) {
  // For example, 7d gives 7 * 24 * 3600 = 604800 seconds.
  if (w == "24h") return int64_t{24 * 3600};
  if (w == "7d") return int64_t{7 * 24 * 3600};
  if (w == "30d") return int64_t{30 * 24 * 3600};
  return std::nullopt;
}

}  // namespace

// The span of the request's window (absent or empty: 24 hours) and whether it is valid.
std::pair<int64_t, bool> availabilityWindow(const Req& r) {
  const std::string w = r.http.QueryValue("window");
  if (w.empty()) return {24 * 3600, true};
  std::optional<int64_t> s = windowSeconds(w);
  return {s.value_or(0), s.has_value()};
}

void Deps::handleSiteAvailability(ResponseWriter& w, Req& r) const {
  auto [span, ok] = availabilityWindow(r);
  // The window is checked before the site, so a bad window with an unknown site gets 400, not 404.
  if (!ok) return writeError(w, 400, "window must be 24h, 7d or 30d");
  if (!siteFound(w, r, r.Param("id"))) return;
  const int64_t now = base::time::Now().UnixSec();
  base::Result<std::map<std::string, metrics::AvailabilityRatio>> ratios =
      Metrics->AvailabilityForSite(r.ctx(), r.Param("id"), now - span, now);
  if (!ratios) return writeError(w, 500, ratios.error().text());
  writeJSON(w, 200, siteAvailabilityReply{.Window = r.http.QueryValue("window"), .Targets = std::move(*ratios)});
}

// The target id comes from the path without any site lookup here.
void Deps::handleTargetAvailability(ResponseWriter& w, Req& r) const {
  std::vector<std::string> words = base::text::Split(r.http.QueryValue("windows"), ",");
  // Splitting an absent or empty parameter gives one empty word, which is read as all three
  // windows. A trailing comma, as in "24h,", leaves an empty word that fails below.
  if (words.size() == 1 && words[0].empty()) words = {"24h", "7d", "30d"};
  const int64_t now = base::time::Now().UnixSec();
  targetAvailabilityReply reply{.TargetID = r.Param("id")};
  for (const std::string& raw : words) {
    const std::string word(base::text::TrimSpace(raw));
    std::optional<int64_t> span = windowSeconds(word);
    // One bad word refuses the whole request, even after earlier windows were computed; a word
    // given twice is computed twice.
    if (!span) return writeError(w, 400, "windows must be a comma-separated subset of 24h,7d,30d");
    base::Result<metrics::TargetAvailability> a =
        Metrics->AvailabilityForTarget(r.ctx(), reply.TargetID, now - *span, now);
    if (!a) return writeError(w, 500, a.error().text());
    reply.Windows.push_back({.Window = word, .Total = a->total, .Agents = std::move(a->perAgent)});
  }
  writeJSON(w, 200, reply);
}

void Deps::handleListDevices(ResponseWriter& w, Req& r) const {
  if (!siteFound(w, r, r.Param("id"))) return;
  base::Result<std::vector<inventory::Device>> devices = Inventory->ListDevices(r.ctx(), r.Param("id"));
  if (!devices) return writeError(w, 500, devices.error().text());
  writeJSON(w, 200, *devices);
}

void Deps::handleAgentStatuses(ResponseWriter& w, Req& r) const {
  // This is checked before the site lookup, so without the service even an unknown site gets 503.
  if (!AgentStatus) return writeError(w, 503, "agent status not available");
  if (!siteFound(w, r, r.Param("id"))) return;
  base::Result<agentstatus::SiteAgentStatuses> statuses = AgentStatus->SiteAgentStatuses(r.ctx(), r.Param("id"));
  if (!statuses) return writeError(w, 500, statuses.error().text());
  writeJSON(w, 200, *statuses);
}

}  // namespace quorvin::servercore::api
