// The rules the service applies to policies, shared with the tests: validation before a policy
// is stored, and the stored form of channel lists. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server-core/notifypolicy/policy.h"

namespace quorvin::servercore::notifypolicy {

// Checks p and brings it into stored form: trimmed name, empty scope id for the singleton
// scopes, "warn" for an empty minimum severity. The first failing rule is reported.
Error validate(Policy& p);

// The channel list stored as JSON text; an empty or unreadable text gives an empty list, as a
// damaged list must not keep the policy from being read.
std::vector<std::string> parseChannelIDs(std::string_view text);
// The JSON text of a channel list; "[]" when empty.
std::string encodeChannelIDs(const std::vector<std::string>& ids);

}  // namespace quorvin::servercore::notifypolicy
