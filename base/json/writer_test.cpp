/*
 * Checks the Writer's text rules through Marshal and by direct calls: string escaping, including
 * special bytes at every offset of a longer run and the raw-read behaviour of each, float and
 * integer layout, failures for non-finite floats, agreement of times with the time formatter, and
 * hand-written composites. Expected texts are built by hand or from the output of the single-byte
 * case.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/json.h"

namespace quorvin::base::json {
namespace {

// Wraps s in quotes without escaping, to build the expected output.
std::string Quoted(std::string_view s) {
  std::string out(1, '"');
  out.append(s);
  out.push_back('"');
  return out;
}

TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL stays raw
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},          // cut sequence: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    auto got = Marshal(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << "input: " << c.in;
  }
}

// Long runs are scanned eight bytes at a time: a special byte must be caught at any position.
TEST(WriterTest, SpecialBytesAtEveryPosition) {
  // Includes bytes that need no escape (a space, DEL, a valid two-byte sequence) as controls.
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\x01", "\x1f", "\xFF",
                                  "\xC3\xA9", "\xE2\x80\xA8", " ", "\x7f"};
  for (const std::string& sp : specials) {
    const std::string alone = *Marshal(sp);
    // The expected escape of each special is taken from its output when marshalled alone, minus
    // the quotes.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t pos = 0; pos < 20; pos++) {
      // Twenty filler bytes around the special put it at offsets 0 through 19 of the input.
      const std::string in = std::string(pos, 'a') + sp + std::string(19 - pos, 'b');
      EXPECT_EQ(*Marshal(in), Quoted(std::string(pos, 'a') + escaped + std::string(19 - pos, 'b')))
          << "byte " << int(static_cast<unsigned char>(sp[0])) << " at " << pos;
      std::string back;
      ASSERT_FALSE(Unmarshal(*Marshal(in), back));
      // An invalid byte reads back as U+FFFD, not as itself, so it cannot round-trip.
      if (sp != "\xFF") {
        EXPECT_EQ(back, in);
      }
      // Read raw, a control byte or a quote is a syntax error wherever it stands.
      if (sp == "\\") continue;
      // Only control bytes and a bare quote must fail when read raw; the invalid byte 0xFF is
      // expected to be accepted.
      const bool bad = static_cast<unsigned char>(sp[0]) < 0x20 || sp == "\"";
      EXPECT_EQ(static_cast<bool>(Unmarshal(Quoted(in), back)), bad) << pos;
    }
  }
}

TEST(WriterTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {123456789, "123456789"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {-2.5, "-2.5"},
      {1.5e300, "1.5e+300"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.0000012345, "0.0000012345"},
  };
  for (const Case& c : cases) {
    auto got = Marshal(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.want;
  }
  // Float32 values get float-precision shortest text, so 0.1f is "0.1" rather than a long double
  // expansion.
  EXPECT_EQ(*Marshal(0.1f), "0.1");
  EXPECT_EQ(*Marshal(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(*Marshal(1e21f), "1e+21");
  EXPECT_EQ(*Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(*Marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(*Marshal(int8_t{-5}), "-5");
}

TEST(WriterTest, NonFiniteFloatsFail) {
  auto nan = Marshal(std::nan(""));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text(), "json: unsupported value: NaN");
  EXPECT_FALSE(Marshal(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Marshal(-std::numeric_limits<float>::infinity()));
  // A failure deep inside leaves an appended-to buffer as it was.
  std::string out = "keep";
  std::vector<double> v = {1, 2, std::nan("")};
  // The returned Error is true on failure; out must still be "keep" because the writer discarded
  // its partial text.
  EXPECT_TRUE(AppendMarshal(out, v));
  EXPECT_EQ(out, "keep");
}

TEST(WriterTest, TimesMatchTheTimeFormatter) {
  // The cases include the zero Time, offsets with leftover seconds, nanoseconds needing leading
  // zeros, and both ends of the year range.
  const time::Time cases[] = {
      time::Time(),
      time::Time::Unix(0),
      time::Time::Date(2026, 12, 14, 10, 30, 0, 500'000'000, 3600),
      time::Time::Date(2026, 1, 2, 3, 4, 5, 123'456'789, -(9 * 3600 + 30 * 60)),
      time::Time::Date(1999, 12, 31, 23, 59, 59, 1, 45),   // offset seconds are not shown
      time::Time::Date(2000, 6, 1, 0, 0, 0, 10, -45),
      time::Time::Date(0, 1, 1, 0, 0, 0, 0),
      time::Time::Date(9999, 12, 31, 23, 59, 59, 999'999'999),
  };
  for (const time::Time& t : cases) {
    auto got = Marshal(t);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Quoted(time::FormatRFC3339Nano(t)));
  }
}

TEST(WriterTest, HandWrittenComposites) {
  std::string out;
  {
    Writer w(&out);
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    // The first Element writes no comma since the last byte is '['.
    w.Element();
    w.Int(1);
    w.Element();
    w.String("<");
    w.EndArray();
    w.Key("b");
    w.Null();
    w.EndObject();
  }
  EXPECT_EQ(out, R"({"a":[1,"\u003c"],"b":null})");
}

}  // namespace
}  // namespace quorvin::base::json
