/*
 * Tests the protobuf decoder against the library-generated message type and checks the limits it
 * puts on what it builds. Small helpers assemble wire bytes field by field. Each case is decoded
 * two ways: by DecodeFrame, and by parsing with the library and converting with FromProto. Both
 * results are then re-encoded with AppendFrame, so their bytes can be compared. The bounds tests
 * check that oversized or record-heavy frames are refused with the frame-too-large error.
 */
#include "protocol/wire/pb/decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "protocol/wire/pb/convert.h"
#include "protocol/wire/pb/encode.h"
#include "protocol/wire/pb/fixtures_internal.h"

namespace quorvin::protocol::wire::pb {
namespace {

using frame::Frame;

// ---- bytes by hand ----

std::string V(uint64_t v) {
  // V writes a base-128 varint, low 7 bits first, with the top bit set on every byte except the
  // last. For example, 300 becomes 0xAC then 0x02.
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}
// A tag is the field number shifted left by three, ORed with the wire type. For example, T(2, 0)
// is the single byte 0x10.
std::string T(uint32_t field, uint32_t type) { return V(uint64_t{field} << 3 | type); }
// L builds a length-delimited field (wire type 2): tag, then the body's size as a varint, then the
// body.
std::string L(uint32_t field, const std::string& body) { return T(field, 2) + V(body.size()) + body; }
// Repeat reserves the whole result up front, since the bounds tests repeat a short field millions
// of times.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}
// n nested unknown groups of field 50 around nothing.
std::string Groups(int n) { return Repeat(T(50, 3), n) + Repeat(T(50, 4), n); }

// What the records decoded each way encode to: equal records give equal bytes, NaN included.
std::optional<std::string> ByLibrary(const std::string& bytes) {
  v1::Frame m;
  if (!m.ParseFromString(bytes)) return std::nullopt;
  std::string out;
  EXPECT_FALSE(AppendFrame(FromProto(m), &out));
  return out;
}
// Direct returns the re-encoded bytes of DecodeFrame's record, or nullopt when DecodeFrame refuses
// the input.
std::optional<std::string> Direct(const std::string& bytes) {
  auto f = DecodeFrame(bytes);
  if (!f) return std::nullopt;
  std::string out;
  EXPECT_FALSE(AppendFrame(*f, &out));
  return out;
}

// The decoder refuses what libprotobuf refuses and otherwise gives what its message converts to.
TEST(DecodeTest, AgreesWithTheLibrary) {
  // hello is a Hello body holding only hostname (field 2). Wrapped in L(1, …), it becomes a frame
  // whose payload is a Hello.
  const std::string hello = L(2, "host");
  // ts_odd is an Ack body whose server time (field 2) has nanos set to 2,000,000,001, which is
  // more than one second's worth.
  const std::string ts_odd = L(2, T(2, 0) + V(2'000'000'001));
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty message", "", true},
      {"hello", L(1, hello), true},
      {"unknown fields of every wire type",
       L(1, T(99, 0) + V(5) + T(98, 5) + "abcd" + T(97, 1) + "12345678" + L(96, "x") + hello),
       true},
      {"known fields with another wire type", L(1, T(2, 0) + V(7) + T(1, 2) + V(1) + "x"), true},
      {"unknown group", L(1, T(50, 3) + T(1, 0) + V(1) + T(51, 3) + T(51, 4) + T(50, 4) + hello),
       true},
      {"group ended by another field", L(1, T(50, 3) + T(49, 4)), false},
      {"group without end", L(1, T(50, 3) + T(1, 0) + V(1)), false},
      {"end group at top", T(5, 4), false},
      {"end group in a message", L(1, T(5, 4)), false},
      {"tag 0", std::string(1, '\0'), false},
      {"field 0", T(0, 0) + V(1), false},
      {"wire type 6", T(99, 6), false},
      {"wire type 7", T(99, 7), false},
      {"length past the end", T(1, 2) + V(10) + "abc", false},
      {"nested length past its message", L(1, T(2, 2) + V(5) + "ab") + "cdefgh", false},
      {"varint of 10 bytes", T(99, 0) + std::string(9, '\xff') + "\x01", true},
      {"varint of 11 bytes", T(99, 0) + std::string(10, '\xff') + "\x01", false},
      {"length in 5 bytes", T(99, 2) + std::string("\x80\x80\x80\x80\x00", 5), true},
      {"length in 6 bytes", T(99, 2) + std::string("\x80\x80\x80\x80\x80\x00", 6), false},
      {"tag 0 in 5 bytes", std::string("\x80\x80\x80\x80\x00", 5), false},
      {"tag in 6 bytes", std::string("\x8a\x80\x80\x80\x80\x00", 6), false},
      {"tag in 5 bytes", std::string("\x8a\x80\x80\x80\x00", 5) + V(0), true},
      {"truncated fixed64", T(97, 1) + "1234", false},
      {"groups 100 deep", Groups(100), true},
      {"groups 101 deep", Groups(101), false},
      {"groups 99 deep in a packet", L(2, Groups(99)), true},
      {"groups 100 deep in a packet", L(2, Groups(100)), false},
      {"invalid UTF-8", L(1, L(2, "\xc3\x28")), false},
      {"invalid UTF-8 in a map key", L(2, L(6, L(7, L(1, "\xff") + L(2, "v")))), false},
      {"invalid UTF-8 in a map value", L(2, L(6, L(7, L(1, "k") + L(2, "\xed\xa0\x80")))), false},
      {"message met twice merges", L(1, L(2, "a") + L(7, L(1, "x"))) + L(1, L(3, "b") + L(7, L(1, "y"))),
       true},
      {"one-of member replaced and chosen again",
       L(1, L(2, "a")) + L(2, L(2, "agent")) + L(1, L(3, "b")), true},
      {"timestamp merged", L(4, L(2, T(1, 0) + V(5))) + L(4, L(2, T(2, 0) + V(7))), true},
      {"odd timestamp merged", L(4, ts_odd) + L(4, L(2, T(1, 0) + V(10))), true},
      {"zero-time timestamp merged",
       L(4, L(2, T(1, 0) + V(static_cast<uint64_t>(base::time::Time::kZeroUnix)))) +
           L(4, L(2, T(2, 0) + V(3))),
       true},
      {"negative nanos", L(4, L(2, T(2, 0) + V(static_cast<uint64_t>(-1)))), true},
      {"map entries: duplicate key, missing parts, unknown field",
       L(2, L(6, L(7, L(1, "k") + L(2, "1")) + L(7, L(2, "only value")) + L(7, L(1, "k")) +
                     L(7, T(9, 0) + V(1) + L(1, "j") + L(2, "2") + L(2, "3")))),
       true},
      {"histogram counts packed and single",
       L(2, L(13, L(5, L(2, V(1) + V(300) + V(uint64_t{1} << 40)) + T(2, 0) + V(7)))), true},
      {"histogram counts packed and empty", L(2, L(13, L(5, L(2, "")))), true},
      {"histogram counts truncated", L(2, L(13, L(5, L(2, "\xff")))), false},
      {"list elements and empty interface list", L(2, L(6, "") + L(6, L(2, "k")) + L(11, "")),
       true},
      {"int32 fields keep their low 32 bits", L(1, T(1, 0) + V(0xffffffff00000005ull)), true},
      {"optional scalars at zero", L(3, L(4, T(1, 0) + V(0) + T(5, 1) + std::string(8, '\0'))),
       true},
  };
  // The library's verdict is checked against ok first, so each expectation is itself confirmed.
  // Then Direct must give the same bytes, or nullopt in both cases.
  for (const Case& c : cases) {
    std::optional<std::string> want = ByLibrary(c.bytes);
    EXPECT_EQ(want.has_value(), c.ok) << c.name << " (the library)";
    EXPECT_EQ(Direct(c.bytes), want) << c.name;
  }
}

// Every fixture frame must survive encode then decode unchanged. Its bytes must also re-encode
// identically whichever decoder read them.
TEST(DecodeTest, FullFramesAsTheLibraryReadsThem) {
  for (const Frame& f : FullFrames()) {
    std::string bytes;
    ASSERT_FALSE(AppendFrame(f, &bytes));
    auto got = DecodeFrame(bytes);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, f);
    EXPECT_EQ(Direct(bytes), ByLibrary(bytes));
  }
}

// ---- bounds ----

// What a peer can send within the message limit: 8 MiB of empty metrics (4.2 million) is refused
// before any record is built, and at once.
TEST(DecodeTest, EightMiBOfEmptyMetricsRefusedQuickly) {
  // Each L(6, "") is two bytes: a tag and a zero length. n = (8 MiB − 8) / 2 = 4,194,300 metrics,
  // and the 8 spare bytes leave room for the outer tag and its length prefix.
  const size_t n = ((size_t{8} << 20) - 8) / 2;
  const std::string bytes = L(2, Repeat(L(6, ""), n));
  ASSERT_LE(bytes.size(), size_t{8} << 20);
  const auto start = std::chrono::steady_clock::now();
  auto got = DecodeFrame(bytes);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::errors::Is(got.error(), ErrFrameTooLarge())) << got.error().text();
  // The message names the list-element cap, which is what stops this frame.
  EXPECT_EQ(got.error().text(), "wire: frame too large to decode: more than 100000 list elements");
  // The decoder must refuse the frame without doing work in proportion to its 4.2 million
  // elements.
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(DecodeTest, Bounds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool too_large;
  };
  // This is a packet metric (field 6) with a 100-byte kind and a 100-byte target, about 200 bytes
  // of text per element.
  const std::string metric = L(6, L(2, std::string(100, 'k')) + L(3, std::string(100, 't')));
  const std::vector<Case> cases = {
      // Past the element cap in strings of a snapshot request, nested lists counted too.
      {"100001 scopes", L(6, Repeat(L(4, ""), kMaxElements + 1)), true},
      {"100000 scopes", L(6, Repeat(L(4, ""), kMaxElements)), false},
      {"100001 attempts in hops", L(2, L(16, Repeat(L(10, Repeat(L(2, ""), 1000)), 101))), true},
      {"100001 histogram counts", L(2, L(13, L(5, L(2, std::string(kMaxElements + 1, '\1'))))),
       true},
      // Within the cap but building far more than the bytes: 50000 empty metrics.
      {"50000 empty metrics", L(2, Repeat(L(6, ""), 50'000)), true},
      {"2000 metrics of 200-byte texts", L(2, Repeat(metric, 2000)), false},
      {"10000 metrics of 200-byte texts", L(2, Repeat(metric, 10'000)), false},
  };
  // Oversized cases must fail with an error that matches ErrFrameTooLarge. All other cases must
  // decode.
  for (const Case& c : cases) {
    auto got = DecodeFrame(c.bytes);
    if (c.too_large) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::errors::Is(got.error(), ErrFrameTooLarge()))
          << c.name << ": " << got.error().text();
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    }
  }
}

}  // namespace
}  // namespace quorvin::protocol::wire::pb
