// The settings service over table app_settings: text values by key, the bounded integer settings
// read with their defaults as fallback, and the diagnostics-change hook. Holds no lock of its own
// beyond the hook's: reads go through the store's reader pool, writes through its writer, so the
// service is safe to share between threads. A Service built without a store stands for an absent
// one: integer settings read as their defaults, the serial as 0 and the base URL as empty text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "server-core/settings/keys.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::settings {

using base::Context;
using base::Error;
using base::Result;

// Returned by the operations that need the store when the service has none.
const Error& ErrNoStore();

class Service {
 public:
  explicit Service(store::DB* db) : db_(db) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Installs the hook called after every committed change of a diagnostics key, replacing any
  // earlier one; an empty function removes it.
  void OnDiagPolicyChange(std::function<void()> hook);

  // The stored text; empty text and no error when the key is missing.
  Result<std::string> Get(const Context& ctx, std::string_view key) const;

  // Every stored key with its value.
  Result<std::map<std::string, std::string>> All(const Context& ctx) const;

  // The value of an integer setting and true, the key's default standing in for a value that is
  // missing, unreadable, not a decimal integer or out of bounds (never clamped). A key outside
  // the integer table gives 0 and false.
  std::pair<int64_t, bool> Int(const Context& ctx, std::string_view key) const;

  // True when Int of the key is not 0.
  bool Bool(const Context& ctx, std::string_view key) const;

  // Stores value under key, or deletes the key when value is empty. A change of a diagnostics
  // key (deletion included) also raises diag_policy_serial in the same transaction and calls the
  // hook once that has committed. Neither key nor value is validated here.
  Error Set(const Context& ctx, std::string_view key, std::string_view value);

  // diag_policy_serial; 0 when absent, unreadable or not an unsigned decimal number.
  uint64_t DiagPolicySerial(const Context& ctx) const;

  // console_base_url trimmed of white space and then of every trailing "/"; empty on failure.
  std::string ConsoleBaseURL(const Context& ctx) const;

 private:
  store::DB* db_;
  mutable std::mutex hook_mu_;
  std::function<void()> hook_;
};

}  // namespace quorvin::servercore::settings
