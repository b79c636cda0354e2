/*
 * Tests Encode and Decode against hand-built wire bytes. Bytes turns a list of ints into a string.
 * Head builds a 12-byte header, and Record builds a resource whose name points to offset 12, where
 * kExample sits right after the header. Table-driven cases check that each malformed message fails
 * with a "dns: "-prefixed error naming its fault, and that each Message that cannot go on the wire
 * fails in Encode. Round trips check that decoded messages encode, decode and encode again to the
 * same bytes.
 */
#include "agent/internal/dnsmsg/dnsmsg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace quorvin::agent::dnsmsg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each int should be between 0 and 255; the char cast keeps only the low byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// "example.com." as labels, at offset 12 in every message below.
const std::string kExample = Bytes({7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0});

// The id is 0xbeef. The default flags 0x81 0x80 set response, RD and RA. The counts fill only the
// low bytes, so each is at most 255. The authority and additional counts are zero.
std::string Head(int qd, int an, int flags_hi = 0x81, int flags_lo = 0x80) {
  return Bytes({0xbe, 0xef, flags_hi, flags_lo, 0, qd, 0, an, 0, 0, 0, 0});
}

// A record at the question's name (pointer to offset 12), class IN, TTL 300.
std::string Record(int type, const std::string& rdata) {
  // The name is the pointer c0 0c to example.com. The type fills only its low byte. The class is
  // 1, the TTL 00 00 01 2c is 300, and the data length is big-endian.
  return Bytes({0xc0, 12, 0, type, 0, 1, 0, 0, 1, 0x2c, static_cast<int>(rdata.size() >> 8),
                static_cast<int>(rdata.size() & 0xff)}) +
         rdata;
}

// Expected: id 0, flags 0x0100 (RD only), one question, then the name, type 28 and class 1.
TEST(Encode, QueryHasTheExpectedWireForm) {
  Message q;
  q.header.recursion_desired = true;
  q.questions.push_back({"example.com.", kTypeAAAA, kClassIN});
  auto wire = Encode(q);
  ASSERT_TRUE(wire) << wire.error().text();
  EXPECT_EQ(*wire, Bytes({0, 0, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + kExample + Bytes({0, 28, 0, 1}));
}

TEST(Decode, ReadsHeaderFlagsAndEveryAnswerType) {
  // Flags 0x8783 and counts of 1 question and 8 answers. The CNAME, MX and NS data hold a label
  // followed by a pointer to 12, and the PTR data is only that pointer.
  const std::string wire =
      Bytes({0xbe, 0xef, 0x87, 0x83, 0, 1, 0, 8, 0, 0, 0, 0}) + kExample + Bytes({0, 1, 0, 1}) +
      Record(kTypeA, Bytes({93, 184, 216, 34})) +
      Record(kTypeAAAA, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})) +
      Record(kTypeCNAME, Bytes({3, 'w', 'w', 'w', 0xc0, 12})) +
      Record(kTypeMX, Bytes({0, 10, 4, 'm', 'a', 'i', 'l', 0xc0, 12})) +
      Record(kTypeNS, Bytes({2, 'n', 's', 0xc0, 12})) +
      Record(kTypeTXT, Bytes({2, 'h', 'i', 0, 3, 'a', '.', 'b'})) +
      Record(kTypePTR, Bytes({0xc0, 12})) +
      Record(6, Bytes({1, 2, 3}));  // a type read raw
  auto m = Decode(wire);
  ASSERT_TRUE(m) << m.error().text();
  const Header& h = m->header;
  EXPECT_EQ(h.id, 0xbeef);
  EXPECT_TRUE(h.response);
  EXPECT_EQ(h.opcode, 0);
  EXPECT_TRUE(h.authoritative);
  EXPECT_TRUE(h.truncated);
  EXPECT_TRUE(h.recursion_desired);
  EXPECT_TRUE(h.recursion_available);
  // The low four bits of 0x83 give 3.
  EXPECT_EQ(h.rcode, kRcodeNXDomain);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "example.com.");
  ASSERT_EQ(m->answers.size(), 8u);
  const auto& a = m->answers;
  EXPECT_EQ(a[0].name, "example.com.");
  EXPECT_EQ(a[0].ttl, 300u);
  EXPECT_EQ(a[0].addr.String(), "93.184.216.34");
  EXPECT_EQ(a[1].addr.String(), "2001:db8::1");
  EXPECT_EQ(a[2].target, "www.example.com.");
  EXPECT_EQ(a[3].preference, 10);
  EXPECT_EQ(a[3].target, "mail.example.com.");
  EXPECT_EQ(a[4].target, "ns.example.com.");
  // TXT strings come back as stored: one is empty, and the dot in "a.b" is not escaped.
  EXPECT_THAT(a[5].texts, ElementsAre("hi", "", "a.b"));
  EXPECT_EQ(a[6].target, "example.com.");
  EXPECT_EQ(a[7].type, 6);
  EXPECT_EQ(a[7].data, Bytes({1, 2, 3}));

  // What decodes encodes (uncompressed) and decodes to the same records.
  auto again = Encode(*m);
  // The re-encoding writes every name in full, so it is longer than the compressed input.
  ASSERT_TRUE(again) << again.error().text();
  auto m2 = Decode(*again);
  ASSERT_TRUE(m2) << m2.error().text();
  EXPECT_EQ(m2->answers[3].target, "mail.example.com.");
  EXPECT_THAT(m2->answers[5].texts, ElementsAre("hi", "", "a.b"));
  // A second encode must reproduce the first byte for byte.
  EXPECT_EQ(Encode(*m2).value(), *again);
}

TEST(Decode, OddBytesInNamesReadAsEscapesAndEncodeBack) {
  // One question with labels "a", '.' and byte 7, then a one-byte label holding a space, followed
  // by type 1 and class 1.
  const std::string wire = Head(1, 0) + Bytes({3, 'a', '.', 7, 1, 0x20, 0, 0, 1, 0, 1});
  auto m = Decode(wire);
  ASSERT_TRUE(m) << m.error().text();
  // The dot, byte 7 and the space read as \046, \007 and \032.
  EXPECT_EQ(m->questions[0].name, "a\\046\\007.\\032.");
  // Encode turns the escapes back into the exact original bytes.
  EXPECT_EQ(Encode(*m).value(), wire);
}

TEST(Decode, RejectsMalformedMessages) {
  // A question for example.com. with type A and class IN.
  const std::string q = kExample + Bytes({0, 1, 0, 1});
  std::string long_name;
  // Five 63-byte labels plus the zero: 5*64 + 1 = 321 wire bytes.
  for (int i = 0; i < 5; i++) long_name += std::string(1, 63) + std::string(63, 'x');
  long_name.push_back(0);
  // Traces for some cases. In "pointer loop", the question's pointer at offset 14 targets 20,
  // which is past its run start of 12, so it fails before any cycle. In "name over 255 through
  // pointers", the second name has a 64-byte label, and jumping back adds 192 more, so 256 fails
  // before the zero. In "record data beyond the message", 14 bytes keep the 12 fixed ones and 2 of
  // the 4 data bytes.
  const struct {
    const char* name;
    std::string wire;
    const char* fault;
  } cases[] = {
      {"empty", "", "shorter than its 12-byte header"},
      {"header cut", Head(0, 0).substr(0, 11), "shorter than its 12-byte header"},
      {"question count beyond the data", Head(2, 0) + q, "ends inside name"},
      {"name cut inside a label", Head(1, 0) + kExample.substr(0, 5), "ends inside name"},
      {"question type cut", Head(1, 0) + kExample + Bytes({0}), "ends inside question"},
      {"pointer to itself", Head(1, 0) + Bytes({0xc0, 12, 0, 1, 0, 1}), "does not point backwards"},
      {"pointer forwards", Head(1, 0) + Bytes({0xc0, 14, 0, 0, 1, 0, 1}), "does not point backwards"},
      {"pointer loop", Head(1, 1) + Bytes({1, 'a', 0xc0, 20, 0, 1, 0, 1}) + Bytes({1, 'b', 0xc0, 12}),
       "does not point backwards"},
      {"pointer cut", Head(1, 0) + Bytes({0xc0}), "ends inside name"},
      {"label over 63", Head(1, 0) + Bytes({64}) + std::string(64, 'x') + Bytes({0, 0, 1, 0, 1}),
       "label longer than 63"},
      {"reserved label type", Head(1, 0) + Bytes({0x80, 0, 0, 1, 0, 1}), "label longer than 63"},
      {"name over 255", Head(1, 0) + long_name + Bytes({0, 1, 0, 1}), "name longer than 255"},
      {"name over 255 through pointers",
       Head(2, 0) + long_name.substr(0, 192) + Bytes({0, 0, 1, 0, 1}) + Bytes({63}) + std::string(63, 'y') +
           Bytes({0xc0, 12, 0, 1, 0, 1}),
       "name longer than 255"},
      {"record data beyond the message", Head(1, 1) + q + Record(kTypeA, Bytes({1, 2, 3, 4})).substr(0, 14),
       "ends inside record data"},
      {"A of 5 bytes", Head(1, 1) + q + Record(kTypeA, Bytes({1, 2, 3, 4, 5})), "A record data of 5 bytes"},
      {"AAAA of 4 bytes", Head(1, 1) + q + Record(kTypeAAAA, Bytes({1, 2, 3, 4})), "AAAA record data of 4"},
      {"CNAME short of its length", Head(1, 1) + q + Record(kTypeCNAME, Bytes({0xc0, 12, 0})),
       "does not fill its length"},
      {"CNAME name past its length",
       Head(1, 1) + q + Record(kTypeCNAME, Bytes({3, 'w', 'w'})) + Bytes({'w', 0}),
       "does not fill its length"},
      {"MX cut", Head(1, 1) + q + Record(kTypeMX, Bytes({0})), "ends inside record data"},
      {"TXT string past its record", Head(1, 1) + q + Record(kTypeTXT, Bytes({5, 'a'})) + "bcdef",
       "TXT string runs past"},
      {"TXT empty", Head(1, 1) + q + Record(kTypeTXT, ""), "TXT record without a string"},
  };
  // Every case must fail, name its fault, and start with "dns: ".
  for (const auto& c : cases) {
    auto m = Decode(c.wire);
    ASSERT_FALSE(m) << c.name;
    EXPECT_THAT(m.error().text(), HasSubstr(c.fault)) << c.name;
    EXPECT_EQ(m.error().text().rfind("dns: ", 0), 0u) << c.name;
  }
}

TEST(Encode, RejectsWhatCannotGoOnTheWire) {
  auto with_answer = [](Resource r) {
    Message m;
    m.answers.push_back(std::move(r));
    return m;
  };
  auto query = [](std::string name) {
    Message m;
    m.questions.push_back({std::move(name), kTypeA, kClassIN});
    return m;
  };
  std::string name255;  // 4 labels of 63; with "ab." 4*64 + 3 + 1 = 260 wire bytes
  // Each piece adds a 63-byte label and its dot.
  for (int i = 0; i < 4; i++) name255 += std::string(63, 'x') + ".";
  Resource v6_as_a{.name = "a.", .type = kTypeA};
  // "::1" is an IPv6 address, so an A record cannot carry it.
  v6_as_a.addr = base::net::ParseAddr("::1").value();
  Resource long_txt{.name = "a.", .type = kTypeTXT};
  long_txt.texts = {std::string(256, 't')};
  const struct {
    const char* name;
    Message m;
    const char* fault;
  } cases[] = {
      {"not fully qualified", query("example.com"), "not fully qualified"},
      {"empty", query(""), "not fully qualified"},
      {"empty label", query("a..com."), "empty label"},
      {"label over 63", query(std::string(64, 'x') + ".com."), "label longer than 63"},
      {"name over 255", query(name255 + "ab."), "name longer than 255"},
      {"bad escape", query("a\\"), "not fully qualified"},
      {"escape over 255", query("a\\300."), "bad escape"},
      {"A with IPv6", with_answer(v6_as_a), "without an IPv4 address"},
      {"AAAA without address", with_answer({.name = "a.", .type = kTypeAAAA}), "without an IPv6 address"},
      {"TXT string over 255", with_answer(long_txt), "TXT string longer than 255"},
      {"CNAME target not qualified", with_answer({.name = "a.", .type = kTypeCNAME, .target = "b"}),
       "not fully qualified"},
  };
  // "a\" fails as not fully qualified, because the check for a trailing dot comes before escapes
  // are read.
  for (const auto& c : cases) {
    auto wire = Encode(c.m);
    ASSERT_FALSE(wire) << c.name;
    EXPECT_THAT(wire.error().text(), HasSubstr(c.fault)) << c.name;
  }
  // The longest name that fits: 255 wire bytes.
  EXPECT_TRUE(Encode(query(name255.substr(0, 192) + std::string(61, 'y') + ".")));
  // The line above is 3*64 + 62 + 1 = 255 bytes, which is exactly the limit. The root encodes as a
  // single zero byte.
  EXPECT_TRUE(Encode(query(".")));
}

// 99 and 9 have no names of their own, so they read by number. Code 0 reads by number too.
TEST(Text, NamesTypesAndResponseCodes) {
  EXPECT_EQ(TypeText(kTypeA), "A");
  EXPECT_EQ(TypeText(kTypeAAAA), "AAAA");
  EXPECT_EQ(TypeText(kTypeMX), "MX");
  EXPECT_EQ(TypeText(99), "TYPE99");
  EXPECT_EQ(RcodeText(kRcodeFormErr), "FORMERR");
  EXPECT_EQ(RcodeText(kRcodeServFail), "SERVFAIL");
  EXPECT_EQ(RcodeText(kRcodeNXDomain), "NXDOMAIN");
  EXPECT_EQ(RcodeText(kRcodeNotImp), "NOTIMP");
  EXPECT_EQ(RcodeText(kRcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeText(9), "RCODE 9");
  EXPECT_EQ(RcodeText(0), "RCODE 0");
}

}  // namespace
}  // namespace quorvin::agent::dnsmsg
