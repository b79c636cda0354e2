// The pieces of the attribution sentence and its evidence lines, shared by the notice texts and
// their tests. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/notifytext/attribution.h"

namespace quorvin::servercore::notifytext {

// The sentence key for a proxy attribution: proxy, proxy_one, proxy_tunnel or proxy_tunnel_one.
std::string renderProxyAttribution(std::string_view lang, const Payload& p);
// The sentence of a key; empty for an unknown key.
std::string attributionSentence(std::string_view lang, std::string_view key);
bool hasClue(const std::vector<AttributionClue>& clues, std::string_view kind);
std::string renderClue(std::string_view lang, const AttributionClue& c);
// The text of a clue kind (or of proxy_fail_one) with its placeholders; empty when unknown.
std::string_view clueStr(std::string_view key, bool en);

}  // namespace quorvin::servercore::notifytext
