// Chat-service providers: each of the six chat kinds (dingtalk, feishu, serverchan, telegram, wecom,
// wxpusher) is a stateless Provider that validates a channel configuration, builds the URL and
// JSON body of one POST from a notice, and judges the service's answer. A ProviderRegistry maps
// kinds to providers aimed at a set of service hosts. Providers and registries are immutable and
// safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notification {

using base::Error;
using base::Result;

// A channel's settings: key to text.
using Config = std::map<std::string, std::string, std::less<>>;

// The value of key in cfg, or empty when it is not there.
std::string_view configValue(const Config& cfg, std::string_view key);

struct ProviderRequest {
  std::string url;
  std::string body;  // JSON
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The request to POST at time now; an error means nothing is sent.
  virtual Result<ProviderRequest> Build(const Config& cfg, const notifytext::Payload& p, base::time::Time now) const = 0;
  // Empty when the service accepted the message; body is at most the first 512 bytes read.
  virtual Error CheckResponse(int status, std::string_view body) const = 0;
  // The configuration keys whose values are credentials.
  virtual std::vector<std::string> SecretKeys() const = 0;
  // The first problem of cfg as a message for the console, or empty when it is usable.
  virtual std::string ValidateConfig(const Config& cfg) const = 0;
};

// The public API addresses of the services. Each is a scheme and host without a trailing slash;
// serverchan_push holds "{}" where the numbered push host puts the key's digits.
struct ProviderHosts {
  std::string dingtalk = "https://oapi.dingtalk.com";
  std::string wecom = "https://qyapi.weixin.qq.com";
  std::string serverchan = "https://sctapi.ftqq.com";
  std::string serverchan_push = "https://{}.push.ft07.com";
  std::string telegram = "https://api.telegram.org";
  std::string wxpusher = "https://wxpusher.zjiecode.com";
};

// The six providers, built for one set of hosts.
class ProviderRegistry {
 public:
  explicit ProviderRegistry(const ProviderHosts& hosts = {});
  // The provider of a chat kind; nullptr for webhook, email, system and unknown kinds.
  const Provider* For(std::string_view kind) const;

 private:
  std::map<std::string, std::shared_ptr<const Provider>, std::less<>> byKind_;
};

// The provider of kind aimed at the services' public hosts; nullptr when kind has none.
const Provider* ProviderFor(std::string_view kind);

// Shortening. truncateBytes keeps at most limit bytes, cutting on a character boundary and
// ending in "…"; truncateRunes keeps at most limit code points, the last being "…".
std::string truncateBytes(std::string_view s, size_t limit);
std::string truncateRunes(std::string_view s, size_t limit);

// WxPusher id lists: split at commas and ASCII white space, empty pieces dropped.
std::vector<std::string> wxPusherSplitList(std::string_view s);

// The send address of a ServerChan key: the numbered push host for keys like "sctp12t...", the
// classic API host for any other. The key is path-escaped so it cannot change the target.
std::string serverChanURL(const ProviderHosts& hosts, std::string_view sendkey);

// Request signatures: standard base64 of HMAC-SHA256.
std::string dingTalkSign(std::string_view timestampMs, std::string_view secret);  // key secret, over "ts\nsecret"
std::string feishuSign(std::string_view timestampSec, std::string_view secret);   // key "ts\nsecret", over ""

// URL escaping: QueryEscape keeps A-Z a-z 0-9 "-_.~", writes a blank as "+" and every other byte
// as %XX; PathEscape escapes a path segment (also "/", "?", ";" and ",").
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

}  // namespace quorvin::servercore::notification
