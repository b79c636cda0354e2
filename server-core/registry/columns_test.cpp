/*
 * Table tests for the permission column codec and for the JSON shape of Agent and EnrollmentToken.
 * Each case pairs a report or stored text with its expected output, so a change in encoding,
 * filtering or field names shows up as a mismatch in one named case.
 */
#include "server-core/registry/columns.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "server-core/registry/service.h"

namespace quorvin::servercore::registry {
namespace {

using Strings = std::optional<std::vector<std::string>>;
// A present but empty list, checked to encode the same as an absent one.
const Strings kEmpty = std::vector<std::string>{};

TEST(ColumnsTest, ReportColumns) {
  struct Case {
    const char* name;
    protocol::permission::PermissionReport report;
    PermissionColumns want;
  };
  const Case cases[] = {
      {"absent lists are empty arrays", {}, {"[]", "[]", "[]", "{}", "", ""}},
      {"present empty lists too", {kEmpty, kEmpty, kEmpty, "", "", {}}, {"[]", "[]", "[]", "{}", "", ""}},
      {"lists keep the reported order",
       {Strings{{"net.icmp", "host.basic"}}, Strings{{"host.basic"}}, Strings{{"host.basic"}}, "server_config", "ab12", {}},
       {R"(["net.icmp","host.basic"])", R"(["host.basic"])", R"(["host.basic"])", "{}", "server_config", "ab12"}},
      {"a supported permission loses its unsupported reason",
       {Strings{{"net.icmp"}}, {}, {}, "", "", {{"net.icmp", "no_raw_socket"}, {"wifi.scan", "no_wlan"}, {"a<b", "x"}}},
       {R"(["net.icmp"])", "[]", "[]", R"({"a\u003cb":"x","wifi.scan":"no_wlan"})", "", ""}},
      {"nothing left of the reasons is {}",
       {Strings{{"wifi.scan"}}, {}, {}, "", "", {{"wifi.scan", "no_wlan"}}},
       {R"(["wifi.scan"])", "[]", "[]", "{}", "", ""}},
  };
  for (const Case& c : cases) {
    PermissionColumns got = ColumnsFor(c.report);
    EXPECT_EQ(got.Supported, c.want.Supported) << c.name;
    EXPECT_EQ(got.Granted, c.want.Granted) << c.name;
    EXPECT_EQ(got.Effective, c.want.Effective) << c.name;
    EXPECT_EQ(got.UnsupportedReasons, c.want.UnsupportedReasons) << c.name;
    EXPECT_EQ(got.PolicySource, c.want.PolicySource) << c.name;
    EXPECT_EQ(got.PolicyHash, c.want.PolicyHash) << c.name;
  }
}

TEST(ColumnsTest, StoredTextsReadBack) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> list;
    std::map<std::string, std::string> reasons;
  };
  // Each text goes to both readers, and each reader rejects the other's shape: a valid array reads
  // as no reasons, a valid object as an empty list.
  const Case cases[] = {
      {std::nullopt, {}, {}},
      {"[]", {}, {}},
      {R"(["b","a"])", {"b", "a"}, {}},
      {R"({"x":"y"})", {}, {{"x", "y"}}},
      {"not json", {}, {}},
      // A wrong element type must not leave the elements decoded before it.
      {R"(["a",1,"b"])", {}, {}},
      {R"({"x":"y","z":2})", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnmarshalStrings(c.text), c.list) << c.text.value_or("NULL");
    EXPECT_EQ(UnmarshalReasons(c.text), c.reasons) << c.text.value_or("NULL");
  }
}

TEST(ColumnsTest, AgentJson) {
  Agent a;
  a.ID = "agent_1";
  a.CreatedAt = base::time::Time::Unix(1'800'000'000);
  // Only id and creation time are set, so every other field shows its empty value: empty strings,
  // [] for the lists, null for the optional times and false for the flag.
  Result<std::string> got = base::json::Marshal(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"id":"agent_1","site_id":"","display_name":"","hostname":"","platform":"","agent_version":"",)"
            R"("status":"","supported":[],"granted":[],"effective":[],"policy_source":"","policy_hash":"",)"
            R"("last_seen_at":null,"created_at":"2027-01-15T08:00:00Z","first_connected_at":null,)"
            R"("last_disconnect_kind":"","connectivity_alerts_muted":false})");

  EnrollmentToken t;
  t.TokenHash = "h";
  t.SiteID = "site_default";
  t.ExpiresAt = base::time::Time::Unix(1'800'000'000);
  // The token's unset agent_id and used_at marshal as null.
  got = base::json::Marshal(t);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"token_hash":"h","site_id":"site_default","agent_id":null,"note":"",)"
                  R"("expires_at":"2027-01-15T08:00:00Z","used_at":null,"revoked":false})");
}

}  // namespace
}  // namespace quorvin::servercore::registry
