/*
 * Turns one notice into one HTTP request for a user-configured webhook and sends it.
 * deliverWebhook reads the channel's config keys and expands the URL, body and header templates
 * with one set of variables, each escaped for its place. It then hands the request to the
 * HttpClient, and a reply of any status is returned as data. sendWebhook adds logging and turns a
 * status of 300 or more into an error, while redactURL keeps addresses in logs and errors down to
 * scheme and host.
 */
#include "server-core/notification/webhook.h"

#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/notification/webhook_template.h"

namespace quorvin::servercore::notification {

using notifytext::Payload;

namespace {

namespace errors = base::errors;

// The configured headers as name -> value template; nullopt when the text is no JSON object of
// texts (those are then not sent at all).
std::optional<std::map<std::string, std::string>> DecodeHeaders(std::string_view text) {
  if (base::text::TrimSpace(text).empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  // A failed decode, such as a member whose value is a number, drops every header rather than only
  // the bad one.
  if (base::json::Unmarshal(text, out)) return std::nullopt;
  return out;
}

// Empty, or why the header cannot be sent.
std::string HeaderProblem(const std::string& name, std::string_view value) {
  if (!ValidHeaderName(name)) return fmt::format("webhook header name {} is not a valid header name", base::text::Quote(name));
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return fmt::format("webhook header {} holds a line break", base::text::Quote(name));
  return {};
}

}  // namespace

std::string redactURL(std::string_view url) {
  url = base::text::TrimSpace(url);
  const size_t sep = url.find("://");
  // sep == 0 means a text like "://h" with no scheme.
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return {};
  return base::text::ToLower(url.substr(0, sep)) + "://" + std::string(rest);
}

std::string ValidateWebhookConfig(const Config& cfg) {
  if (auto headers = DecodeHeaders(configValue(cfg, "headers"))) {
    for (const auto& [name, value] : *headers)
      if (std::string why = HeaderProblem(name, value); !why.empty()) return why;
  }
  return {};
}

Delivery deliverWebhook(const Context& ctx, const HttpClient& client, const Config& cfg, const Payload& p) {
  Delivery d;
  const std::string_view url = configValue(cfg, "url");
  if (url.empty()) {
    d.err = errors::New("webhook url is empty");
    return d;
  }
  // Built once so the URL, body and header templates all see the same values.
  const WebhookVars vars = buildVars(configValue(cfg, "lang"), p);

  HttpRequest req;
  // " get " becomes "GET"; an empty method falls back to POST, and the token check refuses one
  // like "GE T" before any request is made.
  req.method = base::text::ToUpper(base::text::TrimSpace(configValue(cfg, "method")));
  if (req.method.empty()) req.method = "POST";
  if (!ValidHeaderName(req.method)) {
    d.err = errors::Make(fmt::format("webhook: invalid method {}", base::text::Quote(req.method)), {ErrInvalidRequest()});
    return d;
  }
  req.url = substitute(url, vars, escapeURLValue);

  // GET and HEAD send no body even when one is configured, and no default Content-Type either.
  const bool sendsBody = req.method != "GET" && req.method != "HEAD";
  if (sendsBody) {
    const std::string_view body = configValue(cfg, "body");
    if (!base::text::TrimSpace(body).empty()) {
      req.body = substitute(body, vars, escapeJSONValue);
    } else {
      Result<std::string> def = defaultWebhookBody(configValue(cfg, "lang"), p);
      if (!def) {
        d.err = errors::Wrap(def.error(), "webhook body");
        return d;
      }
      req.body = std::move(*def);
    }
  }

  bool contentTypeSet = false;
  if (auto headers = DecodeHeaders(configValue(cfg, "headers"))) {
    std::map<std::string, std::string> canonical;  // a later spelling of a name replaces an earlier one
    for (const auto& [name, value] : *headers) {
      if (std::string why = HeaderProblem(name, value); !why.empty()) {
        d.err = errors::New(std::move(why));
        return d;
      }
      // Removing CR and LF from values leaves other control characters in place, so the expanded
      // value is checked again.
      std::string v = substitute(value, vars, escapeHeaderValue);
      if (!ValidHeaderValue(v)) {
        d.err = errors::New(fmt::format("webhook header {} holds a control character", base::text::Quote(name)));
        return d;
      }
      if (base::text::EqualFold(name, "Content-Type")) contentTypeSet = true;
      canonical[CanonicalHeaderKey(name)] = std::move(v);
    }
    // Iterating the std::map sends the headers ordered by canonical name, not in the configured
    // order.
    for (auto& [name, value] : canonical) req.headers.push_back({name, std::move(value)});
  }
  if (sendsBody && !contentTypeSet) req.headers.push_back({"Content-Type", "application/json"});

  Result<HttpResponse> resp = client.Do(ctx, req, kMaxReplyBytes);
  if (!resp) {
    // The expanded address may carry tokens: show its scheme and host only.
    if (const HttpError* he = errors::As<HttpError>(resp.error())) {
      d.err = errors::Make(fmt::format("{} {}: {}", he->Op, base::text::Quote(redactURL(he->URL)), he->Cause.text()),
                           {he->Cause});
    } else if (errors::Is(resp.error(), ErrInvalidRequest())) {
      d.err = errors::Make(fmt::format("webhook: invalid URL {}", base::text::Quote(redactURL(req.url))),
                           {ErrInvalidRequest()});
    } else {
      d.err = errors::New("webhook request failed");
    }
    return d;
  }
  d.status = resp->status;
  d.body = std::move(resp->body);
  return d;
}

Error sendWebhook(const Context& ctx, const Service& s, const Config& cfg, const Payload& p) {
  Delivery d = deliverWebhook(ctx, s.client, cfg, p);
  if (d.err) {
    base::log::Printf("notify webhook {}: {}", redactURL(configValue(cfg, "url")), d.err.text());
    return d.err;
  }
  if (d.status >= 300) {
    base::log::Printf("notify webhook {}: status {}", redactURL(configValue(cfg, "url")), d.status);
    return errors::New(fmt::format("status {}", d.status));
  }
  return Error();
}

}  // namespace quorvin::servercore::notification
