// Incidents and storms, their evidence (scene snapshot, traceroutes, deliveries), and the fault
// signals and fluctuations behind them, each described in Chinese and English.
#include <optional>

#include "base/text/text.h"
#include "base/time/time.h"
#include "server-core/api/api_internal.h"
#include "server-core/api/incidents.h"
#include "server-core/fault/signals.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"
#include "server-core/incident/service.h"
#include "server-core/incidentops/service.h"
#include "server-core/notifypolicy/service.h"
#include "server-core/notifytext/details.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
namespace text = base::text;
using base::json::Field;

// Reply of the incident list: one page of items, the total over the whole filter, the page and
// size actually used, the overview statistics and the storms.
struct incidentListReply {
  std::vector<incident::Incident> Items;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
  incident::Stats Summary;
  std::vector<incident::Storm> Storms;
  static constexpr auto JsonFields() {
    using T = incidentListReply;
    return base::json::Fields(Field("items", &T::Items), Field("total", &T::Total), Field("page", &T::Page),
                              Field("page_size", &T::PageSize), Field("summary", &T::Summary),
                              Field("storms", &T::Storms));
  }
};

// Reply of one incident, with its member signals described in both languages and the count of
// abnormal targets.
struct incidentDetailReply {
  incident::Incident Incident;
  std::vector<signalView> Members;
  int64_t AbnormalTargetCount = 0;
  static constexpr auto JsonFields() {
    using T = incidentDetailReply;
    return base::json::Fields(Field("incident", &T::Incident), Field("members", &T::Members),
                              Field("abnormal_target_count", &T::AbnormalTargetCount));
  }
};

// Reply of the fluctuation list: Total comes from the service, Items are the page it returned.
struct fluctuationListReply {
  std::vector<fluctuationView> Items;
  int64_t Total = 0;
  static constexpr auto JsonFields() {
    using T = fluctuationListReply;
    return base::json::Fields(Field("items", &T::Items), Field("total", &T::Total));
  }
};

// The integer value of a query parameter; nullopt when absent or not an integer.
std::optional<int64_t> queryInt(const Req& r, std::string_view name) {
  // An empty or non-numeric value gives nullopt, so absence can be told apart from a given zero.
  base::Result<int64_t> n = text::ParseInt(r.http.QueryValue(name));
  if (!n) return std::nullopt;
  return *n;
}

// A positive integer parameter, else 0.
int64_t positiveParam(const Req& r, std::string_view name) {
  // Zero and negative values fold into 0, like an absent parameter.
  std::optional<int64_t> n = queryInt(r, name);
  return n && *n > 0 ? *n : 0;
}

// True when a storm with this ID is already among those listed.
bool containsStorm(const std::vector<incident::Storm>& storms, std::string_view id) {
  for (const incident::Storm& s : storms)
    if (s.ID == id) return true;
  return false;
}

}  // namespace

// A missing page, or one below 2, becomes 1. A size that is missing or not positive becomes def,
// and any size is capped at max. With def 15 and max 100, page=0&page_size=500 gives page 1, size
// 100, and page_size=-3 gives 15.
std::pair<int64_t, int64_t> pageParams(const Req& r, int64_t def, int64_t max) {
  std::optional<int64_t> page = queryInt(r, "page");
  std::optional<int64_t> size = queryInt(r, "page_size");
  const int64_t p = page && *page > 1 ? *page : 1;
  int64_t s = size && *size > 0 ? *size : def;
  if (s > max) s = max;
  return {p, s};
}

// Copies the text filters from the query unchecked; since and until must be RFC3339 and are stored
// in UTC. On the first bad timestamp it writes 400, e.g. "until must be an RFC3339 timestamp", and
// returns false, so the caller must return without writing.
bool incidentFilter(ResponseWriter& w, const Req& r, incident::Filter& f) {
  f.State = r.http.QueryValue("state");
  f.Severity = r.http.QueryValue("severity");
  f.GroupID = r.http.QueryValue("group");
  f.AgentID = r.http.QueryValue("agent");
  f.TargetID = r.http.QueryValue("target");
  f.ProbeKind = r.http.QueryValue("kind");
  f.StormID = r.http.QueryValue("storm");
  f.Query = r.http.QueryValue("q");
  // An empty value is skipped, leaving that bound as the caller set it.
  for (auto [name, slot] : {std::pair{"since", &f.Since}, std::pair{"until", &f.Until}}) {
    const std::string v = r.http.QueryValue(name);
    if (v.empty()) continue;
    base::Result<base::time::Time> t = base::time::ParseRFC3339(v);
    if (!t) {
      writeError(w, 400, std::string(name) + " must be an RFC3339 timestamp");
      return false;
    }
    *slot = t->UTC();
  }
  return true;
}

// Copies a signal into the fields the description text uses; the target address goes into Target
// and the agent name into AgentHost.
notifytext::FaultDetail detailFromSignal(const fault::Signal& s) {
  return {.ProbeKind = s.ProbeKind,
          .MetricKind = s.MetricKind,
          .Comparator = s.Comparator,
          .Threshold = s.Threshold,
          .Value = s.Value,
          .TargetName = s.TargetName,
          .Target = s.TargetAddr,
          .Layer = s.Layer,
          .Severity = s.Severity,
          .AgentHost = s.AgentName,
          .ReasonCode = s.ReasonCode,
          .ReasonDetail = s.ReasonDetail};
}

// Keeps the signals' order and fills in a Chinese and an English description for each.
std::vector<signalView> describeSignals(const std::vector<fault::Signal>& signals) {
  std::vector<signalView> out;
  out.reserve(signals.size());
  for (const fault::Signal& s : signals) {
    signalView v{.Sig = s};
    // Agent connectivity signals use their title text; every other detector is described from the
    // fault detail.
    if (s.DetectorKey == fault::kDetectorAgentConnectivity) {
      v.DescZh = fault::SignalTitleLang("zh", s);
      v.DescEn = fault::SignalTitleLang("en", s);
    } else {
      const notifytext::FaultDetail d = detailFromSignal(s);
      v.DescZh = notifytext::DescribeDetail("zh", d);
      v.DescEn = notifytext::DescribeDetail("en", d);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Writes 404 for a missing incident or one of another site, and 500 for other lookup errors, then
// returns false. On true, nothing has been written yet.
bool Deps::incidentOwned(ResponseWriter& w, const Req& r, const std::string& id) const {
  base::Result<incident::Incident> inc = Incident->Get(r.ctx(), id);
  if (!inc) {
    if (errors::Is(inc.error(), store::ErrNoRows()))
      writeError(w, 404, "incident not found");
    else
      writeError(w, 500, inc.error().text());
    return false;
  }
  if (inc->SiteID != siteParam(r)) {
    writeError(w, 404, "incident not found");
    return false;
  }
  return true;
}

void Deps::handleListIncidents(ResponseWriter& w, Req& r) const {
  const std::string site = siteParam(r);
  // The default page size is 15, and at most 100.
  auto [page, size] = pageParams(r, 15, 100);
  incident::Filter f;
  if (!incidentFilter(w, r, f)) return;
  // The total uses the same filter as the page, so it counts matching incidents, not only those on
  // the page.
  base::Result<int64_t> total = Incident->Count(r.ctx(), site, f);
  if (!total) return writeError(w, 500, total.error().text());
  // The offset is the size times the pages before this one; page 3 of size 15 skips 30.
  base::Result<std::vector<incident::Incident>> items = Incident->List(r.ctx(), site, size, size * (page - 1), f);
  if (!items) return writeError(w, 500, items.error().text());
  // The summary covers the last 24 hours from now and takes no filter.
  auto [stats, stats_err] = Incident->OverviewStats(r.ctx(), site, base::time::Now().Add(base::time::Hour * -24));
  if (stats_err) return writeError(w, 500, stats_err.text());
  base::Result<std::vector<incident::Storm>> storms = Incident->OpenStorms(r.ctx(), site);
  if (!storms) return writeError(w, 500, storms.error().text());
  if (!f.StormID.empty() && !containsStorm(*storms, f.StormID)) {
    // A settled storm named by the filter is still shown, after the open ones.
    base::Result<incident::Storm> named = Incident->GetStorm(r.ctx(), f.StormID);
    // A named storm of another site, or one that cannot be read, is left out without an error.
    if (named && named->SiteID == site) storms->push_back(std::move(*named));
  }
  writeJSON(w, 200,
            incidentListReply{.Items = std::move(*items),
                              .Total = *total,
                              .Page = page,
                              .PageSize = size,
                              .Summary = stats,
                              .Storms = std::move(*storms)});
}

// Repeats the checks of incidentOwned inline, because the incident itself is needed for the reply.
void Deps::handleGetIncident(ResponseWriter& w, Req& r) const {
  const std::string id = r.Param("id");
  base::Result<incident::Incident> inc = Incident->Get(r.ctx(), id);
  if (!inc) {
    if (errors::Is(inc.error(), store::ErrNoRows())) return writeError(w, 404, "incident not found");
    return writeError(w, 500, inc.error().text());
  }
  if (inc->SiteID != siteParam(r)) return writeError(w, 404, "incident not found");
  // Members and the abnormal-target count are read for the path id only after the site check.
  base::Result<std::vector<fault::Signal>> members = Fault->IncidentSignals(r.ctx(), id);
  if (!members) return writeError(w, 500, members.error().text());
  base::Result<int64_t> abnormal = Fault->CountAbnormalTargets(r.ctx(), id);
  if (!abnormal) return writeError(w, 500, abnormal.error().text());
  writeJSON(w, 200,
            incidentDetailReply{
                .Incident = std::move(*inc), .Members = describeSignals(*members), .AbnormalTargetCount = *abnormal});
}

// Returns the timeline entries the incident service gives for the path id; a storage error answers
// 500.
void Deps::handleTimeline(ResponseWriter& w, Req& r) const {
  base::Result<std::vector<incident::TimelineEntry>> entries = Incident->Timeline(r.ctx(), r.Param("id"));
  if (!entries) return writeError(w, 500, entries.error().text());
  writeJSON(w, 200, *entries);
}

void Deps::handleIncidentSnapshot(ResponseWriter& w, Req& r) const {
  // Without the incident-ops service, the snapshot, trace and trace-report routes answer 503
  // before any lookup.
  if (!IncidentOps) return writeError(w, 503, "incident snapshots not available");
  const std::string id = r.Param("id");
  if (!incidentOwned(w, r, id)) return;
  base::Result<std::optional<incidentops::SnapshotView>> view = IncidentOps->Snapshot(r.ctx(), id);
  if (!view) return writeError(w, 500, view.error().text());
  // The outer result carries storage errors. An empty inner value means the incident has no
  // snapshot, which answers 404.
  if (!*view) return writeError(w, 404, "snapshot not found");
  writeJSON(w, 200, **view);
}

void Deps::handleIncidentTraces(ResponseWriter& w, Req& r) const {
  if (!IncidentOps) return writeError(w, 503, "diagnostics not available");
  const std::string id = r.Param("id");
  if (!incidentOwned(w, r, id)) return;
  base::Result<std::vector<incidentops::TraceSummary>> traces = IncidentOps->TracesForIncident(r.ctx(), id);
  if (!traces) return writeError(w, 500, traces.error().text());
  writeJSON(w, 200, *traces);
}

void Deps::handleIncidentNotifications(ResponseWriter& w, Req& r) const {
  const std::string id = r.Param("id");
  if (!incidentOwned(w, r, id)) return;
  // Lists the notification deliveries for the incident, after the site check.
  base::Result<std::vector<notifypolicy::Delivery>> list = NotifyPolicy->ListForIncident(r.ctx(), id);
  if (!list) return writeError(w, 500, list.error().text());
  writeJSON(w, 200, *list);
}

void Deps::handleTraceReport(ResponseWriter& w, Req& r) const {
  if (!IncidentOps) return writeError(w, 503, "diagnostics not available");
  base::Result<std::optional<incidentops::FoundTraceReport>> found = IncidentOps->TraceReport(r.ctx(), r.Param("id"));
  if (!found) return writeError(w, 500, found.error().text());
  // A missing report and a report of another site answer the same 404.
  if (!*found || (*found)->SiteID != siteParam(r)) return writeError(w, 404, "trace report not found");
  writeJSON(w, 200, (*found)->View);
}

void Deps::handleListFaultSignals(ResponseWriter& w, Req& r) const {
  // Agent, target, detector and state are passed as given, "" when absent. limit is 0 when absent
  // or not positive.
  base::Result<std::vector<fault::Signal>> signals =
      Fault->ListSignals(r.ctx(), siteParam(r), r.http.QueryValue("agent"), r.http.QueryValue("target"),
                         r.http.QueryValue("detector"), r.http.QueryValue("state"), positiveParam(r, "limit"));
  if (!signals) return writeError(w, 500, signals.error().text());
  writeJSON(w, 200, describeSignals(*signals));
}

void Deps::handleListFluctuations(ResponseWriter& w, Req& r) const {
  // since and until here are integers, not RFC3339 as in the incident filter; bad or non-positive
  // values become 0.
  const fault::FluctuationFilter filter{.SiteID = siteParam(r),
                                        .AgentID = r.http.QueryValue("agent"),
                                        .TargetID = r.http.QueryValue("target"),
                                        .IncidentID = r.http.QueryValue("incident"),
                                        .Since = positiveParam(r, "since"),
                                        .Until = positiveParam(r, "until"),
                                        .Limit = positiveParam(r, "limit")};
  base::Result<fault::FluctuationPage> page = Fault->ListFluctuations(r.ctx(), filter);
  if (!page) return writeError(w, 500, page.error().text());
  // Total is the service's count for the filter; Items is rebuilt from the page with descriptions
  // added.
  fluctuationListReply reply{.Total = page->Total};
  for (fault::Fluctuation& f : page->Items) {
    // The same mapping as detailFromSignal, except that Severity is not set and keeps its default.
    const notifytext::FaultDetail d{.ProbeKind = f.ProbeKind,
                                    .MetricKind = f.MetricKind,
                                    .Comparator = f.Comparator,
                                    .Threshold = f.Threshold,
                                    .Value = f.Value,
                                    .TargetName = f.TargetName,
                                    .Target = f.TargetAddr,
                                    .Layer = f.Layer,
                                    .AgentHost = f.AgentName,
                                    .ReasonCode = f.ReasonCode,
                                    .ReasonDetail = f.ReasonDetail};
    // Each fluctuation is moved out of the page, which is not read again.
    reply.Items.push_back({.Fl = std::move(f),
                           .DescZh = notifytext::DescribeDetail("zh", d),
                           .DescEn = notifytext::DescribeDetail("en", d)});
  }
  writeJSON(w, 200, reply);
}

}  // namespace quorvin::servercore::api
