// Notification channels: the masked list, creation attached to the site's built-in policies,
// the test send of a sample notice, update with masked secrets merged back, and deletion.
#include <map>
#include <optional>

#include "base/net/net.h"
#include "base/text/text.h"
#include "server-core/notifytext/sample.h"
#include "server-core/api/api_internal.h"
#include "server-core/api/channels.h"
#include "server-core/notification/channel.h"
#include "server-core/notification/http_client.h"
#include "server-core/notification/service.h"
#include "server-core/notification/webhook.h"
#include "server-core/notifypolicy/service.h"
#include "server-core/settings/service.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
namespace text = base::text;
using base::json::Field;
using notification::Config;

// A test send follows at most this many redirects.
constexpr int kTestMaxRedirects = 5;

// Cfg and StormMerge are optional so a missing member can be told apart: a missing or null
// storm_merge is refused, a missing config becomes an empty one.
struct createChannelBody {
  std::string Name;
  std::string Type;
  std::optional<Config> Cfg;
  std::optional<bool> StormMerge;
  static constexpr auto JsonFields() {
    using T = createChannelBody;
    return base::json::Fields(Field("name", &T::Name), Field("type", &T::Type), Field("config", &T::Cfg),
                              Field("storm_merge", &T::StormMerge));
  }
};

// An empty ChannelID means the config is tested as sent; otherwise the stored channel's secrets
// fill in any masks.
struct testChannelBody {
  std::string Type;
  std::string ChannelID;
  std::optional<Config> Cfg;
  static constexpr auto JsonFields() {
    using T = testChannelBody;
    return base::json::Fields(Field("type", &T::Type), Field("channel_id", &T::ChannelID), Field("config", &T::Cfg));
  }
};

// Enabled and StormMerge default to false, so a body that leaves them out turns them off; Cfg
// stays empty when no config is sent.
struct updateChannelBody {
  std::string Name;
  bool Enabled = false;
  bool StormMerge = false;
  std::optional<Config> Cfg;
  static constexpr auto JsonFields() {
    using T = updateChannelBody;
    return base::json::Fields(Field("name", &T::Name), Field("enabled", &T::Enabled),
                              Field("storm_merge", &T::StormMerge), Field("config", &T::Cfg));
  }
};

struct createChannelReply {
  std::string ID;
  static constexpr auto JsonFields() { return base::json::Fields(Field("id", &createChannelReply::ID)); }
};

// StatusCode stays 0 when no response came back; Error is left out of the JSON when empty.
struct testChannelReply {
  bool OK = false;
  int StatusCode = 0;
  std::string Body;
  std::string Error;
  static constexpr auto JsonFields() {
    using T = testChannelReply;
    return base::json::Fields(Field("ok", &T::OK), Field("status_code", &T::StatusCode), Field("body", &T::Body),
                              Field("error", &T::Error, base::json::kOmitEmpty));
  }
};

constexpr std::string_view kWebhook = "webhook";

// A webhook url carrying user-info or a query carries a token: it is shown masked.
bool secretURL(std::string_view url) {
  base::Result<base::net::URL> u = base::net::ParseURL(url);
  // An unparsable url is judged on its raw text, so any '@' or '?' gets it masked rather than
  // shown.
  if (!u) return url.find('@') != std::string_view::npos || url.find('?') != std::string_view::npos;
  return u->has_user || !u->raw_query.empty() || u->force_query;
}

// Puts the stored webhook url back when the sent one is the mask; a mask with nothing stored
// behind it becomes empty, so that it is never taken for an address.
void mergeMaskedURL(std::string_view kind, std::optional<Config>& sent, const std::optional<Config>& stored) {
  // Any value other than the exact mask, including an edited url, is kept as sent.
  if (kind != kWebhook || !sent) return;
  auto it = sent->find("url");
  if (it == sent->end() || it->second != notification::kSecretMask) return;
  std::string old;
  if (stored)
    if (auto s = stored->find("url"); s != stored->end()) old = s->second;
  // A test without a channel_id passes no stored config, so a masked url becomes empty and
  // validation answers "webhook url is required".
  it->second = old;
}

void mergeMasks(std::string_view kind, std::optional<Config>& sent, const std::optional<Config>& stored) {
  // The url is merged apart from the other secrets because maskWebhookURLs masks it only when it
  // carries user-info or a query.
  notification::MergeMaskedSecrets(kind, sent, stored);
  mergeMaskedURL(kind, sent, stored);
}

}  // namespace

std::string validateWebhookConfig(const Config& cfg) {
  auto value = [&](std::string_view key) -> std::string {
    auto it = cfg.find(key);
    // Each value is trimmed and a missing key reads as empty, so a url of spaces counts as absent.
    return it == cfg.end() ? std::string() : std::string(text::TrimSpace(it->second));
  };
  const std::string url = value("url");
  if (url.empty()) return "webhook url is required";
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return "webhook url must start with http:// or https://";
  const std::string method = value("method");
  // The method is optional; when given it must match the method token pattern, and the tests show
  // "post" and a 17-letter name refused.
  if (!method.empty() && !matches(methodTokenPattern(), method)) return "method must be 1-16 uppercase letters";
  const std::string headers = value("headers");
  if (!headers.empty()) {
    std::map<std::string, std::string> h;
    // The leading brace turns away arrays and other non-objects; decoding into a map of strings
    // refuses any non-string value, so {"X-N":1} fails here.
    if (headers.front() != '{' || base::json::Unmarshal(headers, h))
      return "headers must be a JSON object of string values";
    for (const auto& [name, v] : h) {
      // Names are checked in the map's sorted order, so of several bad names the first in that
      // order is reported.
      if (!matches(headerNamePattern(), name)) return "invalid header name: " + name;
      // A CR or LF would end the header line and begin another, so either is refused in a value.
      if (v.find('\r') != std::string::npos || v.find('\n') != std::string::npos)
        return "header value must not contain CR or LF";
    }
  }
  return "";
}

std::string webhookAuditDetail(std::string_view url) {
  base::Result<base::net::URL> u = base::net::ParseURL(url);
  if (!u || u->host.empty()) return "webhook";
  return u->scheme + "://" + u->host;
}

// The list is taken by value and changed in place; only the url is touched here, and only when
// secretURL finds user-info or a query in it.
std::vector<notification::Channel> maskWebhookURLs(std::vector<notification::Channel> list) {
  for (notification::Channel& ch : list) {
    if (ch.Type != kWebhook || !ch.Config) continue;
    auto it = ch.Config->find("url");
    if (it != ch.Config->end() && secretURL(it->second)) it->second = std::string(notification::kSecretMask);
  }
  return list;
}

namespace {

// The configuration's first problem for its kind; email and system are not checked here.
std::string validateChannelConfig(const notification::Service& svc, std::string_view kind, const Config& cfg) {
  if (kind == kWebhook) return validateWebhookConfig(cfg);
  if (const notification::Provider* p = svc.ProviderFor(kind)) return p->ValidateConfig(cfg);
  return "";
}

}  // namespace

void Deps::handleListChannels(ResponseWriter& w, Req& r) const {
  // Webhook urls that carry a secret come back as the mask, so a client must send the mask back
  // unchanged to keep them.
  base::Result<std::vector<notification::Channel>> list = Notification->List(r.ctx());
  if (!list) return writeError(w, 500, list.error().text());
  writeJSON(w, 200, maskWebhookURLs(std::move(*list)));
}

void Deps::handleCreateChannel(ResponseWriter& w, Req& r) const {
  createChannelBody body;
  // decodeBody reports failure with a non-empty error, which also covers a config member of the
  // wrong JSON type.
  if (decodeBody(r, body)) return writeError(w, 400, "invalid body");
  if (!body.StormMerge) return writeError(w, 400, "storm_merge is required");
  const std::string& kind = body.Type;
  // email and system need no provider and are stored without config checks; any other kind must
  // have a registered provider.
  if (kind != kWebhook && kind != "email" && kind != "system" && !Notification->ProviderFor(kind))
    return writeError(w, 400, "unsupported channel type: " + kind);
  notification::Config cfg = body.Cfg.value_or(notification::Config{});
  // A mask names a stored secret; a new channel has none, so a mask is no value.
  notification::dropMasks(kind, cfg);
  // dropMasks leaves the webhook url alone, so a masked url is cleared here and validation reports
  // it as missing.
  if (kind == kWebhook)
    if (auto it = cfg.find("url"); it != cfg.end() && it->second == notification::kSecretMask) it->second.clear();
  if (std::string problem = validateChannelConfig(*Notification, kind, cfg); !problem.empty())
    return writeError(w, 400, problem);

  // Create hands back the id and the error together; nothing is attached or audited when it fails.
  auto [id, err] = Notification->Create(r.ctx(), body.Name, kind, cfg, *body.StormMerge);
  if (err) return writeError(w, 500, err.text());
  const std::string site = siteParam(r);
  // The built-ins are made sure of first so there is a policy to attach to; the attach runs only
  // when that succeeded.
  base::Error attach = NotifyPolicy->EnsureBuiltins(r.ctx(), site);
  if (!attach) attach = NotifyPolicy->AttachChannelToBuiltins(r.ctx(), site, id);
  if (attach) {
    (void)Notification->Delete(r.ctx(), id);  // a channel no policy lists would never be used
    return writeError(w, 500, "could not add the channel to the default notification policies: " + attach.text());
  }
  // Only a channel that was both stored and attached is audited, with the kind as target and the
  // name as detail.
  audit(r, "channel.create", kind, body.Name);
  writeJSON(w, 200, createChannelReply{id});
}

void Deps::handleTestChannel(ResponseWriter& w, Req& r) const {
  testChannelBody body;
  if (decodeBody(r, body)) return writeError(w, 400, "invalid body");
  const std::string& kind = body.Type;
  // A webhook is tested without a provider; any other kind must have one, so email and system are
  // refused here.
  const notification::Provider* provider = Notification->ProviderFor(kind);
  if (kind != kWebhook && !provider) return writeError(w, 400, "channel type " + kind + " cannot be tested");
  // An absent config becomes empty so that the merge below always has a map to fill.
  if (!body.Cfg) body.Cfg = notification::Config{};
  if (!body.ChannelID.empty()) {
    base::Result<notification::Channel> stored = Notification->Get(r.ctx(), body.ChannelID);
    if (!stored) {
      if (errors::Is(stored.error(), store::ErrNoRows())) return writeError(w, 404, "channel not found");
      return writeError(w, 500, stored.error().text());
    }
    // The stored type must match the sent one before its secrets are merged into the sent config.
    if (stored->Type != kind) return writeError(w, 400, "channel type mismatch");
    mergeMasks(kind, body.Cfg, stored->Config);
  } else {
    // With no stored channel, masks are merged against nothing and so dropped, and a masked url is
    // cleared.
    mergeMasks(kind, body.Cfg, std::nullopt);
  }
  const notification::Config& cfg = *body.Cfg;
  if (std::string problem = validateChannelConfig(*Notification, kind, cfg); !problem.empty())
    return writeError(w, 400, problem);

  // Without a settings service the sample notice is built with an empty console url.
  const notifytext::Payload notice = notifytext::SamplePayload(Settings ? Settings->ConsoleBaseURL(r.ctx()) : "");
  notification::Delivery d;
  if (provider) {
    d = Notification->TestProvider(r.ctx(), *provider, cfg, notice);
  } else {
    // Every hop of a test is again http or https (the client allows no other scheme), and a
    // long chain of redirects is cut short.
    const notification::HttpClient client(
        {.timeout = Notification->client.options().timeout, .max_redirects = kTestMaxRedirects});
    d = notification::deliverWebhook(r.ctx(), client, cfg, notice);
  }
  std::string detail = kind;
  // The detail is the kind for providers and scheme plus host for webhooks, and it is written
  // whatever the delivery's outcome.
  if (!provider)
    if (auto it = cfg.find("url"); it != cfg.end()) detail = webhookAuditDetail(text::TrimSpace(it->second));
  audit(r, "channel.test", kind, detail);
  // The reply itself is always 200 once the send was attempted; the delivery's outcome is carried
  // in ok, status_code and error.
  testChannelReply reply{.OK = !d.err && d.status < 300, .StatusCode = d.status, .Body = d.body};
  if (d.err) reply.Error = d.err.text();
  writeJSON(w, 200, reply);
}

void Deps::handleUpdateChannel(ResponseWriter& w, Req& r) const {
  updateChannelBody body;
  if (decodeBody(r, body)) return writeError(w, 400, "invalid body");
  const std::string id = r.Param("id");
  if (body.Cfg) {
    // The stored channel is read only when a config is sent: its type picks which secrets to merge
    // and which checks run, since this body carries no type.
    base::Result<notification::Channel> stored = Notification->Get(r.ctx(), id);
    if (!stored) {
      if (errors::Is(stored.error(), store::ErrNoRows())) return writeError(w, 404, "channel not found");
      return writeError(w, 500, stored.error().text());
    }
    mergeMasks(stored->Type, body.Cfg, stored->Config);
    if (std::string problem = validateChannelConfig(*Notification, stored->Type, *body.Cfg); !problem.empty())
      return writeError(w, 400, problem);
  }
  // Cfg is passed on as sent, absent when no config member was given.
  if (base::Error err = Notification->Update(r.ctx(), id, body.Name, body.Enabled, body.StormMerge, body.Cfg))
    return writeError(w, 500, err.text());
  // Audited with the channel id as target and the new name as detail.
  audit(r, "channel.update", id, body.Name);
  writeJSON(w, 200, OKReply{});
}

void Deps::handleDeleteChannel(ResponseWriter& w, Req& r) const {
  // Deletion writes no audit entry and touches no policy here, so policies keep listing the id.
  if (base::Error err = Notification->Delete(r.ctx(), r.Param("id"))) return writeError(w, 500, err.text());
  writeJSON(w, 200, OKReply{});
}

}  // namespace quorvin::servercore::api
