#include "server-core/notification/notify.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/notification/channel.h"
#include "server-core/notification/email.h"
#include "server-core/notification/webhook.h"
#include "server-core/notifytext/storm_texts.h"
#include "server-core/notifytext/titles.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::notification {
using notifytext::Payload;
using notifytext::RenderLines;
using notifytext::RenderScope;
using notifytext::RenderTitle;

namespace {

std::string channelQuery(size_t n) {
  std::string sql = "SELECT id, type, config FROM notification_channels WHERE enabled=1 AND id IN (";
  for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return sql;
}

// A damaged configuration is served as far as it decodes; nothing decoded means no settings.
Config decodeConfig(const Service& svc, std::string_view id, std::string_view kind, std::string_view text) {
  std::optional<Config> cfg;
  (void)base::json::Unmarshal(text, cfg);
  if (!cfg) return {};
  for (const std::string& key : openSecrets(kind, *cfg, svc.secrets))
    base::log::Printf("notify: channel {}: the stored {} cannot be opened with this installation's key", id, key);
  return std::move(*cfg);
}

// The chat delivery's log line and outcome. A status of 300 or more that the provider let pass
// still counts as a failure, as it does for the console's test send.
Error providerOutcome(std::string_view kind, const Delivery& d) {
  if (d.err) {
    base::log::Printf("notify {}: {} (status {}, body {})", kind, d.err.text(), d.status, base::text::Quote(d.body));
    return d.err;
  }
  if (d.status >= 300) {
    base::log::Printf("notify {}: status {} (body {})", kind, d.status, base::text::Quote(d.body));
    return base::errors::New(fmt::format("status {}", d.status));
  }
  return Error();
}

// An account without server, sender or recipient sends nothing and logs nothing, but the
// notice did not go out, so it is no success either.
Error mailOutcome(const Context& ctx, const Config& cfg, const Payload& p) {
  for (std::string_view key : {"host", "from", "to"})
    if (configValue(cfg, key).empty()) return base::errors::New(fmt::format("email {} is empty", key));
  // The mail exchange keeps its own deadlines and is not cut short by the caller's scope.
  return sendEmail(base::context::WithoutCancel(ctx), cfg, p);
}

}  // namespace

std::string nativeClickURL(bool nativeDeepLinks, const Payload& p) {
  if (!nativeDeepLinks) return p.URL;
  if (!p.StormID.empty()) return "quorvin://storm/" + pathEscape(p.StormID);
  if (!p.IncidentID.empty()) return "quorvin://incident/" + pathEscape(p.IncidentID);
  return p.URL;
}

Dispatcher NewDispatcher(const Service* svc, toast::Toaster& toaster) {
  return Dispatcher{.service = svc,
                    .native = [&toaster](const Context& ctx, std::string_view title,
                                         std::string_view body, std::string_view clickURL) {
                      return toaster.Native(ctx, title, body, clickURL);
                    }};
}

Error Dispatcher::sendNative(const Context& ctx, const Config& cfg, const Payload& p) const {
  auto [tctx, cancel] = base::context::WithTimeout(ctx, toast::kBudget);
  const std::string_view lang = configValue(cfg, "lang");
  std::string body = RenderScope(lang, p);
  if (std::vector<std::string> lines = RenderLines(lang, p); !lines.empty()) {
    body += '\n';
    body += lines.front();
  }
  Error err = native ? native(tctx, RenderTitle(lang, p), body, nativeClickURL(service->nativeDeepLinks, p))
                     : base::errors::New("no desktop notifier");
  cancel();
  if (err) base::log::Printf("notify system: {}", err.text());
  return err;
}

Result<std::vector<ChannelOutcome>> Dispatcher::Notify(const Context& ctx, const std::vector<std::string>& ids,
                                                      const Payload& p) const {
  std::vector<ChannelOutcome> out;
  if (ids.empty()) return out;

  std::vector<store::Arg> args(ids.begin(), ids.end());
  Result<store::Rows> rows = service->db->Read().Query(ctx, channelQuery(ids.size()), args);
  if (!rows) {
    base::log::Printf("notify: list channels: {}", rows.error().text());
    return rows.error();
  }
  // The rows are read before anything is sent: a reader connection (and the snapshot it holds)
  // must not stay taken while slow services answer.
  struct Row {
    std::string id, kind, text;
  };
  std::vector<Row> channels;
  // A row that does not scan is skipped; channels after a failed step are not reached: they get
  // no outcome, and the log says why.
  Error listed = store::ForEachRow(std::move(rows), [&channels](store::Rows& r) {
    Row row;
    if (!r.Scan(row.id, row.kind, row.text)) channels.push_back(std::move(row));
    return Error();
  });
  if (listed) base::log::Printf("notify: list channels: {}", listed.text());

  for (auto& [id, kind, text] : channels) {
    const Config cfg = decodeConfig(*service, id, kind, text);
    Error err;
    if (kind == "system") {
      err = sendNative(ctx, cfg, p);
    } else if (kind == "webhook") {
      err = sendWebhook(ctx, *service, cfg, p);
    } else if (kind == "email") {
      err = mailOutcome(ctx, cfg, p);
    } else if (const Provider* prov = service->ProviderFor(kind)) {
      err = providerOutcome(kind, service->deliverProvider(ctx, *prov, cfg, p));
    } else {
      continue;
    }
    out.push_back(ChannelOutcome{.ChannelID = std::move(id), .Type = std::move(kind), .Err = std::move(err)});
  }
  return out;
}

}  // namespace quorvin::servercore::notification
