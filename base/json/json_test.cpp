/*
 * Tests the codec through its public calls. One wide record shows Marshal's omit, null and
 * ordering rules, the failures that abort a whole encoding, and indented output. A second record
 * drives Unmarshal through name matching, null handling, type and syntax errors, string decoding,
 * duplicate members, the depth bound, times, bytes and raw text. Then come the streaming Decoder
 * and strict mode, and finally a per-field hook and a Codec specialisation. Every test builds its
 * own values, so no test depends on another's state.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::base::json {
namespace {

// Every field is kOmitEmpty, so a zero Params encodes as {} and one with only timeout_ms and
// headers set leaves method out.
struct Params {
  int32_t timeout_ms = 0;
  std::string method;
  std::map<std::string, std::string> headers;
  static constexpr auto JsonFields() {
    return Fields(Field("timeout_ms", &Params::timeout_ms, kOmitEmpty),
                  Field("method", &Params::method, kOmitEmpty),
                  Field("headers", &Params::headers, kOmitEmpty));
  }
};

// Embedded in Rec and Target, so fps and frames sit at the top level of their JSON; fps has no
// mark and is always written, frames only when non-zero.
struct Sample {
  double fps = 0;
  int64_t frames = 0;
  static constexpr auto JsonFields() {
    return Fields(Field("fps", &Sample::fps), Field("frames", &Sample::frames, kOmitEmpty));
  }
};

// Exercises every kind of member and mark once.
struct Rec {
  std::string id;
  std::string name;
  int32_t serial = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<int64_t> count;
  std::optional<double> level;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> exe;
  std::vector<std::string> scopes;
  // kNullIfEmpty writes this empty list as null, while tags, unmarked, is written as [] when
  // empty.
  std::vector<std::string> never_filled;
  std::map<std::string, std::string> labels;
  // Integer keys become decimal text and are sorted as text, not as numbers (see FilledRecord).
  std::map<int64_t, int> by_code;
  Params params;
  std::shared_ptr<Params> ref;
  std::optional<Params> opt_params;
  Sample sample;
  time::Time ts;
  time::Time created;
  std::optional<time::Time> seen;
  Bytes key;
  RawMessage raw;

  static constexpr auto JsonFields() {
    return Fields(Field("id", &Rec::id),
                  Field("name", &Rec::name, kOmitEmpty),
                  Field("serial", &Rec::serial, kOmitEmpty),
                  Field("flag", &Rec::flag, kOmitEmpty),
                  Field("ratio", &Rec::ratio, kOmitEmpty),
                  Field("count", &Rec::count, kOmitEmpty),
                  Field("level", &Rec::level),
                  Field("tags", &Rec::tags),
                  Field("exe", &Rec::exe),
                  Field("scopes", &Rec::scopes, kOmitEmpty),
                  Field("never_filled", &Rec::never_filled, kNullIfEmpty),
                  Field("labels", &Rec::labels, kOmitEmpty),
                  Field("by_code", &Rec::by_code, kOmitEmpty),
                  Field("params", &Rec::params, kOmitEmpty),
                  Field("ref", &Rec::ref, kOmitEmpty),
                  Field("opt_params", &Rec::opt_params),
                  Embed(&Rec::sample),
                  Field("ts", &Rec::ts, kOmitEmpty),
                  Field("created", &Rec::created),
                  Field("seen", &Rec::seen, kOmitEmpty),
                  Field("key", &Rec::key, kOmitEmpty),
                  Field("raw", &Rec::raw));
  }
};

TEST(MarshalTest, EmptyRecordShowsOmitAndNullRules) {
  // Omitted: zero scalars, absent optionals, empty lists and maps under kOmitEmpty. Written: the
  // by-value record and the times despite kOmitEmpty, absent optionals as null, a plain empty
  // list as [], kNullIfEmpty as null, an absent raw message as null. The embedded record's
  // members stand in its place.
  Rec r;
  auto got = Marshal(r);
  ASSERT_TRUE(got) << got.error().text();
  // Members follow field order. params is {} because all its own fields are omitted. fps alone
  // stands for the embedded Sample, since frames is zero under kOmitEmpty.
  EXPECT_EQ(*got,
            R"({"id":"","level":null,"tags":[],"exe":null,"never_filled":null,"params":{},)"
            R"("opt_params":null,"fps":0,"ts":"0001-01-01T00:00:00Z",)"
            R"("created":"0001-01-01T00:00:00Z","raw":null})");
}

TEST(MarshalTest, FilledRecord) {
  Rec r;
  r.id = "a<b";
  r.name = "n";
  r.serial = -3;
  r.flag = true;
  r.ratio = 0.25;
  r.count = 0;  // present zero is written
  // 1e21 goes out in exponent form with an explicit sign, 1e+21.
  r.level = 1e21;
  r.tags = {"x"};
  r.exe = std::vector<std::string>{};  // present and empty
  // Empty under kOmitEmpty, so scopes does not appear at all, while exe, present and empty, is
  // written as [].
  r.scopes = {};
  r.never_filled = {"y"};
  // Keys sort by raw bytes: B (0x42) before a (0x61) before b, and the two-byte key with lead byte
  // 0xC3 last.
  r.labels = {{"b", "2"}, {"a", "1"}, {"B", "0"}, {"\xC3\xA9", "e"}};
  // As text, "-1" < "10" < "9", because '-' (0x2D) sorts before '1' and '1' before '9'.
  r.by_code = {{10, 1}, {9, 2}, {-1, 3}};
  r.params.timeout_ms = 500;
  r.params.headers = {{"X", "y"}};
  // Present but zero, so written as {} despite kOmitEmpty; opt_params likewise.
  r.ref = std::make_shared<Params>();
  r.opt_params = Params{};
  r.sample = {59.5, 7};
  // The offset of 3600 seconds appears as +01:00, and 500'000'000 ns as .5.
  r.ts = time::Time::Date(2026, 12, 14, 10, 30, 0, 500'000'000, 3600);
  r.seen = time::Time::Unix(0);
  // Bytes 00 01 FF give the bits 000000 000000 000111 111111, that is base64 A A H /, so "AAH/";
  // three bytes need no padding.
  r.key.data = std::string("\x00\x01\xff", 3);
  r.raw.text = "{ \"k\" : [1, 2, \"<\"] }";
  auto got = Marshal(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got,
            R"({"id":"a\u003cb","name":"n","serial":-3,"flag":true,"ratio":0.25,"count":0,)"
            R"("level":1e+21,"tags":["x"],"exe":[],"never_filled":["y"],)"
            R"("labels":{"B":"0","a":"1","b":"2","é":"e"},"by_code":{"-1":3,"10":1,"9":2},)"
            R"("params":{"timeout_ms":500,"headers":{"X":"y"}},"ref":{},"opt_params":{},)"
            R"("fps":59.5,"frames":7,"ts":"2026-12-14T10:30:00.5+01:00",)"
            R"("created":"0001-01-01T00:00:00Z","seen":"1970-01-01T00:00:00Z","key":"AAH/",)"
            R"("raw":{"k":[1,2,"\u003c"]}})");

  // And it reads back to the same text.
  Rec back;
  // Decoding the encoded text and encoding again must give identical text.
  ASSERT_FALSE(Unmarshal(*got, back));
  EXPECT_EQ(*Marshal(back), *got);
}

TEST(MarshalTest, WholeEncodingFails) {
  Rec r;
  // NaN fails the whole Marshal rather than writing a partial text.
  r.level = std::nan("");
  EXPECT_EQ(Marshal(r).error().text(), "json: unsupported value: NaN");

  Rec t;
  // Years 10000 and -1 fall outside 0..9999, so encoding fails.
  t.created = time::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  EXPECT_FALSE(Marshal(t));
  t.created = time::Time::Date(-1, 1, 1, 0, 0, 0, 0);
  EXPECT_FALSE(Marshal(t));

  Rec raw;
  // An unterminated object and two values in a row are both invalid JSON, so the raw message
  // cannot be written.
  raw.raw.text = "{\"a\":";
  EXPECT_FALSE(Marshal(raw));
  raw.raw.text = "1 2";
  EXPECT_FALSE(Marshal(raw));
}

TEST(MarshalTest, IndentAndEncode) {
  Params p;
  p.timeout_ms = 5;
  p.headers = {{"a", "b"}};
  auto ind = MarshalIndent(p);
  ASSERT_TRUE(ind);
  // Two spaces per level, one space after the colon, and closing brackets at the parent's
  // indentation.
  EXPECT_EQ(*ind, "{\n  \"timeout_ms\": 5,\n  \"headers\": {\n    \"a\": \"b\"\n  }\n}");
  Rec r;
  auto rind = MarshalIndent(r);
  ASSERT_TRUE(rind);
  // Empty containers stay [] and {} on the key's line instead of opening a new level.
  EXPECT_NE(rind->find("\"tags\": [],"), std::string::npos);
  EXPECT_NE(rind->find("\"params\": {},"), std::string::npos);
  // Encode is the compact text plus one newline.
  EXPECT_EQ(*Encode(p), R"({"timeout_ms":5,"headers":{"a":"b"}})" "\n");
}

// Decoding --------------------------------------------------------------------------------------

struct Target {
  int64_t interval_sec = 0;
  int32_t small = 0;
  uint64_t big = 0;
  uint8_t tiny = 0;
  double value = 0;
  float f32 = 0;
  bool on = false;
  std::string kind;
  // id and ID differ only in case; MemberNames uses them to show that an exact match beats a
  // folded one.
  std::string id;
  std::string ID;
  std::optional<int32_t> opt;
  std::vector<int> list;
  std::optional<std::vector<int>> maybe;
  std::map<std::string, int> m;
  Params params;
  std::unique_ptr<Params> ref;
  Sample sample;
  time::Time ts;
  Bytes key;
  RawMessage raw;
  Value any;

  static constexpr auto JsonFields() {
    return Fields(Field("interval_sec", &Target::interval_sec), Field("small", &Target::small),
                  Field("big", &Target::big), Field("tiny", &Target::tiny),
                  Field("value", &Target::value), Field("f32", &Target::f32),
                  Field("on", &Target::on), Field("kind", &Target::kind), Field("id", &Target::id),
                  Field("ID", &Target::ID), Field("opt", &Target::opt),
                  Field("list", &Target::list), Field("maybe", &Target::maybe),
                  Field("m", &Target::m), Field("params", &Target::params),
                  Field("ref", &Target::ref), Embed(&Target::sample), Field("ts", &Target::ts),
                  Field("key", &Target::key), Field("raw", &Target::raw),
                  Field("any", &Target::any));
  }
};

TEST(UnmarshalTest, MemberNames) {
  Target t;
  // Keys in any case reach their field; fps and FRAMES land in the embedded Sample.
  ASSERT_FALSE(Unmarshal(R"({"Interval_SEC":5,"KIND":"k","fps":2,"FRAMES":3})", t));
  EXPECT_EQ(t.interval_sec, 5);
  EXPECT_EQ(t.kind, "k");
  EXPECT_EQ(t.sample.fps, 2);  // flattened members decode into the embedded record
  EXPECT_EQ(t.sample.frames, 3);

  // The exact key wins over a case-folded one; without an exact match the first field in order.
  Target e;
  // "ID" matches ID exactly; "iD" matches neither exactly, folds to both, and the earlier field,
  // id, takes it.
  ASSERT_FALSE(Unmarshal(R"({"ID":"upper","iD":"folded"})", e));
  EXPECT_EQ(e.ID, "upper");
  EXPECT_EQ(e.id, "folded");

  // Unicode simple folding: KELVIN SIGN folds to k; unknown members are ignored.
  Target k;
  // The unknown member other is skipped whole, its nested array and object included.
  ASSERT_FALSE(Unmarshal("{\"\xE2\x84\xAAind\":\"kelvin\",\"other\":[1,{}]}", k));
  EXPECT_EQ(k.kind, "kelvin");
}

TEST(UnmarshalTest, NullLeavesScalarsAndClearsOptionals) {
  Target t;
  t.interval_sec = 7;
  t.kind = "keep";
  t.on = true;
  t.params.method = "GET";
  t.ts = time::Time::Unix(5);
  t.opt = 1;
  t.list = {1};
  t.maybe = std::vector<int>{1};
  t.m = {{"a", 1}};
  t.ref = std::make_unique<Params>();
  t.key.data = "k";
  // Every member here is null: scalars, the time and the by-value record keep their values, while
  // the optional, lists, map, pointer and Bytes become absent or empty.
  ASSERT_FALSE(Unmarshal(
      R"({"interval_sec":null,"kind":null,"on":null,"params":null,"ts":null,"opt":null,)"
      R"("list":null,"maybe":null,"m":null,"ref":null,"key":null,"raw":null,"any":null})",
      t));
  EXPECT_EQ(t.interval_sec, 7);
  EXPECT_EQ(t.kind, "keep");
  EXPECT_TRUE(t.on);
  EXPECT_EQ(t.params.method, "GET");
  EXPECT_EQ(t.ts, time::Time::Unix(5));
  EXPECT_FALSE(t.opt);
  EXPECT_TRUE(t.list.empty());
  EXPECT_FALSE(t.maybe);
  EXPECT_TRUE(t.m.empty());
  EXPECT_FALSE(t.ref);
  EXPECT_TRUE(t.key.data.empty());
  // A raw message keeps the text null, which stays distinct from an absent (empty) one.
  EXPECT_EQ(t.raw.text, "null");
  EXPECT_TRUE(t.any.is_null());

  // A top-level null changes nothing and is no error.
  EXPECT_FALSE(Unmarshal("null", t));
  EXPECT_EQ(t.kind, "keep");

  // [] is present and empty; null was absent.
  ASSERT_FALSE(Unmarshal(R"({"maybe":[]})", t));
  ASSERT_TRUE(t.maybe);
  EXPECT_TRUE(t.maybe->empty());
}

// Each case decodes into a fresh Target. 1.0 is refused though integral, because any fraction or
// exponent disqualifies an integer target; -0 is refused for uint64; 1e39 is beyond float32. The
// number text appears for numeric targets, not for the bool, string or time fields, and nested
// fields use a dotted path.
TEST(UnmarshalTest, TypeErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"interval_sec":"5"})", "json: cannot decode string into field interval_sec of type int64"},
      {R"({"interval_sec":1.5})", "json: cannot decode number 1.5 into field interval_sec of type int64"},
      {R"({"interval_sec":1.0})", "json: cannot decode number 1.0 into field interval_sec of type int64"},
      {R"({"interval_sec":1e3})", "json: cannot decode number 1e3 into field interval_sec of type int64"},
      {R"({"interval_sec":9223372036854775808})",
       "json: cannot decode number 9223372036854775808 into field interval_sec of type int64"},
      {R"({"small":2147483648})", "json: cannot decode number 2147483648 into field small of type int32"},
      {R"({"small":-2147483649})", "json: cannot decode number -2147483649 into field small of type int32"},
      {R"({"big":-1})", "json: cannot decode number -1 into field big of type uint64"},
      {R"({"big":-0})", "json: cannot decode number -0 into field big of type uint64"},
      {R"({"big":18446744073709551616})",
       "json: cannot decode number 18446744073709551616 into field big of type uint64"},
      {R"({"tiny":256})", "json: cannot decode number 256 into field tiny of type uint8"},
      {R"({"value":1e400})", "json: cannot decode number 1e400 into field value of type float64"},
      {R"({"f32":1e39})", "json: cannot decode number 1e39 into field f32 of type float32"},
      {R"({"on":1})", "json: cannot decode number into field on of type bool"},
      {R"({"kind":5})", "json: cannot decode number into field kind of type string"},
      {R"({"list":{}})", "json: cannot decode object into field list of type []int32"},
      {R"({"list":[1,"x"]})", "json: cannot decode string into field list of type int32"},
      {R"({"m":[]})", "json: cannot decode array into field m of type map[string]int32"},
      {R"({"params":{"timeout_ms":"x"}})",
       "json: cannot decode string into field params.timeout_ms of type int32"},
      {R"({"params":"x"})", "json: cannot decode string into field params of type object"},
      {R"({"ts":5})", "json: cannot decode number into field ts of type time"},
      {R"({"key":true})", "json: cannot decode bool into field key of type bytes"},
      {R"({"opt":"x"})", "json: cannot decode string into field opt of type int32"},
  };
  // Besides the message, errors::As must find the TypeError payload, so callers can read its field
  // and offset.
  for (const Case& c : cases) {
    Target t;
    Error err = Unmarshal(c.in, t);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.err) << c.in;
    EXPECT_NE(errors::As<TypeError>(err), nullptr) << c.in;
  }

  // Values that fit exactly.
  Target ok;
  // The extremes of each integer width are accepted, and 1e-400, too small for a double, becomes 0
  // rather than an error, unlike 1e400.
  ASSERT_FALSE(Unmarshal(
      R"({"interval_sec":-9223372036854775808,"small":-2147483648,"big":18446744073709551615,)"
      R"("tiny":255,"value":1e-400,"f32":-0.5})",
      ok));
  EXPECT_EQ(ok.interval_sec, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ok.small, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ok.big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ok.tiny, 255);
  EXPECT_EQ(ok.value, 0);
  EXPECT_EQ(ok.f32, -0.5f);
}

TEST(UnmarshalTest, TypeErrorKeepsGoingAndReturnsTheFirst) {
  Target t;
  t.small = 9;
  // small and big both mismatch, yet the returned error names small, the first in input order;
  // kind before it and on after it are still decoded.
  Error err = Unmarshal(R"({"kind":"before","small":"x","big":-1,"on":true,"m":{"a":"s","b":2}})", t);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::As<TypeError>(err)->field, "small");
  EXPECT_EQ(t.kind, "before");
  EXPECT_EQ(t.small, 9);  // the mismatched field keeps its value
  EXPECT_TRUE(t.on);      // members after the error are decoded
  // A map stores the key of a mismatched value with the zero value.
  EXPECT_EQ(t.m, (std::map<std::string, int>{{"a", 0}, {"b", 2}}));
}

TEST(UnmarshalTest, SyntaxErrorsChangeNothing) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {R"({"kind":"x"} x)", "json: invalid character 'x' after top-level value"},
      {R"({"kind":"x"}{})", "json: invalid character '{' after top-level value"},
      {R"({"kind":"x",})", "json: invalid character '}' looking for beginning of object key string"},
      {R"({"kind":"x")", "json: unexpected end of JSON input"},
      {R"({"kind" "x"})", "json: invalid character '\"' after object key"},
      {R"({"list":[1,]})", "json: invalid character ']' looking for beginning of value"},
      {R"({"list":[1 2]})", "json: invalid character '2' after array element"},
      {R"({"kind":"a)" "\x01" R"("})", "json: invalid character '\\x01' in string literal"},
      {R"({"kind":"\x"})", "json: invalid character 'x' in string escape code"},
      {R"({"kind":"\u12g4"})", "json: invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"value":01})", "json: invalid character '1' after object key:value pair"},
      {R"({"value":-})", "json: invalid character '}' in numeric literal"},
      {R"({"value":1.})", "json: invalid character '}' after decimal point in numeric literal"},
      {R"({"value":1e})", "json: invalid character '}' in exponent of numeric literal"},
      {R"({"on":tru})", "json: invalid character '}' in literal true (expecting 'e')"},
      {R"({"kind":'x'})", "json: invalid character '\\'' looking for beginning of value"},
  };
  // Parsing finishes before any field is touched, so kind keeps its old value for every malformed
  // input.
  for (const Case& c : cases) {
    Target t;
    t.kind = "unchanged";
    Error err = Unmarshal(c.in, t);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.err) << c.in;
    EXPECT_NE(errors::As<SyntaxError>(err), nullptr) << c.in;
    EXPECT_EQ(t.kind, "unchanged") << c.in;
  }
  Target t;
  // White space of all four kinds around the value is accepted.
  EXPECT_FALSE(Unmarshal(" \t\r\n{\"kind\":\"x\"} \n", t));
}

TEST(UnmarshalTest, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},                // lone high surrogate
      {R"("\udc00x")", "\xEF\xBF\xBDx"},              // lone low surrogate
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},      // high surrogate then a non-surrogate
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},          // invalid byte
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x80\xA8\x7f\"", "\xE2\x80\xA8\x7f"},
  };
  // Each input is one JSON string decoded straight into a std::string. A high surrogate with no
  // low partner becomes U+FFFD, and a following valid pair still decodes. A rejected three-byte
  // sequence gives one replacement per byte.
  for (const Case& c : cases) {
    std::string got;
    ASSERT_FALSE(Unmarshal(c.in, got)) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(UnmarshalTest, DuplicatesMerge) {
  Target t;
  ASSERT_FALSE(Unmarshal(
      R"({"kind":"a","kind":"b","list":[1,2],"list":[3],"params":{"timeout_ms":1},)"
      R"("params":{"method":"GET"},"m":{"x":1},"m":{"y":2,"x":3}})",
      t));
  // For kind the last member wins, and the list is replaced, not appended; params and m merge
  // across both objects, and the later x=3 overwrites x=1.
  EXPECT_EQ(t.kind, "b");
  EXPECT_EQ(t.list, std::vector<int>{3});
  EXPECT_EQ(t.params.timeout_ms, 1);
  EXPECT_EQ(t.params.method, "GET");
  EXPECT_EQ(t.m, (std::map<std::string, int>{{"x", 3}, {"y", 2}}));
}

TEST(UnmarshalTest, DepthBound) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  Value v;
  // Exactly kMaxDepth levels are accepted; one more fails.
  EXPECT_FALSE(Unmarshal(nested(kMaxDepth), v));
  Error err = Unmarshal(nested(kMaxDepth + 1), v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: exceeded max depth");
  // Far deeper, unterminated, and as objects: refused without exhausting the stack.
  EXPECT_EQ(Unmarshal(std::string(100000, '['), v).text(), "json: exceeded max depth");
  std::string objs;
  for (int i = 0; i < 100000; i++) objs += "{\"a\":";
  EXPECT_EQ(Unmarshal(objs, v).text(), "json: exceeded max depth");
  // The deepest accepted value encodes, copies and is destroyed without recursion trouble.
  ASSERT_FALSE(Unmarshal(nested(kMaxDepth), v));
  // Copying and encoding the deepest accepted Value exercise those paths at full depth.
  Value copy = v;
  EXPECT_EQ(*Marshal(copy), nested(kMaxDepth));
}

TEST(UnmarshalTest, TimesBytesRaw) {
  Target t;
  ASSERT_FALSE(Unmarshal(
      R"({"ts":"2026-12-14T10:00:00.123456789+02:00","key":"AQI\r\nD","raw":{"a" : [1, 2]}})",
      t));
  // 10:00 at +02:00 is 08:00 UTC, so the instant equals that UTC date.
  EXPECT_EQ(t.ts, time::Time::Date(2026, 12, 14, 8, 0, 0, 123456789));
  EXPECT_EQ(t.ts.Offset(), 7200);  // the sender's offset is kept
  // CR and LF inside the base64 are skipped, leaving AQID, which decodes to 01 02 03.
  EXPECT_EQ(t.key.data, "\x01\x02\x03");
  // Raw text keeps its inner spaces; decoding does not compact it.
  EXPECT_EQ(t.raw.text, R"({"a" : [1, 2]})");

  // A bad time stops decoding; a bad base64 text is kept as the error and decoding goes on.
  Target bad;
  Error err = Unmarshal(R"({"kind":"k","ts":"2026-13-01T00:00:00Z","on":true})", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(bad.kind, "k");
  // ts fails to parse and stops decoding, so on, after it, stays false while kind, before it, was
  // set.
  EXPECT_FALSE(bad.on);
  Target b64;
  // "!!" is not base64: an error is returned, yet on, after it, is still decoded.
  ASSERT_TRUE(Unmarshal(R"({"key":"!!","on":true})", b64));
  EXPECT_TRUE(b64.on);
}

TEST(DecoderTest, StreamAndStrictMode) {
  Decoder d(R"( {"kind":"a"} {"kind":"b"} )");
  Target t;
  ASSERT_FALSE(d.Decode(t));
  EXPECT_EQ(t.kind, "a");
  // EnsureEnd only looks ahead; the second value is still there for the next Decode.
  EXPECT_TRUE(errors::Is(d.EnsureEnd(), MultipleValues()));
  ASSERT_FALSE(d.Decode(t));
  EXPECT_EQ(t.kind, "b");
  EXPECT_FALSE(d.EnsureEnd());
  // After both values only white space remains.
  EXPECT_TRUE(errors::Is(d.Decode(t), EndOfInput()));

  // Whatever follows the first value is not read by Decode; EnsureEnd reports it.
  Decoder junk(R"({"kind":"a"} x)");
  // Decode stops after the first value and never sees x; EnsureEnd then parses x and reports the
  // syntax error.
  ASSERT_FALSE(junk.Decode(t));
  Error err = junk.EnsureEnd();
  ASSERT_TRUE(err);
  EXPECT_NE(errors::As<SyntaxError>(err), nullptr);

  Decoder strict(R"({"KIND":"c","zz":1,"on":true})");
  strict.DisallowUnknownFields();
  Target s;
  err = strict.Decode(s);
  ASSERT_TRUE(err);
  // The unknown member is recorded and decoding goes on, so on is set too.
  EXPECT_EQ(err.text(), "json: unknown field \"zz\"");
  EXPECT_EQ(s.kind, "c");  // case-insensitive matching holds in strict mode too
  EXPECT_TRUE(s.on);

  EXPECT_TRUE(errors::Is(Decoder("  \n").Decode(s), EndOfInput()));
}

// Hooks ------------------------------------------------------------------------------------------

// A duration carried as whole milliseconds.
struct Millis {
  // Field hook that writes the duration as an integer count of milliseconds.
  static Error Encode(Writer& w, const time::Duration& d) {
    w.Int(d.WholeMilliseconds());
    return Error();
  }
  static Error Decode(Node n, time::Duration& d) {
    // A hook's Decode is also called for null; returning here leaves the duration unchanged, as
    // for a built-in scalar.
    if (n.is_null()) return Error();
    int64_t ms = 0;
    // Delegating to json::Decode turns a wrong type into a TypeError of type int64 under this
    // field's key, as the last check of HookTest shows.
    if (Error e = json::Decode(n, ms)) return e;
    d = time::Millisecond * ms;
    return Error();
  }
  // With kOmitEmpty, a zero duration is left out.
  static bool IsEmpty(const time::Duration& d) { return d.count() == 0; }
};

// A field that tells absent, null and a value apart.
struct TriState {
  // kAbsent is the default and is only left when Decode runs, which happens only for a member that
  // is present.
  enum State { kAbsent, kNull, kSet } state = kAbsent;
  std::string value;
};

struct Patch {
  time::Duration timeout;
  TriState note;
  static constexpr auto JsonFields() {
    return Fields(Field<Millis>("timeout_ms", &Patch::timeout, kOmitEmpty),
                  Field("note", &Patch::note, kOmitEmpty));
  }
};

}  // namespace

// Codec for every TriState: a null member and a string member are told apart from a member that
// never appeared.
template <>
struct Codec<TriState> {
  static Error Encode(Writer& w, const TriState& t) {
    // kAbsent also writes null here, but under kOmitEmpty IsEmpty drops the member before Encode
    // runs, so an absent note has no member at all.
    if (t.state == TriState::kSet) w.String(t.value);
    else w.Null();
    return Error();
  }
  static Error Decode(Node n, TriState& t) {
    if (n.is_null()) {
      t.state = TriState::kNull;
      return Error();
    }
    // MismatchError yields a TypeError; the test shows it carries the field name and the number
    // text, and decoding continues.
    if (n.kind() != Node::Kind::kString) return MismatchError(n, "string or null");
    t.state = TriState::kSet;
    t.value = std::string(n.text());
    return Error();
  }
  static bool IsEmpty(const TriState& t) { return t.state == TriState::kAbsent; }
};

namespace {

TEST(HookTest, FieldHookAndCodec) {
  Patch p;
  // A zero timeout and an absent note are both empty under kOmitEmpty, so nothing is written.
  EXPECT_EQ(*Marshal(p), "{}");
  p.timeout = time::Millisecond * 1500;
  p.note.state = TriState::kNull;
  EXPECT_EQ(*Marshal(p), R"({"timeout_ms":1500,"note":null})");

  Patch a, b, c;
  ASSERT_FALSE(Unmarshal(R"({"timeout_ms":250})", a));
  EXPECT_EQ(a.timeout, time::Millisecond * 250);
  EXPECT_EQ(a.note.state, TriState::kAbsent);
  ASSERT_FALSE(Unmarshal(R"({"note":null})", b));
  EXPECT_EQ(b.note.state, TriState::kNull);
  ASSERT_FALSE(Unmarshal(R"({"note":"x"})", c));
  EXPECT_EQ(c.note.state, TriState::kSet);

  // A hook's mismatch is a type error naming the field; decoding goes on.
  Patch d;
  Error err = Unmarshal(R"({"note":5,"timeout_ms":1})", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot decode number 5 into field note of type string or null");
  // timeout_ms, after the failing note, was still decoded to 1 ms.
  EXPECT_EQ(d.timeout, time::Millisecond);
  err = Unmarshal(R"({"timeout_ms":"x"})", d);
  EXPECT_EQ(err.text(), "json: cannot decode string into field timeout_ms of type int64");
}

}  // namespace
}  // namespace quorvin::base::json
