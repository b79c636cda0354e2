// Metric clean-up: what is stored, a dry run, the jobs that delete history, and their progress.
#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/cleanup/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::json::Field;

struct jobReply {
  std::string job_id;
  static constexpr auto JsonFields() { return base::json::Fields(Field("job_id", &jobReply::job_id)); }
};

struct jobConflict {
  std::string error;
  std::string job_id;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("error", &jobConflict::error), Field("job_id", &jobConflict::job_id));
  }
};

// 400 with the service's message for a request it refused as invalid, 404 for a site that does
// not exist; 500 for anything else.
void writeCleanupErr(ResponseWriter& w, const base::Error& e) {
  if (const cleanup::ValidationError* v = errors::As<cleanup::ValidationError>(e)) {
    writeError(w, 400, v->Msg);
    return;
  }
  writeSiteErr(w, e);
}

// "all, 12 items" or "selection, 2 items, range 100-200": the mode and item count as stored,
// or as requested when the job cannot be read back.
std::string cleanupAuditDetail(cleanup::Service& svc, const base::Context& ctx, const std::string& job_id,
                               const cleanup::CreateRequest& req) {
  std::string mode;
  int64_t count = 0;
  if (base::Result<cleanup::Job> job = svc.Job(ctx, job_id)) {
    mode = job->Mode;
    count = job->TotalItems;
  } else {
    mode = req.Selection.Mode.empty() ? cleanup::kModeSelection : req.Selection.Mode;
    count = static_cast<int64_t>(req.Selection.Items.size());
  }
  std::string detail = fmt::format("{}, {} items", mode, count);
  if (req.Selection.FromTS != 0 || req.Selection.ToTS != 0)
    detail += fmt::format(", range {}-{}", req.Selection.FromTS, req.Selection.ToTS);
  return detail;
}

bool cleanupReady(const Deps& d, ResponseWriter& w) {
  if (d.Cleanup) return true;
  writeError(w, 503, "cleanup not available");
  return false;
}

}  // namespace

void Deps::handleCleanupSeries(ResponseWriter& w, Req& r) const {
  if (!cleanupReady(*this, w)) return;
  base::Result<cleanup::Inventory> inv = Cleanup->Inventory(r.ctx(), r.Param("id"));
  if (!inv) {
    writeSiteErr(w, inv.error());
    return;
  }
  writeJSON(w, 200, *inv);
}

void Deps::handleCleanupPreview(ResponseWriter& w, Req& r) const {
  if (!cleanupReady(*this, w)) return;
  cleanup::Selection sel;
  if (decodeBody(r, sel)) {
    writeError(w, 400, "invalid body");
    return;
  }
  base::Result<cleanup::PreviewResponse> preview = Cleanup->Preview(r.ctx(), r.Param("id"), sel);
  if (!preview) {
    writeCleanupErr(w, preview.error());
    return;
  }
  writeJSON(w, 200, *preview);
}

void Deps::handleCreateCleanupJob(ResponseWriter& w, Req& r) const {
  if (!cleanupReady(*this, w)) return;
  cleanup::CreateRequest req;
  if (decodeBody(r, req)) {
    writeError(w, 400, "invalid body");
    return;
  }
  cleanup::CreateResult out;
  if (base::Error e = Cleanup->CreateJob(r.ctx(), r.Param("id"), req, out)) {
    if (errors::Is(e, cleanup::ErrJobRunning())) {
      writeJSON(w, 409, jobConflict{e.text(), out.ID});
    } else {
      writeCleanupErr(w, e);
    }
    return;
  }
  if (!out.Created) {  // the same client token: the earlier job
    writeJSON(w, 200, jobReply{out.ID});
    return;
  }
  audit(r, "metrics.cleanup", out.ID, cleanupAuditDetail(*Cleanup, r.ctx(), out.ID, req));
  writeJSON(w, 202, jobReply{out.ID});
}

void Deps::handleListCleanupJobs(ResponseWriter& w, Req& r) const {
  if (!cleanupReady(*this, w)) return;
  base::Result<int64_t> limit = base::text::ParseInt(r.http.QueryValue("limit"));
  base::Result<std::vector<cleanup::JobSummary>> jobs = Cleanup->ListJobs(r.ctx(), r.Param("id"), limit ? *limit : 0);
  if (!jobs) {
    writeSiteErr(w, jobs.error());
    return;
  }
  writeJSON(w, 200, *jobs);
}

void Deps::handleGetCleanupJob(ResponseWriter& w, Req& r) const {
  if (!cleanupReady(*this, w)) return;
  base::Result<cleanup::Job> job = Cleanup->Job(r.ctx(), r.Param("id"));
  if (!job) {
    if (errors::Is(job.error(), store::ErrNoRows())) {
      writeError(w, 404, "job not found");
    } else {
      writeError(w, 500, job.error().text());
    }
    return;
  }
  writeJSON(w, 200, *job);
}

}  // namespace quorvin::servercore::api
