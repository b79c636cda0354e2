// The pieces of the storm, agent and recovered-target lines, shared by the notice texts and
// their tests. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/notifytext/storm_texts.h"

namespace quorvin::servercore::notifytext {

std::string renderStormScope(std::string_view lang, const Payload& p);
// "45s", "3m", "1.5h", "2d" (and the Chinese forms); negative seconds count as 0.
std::string durationLabel(int64_t seconds, std::string_view lang);
std::string recoveredSubject(std::string_view name, std::string_view addr,
                             std::string_view probeKind, std::string_view lang);
std::string severityLabel(std::string_view severity, std::string_view lang);
std::string offlineReasonLabel(std::string_view reason, std::string_view lang);

}  // namespace quorvin::servercore::notifytext
