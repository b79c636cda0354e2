// Console users and their login sessions. Users and sessions live in the store, sessions keyed
// by the SHA-256 of their token so that the token itself is never stored. Every API request
// checks its session, so a session row, once read, is kept in memory until it expires, is logged
// out or its user's password changes; those changes go through this service, which drops the
// entries at once. Thread-safe; called concurrently by API handlers. Plain reads (the login's
// user lookup, the session check) use the store's reader pool, all else the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::identity {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// How long a session lasts from its creation; there is no renewal.
constexpr base::time::Duration kSessionLifetime = base::time::Hour * 24 * 7;

// "invalid credentials": every failed login, unknown or expired session, or refused password
// change, whatever the cause, so that callers learn nothing more.
const Error& ErrInvalidCredentials();

struct User {
  std::string id;
  std::string username;

  bool operator==(const User&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &User::id), Field("username", &User::username));
  }
};

struct AdminResult {
  std::string UserID;
  std::string Username;
  std::string GeneratedPassword;  // empty unless one was generated just now
};

struct LoginResult {
  std::string UserID;
  std::string Username;
  std::string Token;
  Time ExpiresAt;
};

struct SessionResult {
  std::string Token;
  Time ExpiresAt;
};

class Service {
 public:
  // New. An empty clock means the system clock.
  explicit Service(store::DB& db, base::time::Clock clock = {}) : db_(&db), clock_(std::move(clock)) {}

  // Makes sure one user exists. On an empty table it creates username (or "admin") with password,
  // or with a generated 16-character one when password is empty; otherwise it returns the
  // earliest user untouched and ignores both arguments.
  Result<AdminResult> EnsureAdmin(const Context& ctx, std::string_view username,
                                  std::string_view password);

  // Checks name and password and opens a 7-day session.
  Result<LoginResult> LoginSession(const Context& ctx, std::string_view username,
                                   std::string_view password);

  // Opens a session for user_id without a password (the desktop's one-time login); an unknown
  // user fails the store's constraint.
  Result<SessionResult> CreateSession(const Context& ctx, std::string_view user_id);

  // The session's user while the session has not expired; the first check after expiry removes it.
  Result<User> ValidateSession(const Context& ctx, std::string_view token) EXCLUDES(mu_);

  // Keeps in memory every session of the store that has not expired, so that sessions made
  // before a restart are known (SessionKnown) before their first request. Called once at start.
  Error LoadSessions(const Context& ctx) EXCLUDES(mu_);

  // Whether token's session is held in memory and has not expired: every session made by this
  // service or loaded by LoadSessions, and any other once ValidateSession has checked it. Never
  // reads the store, so it may run where nothing may wait.
  bool SessionKnown(std::string_view token) EXCLUDES(mu_);

  // Replaces the password when old_password is right and new_password meets the policy, then ends
  // every other session of the user, keeping the one of caller_token.
  Error UpdatePassword(const Context& ctx, std::string_view user_id, std::string_view old_password,
                       std::string_view new_password, std::string_view caller_token) EXCLUDES(mu_);

  // Logs out; a token without a session changes nothing.
  Error DeleteSession(const Context& ctx, std::string_view token) EXCLUDES(mu_);

  // Deletes the sessions that expired strictly before now; returns how many.
  Result<int64_t> PruneSessions(const Context& ctx) EXCLUDES(mu_);

 private:
  Time Now() const { return base::time::NowFrom(clock_).UTC(); }
  Result<SessionResult> InsertSession(const Context& ctx, store::Querier& q, std::string_view user_id);

  // A session as its row said when it was read, or as it was made. Only a checked one answers
  // ValidateSession from memory; the others are known to SessionKnown until their first check.
  struct Cached {
    User user;
    Time expires;
    bool checked = false;
  };
  // Drops the sessions that match; a check whose row was read before this call keeps its
  // answer but does not enter the cache.
  template <class Pred>
  void Forget(Pred drop) EXCLUDES(mu_);
  uint64_t Forgets() EXCLUDES(mu_);
  // Keeps a session just made or checked, unless a Forget came since forgets was read.
  void Remember(const std::string& key, Cached c, uint64_t forgets) EXCLUDES(mu_);

  store::DB* db_;
  base::time::Clock clock_;
  base::Mutex mu_;
  std::unordered_map<std::string, Cached> sessions_ GUARDED_BY(mu_);  // by token digest
  uint64_t forgets_ GUARDED_BY(mu_) = 0;  // counts Forget calls
};

}  // namespace quorvin::servercore::identity
