// Detection sensitivity, host thresholds and the learned baseline of one monitor.
#include <optional>

#include "server-core/api/api_internal.h"
#include "server-core/baseline/service.h"
#include "server-core/config/service.h"
#include "server-core/opissue/service.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::json::Field;

// Every member optional; null counts as absent.
struct detectionPatch {
  std::optional<std::string> Profile;
  std::optional<int64_t> FailRounds;
  std::optional<int64_t> RecoverRounds;
  std::optional<double> ICMPLossPct;
  std::optional<bool> SmartEnabled;
  std::optional<std::string> SmartSensitivity;
  static constexpr auto JsonFields() {
    using T = detectionPatch;
    return base::json::Fields(Field("profile", &T::Profile), Field("fail_rounds", &T::FailRounds),
                              Field("recover_rounds", &T::RecoverRounds), Field("icmp_loss_pct", &T::ICMPLossPct),
                              Field("smart_enabled", &T::SmartEnabled),
                              Field("smart_sensitivity", &T::SmartSensitivity));
  }
};

bool notFound(const base::Error& err) { return errors::Is(err, store::ErrNoRows()); }

}  // namespace

void Deps::handleGetDetectionSettings(ResponseWriter& w, Req& r) const {
  base::Result<config::DetectionSettings> got = Config->GetDetectionSettings(r.ctx(), r.Param("id"));
  if (!got) {
    if (notFound(got.error())) return writeError(w, 404, "target not found");
    return writeError(w, 500, got.error().text());
  }
  writeJSON(w, 200, *got);
}

void Deps::handleUpdateDetectionSettings(ResponseWriter& w, Req& r) const {
  detectionPatch patch;
  if (decodeBody(r, patch)) return writeError(w, 400, "invalid detection settings body");
  const std::string id = r.Param("id");
  base::Result<config::DetectionSettings> cur = Config->GetDetectionSettings(r.ctx(), id);
  if (!cur) {
    if (notFound(cur.error())) return writeError(w, 404, "target not found");
    return writeError(w, 500, cur.error().text());
  }
  fault::DetectionSettings next = cur->Settings;
  if (patch.Profile) next.Profile = *patch.Profile;
  if (patch.FailRounds) next.FailRounds = *patch.FailRounds;
  if (patch.RecoverRounds) next.RecoverRounds = *patch.RecoverRounds;
  if (patch.ICMPLossPct) next.ICMPLossPct = *patch.ICMPLossPct;
  if (patch.SmartEnabled) next.SmartEnabled = *patch.SmartEnabled;
  if (patch.SmartSensitivity) next.SmartSensitivity = *patch.SmartSensitivity;
  // Round counts without a profile word are the user's own counts: under the current preset
  // word the service would replace them with the preset's and still report success.
  if (!patch.Profile && (patch.FailRounds || patch.RecoverRounds)) next.Profile = fault::kProfileCustom;

  base::Result<config::DetectionSettings> stored = Config->UpdateDetectionSettings(r.ctx(), id, next);
  if (!stored) {
    if (notFound(stored.error())) return writeError(w, 404, "target not found");
    return writeError(w, 400, stored.error().text());
  }
  audit(r, "detection_settings.update", id, stored->Settings.Profile);
  writeJSON(w, 200, *stored);
}

void Deps::handleGetHostDetection(ResponseWriter& w, Req& r) const {
  base::Result<config::HostDetection> got = Config->GetHostDetection(r.ctx(), r.Param("id"));
  if (!got) {
    if (notFound(got.error())) return writeError(w, 404, "target not found");
    return writeError(w, 400, got.error().text());
  }
  writeJSON(w, 200, *got);
}

void Deps::handleUpdateHostDetection(ResponseWriter& w, Req& r) const {
  config::HostDetectionPatch patch;
  if (decodeBody(r, patch)) return writeError(w, 400, "invalid host detection body");
  const std::string id = r.Param("id");
  base::Result<config::HostDetection> stored = Config->UpdateHostDetection(r.ctx(), id, patch);
  if (!stored) {
    if (notFound(stored.error())) return writeError(w, 404, "target not found");
    return writeError(w, 400, stored.error().text());
  }
  if (OpIssue) {
    if (base::Error err = OpIssue->ReevaluateHostMonitorsForSite(r.ctx(), stored->SiteID))
      return writeError(w, 500, err.text());
  }
  audit(r, "host_detection.update", id, "");
  writeJSON(w, 200, *stored);
}

void Deps::handleGetTargetBaseline(ResponseWriter& w, Req& r) const {
  if (!Baseline) return writeError(w, 404, "baselines unavailable");
  const std::string agent = r.http.QueryValue("agent_id");
  if (agent.empty()) return writeError(w, 400, "agent_id is required");
  base::Result<baseline::TargetBaselineView> view =
      Baseline->TargetBaseline(r.ctx(), r.Param("id"), agent, r.http.QueryValue("metric"));
  if (!view) {
    if (notFound(view.error())) return writeError(w, 404, "target not found");
    return writeError(w, 500, view.error().text());
  }
  writeJSON(w, 200, *view);
}

}  // namespace quorvin::servercore::api
