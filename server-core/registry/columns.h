// How an agent's permission report is kept in the agents table: three lists as compact JSON
// arrays in the order reported, the unsupported reasons as a JSON object without the permissions
// the same report supports, and back again. Pure functions, thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/permission/policy.h"

namespace quorvin::servercore::registry {

// A compact JSON array of strings; an absent or empty list is "[]".
std::string MarshalStrings(const std::optional<std::vector<std::string>>& list);

// A compact JSON object, keys in byte order, of the reasons whose permission is not in supported;
// "{}" when none remain. A permission the agent supports cannot also be unsupported, whatever
// an older report left in the map.
std::string MarshalReasons(const std::map<std::string, std::string>& reasons,
                           const std::optional<std::vector<std::string>>& supported);

// The stored list; NULL (absent) or a text that is not an array of strings reads as empty.
std::vector<std::string> UnmarshalStrings(const std::optional<std::string>& text);
// The stored reasons; NULL or a text that is not an object of strings reads as empty.
std::map<std::string, std::string> UnmarshalReasons(const std::optional<std::string>& text);

// The six column texts written from a report, in the order of the table's permission columns.
struct PermissionColumns {
  std::string Supported;
  std::string Granted;
  std::string Effective;
  std::string UnsupportedReasons;
  std::string PolicySource;
  std::string PolicyHash;
};
PermissionColumns ColumnsFor(const protocol::permission::PermissionReport& r);

}  // namespace quorvin::servercore::registry
