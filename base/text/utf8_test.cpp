/*
 * Tests the UTF-8 primitives: forward decoding of valid text and of overlong, surrogate,
 * out-of-range, stray, truncated and interrupted sequences, decoding backward from an end offset,
 * the rule that each invalid byte counts as one code point and becomes U+FFFD, byte truncation
 * that backs off to a character boundary, and encoding that replaces invalid code points.
 */
#include <gtest/gtest.h>

#include "base/text/text.h"

namespace quorvin::base::text {
namespace {

TEST(UTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t cp;
    int size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD is three bytes, not an error
      {"\xC0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xE0\x80\xAF", 0xFFFD, 1},      // overlong '/'
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},  // overlong U+FFFF
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // U+110000
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},          // stray continuation
      {"\xE4\xB8", 0xFFFD, 1},      // truncated
      {"\xE4\xB8x", 0xFFFD, 1},     // interrupted
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
    // Validity is derived from the decode: only a U+FFFD of size 1 marks an error, while a real
    // U+FFFD decodes with size 3.
    EXPECT_EQ(ValidUTF8(c.in), c.cp != 0xFFFD || c.size == 3) << Quote(c.in);
  }
}

TEST(UTF8, DecodeLastRune) {
  const std::string s = "a\xC3\xA9\x80\xE4\xB8\xAD";
  EXPECT_EQ(DecodeLastRune(s, s.size()).cp, 0x4E2Du);
  EXPECT_EQ(DecodeLastRune(s, s.size()).size, 3);
  // Ending at offset 4 takes the stray continuation byte alone, not the two-byte character before
  // it.
  EXPECT_EQ(DecodeLastRune(s, 4).cp, 0xFFFDu);  // the stray \x80 after é
  EXPECT_EQ(DecodeLastRune(s, 4).size, 1);
  EXPECT_EQ(DecodeLastRune(s, 3).cp, 0xE9u);
  // Backing up reaches the lead byte, whose sequence is cut short, so only the final byte is
  // taken, with size 1.
  EXPECT_EQ(DecodeLastRune("\xE4\xB8", 2).size, 1);
}

TEST(UTF8, InvalidBytesCountOneAndBecomeReplacement) {
  const std::string s = "a\xFF\xE4\xB8\xAD\xE4\xB8z";  // a, bad, 中, two bad (truncated), z
  // Six: a, the bad byte, the three-byte character, the two bytes of the truncated sequence each
  // counted once, and z.
  EXPECT_EQ(RuneCount(s), 6u);
  EXPECT_EQ(ToValidUTF8(s), "a\xEF\xBF\xBD\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(TruncateRunes(s, 3), "a\xEF\xBF\xBD\xE4\xB8\xAD");
  EXPECT_EQ(TruncateRunes(s, 0), "");
  EXPECT_EQ(TruncateRunes("h\xC3\xA9llo", 10), "h\xC3\xA9llo");
  EXPECT_EQ(ToValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(UTF8, TruncateBytesBacksOffToBoundary) {
  const std::string s = "h\xC3\xA9\xF0\x9F\x98\x80!";  // h é 😀 !
  struct Case {
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {0, ""}, {1, "h"}, {2, "h"}, {3, "h\xC3\xA9"}, {4, "h\xC3\xA9"}, {6, "h\xC3\xA9"},
      {7, "h\xC3\xA9\xF0\x9F\x98\x80"}, {8, s}, {100, s},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateBytes(s, c.n), c.want) << c.n;
}

TEST(UTF8, AppendRuneReplacesInvalidCodePoints) {
  std::string out;
  for (char32_t cp : {char32_t{0x24}, char32_t{0x7FF}, char32_t{0xD800}, char32_t{0x10FFFF},
                      char32_t{0x110000}})
    AppendRune(out, cp);
  // 0xD800 and 0x110000 each come out as the three-byte U+FFFD; 0x7FF is the largest two-byte
  // value and 0x10FFFF the largest four-byte value.
  EXPECT_EQ(out, "$\xDF\xBF\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvin::base::text
