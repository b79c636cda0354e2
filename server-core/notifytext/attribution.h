// The attribution sentence that names the likely cause of an incident, and the evidence lines
// ("✓ gateway probe OK", "✗ 3 DNS failures") behind it, in English or Chinese. Pure functions;
// safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notifytext {

// The sentence for the payload's Attribution, or empty when the attribution is unknown or empty.
std::string RenderAttribution(std::string_view lang, const Payload& p);

// The evidence lines of a notice; none once the incident, storm or agent has recovered.
std::vector<std::string> clueLines(std::string_view lang, const Payload& p);
// One line per clue that has a text, in list order; clues of unknown kinds give no line.
std::vector<std::string> RenderAttributionClues(const std::vector<AttributionClue>& clues,
                                                std::string_view lang);
// "ok", "fail" or "info".
std::string_view CluePolarity(std::string_view kind);

}  // namespace quorvin::servercore::notifytext
