/*
 * Implements webhook templates. buildVars computes the nineteen named strings of a notice once.
 * substitute scans a template left to right and replaces each well-formed placeholder that names
 * one of them by that value passed through the caller's escape function. The three escape
 * functions fit the URL, a JSON body and header values. defaultWebhookBody serialises the payload
 * with its rendered title, scope text and lines when no body template is set.
 */
#include "server-core/notification/webhook_template.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/notifytext/attribution.h"
#include "server-core/notifytext/details.h"
#include "server-core/notifytext/storm_texts.h"
#include "server-core/notifytext/titles.h"

namespace quorvin::servercore::notification {

using notifytext::AgentDetail;
using notifytext::FaultDetail;
using notifytext::Payload;
using notifytext::RenderLines;
using notifytext::RenderScope;
using notifytext::RenderSummary;
using notifytext::RenderTitle;
using notifytext::StormGroup;
using notifytext::clueLines;
using notifytext::sortedDetails;

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Detail targets in notice order without repeats; a storm without details names its groups.
std::vector<std::string> TargetList(const Payload& p) {
  std::vector<std::string> out;
  for (const FaultDetail& d : sortedDetails(p.Details)) {
    // TargetName wins over Target; a detail with neither is skipped, and a name already listed is
    // not added twice.
    const std::string& name = d.TargetName.empty() ? d.Target : d.TargetName;
    if (name.empty()) continue;
    bool seen = false;
    for (const std::string& n : out) seen = seen || n == name;
    if (!seen) out.push_back(name);
  }
  // The storm fallback, unlike the details path, keeps repeated group names and only drops empty
  // ones.
  if (out.empty() && p.Storm) {
    for (const StormGroup& g : p.Storm->Groups)
      if (!g.Name.empty()) out.push_back(g.Name);
  }
  return out;
}

std::vector<std::string> AgentList(const Payload& p) {
  std::vector<std::string> out;
  for (const AgentDetail& a : p.Agents) out.push_back(a.Name.empty() ? a.AgentID : a.Name);
  if (out.empty() && p.Storm && !p.Storm->AgentName.empty()) out.push_back(p.Storm->AgentName);
  return out;
}

// RE2's \s: tab, line feed, form feed, carriage return and blank (no vertical tab).
bool IsReSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// No digits or capitals: in "{{title1}}" the scan stops at '1', which is neither blank nor }, so
// it is no placeholder.
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// Length of the placeholder starting at s[i] and its name, or 0 when none starts there.
size_t MatchPlaceholder(std::string_view s, size_t i, std::string_view& name) {
  // Example: "{{ title }}" at i = 0 skips the blank to j = 3, takes "title" up to j = 8, skips to
  // j = 9, finds }} and returns 11.
  if (s.substr(i, 2) != "{{") return 0;
  size_t j = i + 2;
  while (j < s.size() && IsReSpace(s[j])) ++j;
  const size_t start = j;
  while (j < s.size() && IsNameChar(s[j])) ++j;
  // "{{}}" and "{{ }}" have an empty name and are no placeholder.
  if (j == start) return 0;
  name = s.substr(start, j - start);
  while (j < s.size() && IsReSpace(s[j])) ++j;
  if (s.substr(j, 2) != "}}") return 0;
  return j + 2 - i;
}

struct DefaultBody {
  Payload payload;
  std::string title;
  std::string text;
  std::optional<std::vector<std::string>> lines;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(base::json::Embed(&DefaultBody::payload),
                              Field("title", &DefaultBody::title),
                              Field("text", &DefaultBody::text),
                              Field("lines", &DefaultBody::lines));
  }
};

}  // namespace

WebhookVars buildVars(std::string_view lang, const Payload& p) {
  const std::vector<std::string> targets = TargetList(p);
  return WebhookVars{
      {"title", RenderTitle(lang, p)},
      {"text", RenderScope(lang, p)},
      {"summary", RenderSummary(lang, p)},
      {"lines", Join(RenderLines(lang, p), "\n")},
      {"target", targets.empty() ? std::string() : targets.front()},
      {"targets", Join(targets, ", ")},
      {"agents", Join(AgentList(p), ", ")},
      {"event", p.Event},
      {"state", p.State},
      {"severity", p.Severity},
      {"scope", p.Scope},
      {"incident_id", p.IncidentID},
      {"storm_id", p.StormID},
      {"site_id", p.SiteID},
      {"suspected_layer", p.SuspectedLayer},
      {"attribution", p.Attribution},
      {"url", p.URL},
      {"agent_count", fmt::format("{}", p.AgentCount)},
      {"at", base::time::FormatRFC3339(base::time::Local(p.At))},
  };
}

std::string substitute(std::string_view tmpl, const WebhookVars& vars, EscapeFunc escape) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    std::string_view name;
    // On no match only one byte is copied, so "{{{title}}}" copies the first { and then matches at
    // the second, giving "{T}".
    if (size_t n = MatchPlaceholder(tmpl, i, name)) {
      auto it = vars.find(name);
      if (it != vars.end()) {
        // The inserted value is not scanned again, so placeholder text inside a value stays
        // literal.
        out += escape(it->second);
      } else {
        // Unknown names keep their braces, while a known name with an empty value yields nothing.
        out += tmpl.substr(i, n);
      }
      i += n;
      continue;
    }
    out += tmpl[i++];
  }
  return out;
}

std::string escapeURLValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  // Bytes are encoded one by one, so a blank (0x20) becomes %20 from kHex[2] and kHex[0], and a
  // multi-byte UTF-8 character gives one %XX per byte.
  for (unsigned char c : v) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string escapeJSONValue(std::string_view v) {
  std::string out;
  base::json::AppendEscaped(out, v);
  return out;
}

std::string escapeHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // Only CR and LF go; other control characters stay and are refused after expansion by
  // deliverWebhook.
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

base::Result<std::string> defaultWebhookBody(std::string_view lang, const Payload& p) {
  DefaultBody body{.payload = p, .title = RenderTitle(lang, p), .text = RenderScope(lang, p)};
  std::vector<std::string> lines = clueLines(lang, p);
  for (std::string& l : RenderLines(lang, p)) lines.push_back(std::move(l));
  // With no line at all, lines stays empty and is written as null rather than [].
  if (!lines.empty()) body.lines = std::move(lines);
  return base::json::Marshal(body);
}

}  // namespace quorvin::servercore::notification
