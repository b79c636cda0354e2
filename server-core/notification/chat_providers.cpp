/*
 * Implements one provider per chat service. For each kind, ValidateConfig checks the settings and
 * returns a message that is empty when they are valid; Build turns the settings and a notification
 * Payload into a ProviderRequest made of a URL and a JSON body; CheckResponse turns the HTTP
 * status and reply body into an Error. The message is the rendered title and push text, cut to
 * each service's limit in bytes or runes, with a signature where DingTalk or Feishu has a secret
 * set. Reply structs name only the fields that are read, and a reply that does not decode counts
 * as accepted; for Telegram only, a status of 300 or more then becomes the error.
 */
#include "server-core/notification/chat_providers_internal.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/text.h"
#include "server-core/notifytext/titles.h"

namespace quorvin::servercore::notification {
using notifytext::Payload;
using notifytext::RenderTitle;
using notifytext::pushText;

namespace {

using base::json::Field;
using base::json::kOmitEmpty;
namespace errors = base::errors;

// Message bodies -------------------------------------------------------------------------------

struct ContentText {
  std::string content;
  static constexpr auto JsonFields() { return base::json::Fields(Field("content", &ContentText::content)); }
};

// DingTalk and WeCom share this shape.
struct RobotTextBody {
  // The default lets builders fill in only the content.
  std::string msgtype = "text";
  ContentText text;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("msgtype", &RobotTextBody::msgtype), Field("text", &RobotTextBody::text));
  }
};

struct FeishuContent {
  std::string text;
  static constexpr auto JsonFields() { return base::json::Fields(Field("text", &FeishuContent::text)); }
};

struct FeishuBody {
  std::string timestamp;
  std::string sign;
  std::string msg_type = "text";
  FeishuContent content;
  static constexpr auto JsonFields() {
    // Both fields are left out when no secret is set, since they then stay empty.
    return base::json::Fields(Field("timestamp", &FeishuBody::timestamp, kOmitEmpty),
                              Field("sign", &FeishuBody::sign, kOmitEmpty), Field("msg_type", &FeishuBody::msg_type),
                              Field("content", &FeishuBody::content));
  }
};

struct ServerChanBody {
  std::string title;
  std::string desp;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("title", &ServerChanBody::title), Field("desp", &ServerChanBody::desp));
  }
};

struct TelegramBody {
  std::string chat_id;
  std::string text;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("chat_id", &TelegramBody::chat_id), Field("text", &TelegramBody::text));
  }
};

struct WxPusherBody {
  std::string appToken;
  std::string content;
  std::string summary;
  int64_t contentType = 1;
  // The lists and url are left out of the JSON when empty.
  std::vector<std::string> uids;
  std::vector<int64_t> topicIds;
  std::string url;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("appToken", &WxPusherBody::appToken), Field("content", &WxPusherBody::content),
                              Field("summary", &WxPusherBody::summary),
                              Field("contentType", &WxPusherBody::contentType),
                              Field("uids", &WxPusherBody::uids, kOmitEmpty),
                              Field("topicIds", &WxPusherBody::topicIds, kOmitEmpty),
                              Field("url", &WxPusherBody::url, kOmitEmpty));
  }
};

// Answers ---------------------------------------------------------------------------------------

struct ErrcodeReply {  // DingTalk and WeCom
  // A decoded reply without errcode keeps 0 and so counts as success.
  int64_t errcode = 0;
  std::string errmsg;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("errcode", &ErrcodeReply::errcode), Field("errmsg", &ErrcodeReply::errmsg));
  }
};

struct FeishuReply {
  int64_t code = 0;
  std::string msg;
  // Read only when code is 0, as a fallback.
  int64_t StatusCode = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("code", &FeishuReply::code), Field("msg", &FeishuReply::msg),
                              Field("StatusCode", &FeishuReply::StatusCode));
  }
};

struct ServerChanReply {
  int64_t code = 0;
  std::string message;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("code", &ServerChanReply::code), Field("message", &ServerChanReply::message));
  }
};

struct TelegramReply {
  // A decoded reply lacking "ok" stays false and is reported as an error with error_code 0.
  bool ok = false;
  std::string description;
  int64_t error_code = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("ok", &TelegramReply::ok), Field("description", &TelegramReply::description),
                              Field("error_code", &TelegramReply::error_code));
  }
};

struct WxPusherReply {
  int64_t code = 0;
  std::string msg;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("code", &WxPusherReply::code), Field("msg", &WxPusherReply::msg));
  }
};

// Helpers ---------------------------------------------------------------------------------------

constexpr size_t kDingTalkBytes = 20000;
// Limits named in bytes go to truncateBytes and those named in runes to truncateRunes; each
// applies to the full text, title included.
constexpr size_t kFeishuBytes = 20000;
constexpr size_t kWeComBytes = 2048;
constexpr size_t kTelegramRunes = 4096;
constexpr size_t kServerChanTitleRunes = 32;
constexpr size_t kServerChanDespBytes = 30000;
constexpr size_t kWxPusherContentRunes = 40000;
constexpr size_t kWxPusherSummaryRunes = 20;

std::string_view Lang(const Config& cfg) { return configValue(cfg, "lang"); }

// Title, a line feed and the chat text.
std::string TitledText(const Config& cfg, const Payload& p) {
  return RenderTitle(Lang(cfg), p) + "\n" + pushText(Lang(cfg), p);
}

// Whitespace-only text counts as blank.
bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

bool HasSpace(std::string_view s) {
  // Decoding rune by rune lets Unicode spaces count, not just ASCII ones.
  for (size_t i = 0; i < s.size();) {
    base::text::Rune r = base::text::DecodeRune(s, i);
    if (base::text::IsSpace(r.cp)) return true;
    i += static_cast<size_t>(r.size);
  }
  return false;
}

// A case-sensitive prefix check only; the rest of the URL is not checked.
bool HttpScheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

template <class Body>
Result<ProviderRequest> Request(std::string url, const Body& body) {
  Result<std::string> json = base::json::Marshal(body);
  if (!json) return json.error();
  return ProviderRequest{std::move(url), std::move(*json)};
}

// Decodes an answer; false when it does not decode, which every service treats as accepted.
template <class Reply>
bool Decode(std::string_view body, Reply& out) {
  // Unmarshal returns a non-empty Error on failure, so the negation gives true on success.
  return !base::json::Unmarshal(body, out);
}

Error HttpStatusError(int status) { return errors::New(fmt::format("http {}", status)); }

// "<prefix> <code>: <msg>", or without ": <msg>" when msg is empty and the service says so.
Error CodeError(std::string_view prefix, int64_t code, std::string_view msg, bool dropEmptyMsg) {
  // For example, CodeError("feishu code", 9, "", true) gives "feishu code 9", while the same call
  // with false gives "feishu code 9: ".
  if (msg.empty() && dropEmptyMsg) return errors::New(fmt::format("{} {}", prefix, code));
  return errors::New(fmt::format("{} {}: {}", prefix, code, msg));
}

}  // namespace

// DingTalk ------------------------------------------------------------------------------------------

std::string dingTalkProvider::ValidateConfig(const Config& cfg) const {
  std::string_view token = configValue(cfg, "access_token");
  if (Blank(token)) return "dingtalk access_token is required";
  // Blank is checked first, so a whitespace-only token gets the "required" message.
  if (HasSpace(token)) return "dingtalk access_token must not contain whitespace";
  return "";
}

Result<ProviderRequest> dingTalkProvider::Build(const Config& cfg, const Payload& p, base::time::Time now) const {
  std::string query = "access_token=" + queryEscape(configValue(cfg, "access_token"));
  // Signing happens only when a secret is set; the same millisecond timestamp string is both
  // signed and sent, and the signature is escaped for the query.
  if (std::string_view secret = configValue(cfg, "secret"); !secret.empty()) {
    std::string ts = std::to_string(now.UnixMilli());
    query += "&sign=" + queryEscape(dingTalkSign(ts, secret)) + "&timestamp=" + ts;
  }
  RobotTextBody body;
  // The prefix counts toward the byte limit.
  body.text.content = truncateBytes("[Quorvin] " + TitledText(cfg, p), kDingTalkBytes);
  return Request(host_ + "/robot/send?" + query, body);
}

Error dingTalkProvider::CheckResponse(int status, std::string_view body) const {
  if (status >= 300) return HttpStatusError(status);
  ErrcodeReply r;
  // Success is an errcode of 0 or a reply that does not decode.
  if (!Decode(body, r) || r.errcode == 0) return Error();
  return CodeError("dingtalk errcode", r.errcode, r.errmsg, false);
}

// Feishu ----------------------------------------------------------------------------------------

std::string feishuProvider::ValidateConfig(const Config& cfg) const {
  // The URL is trimmed here and in Build, so surrounding spaces are accepted.
  std::string_view url = base::text::TrimSpace(configValue(cfg, "webhook_url"));
  if (url.empty()) return "feishu webhook url is required";
  if (!HttpScheme(url)) return "feishu webhook url must start with http:// or https://";
  return "";
}

Result<ProviderRequest> feishuProvider::Build(const Config& cfg, const Payload& p, base::time::Time now) const {
  std::string_view url = base::text::TrimSpace(configValue(cfg, "webhook_url"));
  // An empty URL gives an error instead of a request.
  if (url.empty()) return errors::New("feishu webhook url is empty");
  FeishuBody body;
  if (std::string_view secret = base::text::TrimSpace(configValue(cfg, "secret")); !secret.empty()) {
    // Feishu takes the timestamp in seconds and puts it and the signature in the body, not in the
    // URL.
    body.timestamp = std::to_string(now.UnixSec());
    body.sign = feishuSign(body.timestamp, secret);
  }
  body.content.text = truncateBytes(TitledText(cfg, p), kFeishuBytes);
  return Request(std::string(url), body);
}

Error feishuProvider::CheckResponse(int status, std::string_view body) const {
  if (status >= 300) return HttpStatusError(status);
  FeishuReply r;
  if (!Decode(body, r)) return Error();
  // For example, {"StatusCode":5,"msg":"x"} with no code gives "feishu code 5: x".
  int64_t code = r.code != 0 ? r.code : r.StatusCode;
  if (code == 0) return Error();
  return CodeError("feishu code", code, r.msg, true);
}

// ServerChan ----------------------------------------------------------------------------------------

std::string serverChanProvider::ValidateConfig(const Config& cfg) const {
  std::string_view key = configValue(cfg, "sendkey");
  if (Blank(key)) return "serverchan sendkey is required";
  if (HasSpace(key)) return "serverchan sendkey must not contain whitespace";
  return "";
}

Result<ProviderRequest> serverChanProvider::Build(const Config& cfg, const Payload& p, base::time::Time) const {
  std::string_view key = configValue(cfg, "sendkey");
  if (key.empty()) return errors::New("serverchan: sendkey is empty");
  std::string_view lang = Lang(cfg);
  std::string desp;
  // Every line feed is doubled before truncation, so "a\nb" becomes "a\n\nb" and the byte limit
  // counts the added feeds.
  for (char c : pushText(lang, p)) {
    desp += c;
    if (c == '\n') desp += '\n';
  }
  // The title is cut to 32 runes; the doubled text is cut by bytes.
  ServerChanBody body{truncateRunes(RenderTitle(lang, p), kServerChanTitleRunes),
                      truncateBytes(desp, kServerChanDespBytes)};
  return Request(serverChanURL(hosts_, key), body);
}

Error serverChanProvider::CheckResponse(int status, std::string_view body) const {
  if (status >= 300) return HttpStatusError(status);
  ServerChanReply r;
  if (!Decode(body, r) || r.code == 0) return Error();
  return CodeError("serverchan code", r.code, r.message, true);
}

// Telegram ----------------------------------------------------------------------------------------

std::string telegramProvider::ValidateConfig(const Config& cfg) const {
  std::string_view token = configValue(cfg, "bot_token");
  std::string_view chat = configValue(cfg, "chat_id");
  std::string_view base = configValue(cfg, "api_base");
  if (Blank(token)) return "telegram bot token is required";
  if (HasSpace(token)) return "telegram bot token must not contain whitespace";
  if (Blank(chat)) return "telegram chat id is required";
  if (HasSpace(chat)) return "telegram chat id must not contain whitespace";
  if (!Blank(base) && !HttpScheme(base)) return "telegram api base must start with http:// or https://";
  return "";
}

Result<ProviderRequest> telegramProvider::Build(const Config& cfg, const Payload& p, base::time::Time) const {
  // A blank base means the public one, as validation treats it.
  std::string_view base = base::text::TrimSpace(configValue(cfg, "api_base"));
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url = base.empty() ? base_ : std::string(base);
  // The token is escaped for use in the URL path.
  url += "/bot" + pathEscape(configValue(cfg, "bot_token")) + "/sendMessage";
  TelegramBody body{std::string(configValue(cfg, "chat_id")), truncateRunes(TitledText(cfg, p), kTelegramRunes)};
  return Request(std::move(url), body);
}

Error telegramProvider::CheckResponse(int status, std::string_view body) const {
  TelegramReply r;
  // The body is read before the status, so an error reply that decodes reports its description;
  // only an undecodable body falls back to the status.
  if (!Decode(body, r)) return status >= 300 ? HttpStatusError(status) : Error();
  if (r.ok) return Error();
  // An ok of false is an error even with a status below 300.
  return CodeError("telegram error_code", r.error_code, r.description, false);
}

// WeCom ----------------------------------------------------------------------------------------------

std::string weComProvider::ValidateConfig(const Config& cfg) const {
  std::string_view key = configValue(cfg, "key");
  if (Blank(key)) return "wecom key is required";
  // Only ASCII space, tab, CR and LF are rejected here, unlike the Unicode check HasSpace makes
  // for the other kinds.
  if (key.find_first_of(" \t\r\n") != std::string_view::npos) return "wecom key must not contain whitespace";
  return "";
}

Result<ProviderRequest> weComProvider::Build(const Config& cfg, const Payload& p, base::time::Time) const {
  RobotTextBody body;
  body.text.content = truncateBytes(TitledText(cfg, p), kWeComBytes);
  return Request(host_ + "/cgi-bin/webhook/send?key=" + queryEscape(configValue(cfg, "key")), body);
}

Error weComProvider::CheckResponse(int status, std::string_view body) const {
  if (status >= 300) return HttpStatusError(status);
  ErrcodeReply r;
  if (!Decode(body, r) || r.errcode == 0) return Error();
  return CodeError("wecom errcode", r.errcode, r.errmsg, false);
}

// WxPusher --------------------------------------------------------------------------------------------

std::string wxPusherProvider::ValidateConfig(const Config& cfg) const {
  if (Blank(configValue(cfg, "app_token"))) return "wxpusher app token is required";
  std::vector<std::string> uids = wxPusherSplitList(configValue(cfg, "uids"));
  std::vector<std::string> topics = wxPusherSplitList(configValue(cfg, "topic_ids"));
  // At least one list must be non-empty, and every topic id must parse as an integer.
  if (uids.empty() && topics.empty()) return "wxpusher needs at least one uid or topic id";
  for (const std::string& t : topics)
    if (!base::text::ParseInt(t)) return "wxpusher topic id must be a number: " + t;
  return "";
}

Result<ProviderRequest> wxPusherProvider::Build(const Config& cfg, const Payload& p, base::time::Time) const {
  WxPusherBody body;
  for (const std::string& t : wxPusherSplitList(configValue(cfg, "topic_ids"))) {
    Result<int64_t> id = base::text::ParseInt(t);
    // The topics are parsed again, so a bad id stops the build with the id quoted.
    if (!id) return errors::New(fmt::format("wxpusher: invalid topic id {}", base::text::Quote(t)));
    body.topicIds.push_back(*id);
  }
  body.appToken = std::string(configValue(cfg, "app_token"));
  body.content = truncateRunes(TitledText(cfg, p), kWxPusherContentRunes);
  // The summary is the title alone, cut to 20 runes.
  body.summary = truncateRunes(RenderTitle(Lang(cfg), p), kWxPusherSummaryRunes);
  body.uids = wxPusherSplitList(configValue(cfg, "uids"));
  // Left out of the body when the payload has no URL.
  body.url = p.URL;
  return Request(host_ + "/api/send/message", body);
}

Error wxPusherProvider::CheckResponse(int status, std::string_view body) const {
  if (status >= 300) return HttpStatusError(status);
  WxPusherReply r;
  // Here 1000 means success; any other decoded code, including the default 0 when "code" is
  // missing, becomes an error.
  if (!Decode(body, r) || r.code == 1000) return Error();
  return errors::New(fmt::format("wxpusher code {}: {}", r.code, r.msg));
}

}  // namespace quorvin::servercore::notification
