/*
 * Turns a provider's request into a JSON POST and sends it through the service's HTTP client, with
 * the reply capped at kMaxReplyBytes. It reduces the outcome to a Delivery holding the status, the
 * body and an error. sendProvider runs deliverProvider and logs either the error or a status of
 * 300 and above.
 */
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/notification/service.h"

namespace quorvin::servercore::notification {
using notifytext::Payload;

Delivery Service::deliverProvider(const Context& ctx, const Provider& p, const Config& cfg,
                                  const Payload& payload) const {
  Delivery d;
  // The time passed to Build comes from the service's clock, not read directly from the system.
  Result<ProviderRequest> req = p.Build(cfg, payload, base::time::NowFrom(clock));
  if (!req) {
    d.err = req.error();
    return d;
  }
  // Every provider request is a POST with a JSON content type; the provider supplies only the url
  // and body, which are moved out of req.
  HttpRequest http{.method = "POST",
                   .url = std::move(req->url),
                   .headers = {{"Content-Type", "application/json"}},
                   .body = std::move(req->body)};
  Result<HttpResponse> resp = client.Do(ctx, http, kMaxReplyBytes);
  if (!resp) {
    // The address may hold the channel's token: only the cause of a failure may be shown.
    if (base::errors::Is(resp.error(), ErrInvalidRequest())) {
      d.err = base::errors::New("building the provider request failed: invalid URL");
    } else if (const HttpError* he = base::errors::As<HttpError>(resp.error())) {
      d.err = base::errors::Wrap(he->Cause, "request failed");
    } else {
      d.err = base::errors::New("request failed");
    }
    return d;
  }
  // Any status reaches here. CheckResponse decides whether the reply counts as an error, and
  // status and body are kept either way so sendProvider can log them.
  d.status = resp->status;
  d.body = std::move(resp->body);
  d.err = p.CheckResponse(d.status, d.body);
  return d;
}

void Service::sendProvider(const Context& ctx, std::string_view kind, const Provider& p, const Config& cfg,
                           const Payload& payload) const {
  Delivery d = deliverProvider(ctx, p, cfg, payload);
  if (d.err) {
    base::log::Printf("notify {}: {} (status {}, body {})", kind, d.err.text(), d.status, base::text::Quote(d.body));
  } else if (d.status >= 300) {
    base::log::Printf("notify {}: status {} (body {})", kind, d.status, base::text::Quote(d.body));
  }
}

}  // namespace quorvin::servercore::notification
