/*
 * Checks the crypto helpers against known answers and the decoders' exact error texts: base64 in
 * both alphabets, hex, SHA-256 and HMAC-SHA256, token and id shapes, bounded randomness, and
 * constant-time comparison. Most decoder cases assert success or failure first and then the value
 * or error text, so a wrong result names its input. Random outputs are checked for shape, bounds
 * and distinctness over repeated draws, never for particular values.
 */
#include "base/crypto/crypto.h"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quorvin::base::crypto {
namespace {

// Every byte value 0..255 once, in order, so round trips cover all 256 byte values including NUL
// and the high half.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Each case checks both encoders and both decoders; the URL column is the standard column with
// padding removed and the alphabet swapped.
TEST(Base64, RFC4648VectorsBothAlphabets) {
  struct Case {
    std::string plain, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},  // the two alphabets differ only here
      {"\xfb\xef", "++8=", "--8"},
  };
  for (const Case& c : cases) {
    // Labels any failure in the loop with the standard-alphabet text of the case.
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Std(c.plain), c.std);
    EXPECT_EQ(Base64URLRaw(c.plain), c.url);
    Result<std::string> s = DecodeBase64Std(c.std);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.plain);
    Result<std::string> u = DecodeBase64URLRaw(c.url);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(*u, c.plain);
  }
}

// Suffix lengths 250..256 give every length remainder mod 3 (250 leaves 1, 251 leaves 2, 252
// leaves 0), so each padding shape is exercised with all byte values present.
TEST(Base64, RoundTripsEveryByteAtEveryTailLength) {
  const std::string all = AllBytes();
  for (size_t len = 250; len <= 256; ++len) {
    const std::string in = all.substr(256 - len);
    // value_or("?") turns a decode failure into a mismatch instead of a crash on an empty Result.
    EXPECT_EQ(DecodeBase64Std(Base64Std(in)).value_or("?"), in);
    EXPECT_EQ(DecodeBase64URLRaw(Base64URLRaw(in)).value_or("?"), in);
  }
}

// Newlines are skipped wherever they fall, even inside padding, and unused low bits of the last
// symbol are ignored rather than rejected.
TEST(Base64, DecoderAcceptsNewlinesAnywhereAndNonZeroTrailingBits) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"Z\ng=\r\n=", "f"},  // newline between the two padding characters
      {"\r\n", ""},
      {"Zh==", "f"},  // 'h' leaves bits set past the last byte
      {"Zm9=", "fo"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = DecodeBase64Std(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // The raw URL decoder skips newlines too.
  EXPECT_EQ(DecodeBase64URLRaw("Zm\n9v").value_or("?"), "foo");
}

// The reported offset counts raw input bytes, skipped newlines included: in "Zm9=\nv" the newline
// is byte 4 and the offending 'v' is byte 5.
TEST(Base64, DecoderRefusesBadPaddingAndIllegalCharacters) {
  struct Case {
    bool std;
    std::string in;
    int offset;
  };
  const Case cases[] = {
      {true, "Zg", 0},          // padding missing
      {true, "Zg=", 3},         // padding incomplete
      {true, "Z===", 1},        // padding after one symbol
      {true, "Zg=a", 2},        // second padding character wrong
      {true, "Zg==Zg==", 4},    // data after padding
      {true, "Zm9=\nv", 5},     // data after padding, past a newline
      {true, "Zm9v!", 4},
      {true, "Zm9-", 3},        // URL alphabet in standard text
      {true, std::string("Zm9v\0", 5), 4},
      {true, "A", 0},
      {false, "Zg==", 2},       // raw text has no padding
      {false, "Zm9+", 3},
      {false, "Zm9vY", 4},      // a lone symbol holds no whole byte
  };
  for (const Case& c : cases) {
    Result<std::string> got = c.std ? DecodeBase64Std(c.in) : DecodeBase64URLRaw(c.in);
    ASSERT_FALSE(got) << c.in;
    // Pins the whole error text, so callers matching on it stay in step with the decoder.
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

// Decoding accepts mixed case; encoding always yields lower case.
TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(HexDecode("007fABff").value_or("?"), std::string("\x00\x7f\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value_or("?"), "");
  EXPECT_EQ(HexDecode(HexEncode(AllBytes())).value_or("?"), AllBytes());
}

TEST(Hex, DecodeRefusesOddLengthAndNonHex) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"ag", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // the bad digit wins over the odd length
      {"0\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = HexDecode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

// Known-answer vectors for SHA-256 and HMAC, including the empty-input case.
TEST(Digest, SHA256AndHMACKnownAnswers) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256("abc").size(), 32u);
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Empty key and message are legitimate inputs (a key is signed over the empty message).
  EXPECT_EQ(HexEncode(HMACSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// 43 characters is 32 bytes in unpadded base64url (ceil(32*8/6)); decoding each token back checks
// that length exactly.
TEST(Random, TokensAre43URLCharactersAndDistinct) {
  const std::regex shape("[A-Za-z0-9_-]{43}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Result<std::string> tok = NewToken();
    ASSERT_TRUE(tok);
    EXPECT_TRUE(std::regex_match(*tok, shape)) << *tok;
    EXPECT_EQ(DecodeBase64URLRaw(*tok).value_or("").size(), 32u);
    seen.insert(*tok);
  }
  // 100 distinct tokens out of 100 draws; a repeat would point at a broken random source.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, IDsArePrefixedLowerCaseUUIDv4) {
  // Pins the version nibble to 4 and the variant nibble to one of 8, 9, a, b, all lower case.
  const std::regex shape("agent_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Result<std::string> id = NewID("agent_");
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, shape)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
  // 36 characters: 32 hex digits plus four hyphens.
  EXPECT_EQ(NewUUID().value_or("").size(), 36u);
}

TEST(Random, RandomBelowStaysInBoundsAndReachesEveryValue) {
  // A bound of zero has no valid result, so it must be an error, not a value.
  EXPECT_FALSE(RandomBelow(0));
  // 99 as the fallback is out of range, so any failure shows as a mismatch.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RandomBelow(1).value_or(99), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 300; ++i) {
    const uint64_t v = RandomBelow(3).value_or(99);
    ASSERT_LT(v, 3u);
    seen.insert(v);
  }
  // 300 draws over three values; all three must appear.
  EXPECT_EQ(seen.size(), 3u);
  // Bounds just above 2^63 reject nearly half the draws; the loop must still end in range.
  for (uint64_t n : {(uint64_t{1} << 63) + 1, ~uint64_t{0}}) {
    for (int i = 0; i < 50; ++i) {
      Result<uint64_t> v = RandomBelow(n);
      ASSERT_TRUE(v);
      EXPECT_LT(*v, n);
    }
  }
  // RandomUnit has no error path; only its half-open range [0, 1) is checked.
  for (int i = 0; i < 100; ++i) {
    const double u = RandomUnit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

// Length differences and bytes after an embedded NUL must both count, so the comparison cannot
// stop at a NUL or at the shorter length.
TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},  // a prefix is not equal
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes past a NUL still count
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace quorvin::base::crypto
