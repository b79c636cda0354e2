/*
 * Converts a permission report to the texts stored in the agents table and reads those texts back,
 * using the base JSON codec. ColumnsFor serializes the three lists and the filtered reasons for
 * writing. The unmarshal functions turn NULL or undecodable text into an empty value rather than
 * an error, so one damaged column never fails a read.
 */
#include "server-core/registry/columns.h"

#include <set>

#include "base/json/json.h"

namespace quorvin::servercore::registry {

namespace json = base::json;
using base::Result;

std::string MarshalStrings(const std::optional<std::vector<std::string>>& list) {
  // An absent list and a present but empty one both give [], so they store the same text.
  if (!list || list->empty()) return "[]";
  // Strings always encode; a failure here would mean the codec itself is broken.
  Result<std::string> out = json::Marshal(*list);
  return out ? *out : std::string("[]");
}

std::string MarshalReasons(const std::map<std::string, std::string>& reasons,
                           const std::optional<std::vector<std::string>>& supported) {
  // The supported ids as a set, for lookup.
  std::set<std::string> sup;
  if (supported) sup.insert(supported->begin(), supported->end());
  std::map<std::string, std::string> kept;
  // A reason is kept only when its permission is not reported as supported. std::map iterates in
  // key order, so the JSON keys come out sorted.
  for (const auto& [id, reason] : reasons)
    if (!sup.contains(id)) kept.emplace(id, reason);
  if (kept.empty()) return "{}";
  Result<std::string> out = json::Marshal(kept);
  return out ? *out : std::string("{}");
}

std::vector<std::string> UnmarshalStrings(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  // A type error leaves a half-filled list behind; a damaged column reads as nothing at all.
  if (json::Unmarshal(*text, out)) out.clear();
  return out;
}

std::map<std::string, std::string> UnmarshalReasons(const std::optional<std::string>& text) {
  std::map<std::string, std::string> out;
  if (!text) return out;
  if (json::Unmarshal(*text, out)) out.clear();
  return out;
}

// Reasons are filtered against the supported list of this same report, not against whatever is
// already stored.
PermissionColumns ColumnsFor(const protocol::permission::PermissionReport& r) {
  return PermissionColumns{MarshalStrings(r.Supported),
                           MarshalStrings(r.Granted),
                           MarshalStrings(r.Effective),
                           MarshalReasons(r.UnsupportedReasons, r.Supported),
                           r.Source,
                           r.PolicyHash};
}

}  // namespace quorvin::servercore::registry
