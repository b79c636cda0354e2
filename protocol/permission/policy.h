// What a user granted an agent for one server (Policy), and the report in which an agent tells a
// server what it supports, was granted and has in effect (PermissionReport).
// Plain values; safe to share between threads while nobody writes to them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "protocol/permission/permission.h"

namespace quorvin::protocol::permission {

// Where a grant came from.
using Source = std::string;
inline constexpr char kSourceDesktopFullAccess[] = "desktop_full_access";
inline constexpr char kSourceServerConfig[] = "server_config";

// In-process only: it never travels.
struct Policy {
  std::optional<permission::Set> Granted;  // absent is not the same as granted nothing
  permission::Source Source;
  bool FullAccess = false;  // the agent then also bypasses its probe access policy

  bool operator==(const Policy&) const = default;
};

// The whole catalogue, from the desktop's built-in agent.
Policy FullAccess();

// Lists are in canonical order as produced by Set::Strings; absent lists are written as null.
struct PermissionReport {
  std::optional<std::vector<std::string>> Supported;
  std::optional<std::vector<std::string>> Granted;
  std::optional<std::vector<std::string>> Effective;
  std::string Source;
  std::string PolicyHash;  // lower-case hex SHA-256 of the agent's canonical policy text
  std::map<std::string, std::string> UnsupportedReasons;  // ID to a short reason word

  bool operator==(const PermissionReport&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("supported", &PermissionReport::Supported),
        Field("granted", &PermissionReport::Granted),
        Field("effective", &PermissionReport::Effective),
        Field("source", &PermissionReport::Source),
        Field("policy_hash", &PermissionReport::PolicyHash),
        Field("unsupported_reasons", &PermissionReport::UnsupportedReasons, base::json::kOmitEmpty));
  }
};

}  // namespace quorvin::protocol::permission
