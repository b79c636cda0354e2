// Operational issues, an agent's monitor execution status and the target statuses of a site.
#include "server-core/api/api_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/targetstatus/service.h"

namespace quorvin::servercore::api {

namespace {

using base::json::Field;

// Items and unread count come from separate queries, so the count can exceed the number of items
// listed.
struct issueList {
  std::vector<opissue::Issue> items;
  int64_t unread_count = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("items", &issueList::items), Field("unread_count", &issueList::unread_count));
  }
};

struct unreadCount {
  int64_t unread_count = 0;
  static constexpr auto JsonFields() { return base::json::Fields(Field("unread_count", &unreadCount::unread_count)); }
};

struct markReadBody {
  std::vector<std::string> ids;
  static constexpr auto JsonFields() { return base::json::Fields(Field("ids", &markReadBody::ids)); }
};

// Guard called first by every issue handler; without an OpIssue service the reply is 503 and the
// handler must return.
bool issuesReady(const Deps& d, ResponseWriter& w) {
  if (d.OpIssue) return true;
  writeError(w, 503, "operational issues not available");
  return false;
}

}  // namespace

// Either query failing answers 500 with the error's text, and nothing partial is written.
void Deps::handleListIssues(ResponseWriter& w, Req& r) const {
  if (!issuesReady(*this, w)) return;
  const std::string site = siteParam(r);
  base::Result<std::vector<opissue::Issue>> items = OpIssue->ListForConsole(r.ctx(), site);
  if (!items) {
    writeError(w, 500, items.error().text());
    return;
  }
  base::Result<int64_t> unread = OpIssue->UnreadCount(r.ctx(), site);
  if (!unread) {
    writeError(w, 500, unread.error().text());
    return;
  }
  writeJSON(w, 200, issueList{std::move(*items), *unread});
}

void Deps::handleMarkIssuesRead(ResponseWriter& w, Req& r) const {
  if (!issuesReady(*this, w)) return;
  markReadBody body;
  // An unreadable body is no error: it names no issue, and then every active unread issue of
  // the site is marked read, as the console's "mark all read" expects.
  if (decodeBody(r, body)) body.ids.clear();
  // An empty ids list reaches MarkRead on a decode failure as well as when the body names nothing.
  if (base::Error e = OpIssue->MarkRead(r.ctx(), siteParam(r), body.ids)) {
    writeError(w, 500, e.text());
    return;
  }
  writeJSON(w, 200, OKReply{});
}

void Deps::handleIssuesUnreadCount(ResponseWriter& w, Req& r) const {
  if (!issuesReady(*this, w)) return;
  base::Result<int64_t> unread = OpIssue->UnreadCount(r.ctx(), siteParam(r));
  if (!unread) {
    writeError(w, 500, unread.error().text());
    return;
  }
  writeJSON(w, 200, unreadCount{*unread});
}

// The agent comes from the path; no site parameter is read.
void Deps::handleAgentIssues(ResponseWriter& w, Req& r) const {
  if (!issuesReady(*this, w)) return;
  base::Result<std::vector<opissue::Issue>> items = OpIssue->ListForAgent(r.ctx(), r.Param("id"));
  if (!items) {
    writeError(w, 500, items.error().text());
    return;
  }
  writeJSON(w, 200, *items);
}

void Deps::handleAgentMonitorStatus(ResponseWriter& w, Req& r) const {
  if (!issuesReady(*this, w)) return;
  base::Result<std::vector<opissue::MonitorStatusRow>> rows = OpIssue->AgentStatuses(r.ctx(), r.Param("id"));
  if (!rows) {
    writeError(w, 500, rows.error().text());
    return;
  }
  writeJSON(w, 200, *rows);
}

void Deps::handleTargetStatuses(ResponseWriter& w, Req& r) const {
  if (!TargetStatus) {
    writeError(w, 503, "target status not available");
    return;
  }
  base::Result<targetstatus::SiteStatuses> st = TargetStatus->SiteStatuses(r.ctx(), r.Param("id"));
  if (!st) {
    // Only ErrSiteNotFound, matched through the error chain, becomes 404; any other failure is a
    // 500.
    if (base::errors::Is(st.error(), targetstatus::ErrSiteNotFound())) {
      writeError(w, 404, "site not found");
    } else {
      writeError(w, 500, st.error().text());
    }
    return;
  }
  writeJSON(w, 200, *st);
}

}  // namespace quorvin::servercore::api
