// The channel endpoints' checks, shared with their tests. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server-core/notification/channel.h"
#include "server-core/notification/provider.h"

namespace quorvin::servercore::api {

// The first problem of a webhook configuration (url, method, headers), or "" when it is valid.
std::string validateWebhookConfig(const notification::Config& cfg);

// What the audit log keeps of a tested webhook url: scheme and host (with port), never the path
// or query; "webhook" when the url has no host.
std::string webhookAuditDetail(std::string_view url);

// The list with every webhook url that carries user-info or a query replaced by the mask.
std::vector<notification::Channel> maskWebhookURLs(std::vector<notification::Channel> list);

}  // namespace quorvin::servercore::api
