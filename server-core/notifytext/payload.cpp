/*
 * Implements the helpers shared by all renderers: the exact-match language rule, layer labels, the
 * storm fault count, and the notice comparison on vocab severity and layer ranks.
 */
#include "server-core/notifytext/payload.h"

#include "server-core/vocab/vocab.h"

namespace quorvin::servercore::notifytext {

std::string_view normLang(std::string_view lang) { return isEnglish(lang) ? "en" : "zh"; }

std::string layerLabel(std::string_view layer, std::string_view lang) {
  const bool en = isEnglish(lang);
  // DNS and WAN read the same in both languages; the other known layers have a label per language.
  if (layer == "dns") return "DNS";
  if (layer == "lan") return en ? "LAN" : "局域网";
  if (layer == "wan") return "WAN";
  if (layer == "local") return en ? "local" : "本机";
  if (layer == "service") return en ? "service" : "服务";
  if (layer == "internet") return en ? "Internet" : "互联网";
  if (layer == "wireless") return en ? "Wi-Fi" : "无线";
  return en ? "network" : "网络";
}

int64_t stormFaultCount(const Payload& p) { return p.Storm ? p.Storm->FaultCount : 0; }

bool noticeBefore(std::string_view severityA, std::string_view layerA, std::string_view severityB,
                  std::string_view layerB) {
  const int sa = vocab::SeverityRankOf(severityA), sb = vocab::SeverityRankOf(severityB);
  // Ties on both severity and layer return false, so the comparison is strict and a stable sort
  // keeps input order.
  if (sa != sb) return sa > sb;
  return vocab::LayerRankOf(layerA) < vocab::LayerRankOf(layerB);
}

}  // namespace quorvin::servercore::notifytext
