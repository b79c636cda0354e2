// The console's event stream: GET /events, one long response per site in the server-sent-event
// format, fed by the event broker and a keep-alive comment.
#include <string>
#include <vector>

#include "base/context/channel.h"
#include "base/time/time.h"
#include "server-core/api/api_internal.h"
#include "server-core/opissue/service.h"
#include "server-core/sse/broker.h"

namespace quorvin::servercore::api {

namespace {

constexpr base::time::Duration kEventsPing = base::time::Second * 25;

struct issueSnapshot {
  std::vector<opissue::Issue> issues;  // [] when there are none
  int64_t unread_count = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("issues", &issueSnapshot::issues),
                              Field("unread_count", &issueSnapshot::unread_count));
  }
};

// One event, flushed at once; a failed write ends the request's scope, which ends the loop.
void writeEvent(ResponseWriter& w, std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  (void)w.Write(out);
  (void)w.Flush();
}

}  // namespace

void Deps::writeIssueSnapshot(ResponseWriter& w, const base::Context& ctx, const std::string& site) const {
  issueSnapshot snap;
  if (OpIssue) {
    base::Result<std::vector<opissue::Issue>> list = OpIssue->ListForConsole(ctx, site);
    if (!list) return;  // skip this snapshot; the stream goes on
    snap.issues = std::move(*list);
    base::Result<int64_t> unread = OpIssue->UnreadCount(ctx, site);
    snap.unread_count = unread ? *unread : 0;
  }
  base::Result<std::string> data = base::json::Marshal(snap);
  if (!data) return;
  writeEvent(w, "issues", *data);
}

void Deps::handleEvents(ResponseWriter& w, Req& r) const {
  if (!SSE) {
    writeError(w, 503, "event stream unavailable");
    return;
  }
  const std::string site = siteParam(r);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  (void)w.Flush();
  sse::Subscription sub = SSE->Subscribe(site);
  writeIssueSnapshot(w, r.ctx(), site);

  const int64_t period = (EventsPing.count() > 0 ? EventsPing : kEventsPing).count();
  int64_t next = base::time::SteadyNanos() + period;
  for (;;) {
    auto [tick, cancel] = base::context::WithDeadlineSteady(r.ctx(), next);
    base::Result<sse::Event> ev = sub.Events.Receive(tick);
    cancel();
    if (ev) {
      if (ev->Name == "agent.status.changed" || ev->Name == "target.status.changed" || ev->Name == "incident.changed")
        writeEvent(w, ev->Name, ev->data());
      else
        writeIssueSnapshot(w, r.ctx(), site);
      continue;
    }
    if (base::errors::Is(ev.error(), base::context::Closed()) || r.ctx().Done()) break;
    // The tick: every period on the same grid, whether or not events flow.
    (void)w.Write(": ping\n\n");
    (void)w.Flush();
    const int64_t now = base::time::SteadyNanos();
    next += period * (1 + (now - next) / period);
  }
  SSE->Unsubscribe(sub.ID);
}

}  // namespace quorvin::servercore::api
