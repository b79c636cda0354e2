// Generic webhook delivery: one HTTP request per notice whose URL, method, headers and body the
// user writes with placeholders (webhook_template.h), or the notice as JSON by default. Header
// names must be tokens and header templates hold no line breaks, or the channel is refused.
// Logs show a webhook's address by scheme and host only. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "server-core/notification/http_client.h"
#include "server-core/notification/provider.h"
#include "server-core/notification/service.h"
#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notification {

// Sends p to the channel's webhook (keys url, method, body, headers, lang) through client and
// reads at most 512 bytes of the answer. Any status is a result; errors never carry more of the
// address than its scheme and host.
Delivery deliverWebhook(const Context& ctx, const HttpClient& client, const Config& cfg, const notifytext::Payload& p);
// The console's test send of a webhook channel, through the service's client.
inline Delivery TestWebhook(const Context& ctx, const Service& s, const Config& cfg, const notifytext::Payload& p) {
  return deliverWebhook(ctx, s.client, cfg, p);
}
// deliverWebhook through the service's client, logging a failure or a status of 300 or more
// under "notify webhook". Returns what it logged ("status N" for a refusing status) so the caller
// can record the outcome.
Error sendWebhook(const Context& ctx, const Service& s, const Config& cfg, const notifytext::Payload& p);

// The first problem of a webhook configuration for the console, or empty: a header name that is
// not a token, or a header value template holding CR or LF. Headers that are no JSON object of
// texts are ignored when sending and not refused here.
std::string ValidateWebhookConfig(const Config& cfg);

// "https://hooks.example.com:8443" of any URL text: no user, path, query or fragment; empty when
// the text has no scheme and host.
std::string redactURL(std::string_view url);

}  // namespace quorvin::servercore::notification
