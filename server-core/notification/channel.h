// A notification channel as the console sees it, and the rules for its secret settings: which
// keys hold credentials, how listings mask them, how a configuration sent back with masks gets
// its stored secrets again, and how secrets are sealed at rest. Pure functions over plain values;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "server-core/notification/provider.h"
#include "server-core/store/secret.h"

namespace quorvin::servercore::notification {

struct Channel {
  std::string ID;
  std::string Name;
  std::string Type;
  std::optional<notification::Config> Config;  // absent when the stored text is not an object
  bool Enabled = false;
  bool StormMerge = false;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Channel::ID), Field("name", &Channel::Name), Field("type", &Channel::Type),
                              Field("config", &Channel::Config), Field("enabled", &Channel::Enabled),
                              Field("storm_merge", &Channel::StormMerge));
  }
};

// What stands in for every non-empty secret that leaves the service: six U+2022 BULLETs.
inline constexpr std::string_view kSecretMask = "••••••";

// The kind's credential keys: the provider's for chat kinds, "password" for email, none else.
std::vector<std::string> SecretKeys(std::string_view kind);

// A copy of ch whose secret values are masked. A webhook's "headers" object keeps its header
// names and masks each value (a text that is no object is masked whole).
Channel redact(const Channel& ch);

// Puts the stored secret back wherever sent holds exactly the mask under a secret key (or, for a
// webhook, under a header). A mask with no stored value to stand for becomes empty, so it is
// never taken for the secret itself. Nothing happens unless sent exists.
void MergeMaskedSecrets(std::string_view kind, std::optional<Config>& sent, const std::optional<Config>& stored);

// Replaces with empty text any secret value that is still exactly the mask.
void dropMasks(std::string_view kind, Config& cfg);

// Seals the secret values of cfg in place for storage; opens them again after reading. A value
// that does not open (another installation's key, damaged text) becomes empty and is named in
// the returned list of keys. A null box leaves values as they are.
Error sealSecrets(std::string_view kind, Config& cfg, const store::SecretBox* box);
std::vector<std::string> openSecrets(std::string_view kind, Config& cfg, const store::SecretBox* box);

}  // namespace quorvin::servercore::notification
