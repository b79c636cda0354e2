/*
 * Stores chat channels in the notification_channels table. On write, encodeConfig runs dropMasks
 * and sealSecrets on a copy of the configuration, then JSON-encodes it. On read, decodeConfig runs
 * openSecrets and logs each key it cannot open. New wires a Service to its database, deep-link
 * flag and optional secret box. List passes every channel through redact; Get returns it
 * unredacted.
 */
#include "server-core/notification/service.h"

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::notification {

namespace {

// COALESCE turns a NULL name into an empty string so the scan into std::string succeeds. Callers
// append ORDER BY or WHERE.
constexpr std::string_view kSelectChannel =
    "SELECT id, COALESCE(name,''), type, config, enabled, storm_merge FROM notification_channels";

}  // namespace

std::unique_ptr<Service> New(store::DB* db, bool nativeDeepLinks, const store::SecretBox* secrets) {
  auto s = std::make_unique<Service>();
  s->db = db;
  s->nativeDeepLinks = nativeDeepLinks;
  s->secrets = secrets;
  return s;
}

// cfg is taken by value, so dropping and sealing never touch the caller's map. A sealing error
// stops before marshalling.
Result<std::string> Service::encodeConfig(std::string_view kind, Config cfg) const {
  dropMasks(kind, cfg);
  if (Error e = sealSecrets(kind, cfg, secrets)) return e;
  return base::json::Marshal(cfg);
}

// Decoding errors are ignored, and nullopt means nothing decoded. Unopenable keys are logged by
// name only, never by value.
std::optional<Config> Service::decodeConfig(std::string_view id, std::string_view kind, std::string_view text) const {
  // Whatever decodes is kept: a damaged configuration is served as far as it can be read.
  std::optional<Config> cfg;
  (void)base::json::Unmarshal(text, cfg);
  if (!cfg) return cfg;
  for (const std::string& key : openSecrets(kind, *cfg, secrets))
    base::log::Printf("notify: channel {}: the stored {} cannot be opened with this installation's key", id, key);
  return cfg;
}

// Reads through db->Read(). Only a stored 1 counts as enabled or merged, and every row is redacted
// before it is returned.
Result<std::vector<Channel>> Service::List(const Context& ctx) const {
  return store::CollectRows<Channel>(
      db->Read().Query(ctx, std::string(kSelectChannel) + " ORDER BY type, name"),
      [this](store::Rows& rows, Channel& ch) {
        std::string cfg;
        int64_t enabled = 0, stormMerge = 0;
        if (Error e = rows.Scan(ch.ID, ch.Name, ch.Type, cfg, enabled, stormMerge)) return e;
        ch.Config = decodeConfig(ch.ID, ch.Type, cfg);
        ch.Enabled = enabled == 1;
        ch.StormMerge = stormMerge == 1;
        ch = redact(ch);
        return Error();
      });
}

Result<Channel> Service::Get(const Context& ctx, std::string_view id) const {
  Channel ch;
  std::string cfg;
  int64_t enabled = 0, stormMerge = 0;
  store::Row row = db->Read().QueryRow(ctx, std::string(kSelectChannel) + " WHERE id=?", {id});
  // A missing id surfaces here as the scan's error.
  if (Error e = row.Scan(ch.ID, ch.Name, ch.Type, cfg, enabled, stormMerge)) return e;
  ch.Config = decodeConfig(ch.ID, ch.Type, cfg);
  ch.Enabled = enabled == 1;
  ch.StormMerge = stormMerge == 1;
  return ch;
}

std::pair<std::string, Error> Service::Create(const Context& ctx, std::string_view name, std::string_view kind,
                                              const Config& cfg, bool stormMerge) const {
  // The id comes first, so every later failure can still return it.
  Result<std::string> id = base::crypto::NewID("chan_");
  if (!id) return {"", id.error()};
  Result<std::string> text = encodeConfig(kind, cfg);
  // An encoding failure returns the id with the error; no row is inserted.
  if (!text) return {*id, text.error()};
  Result<store::ExecResult> r = db->Exec(
      ctx, "INSERT INTO notification_channels(id, name, type, config, enabled, storm_merge) VALUES(?,?,?,?,1,?)",
      {*id, name, kind, *text, stormMerge});
  return {*id, r.error()};
}

Error Service::Update(const Context& ctx, std::string_view id, std::string_view name, bool enabled, bool stormMerge,
                      const std::optional<Config>& cfg) const {
  // Without cfg the config column is left alone, so no kind lookup is needed.
  if (!cfg) {
    return db->Exec(ctx, "UPDATE notification_channels SET name=?, enabled=?, storm_merge=? WHERE id=?",
                    {name, enabled, stormMerge, id})
        .error();
  }
  // The kind decides which keys are secrets; it never changes after creation.
  std::string kind;
  // The kind is read first because it decides which keys sealSecrets treats as secret.
  store::Row row = db->QueryRow(ctx, "SELECT type FROM notification_channels WHERE id=?", {id});
  // An unknown id returns no error and writes nothing, matching the update-without-config path,
  // which touches no rows.
  if (Error e = row.Scan(kind)) return base::errors::Is(e, store::ErrNoRows()) ? Error() : e;
  Result<std::string> text = encodeConfig(kind, *cfg);
  if (!text) return text.error();
  return db->Exec(ctx, "UPDATE notification_channels SET name=?, enabled=?, storm_merge=?, config=? WHERE id=?",
                  {name, enabled, stormMerge, *text, id})
      .error();
}

Error Service::Delete(const Context& ctx, std::string_view id) const {
  // The affected-row count is not checked, so an unknown id is no error.
  return db->Exec(ctx, "DELETE FROM notification_channels WHERE id=?", {id}).error();
}

}  // namespace quorvin::servercore::notification
