/*
 * Tests the identity service against a temporary store, with a clock the test controls: the
 * fixture gives the service a lambda returning now_, so tests move time by assigning it. Cases
 * cover the first-start admin, login failures that all look alike, storing sessions only as
 * digests, expiry at its exact instant, and password changes. They also cover logout and pruning,
 * and the in-memory session cache: how writes drop entries from it and how a logout races
 * concurrent checks.
 */
#include "server-core/identity/service.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "server-core/identity/bcrypt.h"
#include "server-core/identity/password.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::identity {
namespace {

namespace errors = base::errors;
using base::time::Duration;
using base::time::Second;

// DBTest supplies db_, ctx_, Exec and QueryInt over a temporary store. SetUp stops if the base
// setup failed, so svc_ is never built without a store.
class IdentityTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // The lambda captures this, so each Now() in the service reads the current now_.
    svc_ = std::make_unique<Service>(*db_, [this] { return now_; });
  }

  // Reduces ValidateSession to accepted or refused; a success also caches the session as checked.
  bool Valid(const std::string& token) { return static_cast<bool>(svc_->ValidateSession(ctx_, token)); }

  // Creates a user with a known password and returns its id.
  std::string AddUser(const std::string& name, const std::string& password) {
    // Inserts the row directly rather than through EnsureAdmin, so several users can exist. The
    // hash is real, so LoginSession can check it.
    Result<std::string> h = HashPassword(password);
    Result<std::string> id = base::crypto::NewID("user_");
    EXPECT_TRUE(h && id);
    EXPECT_TRUE(db_->Exec(ctx_,
                          "INSERT INTO users (id, username, password_hash, created_at) VALUES (?, ?, ?, ?)",
                          {*id, name, *h, now_}));
    return *id;
  }

  // A fixed instant with a nonzero sub-second part, so the exact-instant expiry checks also depend
  // on the store keeping that part.
  Time now_ = Time::Unix(1'800'000'000, 123'456'789);
  std::unique_ptr<Service> svc_;
};

// With both arguments empty, the user is admin with a generated 16-character password that logs
// in. A second call a second later, with other arguments, returns the same user and changes
// nothing.
TEST_F(IdentityTest, EnsureAdminCreatesOnlyOnAnEmptyTable) {
  Result<AdminResult> first = svc_->EnsureAdmin(ctx_, "", "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Username, "admin");
  EXPECT_EQ(first->UserID.substr(0, 5), "user_");
  ASSERT_EQ(first->GeneratedPassword.size(), 16u);
  EXPECT_TRUE(svc_->LoginSession(ctx_, "admin", first->GeneratedPassword));

  now_ = now_.Add(Second);
  Result<AdminResult> again = svc_->EnsureAdmin(ctx_, "other", "other-password");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UserID, first->UserID);
  EXPECT_EQ(again->Username, "admin");
  EXPECT_EQ(again->GeneratedPassword, "");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 1);
  EXPECT_TRUE(svc_->LoginSession(ctx_, "admin", first->GeneratedPassword));  // untouched
}

// A refused first call must leave no row; otherwise the next call would find a user and never
// create one.
TEST_F(IdentityTest, EnsureAdminWithGivenCredentials) {
  // A refused password leaves the table empty.
  Result<AdminResult> tooLong = svc_->EnsureAdmin(ctx_, "root", std::string(73, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(errors::Is(tooLong.error(), ErrPasswordTooLong()));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 0);

  // The given password is not held to the policy.
  Result<AdminResult> made = svc_->EnsureAdmin(ctx_, "root", "short");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Username, "root");
  EXPECT_EQ(made->GeneratedPassword, "");
  EXPECT_TRUE(svc_->LoginSession(ctx_, "root", "short"));
}

// Every failure gives the same error and text and opens no session. That includes a name differing
// only in case and a password that matches bob's first 72 bytes. The 72-byte password itself still
// logs in.
TEST_F(IdentityTest, LoginFailuresAllLookAlike) {
  AddUser("alice", "alice-password");
  const std::string long_password(72, 'b');
  AddUser("bob", long_password);
  struct Case {
    const char* name;
    const char* user;
    std::string password;
  } cases[] = {
      {"unknown name", "mallory", "alice-password"},
      {"wrong password", "alice", "alice-passw0rd"},
      {"name differs in case", "Alice", "alice-password"},
      {"empty password", "alice", ""},
      {"the password set, and more beyond 72 bytes", "bob", long_password + "tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LoginResult> r = svc_->LoginSession(ctx_, c.user, c.password);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidCredentials()));
    EXPECT_EQ(r.error().text(), "invalid credentials");
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_TRUE(svc_->LoginSession(ctx_, "bob", long_password));
}

// Tokens are 43 characters, and the store holds only their SHA-256 hex. Passing that digest as a
// token is refused, because it is digested again before the lookup.
TEST_F(IdentityTest, SessionIsStoredOnlyAsItsDigest) {
  std::string id = AddUser("alice", "alice-password");
  Result<LoginResult> r = svc_->LoginSession(ctx_, "alice", "alice-password");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->UserID, id);
  EXPECT_EQ(r->Username, "alice");
  EXPECT_EQ(r->Token.size(), 43u);
  EXPECT_EQ(r->ExpiresAt, now_.Add(kSessionLifetime));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions WHERE id = ?", {base::crypto::SHA256Hex(r->Token)}), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions WHERE id = ?", {r->Token}), 0);

  Result<User> u = svc_->ValidateSession(ctx_, r->Token);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (User{id, "alice"}));
  EXPECT_EQ(base::json::Marshal(*u).value_or(""), "{\"id\":\"" + id + "\",\"username\":\"alice\"}");
  for (const std::string& bad : {std::string(), base::crypto::SHA256Hex(r->Token), r->Token + "x"})
    EXPECT_TRUE(errors::Is(svc_->ValidateSession(ctx_, bad).error(), ErrInvalidCredentials()));
}

// With now_ at ExpiresAt, the session is still valid and PruneSessions deletes nothing. One
// Duration unit later, the check deletes the row, so turning the clock back does not bring it
// back.
TEST_F(IdentityTest, SessionValidAtItsExpiryInstantAndRemovedAtTheFirstCheckAfter) {
  std::string id = AddUser("alice", "alice-password");
  Result<SessionResult> s = svc_->CreateSession(ctx_, id);
  ASSERT_TRUE(s);
  const Time start = now_;
  EXPECT_EQ(s->ExpiresAt, start.Add(kSessionLifetime));

  now_ = s->ExpiresAt;
  EXPECT_TRUE(Valid(s->Token));
  EXPECT_EQ(svc_->PruneSessions(ctx_).value_or(-1), 0);  // not strictly before now

  now_ = s->ExpiresAt.Add(Duration(1));
  EXPECT_FALSE(Valid(s->Token));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  now_ = start;  // gone for good, not merely refused
  EXPECT_FALSE(Valid(s->Token));
}

// The insert of the session row breaks the store's constraint on user_id; the error comes back
// unwrapped, so IsConstraintViolation recognises it.
TEST_F(IdentityTest, CreateSessionForUnknownUserIsRefused) {
  Result<SessionResult> s = svc_->CreateSession(ctx_, "user_missing");
  ASSERT_FALSE(s);
  EXPECT_TRUE(store::IsConstraintViolation(s.error())) << s.error().text();
}

// Four sessions: a and b from logins, c from CreateSession, and other for bob. Changing alice's
// password with a as caller keeps a, ends b and c, leaves bob's alone, and afterwards only the new
// password logs in.
TEST_F(IdentityTest, PasswordChangeEndsOtherSessionsButKeepsTheCallers) {
  std::string alice = AddUser("alice", "old-password");
  std::string bob = AddUser("bob", "bob-password");
  std::string a = svc_->LoginSession(ctx_, "alice", "old-password")->Token;
  std::string b = svc_->LoginSession(ctx_, "alice", "old-password")->Token;
  std::string c = svc_->CreateSession(ctx_, alice)->Token;
  std::string other = svc_->LoginSession(ctx_, "bob", "bob-password")->Token;

  ASSERT_FALSE(svc_->UpdatePassword(ctx_, alice, "old-password", "new-password", a));
  EXPECT_TRUE(Valid(a));
  EXPECT_FALSE(Valid(b));
  EXPECT_FALSE(Valid(c));
  EXPECT_TRUE(Valid(other));
  EXPECT_FALSE(svc_->LoginSession(ctx_, "alice", "old-password"));
  EXPECT_TRUE(svc_->LoginSession(ctx_, "alice", "new-password"));
}

// The cases share one pair of sessions. Each refusal must leave both valid and the old password
// working, so a case that changed something would also fail the ones after it.
TEST_F(IdentityTest, RefusedPasswordChangesChangeNothing) {
  std::string alice = AddUser("alice", "old-password");
  std::string a = svc_->LoginSession(ctx_, "alice", "old-password")->Token;
  std::string b = svc_->LoginSession(ctx_, "alice", "old-password")->Token;
  struct Case {
    const char* name;
    std::string user;
    const char* old_pw;
    std::string new_pw;
    const Error* want;
  } cases[] = {
      {"wrong old, bad new: the old one is checked first", alice, "wrong-password", "short",
       &ErrInvalidCredentials()},
      {"wrong old", alice, "wrong-password", "new-password", &ErrInvalidCredentials()},
      {"unknown user", "user_missing", "old-password", "new-password", &ErrInvalidCredentials()},
      {"new too short", alice, "old-password", "short", &ErrPasswordPolicy()},
      {"new with a NUL byte", alice, "old-password", std::string("new-pass\0word", 13), &ErrPasswordPolicy()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = svc_->UpdatePassword(ctx_, c.user, c.old_pw, c.new_pw, a);
    EXPECT_TRUE(errors::Is(err, *c.want)) << err.text();
    EXPECT_TRUE(Valid(a));
    EXPECT_TRUE(Valid(b));
    EXPECT_TRUE(svc_->LoginSession(ctx_, "alice", "old-password"));
  }
}

// Three sessions made a second apart. s3 is logged out, and deleting it again, or deleting a token
// never issued, is no error. At start plus 7 days plus 1 second, s1 is strictly expired and
// pruned, while s2 expires exactly then and is kept.
TEST_F(IdentityTest, LogoutAndPrune) {
  std::string id = AddUser("alice", "alice-password");
  const Time start = now_;
  std::string s1 = svc_->CreateSession(ctx_, id)->Token;  // expires start + 7d
  now_ = start.Add(Second);
  std::string s2 = svc_->CreateSession(ctx_, id)->Token;  // expires start + 7d + 1s
  now_ = start.Add(Second * 2);
  std::string s3 = svc_->CreateSession(ctx_, id)->Token;

  ASSERT_FALSE(svc_->DeleteSession(ctx_, s3));
  EXPECT_FALSE(Valid(s3));
  EXPECT_FALSE(svc_->DeleteSession(ctx_, s3));  // no session: no error
  EXPECT_FALSE(svc_->DeleteSession(ctx_, "never-issued"));

  now_ = start.Add(kSessionLifetime + Second);
  EXPECT_EQ(svc_->PruneSessions(ctx_).value_or(-1), 1);  // s1 only; s2 expires exactly now
  EXPECT_TRUE(Valid(s2));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 1);
  (void)s1;
}

// Deleting rows behind the service's back exposes the cache: a checked token is still accepted,
// while one made but never checked goes to the store and is refused.
TEST_F(IdentityTest, ACheckedSessionIsKeptInMemory) {
  std::string id = AddUser("alice", "alice-password");
  std::string token = svc_->LoginSession(ctx_, "alice", "alice-password")->Token;
  ASSERT_TRUE(Valid(token));
  // Only this service ends sessions; once read, the row is not read again.
  ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM sessions"));
  Result<User> u = svc_->ValidateSession(ctx_, token);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (User{id, "alice"}));
  // A token never checked before still goes to the store.
  std::string fresh = svc_->CreateSession(ctx_, id)->Token;
  ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM sessions"));
  EXPECT_FALSE(Valid(fresh));
}

// Each case ends some of alice's sessions by a write, or by time. The store must agree with the
// answers: the row count equals the number of tokens still valid. A refused change ends none, and
// expiry ends all three.
TEST_F(IdentityTest, WritesThatEndARememberedSessionDropItAtOnce) {
  struct Case {
    const char* name;
    // Ends sessions of alice; caller is the session making a password change.
    std::function<void(Service&, const std::string& alice, const std::string& caller, const std::string& other)> act;
    bool caller_valid, other_valid, bob_valid;
  } cases[] = {
      {"logout of the other session",
       [](Service& s, const std::string&, const std::string&, const std::string& other) {
         EXPECT_FALSE(s.DeleteSession(base::Context(), other));
       },
       true, false, true},
      {"password change by the caller",
       [](Service& s, const std::string& alice, const std::string& caller, const std::string&) {
         EXPECT_FALSE(s.UpdatePassword(base::Context(), alice, "old-password", "new-password", caller));
       },
       true, false, true},
      {"refused password change",
       [](Service& s, const std::string& alice, const std::string& caller, const std::string&) {
         EXPECT_TRUE(s.UpdatePassword(base::Context(), alice, "wrong-password", "new-password", caller));
       },
       true, true, true},
      {"expiry", [this](Service&, const std::string&, const std::string&, const std::string&) {
         now_ = now_.Add(kSessionLifetime + Second);
       },
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sessions");
    Exec("DELETE FROM users");
    // Reset each round, since the expiry case moves the clock forward.
    now_ = Time::Unix(1'800'000'000, 123'456'789);
    std::string alice = AddUser("alice", "old-password");
    AddUser("bob", "bob-password");
    std::string caller = svc_->LoginSession(ctx_, "alice", "old-password")->Token;
    std::string other = svc_->LoginSession(ctx_, "alice", "old-password")->Token;
    std::string bob = svc_->LoginSession(ctx_, "bob", "bob-password")->Token;
    // All three are validated first, so each is cached as checked before the act; the act must
    // then clear memory, not only the rows.
    ASSERT_TRUE(Valid(caller) && Valid(other) && Valid(bob));  // now remembered
    c.act(*svc_, alice, caller, other);
    EXPECT_EQ(Valid(caller), c.caller_valid);
    EXPECT_EQ(Valid(other), c.other_valid);
    EXPECT_EQ(Valid(bob), c.bob_valid);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"),
              int64_t(c.caller_valid) + int64_t(c.other_valid) + int64_t(c.bob_valid));
  }
}

// The listener asks SessionKnown where it may not wait for the store: a session counts from the
// moment it is made, and sessions from before a restart count once the service has started.
TEST_F(IdentityTest, SessionsAreKnownFromTheirMakingUntilTheyEnd) {
  std::string alice = AddUser("alice", "old-password");
  std::string login = svc_->LoginSession(ctx_, "alice", "old-password")->Token;
  std::string link = svc_->CreateSession(ctx_, alice)->Token;
  // A second service whose clock runs a lifetime and a second behind makes a session whose row is
  // already expired by svc_'s clock.
  Service earlier(*db_, [this] { return now_.Add(-(kSessionLifetime + Second)); });
  std::string expired = earlier.CreateSession(ctx_, alice)->Token;
  EXPECT_TRUE(svc_->SessionKnown(login));
  EXPECT_TRUE(svc_->SessionKnown(link));
  EXPECT_FALSE(svc_->SessionKnown(expired));
  EXPECT_FALSE(svc_->SessionKnown("not-a-session"));
  EXPECT_FALSE(svc_->SessionKnown(""));

  // A fresh service starts with an empty map; LoadSessions fills it with the two live rows and
  // skips the expired one.
  Service restarted(*db_, [this] { return now_; });
  ASSERT_FALSE(restarted.LoadSessions(ctx_));
  EXPECT_TRUE(restarted.SessionKnown(login));
  EXPECT_TRUE(restarted.SessionKnown(link));
  EXPECT_FALSE(restarted.SessionKnown(expired));

  // A logout, a password change ending the other sessions, and expiry end it at once.
  ASSERT_FALSE(restarted.DeleteSession(ctx_, login));
  EXPECT_FALSE(restarted.SessionKnown(login));
  std::string keep = restarted.LoginSession(ctx_, "alice", "old-password")->Token;
  ASSERT_FALSE(restarted.UpdatePassword(ctx_, alice, "old-password", "new-password", keep));
  EXPECT_FALSE(restarted.SessionKnown(link));
  EXPECT_TRUE(restarted.SessionKnown(keep));
  // Past the lifetime, the entry still in memory is refused on time alone, with no store read.
  now_ = now_.Add(kSessionLifetime + Second);
  EXPECT_FALSE(restarted.SessionKnown(keep));
}

// A check racing a logout: once DeleteSession has returned, the session is refused, whatever the
// check in flight had read.
TEST_F(IdentityTest, ALogoutRacingChecksLeavesNothingBehind) {
  std::string id = AddUser("alice", "alice-password");
  // Fifty rounds, each with a checker thread calling ValidateSession in a loop while the main
  // thread logs out. Whatever the checker had read, the counter bump in Forget keeps it from
  // caching the session again, so the final check reads the store and is refused.
  for (int i = 0; i < 50; ++i) {
    std::string token = svc_->CreateSession(ctx_, id)->Token;
    std::atomic<bool> stop{false};
    std::thread checker([&] {
      while (!stop.load()) (void)svc_->ValidateSession(base::Context(), token);
    });
    ASSERT_FALSE(svc_->DeleteSession(ctx_, token));
    stop = true;
    checker.join();
    EXPECT_FALSE(Valid(token)) << "round " << i;
  }
}

}  // namespace
}  // namespace quorvin::servercore::identity
