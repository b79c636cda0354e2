/*
 * Pins the exact JSON text of the enrolment request and response, then checks that decoding that
 * text gives back equal records. Marshal returns a value or an error, while Unmarshal returns an
 * error that is empty on success, which is why ASSERT_TRUE and ASSERT_FALSE appear in pairs.
 */
#include "protocol/enroll/enroll.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace quorvin::protocol::enroll {
namespace {

TEST(EnrollRequest, KeysAsPaddedBase64AndEveryKeyWritten) {
  EnrollRequest req;
  req.SchemaVersion = 5;
  req.EnrollmentToken = "tok";
  // Bytes 0 to 31. 32 bytes encode to 44 base64 characters ending in one '=', because 32 leaves a
  // remainder of 2 modulo 3.
  for (int i = 0; i < 32; ++i) req.PublicKey.data.push_back(static_cast<char>(i));
  // 32 two-byte appends make a 64-byte signature. 64 leaves a remainder of 1 modulo 3, so its text
  // ends in "==".
  for (int i = 0; i < 32; ++i) req.Signature.data += "\xfb\xff";
  req.Nonce = "nonce-1";
  req.Hostname = "pc";
  req.Platform = "linux";
  req.AgentVersion = "1.2.3";
  req.Permissions.Supported = std::vector<std::string>{"probe.icmp", "probe.dns"};
  // A list set to empty is written [], while one never set is written null: Effective here, and
  // every list of the empty request below.
  req.Permissions.Granted = std::vector<std::string>{};
  req.Permissions.Source = "desktop_full_access";

  const std::string want =
      R"({"schema_version":5,"enrollment_token":"tok",)"
      R"("public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","nonce":"nonce-1",)"
      R"("signature":"+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/)"
      R"(+//7//v/+//7//v/+//7/w==","hostname":"pc","platform":"linux","agent_version":"1.2.3",)"
      R"("permissions":{"supported":["probe.icmp","probe.dns"],"granted":[],"effective":null,)"
      R"("source":"desktop_full_access","policy_hash":""}})";
  auto got = json::Marshal(req);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);

  EnrollRequest back;
  ASSERT_FALSE(json::Unmarshal(want, back));
  EXPECT_EQ(back, req);
  EXPECT_EQ(back.PublicKey.data.size(), 32u);
}

TEST(EnrollRequest, EmptyRequestStillWritesEveryKey) {
  auto got = json::Marshal(EnrollRequest{});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"schema_version":0,"enrollment_token":"","public_key":"","nonce":"",)"
            R"("signature":"","hostname":"","platform":"","agent_version":"",)"
            R"("permissions":{"supported":null,"granted":null,"effective":null,"source":"",)"
            R"("policy_hash":""}})");
}

TEST(EnrollRequest, BadBase64KeyIsAnError) {
  EnrollRequest req;
  // A string that is not valid base64 under a Bytes key makes Unmarshal return an error.
  EXPECT_TRUE(json::Unmarshal(R"({"public_key":"not base64!"})", req));
}

TEST(EnrollResponse, RoundTrip) {
  // The seventh argument is nanoseconds and the eighth the offset in seconds: 250000000 ns is
  // written ".25" and 8 * 3600 s is written "+08:00".
  EnrollResponse resp{"agent_1", "site_default", "t0k3n",
                      base::time::Time::Date(2024, 5, 1, 12, 0, 0, 250000000, 8 * 3600), 7};
  const std::string want =
      R"({"agent_id":"agent_1","site_id":"site_default","agent_token":"t0k3n",)"
      R"("server_time":"2024-05-01T12:00:00.25+08:00","config_version":7})";
  auto got = json::Marshal(resp);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  EnrollResponse back;
  ASSERT_FALSE(json::Unmarshal(want, back));
  EXPECT_EQ(back, resp);
  EXPECT_EQ(back.ServerTime.Offset(), 8 * 3600);  // the sender's offset is kept
}

}  // namespace
}  // namespace quorvin::protocol::enroll
