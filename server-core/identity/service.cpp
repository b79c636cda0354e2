/*
 * Implements the identity service over the store and a map of sessions kept in memory. Password
 * checks go through the bcrypt helpers. Session rows and map entries are both keyed by the SHA-256
 * hex of the token. Every write that ends sessions calls Forget, which bumps forgets_ under mu_.
 * Methods that fill the map read forgets_ before touching the store and hand it to Remember, which
 * drops the entry if a Forget came in between. This way a read made before a logout or password
 * change never brings the session back into memory.
 */
#include "server-core/identity/service.h"

#include "base/crypto/crypto.h"
#include "server-core/identity/bcrypt.h"
#include "server-core/identity/password.h"

namespace quorvin::servercore::identity {

namespace errors = base::errors;
namespace crypto = base::crypto;
using store::ErrNoRows;

// One shared instance lets callers test for it with errors::Is; it is returned unwrapped, so its
// text stays bare whatever the cause.
const Error& ErrInvalidCredentials() {
  static const Error e = errors::New("invalid credentials");
  return e;
}

namespace {

// Turns a client token into its row id and map key; the raw token is never written anywhere.
std::string Digest(std::string_view token) { return crypto::SHA256Hex(token); }

}  // namespace

Result<AdminResult> Service::EnsureAdmin(const Context& ctx, std::string_view username,
                                         std::string_view password) {
  // One transaction, so that two starts racing on an empty table cannot both create a user.
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  int64_t count = 0;
  if (Error e = tx->QueryRow(ctx, "SELECT COUNT(*) FROM users").Scan(count)) return e;
  // Any user at all means setup is done: the earliest by created_at is returned, both arguments
  // are ignored and GeneratedPassword stays empty.
  if (count > 0) {
    AdminResult out;
    if (Error e = tx->QueryRow(ctx, "SELECT id, username FROM users ORDER BY created_at LIMIT 1")
                      .Scan(out.UserID, out.Username))
      return e;
    return out;
  }

  AdminResult out;
  std::string pw(password);
  // An empty password means one is generated; it is hashed like a given one and also returned in
  // GeneratedPassword so the caller can show it.
  if (pw.empty()) {
    Result<std::string> gen = GeneratePassword();
    if (!gen) return errors::Wrap(gen.error(), "generate password");
    pw = *gen;
    out.GeneratedPassword = *gen;
  }
  // HashPassword's own limits apply (72 bytes, no NUL) but not the ValidatePassword policy, so a
  // short given password is accepted.
  Result<std::string> hash = HashPassword(pw);
  if (!hash) return hash.error();
  Result<std::string> id = crypto::NewID("user_");
  if (!id) return id.error();
  out.UserID = *id;
  out.Username = username.empty() ? std::string("admin") : std::string(username);
  Result<store::ExecResult> ins =
      tx->Exec(ctx, "INSERT INTO users (id, username, password_hash, created_at) VALUES (?, ?, ?, ?)",
               {out.UserID, out.Username, *hash, Now()});
  if (!ins) return ins.error();
  // Commit comes last, after every step that can fail, so an error returns before anything is
  // committed.
  if (Error e = tx->Commit()) return e;
  return out;
}

// Takes a Querier so it can run inside the caller's transaction. The row holds the token's digest
// and an expiry of creation plus kSessionLifetime; the raw token goes only back to the caller.
Result<SessionResult> Service::InsertSession(const Context& ctx, store::Querier& q,
                                             std::string_view user_id) {
  Result<std::string> token = crypto::NewToken();
  if (!token) return errors::Wrap(token.error(), "session token");
  Time now = Now();
  Time expires = now.Add(kSessionLifetime);
  Result<store::ExecResult> ins = q.Exec(
      ctx, "INSERT INTO sessions (id, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
      {Digest(*token), user_id, now, expires});
  if (!ins) return ins.error();
  return SessionResult{std::move(*token), expires};
}

// The user is read from the reader pool with no transaction open, so the slow bcrypt check holds
// no writer. Names must match as the SQL compares them; the tests show a case difference fails.
Result<LoginResult> Service::LoginSession(const Context& ctx, std::string_view username,
                                          std::string_view password) {
  LoginResult out;
  std::string hash;
  Error err = db_->Read()
                  .QueryRow(ctx, "SELECT id, username, password_hash FROM users WHERE username = ?",
                            {username})
                  .Scan(out.UserID, out.Username, hash);
  // An unknown name still runs a bcrypt check against kDummyHash and discards the result, so it
  // takes as long as a wrong password.
  if (errors::Is(err, ErrNoRows())) {
    (void)PasswordMatches(kDummyHash, password);
    return ErrInvalidCredentials();
  }
  if (err) return err;
  if (!PasswordMatches(hash, password)) return ErrInvalidCredentials();

  // forgets is read before the transaction, so a password change that ends sessions after this
  // point makes Remember skip the cache entry.
  const uint64_t forgets = Forgets();
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  // A password change that committed after the check above must not let this login through.
  std::string current;
  // The hash is read again inside the transaction and must equal the one just checked; a change
  // committed in between refuses the login.
  err = tx->QueryRow(ctx, "SELECT password_hash FROM users WHERE id = ?", {out.UserID}).Scan(current);
  if (errors::Is(err, ErrNoRows())) return ErrInvalidCredentials();
  if (err) return err;
  if (current != hash) return ErrInvalidCredentials();

  // The session row goes into the same transaction as the re-check, so it commits only if the hash
  // was still current.
  Result<SessionResult> s = InsertSession(ctx, *tx, out.UserID);
  if (!s) return s.error();
  if (Error e = tx->Commit()) return e;
  // The entry is cached unchecked: SessionKnown sees it at once, but the first ValidateSession
  // still reads the row.
  Remember(Digest(s->Token), Cached{User{out.UserID, out.Username}, s->ExpiresAt}, forgets);
  out.Token = std::move(s->Token);
  out.ExpiresAt = s->ExpiresAt;
  return out;
}

// No password is involved. The session row is inserted first, so an unknown user_id fails that
// insert's constraint and returns its error before the user lookup.
Result<SessionResult> Service::CreateSession(const Context& ctx, std::string_view user_id) {
  const uint64_t forgets = Forgets();
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  Result<SessionResult> s = InsertSession(ctx, *tx, user_id);
  if (!s) return s.error();
  User u;
  // The user is read in the same transaction, so the cached entry carries the username.
  if (Error e = tx->QueryRow(ctx, "SELECT id, username FROM users WHERE id = ?", {user_id}).Scan(u.id, u.username))
    return e;
  if (Error e = tx->Commit()) return e;
  Remember(Digest(s->Token), Cached{std::move(u), s->ExpiresAt}, forgets);
  return s;
}

// Reads every session joined to its user and keeps those not yet expired, one expiring exactly now
// included. If any Forget ran since forgets was read, the whole batch is dropped. try_emplace
// leaves entries made meanwhile in place, since they are newer than the rows.
Error Service::LoadSessions(const Context& ctx) {
  const uint64_t forgets = Forgets();
  const Time now = Now();
  Result<store::Rows> rows = db_->Read().Query(ctx,
                                               "SELECT s.id, s.user_id, u.username, s.expires_at FROM sessions s "
                                               "JOIN users u ON u.id = s.user_id");
  if (!rows) return rows.error();
  std::unordered_map<std::string, Cached> found;
  while (rows->Next()) {
    std::string key;
    Cached c;
    if (Error e = rows->Scan(key, c.user.id, c.user.username, c.expires)) return e;
    if (!now.After(c.expires)) found.insert_or_assign(std::move(key), std::move(c));
  }
  if (Error e = rows->Err()) return e;
  base::MutexLock lock(mu_);
  // A logout or password change since the read may have removed some of these rows.
  if (forgets_ != forgets) return Error();
  for (auto& [key, c] : found) sessions_.try_emplace(key, std::move(c));
  return Error();
}

// The counter is read under mu_; callers take it before reading the store and hand it to Remember.
uint64_t Service::Forgets() {
  base::MutexLock lock(mu_);
  return forgets_;
}

void Service::Remember(const std::string& key, Cached c, uint64_t forgets) {
  base::MutexLock lock(mu_);
  // A password change that ended this user's other sessions may have removed the new row too.
  if (forgets_ == forgets) sessions_.insert_or_assign(key, std::move(c));
}

// The counter is bumped before erasing, so any read in flight that took the old value fails
// Remember's comparison. drop gets each key and entry.
template <class Pred>
void Service::Forget(Pred drop) {
  base::MutexLock lock(mu_);
  ++forgets_;
  std::erase_if(sessions_, [&](const auto& kv) { return drop(kv.first, kv.second); });
}

// Three paths. A checked entry in memory answers without the store. An expired one is erased, and
// the row is then read and deleted. A missing or unchecked one reads the row and is cached as
// checked, unless a Forget came in between.
Result<User> Service::ValidateSession(const Context& ctx, std::string_view token) {
  if (token.empty()) return ErrInvalidCredentials();
  const std::string key = Digest(token);
  const Time now = Now();
  uint64_t forgets = 0;
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      // Expired: the row is deleted below, as for a session read from the store.
      if (now.After(it->second.expires)) {
        sessions_.erase(it);
      } else if (it->second.checked) {
        return it->second.user;
      }
    }
    // forgets is taken under the same lock as the lookup, so any Forget after it is seen by
    // Remember.
    forgets = forgets_;
  }
  User u;
  Time expires;
  Error err = db_->Read()
                  .QueryRow(ctx,
                            "SELECT s.user_id, u.username, s.expires_at FROM sessions s "
                            "JOIN users u ON u.id = s.user_id WHERE s.id = ?",
                            {key})
                  .Scan(u.id, u.username, expires);
  if (errors::Is(err, ErrNoRows())) {
    // A session made here whose row is gone no longer counts as known either.
    base::MutexLock lock(mu_);
    sessions_.erase(key);
    return ErrInvalidCredentials();
  }
  if (err) return err;
  // After is strict, so at the expiry instant itself the session still passes; one step later its
  // row is deleted. A failed delete is ignored, and the answer is refused either way.
  if (now.After(expires)) {
    (void)db_->Exec(ctx, "DELETE FROM sessions WHERE id = ?", {key});
    return ErrInvalidCredentials();
  }
  // A logout or password change since the read may have removed this row: keep nothing then.
  Remember(key, Cached{u, expires, true}, forgets);
  return u;
}

// Memory only, under mu_: an unchecked entry counts, and an expired one is refused but left in the
// map.
bool Service::SessionKnown(std::string_view token) {
  if (token.empty()) return false;
  const std::string key = Digest(token);
  const Time now = Now();
  base::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && !now.After(it->second.expires);
}

// All in one transaction. It reads the hash, checks the old password, then the policy, then hashes
// the new one before any write.
Error Service::UpdatePassword(const Context& ctx, std::string_view user_id,
                              std::string_view old_password, std::string_view new_password,
                              std::string_view caller_token) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  std::string hash;
  Error err = tx->QueryRow(ctx, "SELECT password_hash FROM users WHERE id = ?", {user_id}).Scan(hash);
  if (errors::Is(err, ErrNoRows())) return ErrInvalidCredentials();
  if (err) return err;
  // The old password is checked first, so a caller without it learns nothing about the policy.
  if (!PasswordMatches(hash, old_password)) return ErrInvalidCredentials();
  if (Error e = ValidatePassword(new_password)) return e;
  Result<std::string> fresh = HashPassword(new_password);
  if (!fresh) return fresh.error();

  // Matching on the old hash makes the update a compare-and-swap. If another change committed
  // first, no row matches and the call refuses.
  Result<store::ExecResult> upd =
      tx->Exec(ctx, "UPDATE users SET password_hash = ? WHERE id = ? AND password_hash = ?",
               {*fresh, user_id, hash});
  if (!upd) return upd.error();
  if (upd->rows_affected == 0) return ErrInvalidCredentials();
  // Deletes the user's other session rows by digest, keeping the caller's; a caller token with no
  // row keeps none.
  Result<store::ExecResult> del = tx->Exec(
      ctx, "DELETE FROM sessions WHERE user_id = ? AND id <> ?", {user_id, Digest(caller_token)});
  if (!del) return del.error();
  // The commit's result is held while memory is pruned, so the entries are dropped whether or not
  // it succeeded; a later check asks the store again.
  Error committed = tx->Commit();
  const std::string keep = Digest(caller_token);
  Forget([&](const std::string& key, const Cached& c) { return c.user.id == user_id && key != keep; });
  return committed;
}

// Deleting an absent row is no error. The Forget also moves the counter on, so a check that read
// the row before the delete cannot cache it again.
Error Service::DeleteSession(const Context& ctx, std::string_view token) {
  const std::string key = Digest(token);
  Error err = db_->Exec(ctx, "DELETE FROM sessions WHERE id = ?", {key}).error();
  // Dropped even when the delete failed: the next check asks the store again.
  Forget([&](const std::string& k, const Cached&) { return k == key; });
  return err;
}

// Strictly before now both in the SQL and in memory, so a session expiring exactly now survives.
// Memory is pruned even when the delete failed.
Result<int64_t> Service::PruneSessions(const Context& ctx) {
  const Time now = Now();
  Result<store::ExecResult> del = db_->Exec(ctx, "DELETE FROM sessions WHERE expires_at < ?", {now});
  Forget([&](const std::string&, const Cached& c) { return c.expires.Before(now); });
  if (!del) return del.error();
  return del->rows_affected;
}

}  // namespace quorvin::servercore::identity
