/*
 * Implements the rank lookups of the shared vocabulary by linear scan over fixed tables.
 * Severities are looked up in a four-entry array of word and rank pairs. Layers and clue kinds are
 * function-local static vectors, built once on first call and returned by reference. Unknown words
 * yield rank 0; only RankSeverity also reports whether the word was found.
 */
#include "server-core/vocab/vocab.h"

#include <array>
#include <utility>

namespace quorvin::servercore::vocab {

namespace {

// Ranks are stored next to their words, so reordering these entries does not change any severity's
// rank.
constexpr std::array<std::pair<std::string_view, int>, 4> kSeverityRanks{{
    {kSeverityInfo, 0},
    {kSeverityWarn, 1},
    {kSeverityError, 2},
    {kSeverityCritical, 3},
}};

}  // namespace

SeverityRank RankSeverity(std::string_view severity) {
  for (const auto& [word, rank] : kSeverityRanks) {
    if (word == severity) return {rank, true};
  }
  // A value-initialised SeverityRank has rank 0 and ok false, so an unknown or empty word ranks
  // like info.
  return {};
}

int SeverityRankOf(std::string_view severity) { return RankSeverity(severity).Rank; }

const std::vector<std::string>& LayerOrder() {
  // A layer's rank is its position in this vector, so inserting a layer shifts the rank of every
  // later one.
  static const std::vector<std::string> order{kLayerLocal,    kLayerLAN, kLayerWAN,
                                              kLayerInternet, kLayerDNS, kLayerService,
                                              kLayerWireless};
  return order;
}

int LayerRankOf(std::string_view layer) {
  const auto& order = LayerOrder();
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == layer) return static_cast<int>(i);
  }
  // An unknown word gets the same rank as local, so callers cannot tell the two apart from the
  // rank alone.
  return 0;
}

const std::vector<std::string>& ClueKinds() {
  static const std::vector<std::string> kinds{
      kClueGatewayDown,         kClueGatewayOK,         kClueGatewayUnconfirmed,
      kClueConcurrentPublicFailures, kClueTraceDiedInLAN, kClueProxyFail,
      kClueDirectOK,            kClueTraceProxyReachable, kClueTraceProxyUnreachable,
      kClueTargetResponded,     kClueReason,            kClueViaProxy,
      kClueDNSFail,             kClueIPOK,              kClueOnlyTargetFailing,
      kClueOthersOK,            kClueTraceReached,      kClueTracePublicThenLost,
      kClueNoReference};
  return kinds;
}

}  // namespace quorvin::servercore::vocab
