/*
 * Tests the desktop login's pure helpers against tables, and the token store and desktopLogin
 * against a fake clock. FakeClock gives loginTokens a closure that reads its now field, so a test
 * moves time by assigning clock.now between mint and redeem. The DesktopLogin test runs one
 * counting opener through non-loopback, loopback, reused, IPv6, failing-store and non-local cases
 * in sequence. Each step there depends on which tokens the earlier steps spent.
 */
#include "server/login.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::server {
namespace {

using base::time::Second;
using base::time::Time;

// Well-formed ids: lower-case 8-4-4-4-12 hex after the kind's prefix. kStm shares the hex part so
// that only the prefix differs.
const char kInc[] = "inc_0123abcd-4567-89ab-cdef-0123456789ab";
const char kStm[] = "stm_0123abcd-4567-89ab-cdef-0123456789ab";

TEST(RedirectPath, Targets) {
  // Texts, not LoginTarget records, in the table: g++ 12 warns falsely of uninitialised strings
  // in the clean-up of an array of records that hold a record with a std::string.
  struct Case {
    LoginTargetKind kind;
    const char *id, *want;
  } cases[] = {
      {LoginTargetKind::Home, "", "/"},
      {LoginTargetKind::Incident, kInc, "/incidents?incident=inc_0123abcd-4567-89ab-cdef-0123456789ab"},
      {LoginTargetKind::Storm, kStm, "/incidents?storm=stm_0123abcd-4567-89ab-cdef-0123456789ab"},
      {LoginTargetKind::Incident, "inc_0123ABCD-4567-89ab-cdef-0123456789ab", "/"},
      {LoginTargetKind::Incident, kStm, "/"},
      {LoginTargetKind::Storm, kInc, "/"},
      {LoginTargetKind::Incident, "inc_0123abcd-4567-89ab-cdef-0123456789ab&x=1", "/"},
      {LoginTargetKind::Incident, "inc_0123abcd-4567-89ab-cdef-0123456789a", "/"},
      {static_cast<LoginTargetKind>(7), kInc, "/"},
  };
  // Beyond the two good ids, each row breaks one rule and expects "/". The rules broken are
  // upper-case hex, a prefix of the other kind, trailing query text, a last group one digit short,
  // and a kind outside the three enumerators.
  for (const Case& c : cases) EXPECT_EQ(redirectPath(LoginTarget{c.kind, c.id}), c.want) << c.id;
}

TEST(SafeRedirect, OnlyLocalPaths) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/incidents?incident=inc_1", "/incidents?incident=inc_1"},
      {"", "/"},
      {"incidents", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"https://evil.example/", "/"},
      {"javascript:alert(1)", "/"},
  };
  // Only text starting with a single '/' comes back unchanged. Protocol-relative, backslash,
  // absolute, scheme-only, relative and empty inputs all give "/".
  for (const Case& c : cases) EXPECT_EQ(safeRedirect(c.in), c.want) << c.in;
}

TEST(SessionCookie, Attributes) {
  // A fixed expiry makes the Expires text exact. The second case shows that Secure is placed
  // between HttpOnly and SameSite.
  Time exp = Time::Date(2026, 12, 21, 8, 30, 0, 0);
  EXPECT_EQ(sessionCookie("tok", exp, false),
            "quorvin_session=tok; Path=/; Expires=Mon, 21 Dec 2026 08:30:00 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(sessionCookie("tok", exp, true),
            "quorvin_session=tok; Path=/; Expires=Mon, 21 Dec 2026 08:30:00 GMT; HttpOnly; Secure; SameSite=Lax");
}

struct FakeClock {
  Time now = Time::Date(2026, 1, 1, 0, 0, 0, 0);
  // The closure captures this, so the FakeClock must outlive every loginTokens that holds the
  // closure; assigning now moves that store's time.
  base::time::Clock fn() {
    return [this] { return now; };
  }
};

TEST(LoginTokens, SingleUseAndExpiry) {
  FakeClock clock;
  loginTokens tokens(Second * 120, clock.fn());
  Result<std::string> t = tokens.mint("/incidents?incident=x");
  ASSERT_TRUE(t);
  // Pins the token text at 43 characters.
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(tokens.redeem(*t), "/incidents?incident=x");
  EXPECT_EQ(tokens.redeem(*t), std::nullopt) << "spent by the first presentation";
  EXPECT_EQ(tokens.redeem(""), std::nullopt);

  Result<std::string> late = tokens.mint("/");
  ASSERT_TRUE(late);
  // Advancing exactly the ttl makes now equal the grant's expiry, which redeem treats as expired.
  clock.now = clock.now.Add(Second * 120);
  EXPECT_EQ(tokens.redeem(*late), std::nullopt) << "expired at exactly the ttl";
  // Zero remain: redeem refused the expired grant and also erased it.
  EXPECT_EQ(tokens.outstanding(), 0u) << "an expired token is removed when shown";
}

TEST(LoginTokens, SeventeenthEvictsTheOldest) {
  FakeClock clock;
  loginTokens tokens(Second * 120, clock.fn());
  std::vector<std::string> minted;
  // Each mint is one second later, so the expiries are strictly ordered and minted[0] has the
  // earliest. The 17th mint finds 16 live grants and evicts that one.
  for (int i = 0; i < 17; ++i) {
    clock.now = clock.now.Add(Second);
    Result<std::string> t = tokens.mint("/p" + std::to_string(i));
    ASSERT_TRUE(t);
    minted.push_back(*t);
  }
  EXPECT_EQ(tokens.outstanding(), 16u);
  EXPECT_EQ(tokens.redeem(minted[0]), std::nullopt);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(tokens.redeem(minted[i]), "/p" + std::to_string(i));
}

TEST(LoginTokens, MintSweepsExpiredGrants) {
  FakeClock clock;
  loginTokens tokens(Second * 10, clock.fn());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tokens.mint("/"));
  // Eleven seconds past a 10 s ttl expires all five grants. The next mint sweeps them before
  // inserting its own, which leaves exactly one.
  clock.now = clock.now.Add(Second * 11);
  ASSERT_TRUE(tokens.mint("/"));
  EXPECT_EQ(tokens.outstanding(), 1u);
}

TEST(DesktopLogin, PeersTokensAndSessions) {
  FakeClock clock;
  loginTokens tokens(Second * 120, clock.fn());
  std::atomic<int> opened{0};
  Time exp = Time::Date(2026, 1, 8, 0, 0, 0, 0);
  SessionOpener open = [&]() -> Result<OpenedSession> {
    ++opened;
    return OpenedSession{"sess-token", exp};
  };

  std::string tok = *tokens.mint(std::string("/incidents?incident=") + kInc);
  // A non-loopback peer lands on "/" and leaves the token valid.
  DesktopLoginAnswer a = desktopLogin("192.168.1.7:5555", tok, tokens, open, false);
  EXPECT_EQ(a.location, "/");
  EXPECT_FALSE(a.setCookie);
  // The opener never ran, because the non-loopback peer was refused before redeem.
  EXPECT_EQ(opened, 0);

  // The same token now succeeds from loopback, which shows that the refused attempt left it in the
  // store.
  a = desktopLogin("127.0.0.1:5555", tok, tokens, open, false);
  EXPECT_EQ(a.location, std::string("/incidents?incident=") + kInc);
  ASSERT_TRUE(a.setCookie);
  EXPECT_EQ(*a.setCookie, sessionCookie("sess-token", exp, false));

  // Shown twice: the second time lands on "/" without a cookie.
  a = desktopLogin("127.0.0.1:5555", tok, tokens, open, false);
  EXPECT_EQ(a.location, "/");
  EXPECT_FALSE(a.setCookie);

  std::string v6 = *tokens.mint("/");
  // A bracketed IPv6 loopback peer with a port is accepted, and secureCookie=true adds Secure.
  a = desktopLogin("[::1]:40000", v6, tokens, open, true);
  ASSERT_TRUE(a.setCookie);
  EXPECT_NE(a.setCookie->find("; Secure"), std::string::npos);

  // A failing session store: plain redirect home.
  std::string t3 = *tokens.mint("/x");
  a = desktopLogin("127.0.0.1:1", t3, tokens,
                   []() -> Result<OpenedSession> { return base::errors::New("db down"); }, false);
  EXPECT_EQ(a.location, "/");
  EXPECT_FALSE(a.setCookie);

  // A grant whose path is not local lands on "/" but still logs in.
  std::string t4 = *tokens.mint("//evil.example");
  a = desktopLogin("127.0.0.1:1", t4, tokens, open, false);
  EXPECT_EQ(a.location, "/");
  EXPECT_TRUE(a.setCookie);
  // Three sessions were opened, by the first loopback login, the IPv6 login and the non-local
  // grant. The refused peer and the reused token never reached the opener, and the failing store
  // was a different lambda.
  EXPECT_EQ(opened, 3);
}

}  // namespace
}  // namespace quorvin::server
