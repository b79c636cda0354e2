// The head of every notice: its title, a one-paragraph scope text saying what is affected and
// the likely cause, a one-line summary, and the body of a chat message with its link line, in
// English or Chinese. Pure functions of the payload; safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notifytext {

std::string RenderTitle(std::string_view lang, const Payload& p);
std::string RenderScope(std::string_view lang, const Payload& p);
// The most severe detail's sentence (with the total when there are several), or the scope text
// when there are no details.
std::string RenderSummary(std::string_view lang, const Payload& p);
// Scope text, evidence lines, the notice's lines and the link line, joined by "\n". The title is
// left to each chat service.
std::string pushText(std::string_view lang, const Payload& p);
// "View details: <url>" / "查看详情：<url>", or empty when there is no URL.
std::string LinkLine(std::string_view lang, std::string_view url);

}  // namespace quorvin::servercore::notifytext
