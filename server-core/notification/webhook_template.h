// The template language of generic webhooks: "{{ name }}" placeholders in the URL, the body and
// the header values, replaced by one of nineteen variables of the notice and escaped for the place
// they stand in. Also the default body a webhook receives when none is configured. Pure
// functions; safe to call from any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notification {

using WebhookVars = std::map<std::string, std::string, std::less<>>;

// The nineteen variables of a notice in the channel's language, computed once per delivery.
WebhookVars buildVars(std::string_view lang, const notifytext::Payload& p);

// Replaces every placeholder {{name}} (blanks, tabs, CR, LF and FF allowed inside the braces,
// name of lower-case ASCII letters and underscores) that names a variable by escape(value). Other
// placeholders and every brace text that is no placeholder stay as written.
using EscapeFunc = std::string (*)(std::string_view);
std::string substitute(std::string_view tmpl, const WebhookVars& vars, EscapeFunc escape);

// A value inside a URL path or query: unreserved bytes kept, a blank as %20, all else %XX.
std::string escapeURLValue(std::string_view v);
// A value inside a JSON string literal: the JSON string without its quotes.
std::string escapeJSONValue(std::string_view v);
// A value inside a header: carriage returns and line feeds removed.
std::string escapeHeaderValue(std::string_view v);

// The payload's JSON members followed by title, text and lines (null when there is no line).
base::Result<std::string> defaultWebhookBody(std::string_view lang, const notifytext::Payload& p);

}  // namespace quorvin::servercore::notification
