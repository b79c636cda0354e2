#include <gtest/gtest.h>

#include "base/text/text.h"

namespace quorvin::base::text {
namespace {

TEST(Unicode, IsSpaceIsWhiteSpaceProperty) {
  for (uint32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(IsSpace(cp)) << std::hex << cp;
  for (uint32_t cp : {0x00, 0x1C, 0x200B, 0xFEFF, 0x180E, 0x2060, 0x78})
    EXPECT_FALSE(IsSpace(cp)) << std::hex << cp;
}

TEST(Unicode, IsPrint) {
  for (uint32_t cp : {0x20, 0x7E, 0xA1, 0xE9, 0x0301, 0x4E2D, 0xFFFD, 0x1F600, 0x20AC})
    EXPECT_TRUE(IsPrint(cp)) << std::hex << cp;
  // Unicode 15.0 additions: the ends of some of its new ranges.
  for (uint32_t cp : {0x0CF3, 0x0ECE, 0x11F00, 0x11F59, 0x1E030, 0x1E06D, 0x1FAF7, 0x1FAF8,
                      0x2B739, 0x31350, 0x323AF})
    EXPECT_TRUE(IsPrint(cp)) << std::hex << cp;
  // Spaces other than U+0020, format characters, controls, private use and unassigned are not.
  for (uint32_t cp : {0x09, 0x7F, 0x85, 0xA0, 0xAD, 0x200B, 0x2028, 0x3000, 0xE000, 0xFFFF,
                      0xE0001, 0x10FFFF, 0x11F11, 0x323B0})
    EXPECT_FALSE(IsPrint(cp)) << std::hex << cp;
}

TEST(Unicode, TrimSpaceAndFields) {
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 \t x y \xC2\x85\n"), "x y");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not space
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace("\xC2\xA0 \xE3\x80\x80"), "");
  EXPECT_EQ(TrimSpace(""), "");

  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields(" a\xE3\x80\x80" "b  c\xE2\x80\x8B\t"), (V{"a", "b", "c\xE2\x80\x8B"}));
  EXPECT_EQ(Fields("\xFF\xC2\xA0x"), (V{"\xFF", "x"}));
  EXPECT_EQ(Fields(" \t "), V{});
}

TEST(Unicode, Split) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("abc", ","), V{"abc"});
  EXPECT_EQ(Split("a\xC3\xA9\xFF", ""), (V{"a", "\xC3\xA9", "\xFF"}));
  EXPECT_EQ(Split("", ""), V{});
}

TEST(Unicode, CaseMapping) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Hello, World 1", "hello, world 1", "HELLO, WORLD 1"},
      {"\xC3\x80\xC3\xA9", "\xC3\xA0\xC3\xA9", "\xC3\x80\xC3\x89"},   // Àé
      {"\xC4\xB0", "i", "\xC4\xB0"},                                   // İ lowers to plain i
      {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},                            // ß has no one-letter upper
      {"\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},   // Σς
      {"\xE1\xBE\xB3", "\xE1\xBE\xB3", "\xE1\xBE\xBC"},               // ᾳ -> ᾼ, not ΑΙ
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},                           // KELVIN SIGN
      {"A\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},                     // invalid byte re-encoded
      {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
  }
}

TEST(Unicode, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"\xCF\x83", "\xCF\x82", true},             // σ ς
      {"\xCE\xA3", "\xCF\x82", true},             // Σ ς
      {"k", "\xE2\x84\xAA", true},                // KELVIN SIGN
      {"S", "\xC5\xBF", true},                    // long s
      {"\xC3\x9F", "\xE1\xBA\x9E", true},         // ß ẞ
      {"\xC3\x9F", "ss", false},                  // simple folding only
      {"\xC4\xB0", "i", false},                   // İ folds only to itself
      {"\xC4\xB1", "I", false},                   // ı likewise
      {"abc", "ab", false},
      {"\xFF", "\xFE", true},                     // both read as U+FFFD
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " " << Quote(c.a);
  }
  EXPECT_EQ(SimpleFold(0x212A), U'k');
  EXPECT_EQ(SimpleFold(U'K'), U'k');
  EXPECT_EQ(SimpleFold(0x130), char32_t{0x130});
}

}  // namespace
}  // namespace quorvin::base::text
