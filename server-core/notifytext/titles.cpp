/*
 * Builds the head of a notice: title, scope sentence, one-line summary and the chat body.
 * RenderTitle and RenderScope test Event in the same order: test, agent events, storm events, then
 * resolution (by event or by State), then the generic fault. This keeps a title and its scope in
 * agreement. For open incidents the scope prefers the attribution sentence, then site or
 * single-host wording. pushText joins the scope, clue lines, RenderLines output and link line with
 * newlines, skipping an empty scope or link.
 */
#include "server-core/notifytext/titles.h"

#include <vector>

#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/notifytext/attribution_internal.h"
#include "server-core/notifytext/bilingual.h"
#include "server-core/notifytext/details_internal.h"
#include "server-core/notifytext/storm_texts_internal.h"

namespace quorvin::servercore::notifytext {

namespace {

// An incident notice assembled after the incident already resolved reads as a recovery.
bool isResolved(const Payload& p) { return p.Event == "incident.resolved" || p.State == "resolved"; }

int64_t agentCount(const Payload& p) {
  // A nonzero AgentCount wins over the list. For example, AgentCount 1 with three listed agents
  // reports 1, while 0 falls back to the list size.
  return p.AgentCount != 0 ? p.AgentCount : static_cast<int64_t>(p.Agents.size());
}

}  // namespace

std::string RenderTitle(std::string_view lang, const Payload& p) {
  const bool en = isEnglish(lang);
  // Event checks come before isResolved, so test, agent and storm notices keep their own title
  // even when State is "resolved".
  if (p.Event == "test") return en ? "Quorvin test notification" : "Quorvin 测试通知";
  if (p.Event == "agent.offline") return en ? "Agent offline" : "Agent 离线告警";
  if (p.Event == "agent.recovered") return en ? "Agent connection recovered" : "Agent 已恢复连接";
  if (p.Event == "storm.opened") {
    return Bilingual(en, "Suspected {}-layer fault: {} faults at once", "疑似{}层故障：{} 个故障同时告警",
                       layerLabel(p.SuspectedLayer, lang), stormFaultCount(p));
  }
  if (p.Event == "storm.resolved") {
    return Bilingual(en, "Network recovered: all {} faults are back", "网络已恢复：{} 个故障全部恢复",
                       stormFaultCount(p));
  }
  if (isResolved(p)) {
    if (p.GroupName.empty()) return en ? "Fault recovered" : "故障已恢复";
    // A merged group names the whole group as recovered. Otherwise the group name is only appended
    // in parentheses, e.g. "Fault recovered (Home)".
    if (p.GroupMerged) {
      return en ? fmt::format("Fault group {} recovered", base::text::Quote(p.GroupName))
                : fmt::format("监控组「{}」故障已恢复", p.GroupName);
    }
    return Bilingual(en, "Fault recovered ({})", "故障已恢复（{}）", p.GroupName);
  }
  return en ? "Network fault" : "网络故障";
}

std::string RenderScope(std::string_view lang, const Payload& p) {
  const bool en = isEnglish(lang);
  if (p.Event == "test") {
    return en ? "This is a test notification from Quorvin." : "这是一条来自 Quorvin 的测试通知。";
  }
  if (p.Event == "agent.offline") {
    const int64_t n = agentCount(p);
    if (!en) return fmt::format("{} 个 Agent 已离线。", n);
    // English uses the singular only for exactly 1; Chinese has one form for every count.
    return n == 1 ? "1 agent went offline." : fmt::format("{} agents went offline.", n);
  }
  if (p.Event == "agent.recovered") {
    const int64_t n = agentCount(p);
    if (!en) return fmt::format("{} 个 Agent 已恢复连接。", n);
    return n == 1 ? "1 agent reconnected." : fmt::format("{} agents reconnected.", n);
  }
  if (p.Event == "storm.opened" || p.Event == "storm.resolved") return renderStormScope(lang, p);
  if (isResolved(p)) {
    if (p.GroupName.empty()) return en ? "All faults recovered." : "所有故障已恢复。";
    if (p.GroupMerged) {
      return en ? fmt::format("All faults in group {} have recovered.", base::text::Quote(p.GroupName))
                : fmt::format("监控组「{}」的故障已全部恢复。", p.GroupName);
    }
    return en ? fmt::format("A fault in group {} has recovered.", base::text::Quote(p.GroupName))
              : fmt::format("监控组「{}」的一项故障已恢复。", p.GroupName);
  }
  // A nonempty attribution sentence replaces the layer-based wording entirely.
  if (std::string sentence = RenderAttribution(lang, p); !sentence.empty()) return sentence;
  const std::string layer = layerLabel(p.SuspectedLayer, lang);
  // Only Scope "site" gets the site-wide wording; any other value, empty included, reads as
  // single-host. The node count here is p.AgentCount itself, not agentCount's list fallback.
  if (p.Scope == "site") {
    return Bilingual(en, "Site-wide fault: {} nodes alerting, likely at the {} layer.", "站点级故障：{} 个节点告警，疑似 {}层。",
                       p.AgentCount, layer);
  }
  return Bilingual(en, "Single-host fault: likely at the {} layer.", "单机故障：疑似 {}层。", layer);
}

std::string RenderSummary(std::string_view lang, const Payload& p) {
  const std::vector<FaultDetail> sorted = sortedDetails(p.Details);
  // Without details the summary is the scope text, so it is never empty for the events RenderScope
  // covers.
  if (sorted.empty()) return RenderScope(lang, p);
  const std::string first = DescribeDetail(lang, sorted.front());
  if (sorted.size() == 1) return first;
  // Example: details of warn, critical and error severity yield the critical one's sentence plus
  // "(3 issues in total)"; the total counts every detail.
  return Bilingual(isEnglish(lang), "{} ({} issues in total)", "{}（共 {} 项）", first,
                     sorted.size());
}

std::string pushText(std::string_view lang, const Payload& p) {
  std::vector<std::string> lines;
  if (std::string scope = RenderScope(lang, p); !scope.empty()) lines.push_back(std::move(scope));
  for (auto& l : clueLines(lang, p)) lines.push_back(std::move(l));
  for (auto& l : RenderLines(lang, p)) lines.push_back(std::move(l));
  if (std::string link = LinkLine(lang, p.URL); !link.empty()) lines.push_back(std::move(link));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines are separated, not terminated, so the text has no trailing newline.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string LinkLine(std::string_view lang, std::string_view url) {
  // An empty URL yields an empty line, which pushText then drops.
  if (url.empty()) return "";
  return std::string(isEnglish(lang) ? "View details: " : "查看详情：") + std::string(url);
}

}  // namespace quorvin::servercore::notifytext
