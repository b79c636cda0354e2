// Game profiles as the configuration service stores them and the console sees them, and the
// error every refused profile carries. A profile names a game (its process names), its target
// frame rate, its measurement tier and the monitors its runs are charted against. Plain values;
// safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace quorvin::servercore::config {

// Wrapped by every validation failure of a profile: "invalid game profile: <why>".
const base::Error& ErrInvalidGameProfile();

inline constexpr char kTierBase[] = "base";
inline constexpr char kTierDiag[] = "diag";

struct GameProfileRec {
  std::string ID;
  std::string SiteID;
  std::string Name;
  std::vector<std::string> Exe;
  std::optional<int64_t> TargetFPS;  // null when unset
  std::string Tier;
  std::vector<std::string> MonitorIDs;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;

  bool operator==(const GameProfileRec&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = GameProfileRec;
    return base::json::Fields(Field("id", &T::ID), Field("site_id", &T::SiteID), Field("name", &T::Name),
                              Field("exe", &T::Exe), Field("target_fps", &T::TargetFPS),
                              Field("tier", &T::Tier), Field("monitor_ids", &T::MonitorIDs),
                              Field("created_at", &T::CreatedAt), Field("updated_at", &T::UpdatedAt));
  }
};

}  // namespace quorvin::servercore::config
