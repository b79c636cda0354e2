/*
 * Turns a notice payload into its body lines and the storm scope sentence, in English when
 * isEnglish accepts lang and in Chinese otherwise. RenderLines picks a renderer by Event alone:
 * storm, agent or recovered-target lines, else the detail lines. Each list renderer shows at most
 * kMaxLines entries and adds one overflow line counting the rest. The small helpers map durations,
 * severities and offline reasons to words. Unknown severities pass through unchanged, and unknown
 * offline reasons read as an unexpected loss.
 */
#include "server-core/notifytext/storm_texts_internal.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time/time.h"
#include "server-core/notifytext/bilingual.h"
#include "server-core/notifytext/details_internal.h"

namespace quorvin::servercore::notifytext {

namespace {

// Cap on listed entries. With seven groups, five group lines plus "+2 more" make six lines.
constexpr size_t kMaxLines = 5;

// x rounded to one decimal place, halves away from zero, in its shortest plain form.
std::string oneDecimal(double x) {
  // Rounding happens on the tenths. 5400 s / 3600 is 1.5, giving "1.5". 86399 s / 3600 is 23.9997,
  // which rounds to 240 tenths and shows "24", so just under a day reads "24h", not "1d".
  return base::text::FormatFloatShortestPlain(std::round(x * 10) / 10);
}

}  // namespace

std::vector<std::string> RenderLines(std::string_view lang, const Payload& p) {
  // Only Event decides the renderer. Any other event, including unknown ones, gets detail lines
  // even when storm, agent or recovered data is also filled in.
  if (p.Event == "storm.opened" || p.Event == "storm.resolved") return RenderStormLines(lang, p);
  if (p.Event == "agent.offline" || p.Event == "agent.recovered") return RenderAgentLines(lang, p);
  if (p.Event == "incident.resolved") return RenderRecoveredLines(lang, p);
  return RenderDetails(p.Details, lang);
}

std::string renderStormScope(std::string_view lang, const Payload& p) {
  const bool en = isEnglish(lang);
  // A payload without its Storm part still renders: the agent placeholder is used and the group
  // count and duration are 0. The fault count comes from stormFaultCount either way.
  std::string agent = p.Storm ? p.Storm->AgentName : "";
  if (agent.empty()) agent = en ? "this agent" : "该 Agent";
  const int64_t faults = stormFaultCount(p);
  const int64_t groups = p.Storm ? p.Storm->GroupCount : 0;
  const int64_t duration = p.Storm ? p.Storm->DurationS : 0;

  // Only storm.resolved gets the recovery sentence. Every other event, storm.opened included, gets
  // the outbreak sentence with the suspected layer.
  if (p.Event == "storm.resolved") {
    if (en) {
      return fmt::format("All {} faults on {} have recovered, after {}.", faults, agent,
                         durationLabel(duration, lang));
    }
    return fmt::format("来自 {} 的 {} 个故障已全部恢复，共持续 {}。", agent, faults,
                       durationLabel(duration, lang));
  }
  const std::string layer = layerLabel(p.SuspectedLayer, lang);
  if (en) {
    return fmt::format(
        "{} faults broke out together on {}, across {} monitor group(s), likely at the {} layer.",
        faults, agent, groups, layer);
  }
  return fmt::format("来自 {} 的 {} 个故障几乎同时发生，涉及 {} 个监控组，疑似{}层。", agent, faults,
                     groups, layer);
}

std::vector<std::string> RenderStormLines(std::string_view lang, const Payload& p) {
  std::vector<std::string> lines;
  if (!p.Storm) return lines;
  const bool en = isEnglish(lang);
  // Sorting a copy leaves the payload untouched. stable_sort keeps input order among groups that
  // noticeBefore ranks as equal. The sort runs before the cap, so the five shown are the first
  // five in notice order.
  std::vector<StormGroup> groups = p.Storm->Groups;
  std::stable_sort(groups.begin(), groups.end(), [](const StormGroup& a, const StormGroup& b) {
    return noticeBefore(a.Severity, a.Layer, b.Severity, b.Layer);
  });
  const bool resolved = p.Event == "storm.resolved";
  for (size_t i = 0; i < groups.size() && i < kMaxLines; ++i) {
    std::string name = groups[i].Name;
    // English quotes names with base::text::Quote, which escapes quotes and backslashes. Chinese
    // puts them raw inside 「」.
    if (name.empty()) name = en ? "(ungrouped)" : "（未分组）";
    if (resolved) {
      lines.push_back(en ? fmt::format("Group {} recovered", base::text::Quote(name))
                         : fmt::format("监控组「{}」已恢复", name));
    } else {
      const std::string sev = severityLabel(groups[i].Severity, lang);
      lines.push_back(en ? fmt::format("Group {} — {}", base::text::Quote(name), sev)
                         : fmt::format("监控组「{}」— {}", name, sev));
    }
  }
  // Example: seven groups give "+2 more" / "另有 2 组".
  if (groups.size() > kMaxLines) {
    lines.push_back(Bilingual(en, "+{} more", "另有 {} 组", groups.size() - kMaxLines));
  }
  return lines;
}

std::string durationLabel(int64_t seconds, std::string_view lang) {
  const bool en = isEnglish(lang);
  // Thresholds: under 60 s shows whole seconds. Under an hour shows whole minutes by integer
  // division, so 3599 s gives 59m. Under a day shows hours, and anything longer shows days, both
  // to one decimal.
  const int64_t s = std::max<int64_t>(seconds, 0);
  if (s < 60) return Bilingual(en, "{}s", "{} 秒", s);
  if (s < 3600) return Bilingual(en, "{}m", "{} 分钟", s / 60);
  if (s < 86400) {
    return Bilingual(en, "{}h", "{} 小时", oneDecimal(static_cast<double>(s) / 3600));
  }
  return Bilingual(en, "{}d", "{} 天", oneDecimal(static_cast<double>(s) / 86400));
}

std::vector<std::string> RenderRecoveredLines(std::string_view lang, const Payload& p) {
  const bool en = isEnglish(lang);
  std::vector<std::string> lines;
  const auto& targets = p.RecoveredTargets;
  // Targets keep their payload order; no sorting by severity happens here.
  for (size_t i = 0; i < targets.size() && i < kMaxLines; ++i) {
    const auto& t = targets[i];
    lines.push_back(recoveredSubject(t.Name, t.Addr, t.ProbeKind, lang) +
                    (en ? " recovered" : " 已恢复"));
  }
  if (targets.size() > kMaxLines) {
    lines.push_back(Bilingual(en, "+{} more", "另有 {} 项", targets.size() - kMaxLines));
  }
  return lines;
}

std::string recoveredSubject(std::string_view name, std::string_view addr,
                             std::string_view probeKind, std::string_view lang) {
  const bool en = isEnglish(lang);
  std::string label(addr);
  // The label is addr alone when name is empty or equals addr. It is name alone when addr is
  // empty, and "name (addr)" otherwise. Trimming drops the stray space when the kind noun or the
  // label is empty. For example, a gateway with neither gives just "target".
  if (!name.empty() && name != addr) {
    label = addr.empty() ? std::string(name) : Bilingual(en, "{} ({})", "{}（{}）", name, addr);
  }
  const std::string joined = kindNoun(probeKind, lang) + " " + label;
  return std::string(base::text::TrimSpace(joined));
}

std::vector<std::string> RenderAgentLines(std::string_view lang, const Payload& p) {
  const bool en = isEnglish(lang);
  std::vector<std::string> lines;
  const bool recovered = p.Event == "agent.recovered";
  for (size_t i = 0; i < p.Agents.size() && i < kMaxLines; ++i) {
    const AgentDetail& a = p.Agents[i];
    // Agents without a display name are shown by AgentID.
    const std::string& who = a.Name.empty() ? a.AgentID : a.Name;
    if (recovered) {
      lines.push_back(Bilingual(en, "{}: reconnected", "{}：已恢复连接", who));
      continue;
    }
    // Minute precision in the process's local time zone, so output depends on the zone in effect.
    const std::string seen = base::time::FormatLocalMinute(a.LastSeenAt);
    lines.push_back(Bilingual(en, "{}: {}, last seen {}", "{}：{}，最后在线 {}", who,
                                offlineReasonLabel(a.Reason, lang), seen));
  }
  if (p.Agents.size() > kMaxLines) {
    lines.push_back(Bilingual(en, "+{} more", "另有 {} 个", p.Agents.size() - kMaxLines));
  }
  return lines;
}

std::string severityLabel(std::string_view severity, std::string_view lang) {
  const bool en = isEnglish(lang);
  if (severity == "info") return en ? "info" : "提示";
  if (severity == "warn") return en ? "warning" : "警告";
  if (severity == "error") return en ? "error" : "错误";
  if (severity == "critical") return en ? "critical" : "严重";
  return std::string(severity);
}

std::string offlineReasonLabel(std::string_view reason, std::string_view lang) {
  const bool en = isEnglish(lang);
  if (reason == "clean_shutdown") return en ? "shut down normally" : "正常关机";
  if (reason == "version_incompatible") return en ? "version incompatible" : "版本不兼容";
  // Every other reason, including an empty one, reads as an unexpected loss.
  return en ? "unexpectedly lost" : "意外失联";
}

}  // namespace quorvin::servercore::notifytext
