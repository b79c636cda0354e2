// Texts of the notices that list no fault details: an alert storm (its scope paragraph and group
// lines), agents that went offline or came back, and the targets of a resolved incident; and
// RenderLines, which picks the lines of any notice by its event. Pure functions; safe to call
// from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notifytext {

// The lines of any notice: storm, agent or recovered-target lines by Event, else detail lines.
std::vector<std::string> RenderLines(std::string_view lang, const Payload& p);

// One line per storm group in notice order (at most five), then "+N more" / "另有 N 组".
std::vector<std::string> RenderStormLines(std::string_view lang, const Payload& p);

// One line per recovered target in list order (at most five), then the overflow line.
std::vector<std::string> RenderRecoveredLines(std::string_view lang, const Payload& p);

// One line per agent in list order (at most five), then the overflow line. Last-seen times are
// shown in the process's local time zone.
std::vector<std::string> RenderAgentLines(std::string_view lang, const Payload& p);

}  // namespace quorvin::servercore::notifytext
