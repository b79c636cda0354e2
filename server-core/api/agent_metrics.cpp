// An agent's time series, summaries, latest values, interfaces and status history.
#include <algorithm>

#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/api/interfaces_view.h"
#include "server-core/config/service.h"
#include "server-core/inventory/inventory.h"
#include "server-core/metrics/store.h"
#include "server-core/registry/service.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::json::Field;
using base::json::kOmitEmpty;

// The default look-back, in seconds, for summary and latest when since_seconds is absent or not
// positive.
constexpr int64_t kDefaultWindow = 7200;

// A query integer: whole decimal text, nothing around it.
std::optional<int64_t> queryInt(const Req& r, std::string_view name) {
  // Absent or malformed text, such as "5x", gives nullopt, so callers fall back to their defaults
  // instead of rejecting the request.
  base::Result<int64_t> n = base::text::ParseInt(r.http.QueryValue(name));
  return n ? std::optional<int64_t>(*n) : std::nullopt;
}

// The positive since_seconds, or the default window.
int64_t windowSeconds(const Req& r) {
  std::optional<int64_t> since = queryInt(r, "since_seconds");
  // For example, since_seconds=-5 or 0 gives 7200, and since_seconds=60 gives 60.
  return since && *since > 0 ? *since : kDefaultWindow;
}

// Comma-separated items, trimmed, empty ones dropped.
std::vector<std::string> listParam(const Req& r, std::string_view name) {
  std::vector<std::string> out;
  // For example, "a, ,b," yields {"a","b"}, and an absent parameter yields an empty list.
  for (const std::string& item : base::text::Split(r.http.QueryValue(name), ",")) {
    std::string_view t = base::text::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

struct metricsSummaryResponse {
  int64_t window_seconds = 0;
  std::map<std::string, metrics::KindSummary> kinds;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("window_seconds", &metricsSummaryResponse::window_seconds),
                              Field("kinds", &metricsSummaryResponse::kinds));
  }
};

struct defaultRoute {
  std::string gateway;
  std::string interface;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("gateway", &defaultRoute::gateway), Field("interface", &defaultRoute::interface));
  }
};

struct interfacesResponse {
  inventory::WiFiCollection wifi;
  std::vector<inventory::Interface> interfaces;
  std::optional<defaultRoute> default_route;
  static constexpr auto JsonFields() {
    using T = interfacesResponse;
    return base::json::Fields(Field("wifi", &T::wifi), Field("interfaces", &T::interfaces),
                              Field("default_route", &T::default_route, kOmitEmpty));
  }
};

// Writes a 503 when no metrics store is configured; callers must return at once when this is
// false.
bool metricsReady(const Deps& d, ResponseWriter& w) {
  if (d.Metrics) return true;
  writeError(w, 503, "metrics not available");
  return false;
}

}  // namespace

// Three regular intervals, but never under 90 s; a non-positive interval counts as 30 s. For
// example, 60 gives 180 s and 10 gives 90 s.
base::time::Duration wifiStaleLimit(int64_t regular_seconds) {
  const int64_t r = regular_seconds > 0 ? regular_seconds : 30;
  return base::time::Second * std::max<int64_t>(3 * r, 90);
}

// A missing sample counts as stale. Otherwise the age is checked against the limit in both
// directions, so a timestamp too far in the future is also stale: with a 90 s limit, an age of -91
// s is stale.
bool wifiStale(const std::optional<base::time::Time>& sampled_at, base::time::Time now, base::time::Duration limit) {
  if (!sampled_at) return true;
  const base::time::Duration age = now.Sub(*sampled_at);
  return age > limit || age < -limit;
}

void Deps::handleAgentMetrics(ResponseWriter& w, Req& r) const {
  if (!metricsReady(*this, w)) return;
  int64_t until = 0;
  // Only a present until is validated. An absent until leaves 0 for the store, while non-numeric
  // or non-positive values get a 400 instead of being ignored.
  if (const std::string u = r.http.QueryValue("until"); !u.empty()) {
    base::Result<int64_t> n = base::text::ParseInt(u);
    if (!n || *n <= 0) {
      writeError(w, 400, "until must be a positive unix timestamp (seconds)");
      return;
    }
    until = *n;
  }
  // An unparseable limit becomes 0 rather than an error.
  const int64_t limit = queryInt(r, "limit").value_or(0);
  int64_t from = 0;  // the store's default window
  // A positive since_seconds becomes an absolute start, now minus since; otherwise from stays 0.
  if (std::optional<int64_t> since = queryInt(r, "since_seconds"); since && *since > 0)
    from = base::time::Now().UnixSec() - *since;
  base::Result<std::vector<metrics::Point>> points =
      Metrics->Query(r.ctx(), r.Param("id"), r.http.QueryValue("kind"), r.http.QueryValue("target"),
                     r.http.QueryValue("monitor"), from, until, limit);
  if (!points) {
    writeError(w, 500, points.error().text());
    return;
  }
  writeJSON(w, 200, *points);
}

void Deps::handleAgentMetricsSummary(ResponseWriter& w, Req& r) const {
  if (!metricsReady(*this, w)) return;
  const std::vector<std::string> kinds = listParam(r, "kinds");
  if (kinds.empty()) {
    writeError(w, 400, "kinds required");
    return;
  }
  const std::vector<std::string> excluded = listParam(r, "exclude_targets");
  const int64_t window = windowSeconds(r);
  base::Result<std::map<std::string, metrics::KindSummary>> sums =
      Metrics->Summarize(r.ctx(), r.Param("id"), kinds, r.http.QueryValue("monitor"), r.http.QueryValue("target"),
                         excluded, r.http.QueryValue("reduce"), window);
  if (!sums) {
    const base::Error& e = sums.error();
    // Only a window beyond retention or an unknown reduce mode counts as the client's fault; every
    // other store error becomes a 500.
    const bool bad = errors::Is(e, metrics::ErrSummaryWindow()) || errors::Is(e, metrics::ErrUnknownReduce());
    writeError(w, bad ? 400 : 500, e.text());
    return;
  }
  // The reply echoes the window actually used, so a client that sent a non-positive since_seconds
  // sees the 7200 default.
  writeJSON(w, 200, metricsSummaryResponse{window, std::move(*sums)});
}

void Deps::handleAgentLatest(ResponseWriter& w, Req& r) const {
  if (!metricsReady(*this, w)) return;
  // Only values newer than now minus the window are returned.
  const int64_t since = base::time::Now().UnixSec() - windowSeconds(r);
  base::Result<std::vector<metrics::Point>> points = Metrics->LatestSnapshot(r.ctx(), r.Param("id"), since);
  if (!points) {
    writeError(w, 500, points.error().text());
    return;
  }
  writeJSON(w, 200, *points);
}

void Deps::handleAgentSeries(ResponseWriter& w, Req& r) const {
  if (!metricsReady(*this, w)) return;
  base::Result<std::vector<metrics::SeriesInfo>> series = Metrics->ListSeries(r.ctx(), r.Param("id"));
  if (!series) {
    writeError(w, 500, series.error().text());
    return;
  }
  writeJSON(w, 200, *series);
}

void Deps::handleAgentInterfaces(ResponseWriter& w, Req& r) const {
  if (!Inventory) {
    writeError(w, 503, "inventory not available");
    return;
  }
  const std::string id = r.Param("id");
  inventory::InterfaceListing listing = Inventory->ListInterfaces(r.ctx(), id);
  if (listing.Err) {
    writeError(w, 500, listing.Err.text());
    return;
  }
  // With no config service or no desired state, regular stays 0 and the stale limit falls back to
  // 90 s.
  int64_t regular = 0;
  if (Config)
    if (base::Result<protocol::config::DesiredState> ds = Config->DesiredStateFor(r.ctx(), id))
      regular = ds->Intervals.RegularSeconds;
  interfacesResponse resp{.wifi = listing.Collection, .interfaces = std::move(listing.Interfaces), .default_route = {}};
  // Staleness is computed per request against the current time.
  resp.wifi.Stale = wifiStale(resp.wifi.SampledAt, base::time::Now(), wifiStaleLimit(regular));
  // default_route is set only when the gateway or the interface is non-empty; otherwise kOmitEmpty
  // drops it from the JSON.
  if (const std::optional<inventory::DefaultRoute>& route = listing.Collection.Route;
      route && (!route->Gateway.empty() || !route->Interface.empty()))
    resp.default_route = defaultRoute{route->Gateway, route->Interface};
  writeJSON(w, 200, resp);
}

void Deps::handleAgentStatusHistory(ResponseWriter& w, Req& r) const {
  // Store errors become a 500 carrying the store's text.
  base::Result<std::vector<registry::StatusEvent>> events = Registry->StatusHistory(r.ctx(), r.Param("id"));
  if (!events) {
    writeError(w, 500, events.error().text());
    return;
  }
  writeJSON(w, 200, *events);
}

}  // namespace quorvin::servercore::api
