/*
 * Tests the password policy, generated passwords and the bcrypt wrappers. Table-driven cases feed
 * ValidatePassword and PasswordMatches, then compare the error text or the match result. The
 * hashing tests check the stored form, the fresh salt and the refusal of inputs bcrypt would cut.
 * The dummy-hash test calls libxcrypt directly to confirm the constant is a hash the library
 * accepts.
 */
#include "server-core/identity/password.h"

#include <crypt.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server-core/identity/bcrypt.h"

namespace quorvin::servercore::identity {
namespace {

namespace errors = base::errors;

// Concatenates n copies of s; n of zero or less gives an empty string. It builds inputs whose
// character count and byte count differ.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Each refusal is checked twice: its exact text, which is the policy text plus the reason, and
// that errors::Is still finds ErrPasswordPolicy through the wrap.
TEST(PasswordPolicy, AcceptsAndRefuses) {
  const std::string tooShort = "password does not meet policy: must be at least 8 characters";
  const std::string tooLong = "password does not meet policy: must be at most 72 bytes";
  struct Case {
    const char* name;
    std::string password;
    std::string want;  // empty: accepted
  } cases[] = {
      {"empty", "", tooShort},
      {"7 characters", "abcdefg", tooShort},
      {"8 characters", "abcdefgh", ""},
      {"7 three-byte characters", Repeat("\xe2\x82\xac", 7), tooShort},
      {"8 three-byte characters", Repeat("\xe2\x82\xac", 8), ""},
      {"invalid bytes count one each", "abcdef\xe2\x82", ""},
      {"72 bytes", std::string(72, 'a'), ""},
      {"73 bytes", std::string(73, 'a'), tooLong},
      {"25 three-byte characters", Repeat("\xe5\xaf\x86", 25), tooLong},
      {"NUL byte", std::string("abcd\0efgh", 9), "password does not meet policy: must not contain a NUL byte"},
  };
  // Eight three-byte sequences are 24 bytes but 8 characters, so they pass the minimum; 25 of them
  // are 75 bytes and fail the byte limit at only 25 characters. "abcdef" plus two stray bytes
  // counts as 8, one per invalid byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidatePassword(c.password);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want);
      EXPECT_TRUE(errors::Is(err, ErrPasswordPolicy()));
    }
  }
}

// Twenty draws at the default length of 16; any byte outside the letters and digits fails isalnum,
// and the cast keeps high bytes from reaching it as negative values.
TEST(GeneratePassword, DrawsFromTheAlphabet) {
  for (int i = 0; i < 20; i++) {
    Result<std::string> pw = GeneratePassword();
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 16u);
    for (char ch : *pw) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << *pw;
  }
}

TEST(Bcrypt, HashesAtCostTenAndRefusesWhatItWouldCut) {
  Result<std::string> h = HashPassword("correct horse");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  // 60 bytes: the 7-byte prefix, a 22-character salt and a 31-character hash.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_NE(*HashPassword("correct horse"), *h);  // fresh salt each time
  EXPECT_TRUE(PasswordMatches(*h, "correct horse"));

  Result<std::string> tooLong = HashPassword(std::string(73, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(errors::Is(tooLong.error(), ErrPasswordTooLong()));
  // The 9 bytes hold a NUL after "abc"; they are refused rather than hashed as the first 3.
  EXPECT_FALSE(HashPassword(std::string("abc\0defgh", 9)));
}

// Both hashes are made once. variant copies hb with only the letter at index 2 changed, so the
// same salt and digest are read under each prefix.
TEST(Bcrypt, Matches) {
  const std::string h72 = *HashPassword(std::string(72, 'p'));
  const std::string hb = *HashPassword("secret-one");
  auto variant = [&](char v) {
    std::string s = hb;
    s[2] = v;
    return s;
  };
  struct Case {
    const char* name;
    std::string hash;
    std::string password;
    bool want;
  } cases[] = {
      // A published vector written by another implementation in the "$2a$" form.
      {"foreign 2a vector", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"foreign 2a vector, wrong password", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V", false},
      {"2a form", variant('a'), "secret-one", true},
      {"2y form", variant('y'), "secret-one", true},
      {"2x form is refused", variant('x'), "secret-one", false},
      {"wrong password", hb, "secret-two", false},
      {"empty password", hb, "", false},
      {"password with NUL", hb, std::string("secret-one\0x", 12), false},
      {"72 bytes", h72, std::string(72, 'p'), true},
      {"over 72 bytes never matches, though bcrypt would cut it", h72, std::string(72, 'p') + "tail", false},
      {"empty hash", "", "secret-one", false},
      {"truncated hash", hb.substr(0, 40), "secret-one", false},
      {"not bcrypt", "$6$salt$abcdef", "secret-one", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PasswordMatches(c.hash, c.password), c.want);
  }
}

// Unknown names are checked against the dummy hash to cost as much as a wrong password; one the
// library refused would answer in microseconds and tell names apart again.
TEST(Bcrypt, DummyHashIsAValidCost10Hash) {
  // Length and prefix are asserted first, so a malformed constant fails before it reaches crypt_r.
  ASSERT_EQ(kDummyHash.size(), 60u);
  ASSERT_EQ(kDummyHash.substr(0, 7), "$2b$10$");
  auto data = std::make_unique<crypt_data>();
  // Hashing a guess with the dummy as setting must give 60 bytes whose first 29, prefix plus salt,
  // equal the dummy's. That shows libxcrypt parsed the cost and salt and did the full work instead
  // of refusing.
  const char* out = crypt_r("some-password", std::string(kDummyHash).c_str(), data.get());
  ASSERT_NE(out, nullptr);
  const std::string got = out;
  EXPECT_EQ(got.size(), 60u) << got;
  EXPECT_EQ(got.substr(0, 29), kDummyHash.substr(0, 29)) << "same cost and salt";
  // The guess itself must not match, as expected of a password nobody knows.
  EXPECT_FALSE(PasswordMatches(kDummyHash, "some-password"));
}

}  // namespace
}  // namespace quorvin::servercore::identity
