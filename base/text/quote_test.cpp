/*
 * Checks Quote against a table of inputs paired with the Go %q text expected for each, then checks
 * that QuotePrefix cuts after n code points before quoting.
 */
#include <gtest/gtest.h>

#include "base/text/text.h"

namespace quorvin::base::text {
namespace {

TEST(Quote, LikeGoQ) {
  struct Case {
    std::string in, want;
  };
  // Raw strings hold the escaped text Quote must produce; plain strings hold characters that must
  // pass through unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate: three invalid bytes
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},  // Chinese kept
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // a real U+FFFD is printable
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF0\x9F\xAB\xB7", "\"\xF0\x9F\xAB\xB7\""},  // U+1FAF7, new in Unicode 15.0
      {"\xF0\xB1\x8D\x90", "\"\xF0\xB1\x8D\x90\""},  // U+31350, new in Unicode 15.0
      {"\xF0\xB2\x8E\xB0", R"("\U000323b0")"},          // unassigned
  };
  // Each case is checked on its own, so one failure does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Quote, Prefix) {
  // With n = 2 the two-byte character is the second code point and is kept whole, not split.
  EXPECT_EQ(QuotePrefix("h\xC3\xA9llo", 2), "\"h\xC3\xA9\"");
  // An invalid byte counts as one code point and is shown as a \x escape, so n = 2 stops right
  // after it.
  EXPECT_EQ(QuotePrefix("a\xFF" "bc", 2), R"("a\xff")");
  // An n larger than the code point count quotes the whole text.
  EXPECT_EQ(QuotePrefix("ab", 64), R"("ab")");
  // With n = 0 only the two quote marks remain.
  EXPECT_EQ(QuotePrefix("ab", 0), R"("")");
}

}  // namespace
}  // namespace quorvin::base::text
