/*
 * Renders the sentence that names an incident's likely cause, and the evidence lines behind it, in
 * English or Chinese. RenderAttribution maps Payload::Attribution to a key in kSentences. A
 * "service" attribution is refined by a target_responded clue, and a "proxy" attribution is
 * refined by renderProxyAttribution. clueLines returns nothing for recovered notices; otherwise
 * RenderAttributionClues passes each clue through renderClue, which takes a ✓/✗ mark from
 * CluePolarity and fills in the clue's Count or Name. Reason clues take their text from the probe
 * reason table in details. All tables are constexpr arrays searched linearly, so no call shares
 * mutable state.
 */
#include "server-core/notifytext/attribution_internal.h"

#include <array>

#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/notifytext/details_internal.h"

namespace quorvin::servercore::notifytext {

namespace {

// One row per key, holding both language forms; lookup picks en or zh by a flag.
struct Text {
  std::string_view key;
  std::string_view en;
  std::string_view zh;
};

// Unlike every other Chinese text, these sentences keep ASCII commas; the em dash is U+2014.
constexpr std::array<Text, 10> kSentences{{
    {"dns",
     "Name lookups are failing while direct-IP probes succeed — the problem is most likely at DNS.",
     "域名解析失败但 IP 直连正常——问题最可能出在 DNS。"},
    {"isp",
     "Gateway probe OK but multiple public targets are unreachable — the problem is most likely "
     "on the ISP line.",
     "网关探测正常,多个公网目标同时不可达——问题最可能出在运营商线路。"},
    {"router",
     "Gateway unreachable — the problem is most likely at the router (or this machine's link to "
     "it).",
     "网关不可达——问题最可能出在路由器或本机到路由器的链路。"},
    {"device", "The problem is most likely at this computer.", "问题最可能出在本机。"},
    {"service",
     "Other targets are fine and only this service is failing — the problem is most likely at "
     "the remote service.",
     "其余目标均正常,仅该服务失败——问题最可能出在对方服务。"},
    {"service_responded",
     "The target is reachable but returns errors — the network link is fine, the problem is most "
     "likely at the remote service itself.",
     "目标可以连通但返回错误——网络链路正常,问题最可能出在对方服务本身。"},
    {"proxy",
     "Multiple probes through a proxy failed on the egress path — the problem is most likely at "
     "that proxy (or the link to it).",
     "多个经由代理的探测失败,失败原因指向代理自身——问题最可能出在该代理或到它的链路。"},
    {"proxy_one",
     "A probe through a proxy failed on the egress path — the problem is most likely at that "
     "proxy (or the link to it).",
     "经由代理的探测失败,失败原因指向代理自身——问题最可能出在该代理或到它的链路。"},
    {"proxy_tunnel",
     "Multiple probes through a tunnel failed on the egress path — the problem is most likely at "
     "that tunnel (or the link to it).",
     "多个经由隧道的探测失败,失败原因指向隧道自身——问题最可能出在该隧道或到它的链路。"},
    {"proxy_tunnel_one",
     "A probe through a tunnel failed on the egress path — the problem is most likely at that "
     "tunnel (or the link to it).",
     "经由隧道的探测失败,失败原因指向隧道自身——问题最可能出在该隧道或到它的链路。"},
}};

// Clue texts; {} stands for the clue's Count or Name as renderClue fills them.
constexpr std::array<Text, 19> kClues{{
    {"ip_ok", "direct-IP probes OK", "IP 直连正常"},
    {"dns_fail", "{} DNS failures", "{} 项域名解析失败"},
    {"direct_ok", "direct targets OK", "直连目标正常"},
    {"others_ok", "{} other targets OK", "其余 {} 个目标正常"},
    {"via_proxy", "this target is probed via a proxy", "该目标经代理探测"},
    {"gateway_ok", "gateway probe OK", "网关探测正常"},
    {"proxy_fail_one", "a probe via proxy {} failed on the egress path",
     "经由代理「{}」的探测失败，原因指向代理自身"},
    {"proxy_fail", "{} probes via proxy {} failed on the egress path",
     "{} 个经由代理「{}」的探测失败，原因指向代理自身"},
    {"gateway_down", "gateway unreachable", "网关不可达"},
    {"no_reference", "no gateway or reference target to compare", "缺少网关或参照目标，无法对比"},
    {"trace_reached", "traceroute reached the target", "trace 可达目标"},
    {"target_responded", "target answered — network link OK", "目标有应答，网络链路正常"},
    {"trace_died_in_lan", "traceroute never left the local network", "trace 未出本地网络"},
    {"gateway_unconfirmed", "gateway failing (unconfirmed)", "网关探测失败中（未确认）"},
    {"only_target_failing", "only this target is failing", "仅该目标失败"},
    {"trace_proxy_reachable", "proxy address reachable", "代理地址可达"},
    {"trace_public_then_lost", "traceroute lost after public hop {}", "trace 在公网跳 {} 之后中断"},
    {"trace_proxy_unreachable", "proxy address unreachable", "代理地址不可达"},
    {"concurrent_public_failures", "{} public targets failing at once", "{} 个公网目标同时失败"},
}};

// A linear scan where the first matching key wins. It returns an empty view when the key is
// absent, and callers treat that as "unknown". The views point into constexpr tables, so they stay
// valid after the call.
template <size_t N>
std::string_view lookup(const std::array<Text, N>& table, std::string_view key, bool en) {
  for (const auto& t : table) {
    if (t.key == key) return en ? t.en : t.zh;
  }
  return {};
}

}  // namespace

std::string RenderAttribution(std::string_view lang, const Payload& p) {
  const std::string& a = p.Attribution;
  // These four attributions map one-to-one onto sentence keys of the same name.
  if (a == "dns" || a == "isp" || a == "router" || a == "device") {
    return attributionSentence(lang, a);
  }
  // The service key depends on the evidence. For example, clues {gateway_ok, target_responded}
  // give service_responded, while {only_target_failing} gives service.
  if (a == "service") {
    return attributionSentence(
        lang, hasClue(p.AttributionEvidence, "target_responded") ? "service_responded" : "service");
  }
  // The proxy sentence key comes only from the proxy_fail clues.
  if (a == "proxy") return attributionSentence(lang, renderProxyAttribution(lang, p));
  // Any other value gives an empty string, including "" and the differently cased "DNS".
  return "";
}

// The language is ignored. Both flags are ORed over all proxy_fail clues: one wireguard clue makes
// it a tunnel, and one clue with Count 1 makes it single. For example, {http Count 1, wireguard
// Count 5} gives proxy_tunnel_one.
std::string renderProxyAttribution(std::string_view, const Payload& p) {
  bool tunnel = false, single = false;
  for (const auto& c : p.AttributionEvidence) {
    // Other clue kinds are skipped even if they carry a wireguard Type or a Count of 1.
    if (c.Kind != "proxy_fail") continue;
    if (c.Type == "wireguard") tunnel = true;
    if (c.Count == 1) single = true;
  }
  std::string key = tunnel ? "proxy_tunnel" : "proxy";
  if (single) key += "_one";
  return key;
}

// Copies the table text out of the constexpr view. An unknown key gives an empty string.
std::string attributionSentence(std::string_view lang, std::string_view key) {
  return std::string(lookup(kSentences, key, isEnglish(lang)));
}

bool hasClue(const std::vector<AttributionClue>& clues, std::string_view kind) {
  for (const auto& c : clues) {
    if (c.Kind == kind) return true;
  }
  return false;
}

// Evidence is suppressed if either the event is a recovery event or the state is "resolved"; only
// one of the two needs to hold.
std::vector<std::string> clueLines(std::string_view lang, const Payload& p) {
  if (p.Event == "incident.resolved" || p.Event == "storm.resolved" ||
      p.Event == "agent.recovered" || p.State == "resolved") {
    return {};
  }
  return RenderAttributionClues(p.AttributionEvidence, lang);
}

// Clue order is kept. Empty results are skipped, so unknown kinds give no line rather than a blank
// one.
std::vector<std::string> RenderAttributionClues(const std::vector<AttributionClue>& clues,
                                                std::string_view lang) {
  std::vector<std::string> lines;
  for (const auto& c : clues) {
    std::string line = renderClue(lang, c);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::string renderClue(std::string_view lang, const AttributionClue& c) {
  const bool en = isEnglish(lang);
  // Reason clues return before any mark is added, so they show bare text even though CluePolarity
  // calls them "fail". Codes missing from the reason table still produce an "unknown error" text.
  if (c.Kind == "reason") return en ? probeReasonEn(c.ReasonCode) : probeReasonZh(c.ReasonCode);

  // A proxy_fail clue with Count 1 switches to the proxy_fail_one text, which takes only the name.
  // Any other count uses the proxy_fail text, which takes the count and then the name.
  const bool single = c.Kind == "proxy_fail" && c.Count == 1;
  const std::string_view text = clueStr(single ? "proxy_fail_one" : c.Kind, en);
  // An unknown kind has no text; the empty return makes RenderAttributionClues drop the clue.
  if (text.empty()) return "";

  const std::string_view polarity = CluePolarity(c.Kind);
  // The mark is "✓ " for ok, "✗ " for fail, and nothing for info.
  const std::string_view mark = polarity == "ok" ? "✓ " : polarity == "fail" ? "✗ " : "";
  // In English the name is quoted with escaping, so off"ice becomes "off\"ice". In Chinese the raw
  // name goes inside the 「」 already present in the table text.
  const std::string name = en ? base::text::Quote(c.Name) : c.Name;  // Chinese brackets are in the text
  std::string body;
  if (single) {
    // fmt::runtime skips compile-time checking, so each branch's argument list must match the
    // placeholders of its table text. A mismatch only shows up as a fmt error at run time.
    body = fmt::format(fmt::runtime(text), name);
  } else if (c.Kind == "proxy_fail") {
    body = fmt::format(fmt::runtime(text), c.Count, name);
  } else if (c.Kind == "dns_fail" || c.Kind == "others_ok" ||
             c.Kind == "concurrent_public_failures") {
    body = fmt::format(fmt::runtime(text), c.Count);
  } else if (c.Kind == "trace_public_then_lost") {
    // The hop address in Name is inserted raw, without quoting, in both languages.
    body = fmt::format(fmt::runtime(text), c.Name);
  } else {
    // The remaining kinds have no placeholders, and their text is used as it stands.
    body = std::string(text);
  }
  return std::string(mark) + body;
}

// Two fixed lists of seven kinds each. Every other kind, including empty or unknown ones, is
// "info".
std::string_view CluePolarity(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kOk{
      "ip_ok", "direct_ok", "others_ok", "gateway_ok", "trace_reached", "target_responded",
      "trace_proxy_reachable"};
  static constexpr std::array<std::string_view, 7> kFail{
      "reason", "dns_fail", "proxy_fail", "gateway_down", "trace_died_in_lan",
      "only_target_failing", "concurrent_public_failures"};
  for (auto k : kOk) {
    if (k == kind) return "ok";
  }
  for (auto k : kFail) {
    if (k == kind) return "fail";
  }
  return "info";
}

std::string_view clueStr(std::string_view key, bool en) { return lookup(kClues, key, en); }

}  // namespace quorvin::servercore::notifytext
