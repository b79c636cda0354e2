// Sealed secrets at rest. A SecretBox seals a secret value (a proxy password, a chat-service token)
// into text for a database column and opens it again, with AES-256-GCM under a per-installation
// 32-byte key kept in an owner-only file beside the database. Sealed text starts with kPrefix;
// text without it is a plain value stored before sealing existed and opens unchanged.
// Immutable after loading, so safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::servercore::store {

using base::Error;
using base::Result;

// Sealed text that does not open under this key: another installation's key, or damaged text.
const Error& ErrSecretUnreadable();

class SecretBox {
 public:
  static constexpr std::string_view kPrefix = "sealed:v1:";
  static constexpr size_t kKeySize = 32;
  static constexpr std::string_view kKeyFileName = "secret.key";

  // The key file's path for the database at db_path: kKeyFileName in the same directory.
  static std::string KeyPathBeside(const std::string& db_path);

  // Reads the key file, or creates it (0600, missing directories 0700) with fresh random bytes,
  // written aside, synced and renamed into place. An empty key file (left by a crash before its
  // bytes were written; nothing can be sealed under it) is replaced the same way. A key file of
  // any other wrong size is an error, never silently replaced: that would orphan every sealed
  // value.
  static Result<SecretBox> LoadOrCreate(const std::string& key_path);
  // A box over the given 32 raw key bytes.
  static Result<SecretBox> FromKey(std::string_view key);

  // kPrefix + base64(nonce | ciphertext | tag). The empty value stays empty, so "not set" keeps
  // its meaning in the column.
  Result<std::string> Seal(std::string_view plain) const;
  // The plain value of sealed text; any other text is returned as it is.
  Result<std::string> Open(std::string_view stored) const;

  static bool IsSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

 private:
  explicit SecretBox(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace quorvin::servercore::store
