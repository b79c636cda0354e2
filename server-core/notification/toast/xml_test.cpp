/*
 * Checks the three text forms against one table of inputs, and the toast document built from
 * escaped parts.
 */
#include "server-core/notification/toast/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::servercore::notification::toast {
namespace {

// U+FFFD as the three UTF-8 bytes that every rejected byte or non-XML character turns into.
const std::string kBad = "\uFFFD";

TEST(TextForms, EscapeAndReplace) {
  struct Case {
    std::string in, xml, plain, markup;
  };
  // Each row gives an input and what escapeXML, plainText and markupText must return; the NUL row
  // is built with an explicit length of 6 so the embedded zero byte stays in the string.
  const Case cases[] = {
      {"plain text 中文 😀", "plain text 中文 😀", "plain text 中文 😀", "plain text 中文 😀"},
      {"a<b>c&d", "a&lt;b&gt;c&amp;d", "a<b>c&d", "a&lt;b&gt;c&amp;d"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;", "\"q\" 'a'", "\"q\" 'a'"},
      {"l1\nl2\tt\rr", "l1&#xA;l2&#x9;t&#xD;r", "l1\nl2\tt\rr", "l1\nl2\tt\rr"},
      {"del\x7f", "del\x7f", "del\x7f", "del\x7f"},
      {std::string("nul\0x\x01", 6), "nul" + kBad + "x" + kBad, "nul" + kBad + "x" + kBad,
       "nul" + kBad + "x" + kBad},
      // One replacement per byte that starts no valid sequence.
      {"\xff", kBad, kBad, kBad},
      {"\xe2\x82", kBad + kBad, kBad + kBad, kBad + kBad},
      {"\xed\xa0\x80", kBad + kBad + kBad, kBad + kBad + kBad, kBad + kBad + kBad},
      {"\xc0\x80", kBad + kBad, kBad + kBad, kBad + kBad},
      // U+FFFE is valid UTF-8 but no XML character; U+FFFD itself stays.
      {"\xef\xbf\xbe|\xef\xbf\xbd", kBad + "|" + kBad, kBad + "|" + kBad, kBad + "|" + kBad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeXML(c.in), c.xml) << c.in;
    EXPECT_EQ(plainText(c.in), c.plain) << c.in;
    EXPECT_EQ(markupText(c.in), c.markup) << c.in;
  }
}

// The launch attribute appears only with a non-empty URL, and & in the URL becomes &amp; inside
// it.
TEST(BuildToastXML, Forms) {
  struct Case {
    std::string title, body, url, want;
  };
  // The third case shows < and a line feed in title and body turned into &lt; and &#xA;.
  const Case cases[] = {
      {"T", "B", "",
       "<toast><visual><binding template=\"ToastGeneric\"><text>T</text><text>B</text></binding>"
       "</visual></toast>"},
      {"T", "B", "https://h/x?a=1&b=2",
       "<toast activationType=\"protocol\" launch=\"https://h/x?a=1&amp;b=2\"><visual><binding "
       "template=\"ToastGeneric\"><text>T</text><text>B</text></binding></visual></toast>"},
      {"loss <5%", "scope\nfirst line", "quorvin://incident/inc_1",
       "<toast activationType=\"protocol\" launch=\"quorvin://incident/inc_1\"><visual><binding "
       "template=\"ToastGeneric\"><text>loss &lt;5%</text><text>scope&#xA;first line</text>"
       "</binding></visual></toast>"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildToastXML(c.title, c.body, c.url), c.want);
}

}  // namespace
}  // namespace quorvin::servercore::notification::toast
