/*
 * Holds the helpers the chat providers share and the registry that holds them. The helpers are
 * config lookup, byte and code-point truncation ending in an ellipsis, WxPusher id splitting,
 * ServerChan address choice, two HMAC signatures and two URL escapers. A ProviderRegistry builds
 * one provider per kind from a ProviderHosts. ProviderFor keeps a single registry on the default
 * hosts, made on first call, so tests that need other hosts build their own registry.
 */
#include "server-core/notification/provider.h"

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "server-core/notification/chat_providers_internal.h"

namespace quorvin::servercore::notification {

namespace {

// The URL unreserved set: letters, digits and "-_.~". Both escapers copy these bytes unchanged.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes the byte as "%" and two upper-case hex digits, high nibble first. For example, "/" (0x2F)
// becomes "%2F".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// The view points into cfg's own string, so it is valid only while cfg keeps that entry. A missing
// key and an empty value give the same result.
std::string_view configValue(const Config& cfg, std::string_view key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? std::string_view() : std::string_view(it->second);
}

// The ellipsis is three UTF-8 bytes and counts toward limit. For "abcdef" at 5, cut is 2, giving
// "ab…". Below three bytes no ellipsis fits, so the text is cut plainly.
std::string truncateBytes(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  static constexpr std::string_view kEllipsis = "…";
  if (limit < kEllipsis.size()) return std::string(base::text::TruncateBytes(s, limit));
  size_t cut = limit - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  std::string out(s.substr(0, cut));
  out += kEllipsis;
  return out;
}

// The ellipsis takes one of the limit code points, so limit-1 are kept before it: "abcd" at 3
// gives "ab…". Limit 0 yields an empty string, not an ellipsis.
std::string truncateRunes(std::string_view s, size_t limit) {
  if (base::text::RuneCount(s) <= limit) return std::string(s);
  if (limit == 0) return "";
  return base::text::TruncateRunes(s, limit - 1) + "…";
}

// Each separator flushes the current piece only if it is non-empty. So "UID_a, UID_b,,UID_c" gives
// three ids, and " ,, " gives none.
std::vector<std::string> wxPusherSplitList(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string serverChanURL(const ProviderHosts& hosts, std::string_view sendkey) {
  // "^sctp(\d+)t": the key names its numbered push host.
  if (sendkey.starts_with("sctp")) {
    // i scans the digits after "sctp". The push host is chosen only when there is at least one
    // digit and a 't' follows. So "sctp12tAbc" yields "12", while "sctp12" and "sctptA" fall back.
    size_t i = 4;
    while (i < sendkey.size() && sendkey[i] >= '0' && sendkey[i] <= '9') i++;
    if (i > 4 && i < sendkey.size() && sendkey[i] == 't') {
      std::string host = hosts.serverchan_push;
      // Only the first "{}" is replaced. A template without one is used as it is.
      if (size_t at = host.find("{}"); at != std::string::npos) host.replace(at, 2, sendkey.substr(4, i - 4));
      return host + "/send/" + pathEscape(sendkey) + ".send";
    }
  }
  return hosts.serverchan + "/" + pathEscape(sendkey) + ".send";
}

// Key is the secret and the message is "timestamp-in-ms\nsecret"; the base64 result still needs
// query escaping.
std::string dingTalkSign(std::string_view timestampMs, std::string_view secret) {
  std::string msg(timestampMs);
  msg += '\n';
  msg += secret;
  return base::crypto::Base64Std(base::crypto::HMACSHA256(secret, msg));
}

// Key is "timestamp-in-seconds\nsecret" and the message is empty, the reverse of dingTalkSign's
// layout.
std::string feishuSign(std::string_view timestampSec, std::string_view secret) {
  std::string key(timestampSec);
  key += '\n';
  key += secret;
  return base::crypto::Base64Std(base::crypto::HMACSHA256(key, ""));
}

// Form-style escaping: "k/1 2" becomes "k%2F1+2".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// "/", "?" and "#" are escaped, so a value cannot leave its segment: "../x?y#z" becomes
// "..%2Fx%3Fy%23z".
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// feishu gets no host; its address comes from the channel's webhook_url. serverchan takes the
// whole struct for its two hosts.
ProviderRegistry::ProviderRegistry(const ProviderHosts& hosts) {
  byKind_.emplace("dingtalk", std::make_shared<dingTalkProvider>(hosts.dingtalk));
  byKind_.emplace("wecom", std::make_shared<weComProvider>(hosts.wecom));
  byKind_.emplace("feishu", std::make_shared<feishuProvider>());
  byKind_.emplace("telegram", std::make_shared<telegramProvider>(hosts.telegram));
  byKind_.emplace("serverchan", std::make_shared<serverChanProvider>(hosts));
  byKind_.emplace("wxpusher", std::make_shared<wxPusherProvider>(hosts.wxpusher));
}

// Exact, case-sensitive match, so "DingTalk" gives nullptr. The pointer lives as long as the
// registry.
const Provider* ProviderRegistry::For(std::string_view kind) const {
  auto it = byKind_.find(kind);
  return it == byKind_.end() ? nullptr : it->second.get();
}

// A function-local static, built once on first call and aimed at the default public hosts.
const Provider* ProviderFor(std::string_view kind) {
  static const ProviderRegistry registry;
  return registry.For(kind);
}

}  // namespace quorvin::servercore::notification
