/*
 * Tests the onboarding endpoints. Before any PUT, the GET reply is null. A table of PUT bodies
 * covers each validation message and each strict-decoding failure. A valid state is then
 * round-tripped, a refused PUT must leave it unchanged, and corrupt stored text must give the
 * stored-state error.
 */
#include "server-core/api/endpoints_fixture_test.h"

namespace quorvin::servercore::api::testing {
namespace {

using OnboardingTest = EndpointTest;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Builds a quoted, comma-separated list of region names; Regions(2) gives "r0","r1", ready to
// place inside brackets.
std::string Regions(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
  return out;
}

TEST_F(OnboardingTest, Validation) {
  StartLoggedIn();
  EXPECT_EQ(Api("GET", "/onboarding").body, "null\n");
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for success
  };
  // 32 characters but 96 bytes, which shows the limit counts characters.
  const std::string cjk32 = Repeat("中", 32);
  const Case cases[] = {
      {"no version", R"({"status":"done","step":"s"})", "unsupported onboarding state version"},
      {"version 2", R"({"version":2,"status":"done","step":"s"})", "unsupported onboarding state version"},
      {"status case", R"({"version":1,"status":"Done","step":"s"})", "onboarding status is invalid"},
      {"empty step", R"({"version":1,"status":"done","step":""})", "onboarding step is invalid"},
      {"32 CJK", R"({"version":1,"status":"done","step":")" + cjk32 + "\"}", ""},
      {"33 CJK", R"({"version":1,"status":"done","step":")" + cjk32 + "中\"}", "onboarding step is invalid"},
      {"trailing blank", R"({"version":1,"status":"done","step":"s "})", "onboarding step is invalid"},
      {"16 regions", R"({"version":1,"status":"in_progress","step":"s","regions":[)" + Regions(16) + "]}", ""},
      {"17 regions", R"({"version":1,"status":"in_progress","step":"s","regions":[)" + Regions(17) + "]}",
       "too many onboarding regions"},
      {"case only", R"({"version":1,"status":"done","step":"s","regions":["eu","EU"]})", ""},
      {"repeat", R"({"version":1,"status":"done","step":"s","regions":["eu","eu"]})",
       "onboarding regions must be unique"},
      {"empty region", R"({"version":1,"status":"done","step":"s","regions":[""]})", "onboarding region is invalid"},
      {"unknown member", R"({"version":1,"status":"done","step":"s","note":"x"})", "invalid onboarding state"},
      {"wrong type", R"({"version":"1","status":"done","step":"s"})", "invalid onboarding state"},
      {"second value", R"({"version":1,"status":"done","step":"s"} {})", "invalid onboarding state"},
      {"5000 bytes", R"({"version":1,"status":"done","step":"s")" + std::string(4960, ' ') + "}",
       "invalid onboarding state"},
  };
  // Success cases check only the status; failure cases compare the whole error body.
  for (const Case& c : cases) {
    Reply r = Api("PUT", "/onboarding", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
  }

  // regions is left out here, yet the reply and the later GET both show it as [].
  Reply r = Api("PUT", "/onboarding", R"({"version":1,"status":"done","step":"finish","banner_dismissed":true})");
  const std::string want =
      "{\"version\":1,\"status\":\"done\",\"step\":\"finish\",\"regions\":[],\"banner_dismissed\":true}\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(Api("GET", "/onboarding").body, want);
  // A refused change keeps what is stored.
  EXPECT_EQ(Api("PUT", "/onboarding", R"({"version":3})").status, 400);
  EXPECT_EQ(Api("GET", "/onboarding").body, want);
  // Writes bad text directly under the key the handlers read, to reach the stored-state-invalid
  // path.
  ASSERT_FALSE(settings_->Set(ctx_, "onboarding_state", "{broken"));
  EXPECT_EQ(Api("GET", "/onboarding").body, "{\"error\":\"stored onboarding state is invalid\"}\n");
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
