/*
 * Checks the full-access policy and the JSON wire text of PermissionReport. Each report case is
 * marshalled and compared with its expected text, then that text is decoded back and compared by
 * value.
 */
#include "protocol/permission/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace quorvin::protocol::permission {
namespace {

TEST(Policy, FullAccess) {
  Policy p = FullAccess();
  ASSERT_TRUE(p.Granted);
  // Comparing the sorted grant with the whole catalogue catches any ID that is missing or extra.
  EXPECT_EQ(p.Granted->Sorted(), All());
  EXPECT_EQ(p.Source, "desktop_full_access");
  EXPECT_TRUE(p.FullAccess);
}

TEST(PermissionReport, JSON) {
  // The expected text shows Strings() does not sort alphabetically: probe.icmp comes before
  // probe.nat, and x.custom comes last.
  const Set granted = NewSet({"probe.nat", "x.custom", "probe.icmp", "network.wifi.ssid.read"});
  const Set supported = NewSet({"probe.icmp", "network.wifi.ssid.read", "probe.dns"});
  PermissionReport full;
  full.Supported = supported.Strings();
  full.Granted = granted.Strings();
  full.Effective = EffectiveFrom(granted, supported).Strings();
  full.Source = kSourceServerConfig;
  full.PolicyHash = std::string(64, 'a');
  // Held in a std::map, so keys are written in key order, host.cpu.read before probe.nat, whatever
  // the insertion order.
  full.UnsupportedReasons = {{"probe.nat", "owned_by_another_server"}, {"host.cpu.read", "os"}};

  PermissionReport nothing_in_effect = full;
  // An engaged empty vector rather than nullopt, so the wire shows [] and not null; clearing the
  // reasons drops their key through kOmitEmpty.
  nothing_in_effect.Effective = std::vector<std::string>{};
  nothing_in_effect.UnsupportedReasons.clear();

  struct Case {
    std::string name;
    PermissionReport report;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"lists in canonical order, reasons by key",
       full,
       R"({"supported":["probe.icmp","probe.dns","network.wifi.ssid.read"],)"
       R"("granted":["probe.icmp","probe.nat","network.wifi.ssid.read","x.custom"],)"
       R"("effective":["probe.icmp"],"source":"server_config","policy_hash":")" +
           std::string(64, 'a') +
           R"(","unsupported_reasons":{"host.cpu.read":"os","probe.nat":"owned_by_another_server"}})"},
      {"empty list stays a list",
       nothing_in_effect,
       R"({"supported":["probe.icmp","probe.dns","network.wifi.ssid.read"],)"
       R"("granted":["probe.icmp","probe.nat","network.wifi.ssid.read","x.custom"],)"
       R"("effective":[],"source":"server_config","policy_hash":")" +
           std::string(64, 'a') + R"("})"},
      {"absent lists are null",
       {},
       R"({"supported":null,"granted":null,"effective":null,"source":"","policy_hash":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = base::json::Marshal(c.report);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    PermissionReport back;
    // Decoding the expected text must give back an equal report, so null, [] and an omitted map
    // each return to their original state.
    ASSERT_TRUE(base::json::Unmarshal(c.want, back).ok());
    EXPECT_TRUE(back == c.report);
  }
}

}  // namespace
}  // namespace quorvin::protocol::permission
