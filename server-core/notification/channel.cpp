/*
 * Decides which configuration keys of a channel kind hold secrets and rewrites those values in a
 * Config map. redact masks them for listings, MergeMaskedSecrets puts stored values back where a
 * client returned the mask, dropMasks blanks masks with nothing behind them, and sealSecrets and
 * openSecrets pass them through a SecretBox. A webhook's "headers" value is JSON object text, so
 * masking and merging work on each header value, while sealing treats the whole headers text as
 * one secret. SecretKeys drives masking and merging; SealedKeys drives sealing. No function keeps
 * state between calls.
 */
#include "server-core/notification/channel.h"

#include <algorithm>

namespace quorvin::servercore::notification {

namespace {

namespace json = base::json;

// A webhook's header values carry tokens as often as chat settings do.
constexpr std::string_view kWebhookHeaders = "headers";

bool HasHeaderSecrets(std::string_view kind) { return kind == "webhook"; }

// Every key whose value is sealed at rest.
std::vector<std::string> SealedKeys(std::string_view kind) {
  std::vector<std::string> keys = SecretKeys(kind);
  // Sealing covers the whole headers text as one value, unlike masking, which edits each header
  // value separately.
  if (HasHeaderSecrets(kind)) keys.emplace_back(kWebhookHeaders);
  return keys;
}

// Parses a headers text as a JSON object; nullopt when it is none.
std::optional<json::Value> HeaderObject(std::string_view text) {
  json::Value v;
  // Unmarshal's Error is truthy on failure; valid JSON that is an array, string or number also
  // gives nullopt.
  if (json::Unmarshal(text, v) || !v.is_object()) return std::nullopt;
  return v;
}

// Applies f to every header value of the webhook headers text in place; f returns true when it
// changed the value. The text is re-encoded only when something changed.
template <class F>
bool EditHeaderValues(std::string& text, F f) {
  std::optional<json::Value> obj = HeaderObject(text);
  if (!obj) return false;
  bool changed = false;
  // The |= form calls f on every value even after one has changed, where || would stop early.
  for (auto& [name, value] : obj->object()) changed |= f(name, value);
  // With no change the original text is kept byte for byte, so its key order and spacing survive.
  if (!changed) return true;
  if (Result<std::string> out = json::Marshal(*obj)) text = std::move(*out);
  return true;
}

}  // namespace

// A registered provider's list comes first; otherwise only "email" has a secret key, and any other
// kind, unknown ones included, has none.
std::vector<std::string> SecretKeys(std::string_view kind) {
  if (const Provider* p = ProviderFor(kind)) return p->SecretKeys();
  if (kind == "email") return {"password"};
  return {};
}

Channel redact(const Channel& ch) {
  // A channel whose stored config did not parse has nothing to mask.
  if (!ch.Config) return ch;
  Channel out = ch;
  Config& cfg = *out.Config;
  for (const std::string& key : SecretKeys(ch.Type)) {
    auto it = cfg.find(key);
    // Empty values stay empty, so a listing still shows which secrets are unset.
    if (it != cfg.end() && !it->second.empty()) it->second = std::string(kSecretMask);
  }
  if (HasHeaderSecrets(ch.Type)) {
    auto it = cfg.find(kWebhookHeaders);
    if (it != cfg.end() && !it->second.empty()) {
      // Null and empty-string values are left alone; every other value, numbers included, becomes
      // the mask string, so {"X-Num":1} turns into "X-Num" holding the mask.
      bool isObject = EditHeaderValues(it->second, [](const std::string&, json::Value& v) {
        if (v.is_null() || (v.is_string() && v.str().empty())) return false;
        v = json::Value::String(std::string(kSecretMask));
        return true;
      });
      // Text that is not a JSON object cannot be masked per value, so it is masked whole.
      if (!isObject) it->second = std::string(kSecretMask);
    }
  }
  return out;
}

void MergeMaskedSecrets(std::string_view kind, std::optional<Config>& sent, const std::optional<Config>& stored) {
  if (!sent) return;
  auto storedValue = [&](std::string_view key) -> std::optional<std::string> {
    if (!stored) return std::nullopt;
    auto it = stored->find(key);
    if (it == stored->end()) return std::nullopt;
    return it->second;
  };
  for (const std::string& key : SecretKeys(kind)) {
    auto it = sent->find(key);
    // Only an exact match is replaced; the mask followed by a space is kept as a new value.
    if (it == sent->end() || it->second != kSecretMask) continue;
    it->second = storedValue(key).value_or("");
  }
  if (!HasHeaderSecrets(kind)) return;
  auto it = sent->find(kWebhookHeaders);
  if (it == sent->end()) return;
  std::optional<std::string> storedText = storedValue(kWebhookHeaders);
  // A whole-masked headers text, as redact produces for non-object text, gets the entire stored
  // text back.
  if (it->second == kSecretMask) {
    it->second = storedText.value_or("");
    return;
  }
  // If the stored headers do not parse, every masked header value ends up empty.
  std::optional<json::Value> storedObj = storedText ? HeaderObject(*storedText) : std::nullopt;
  EditHeaderValues(it->second, [&](const std::string& name, json::Value& v) {
    if (!v.is_string() || v.str() != kSecretMask) return false;
    const json::Value* old = storedObj ? storedObj->Find(name) : nullptr;
    v = json::Value::String(old && old->is_string() ? old->str() : "");
    return true;
  });
}

// The merge runs with nothing stored, so every exact mask under a secret key becomes empty; cfg is
// moved out and back so it ends up holding the result.
void dropMasks(std::string_view kind, Config& cfg) {
  std::optional<Config> none;
  std::optional<Config> sent(std::move(cfg));
  MergeMaskedSecrets(kind, sent, none);
  cfg = std::move(*sent);
}

Error sealSecrets(std::string_view kind, Config& cfg, const store::SecretBox* box) {
  if (!box) return Error();
  for (const std::string& key : SealedKeys(kind)) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->second.empty()) continue;
    Result<std::string> sealed = box->Seal(it->second);
    // The first failure returns at once, leaving earlier keys already sealed in cfg.
    if (!sealed) return base::errors::Wrap(sealed.error(), "seal " + key);
    it->second = std::move(*sealed);
  }
  return Error();
}

std::vector<std::string> openSecrets(std::string_view kind, Config& cfg, const store::SecretBox* box) {
  std::vector<std::string> unreadable;
  if (!box) return unreadable;
  for (const std::string& key : SealedKeys(kind)) {
    auto it = cfg.find(key);
    // Every present key is opened, empty ones included; a failure clears the value and records the
    // key.
    if (it == cfg.end()) continue;
    Result<std::string> plain = box->Open(it->second);
    if (plain) {
      it->second = std::move(*plain);
    } else {
      it->second.clear();
      unreadable.push_back(key);
    }
  }
  return unreadable;
}

}  // namespace quorvin::servercore::notification
