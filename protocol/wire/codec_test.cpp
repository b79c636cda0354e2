/*
 * Tests MarshalFrame and UnmarshalFrame in both content types. Fixture files under
 * QUORVIN_TESTDATA are decoded from JSON, re-encoded byte for byte, and carried through each
 * encoding. Hand-built frames and byte strings pin down several rules: the exactly-one-payload
 * rule in both directions, how zero times, NaN and invalid UTF-8 behave differently per encoding,
 * that the content-type argument is negotiated like an accept text, and the size limits on
 * encoding and decoding. Each test builds its own frames, so the tests share no state.
 */
#include "protocol/wire/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "protocol/wire/negotiate.h"
#include "protocol/wire/pb/decode.h"
#include "protocol/wire/pb/utf8.h"

namespace quorvin::protocol::wire {
namespace {

namespace errors = base::errors;

using frame::Ack;
using frame::ErrExactlyOne;
using frame::Hello;
using frame::MonitorStatus;
using frame::MonitorStatusEntry;
// Short aliases keep the case tables on one line each.
constexpr std::string_view kPB = kContentTypeProtobuf;
constexpr std::string_view kJSON = kContentTypeJSON;

// EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in void functions. A
// missing file yields an empty string, which then fails to decode and reports the fixture name.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(QUORVIN_TESTDATA) + "/frames/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One fixture per payload kind: nine names for the nine payload members that pb::ToProto checks in
// turn.
const char* const kFixtures[] = {
    "hello.json",           "packet.json",       "host_snapshot.json",
    "monitor_status.json",  "incident_snapshot.json", "ack.json",
    "desired_state.json",   "snapshot_request.json",  "incident_snapshot_request.json",
};

// Each fixture fills every field of its payload with a value that survives both encodings, so
// a field lost on either way shows as a difference.
TEST(CodecTest, EveryPayloadKindRoundTrips) {
  for (const char* name : kFixtures) {
    // Failures inside the loop then name the fixture that caused them.
    SCOPED_TRACE(name);
    const std::string text = ReadFixture(name);
    Result<Frame> frame = UnmarshalFrame(text, kJSON);
    ASSERT_TRUE(frame) << frame.error().text();

    // The fixtures must be written exactly as the encoder writes them, or this comparison fails
    // even when nothing is lost.
    Result<std::string> again = MarshalFrame(*frame, kJSON);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, text);  // byte for byte: field order, omissions, escapes

    // Frames are compared rather than bytes, since protobuf output has no fixture to compare with.
    for (std::string_view ct : {kJSON, kPB}) {
      Result<std::string> bytes = MarshalFrame(*frame, ct);
      ASSERT_TRUE(bytes) << ct << ": " << bytes.error().text();
      Result<Frame> back = UnmarshalFrame(*bytes, ct);
      ASSERT_TRUE(back) << ct << ": " << back.error().text();
      EXPECT_EQ(*back, *frame) << ct;
    }
  }
}

// A frame with no payload and one with two payloads are both refused. The empty content type
// negotiates to JSON, and the rule still holds with it.
TEST(CodecTest, ExactlyOneOnMarshal) {
  Frame none;
  Frame two;
  two.Ack = std::make_shared<Ack>();
  two.Packet = std::make_shared<telemetry::Packet>();
  for (std::string_view ct : {kJSON, kPB, std::string_view("")}) {
    for (const Frame* f : {&none, &two}) {
      Result<std::string> out = MarshalFrame(*f, ct);
      ASSERT_FALSE(out) << ct;
      EXPECT_TRUE(errors::Is(out.error(), ErrExactlyOne())) << ct;
    }
  }
}

// Separates failures caused by the payload count from other decoding failures, and lists inputs
// that must succeed.
TEST(CodecTest, JsonDecoding) {
  struct Case {
    const char* name;
    std::string text;
    bool exactly_one_error;  // else: some other decoding error, or success when ok
    bool ok;
  } cases[] = {
      {"empty object", "{}", true, false},
      {"top-level null", "null", true, false},
      {"only nulls", R"({"hello":null,"packet":null})", true, false},
      {"two payloads", R"({"ack":{},"packet":{}})", true, false},
      {"unknown members only", R"({"capabilities":{"x":1}})", true, false},
      {"not an object", "[]", false, false},
      {"wrong payload type", R"({"ack":5})", false, false},
      {"number too big for the field", R"({"ack":{"highest_sequence":18446744073709551616}})", false, false},
      {"syntax error", R"({"ack":{})", false, false},
      {"trailing value", R"({"ack":{}} {})", false, false},
      {"empty input", "", false, false},
      {"bad time", R"({"ack":{"server_time":"yesterday"}})", false, false},
      {"all-zero packet", R"({"packet":{}})", false, true},
      {"null then ack", R"({"hello":null,"ack":{"highest_sequence":3}})", false, true},
      {"unknown members beside", R"({"zzz":[1,{"a":null}],"ACK":{"Highest_Sequence":3,"x":1}})", false, true},
  };
  // The "unknown members beside" case succeeds only if "ACK" is taken as the ack member, so member
  // names match without regard to case, while "zzz" is skipped whatever it holds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Frame> got = UnmarshalFrame(c.text, kJSON);
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    // Each failing case must produce ErrExactlyOne exactly when its flag says so. For example,
    // "{}" gives ErrExactlyOne, while "" is a syntax error instead.
    EXPECT_EQ(errors::Is(got.error(), ErrExactlyOne()), c.exactly_one_error) << got.error().text();
  }

  // A null member counts as absent, so only Ack is set. Its missing server_time decodes to the
  // zero time.
  Result<Frame> ack = UnmarshalFrame(R"({"hello":null,"ack":{"highest_sequence":3}})", kJSON);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->variants(), 1);
  ASSERT_NE(ack->Ack, nullptr);
  EXPECT_EQ(ack->Ack->HighestSequence, 3u);
  EXPECT_TRUE(ack->Ack->ServerTime.IsZero());

  // An empty object still counts as a payload and decodes to a default Packet.
  Result<Frame> packet = UnmarshalFrame(R"({"packet":{}})", kJSON);
  ASSERT_TRUE(packet);
  ASSERT_NE(packet->Packet, nullptr);
  EXPECT_EQ(*packet->Packet, telemetry::Packet());
}

TEST(CodecTest, ProtobufDecoding) {
  // Empty bytes are a valid protobuf message with no member set, so they fail on the payload
  // count. This differs from JSON, where empty input is a syntax error.
  Result<Frame> empty = UnmarshalFrame("", kPB);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrExactlyOne()));

  // Frame field 2 (packet) holding an empty message.
  Result<Frame> packet = UnmarshalFrame(std::string("\x12\x00", 2), kPB);
  ASSERT_TRUE(packet) << packet.error().text();
  ASSERT_NE(packet->Packet, nullptr);
  EXPECT_EQ(*packet->Packet, telemetry::Packet());

  // A one-of member given twice on the wire: the last wins, as protobuf decoders do.
  Result<Frame> last = UnmarshalFrame(std::string("\x12\x00\x22\x00", 4), kPB);
  ASSERT_TRUE(last) << last.error().text();
  // The earlier packet member is dropped, so exactly one payload remains.
  EXPECT_NE(last->Ack, nullptr);
  EXPECT_EQ(last->variants(), 1);

  // These byte strings are refused for their encoding, not for their payload count.
  for (std::string bad : {std::string("\x12\x05\x01", 3), std::string("\xff\xff\xff"),
                          std::string("\x0a\x02\x0a\x01")}) {
    Result<Frame> got = UnmarshalFrame(bad, kPB);
    ASSERT_FALSE(got);
    EXPECT_FALSE(errors::Is(got.error(), ErrExactlyOne())) << got.error().text();
  }
}

// The zero time has two forms: JSON writes it as a year-1 text, and protobuf leaves the Timestamp
// out. Both forms decode back to the zero time through pb::TakeTime.
TEST(CodecTest, ZeroTimeCrossesBothEncodings) {
  Frame f;
  f.Ack = std::make_shared<Ack>(Ack{.HighestSequence = 1});
  Result<std::string> js = MarshalFrame(f, kJSON);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, R"({"ack":{"highest_sequence":1,"server_time":"0001-01-01T00:00:00Z"}})");
  Result<std::string> pb = MarshalFrame(f, kPB);
  ASSERT_TRUE(pb) << pb.error().text();
  EXPECT_EQ(*pb, std::string("\x22\x02\x08\x01", 4));  // no server_time field at all
  for (auto [bytes, ct] : {std::pair{*js, kJSON}, std::pair{*pb, kPB}}) {
    Result<Frame> back = UnmarshalFrame(bytes, ct);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->Ack->ServerTime.IsZero()) << ct;
  }
}

// Pins exact JSON texts. Empty strings and zero numbers are written, not omitted. A negative
// version keeps its sign. A list that was never set is written as null, while an empty list is
// written as [].
TEST(CodecTest, JsonTextsOfSessionRecords) {
  Frame hello;
  hello.Hello = std::make_shared<Hello>(Hello{.SchemaVersion = 5, .Platform = "windows",
                                              .ReportedConfigVersion = -1});
  Frame status;
  status.MonitorStatus = std::make_shared<MonitorStatus>(MonitorStatus{.ConfigVersion = 2});
  Frame active;
  active.MonitorStatus = std::make_shared<MonitorStatus>(MonitorStatus{
      .Statuses = std::vector<MonitorStatusEntry>{{.MonitorID = "m", .Status = "active"}}});
  Frame empty_list;
  empty_list.MonitorStatus = std::make_shared<MonitorStatus>(
      MonitorStatus{.Statuses = std::vector<MonitorStatusEntry>{}});
  // The cases hold references, which is valid because the four frames outlive the array.
  struct Case {
    const Frame& frame;
    const char* want;
  } cases[] = {
      {hello, R"({"hello":{"schema_version":5,"hostname":"","platform":"windows","agent_version":"",)"
              R"("permissions":{"supported":null,"granted":null,"effective":null,"source":"","policy_hash":""},)"
              R"("reported_config_version":-1}})"},
      {status, R"({"monitor_status":{"config_version":2,"policy_hash":"","statuses":null}})"},
      {active, R"({"monitor_status":{"config_version":0,"policy_hash":"","statuses":[{"monitor_id":"m","status":"active"}]}})"},
      {empty_list, R"({"monitor_status":{"config_version":0,"policy_hash":"","statuses":[]}})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = MarshalFrame(c.frame, kJSON);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// JSON has no way to write NaN or infinity, so it refuses them; protobuf carries the raw double.
TEST(CodecTest, NaNFailsJsonButCrossesProtobuf) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto p = std::make_shared<telemetry::Packet>();
    p->Metrics.push_back({.Kind = "probe.icmp.rtt_ms", .Value = bad});
    Frame f;
    f.Packet = p;
    EXPECT_FALSE(MarshalFrame(f, kJSON));
    Result<std::string> pb = MarshalFrame(f, kPB);
    ASSERT_TRUE(pb) << pb.error().text();
    Result<Frame> back = UnmarshalFrame(*pb, kPB);
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->Packet->Metrics.size(), 1u);
    double v = back->Packet->Metrics[0].Value;
    // NaN is never equal to itself, so it is checked with isnan; infinity must come back
    // unchanged.
    EXPECT_TRUE(std::isnan(bad) ? std::isnan(v) : v == bad);
  }
}

// Invalid UTF-8 in a string makes protobuf encoding fail with pb::ErrInvalidUTF8. JSON encoding
// instead replaces the bad byte with U+FFFD and succeeds.
TEST(CodecTest, InvalidUTF8FailsProtobufOnly) {
  auto p = std::make_shared<telemetry::Packet>();
  p->Events.push_back({.ID = "e", .Attrs = {{"k", "bad \xff byte"}}});
  Frame f;
  f.Packet = p;
  Result<std::string> bin = MarshalFrame(f, kPB);
  ASSERT_FALSE(bin);
  EXPECT_TRUE(errors::Is(bin.error(), pb::ErrInvalidUTF8())) << bin.error().text();
  Result<std::string> js = MarshalFrame(f, kJSON);
  ASSERT_TRUE(js) << js.error().text();
  EXPECT_NE(js->find(R"("k":"bad \ufffd byte")"), std::string::npos) << *js;

  // Received text that is not UTF-8 fails to decode: SnapshotRequest (field 6) whose
  // request_id (field 1) is "\xc3(".
  Result<Frame> got = UnmarshalFrame(std::string("\x32\x04\x0a\x02\xc3\x28", 6), kPB);
  EXPECT_FALSE(got);
}

// The content-type argument goes through Negotiate. The first text mentions "protobuf" with
// quality 0.2, which is above 0, so it selects protobuf. The second has quality 0, so it falls
// back to JSON.
TEST(CodecTest, ContentTypeIsNegotiated) {
  Frame f;
  f.SnapshotRequest = std::make_shared<config::SnapshotRequest>(
      config::SnapshotRequest{.RequestID = "r"});
  Result<std::string> pb = MarshalFrame(f, "application/vnd.x.PROTOBUF;q=0.2");
  Result<std::string> js = MarshalFrame(f, "application/x-protobuf;q=0");
  ASSERT_TRUE(pb);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, R"({"snapshot_request":{"request_id":"r"}})");
  EXPECT_EQ(*pb, std::string("\x32\x03\x0a\x01r", 5));
}

// The input is one byte over the limit and is refused with ErrMessageTooLarge before its content
// is looked at, in either content type.
TEST(CodecTest, OversizedMessageRefused) {
  std::string big(kMaxMessageBytes + 1, ' ');
  for (std::string_view ct : {kJSON, kPB}) {
    Result<Frame> got = UnmarshalFrame(big, ct);
    ASSERT_FALSE(got);
    EXPECT_FALSE(errors::Is(got.error(), ErrExactlyOne()));
    EXPECT_TRUE(errors::Is(got.error(), ErrMessageTooLarge()));
  }
}

// A frame is sent only in an encoding the peer accepts: one that fits in protobuf can exceed the
// limit in JSON, where each "<" takes six bytes.
TEST(CodecTest, MarshalRefusesEncodingsOverTheLimit) {
  // Builds a Hello whose only non-default field is the host name, so the name's length controls
  // the encoded size.
  auto hello = [](std::string host) {
    Frame f;
    f.Hello = std::make_shared<Hello>(Hello{.Hostname = std::move(host)});
    return f;
  };
  struct Case {
    const char* name;
    Frame frame;
    bool json_ok;
    bool pb_ok;
  };
  // The first case has 1.5 million '<' characters, which take 9 million bytes as JSON escapes but
  // about 1.5 million bytes in protobuf. In the limit case, JSON also writes Hello's other members
  // and so goes over.
  const std::vector<Case> cases = {
      {"escaped host name", hello(std::string(1'500'000, '<')), false, true},
      // 12 bytes of tags and lengths: exactly the limit in protobuf.
      {"at the limit in protobuf", hello(std::string(kMaxMessageBytes - 12, 'a')), false, true},
      {"over the limit in both", hello(std::string(kMaxMessageBytes, 'a')), false, false},
      {"well within", hello(std::string(1'000'000, 'a')), true, true},
  };
  for (const Case& c : cases) {
    for (auto [ct, ok] : {std::pair{kJSON, c.json_ok}, std::pair{kPB, c.pb_ok}}) {
      Result<std::string> out = MarshalFrame(c.frame, ct);
      ASSERT_EQ(out.has_value(), ok) << c.name << " " << ct;
      if (ok) {
        EXPECT_LE(out->size(), kMaxMessageBytes);  // the protobuf case at the limit is equal
        // Anything the encoder accepts must also be accepted by the decoder.
        EXPECT_TRUE(UnmarshalFrame(*out, ct).has_value()) << c.name << " " << ct;
      } else {
        EXPECT_TRUE(errors::Is(out.error(), ErrMessageTooLarge())) << out.error().text();
      }
    }
  }
}

// Decoding builds records within a bound of the message's size; beyond it the frame is refused.
TEST(CodecTest, DecodingIsBounded) {
  // A packet of 4 million empty metrics: two bytes each on the wire.
  std::string metrics;
  // 4 million metrics at two bytes each make 8,000,000 bytes.
  metrics.reserve(8'000'000);
  for (int i = 0; i < 4'000'000; i++) metrics += std::string("\x32\x00", 2);
  std::string packet = "\x12";  // Frame.packet, then its length as a varint
  size_t n = metrics.size();
  // Writes the length as a varint: 7 bits at a time, low bits first, with 0x80 set on every byte
  // except the last. For example, 300 becomes 0xAC 0x02. Here 8,000,000 takes four bytes, so the
  // packet is 8,000,005 bytes long.
  for (; n >= 0x80; n >>= 7) packet += static_cast<char>(n | 0x80);
  packet += static_cast<char>(n);
  packet += metrics;
  // Staying under the byte limit shows that the refusal below comes from the record bound, not
  // from the message size.
  ASSERT_LE(packet.size(), kMaxMessageBytes);
  Result<Frame> got = UnmarshalFrame(packet, kPB);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), pb::ErrFrameTooLarge())) << got.error().text();

  // The same in JSON: 2.8 million empty metrics, and a list of as many strings.
  std::string objects = R"({"packet":{"metrics":[{})";
  std::string strings = R"({"snapshot_request":{"scopes":["")";
  objects.reserve(kMaxMessageBytes);
  strings.reserve(kMaxMessageBytes);
  while (objects.size() < kMaxMessageBytes - 8) objects += ",{}";
  while (strings.size() < kMaxMessageBytes - 8) strings += R"(,"")";
  // The loop stops at most 6 bytes short of the limit, and these 3 bytes keep the text under it.
  // That is why the error expected is ErrFrameTooLarge and not ErrMessageTooLarge.
  objects += "]}}";
  strings += "]}}";
  for (const std::string& text : {objects, strings}) {
    got = UnmarshalFrame(text, kJSON);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), pb::ErrFrameTooLarge())) << got.error().text();
  }
  // Below the cap, with brackets and commas inside strings that must not count.
  std::string fine = R"({"packet":{"metrics":[{"kind":"[,{,[,\"{,"})";
  for (int i = 0; i < 1000; i++) fine += R"(,{"kind":"a,b","labels":{"k":"[{"}})";
  fine += "]}}";
  got = UnmarshalFrame(fine, kJSON);
  ASSERT_TRUE(got) << got.error().text();
  // 1 metric from the opening object plus 1000 from the loop.
  EXPECT_EQ(got->Packet->Metrics.size(), 1001u);
}

}  // namespace
}  // namespace quorvin::protocol::wire
