// The notification service: the channel store over the server database (secrets sealed at rest
// and masked in listings), the HTTP client shared by every webhook and chat-service request, and
// the sending of one chat-service message. One per server; its operations are safe to call from
// many threads at once (the store serialises writes, the client is shared).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/notification/channel.h"
#include "server-core/notification/http_client.h"
#include "server-core/notification/provider.h"
#include "server-core/store/db.h"
#include "server-core/store/secret.h"

namespace quorvin::servercore::notification {

// What one chat-service send came to: the answer's status (0 when none), its first bytes, and
// the failure if any.
struct Delivery {
  int status = 0;
  std::string body;
  Error err;
};

// Chat answers are read to this many bytes, whatever the service sends.
constexpr size_t kMaxReplyBytes = 512;

struct Service {
  store::DB* db = nullptr;
  // Seals secret settings at rest; without one they are stored as typed.
  const store::SecretBox* secrets = nullptr;
  HttpClient client;  // 10-second overall time-out
  bool nativeDeepLinks = false;
  // The chat services' addresses; tests aim them at a local listener.
  ProviderRegistry providers;
  base::time::Clock clock;

  // Store --------------------------------------------------------------------------------------
  // Every channel ordered by type, then name, secrets masked.
  Result<std::vector<Channel>> List(const Context& ctx) const;
  // One channel as stored, nothing masked; store::ErrNoRows() when id names none.
  Result<Channel> Get(const Context& ctx, std::string_view id) const;
  // Inserts an enabled channel. The new id is returned even when the insert fails.
  std::pair<std::string, Error> Create(const Context& ctx, std::string_view name, std::string_view kind,
                                       const Config& cfg, bool stormMerge) const;
  // Overwrites name and flags, and the configuration when cfg is given. An id that names no
  // channel changes nothing and is no error.
  Error Update(const Context& ctx, std::string_view id, std::string_view name, bool enabled, bool stormMerge,
               const std::optional<Config>& cfg) const;
  // Removes the channel; an id that names none is no error.
  Error Delete(const Context& ctx, std::string_view id) const;

  // Sending ------------------------------------------------------------------------------------
  // The provider of a chat kind, aimed at this service's hosts; nullptr when the kind has none.
  const Provider* ProviderFor(std::string_view kind) const { return providers.For(kind); }
  // Builds, posts and judges one message. Errors never carry the request's address, which may
  // hold the channel's token.
  Delivery deliverProvider(const Context& ctx, const Provider& p, const Config& cfg, const notifytext::Payload& payload) const;
  // The console's test send of a chat channel.
  Delivery TestProvider(const Context& ctx, const Provider& p, const Config& cfg, const notifytext::Payload& payload) const {
    return deliverProvider(ctx, p, cfg, payload);
  }
  // deliverProvider, logging a failure or a refused status under "notify <kind>".
  void sendProvider(const Context& ctx, std::string_view kind, const Provider& p, const Config& cfg,
                    const notifytext::Payload& payload) const;

 private:
  Result<std::string> encodeConfig(std::string_view kind, Config cfg) const;
  std::optional<Config> decodeConfig(std::string_view id, std::string_view kind, std::string_view text) const;
};

// A service over db; secrets may be null (settings then stored as typed).
std::unique_ptr<Service> New(store::DB* db, bool nativeDeepLinks, const store::SecretBox* secrets);

}  // namespace quorvin::servercore::notification
