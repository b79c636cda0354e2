/*
 * Implements the label and ranking helpers that all renderers share, over fixed tables. lookupRank
 * scans a table linearly and returns 0 for any value the table lacks. severityRank and layerRank
 * feed noticeBefore, which orders notices by severity first and then by layer.
 */
#include "server-core/notification/payload.h"

#include <array>
#include <utility>

namespace quorvin::servercore::notification {

namespace {

// Fixed tables: constant data, so every renderer may read them from any thread.
constexpr std::array<std::pair<std::string_view, int>, 4> kSeverityRanks{{
    {"info", 0}, {"warn", 1}, {"error", 2}, {"critical", 3}}};

constexpr std::array<std::pair<std::string_view, int>, 7> kLayerRanks{{
    {"local", 0}, {"lan", 1}, {"wan", 2}, {"internet", 3}, {"dns", 4}, {"service", 5},
    {"wireless", 6}}};

template <size_t N>
int lookupRank(const std::array<std::pair<std::string_view, int>, N>& table, std::string_view v) {
  for (const auto& [name, rank] : table) {
    if (name == v) return rank;
  }
  // Unknown values rank 0, so they tie with info or local.
  return 0;
}

}  // namespace

std::string_view normLang(std::string_view lang) { return isEnglish(lang) ? "en" : "zh"; }

std::string layerLabel(std::string_view layer, std::string_view lang) {
  const bool en = isEnglish(lang);
  // DNS and WAN read the same in both languages; any unlisted layer falls back to the generic
  // network label.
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

int severityRank(std::string_view severity) { return lookupRank(kSeverityRanks, severity); }

int layerRank(std::string_view layer) { return lookupRank(kLayerRanks, layer); }

bool noticeBefore(std::string_view severityA, std::string_view layerA, std::string_view severityB,
                  std::string_view layerB) {
  const int sa = severityRank(severityA), sb = severityRank(severityB);
  // critical/dns against warn/lan: 3 > 1, so the first comes first. error/lan against error/dns
  // ties on severity, and 1 < 4 puts lan first.
  if (sa != sb) return sa > sb;
  return layerRank(layerA) < layerRank(layerB);
}

}  // namespace quorvin::servercore::notification
