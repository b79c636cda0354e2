// Notification policies as values: the record of one policy, the answer to which policy applies,
// and the words and limits a policy is checked against (its validation and the stored channel
// lists are in policy_internal.h). Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"

namespace quorvin::servercore::notifypolicy {

using base::Error;
using base::Result;
using base::time::Time;

// Scope kinds.
inline constexpr char kScopeSite[] = "site";
inline constexpr char kScopeGroup[] = "group";
inline constexpr char kScopeAgent[] = "agent";
// The source of an answer that found no enabled policy.
inline constexpr char kSourceNone[] = "none";

// Column defaults of a new policy.
inline constexpr char kDefaultMinSeverity[] = "warn";
inline constexpr int64_t kDefaultWarnDelaySec = 300;
inline constexpr int64_t kDefaultCriticalDelaySec = 60;
inline constexpr int64_t kMaxDelaySec = 86400;

// Names of the two policies every site is given.
inline constexpr char kSiteDefaultName[] = "默认通知策略";
inline constexpr char kAgentPolicyName[] = "Agent 连通性通知策略";

// One stored policy.
struct Policy {
  std::string ID;
  std::string SiteID;
  std::string Name;
  std::string ScopeKind;
  std::string ScopeID;
  bool Enabled = false;
  std::string MinSeverity;
  int64_t WarnDelaySec = 0;
  int64_t CriticalDelaySec = 0;
  bool NotifyRecovery = false;
  std::vector<std::string> ChannelIDs;
  bool IsDefault = false;
  Time CreatedAt;

  bool operator==(const Policy&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Policy;
    return base::json::Fields(
        Field("id", &T::ID), Field("site_id", &T::SiteID), Field("name", &T::Name),
        Field("scope_kind", &T::ScopeKind), Field("scope_id", &T::ScopeID),
        Field("enabled", &T::Enabled), Field("min_severity", &T::MinSeverity),
        Field("warn_delay_sec", &T::WarnDelaySec),
        Field("critical_delay_sec", &T::CriticalDelaySec),
        Field("notify_recovery", &T::NotifyRecovery), Field("channel_ids", &T::ChannelIDs),
        Field("is_default", &T::IsDefault), Field("created_at", &T::CreatedAt));
  }
};

// Which policy applies: the policy found (absent when none), the scope kind that supplied it
// ("none" when no enabled policy was found) and the scope kinds tried, in order.
struct Effective {
  std::optional<notifypolicy::Policy> Policy;
  std::string Source;
  std::vector<std::string> Chain;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Effective;
    return base::json::Fields(Field("policy", &T::Policy), Field("source", &T::Source),
                              Field("chain", &T::Chain));
  }
};

// Wrapped by every validation failure, so callers can tell a bad request from a store failure;
// the failure's own text is the message the user sees.
const Error& ErrInvalidPolicy();

}  // namespace quorvin::servercore::notifypolicy
